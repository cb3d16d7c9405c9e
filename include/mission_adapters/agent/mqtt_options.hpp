#pragma once
// The agent's --broker options, kept apart so the stdio-only build needs nothing of
// MQTT (src/agent/mqtt.cpp, or mqtt_unavailable.cpp without libmosquitto).

#include <cstddef>
#include <memory>
#include <string>
#include <vector>

namespace mission_adapters::agent {

struct Options;
class Transport;

struct BrokerOptions {
  std::string uri;                // the first --broker address (tcp://HOST:PORT)
  std::vector<std::string> uris;  // every address, in order (repeated or comma-separated)
  std::string client_id;          // --client-id; empty: a default within 23 characters
  bool persistent_session = false;
  std::string interface_name = "uagv";
  std::string password_file;
  std::string tls_ca_file;
  std::string tls_cert_file;  // --tls-cert: the vehicle's own certificate (mutual TLS)
  std::string tls_key_file;   // --tls-key: its private key
  // --allow-core-dumps: the process stays dumpable after the credentials are read.
  bool allow_core_dumps = false;
  int state_qos = 0;
  std::size_t max_inbound_bytes = std::size_t{1} << 20;
};

namespace detail {

// True for an option only --broker takes that takes a value.
bool is_broker_option(const std::string& arg);
// True for a flag only --broker takes (no value); set_broker_option gets "".
bool is_broker_flag(const std::string& arg);

// Sets one such option from its value; "" or what is wrong with the value (the
// value of --password-file is a path; nothing secret is ever echoed).
std::string set_broker_option(BrokerOptions& broker, const std::string& arg, const std::string& value);

// The transport, or nullptr with `problem` set (bad address, unreadable password
// file, a certificate without its key, built without MQTT). Credentials come from
// MISSION_AGENT_USERNAME and MISSION_AGENT_PASSWORD, the password from
// --password-file when given. MISSION_AGENT_PASSWORD is overwritten in place and
// removed from the environment once read, so neither /proc/PID/environ nor a
// process the driver starts holds it; once a password or a client key is loaded
// the process is made non-dumpable (no core file, no ptrace by the same user)
// unless allow_core_dumps. Call before other threads read the environment.
std::unique_ptr<Transport> make_mqtt_transport(const Options& options, std::string& problem);

}  // namespace detail
}  // namespace mission_adapters::agent
