#pragma once
// A generic MQTT client over Eclipse Paho C++ (async_client): connect with a last
// will, keep the link up with back-off for as long as the client runs, resubscribe
// and tell the owner after every connect, hand each inbound message to the owner,
// and publish without ever queueing while the link is down. No protocol logic: what
// a topic means, what a payload may hold and how large it may be is the owner's.

#include <mqtt/async_client.h>

#include <algorithm>
#include <atomic>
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
#include <thread>
#include <utility>
#include <vector>

namespace mission_adapters::mqtt {

// A message the client sends on the owner's behalf (the last will).
struct Message {
  std::string topic;
  std::string payload;
  int qos = 1;
  bool retained = false;
};

struct Options {
  // "tcp://host:port"; with a tls_ca_file a tcp:// address is dialled as ssl://.
  std::string server_uri;
  std::string client_id;
  // Empty user name: connect without credentials.
  std::string username;
  std::string password;
  // Non-empty: TLS, the broker's certificate checked against this CA file.
  std::string tls_ca_file;
  std::chrono::seconds keep_alive{15};
  std::chrono::seconds connect_timeout{5};
  // Pause after a failed or lost connection: reconnect_min, doubled after every
  // failed attempt up to reconnect_max, back to reconnect_min once connected.
  std::chrono::milliseconds reconnect_min{1000};
  std::chrono::milliseconds reconnect_max{30000};
  // Set on the connection before every connect; the broker sends it when the link
  // breaks without a clean disconnect.
  std::optional<Message> will;
  // Topic filters subscribed after every connect, before the connected callback.
  std::vector<std::string> subscriptions;
  int subscription_qos = 1;
  // Publications handed to Paho and not yet written (QoS 0) or acknowledged
  // (QoS 1, 2) on the current connection; one more is dropped, never queued.
  std::size_t max_in_flight = 1024;
};

struct Stats {
  std::uint64_t connects = 0;   // successful connects, reconnects included
  std::uint64_t attempts = 0;   // connect attempts, successful or not
  std::uint64_t published = 0;  // publications handed to Paho
  std::uint64_t dropped = 0;    // publications refused: no link or too many in flight
  std::uint64_t received = 0;   // inbound messages handed to the owner
};

namespace detail {

inline std::string dial_uri(const Options& o) {
  const std::string tcp = "tcp://";
  if (!o.tls_ca_file.empty() && o.server_uri.compare(0, tcp.size(), tcp) == 0) {
    return "ssl://" + o.server_uri.substr(tcp.size());
  }
  return o.server_uri;
}

// Paho queues each publication as a command until its thread writes it, and
// refuses more than max_buffered_messages of them even while connected; that
// queue gets the same bound as the publications in flight.
inline ::mqtt::create_options create_options(const Options& o) {
  ::mqtt::create_options c(MQTTVERSION_3_1_1);
  c.set_max_buffered_messages(static_cast<int>(std::min<std::size_t>(o.max_in_flight, 1u << 20)));
  c.set_send_while_disconnected(false);
  return c;
}

inline ::mqtt::connect_options connect_options(const Options& o) {
  ::mqtt::connect_options c;
  c.set_mqtt_version(MQTTVERSION_3_1_1);
  c.set_clean_session(true);
  c.set_keep_alive_interval(o.keep_alive);
  c.set_connect_timeout(o.connect_timeout);
  c.set_automatic_reconnect(false);  // the client's own loop reconnects, first connect included
  if (!o.username.empty()) {
    c.set_user_name(o.username);
    c.set_password(o.password);
  }
  if (!o.tls_ca_file.empty()) {
    ::mqtt::ssl_options ssl;
    ssl.set_trust_store(o.tls_ca_file);
    ssl.set_enable_server_cert_auth(true);
    ssl.set_verify(true);
    c.set_ssl(std::move(ssl));
  }
  if (o.will) {
    ::mqtt::will_options w;
    w.set_topic(o.will->topic);
    w.set_payload(o.will->payload);
    w.set_qos(o.will->qos);
    w.set_retained(o.will->retained);
    c.set_will(std::move(w));
  }
  return c;
}

}  // namespace detail

// link_mutex_ guards up_, lost_, stopping_, epoch_, in_flight_ and stats_.
//
// Callbacks: `connected` runs on the client's own thread after every connect and
// reconnect, once the subscriptions are in place; `message` runs on Paho's thread.
// Neither may call stop() or destroy the client. Both may call publish().
class Client {
 public:
  using ConnectedFn = std::function<void()>;
  using MessageFn = std::function<void(const std::string& topic, std::string payload)>;

  // Throws std::invalid_argument for an address Paho refuses. Does not connect.
  Client(Options options, ConnectedFn connected, MessageFn message)
      : options_(std::move(options)),
        connected_(std::move(connected)),
        message_(std::move(message)),
        listener_(*this),
        paho_(detail::dial_uri(options_), options_.client_id, detail::create_options(options_), nullptr) {
    paho_.set_connection_lost_handler([this](const std::string&) { link_lost(); });
    paho_.set_message_callback([this](const ::mqtt::const_message_ptr& m) {
      {
        std::lock_guard<std::mutex> lock(link_mutex_);
        if (stopping_) return;
        ++stats_.received;
      }
      if (message_) message_(m->get_topic(), m->to_string());
    });
  }

  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;
  Client(Client&&) = delete;
  Client& operator=(Client&&) = delete;

  // Stops as stop() does, with its default timeout.
  ~Client() { stop(); }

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

  // Hands one message to Paho and returns true, or drops it and returns false when
  // the link is down or max_in_flight publications are outstanding; the owner
  // publishes a fresh snapshot from its connected callback. Thread-safe. Does not
  // wait for the network.
  bool publish(const std::string& topic, std::string payload, int qos, bool retained) {
    std::uint64_t epoch = 0;
    {
      std::lock_guard<std::mutex> lock(link_mutex_);
      if (!up_ || stopping_ || in_flight_ >= options_.max_in_flight) {
        ++stats_.dropped;
        return false;
      }
      ++in_flight_;
      epoch = epoch_;
    }
    try {
      auto msg = ::mqtt::make_message(topic, std::move(payload), qos, retained);
      // The connection epoch travels as the token's context; it is never dereferenced.
      paho_.publish(
          msg,
          reinterpret_cast<void*>(static_cast<std::uintptr_t>(epoch)),  // NOLINT(performance-no-int-to-ptr)
          listener_);
    } catch (const ::mqtt::exception&) {
      std::lock_guard<std::mutex> lock(link_mutex_);
      if (epoch == epoch_ && in_flight_ > 0) --in_flight_;
      ++stats_.dropped;
      return false;
    }
    std::lock_guard<std::mutex> lock(link_mutex_);
    ++stats_.published;
    return true;
  }

  // Ends the connect loop, then disconnects cleanly (the broker drops the will),
  // letting outstanding publications complete for up to `drain`. Idempotent.
  // Blocks; may wait for a connect attempt in progress (connect_timeout). Call from
  // the owner's thread, never from a callback.
  void stop(std::chrono::milliseconds drain = std::chrono::milliseconds(2000)) {
    {
      std::lock_guard<std::mutex> lock(link_mutex_);
      if (stopping_ && !worker_.joinable()) return;
      stopping_ = true;
    }
    link_cv_.notify_all();
    if (worker_.joinable()) worker_.join();
    {
      // Outstanding publications (an OFFLINE, say) complete before the disconnect;
      // Paho's own drain in disconnect() can stall for its whole timeout.
      std::unique_lock<std::mutex> lock(link_mutex_);
      link_cv_.wait_for(lock, drain, [this] { return in_flight_ == 0 || !up_; });
    }
    try {
      if (paho_.is_connected()) paho_.disconnect(std::chrono::milliseconds(0))->wait_for(drain);
    } catch (const ::mqtt::exception&) {
      // Already gone: nothing to close.
    }
    std::lock_guard<std::mutex> lock(link_mutex_);
    up_ = false;
  }

  // Counters since construction. Thread-safe. Does not block.
  Stats stats() const {
    std::lock_guard<std::mutex> lock(link_mutex_);
    return stats_;
  }

 private:
  // Counts completed publications of the current connection.
  class Listener final : public ::mqtt::iaction_listener {
   public:
    explicit Listener(Client& c) : client_(c) {}
    void on_success(const ::mqtt::token& t) override { client_.publication_done(t); }
    void on_failure(const ::mqtt::token& t) override { client_.publication_done(t); }

   private:
    Client& client_;
  };

  void publication_done(const ::mqtt::token& t) {
    const auto epoch = static_cast<std::uint64_t>(reinterpret_cast<std::uintptr_t>(t.get_user_context()));
    {
      std::lock_guard<std::mutex> lock(link_mutex_);
      if (epoch == epoch_ && in_flight_ > 0) --in_flight_;
    }
    link_cv_.notify_all();
  }

  void link_lost() {
    {
      std::lock_guard<std::mutex> lock(link_mutex_);
      up_ = false;
      lost_ = true;
    }
    link_cv_.notify_all();
  }

  // One attempt: connect, subscribe. True when both completed.
  bool connect_once() {
    {
      std::lock_guard<std::mutex> lock(link_mutex_);
      lost_ = false;
      ++stats_.attempts;
    }
    const auto wait = options_.connect_timeout + std::chrono::seconds(2);
    try {
      auto tok = paho_.connect(detail::connect_options(options_));
      if (!tok->wait_for(wait)) {
        paho_.disconnect(std::chrono::milliseconds(0))->wait_for(wait);
        return false;
      }
      if (!options_.subscriptions.empty()) {
        std::vector<int> qos(options_.subscriptions.size(), options_.subscription_qos);
        auto filters = ::mqtt::string_collection::create(options_.subscriptions);
        if (!paho_.subscribe(filters, qos)->wait_for(wait)) {
          paho_.disconnect(std::chrono::milliseconds(0))->wait_for(wait);
          return false;
        }
      }
    } catch (const ::mqtt::exception&) {
      return false;
    }
    std::lock_guard<std::mutex> lock(link_mutex_);
    if (lost_ || stopping_) return false;
    up_ = true;
    ++epoch_;
    in_flight_ = 0;
    ++stats_.connects;
    return true;
  }

  void run() {
    auto pause = options_.reconnect_min;
    for (;;) {
      {
        std::lock_guard<std::mutex> lock(link_mutex_);
        if (stopping_) return;
      }
      if (connect_once()) {
        pause = options_.reconnect_min;
        if (connected_) connected_();
        std::unique_lock<std::mutex> lock(link_mutex_);
        link_cv_.wait(lock, [this] { return lost_ || stopping_; });
        if (stopping_) return;
      }
      std::unique_lock<std::mutex> lock(link_mutex_);
      if (link_cv_.wait_for(lock, pause, [this] { return stopping_; })) return;
      pause = std::min(pause * 2, options_.reconnect_max);
    }
  }

  // Paho's client comes after everything its threads may touch, so it is gone
  // before them.
  const Options options_;
  const ConnectedFn connected_;
  const MessageFn message_;

  mutable std::mutex link_mutex_;
  std::condition_variable link_cv_;
  bool up_ = false;
  bool lost_ = false;
  bool stopping_ = false;
  std::uint64_t epoch_ = 0;
  std::size_t in_flight_ = 0;
  Stats stats_;

  Listener listener_;
  ::mqtt::async_client paho_;
  std::thread worker_;
};

}  // namespace mission_adapters::mqtt
