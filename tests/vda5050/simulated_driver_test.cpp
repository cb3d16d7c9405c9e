// The simulated robot keeps the driver contract: a stop while held by a pause is
// confirmed, so a cancel after a pause ends; and it reports the heading it drives in.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include "mission_adapters/vda5050/simulated_driver.hpp"
#include "vehicle_support.hpp"

namespace {

namespace v = mission_adapters::vda5050;
using v::ActionStatus;
using vtest::action;
using vtest::action_state;
using vtest::eventually;
using vtest::instant;
using vtest::order;
using Topic = v::Topic;

constexpr double kPi = 3.14159265358979323846;

// What the robot reports: positions and the run's events, in order. mutex guards
// poses and events; cv waits on them.
class Reports : public v::DriverReports {
 public:
  void nodePassed(std::uint64_t, std::uint32_t seq) override { event("nodePassed " + std::to_string(seq)); }
  void actionStatus(std::uint64_t, const std::string&, ActionStatus, const std::string&) override {}
  void arrived(std::uint64_t) override { event("arrived"); }
  void failed(std::uint64_t, const std::string&) override { event("failed"); }
  void standing(std::uint64_t) override { event("standing"); }
  void moving(std::uint64_t) override { event("moving"); }
  void batteryState(const v::BatteryState&) override {}
  void position(const v::AgvPosition& p, const std::optional<v::Velocity>&) override {
    std::lock_guard<std::mutex> lock(mutex);
    poses.push_back(p);
  }

  // Waits up to 3 s until `count` events named `name` came. Thread-safe.
  bool wait_for(const std::string& name, std::size_t count = 1) {
    std::unique_lock<std::mutex> lock(mutex);
    return cv.wait_for(lock, std::chrono::seconds(3), [&] {
      std::size_t n = 0;
      for (const std::string& e : events) n += e == name ? 1U : 0U;
      return n >= count;
    });
  }
  std::vector<v::AgvPosition> positions() {
    std::lock_guard<std::mutex> lock(mutex);
    return poses;
  }
  std::vector<std::string> seen() {
    std::lock_guard<std::mutex> lock(mutex);
    return events;
  }

 private:
  void event(std::string e) {
    {
      std::lock_guard<std::mutex> lock(mutex);
      events.push_back(std::move(e));
    }
    cv.notify_all();
  }
  std::mutex mutex;
  std::condition_variable cv;
  std::vector<v::AgvPosition> poses;
  std::vector<std::string> events;
};

v::SimulatedTiming timing(int edge_ms) {
  v::SimulatedTiming t;
  t.edge = std::chrono::milliseconds(edge_ms);
  t.braking = std::chrono::milliseconds(10);
  t.report = std::chrono::milliseconds(10);
  return t;
}

v::Node node_at(const std::string& id, std::uint32_t seq, double x, double y,
                std::optional<double> theta = std::nullopt) {
  v::Node n;
  n.nodeId = id;
  n.sequenceId = seq;
  v::NodePosition p;
  p.x = x;
  p.y = y;
  p.theta = theta;
  p.mapId = "m";
  n.nodePosition = p;
  return n;
}

v::DriveSegment one_edge(v::Node a, v::Node b, std::optional<v::Json> trajectory = std::nullopt) {
  v::DriveSegment s;
  s.run = 1;
  v::Edge e;
  e.edgeId = a.nodeId + b.nodeId;
  e.sequenceId = a.sequenceId + 1;
  e.startNodeId = a.nodeId;
  e.endNodeId = b.nodeId;
  e.trajectory = std::move(trajectory);
  s.nodes = {std::move(a), std::move(b)};
  s.edges = {std::move(e)};
  return s;
}

// The angle between two headings, in [0, pi].
double turn(double a, double b) { return std::abs(std::remainder(a - b, 2.0 * kPi)); }

TEST(SimulatedRobotContract, StopWhileHeldByAPauseIsConfirmed) {
  struct Case {
    const char* what;
    bool pause_first;
  };
  for (const Case& c : {Case{"stop while moving", false}, Case{"stop while held by a pause", true}}) {
    SCOPED_TRACE(c.what);
    v::SimulatedDriver sim(timing(400), v::SimulatedDriver::default_capabilities());
    Reports reports;
    sim.attach(&reports);
    sim.drive(one_edge(node_at("A", 0, 0, 0), node_at("B", 2, 1, 0)));
    ASSERT_TRUE(reports.wait_for("moving"));
    std::size_t standings = 0;
    if (c.pause_first) {
      sim.pause();
      ASSERT_TRUE(reports.wait_for("standing", ++standings));
    }
    sim.stop();
    EXPECT_TRUE(reports.wait_for("standing", ++standings)) << "no standing after stop()";
    std::this_thread::sleep_for(std::chrono::milliseconds(500));  // longer than the edge
    const std::vector<std::string> seen = reports.seen();
    EXPECT_EQ(seen.back(), "standing") << "a report after the stop's standing";
    sim.attach(nullptr);
  }
}

// The symptom: pause, then cancel, on the whole vehicle; the cancel ends and a new
// order from where the robot stands is taken.
TEST(SimulatedRobotContract, CancelAfterAPauseEndsAndTheNextOrderRuns) {
  v::SimulatedDriver sim(timing(400), v::SimulatedDriver::default_capabilities());
  vtest::Recorder recorder;
  v::VehicleConfig config;
  config.manufacturer = "acme";
  config.serialNumber = "t-1";
  v::Vehicle veh(config, sim, recorder.sink());
  veh.start();
  veh.receive(Topic::order, v::write(order("o1", 0, "A B C")));
  ASSERT_TRUE(eventually([&] { return veh.state().driving == true; }));
  veh.receive(Topic::instantActions, instant({action("startPause", "p1")}));
  ASSERT_TRUE(eventually([&] { return veh.state().paused == true; }));
  veh.receive(Topic::instantActions, instant({action("cancelOrder", "c1")}));
  EXPECT_TRUE(eventually([&] {
    const v::State s = veh.state();
    const v::ActionState* a = action_state(s, "c1");
    return a != nullptr && a->actionStatus == ActionStatus::FINISHED;
  })) << "the cancel never ended";
  EXPECT_TRUE(veh.state().nodeStates.empty());
  veh.receive(Topic::instantActions, instant({action("stopPause", "r1")}));
  veh.receive(Topic::order, v::write(order("o2", 0, "A B")));
  const v::State s = veh.state();
  EXPECT_EQ(s.orderId, "o2");
  EXPECT_TRUE(s.errors.empty()) << s.errors.front().errorType;
  veh.stop();
}

TEST(SimulatedRobotHeading, AlongTheEdgeAndAtItsEnd) {
  // A quarter circle from (0, 0) to (1, 1): it leaves facing +x and arrives facing +y.
  const v::Json quarter = v::Json::parse(R"({"degree": 2, "knotVector": [0, 0, 0, 1, 1, 1],
      "controlPoints": [{"x": 0, "y": 0, "weight": 1}, {"x": 1, "y": 0, "weight": 0.7071},
                        {"x": 1, "y": 1, "weight": 1}]})");
  struct Case {
    const char* what;
    v::DriveSegment segment;
    double along;  // the heading while on a straight edge (NaN: a curve)
    double at_end;
  };
  const double nan = std::nan("");
  const std::vector<Case> cases = {
      {"straight to the left", one_edge(node_at("A", 0, 0, 0), node_at("B", 2, -2, 0)), kPi, kPi},
      {"straight up and right", one_edge(node_at("A", 0, 0, 0), node_at("B", 2, 1, 1)), kPi / 4, kPi / 4},
      {"a node's theta is reached there", one_edge(node_at("A", 0, 0, 0), node_at("B", 2, 0, -1, 0.5)),
       -kPi / 2, 0.5},
      {"along a NURBS", one_edge(node_at("A", 0, 0, 0), node_at("B", 2, 1, 1), quarter), nan, kPi / 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    v::SimulatedDriver sim(timing(200), v::SimulatedDriver::default_capabilities());
    Reports reports;
    sim.attach(&reports);
    sim.drive(c.segment);
    ASSERT_TRUE(reports.wait_for("arrived"));
    sim.attach(nullptr);
    std::vector<v::AgvPosition> poses = reports.positions();
    // The first report is the start node (where the robot stands), the last the end node.
    ASSERT_GE(poses.size(), 5U);
    EXPECT_NEAR(turn(poses.back().theta, c.at_end), 0.0, 0.02);
    double previous = -1.0;
    // poses[0]: at attach; poses[1]: the start node, before it turns.
    for (std::size_t i = 2; i + 1 < poses.size(); ++i) {
      const v::AgvPosition& p = poses[i];
      if (!std::isnan(c.along)) {
        EXPECT_NEAR(turn(p.theta, c.along), 0.0, 1e-9) << "report " << i;
        continue;
      }
      // On the curve the heading is the tangent: perpendicular to the radius from (0, 1).
      const double tangent = std::atan2(p.y - 1.0, p.x) + kPi / 2;
      EXPECT_LT(turn(p.theta, tangent), 0.05) << "report " << i << " at " << p.x << ", " << p.y;
      EXPECT_GT(p.theta, previous) << "the heading turns left all the way";
      previous = p.theta;
    }
  }
}

}  // namespace
