#pragma once
// Setting up a libmosquitto handle for one connect attempt as Options asks: MQTT
// 3.1.1, TCP_NODELAY, no queue of libmosquitto's own, credentials, TLS, the last
// will (a fresh one from make_will when set). The callbacks are the caller's. Also
// the errno helpers of the session and the loop.

#include <mosquitto.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <exception>
#include <optional>
#include <string>

#include "mission_adapters/mqtt/client.hpp"  // Options, Message, detail::Endpoint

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
      rc = mosquitto_tls_set(m, o.tls_ca_file.c_str(), nullptr, nullptr, nullptr, nullptr);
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
