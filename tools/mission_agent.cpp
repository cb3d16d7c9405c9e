// mission-agent: the agent (mission_adapters::agent::run_agent) over the simulated
// driver. The robot's local command failNextDrive makes the next drive fail.

#include <chrono>
#include <memory>
#include <string_view>

#include "mission_adapters/agent/run_agent.hpp"
#include "mission_adapters/vda5050/simulated_driver.hpp"

// Hands run_agent the help text and a factory that turns the options into a simulated driver
// paired with a handler for local commands. The handler acts on that same driver instance, and
// run_agent's result becomes the exit status.
int main(int argc, char** argv) {
  namespace agent = mission_adapters::agent;
  namespace v = mission_adapters::vda5050;
  agent::AgentHelp help;
  help.summary = "Runs one VDA 5050 2.0 vehicle over a simulated driver.";
  help.details =
      "The simulated driver takes --edge-ms per edge, --action-ms per action and --braking-ms\n"
      "to stand; its local command failNextDrive makes the next drive fail.\n";
  return agent::run_agent(
      argc, argv,
      [](const agent::Options& options) -> agent::AgentDriver {
        v::SimulatedTiming timing;
        timing.edge = std::chrono::milliseconds(options.edge_ms);
        timing.action = std::chrono::milliseconds(options.action_ms);
        timing.braking = std::chrono::milliseconds(options.braking_ms);
        auto driver =
            std::make_unique<v::SimulatedDriver>(timing, v::SimulatedDriver::default_capabilities());
        // Taken before the move below leaves driver null. The move keeps the object at its
        // address, so the handler's non-owning pointer is valid only while the returned driver
        // lives. The handler returns false for a command it does not know.
        auto* sim = driver.get();
        return {std::move(driver), [sim](std::string_view command) {
                  if (command != "failNextDrive") return false;
                  sim->failNextDrive();
                  return true;
                }};
      },
      help);
}
