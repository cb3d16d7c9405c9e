// A mission-agent whose driver, on the local command "badBattery", reports a
// battery reading that is not finite: the vehicle refuses the report and the
// library logs a line, which must reach the agent's log and never standard output.

#include <atomic>
#include <chrono>
#include <limits>
#include <memory>
#include <string_view>

#include "mission_adapters/agent/run_agent.hpp"
#include "mission_adapters/vda5050/simulated_driver.hpp"

namespace {

namespace v = mission_adapters::vda5050;

class BadBatteryDriver : public v::SimulatedDriver {
 public:
  using SimulatedDriver::SimulatedDriver;
  void attach(v::DriverReports* sink) override {
    reports_.store(sink);
    SimulatedDriver::attach(sink);
  }
  bool report_bad_battery() {
    v::DriverReports* sink = reports_.load();
    if (sink == nullptr) return false;
    v::BatteryState reading;
    reading.batteryCharge = std::numeric_limits<double>::quiet_NaN();
    sink->batteryState(reading);
    return true;
  }

 private:
  std::atomic<v::DriverReports*> reports_{nullptr};
};

}  // namespace

int main(int argc, char** argv) {
  namespace agent = mission_adapters::agent;
  return agent::run_agent(argc, argv, [](const agent::Options& options) -> agent::AgentDriver {
    auto driver = std::make_unique<BadBatteryDriver>(std::chrono::milliseconds(options.edge_ms));
    auto* raw = driver.get();
    return {std::move(driver),
            [raw](std::string_view command) { return command == "badBattery" && raw->report_bad_battery(); }};
  });
}
