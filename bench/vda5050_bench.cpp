// VDA 5050 messages: reading (parse + checks) an order of 10, 100 and 1,000 nodes
// beside nlohmann's bare parse of the same text, the same through a Vehicle's
// receive() (read, decide, cut the base into missions), and writing a state beside
// a bare dump of the same JSON object; and how long a command takes from receive()
// to the driver while the sink is trivial or slow.

#include <benchmark/benchmark.h>

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "mission_adapters/vda5050/codec.hpp"
#include "mission_adapters/vda5050/driver.hpp"
#include "mission_adapters/vda5050/simulated_driver.hpp"
#include "mission_adapters/vda5050/vehicle.hpp"

namespace {

namespace v = mission_adapters::vda5050;
using v::Json;

// A released order of n nodes with positions; every fifth node carries a pick with
// two parameters, every edge a maxSpeed, every seventh edge an action.
std::string order_text(std::size_t n) {
  v::Order o;
  o.header.headerId = 1;
  o.header.timestamp = "2024-05-01T10:00:00.00Z";
  o.header.manufacturer = "acme";
  o.header.serialNumber = "bench-1";
  o.orderId = "order-benchmark-0001";
  for (std::size_t i = 0; i < n; ++i) {
    v::Node node;
    node.nodeId = "node_" + std::to_string(i);
    node.sequenceId = static_cast<std::uint32_t>(2 * i);
    v::NodePosition p;
    p.x = 0.5 * static_cast<double>(i);
    p.y = 1.25;
    p.theta = 0.0;
    p.allowedDeviationXY = 0.1;
    p.mapId = "floor-1";
    node.nodePosition = p;
    if (i % 5 == 4) {
      v::Action a;
      a.actionId = "pick-" + std::to_string(i);
      a.actionType = "pick";
      a.blockingType = v::BlockingType::HARD;
      a.actionParameters = {{"loadId", "pallet-" + std::to_string(i)}, {"height", 0.35}};
      a.hasActionParameters = true;
      node.actions.push_back(a);
    }
    o.nodes.push_back(node);
  }
  for (std::size_t j = 0; j + 1 < n; ++j) {
    v::Edge e;
    e.edgeId = "edge_" + std::to_string(j);
    e.sequenceId = static_cast<std::uint32_t>(2 * j + 1);
    e.startNodeId = o.nodes[j].nodeId;
    e.endNodeId = o.nodes[j + 1].nodeId;
    e.maxSpeed = 1.5;
    if (j % 7 == 3) {
      v::Action a;
      a.actionId = "beep-" + std::to_string(j);
      a.actionType = "beep";
      o.edges.push_back(e);
      o.edges.back().actions.push_back(a);
      continue;
    }
    o.edges.push_back(e);
  }
  return v::write(o);
}

void BM_Vda5050Order_BareParse(benchmark::State& state) {
  const std::string text = order_text(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) {
    Json j = Json::parse(text);
    benchmark::DoNotOptimize(j);
  }
  state.counters["bytes"] = static_cast<double>(text.size());
}
BENCHMARK(BM_Vda5050Order_BareParse)->Arg(10)->Arg(100)->Arg(1000);

void BM_Vda5050Order_Read(benchmark::State& state) {
  const auto n = static_cast<std::size_t>(state.range(0));
  const std::string text = order_text(n);
  if (v::read_order(text).nodes.size() != n) state.SkipWithError("the order did not read back whole");
  for (auto _ : state) {
    v::Order o = v::read_order(text);
    benchmark::DoNotOptimize(o);
  }
}
BENCHMARK(BM_Vda5050Order_Read)->Arg(10)->Arg(100)->Arg(1000);

// Takes every drive and reports nothing: the vehicle is never started, so only the
// decision under its lock runs.
class IdleDriver : public v::Driver {
 public:
  v::DriverCapabilities capabilities() const override {
    v::DriverCapabilities c;
    c.actionTypes = {"pick", "beep"};
    c.optionalParameters = v::SimulatedDriver::default_capabilities().optionalParameters;
    return c;
  }
  void attach(v::DriverReports*) override {}
  void drive(const v::DriveSegment&) override {}
  void pause() override {}
  void resume() override {}
  void stop() override {}
  void startAction(std::uint64_t, const v::SegmentAction&) override {}
  void stopAction(std::uint64_t, const std::string&) override {}
};

// receive() of a new order on a fresh, idle vehicle; making and destroying the
// vehicle is outside the measured time.
void BM_Vda5050Order_VehicleReceive(benchmark::State& state) {
  const std::string text = order_text(static_cast<std::size_t>(state.range(0)));
  IdleDriver driver;
  const auto make = [&] {
    v::VehicleConfig config;
    config.manufacturer = "acme";
    config.serialNumber = "bench-1";
    return std::make_unique<v::Vehicle>(config, driver, [](v::Topic, std::string) {});
  };
  {
    auto vehicle = make();
    vehicle->receive(v::Topic::order, text);
    const v::State s = vehicle->state();
    if (s.orderId != "order-benchmark-0001" || !s.errors.empty())
      state.SkipWithError("the order was not accepted");
  }
  for (auto _ : state) {
    auto vehicle = make();
    const auto t0 = std::chrono::steady_clock::now();
    vehicle->receive(v::Topic::order, text);
    const auto t1 = std::chrono::steady_clock::now();
    state.SetIterationTime(std::chrono::duration<double>(t1 - t0).count());
    vehicle.reset();
  }
}
BENCHMARK(BM_Vda5050Order_VehicleReceive)->Arg(10)->Arg(100)->Arg(1000)->UseManualTime();

// Command-to-driver latency: from receive() of a startPause to the driver's pause(),
// on a started vehicle whose sink is trivial (Arg 0) or takes 20 ms per state
// (Arg 20), so the publisher is busy while the command goes out.
class LatencyDriver : public v::Driver {
  // seen_mutex guards pauses; seen_cv waits on it.
 public:
  v::DriverCapabilities capabilities() const override { return v::SimulatedDriver::default_capabilities(); }
  void attach(v::DriverReports*) override {}
  void drive(const v::DriveSegment&) override {}
  void pause() override {
    {
      std::lock_guard<std::mutex> lock(seen_mutex);
      ++pauses;
      last = std::chrono::steady_clock::now();
    }
    seen_cv.notify_all();
  }
  void resume() override {}
  void stop() override {}
  void startAction(std::uint64_t, const v::SegmentAction&) override {}
  void stopAction(std::uint64_t, const std::string&) override {}

  // The time of pause number n, waiting for it up to 5 s.
  std::optional<std::chrono::steady_clock::time_point> wait_pause(std::size_t n) {
    std::unique_lock<std::mutex> lock(seen_mutex);
    if (!seen_cv.wait_for(lock, std::chrono::seconds(5), [&] { return pauses >= n; })) return std::nullopt;
    return last;
  }

 private:
  std::mutex seen_mutex;
  std::condition_variable seen_cv;
  std::size_t pauses = 0;
  std::chrono::steady_clock::time_point last;
};

std::string instant_text(const std::string& type, const std::string& id) {
  v::InstantActions m;
  m.header.timestamp = "2024-05-01T10:00:00.00Z";
  m.header.manufacturer = "acme";
  m.header.serialNumber = "bench-1";
  v::Action a;
  a.actionType = type;
  a.actionId = id;
  m.actions.push_back(a);
  return v::write(m);
}

void BM_Vda5050Command_ToDriver(benchmark::State& state) {
  const auto sink_ms = std::chrono::milliseconds(state.range(0));
  LatencyDriver driver;
  v::VehicleConfig config;
  config.manufacturer = "acme";
  config.serialNumber = "bench-1";
  v::Vehicle vehicle(config, driver, [sink_ms](v::Topic, std::string) {
    if (sink_ms.count() > 0) std::this_thread::sleep_for(sink_ms);
  });
  vehicle.start();
  std::size_t n = 0;
  for (auto _ : state) {
    ++n;
    const std::string pause = instant_text("startPause", "p" + std::to_string(n));
    const std::string resume = instant_text("stopPause", "r" + std::to_string(n));
    const auto t0 = std::chrono::steady_clock::now();
    vehicle.receive(v::Topic::instantActions, pause);
    const auto seen = driver.wait_pause(n);
    if (!seen) {
      state.SkipWithError("the driver never saw the pause");
      break;
    }
    state.SetIterationTime(std::chrono::duration<double>(*seen - t0).count());
    vehicle.receive(v::Topic::instantActions, resume);
  }
  vehicle.stop();
}
BENCHMARK(BM_Vda5050Command_ToDriver)
    ->Arg(0)
    ->Arg(20)
    ->Iterations(300)
    ->UseManualTime()
    ->Unit(benchmark::kMicrosecond);

// The state of a vehicle halfway along a 100-node order.
v::State busy_state() {
  v::State s;
  s.header.headerId = 42;
  s.header.timestamp = "2024-05-01T10:00:00.00Z";
  s.header.manufacturer = "acme";
  s.header.serialNumber = "bench-1";
  s.orderId = "order-benchmark-0001";
  s.lastNodeId = "node_50";
  s.lastNodeSequenceId = 100;
  s.driving = true;
  s.paused = false;
  for (std::uint32_t i = 51; i < 100; ++i) {
    v::NodePosition p;
    p.x = 0.5 * i;
    p.y = 1.25;
    p.mapId = "floor-1";
    s.nodeStates.push_back({"node_" + std::to_string(i), 2 * i, std::nullopt, p, true});
    s.edgeStates.push_back({"edge_" + std::to_string(i - 1), 2 * i - 1, std::nullopt, true, std::nullopt});
  }
  for (std::uint32_t i = 4; i < 100; i += 5) {
    s.actionStates.push_back({"pick-" + std::to_string(i), std::string("pick"), std::nullopt,
                              i < 50 ? v::ActionStatus::FINISHED : v::ActionStatus::WAITING, std::nullopt});
  }
  v::AgvPosition pos;
  pos.x = 25.1;
  pos.y = 1.25;
  pos.mapId = "floor-1";
  pos.positionInitialized = true;
  s.agvPosition = pos;
  s.velocity = v::Velocity{0.8, 0.0, 0.0};
  s.batteryState.batteryCharge = 76.5;
  return s;
}

void BM_Vda5050State_Write(benchmark::State& state) {
  const v::State s = busy_state();
  for (auto _ : state) {
    std::string text = v::write(s);
    benchmark::DoNotOptimize(text);
  }
  state.counters["bytes"] = static_cast<double>(v::write(s).size());
}
BENCHMARK(BM_Vda5050State_Write);

void BM_Vda5050State_BareDump(benchmark::State& state) {
  const Json j = v::to_json(busy_state());
  for (auto _ : state) {
    std::string text = j.dump();
    benchmark::DoNotOptimize(text);
  }
}
BENCHMARK(BM_Vda5050State_BareDump);

}  // namespace
