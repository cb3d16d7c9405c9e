#pragma once
// The whole agent as a library call: a robot's program supplies its own Driver and
// gets mission-agent's options, transports (--stdio, --broker on MQTT where built),
// signals and log with it:
//
//   int main(int argc, char** argv) {
//     return mission_adapters::agent::run_agent(argc, argv, [](const Options& o) {
//       return std::make_unique<MyDriver>(o.driver_options);
//     });
//   }
//
// Link mission_adapters::agent (CMake package component `agent`). mission-agent
// itself is this call with the simulated driver.

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "mission_adapters/agent/mqtt_options.hpp"
#include "mission_adapters/vda5050/driver.hpp"
#include "mission_adapters/vda5050/version_rules.hpp"

namespace mission_adapters::agent {

// The parsed command line. The factory reads what it needs (a driver may take the
// edge time or its own --driver-option values).
struct Options {
  std::string program = "mission-agent";  // name in usage and log lines (argv[0]'s base name)
  std::string transport;                  // "stdio" or "broker"
  BrokerOptions broker;                   // --broker and the options only it takes
  std::string manufacturer = "mission_adapters";
  std::string serial = "agent-1";
  // For drivers that simulate: --edge-ms per edge, --action-ms per action (RUNNING to
  // FINISHED), --braking-ms from a pause or stop until the robot stands.
  long edge_ms = 1000;
  long action_ms = 500;
  long braking_ms = 50;
  long state_interval_ms = 30000;
  bool exit_on_eof = false;
  // --check-driver: no vehicle and no transport; the driver contract is run against
  // the factory's driver (check_driver.hpp) and its table printed.
  bool check_driver = false;
  std::string factsheet_file;  // --factsheet: a site's factsheet merged into the published one
  // --driver-option KEY=VALUE (repeatable; a later one replaces an earlier KEY).
  std::map<std::string, std::string> driver_options;
  // --protocol 2.0|2.1|3.0 (VehicleConfig::protocol) and --map-dir DIR (VehicleConfig::mapDir).
  vda5050::ProtocolVersion protocol = vda5050::ProtocolVersion::V2_0;
  std::string map_dir;
  // --visualization-ms N (VehicleConfig::visualizationInterval): agvPosition and
  // velocity on the visualization topic this often; 0 (default): never.
  long visualization_ms = 0;
  // --confirm-timeout-ms N (VehicleConfig::confirmationTimeout); 0: never.
  long confirm_timeout_ms = 5000;
};

// A robot's own local command (a `local` input line's "command"), besides
// emergencyStop and clearEmergency which the agent handles: true when the robot
// knows it. Called from the thread reading standard input, never under a lock of
// the agent's.
using LocalCommandFn = std::function<bool(std::string_view command)>;

// What the factory makes: the driver (owned by the agent, outliving the vehicle)
// and, optionally, the robot's local commands. Converts from any
// std::unique_ptr<D> with D a Driver, so a factory may return one directly.
struct AgentDriver {
  std::unique_ptr<vda5050::Driver> driver;
  LocalCommandFn local_command;

  AgentDriver() = default;
  template <class D, class = std::enable_if_t<std::is_base_of_v<vda5050::Driver, D>>>
  AgentDriver(std::unique_ptr<D> d, LocalCommandFn local = {})  // NOLINT: implicit on purpose
      : driver(std::move(d)), local_command(std::move(local)) {}
};

// Called once, after the options were parsed and before the vehicle is made.
// Throwing std::invalid_argument reports bad usage (exit 2, the message shown with
// the usage); any other exception fails the start (exit 1); a null driver too.
using DriverFactory = std::function<AgentDriver(const Options&)>;

// How the program describes itself in --help.
struct AgentHelp {
  std::string summary = "Runs one VDA 5050 2.0 vehicle.";
  // Extra lines after the options (the robot's --driver-option keys, local commands).
  std::string details;
};

// Parses argv, builds the driver through `factory`, runs the vehicle on the chosen
// transport until the input ends (--stdio) or SIGINT/SIGTERM (--broker), and
// returns the exit status: 0 done, 1 failed (output, broker link, factsheet file,
// factory), 2 bad usage; with --check-driver the driver check instead: 0 when the
// driver conforms, 1 when not. Call once per process, from main; it blocks SIGINT
// and SIGTERM in the calling thread with --broker. Not thread-safe.
int run_agent(int argc, char** argv, DriverFactory factory, const AgentHelp& help = {});

}  // namespace mission_adapters::agent
