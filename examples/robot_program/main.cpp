// A robot program built against the installed mission_adapters package: the robot's
// own driver (line_driver.hpp) in the whole agent, through run_agent. It gets
// mission-agent's options, --stdio and --broker (MQTT), signals and log:
//
//   robot_program --broker tcp://127.0.0.1:1883 --manufacturer acme --serial r2
//                 --driver-option speed=1.5 [--factsheet FILE]
//   robot_program --stdio --manufacturer acme --serial r2 < session.jsonl
//
// The driver's own settings come as --driver-option KEY=VALUE; its local command
// `beep` (a {"topic": "local", "payload": {"command": "beep"}} line) is the hook
// for what a robot's operator panel would send.

#include <cstdlib>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>

#include "line_driver.hpp"
#include "mission_adapters/agent/log.hpp"
#include "mission_adapters/agent/run_agent.hpp"

namespace agent = mission_adapters::agent;

namespace {

// --driver-option speed=M/S: above 0, at most 10 (default 2).
double speed_option(const agent::Options& options) {
  const auto it = options.driver_options.find("speed");
  if (it == options.driver_options.end()) return 2.0;
  const std::string& text = it->second;
  char* end = nullptr;
  const double speed = std::strtod(text.c_str(), &end);
  if (end == text.c_str() || *end != '\0' || !(speed > 0.0 && speed <= 10.0))
    throw std::invalid_argument("--driver-option speed='" + text + "': expected m/s above 0, at most 10");
  return speed;
}

}  // namespace

int main(int argc, char** argv) {
  agent::AgentHelp help;
  help.summary = "Runs the example line robot as a VDA 5050 2.0 vehicle.";
  help.details =
      "Driver options: --driver-option speed=M/S (above 0, at most 10; default 2).\n"
      "Local command: beep (logged; a real robot would sound its horn).\n";
  return agent::run_agent(
      argc, argv,
      [](const agent::Options& options) -> agent::AgentDriver {
        for (const auto& [key, value] : options.driver_options)
          if (key != "speed") throw std::invalid_argument("unknown --driver-option '" + key + "'");
        auto driver = std::make_unique<robot::LineDriver>(speed_option(options));
        return {std::move(driver), [](std::string_view command) {
                  if (command != "beep") return false;
                  agent::logger().info("beep");  // a real robot would sound its horn here
                  return true;
                }};
      },
      help);
}
