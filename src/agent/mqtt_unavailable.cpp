// The agent built without libmosquitto: --broker is refused with what to install.

#include "mission_adapters/agent/mqtt_options.hpp"
#include "mission_adapters/agent/transport.hpp"

namespace mission_adapters::agent::detail {

// The broker names are still recognised, so parse_options reaches set_broker_option and reports
// its install hint instead of "unknown option".
bool is_broker_option(const std::string& arg) {
  return arg == "--broker" || arg == "--interface" || arg == "--password-file" || arg == "--tls-ca" ||
         arg == "--tls-cert" || arg == "--tls-key" || arg == "--state-qos" || arg == "--max-inbound-bytes" ||
         arg == "--client-id";
}

bool is_broker_flag(const std::string& arg) {
  return arg == "--persistent-session" || arg == "--allow-core-dumps";
}

// A non-empty result for whatever option is given makes parse_options exit with 2, so "broker"
// never becomes the chosen transport.
std::string set_broker_option(BrokerOptions&, const std::string& arg, const std::string&) {
  return arg + ": this agent was built without MQTT (install libmosquitto-dev and rebuild)";
}

// Null with `problem` set is the refusal run_agent expects.
std::unique_ptr<Transport> make_mqtt_transport(const Options&, std::string& problem) {
  problem = "this agent was built without MQTT (install libmosquitto-dev and rebuild)";
  return nullptr;
}

}  // namespace mission_adapters::agent::detail
