#pragma once
// What an MQTT session of this library is asked to be (Options), what it counts
// (Stats), the last will's record, the log levels, and the broker address list an
// Options names. Shared by mqtt::Session, mqtt::Loop and mqtt::Client; no I/O.

#include <mosquitto.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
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
  // fails (logged, back-off, retry). Runs on the thread that drives the session.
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
  // Never a payload or a credential. Runs on the thread that drives the session.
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

inline void library_init() {
  static const int once = mosquitto_lib_init();
  (void)once;
}

inline std::string ms_text(std::chrono::milliseconds d) { return std::to_string(d.count()) + " ms"; }

}  // namespace detail

}  // namespace mission_adapters::mqtt
