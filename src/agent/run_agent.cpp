// mission-agent: a VDA 5050 2.0 vehicle as a program, the Vehicle over a simulated
// driver, on a transport chosen by option. Diagnostics go to stderr; stdout carries
// only what the transport puts there.

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <iostream>
#include <memory>
#include <string>

#include "agent_log.hpp"
#include "agent_transport.hpp"

namespace {

constexpr const char* kUsage =
    "usage: mission-agent --stdio [OPTION...]\n"
    "       mission-agent --broker URI [OPTION...]\n"
    "       mission-agent --help\n"
    "\n"
    "Runs one VDA 5050 2.0 vehicle over a simulated driver.\n"
    "\n"
    "  --stdio                  one JSON message per line: input lines\n"
    "                           {\"topic\": \"order\"|\"instantActions\"|\"local\", \"payload\": {...}},\n"
    "                           output lines {\"topic\": \"state\"|\"connection\"|\"factsheet\", "
    "\"payload\": {...}};\n"
    "                           local commands: emergencyStop, clearEmergency, failNextDrive\n"
    "  --broker URI[,URI...]    the vehicle on an MQTT broker (tcp://HOST:PORT, mqtt://, ssl://,\n"
    "                           mqtts://): topics INTERFACE/v2/MANUFACTURER/SERIAL/...; standard input\n"
    "                           takes only the local lines; SIGINT or SIGTERM: OFFLINE, clean\n"
    "                           disconnect, exit 0. Several addresses (comma-separated or the option\n"
    "                           repeated): the first that answers, the others on a drop\n"
    "  --client-id ID           MQTT client id (default: up to 7 characters of the serial and a\n"
    "                           hash of manufacturer and serial, 23 characters at most)\n"
    "  --persistent-session     clean session off: the broker keeps the subscriptions and the QoS 1\n"
    "                           orders sent while the link was down\n"
    "  --interface NAME         first topic level with --broker (default uagv)\n"
    "  --password-file FILE     broker password, first line of FILE (else MISSION_AGENT_PASSWORD);\n"
    "                           the user name comes from MISSION_AGENT_USERNAME\n"
    "  --tls-ca FILE            TLS to every broker address, whatever its scheme, the broker's\n"
    "                           certificate checked against this CA file\n"
    "  --state-qos 0|1          QoS of state messages with --broker (default 0)\n"
    "  --max-inbound-bytes N    larger order/instantActions messages are rejected (default 1048576);\n"
    "                           with --stdio, longer input lines\n"
    "  --manufacturer NAME      header manufacturer (default mission_adapters)\n"
    "  --serial NAME            header serialNumber (default agent-1)\n"
    "  --edge-ms N              milliseconds the simulated vehicle takes per edge (default 1000)\n"
    "  --state-interval-ms N    longest time between two states (default 30000)\n"
    "  --exit-on-eof            at end of input stop at once instead of finishing the base\n"
    "  --log-level LEVEL        error, warn, info (default) or debug: events on standard error\n"
    "  -h, --help               print this text and exit\n"
    "\n"
    "NAME uses only A-Z a-z 0-9 _ . : - (a topic level).\n"
    "Exit status: 0 done, 1 output failed, 2 bad usage.\n";

int usage_error(const std::string& problem) {
  std::cerr << "mission-agent: " << problem << "\n" << kUsage;
  return 2;
}

bool parse_count(const std::string& text, long min, long max, long& out) {
  if (text.empty() || text.find_first_not_of("0123456789") != std::string::npos) return false;
  errno = 0;
  char* end = nullptr;
  const long v = std::strtol(text.c_str(), &end, 10);
  if (errno != 0 || *end != '\0' || v < min || v > max) return false;
  out = v;
  return true;
}

// 0 to run, 1 after --help, 2 after a usage error (already reported).
int parse_options(int argc, char** argv, mission_agent::Options& options) {
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    std::string value;
    bool has_value = false;
    const auto eq = arg.find('=');
    if (arg.rfind("--", 0) == 0 && eq != std::string::npos) {
      value = arg.substr(eq + 1);
      arg = arg.substr(0, eq);
      has_value = true;
    }
    const auto take_value = [&](std::string& into) {
      if (has_value) {
        into = value;
        return true;
      }
      if (i + 1 >= argc) return false;
      into = argv[++i];
      return true;
    };
    const auto flag = [&](bool& into) {
      if (has_value) return false;
      into = true;
      return true;
    };
    if (arg == "-h" || arg == "--help") {
      if (has_value) return usage_error("--help takes no value");
      std::cout << kUsage;
      return 1;
    } else if (arg == "--stdio") {
      bool on = false;
      if (!flag(on)) return usage_error("--stdio takes no value");
      if (!options.transport.empty() && options.transport != "stdio")
        return usage_error("only one transport may be chosen");
      options.transport = "stdio";
    } else if (arg == "--exit-on-eof") {
      if (!flag(options.exit_on_eof)) return usage_error("--exit-on-eof takes no value");
    } else if (arg == "--manufacturer" || arg == "--serial") {
      std::string name;
      if (!take_value(name)) return usage_error(arg + " needs a value");
      if (!mission_adapters::vda5050::valid_topic_level(name))
        return usage_error(arg + " '" + name + "' may use only A-Z a-z 0-9 _ . : -");
      (arg == "--manufacturer" ? options.manufacturer : options.serial) = name;
    } else if (arg == "--edge-ms" || arg == "--state-interval-ms") {
      std::string text;
      if (!take_value(text)) return usage_error(arg + " needs a value");
      const bool edge = arg == "--edge-ms";
      long& into = edge ? options.edge_ms : options.state_interval_ms;
      if (!parse_count(text, edge ? 0 : 1, 86400000L, into))
        return usage_error(arg + " expects a whole number of milliseconds (" + (edge ? "0" : "1") +
                           " to 86400000), not '" + text + "'");
    } else if (arg == "--log-level") {
      std::string text;
      agent_log::Level level;
      if (!take_value(text)) return usage_error(arg + " needs a value");
      if (!agent_log::parse_level(text, level))
        return usage_error("--log-level expects error, warn, info or debug, not '" + text + "'");
      agent_log::logger().set_level(level);
    } else if (mission_agent::is_broker_flag(arg)) {
      if (has_value) return usage_error(arg + " takes no value");
      const std::string problem = mission_agent::set_broker_option(options.broker, arg, "");
      if (!problem.empty()) return usage_error(problem);
    } else if (mission_agent::is_broker_option(arg)) {
      std::string text;
      if (!take_value(text)) return usage_error(arg + " needs a value");
      const std::string problem = mission_agent::set_broker_option(options.broker, arg, text);
      if (!problem.empty()) return usage_error(problem);
      if (arg == "--broker") {
        if (!options.transport.empty() && options.transport != "broker")
          return usage_error("only one transport may be chosen");
        options.transport = "broker";
      }
    } else if (arg.size() > 1 && arg[0] == '-') {
      return usage_error("unknown option '" + arg + "'");
    } else {
      return usage_error("unexpected argument '" + arg + "'");
    }
  }
  if (options.transport.empty()) return usage_error("no transport chosen (--stdio or --broker)");
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  mission_agent::Options options;
  switch (parse_options(argc, argv, options)) {
    case 1: return 0;
    case 2: return 2;
    default: break;
  }

  std::unique_ptr<mission_agent::Transport> transport;
  if (options.transport == "broker") {
    std::string problem;
    transport = mission_agent::make_mqtt_transport(options, problem);
    if (!transport) return usage_error(problem);
  } else {
    transport = mission_agent::make_stdio_transport();
  }

  mission_adapters::vda5050::SimulatedDriver driver{std::chrono::milliseconds(options.edge_ms)};
  mission_adapters::vda5050::VehicleConfig config;
  config.manufacturer = options.manufacturer;
  config.serialNumber = options.serial;
  config.stateInterval = std::chrono::milliseconds(options.state_interval_ms);
  mission_adapters::vda5050::Vehicle vehicle(config, driver, transport->sink());
  mission_agent::Session session{vehicle, driver, options};
  return transport->run(session);
}
