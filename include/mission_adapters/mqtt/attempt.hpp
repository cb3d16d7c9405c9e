#pragma once
// Setting up a libmosquitto handle for one connect attempt as Options asks: MQTT
// 3.1.1, TCP_NODELAY, no queue of libmosquitto's own, credentials, TLS (a client
// certificate too), the last will (a fresh one from make_will when set), and why
// an attempt's handshake or subscription failed. The callbacks are the caller's.
// Also the errno helpers of the session and the loop.

#include <fcntl.h>
#include <mosquitto.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>
#include <openssl/x509v3.h>
#include <sys/socket.h>

#include <array>
#include <cerrno>
#include <cstddef>
#include <cstring>
#include <exception>
#include <optional>
#include <string>
#include <vector>

#include "mission_adapters/mqtt/options.hpp"

namespace mission_adapters::mqtt::detail {

// Running out of descriptors, memory, buffers or epoll watches: a session that
// meets this on its first attempt fails its start instead of retrying.
inline bool out_of_resources(int err) {
  return err == EMFILE || err == ENFILE || err == ENOMEM || err == ENOBUFS || err == ENOSPC;
}

// strerror_r in either flavour: GNU returns the text, XSI fills the buffer.
inline std::string strerror_text(const char* text, const char*) { return text; }
inline std::string strerror_text(int, const char* buffer) { return buffer; }

inline std::string errno_text(int err) {
  std::array<char, 128> buffer{};
  return strerror_text(::strerror_r(err, buffer.data(), buffer.size()), buffer.data());
}

// Not inherited by programs this process starts: a child holding the socket would
// keep the connection open after libmosquitto closed it. -1 is ignored.
inline void close_on_exec(int fd) {
  if (fd < 0) return;
  const int flags = ::fcntl(fd, F_GETFD);
  if (flags >= 0) (void)::fcntl(fd, F_SETFD, flags | FD_CLOEXEC);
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

// One of libmosquitto's log lines during a TLS handshake: why the handshake failed,
// from OpenSSL's verification result while the connection still exists
// (libmosquitto closes it right after its error lines), or empty when the line is
// not a TLS error.
inline std::string tls_problem(mosquitto* m, int level, const char* text, const std::string& host,
                               const std::string& ca_file) {
  if (level != MOSQ_LOG_ERR || text == nullptr) return {};
  const std::string line(text);
  const bool host_mismatch = line.find("host name verification failed") != std::string::npos;
  if (!host_mismatch && line.rfind("OpenSSL Error", 0) != 0) return {};
  const auto* ssl = static_cast<const SSL*>(mosquitto_ssl_get(m));
  const long verify = ssl == nullptr ? X509_V_OK : SSL_get_verify_result(ssl);
  return tls_refusal(verify, host_mismatch, host, ca_file, line);
}

// A reference of our own to an attempt's TLS connection, so its verification result
// can still be read once libmosquitto has closed it: a refused certificate does not
// always reach libmosquitto's log (its lines need OpenSSL's error queue, which the
// failing read or write may have cleared). The driving thread only.
class HandshakeWitness {
 public:
  HandshakeWitness() = default;
  HandshakeWitness(const HandshakeWitness&) = delete;
  HandshakeWitness& operator=(const HandshakeWitness&) = delete;
  ~HandshakeWitness() { release(); }

  // An attempt to `e` begins: a TLS one is watched from its first hold().
  void arm(const Endpoint& e, const std::string& ca_file) {
    release();
    armed_ = e.tls;
    host_ = e.host;
    ca_file_ = ca_file;
  }
  // Takes a reference to `m`'s TLS connection once libmosquitto made it (when the
  // TCP connect completed), once per attempt; before that, nothing.
  void hold(mosquitto* m) {
    if (!armed_ || ssl_ != nullptr || m == nullptr) return;
    auto* ssl = static_cast<SSL*>(mosquitto_ssl_get(m));
    if (ssl != nullptr && SSL_up_ref(ssl) == 1) ssl_ = ssl;
  }
  void release() noexcept {
    if (ssl_ != nullptr) SSL_free(ssl_);
    ssl_ = nullptr;
    armed_ = false;
  }
  // Why the handshake failed as far as the connection shows it: the broker's
  // certificate refused by OpenSSL, or not for the host dialled (libmosquitto's own
  // check), or, with a certificate that passed both, the broker refused the
  // handshake. Empty when no certificate came (the peer spoke no TLS, or closed).
  std::string refusal() const {
    if (ssl_ == nullptr) return {};
    const long verify = SSL_get_verify_result(ssl_);
    if (verify != X509_V_OK) return tls_refusal(verify, false, host_, ca_file_, "");
#if OPENSSL_VERSION_NUMBER >= 0x30000000L
    X509* cert = SSL_get1_peer_certificate(ssl_);
#else
    X509* cert = SSL_get_peer_certificate(ssl_);
#endif
    if (cert == nullptr) return {};
    const bool ip = X509_check_ip_asc(cert, host_.c_str(), 0) == 1;
    const bool for_host = ip || X509_check_host(cert, host_.data(), host_.size(), 0, nullptr) == 1;
    X509_free(cert);
    if (!for_host) return tls_refusal(X509_V_OK, true, host_, ca_file_, "");
    return "TLS handshake failed: the broker refused it";
  }

 private:
  SSL* ssl_ = nullptr;
  bool armed_ = false;
  std::string host_;
  std::string ca_file_;
};

// A TLS attempt's socket hung up while libmosquitto still holds it: it takes a
// refused or reset TCP connection for a handshake still in progress. Why.
inline std::string tls_hang_up(int fd) {
  int error = 0;
  socklen_t len = sizeof error;
  if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &len) != 0) error = 0;
  sockaddr_storage peer{};
  socklen_t peer_len = sizeof peer;
  // The handshake's read may have taken the error: a socket never connected.
  const bool never_connected =
      ::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &peer_len) != 0 && errno == ENOTCONN;
  if (error != 0) return errno_text(error);
  return never_connected ? "no connection (refused or unreachable)"
                         : "the broker closed the connection during the TLS handshake";
}

// Subscribes to every filter of `o` in one SUBSCRIBE; empty, or why not.
inline std::string subscribe_all(mosquitto* m, const Options& o, int* mid) {
  std::vector<char*> subs;
  for (const auto& f : o.subscriptions) subs.push_back(const_cast<char*>(f.c_str()));
  const int rc = mosquitto_subscribe_multiple(m, mid, static_cast<int>(subs.size()), subs.data(),
                                              o.subscription_qos, 0, nullptr);
  return rc == MOSQ_ERR_SUCCESS ? std::string()
                                : std::string("could not subscribe: ") + mosquitto_strerror(rc);
}

// A SUBACK's granted codes: empty when every filter was granted, else the first refused one.
inline std::string refused_subscription(const Options& o, int count, const int* granted) {
  for (int i = 0; i < count; ++i) {
    if (granted[i] >= 0 && granted[i] <= 2) continue;
    const auto at = static_cast<std::size_t>(i);
    const std::string filter = at < o.subscriptions.size() ? o.subscriptions[at] : "?";
    const char* hex = "0123456789ABCDEF";
    const unsigned code = static_cast<unsigned>(granted[i]) & 0xFFu;
    return "broker refused the subscription to '" + filter + "' (reason code 0x" + hex[code >> 4] +
           hex[code & 0xFu] + ")";
  }
  return {};
}

// Empty when the handle is ready to connect to `e`; else why not (a make_will that
// throws fails the attempt: never a connect without the owner's will).
inline std::string set_up_attempt(mosquitto* m, const Options& o, const Endpoint& e) {
  mosquitto_threaded_set(m, true);
  mosquitto_int_option(m, MOSQ_OPT_PROTOCOL_VERSION, MQTT_PROTOCOL_V311);
  mosquitto_int_option(m, MOSQ_OPT_TCP_NODELAY, 1);
  // The in-flight bound is ours; libmosquitto queues nothing beyond it.
  mosquitto_max_inflight_messages_set(m, 0);
  if (!o.username.empty() &&
      mosquitto_username_pw_set(m, o.username.c_str(), o.password.c_str()) != MOSQ_ERR_SUCCESS) {
    return "libmosquitto refused the user name";
  }
  if (e.tls) {
    int rc = MOSQ_ERR_SUCCESS;
    if (!o.tls_ca_file.empty()) {
      // A client certificate and its key (mutual TLS) come together or not at all.
      const auto file_or_null = [](const std::string& f) { return f.empty() ? nullptr : f.c_str(); };
      rc = mosquitto_tls_set(m, o.tls_ca_file.c_str(), nullptr, file_or_null(o.tls_cert_file),
                             file_or_null(o.tls_key_file), nullptr);
    } else {
      rc = mosquitto_int_option(m, MOSQ_OPT_TLS_USE_OS_CERTS, 1);
    }
    if (rc == MOSQ_ERR_SUCCESS) rc = mosquitto_tls_opts_set(m, 1, nullptr, nullptr);
    if (rc == MOSQ_ERR_SUCCESS) rc = mosquitto_tls_insecure_set(m, false);
    if (rc != MOSQ_ERR_SUCCESS) {
      return std::string("TLS set-up failed: ") + mosquitto_strerror(rc);
    }
  }
  std::optional<Message> will = o.will;
  if (o.make_will) {
    // Never connect without the owner's will: a throw fails this attempt.
    try {
      will = o.make_will();
    } catch (const std::exception& ex) {
      return std::string("could not make the last will: ") + ex.what();
    } catch (...) {
      return "could not make the last will";
    }
  }
  if (will && mosquitto_will_set(m, will->topic.c_str(), static_cast<int>(will->payload.size()),
                                 will->payload.data(), will->qos, will->retained) != MOSQ_ERR_SUCCESS) {
    return "libmosquitto refused the last will";
  }
  return {};
}

}  // namespace mission_adapters::mqtt::detail
