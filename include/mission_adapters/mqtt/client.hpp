#pragma once
// A generic MQTT 3.1.1 client over libmosquitto: connect with a last will, keep
// the link up with back-off for as long as the client runs (over one or several
// broker addresses), resubscribe and tell the owner after every connect, hand each
// inbound message to the owner, and publish without ever queueing while the link
// is down. No protocol logic: what a topic means, what a payload may hold and how
// large it may be is the owner's.
//
// One thread per client: the client's own loop thread connects, polls the socket
// libmosquitto names (mosquitto_socket) and an eventfd of its own (publish() and
// stop() wake it) without a timer beyond the keep-alive, writes what publish()
// queued, and runs every callback. libmosquitto starts no thread of its own
// (threaded mode, external loop). TCP_NODELAY is on. No other descriptor is ever
// read, written or polled: libmosquitto's internal wake-up pair, which only its own
// select() loop reads, fills after a few hundred packets and from then on each
// publish costs one failing write (docs/performance.md has the figure).

#include <mosquitto.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "mission_adapters/mqtt/address.hpp"

namespace mission_adapters::mqtt {

// A message the client sends on the owner's behalf (the last will).
struct Message {
  std::string topic;
  std::string payload;
  int qos = 1;
  bool retained = false;
};

enum class LogLevel { error = 0, warn = 1, info = 2, debug = 3 };

struct Options {
  // "tcp://host:port" (also mqtt://; ssl:// and mqtts:// mean TLS). TLS asked
  // anywhere (a TLS scheme on any address, or any TLS option) means every address
  // is dialled over TLS, whatever its scheme: credentials never go out in clear.
  std::string server_uri;
  // More addresses, tried in order after server_uri (or alone when it is empty):
  // the first connect goes to the first that answers; after a drop the others are
  // tried at once, then all of them again after each back-off pause.
  std::vector<std::string> server_uris;
  std::string client_id;
  // Off: the broker keeps the session (subscriptions, QoS 1 messages sent while
  // the link was down) for this client id between connections.
  bool clean_session = true;
  // Empty user name: connect without credentials.
  std::string username;
  std::string password;
  // Non-empty: TLS, the broker's certificate checked against this CA file.
  std::string tls_ca_file;
  // TLS with the system's certificate store when no CA file is given.
  bool tls = false;
  // Both or neither, PEM: the client's own certificate and its key, for a broker
  // that authenticates clients by certificate (mutual TLS). Needs tls_ca_file.
  std::string tls_cert_file;
  std::string tls_key_file;
  std::chrono::seconds keep_alive{15};
  std::chrono::seconds connect_timeout{5};
  // Pause after a failed or lost connection: reconnect_min, doubled after every
  // failed round up to reconnect_max, back to reconnect_min once connected. A
  // session the broker closes within 2 x reconnect_max (at least 10 s) of the
  // connect, twice or more in a row with the broker reachable in between, is taken
  // over by another client with this client id: logged as an error, and the pause
  // before the next connect doubles with each such session up to reconnect_max.
  // Only with one server address: with several, a close moves the link to the next.
  std::chrono::milliseconds reconnect_min{1000};
  std::chrono::milliseconds reconnect_max{30000};
  // The last will, set before every connect; make_will (when set) is asked for a
  // fresh one before each attempt and wins over `will`; when it throws, that attempt
  // fails (logged, back-off, retry). Runs on the client's thread.
  std::optional<Message> will;
  std::function<Message()> make_will;
  // Topic filters subscribed after every connect, before the connected callback;
  // a filter the broker refuses fails the connect (logged, back-off, retry).
  std::vector<std::string> subscriptions;
  int subscription_qos = 1;
  // Publications queued and not yet written (QoS 0) or acknowledged (QoS 1, 2) on
  // the current connection; one more is dropped, never queued.
  std::size_t max_in_flight = 1024;
  // Non-zero: an inbound payload larger than this is not copied; `oversized` is
  // told its topic and size instead of the message callback.
  std::size_t max_message_bytes = 0;
  std::function<void(const std::string& topic, std::size_t bytes)> oversized;
  // Who else may connect with this client id, named in the takeover error.
  std::string takeover_hint;
  // One line per link event (connected, lost and why, each attempt and pause).
  // Never a payload or a credential. Runs on the client's thread.
  std::function<void(LogLevel, const std::string&)> log;
};

struct Stats {
  std::uint64_t connects = 0;   // successful connects, reconnects included
  std::uint64_t attempts = 0;   // connect attempts, successful or not
  std::uint64_t published = 0;  // publications handed to libmosquitto
  std::uint64_t dropped = 0;    // publications refused: no link or too many in flight
  std::uint64_t received = 0;   // inbound messages handed to the owner
};

namespace detail {

inline std::vector<Endpoint> endpoints(const Options& o) {
  std::vector<std::string> uris;
  if (!o.server_uri.empty()) uris.push_back(o.server_uri);
  uris.insert(uris.end(), o.server_uris.begin(), o.server_uris.end());
  if (uris.empty()) throw std::invalid_argument("no broker address");
  if (o.tls_cert_file.empty() != o.tls_key_file.empty())
    throw std::invalid_argument("a client certificate needs its key, and a key its certificate");
  if (!o.tls_cert_file.empty() && o.tls_ca_file.empty())
    throw std::invalid_argument("a client certificate needs the CA file that checks the broker");
  bool tls = o.tls || !o.tls_ca_file.empty() || !o.tls_cert_file.empty();
  for (const auto& u : uris) tls = tls || parse_endpoint(u, false).tls;
  std::vector<Endpoint> out;
  out.reserve(uris.size());
  for (const auto& u : uris) out.push_back(parse_endpoint(u, tls));
  return out;
}

// Why a TLS handshake failed, from the verification result OpenSSL kept on the
// connection (X509_V_OK when the certificate was not the problem) and whether
// libmosquitto's own host name check refused it.
inline std::string tls_refusal(long verify, bool host_mismatch, const std::string& host,
                               const std::string& ca_file, const std::string& openssl_line) {
  const std::string head = "TLS handshake failed: ";
  const std::string by = ca_file.empty() ? "the system's CA store" : "'" + ca_file + "'";
  if (host_mismatch || verify == X509_V_ERR_HOSTNAME_MISMATCH || verify == X509_V_ERR_IP_ADDRESS_MISMATCH)
    return head + "host name mismatch (the broker's certificate is not for '" + host + "')";
  switch (verify) {
    case X509_V_OK: break;
    case X509_V_ERR_CERT_HAS_EXPIRED: return head + "the broker's certificate has expired";
    case X509_V_ERR_CERT_NOT_YET_VALID: return head + "the broker's certificate is not valid yet";
    case X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT:
    case X509_V_ERR_SELF_SIGNED_CERT_IN_CHAIN:
    case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT:
    case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY:
    case X509_V_ERR_UNABLE_TO_VERIFY_LEAF_SIGNATURE:
    case X509_V_ERR_CERT_UNTRUSTED:
    case X509_V_ERR_CERT_SIGNATURE_FAILURE:
      return head + "certificate not trusted (the broker's certificate is not signed by a CA in " + by + ")";
    default: return head + "the broker's certificate was refused: " + X509_verify_cert_error_string(verify);
  }
  // Not the broker's certificate: the broker refused ours (an alert), or spoke no TLS.
  const auto at = openssl_line.rfind(':');
  const std::string reason = at == std::string::npos ? openssl_line : openssl_line.substr(at + 1);
  if (reason.find("alert") != std::string::npos) return head + "the broker refused it (" + reason + ")";
  return head + reason;
}

inline void library_init() {
  static const int once = mosquitto_lib_init();
  (void)once;
}

inline std::string ms_text(std::chrono::milliseconds d) { return std::to_string(d.count()) + " ms"; }

}  // namespace detail

// link_mutex_ guards up_, stopping_, drain_, in_flight_, publishing_ and stats_.
// Everything else (the libmosquitto handle's session, phase_) belongs to the
// client's own thread.
//
// Callbacks: `connected`, `message`, `oversized`, `make_will` and `log` all run on
// the client's own thread; `connected` after every connect and reconnect, once the
// subscriptions are in place. None may call stop() or destroy the client. All may
// call publish().
class Client {
 public:
  using ConnectedFn = std::function<void()>;
  using MessageFn = std::function<void(const std::string& topic, std::string payload)>;

  // Throws std::invalid_argument for an address it cannot dial (the text names
  // the scheme or part at fault), std::runtime_error when libmosquitto cannot make
  // a client. Does not connect.
  Client(Options options, ConnectedFn connected, MessageFn message)
      : options_(std::move(options)),
        endpoints_(detail::endpoints(options_)),
        connected_(std::move(connected)),
        message_(std::move(message)) {
    detail::library_init();
    wake_fd_ = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (wake_fd_ < 0) throw std::runtime_error("eventfd failed");
    mosq_ = mosquitto_new(options_.client_id.empty() ? nullptr : options_.client_id.c_str(),
                          options_.clean_session, this);
    if (mosq_ == nullptr) {
      ::close(wake_fd_);
      throw std::runtime_error("libmosquitto could not make a client (client id '" + options_.client_id +
                               "')");
    }
  }

  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;
  Client(Client&&) = delete;
  Client& operator=(Client&&) = delete;

  // Stops as stop() does, with its default drain.
  ~Client() {
    stop();
    mosquitto_destroy(mosq_);
    ::close(wake_fd_);
  }

  // Starts the connect loop on the client's own thread and returns at once; it
  // keeps (re)connecting until stop(). Not thread-safe; call once.
  void start() {
    if (worker_.joinable()) throw std::logic_error("mqtt::Client::start called twice");
    worker_ = std::thread([this] { run(); });
  }

  // True while connected and subscribed. Thread-safe. Does not block.
  bool connected() const {
    std::lock_guard<std::mutex> lock(link_mutex_);
    return up_;
  }

  // Queues one message for the client's thread to write and returns true, or
  // drops it and returns false when the link is down or max_in_flight
  // publications are outstanding; the owner publishes a fresh snapshot from its
  // connected callback. Messages go out in the order of the calls. Thread-safe.
  // Does not wait for the network.
  bool publish(const std::string& topic, std::string payload, int qos, bool retained) {
    {
      std::lock_guard<std::mutex> lock(link_mutex_);
      if (!up_ || stopping_ || in_flight_ >= options_.max_in_flight) {
        ++stats_.dropped;
        return false;
      }
      ++in_flight_;
      ++publishing_;
    }
    const int rc = mosquitto_publish(mosq_, nullptr, topic.c_str(), static_cast<int>(payload.size()),
                                     payload.data(), qos, retained);
    {
      std::lock_guard<std::mutex> lock(link_mutex_);
      --publishing_;
      if (rc == MOSQ_ERR_SUCCESS) {
        ++stats_.published;
      } else {
        if (in_flight_ > 0) --in_flight_;
        ++stats_.dropped;
      }
    }
    link_cv_.notify_all();
    if (rc == MOSQ_ERR_SUCCESS) wake();
    return rc == MOSQ_ERR_SUCCESS;
  }

  // Ends the connect loop; when connected, lets outstanding publications complete
  // for up to `drain`, then disconnects cleanly (the broker drops the will).
  // Idempotent. Blocks for at most about `drain` plus 200 ms, in every link state.
  // Call from the owner's thread, never from a callback.
  void stop(std::chrono::milliseconds drain = std::chrono::milliseconds(500)) {
    {
      std::lock_guard<std::mutex> lock(link_mutex_);
      stopping_ = true;
      drain_ = drain;
    }
    link_cv_.notify_all();
    wake();
    if (worker_.joinable()) worker_.join();
    std::lock_guard<std::mutex> lock(link_mutex_);
    up_ = false;
  }

  // Within the message callback: whether the broker set RETAIN on the message being
  // handed over, i.e. sent it as the stored message of a new subscription rather than
  // forwarding it live. The client's thread only.
  bool message_retained() const { return message_retained_; }

  // Counters since construction. Thread-safe. Does not block.
  Stats stats() const {
    std::lock_guard<std::mutex> lock(link_mutex_);
    return stats_;
  }

 private:
  using Clock = std::chrono::steady_clock;
  // Where one session stands; the client's thread only.
  // closing: our DISCONNECT is on its way; the callbacks stand aside.
  enum class Phase { connecting, subscribing, up, failed, lost, closing };

  void wake() const {
    const std::uint64_t one = 1;
    (void)!::write(wake_fd_, &one, sizeof one);
  }

  void log(LogLevel level, const std::string& text) const {
    if (options_.log) options_.log(level, text);
  }

  bool stopping() const {
    std::lock_guard<std::mutex> lock(link_mutex_);
    return stopping_;
  }

  // ---- libmosquitto's callbacks, on the client's thread ----
  static Client& self(void* obj) { return *static_cast<Client*>(obj); }

  static void on_connect(mosquitto*, void* obj, int rc) {
    Client& c = self(obj);
    if (c.phase_ != Phase::connecting) return;
    if (rc != 0) {
      c.fail_reason_ = std::string("broker refused the connection: ") + mosquitto_connack_string(rc);
      c.phase_ = Phase::failed;
      return;
    }
    if (c.options_.subscriptions.empty()) {
      c.phase_ = Phase::up;
      return;
    }
    std::vector<char*> subs;
    for (const auto& s : c.options_.subscriptions) subs.push_back(const_cast<char*>(s.c_str()));
    const int src = mosquitto_subscribe_multiple(c.mosq_, &c.subscribe_mid_, static_cast<int>(subs.size()),
                                                 subs.data(), c.options_.subscription_qos, 0, nullptr);
    if (src != MOSQ_ERR_SUCCESS) {
      c.fail_reason_ = std::string("could not subscribe: ") + mosquitto_strerror(src);
      c.phase_ = Phase::failed;
      return;
    }
    c.phase_ = Phase::subscribing;
  }

  static void on_subscribe(mosquitto*, void* obj, int mid, int count, const int* granted) {
    Client& c = self(obj);
    if (c.phase_ != Phase::subscribing || mid != c.subscribe_mid_) return;
    for (int i = 0; i < count; ++i) {
      if (granted[i] < 0 || granted[i] > 2) {
        const std::string filter = static_cast<std::size_t>(i) < c.options_.subscriptions.size()
                                       ? c.options_.subscriptions[static_cast<std::size_t>(i)]
                                       : "?";
        const std::string_view hex = "0123456789ABCDEF";
        const unsigned code = static_cast<unsigned>(granted[i]) & 0xFFu;
        c.fail_reason_ = "broker refused the subscription to '" + filter + "' (reason code 0x" +
                         hex[code >> 4] + hex[code & 0xFu] + ")";
        c.phase_ = Phase::failed;
        return;
      }
    }
    c.phase_ = Phase::up;
  }

  static void on_disconnect(mosquitto*, void* obj, int rc) {
    const int error = errno;  // of the failing read or write, for MOSQ_ERR_ERRNO
    Client& c = self(obj);
    if (c.phase_ == Phase::failed || c.phase_ == Phase::lost || c.phase_ == Phase::closing) return;
    // A write the peer's close made fail (EPIPE, ECONNRESET) is the same news as a
    // read of end-of-file.
    const bool closed =
        rc == MOSQ_ERR_CONN_LOST || (rc == MOSQ_ERR_ERRNO && (error == EPIPE || error == ECONNRESET));
    c.broker_closed_ = closed;
    c.fail_reason_ = c.phase_ == Phase::connecting && !c.tls_problem_.empty() ? c.tls_problem_
                     : closed  ? std::string("the broker closed the connection")
                     : rc == 0 ? std::string("disconnected")
                               : std::string(mosquitto_strerror(rc));
    c.phase_ = c.phase_ == Phase::up ? Phase::lost : Phase::failed;
  }

  static void on_publish(mosquitto*, void* obj, int) {
    Client& c = self(obj);
    {
      std::lock_guard<std::mutex> lock(c.link_mutex_);
      if (c.in_flight_ > 0) --c.in_flight_;
    }
    c.link_cv_.notify_all();
  }

  // libmosquitto's own lines: only its TLS errors during a handshake are kept, as
  // the reason of the attempt (OpenSSL's verification result names the fault while
  // the connection still exists: libmosquitto closes it right after these lines).
  static void on_library_log(mosquitto* m, void* obj, int level, const char* text) {
    Client& c = self(obj);
    if (c.phase_ != Phase::connecting || level != MOSQ_LOG_ERR || text == nullptr || !c.tls_problem_.empty())
      return;
    const std::string line(text);
    const bool host = line.find("host name verification failed") != std::string::npos;
    if (!host && line.rfind("OpenSSL Error", 0) != 0) return;
    const auto* ssl = static_cast<const SSL*>(mosquitto_ssl_get(m));
    const long verify = ssl == nullptr ? X509_V_OK : SSL_get_verify_result(ssl);
    c.tls_problem_ = detail::tls_refusal(verify, host, c.dialled_host_, c.options_.tls_ca_file, line);
  }

  static void on_message(mosquitto*, void* obj, const mosquitto_message* m) {
    Client& c = self(obj);
    // A persistent session's queued messages come right after CONNACK, before
    // the SUBACK: they are handed over too.
    if (c.phase_ == Phase::failed || c.phase_ == Phase::lost || c.phase_ == Phase::closing || m == nullptr ||
        m->topic == nullptr)
      return;
    const std::size_t size = m->payloadlen > 0 ? static_cast<std::size_t>(m->payloadlen) : 0;
    {
      std::lock_guard<std::mutex> lock(c.link_mutex_);
      if (c.stopping_) return;
      ++c.stats_.received;
    }
    const std::string topic(m->topic);
    c.message_retained_ = m->retain;
    if (c.options_.max_message_bytes != 0 && size > c.options_.max_message_bytes) {
      if (c.options_.oversized) c.options_.oversized(topic, size);
      return;
    }
    if (c.message_) c.message_(topic, std::string(static_cast<const char*>(m->payload), size));
  }

  // ---- the client's thread ----

  // A fresh handle in place of the old one (kept when none can be made): nothing
  // of an earlier connection is resent. Not while publishers are inside libmosquitto.
  bool renew_handle() {
    mosquitto* fresh = mosquitto_new(options_.client_id.empty() ? nullptr : options_.client_id.c_str(),
                                     options_.clean_session, this);
    if (fresh == nullptr) return false;
    mosquitto_destroy(mosq_);
    mosq_ = fresh;
    return true;
  }

  // Sets up the handle for one attempt: a fresh session state (nothing of an
  // earlier connection is resent), options, credentials, TLS, the will.
  bool prepare(const detail::Endpoint& e) {
    if (!renew_handle()) {
      fail_reason_ = "libmosquitto could not reset the client";
      return false;
    }
    mosquitto_threaded_set(mosq_, true);
    mosquitto_int_option(mosq_, MOSQ_OPT_PROTOCOL_VERSION, MQTT_PROTOCOL_V311);
    mosquitto_int_option(mosq_, MOSQ_OPT_TCP_NODELAY, 1);
    // The in-flight bound is ours; libmosquitto queues nothing beyond it.
    mosquitto_max_inflight_messages_set(mosq_, 0);
    mosquitto_connect_callback_set(mosq_, &Client::on_connect);
    mosquitto_disconnect_callback_set(mosq_, &Client::on_disconnect);
    mosquitto_subscribe_callback_set(mosq_, &Client::on_subscribe);
    mosquitto_publish_callback_set(mosq_, &Client::on_publish);
    mosquitto_message_callback_set(mosq_, &Client::on_message);
    mosquitto_log_callback_set(mosq_, &Client::on_library_log);
    if (!options_.username.empty() &&
        mosquitto_username_pw_set(mosq_, options_.username.c_str(), options_.password.c_str()) !=
            MOSQ_ERR_SUCCESS) {
      fail_reason_ = "libmosquitto refused the user name";
      return false;
    }
    if (e.tls) {
      int rc = MOSQ_ERR_SUCCESS;
      if (!options_.tls_ca_file.empty()) {
        const auto file_or_null = [](const std::string& f) { return f.empty() ? nullptr : f.c_str(); };
        rc = mosquitto_tls_set(mosq_, options_.tls_ca_file.c_str(), nullptr,
                               file_or_null(options_.tls_cert_file), file_or_null(options_.tls_key_file),
                               nullptr);
      } else {
        rc = mosquitto_int_option(mosq_, MOSQ_OPT_TLS_USE_OS_CERTS, 1);
      }
      if (rc == MOSQ_ERR_SUCCESS) rc = mosquitto_tls_opts_set(mosq_, 1, nullptr, nullptr);
      if (rc == MOSQ_ERR_SUCCESS) rc = mosquitto_tls_insecure_set(mosq_, false);
      if (rc != MOSQ_ERR_SUCCESS) {
        fail_reason_ = std::string("TLS set-up failed: ") + mosquitto_strerror(rc);
        return false;
      }
    }
    std::optional<Message> will = options_.will;
    if (options_.make_will) {
      // Never connect without the owner's will: a throw fails this attempt.
      try {
        will = options_.make_will();
      } catch (const std::exception& ex) {
        fail_reason_ = std::string("could not make the last will: ") + ex.what();
        return false;
      } catch (...) {
        fail_reason_ = "could not make the last will";
        return false;
      }
    }
    if (will && mosquitto_will_set(mosq_, will->topic.c_str(), static_cast<int>(will->payload.size()),
                                   will->payload.data(), will->qos, will->retained) != MOSQ_ERR_SUCCESS) {
      fail_reason_ = "libmosquitto refused the last will";
      return false;
    }
    return true;
  }

  // Waits for the socket, the eventfd or `until`, then lets libmosquitto read,
  // write and keep the link alive.
  void poll_once(Clock::time_point until) {
    const int sock = mosquitto_socket(mosq_);
    // A descriptor of -1 is ignored by poll().
    std::array<pollfd, 2> fds = {{{wake_fd_, POLLIN, 0}, {sock, POLLIN, 0}}};
    if (sock >= 0 && mosquitto_want_write(mosq_)) fds[1].events |= POLLOUT;
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now()).count();
    const int timeout = static_cast<int>(std::clamp<long long>(left, 0, 60000));
    const int n = ::poll(fds.data(), fds.size(), timeout);
    if (n < 0 && errno != EINTR) return;
    if (fds[0].revents & POLLIN) {
      std::uint64_t count = 0;
      (void)!::read(wake_fd_, &count, sizeof count);
    }
    if (sock < 0) return;
    const bool hung_up = (fds[1].revents & (POLLERR | POLLHUP)) != 0;
    int rc = MOSQ_ERR_SUCCESS;
    if (fds[1].revents & (POLLIN | POLLERR | POLLHUP)) rc = mosquitto_loop_read(mosq_, 1);
    if (rc == MOSQ_ERR_SUCCESS && mosquitto_socket(mosq_) >= 0 && mosquitto_want_write(mosq_))
      rc = mosquitto_loop_write(mosq_, 1);
    if (mosquitto_socket(mosq_) >= 0) mosquitto_loop_misc(mosq_);
    if (phase_ != Phase::connecting) return;
    // During a TLS handshake libmosquitto may close the socket without a disconnect
    // callback (a certificate refused), or take a refused or reset TCP connection for
    // a handshake still in progress: either ends the attempt here, with the reason.
    if (mosquitto_socket(mosq_) < 0) {
      fail_reason_ = !tls_problem_.empty()    ? tls_problem_
                     : rc != MOSQ_ERR_SUCCESS ? std::string(mosquitto_strerror(rc))
                                              : std::string("the broker closed the connection");
      phase_ = Phase::failed;
    } else if (hung_up && tls_dialled_) {
      const int fd = mosquitto_socket(mosq_);
      int error = 0;
      socklen_t len = sizeof error;
      if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &len) != 0) error = 0;
      sockaddr_storage peer{};
      socklen_t peer_len = sizeof peer;
      // The handshake's read may have taken the error: a socket never connected.
      const bool never_connected =
          ::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &peer_len) != 0 && errno == ENOTCONN;
      fail_reason_ = !tls_problem_.empty() ? tls_problem_
                     : error != 0          ? std::error_code(error, std::generic_category()).message()
                     : never_connected
                         ? std::string("no connection (refused or unreachable)")
                         : std::string("the broker closed the connection during the TLS handshake");
      phase_ = Phase::failed;
    }
  }

  void wait_publishers_gone() {
    std::unique_lock<std::mutex> lock(link_mutex_);
    link_cv_.wait(lock, [this] { return publishing_ == 0; });
  }

  // Ends a session that was up: outstanding publications for up to the drain,
  // then a clean DISCONNECT written out.
  void close_cleanly() {
    std::chrono::milliseconds drain;
    {
      std::lock_guard<std::mutex> lock(link_mutex_);
      drain = drain_;
    }
    const auto until = Clock::now() + drain;
    for (;;) {
      {
        std::lock_guard<std::mutex> lock(link_mutex_);
        if (in_flight_ == 0) break;
      }
      if (phase_ != Phase::up || Clock::now() >= until) break;
      poll_once(until);
    }
    if (phase_ == Phase::up) end_session();
  }

  // Ends a connection the broker may have accepted (a CONNECT was written) with a
  // DISCONNECT written out before libmosquitto closes the socket, so the broker
  // drops the will. Bounded by 200 ms.
  void end_session() {
    phase_ = Phase::closing;
    if (mosquitto_socket(mosq_) < 0) return;
    mosquitto_disconnect(mosq_);
    flush(Clock::now() + std::chrono::milliseconds(200));
  }

  // Writes what is queued (a DISCONNECT) until done, the socket gone or `until`.
  // Writes only: after its disconnect libmosquitto takes an inbound SUBACK or
  // CONNACK for a protocol error and closes the socket without the DISCONNECT.
  void flush(Clock::time_point until) {
    while (mosquitto_socket(mosq_) >= 0 && mosquitto_want_write(mosq_) && Clock::now() < until) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now()).count();
      pollfd p{mosquitto_socket(mosq_), POLLOUT, 0};
      if (::poll(&p, 1, static_cast<int>(std::max<long long>(left, 0))) < 0 && errno != EINTR) return;
      mosquitto_loop_write(mosq_, 1);
    }
  }

  void go_down() {
    {
      std::lock_guard<std::mutex> lock(link_mutex_);
      up_ = false;
    }
    wait_publishers_gone();
  }

  enum class Outcome { failed, lost, stopped };

  // One attempt on one address, and the session that follows while it holds.
  Outcome session(const detail::Endpoint& e) {
    {
      std::lock_guard<std::mutex> lock(link_mutex_);
      ++stats_.attempts;
    }
    wait_publishers_gone();
    phase_ = Phase::connecting;
    fail_reason_.clear();
    broker_closed_ = false;
    tls_problem_.clear();
    tls_dialled_ = e.tls;
    dialled_host_ = e.host;
    if (!prepare(e)) return Outcome::failed;
    log(LogLevel::debug, "connecting to " + e.uri + " as client id '" + options_.client_id + "'");
    const int rc =
        mosquitto_connect_async(mosq_, e.host.c_str(), e.port, static_cast<int>(options_.keep_alive.count()));
    if (rc != MOSQ_ERR_SUCCESS) {
      // mosquitto_strerror gives the errno text for MOSQ_ERR_ERRNO itself.
      fail_reason_ = mosquitto_strerror(rc);
      return Outcome::failed;
    }
    const auto deadline = Clock::now() + options_.connect_timeout;
    while (phase_ == Phase::connecting || phase_ == Phase::subscribing) {
      // Every way out of the handshake ends with a DISCONNECT: a CONNECT already
      // written may have been accepted, and an abrupt close would send the will.
      if (stopping()) {
        end_session();
        return Outcome::stopped;
      }
      if (Clock::now() >= deadline) {
        fail_reason_ = "no answer within " + std::to_string(options_.connect_timeout.count()) + " s";
        end_session();
        return Outcome::failed;
      }
      poll_once(deadline);
    }
    if (phase_ != Phase::up) {
      end_session();  // a refused subscription, after the broker accepted the session
      return Outcome::failed;
    }
    {
      std::unique_lock<std::mutex> lock(link_mutex_);
      if (stopping_) {
        lock.unlock();
        end_session();
        return Outcome::stopped;
      }
      up_ = true;
      in_flight_ = 0;
      ++stats_.connects;
    }
    up_since_ = Clock::now();
    log(LogLevel::info, "connected to " + e.uri + " as client id '" + options_.client_id + "'");
    if (connected_) connected_();
    const auto beat = std::chrono::milliseconds(std::max<long long>(500, options_.keep_alive.count() * 500));
    while (phase_ == Phase::up) {
      if (stopping()) {
        close_cleanly();
        go_down();
        return Outcome::stopped;
      }
      poll_once(Clock::now() + beat);
    }
    go_down();
    return Outcome::lost;
  }

  void run() {
    for (const auto& e : endpoints_) {
      if (e.tls && !e.tls_scheme)
        log(LogLevel::info,
            e.uri + " is dialled over TLS (TLS is asked for), port " + std::to_string(e.port));
    }
    const std::size_t n = endpoints_.size();
    auto pause = options_.reconnect_min;
    std::size_t at = 0;
    std::size_t failed_in_round = 0;
    // Sessions in a row the broker closed soon after the connect.
    int closed_soon = 0;
    const auto soon = std::max<Clock::duration>(2 * options_.reconnect_max, std::chrono::seconds(10));
    for (;;) {
      if (stopping()) return;
      const detail::Endpoint& e = endpoints_[at];
      const Outcome out = session(e);
      if (out == Outcome::stopped) break;
      bool wait = true;
      if (out == Outcome::lost) {
        // One close is a lost connection (a broker killed or restarting looks the
        // same); the one broker closing again soon after it let us back in is another
        // client taking the session over, and the two would take turns for ever. With
        // several addresses a close moves the link to the next at once (a cluster's
        // failover, where repeated cuts are the nodes' doing), so it is not counted.
        closed_soon = n == 1 && broker_closed_ && Clock::now() - up_since_ < soon ? closed_soon + 1 : 0;
        pause = options_.reconnect_min;
        if (closed_soon >= 2) {
          for (int i = 1; i < closed_soon && pause < options_.reconnect_max; ++i) pause *= 2;
          pause = std::min(pause, options_.reconnect_max);
          log(LogLevel::error,
              "lost the connection to " + e.uri + ": the broker closed it " + std::to_string(closed_soon) +
                  " times in a row soon after each connect; another client connecting with client id '" +
                  options_.client_id + "' takes the session over" +
                  (options_.takeover_hint.empty() ? std::string() : " (" + options_.takeover_hint + ")"));
        } else {
          log(LogLevel::warn, "lost the connection to " + e.uri + ": " + fail_reason_);
        }
        failed_in_round = 0;
        // Another address is tried at once; the same one only after a pause.
        wait = n == 1 || closed_soon >= 2;
      } else {
        closed_soon = 0;  // the broker was not there: that close was a lost connection
        ++failed_in_round;
        wait = failed_in_round >= n;
      }
      at = (at + 1) % n;
      if (wait) {
        if (out == Outcome::failed) {
          log(LogLevel::warn, "cannot connect to " + e.uri + ": " + fail_reason_ + "; next attempt in " +
                                  detail::ms_text(pause) + " (" + endpoints_[at].uri + ")");
        } else {
          log(LogLevel::info, "reconnecting in " + detail::ms_text(pause) + " (" + endpoints_[at].uri + ")");
        }
        failed_in_round = 0;
        std::unique_lock<std::mutex> lock(link_mutex_);
        if (link_cv_.wait_for(lock, pause, [this] { return stopping_; })) break;
        lock.unlock();
        if (out == Outcome::failed) pause = std::min(pause * 2, options_.reconnect_max);
      } else if (out == Outcome::failed) {
        log(LogLevel::warn,
            "cannot connect to " + e.uri + ": " + fail_reason_ + "; trying " + endpoints_[at].uri);
      } else {
        log(LogLevel::info, "reconnecting at once to " + endpoints_[at].uri);
      }
    }
  }

  const Options options_;
  const std::vector<detail::Endpoint> endpoints_;
  const ConnectedFn connected_;
  const MessageFn message_;

  mutable std::mutex link_mutex_;
  std::condition_variable link_cv_;
  bool up_ = false;
  bool stopping_ = false;
  std::chrono::milliseconds drain_{500};
  std::size_t in_flight_ = 0;
  int publishing_ = 0;  // publish() calls inside libmosquitto right now
  Stats stats_;

  // The client's thread only.
  Phase phase_ = Phase::failed;
  int subscribe_mid_ = 0;
  bool broker_closed_ = false;
  bool message_retained_ = false;
  Clock::time_point up_since_{};
  std::string fail_reason_;

  // Why the TLS handshake of this attempt failed, from libmosquitto's error lines.
  std::string tls_problem_;
  bool tls_dialled_ = false;
  std::string dialled_host_;

  int wake_fd_ = -1;
  mosquitto* mosq_ = nullptr;
  std::thread worker_;
};

}  // namespace mission_adapters::mqtt
