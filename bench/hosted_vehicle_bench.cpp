// From an order's text in to the text of the state that shows it accepted: a hosted
// vehicle (one thread, the caller's: read, decide, inline plan, simulated robot,
// state written) beside the threaded Vehicle over a SimulatedDriver (receive() on the
// caller's thread, the state written and handed to the sink by its publisher thread).
// Orders of 10 and 100 nodes; each on a fresh, connected vehicle (made outside the
// measured time).

#include <benchmark/benchmark.h>

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "mission_adapters/vda5050/codec.hpp"
#include "mission_adapters/vda5050/host/hosted_vehicle.hpp"
#include "mission_adapters/vda5050/simulated_driver.hpp"
#include "mission_adapters/vda5050/vehicle.hpp"

namespace {

namespace v = mission_adapters::vda5050;
using v::Json;
using Clock = std::chrono::steady_clock;

constexpr const char* kOrderId = "order-hosted-bench";

// A released order of n nodes on a line, with positions; every fifth node a pick.
std::string bench_order(std::size_t n) {
  Json nodes = Json::array();
  Json edges = Json::array();
  for (std::size_t i = 0; i < n; ++i) {
    Json node = {{"nodeId", "n" + std::to_string(i)},
                 {"sequenceId", 2 * i},
                 {"released", true},
                 {"actions", Json::array()},
                 {"nodePosition", {{"x", static_cast<double>(i)}, {"y", 0.0}, {"mapId", "hall"}}}};
    if (i % 5 == 4)
      node["actions"].push_back(
          {{"actionType", "pick"}, {"actionId", "pick-" + std::to_string(i)}, {"blockingType", "HARD"}});
    nodes.push_back(std::move(node));
    if (i > 0)
      edges.push_back({{"edgeId", "e" + std::to_string(i)},
                       {"sequenceId", 2 * i - 1},
                       {"released", true},
                       {"startNodeId", "n" + std::to_string(i - 1)},
                       {"endNodeId", "n" + std::to_string(i)},
                       {"actions", Json::array()}});
  }
  return Json{{"headerId", 1},         {"timestamp", "2024-05-01T10:00:00.00Z"},
              {"version", "2.0.0"},    {"manufacturer", "acme"},
              {"serialNumber", "b-1"}, {"orderId", kOrderId},
              {"orderUpdateId", 0},    {"nodes", nodes},
              {"edges", edges}}
      .dump();
}

v::VehicleConfig bench_config() {
  v::VehicleConfig c;
  c.manufacturer = "acme";
  c.serialNumber = "b-1";
  return c;
}

bool accepted(const std::string& state_text) {
  const v::State s = v::read_state(state_text);
  return s.orderId == kOrderId && s.errors.empty();
}

v::SimulatedTiming slow_robot() {
  v::SimulatedTiming t;
  t.edge = std::chrono::milliseconds(86400000);  // it never reaches a node while measured
  return t;
}

void BM_OrderToAcceptedState_Hosted(benchmark::State& state) {
  const std::string text = bench_order(static_cast<std::size_t>(state.range(0)));
  const v::DriverCapabilities caps = v::SimulatedDriver::default_capabilities();
  Clock::time_point now = Clock::now();
  for (auto _ : state) {
    v::HostedVehicle vehicle(bench_config(), slow_robot(), caps, now);
    vehicle.connected(now);
    vehicle.take_outgoing();
    const auto t0 = Clock::now();
    vehicle.handle_message(v::Topic::order, text, now);
    std::vector<v::OutboundMessage> out = vehicle.take_outgoing();
    const auto t1 = Clock::now();
    const v::OutboundMessage* s = nullptr;
    for (const v::OutboundMessage& m : out)
      if (m.topic == v::Topic::state) s = &m;
    if (s == nullptr || !accepted(s->payload)) {
      state.SkipWithError("no state showed the order accepted");
      break;
    }
    state.SetIterationTime(std::chrono::duration<double>(t1 - t0).count());
  }
}
BENCHMARK(BM_OrderToAcceptedState_Hosted)->Arg(10)->Arg(100)->UseManualTime();

// The sink's side: the instant the first state naming the order came.
struct Watch {
  std::mutex m;
  std::condition_variable cv;
  std::optional<Clock::time_point> at;
  std::string text;
};

void BM_OrderToAcceptedState_ThreadedVehicle(benchmark::State& state) {
  const std::string text = bench_order(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) {
    state.PauseTiming();
    v::SimulatedDriver driver(slow_robot(), v::SimulatedDriver::default_capabilities());
    auto watch = std::make_shared<Watch>();
    bool connected = false;
    auto vehicle =
        std::make_unique<v::Vehicle>(bench_config(), driver, [watch, &connected](v::Topic t, std::string p) {
          if (t != v::Topic::state) return;
          const auto now = Clock::now();
          std::lock_guard<std::mutex> lock(watch->m);
          if (!connected) {
            connected = true;  // connected()'s state
          } else if (!watch->at && p.find(kOrderId) != std::string::npos) {
            watch->at = now;
            watch->text = std::move(p);
          }
          watch->cv.notify_all();
        });
    vehicle->start();
    vehicle->connected();
    {
      std::unique_lock<std::mutex> lock(watch->m);
      watch->cv.wait(lock, [&] { return connected; });
    }
    state.ResumeTiming();
    const auto t0 = Clock::now();
    vehicle->receive(v::Topic::order, text);
    {
      std::unique_lock<std::mutex> lock(watch->m);
      watch->cv.wait(lock, [&] { return watch->at.has_value(); });
    }
    const auto t1 = *watch->at;
    state.SetIterationTime(std::chrono::duration<double>(t1 - t0).count());
    state.PauseTiming();
    const bool ok = accepted(watch->text);
    vehicle.reset();
    state.ResumeTiming();
    if (!ok) {
      state.SkipWithError("the first state naming the order did not show it accepted");
      break;
    }
  }
}
BENCHMARK(BM_OrderToAcceptedState_ThreadedVehicle)->Arg(10)->Arg(100)->UseManualTime()->Iterations(300);

}  // namespace
