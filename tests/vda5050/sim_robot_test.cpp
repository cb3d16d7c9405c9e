// The simulated robot's state machine alone, on a hand-driven clock: edges take
// their time, braking, pause and resume mid-edge, stop, actions, the battery, NURBS
// positions; and seeded random sequences with the contract checked after every step.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <map>
#include <optional>
#include <random>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "mission_adapters/vda5050/sim_robot.hpp"

namespace {

namespace v = mission_adapters::vda5050;
namespace sim = v::sim;
using v::ActionStatus;
using v::SimReport;
using v::SimRobot;
using TimePoint = SimRobot::TimePoint;
using Duration = SimRobot::Duration;
using ms = std::chrono::milliseconds;

const TimePoint kT0 = TimePoint{} + std::chrono::hours(1);
constexpr double kPi = 3.14159265358979323846;

v::DriverCapabilities robot_caps(bool trajectories = true) {
  v::DriverCapabilities caps;
  caps.maxSpeed = 2.0;
  caps.trajectories = trajectories;
  return caps;
}

v::SimulatedTiming timing(int edge_ms, int braking_ms = 50, int action_ms = 0, int report_ms = 100) {
  v::SimulatedTiming t;
  t.edge = ms(edge_ms);
  t.braking = ms(braking_ms);
  t.action = ms(action_ms);
  t.report = ms(report_ms);
  return t;
}

v::Node node(std::uint32_t seq, std::optional<std::pair<double, double>> at) {
  v::Node n;
  n.nodeId = "n" + std::to_string(seq);
  n.sequenceId = seq;
  if (at) {
    v::NodePosition p;
    p.x = at->first;
    p.y = at->second;
    p.mapId = "m";
    n.nodePosition = p;
  }
  return n;
}

// A drive along the x axis, one metre per edge, from x = 0: nodes 0, 2, 4, ... and
// edges 1, 3, ...; maxSpeed per edge (nullopt: none).
v::DriveSegment line(std::uint64_t run, std::vector<std::optional<double>> speeds) {
  v::DriveSegment s;
  s.run = run;
  s.nodes.push_back(node(0, std::make_pair(0.0, 0.0)));
  for (std::size_t i = 0; i < speeds.size(); ++i) {
    v::Edge e;
    e.sequenceId = static_cast<std::uint32_t>(2 * i + 1);
    e.maxSpeed = speeds[i];
    e.startNodeId = s.nodes.back().nodeId;
    s.nodes.push_back(
        node(static_cast<std::uint32_t>(2 * i + 2), std::make_pair(static_cast<double>(i + 1), 0.0)));
    e.endNodeId = s.nodes.back().nodeId;
    e.edgeId = e.startNodeId + e.endNodeId;
    s.edges.push_back(e);
  }
  return s;
}

v::SegmentAction segment_action(const std::string& id, bool on_edge) {
  v::SegmentAction a;
  a.action.actionType = "beep";
  a.action.actionId = id;
  a.onEdge = on_edge;
  return a;
}

v::Action instant(const std::string& type) {
  v::Action a;
  a.actionType = type;
  a.actionId = type + "-1";
  return a;
}

const char* status_name(ActionStatus s) {
  switch (s) {
    case ActionStatus::WAITING: return "WAITING";
    case ActionStatus::INITIALIZING: return "INITIALIZING";
    case ActionStatus::RUNNING: return "RUNNING";
    case ActionStatus::PAUSED: return "PAUSED";
    case ActionStatus::FINISHED: return "FINISHED";
    case ActionStatus::FAILED: return "FAILED";
  }
  return "?";
}

// A report in words; numbers in full, so two transcripts compare exactly.
std::string describe(const SimReport& r) {
  char buf[160];
  if (const auto* p = std::get_if<sim::NodePassed>(&r))
    return "nodePassed " + std::to_string(p->run) + " " + std::to_string(p->sequenceId);
  if (const auto* a = std::get_if<sim::ActionStatusChanged>(&r))
    return "action " + a->actionId + " " + status_name(a->status) +
           (a->resultDescription.empty() ? "" : " " + a->resultDescription);
  if (const auto* p = std::get_if<sim::Arrived>(&r)) return "arrived " + std::to_string(p->run);
  if (const auto* p = std::get_if<sim::Failed>(&r)) return "failed " + std::to_string(p->run);
  if (const auto* p = std::get_if<sim::Standing>(&r)) return "standing " + std::to_string(p->run);
  if (const auto* p = std::get_if<sim::Moving>(&r)) return "moving " + std::to_string(p->run);
  if (const auto* b = std::get_if<sim::Battery>(&r)) {
    std::snprintf(buf, sizeof buf, "battery %.17g%s", b->battery.batteryCharge,
                  b->battery.charging ? " charging" : "");
    return buf;
  }
  const auto& p = std::get<sim::Position>(r);
  std::snprintf(buf, sizeof buf, "position %.17g %.17g %.17g %s v %.17g", p.position.x, p.position.y,
                p.position.theta, p.position.positionInitialized ? "known" : "unknown",
                p.velocity ? p.velocity->vx.value_or(0.0) : 0.0);
  return buf;
}

bool is_motion(const SimReport& r) {
  return std::holds_alternative<sim::NodePassed>(r) || std::holds_alternative<sim::Arrived>(r) ||
         std::holds_alternative<sim::Failed>(r) || std::holds_alternative<sim::Standing>(r) ||
         std::holds_alternative<sim::Moving>(r);
}

// One robot on a clock the test moves: every deadline is met at its own instant and
// each report is logged with it (ms since kT0).
class Rig {
 public:
  explicit Rig(const v::SimulatedTiming& t, const v::DriverCapabilities& caps = robot_caps())
      : robot(t, caps) {}

  static TimePoint at(long t) { return kT0 + ms(t); }

  // Meets every deadline up to t, then stands at t.
  void until(long t) {
    while (const auto due = robot.next_deadline()) {
      if (*due > at(t)) break;
      EXPECT_GT(*due, now) << "a deadline that is not ahead";
      now = *due;
      robot.advance(now);
      collect();
    }
    now = std::max(now, at(t));
    robot.advance(now);
    collect();
  }
  // A command at instant t (deadlines before it met first).
  void command(long t, const std::function<void(SimRobot&, TimePoint)>& fn) {
    until(t);
    fn(robot, now);
    collect();
  }

  // "t what" of the reports `pick` selects.
  std::vector<std::string> timeline(const std::function<bool(const SimReport&)>& pick = is_motion) const {
    std::vector<std::string> out;
    for (const auto& [t, r] : log)
      if (pick(r)) out.push_back(std::to_string(t) + " " + describe(r));
    return out;
  }
  template <typename R>
  std::vector<std::pair<long, R>> all() const {
    std::vector<std::pair<long, R>> out;
    for (const auto& [t, r] : log)
      if (const auto* x = std::get_if<R>(&r)) out.emplace_back(t, *x);
    return out;
  }

  SimRobot robot;
  TimePoint now = kT0;
  std::vector<std::pair<long, SimReport>> log;

 private:
  void collect() {
    std::vector<SimReport> got;
    robot.take_reports(got);
    const long t = static_cast<long>(std::chrono::duration_cast<ms>(now - kT0).count());
    for (SimReport& r : got) log.emplace_back(t, std::move(r));
  }
};

using Command = std::function<void(SimRobot&, TimePoint)>;
struct At {
  long t;
  Command fn;
};

Command drive_cmd(v::DriveSegment s) {
  return [s](SimRobot& r, TimePoint now) { r.drive(s, now); };
}
Command pause_cmd() {
  return [](SimRobot& r, TimePoint now) { r.pause(now); };
}
Command resume_cmd() {
  return [](SimRobot& r, TimePoint now) { r.resume(now); };
}
Command stop_cmd() {
  return [](SimRobot& r, TimePoint now) { r.stop(now); };
}
Command fail_cmd() {
  return [](SimRobot& r, TimePoint) { r.fail_next_drive(); };
}

// Edges of 1000 ms (braking 50 ms), maxSpeed against the robot's 2 m/s, pauses,
// resumes and stops: when each motion report comes.
TEST(SimRobotMotion, ReportsComeWhenTheEdgesAndBrakingTakeThem) {
  struct Case {
    const char* what;
    int edge_ms;
    std::vector<At> commands;
    std::vector<std::string> expected;
  };
  const auto two = line(1, {std::nullopt, std::nullopt});
  const std::vector<Case> cases = {
      {"two edges at full speed",
       1000,
       {{0, drive_cmd(two)}},
       {"0 moving 1", "1000 nodePassed 1 2", "2000 nodePassed 1 4", "2000 arrived 1"}},
      {"maxSpeed half the robot's doubles the edge, above it changes nothing",
       1000,
       {{0, drive_cmd(line(1, {1.0, 4.0}))}},
       {"0 moving 1", "2000 nodePassed 1 2", "3000 nodePassed 1 4", "3000 arrived 1"}},
      {"edges of no time: all at once",
       0,
       {{0, drive_cmd(two)}},
       {"0 moving 1", "0 nodePassed 1 2", "0 nodePassed 1 4", "0 arrived 1"}},
      {"a one-node drive arrives where it stands", 1000, {{0, drive_cmd(line(1, {}))}}, {"0 arrived 1"}},
      {"pause mid-edge, resume: the braking distance counts",
       1000,
       {{0, drive_cmd(two)}, {300, pause_cmd()}, {600, resume_cmd()}},
       {"0 moving 1", "350 standing 1", "600 moving 1", "1250 nodePassed 1 2", "2250 nodePassed 1 4",
        "2250 arrived 1"}},
      {"pause within braking of a node passes it, then stands",
       1000,
       {{0, drive_cmd(two)}, {980, pause_cmd()}, {1100, resume_cmd()}},
       {"0 moving 1", "1000 nodePassed 1 2", "1000 standing 1", "1100 moving 1", "2100 nodePassed 1 4",
        "2100 arrived 1"}},
      {"resume while braking: it drives on without standing",
       1000,
       {{0, drive_cmd(two)}, {300, pause_cmd()}, {320, resume_cmd()}},
       {"0 moving 1", "350 moving 1", "1000 nodePassed 1 2", "2000 nodePassed 1 4", "2000 arrived 1"}},
      {"a second pause while held says nothing",
       1000,
       {{0, drive_cmd(two)}, {300, pause_cmd()}, {500, pause_cmd()}, {600, resume_cmd()}},
       {"0 moving 1", "350 standing 1", "600 moving 1", "1250 nodePassed 1 2", "2250 nodePassed 1 4",
        "2250 arrived 1"}},
      {"stop mid-edge: standing, then nothing",
       1000,
       {{0, drive_cmd(two)}, {300, stop_cmd()}},
       {"0 moving 1", "350 standing 1"}},
      {"stop while held by a pause is confirmed",
       1000,
       {{0, drive_cmd(two)}, {300, pause_cmd()}, {500, stop_cmd()}},
       {"0 moving 1", "350 standing 1", "500 standing 1"}},
      {"stop while braking for a pause: one standing for both",
       1000,
       {{0, drive_cmd(two)}, {300, pause_cmd()}, {320, stop_cmd()}},
       {"0 moving 1", "350 standing 1"}},
      {"stop within braking of the last node: passed, no arrival",
       1000,
       {{0, drive_cmd(line(1, {std::nullopt}))}, {980, stop_cmd()}},
       {"0 moving 1", "1000 nodePassed 1 2", "1000 standing 1"}},
      {"stop and pause when idle change nothing",
       1000,
       {{0, stop_cmd()}, {10, pause_cmd()}, {20, drive_cmd(line(1, {std::nullopt}))}},
       {"20 moving 1", "1020 nodePassed 1 2", "1020 arrived 1"}},
      {"a drive replaces the one in progress, not a word about the old run",
       1000,
       {{0, drive_cmd(two)}, {300, drive_cmd(line(2, {std::nullopt}))}},
       {"0 moving 1", "300 moving 2", "1300 nodePassed 2 2", "1300 arrived 2"}},
      {"a failing drive fails half-way along its first edge",
       1000,
       {{0, fail_cmd()}, {0, drive_cmd(two)}},
       {"0 moving 1", "500 failed 1"}},
      {"a failing one-node drive fails at once",
       1000,
       {{0, fail_cmd()}, {0, drive_cmd(line(1, {}))}},
       {"0 failed 1"}},
      {"a failing drive paused on the way",
       1000,
       {{0, fail_cmd()}, {0, drive_cmd(two)}, {200, pause_cmd()}, {400, resume_cmd()}},
       {"0 moving 1", "250 standing 1", "400 moving 1", "650 failed 1"}},
      {"only the next drive fails",
       1000,
       {{0, fail_cmd()}, {0, drive_cmd(line(1, {std::nullopt}))}, {1000, drive_cmd(line(2, {std::nullopt}))}},
       {"0 moving 1", "500 failed 1", "1000 moving 2", "2000 nodePassed 2 2", "2000 arrived 2"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Rig rig(timing(c.edge_ms));
    for (const At& a : c.commands) rig.command(a.t, a.fn);
    rig.until(20000);
    EXPECT_EQ(rig.timeline(), c.expected);
    EXPECT_EQ(rig.robot.run(), std::nullopt) << "the drive is still in progress";
    EXPECT_EQ(rig.robot.next_deadline(), std::nullopt) << "a deadline with nothing to do";
  }
}

// While held the robot asks for no time, and it stands where braking left it.
TEST(SimRobotMotion, HeldWhereBrakingLeftIt) {
  Rig rig(timing(1000));
  rig.command(0, drive_cmd(line(1, {std::nullopt})));
  rig.command(300, pause_cmd());
  rig.until(350);
  EXPECT_EQ(rig.robot.next_deadline(), std::nullopt);
  const std::size_t before = rig.log.size();
  rig.until(60000);
  EXPECT_EQ(rig.log.size(), before) << "a report while held";
  rig.command(60000, resume_cmd());
  rig.until(70000);
  const auto poses = rig.all<sim::Position>();
  // Where it stood, before standing was reported: 0.35 m along, not moving.
  const auto stood = std::find_if(poses.begin(), poses.end(), [](const auto& p) { return p.first == 350; });
  ASSERT_NE(stood, poses.end());
  EXPECT_NEAR(stood->second.position.x, 0.35, 1e-12);
  EXPECT_EQ(stood->second.velocity->vx, 0.0);
  // On again from there: 0.1 m per 100 ms at 1 m/s, the node at 0.65 s after the resume.
  const auto next = std::find_if(poses.begin(), poses.end(), [](const auto& p) { return p.first > 60000; });
  ASSERT_NE(next, poses.end());
  EXPECT_EQ(next->first, 60100);
  EXPECT_NEAR(next->second.position.x, 0.45, 1e-12);
  EXPECT_NEAR(next->second.velocity->vx.value_or(0.0), 1.0, 1e-12);
  EXPECT_EQ(rig.timeline().back(), "60650 arrived 1");
}

// A failing drive gets no further than half-way.
TEST(SimRobotMotion, AFailingDriveStaysOnTheFirstHalf) {
  Rig rig(timing(1000, 50, 0, 100));
  rig.command(0, fail_cmd());
  rig.command(0, drive_cmd(line(1, {std::nullopt, std::nullopt})));
  rig.until(5000);
  const auto poses = rig.all<sim::Position>();
  ASSERT_GE(poses.size(), 4U);
  double last = -1.0;
  for (const auto& [t, p] : poses) {
    EXPECT_LE(p.position.x, 0.5 + 1e-12) << t;
    EXPECT_GE(p.position.x, last) << t;
    last = p.position.x;
  }
  EXPECT_NEAR(last, 0.4, 1e-12);  // its last report before failing at 500 ms
}

// Actions run beside the drive: statuses at once, FINISHED when due, stopAction at once.
TEST(SimRobotActions, StatusesAndWhenTheyCome) {
  struct Case {
    const char* what;
    int action_ms;
    std::vector<At> commands;
    std::vector<std::string> expected;
  };
  const auto start = [](const char* id, bool edge, std::uint64_t run = 1) -> Command {
    return [=](SimRobot& r, TimePoint now) { r.start_action(run, segment_action(id, edge), now); };
  };
  const auto stop_action = [](const char* id, std::uint64_t run = 1) -> Command {
    return [=](SimRobot& r, TimePoint now) { r.stop_action(run, id, now); };
  };
  const std::vector<Case> cases = {
      {"no action time: all three at once",
       0,
       {{100, start("a", false)}},
       {"100 action a INITIALIZING", "100 action a RUNNING", "100 action a FINISHED"}},
      {"FINISHED after the action time",
       300,
       {{100, start("a", false)}},
       {"100 action a INITIALIZING", "100 action a RUNNING", "400 action a FINISHED"}},
      {"stopped node action: FAILED at once",
       300,
       {{100, start("a", false)}, {200, stop_action("a")}},
       {"100 action a INITIALIZING", "100 action a RUNNING", "200 action a FAILED stopped"}},
      {"stopped edge action: FINISHED at once",
       300,
       {{100, start("a", true)}, {200, stop_action("a")}},
       {"100 action a INITIALIZING", "100 action a RUNNING", "200 action a FINISHED stopped"}},
      {"stopAction naming another run or id changes nothing",
       300,
       {{100, start("a", false)}, {200, stop_action("a", 2)}, {210, stop_action("b")}},
       {"100 action a INITIALIZING", "100 action a RUNNING", "400 action a FINISHED"}},
      {"two actions end in the order they fall due",
       300,
       {{100, start("a", false)}, {250, start("b", true)}, {300, stop_action("b")}},
       {"100 action a INITIALIZING", "100 action a RUNNING", "250 action b INITIALIZING",
        "250 action b RUNNING", "300 action b FINISHED stopped", "400 action a FINISHED"}},
      {"a stopped drive leaves its actions running",
       300,
       {{0, drive_cmd(line(1, {std::nullopt}))}, {100, start("a", true)}, {150, stop_cmd()}},
       {"100 action a INITIALIZING", "100 action a RUNNING", "400 action a FINISHED"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Rig rig(timing(1000, 50, c.action_ms));
    for (const At& a : c.commands) rig.command(a.t, a.fn);
    rig.until(5000);
    EXPECT_EQ(
        rig.timeline([](const SimReport& r) { return std::holds_alternative<sim::ActionStatusChanged>(r); }),
        c.expected);
  }
}

TEST(SimRobotActions, ResetForgetsTheWorkButNotTheRobot) {
  Rig rig(timing(1000, 50, 300));
  rig.command(0, drive_cmd(line(1, {std::nullopt})));
  rig.command(100, [](SimRobot& r, TimePoint now) { r.start_action(1, segment_action("a", false), now); });
  rig.until(500);
  const v::AgvPosition pose = rig.robot.pose();
  rig.robot.reset();
  const std::size_t before = rig.log.size();
  rig.until(5000);
  EXPECT_EQ(rig.log.size(), before) << "a report after reset()";
  EXPECT_EQ(rig.robot.next_deadline(), std::nullopt);
  EXPECT_EQ(rig.robot.pose().x, pose.x);
}

// Battery: drains while rolling only (not braking, not held), charges between
// startCharging and stopCharging; a report at each whole percent.
TEST(SimRobotBattery, DrainsWhileRollingOnly) {
  v::SimulatedTiming t = timing(1000, 50, 0, 100);
  t.drainPerSecond = 1.0;
  Rig rig(t);
  rig.command(0, drive_cmd(line(1, {std::nullopt, std::nullopt})));
  rig.command(300, pause_cmd());
  rig.command(5300, resume_cmd());  // five seconds held
  rig.until(20000);
  ASSERT_EQ(rig.timeline().back(), "6950 arrived 1");
  // 2 s of travel, 50 ms of it braking.
  EXPECT_NEAR(rig.robot.battery().batteryCharge, 100.0 - 1.95, 1e-9);
  const auto reports = rig.all<sim::Battery>();
  ASSERT_FALSE(reports.empty());
  double last = 101.0;
  for (const auto& [at, b] : reports) {
    EXPECT_LT(b.battery.batteryCharge, last) << at;
    EXPECT_TRUE(at < 300 || at >= 5300) << "a battery change while held, at " << at;
    last = b.battery.batteryCharge;
  }
  // Whole percents crossed: 100 -> 99 (first 100 ms), 99 -> 98.
  EXPECT_EQ(reports.size(), 2U);
}

TEST(SimRobotBattery, ChargesUpToFullThenAsksForNoTime) {
  v::SimulatedTiming t = timing(1000, 50, 0, 100);
  t.chargePerSecond = 10.0;
  Rig rig(t);
  v::BatteryState half;
  half.batteryCharge = 50.0;
  rig.command(0, [&](SimRobot& r, TimePoint now) { r.set_battery(half, now); });
  // Idle for ten seconds: that time is not charging time.
  rig.command(10000, [](SimRobot& r, TimePoint now) { r.instant_action(instant("startCharging"), now); });
  rig.until(10250);
  auto reports = rig.all<sim::Battery>();
  ASSERT_GE(reports.size(), 3U);
  EXPECT_EQ(reports[0].first, 10000);
  EXPECT_EQ(reports[0].second.battery.batteryCharge, 50.0);
  EXPECT_TRUE(reports[0].second.battery.charging);
  EXPECT_EQ(reports[1].first, 10100);
  EXPECT_NEAR(reports[1].second.battery.batteryCharge, 51.0, 1e-9);
  rig.until(20000);
  EXPECT_EQ(rig.robot.battery().batteryCharge, 100.0);
  EXPECT_EQ(rig.robot.next_deadline(), std::nullopt) << "ticking at full";
  reports = rig.all<sim::Battery>();
  EXPECT_EQ(reports.back().first, 15000);
  // Driving drains it below full: charging picks up again.
  rig.command(20000, drive_cmd(line(1, {std::nullopt})));
  rig.until(30000);
  EXPECT_EQ(rig.robot.battery().batteryCharge, 100.0);
  rig.command(30000, [](SimRobot& r, TimePoint now) { r.instant_action(instant("stopCharging"), now); });
  reports = rig.all<sim::Battery>();
  EXPECT_EQ(reports.back().first, 30000);
  EXPECT_FALSE(reports.back().second.battery.charging);
}

TEST(SimRobotBattery, StopChargingKeepsTheCharge) {
  v::SimulatedTiming t = timing(1000, 50, 0, 100);
  t.chargePerSecond = 10.0;
  Rig rig(t);
  v::BatteryState low;
  low.batteryCharge = 20.0;
  rig.command(0, [&](SimRobot& r, TimePoint now) { r.set_battery(low, now); });
  rig.command(0, [](SimRobot& r, TimePoint now) { r.instant_action(instant("startCharging"), now); });
  rig.command(1050, [](SimRobot& r, TimePoint now) { r.instant_action(instant("stopCharging"), now); });
  EXPECT_NEAR(rig.robot.battery().batteryCharge, 30.5, 1e-9);
  EXPECT_EQ(rig.robot.next_deadline(), std::nullopt);
  const std::size_t before = rig.log.size();
  rig.until(10000);
  EXPECT_EQ(rig.log.size(), before);
}

TEST(SimRobotReadings, ReportsPoseAndBatteryAndTakesInitPosition) {
  Rig rig(timing(1000));
  v::Action init = instant("initPosition");
  for (const auto& [key, value] : std::vector<std::pair<std::string, v::Json>>{
           {"x", 3.0}, {"y", -1.0}, {"theta", 0.5}, {"mapId", "hall"}})
    init.actionParameters.push_back({key, value});
  rig.command(0, [](SimRobot& r, TimePoint now) { r.report_readings(now); });
  rig.command(10, [&](SimRobot& r, TimePoint now) { r.instant_action(init, now); });
  rig.command(20, [](SimRobot& r, TimePoint now) { r.report_readings(now); });
  EXPECT_EQ(rig.timeline([](const SimReport&) { return true; }),
            (std::vector<std::string>{"0 position 0 0 0 unknown v 0", "0 battery 100",
                                      "20 position 3 -1 0.5 known v 0", "20 battery 100"}));
}

// ---- NURBS ----

v::Json curve(const char* text) { return v::Json::parse(text); }

TEST(SimRobotNurbs, PointsOnKnownCurves) {
  // A quarter circle about (0, 1) (the middle weight is cos 45 degrees); the
  // parabola y = x (1 - x / 2); a polyline of degree 1 with an inner knot.
  const v::Json quarter = curve(R"({"degree": 2, "knotVector": [0, 0, 0, 1, 1, 1],
      "controlPoints": [{"x": 0, "y": 0, "weight": 1}, {"x": 1, "y": 0, "weight": 0.70710678118654752},
                        {"x": 1, "y": 1, "weight": 1}]})");
  const v::Json parabola = curve(R"({"degree": 2, "knotVector": [0, 0, 0, 1, 1, 1],
      "controlPoints": [{"x": 0, "y": 0}, {"x": 1, "y": 1}, {"x": 2, "y": 0}]})");
  const v::Json polyline = curve(R"({"degree": 1, "knotVector": [0, 0, 0.5, 1, 1],
      "controlPoints": [{"x": 0, "y": 0}, {"x": 1, "y": 0}, {"x": 1, "y": 1}]})");
  for (double u = 0.0; u <= 1.0; u += 0.125) {
    SCOPED_TRACE(u);
    const auto q = v::detail::nurbs_point(quarter, u);
    ASSERT_TRUE(q);
    EXPECT_NEAR(std::hypot(q->first, q->second - 1.0), 1.0, 1e-12);
    const auto p = v::detail::nurbs_point(parabola, u);
    ASSERT_TRUE(p);
    EXPECT_NEAR(p->first, 2.0 * u, 1e-12);
    EXPECT_NEAR(p->second, p->first * (1.0 - p->first / 2.0), 1e-12);
    const auto l = v::detail::nurbs_point(polyline, u);
    ASSERT_TRUE(l);
    EXPECT_NEAR(l->first, std::min(1.0, 2.0 * u), 1e-12);
    EXPECT_NEAR(l->second, std::max(0.0, 2.0 * u - 1.0), 1e-12);
  }
  EXPECT_EQ(v::detail::nurbs_point(quarter, 1.0), std::make_pair(1.0, 1.0));
  EXPECT_EQ(v::detail::nurbs_point(quarter, 2.0), std::make_pair(1.0, 1.0)) << "u is clamped";
}

TEST(SimRobotNurbs, MalformedCurvesHaveNoPoints) {
  const std::vector<std::pair<const char*, const char*>> cases = {
      {"not an object", "[1, 2]"},
      {"no degree", R"({"knotVector": [0, 0, 1, 1], "controlPoints": [{"x": 0, "y": 0}, {"x": 1, "y": 0}]})"},
      {"degree 0",
       R"({"degree": 0, "knotVector": [0, 1, 1], "controlPoints": [{"x": 0, "y": 0}, {"x": 1, "y": 0}]})"},
      {"degree not an integer",
       R"({"degree": 1.5, "knotVector": [0, 0, 1, 1], "controlPoints": [{"x": 0, "y": 0}, {"x": 1, "y": 0}]})"},
      {"too few control points",
       R"({"degree": 2, "knotVector": [0, 0, 0, 1, 1], "controlPoints": [{"x": 0, "y": 0},
       {"x": 1, "y": 0}]})"},
      {"knot count",
       R"({"degree": 1, "knotVector": [0, 0, 1], "controlPoints": [{"x": 0, "y": 0}, {"x": 1, "y": 0}]})"},
      {"knot not a number",
       R"({"degree": 1, "knotVector": [0, "a", 1, 1], "controlPoints": [{"x": 0, "y": 0}, {"x": 1, "y": 0}]})"},
      {"zero weight", R"({"degree": 1, "knotVector": [0, 0, 1, 1],
       "controlPoints": [{"x": 0, "y": 0, "weight": 0}, {"x": 1, "y": 0}]})"},
      {"no y", R"({"degree": 1, "knotVector": [0, 0, 1, 1], "controlPoints": [{"x": 0}, {"x": 1, "y": 0}]})"},
      {"empty knot range",
       R"({"degree": 1, "knotVector": [0, 0, 0, 0], "controlPoints": [{"x": 0, "y": 0}, {"x": 1, "y": 0}]})"},
  };
  for (const auto& [what, text] : cases)
    EXPECT_EQ(v::detail::nurbs_point(curve(text), 0.5), std::nullopt) << what;
}

// Along an edge with a trajectory: on the curve when trajectories are followed,
// straight otherwise; the speed is the edge's length over its time.
TEST(SimRobotNurbs, PositionsAlongTheEdge) {
  const v::Json quarter = curve(R"({"degree": 2, "knotVector": [0, 0, 0, 1, 1, 1],
      "controlPoints": [{"x": 0, "y": 0, "weight": 1}, {"x": 1, "y": 0, "weight": 0.70710678118654752},
                        {"x": 1, "y": 1, "weight": 1}]})");
  for (const bool follow : {true, false}) {
    SCOPED_TRACE(follow ? "followed" : "not followed");
    v::DriveSegment s = line(1, {std::nullopt});
    s.nodes[1].nodePosition->y = 1.0;
    s.edges[0].trajectory = quarter;
    Rig rig(timing(1000, 50, 0, 50), robot_caps(follow));
    rig.command(0, drive_cmd(s));
    rig.until(2000);
    const auto poses = rig.all<sim::Position>();
    ASSERT_EQ(poses.size(), 21U);  // start, 19 on the way, the end node
    for (std::size_t i = 1; i + 1 < poses.size(); ++i) {
      const v::AgvPosition& p = poses[i].second.position;
      if (follow) {
        EXPECT_NEAR(std::hypot(p.x, p.y - 1.0), 1.0, 1e-9) << i;
        EXPECT_NEAR(poses[i].second.velocity->vx.value_or(0.0), kPi / 2, 1e-3) << i;
      } else {
        EXPECT_NEAR(p.x, p.y, 1e-12) << i;
        EXPECT_NEAR(p.theta, kPi / 4, 1e-12) << i;
        EXPECT_NEAR(poses[i].second.velocity->vx.value_or(0.0), std::sqrt(2.0), 1e-12) << i;
      }
    }
    EXPECT_NEAR(poses.back().second.position.theta, follow ? kPi / 2 : kPi / 4, 0.02);
  }
}

// ---- seeded random sequences ----

// The contract, checked report by report and after every step, from the commands
// the robot was given and what it reported.
class Watch {
 public:
  Watch(const v::SimulatedTiming& t, const v::DriverCapabilities& caps) : timing_(t), caps_(caps) {}

  std::string fault;  // the first broken rule, empty while none

  void drive(const v::DriveSegment& s, TimePoint now) {
    account(now);
    active_ = !s.nodes.empty();
    run_ = s.run;
    fail_ = fail_next_;
    fail_next_ = false;
    expect_.clear();
    for (std::size_t i = 1; i < s.nodes.size() && i <= s.edges.size(); ++i)
      expect_.push_back(s.nodes[i].sequenceId);
    next_ = 0;
    moved_ = standing_ = paused_ = stopping_ = false;
    answer_by_.reset();
    rolled_ = Duration::zero();
    budget_ = Duration::zero();
    for (std::size_t i = 0; i < s.edges.size() && i + 1 < s.nodes.size(); ++i) {
      Duration e = timing_.edge;
      if (s.edges[i].maxSpeed && *s.edges[i].maxSpeed < *caps_.maxSpeed)
        e = e * static_cast<long>(*caps_.maxSpeed / *s.edges[i].maxSpeed);
      budget_ += fail_ ? e / 2 : e;
      if (fail_) break;
    }
  }
  void fail_next() { fail_next_ = true; }
  void pause(TimePoint now) {
    account(now);
    if (!active_) return;
    if (!paused_ && !standing_ && !answer_by_) answer_by_ = now + timing_.braking;
    paused_ = true;
  }
  void resume(TimePoint now) {
    account(now);
    paused_ = false;
  }
  void stop(TimePoint now) {
    account(now);
    if (!active_) return;
    stopping_ = true;
    paused_ = false;
    if (!answer_by_ || *answer_by_ > now + timing_.braking) answer_by_ = now + timing_.braking;
  }
  void start_action(std::uint64_t run, const v::SegmentAction& a, TimePoint now) {
    actions_[a.action.actionId] = Action{run, a.onEdge, now + timing_.action, false, 0, false};
  }
  void stop_action(std::uint64_t run, const std::string& id) {
    const auto it = actions_.find(id);
    if (it != actions_.end() && it->second.run == run && !it->second.ended) it->second.stopped = true;
  }

  void report(const SimReport& r, TimePoint at) {
    if (const auto* a = std::get_if<sim::ActionStatusChanged>(&r)) return action(*a, at);
    if (const auto* b = std::get_if<sim::Battery>(&r)) {
      const double c = b->battery.batteryCharge;
      rule(std::isfinite(c) && c >= 0.0 && c <= 100.0, "battery out of range");
      return;
    }
    if (const auto* p = std::get_if<sim::Position>(&r)) {
      const double vx = p->velocity ? p->velocity->vx.value_or(0.0) : 0.0;
      rule(std::isfinite(p->position.x) && std::isfinite(p->position.y) && std::isfinite(p->position.theta) &&
               std::isfinite(vx),
           "a number not finite");
      rule(vx == 0.0 || (active_ && !standing_), "moving while standing was reported");
      return;
    }
    const std::uint64_t run = std::visit(
        [](const auto& x) -> std::uint64_t {
          if constexpr (std::is_same_v<std::decay_t<decltype(x)>, sim::Battery> ||
                        std::is_same_v<std::decay_t<decltype(x)>, sim::Position>) {
            return 0;
          } else {
            return x.run;
          }
        },
        r);
    if (!rule(active_ && run == run_, "a report about a run that is not in progress: " + describe(r))) return;
    if (const auto* n = std::get_if<sim::NodePassed>(&r)) {
      rule(moved_ && !standing_, "nodePassed while not moving");
      rule(next_ < expect_.size() && n->sequenceId == expect_[next_], "nodePassed out of order");
      ++next_;
    } else if (std::holds_alternative<sim::Moving>(r)) {
      rule(!paused_ && !stopping_, "moving while told to hold");
      rule(!moved_ || standing_ || answer_by_, "moving twice");
      moved_ = true;
      standing_ = false;
      answer_by_.reset();
    } else if (std::holds_alternative<sim::Standing>(r)) {
      rule(paused_ || stopping_, "standing without pause() or stop()");
      rule(!standing_ || stopping_, "standing twice for one pause");
      standing_ = true;
      answer_by_.reset();
      if (stopping_) active_ = false;
    } else {
      const bool arrived = std::holds_alternative<sim::Arrived>(r);
      rule(!paused_ && !stopping_ && !standing_, "the drive ended while told to hold");
      rule(arrived ? !fail_ && next_ == expect_.size() : fail_ && next_ == 0,
           arrived ? "arrived before the last node" : "failed unasked");
      active_ = false;
    }
  }

  // After every step at `now`: what was due has come.
  void after_step(const SimRobot& robot, TimePoint now) {
    account(now);
    const auto due = robot.next_deadline();
    rule(!due || *due > now, "a deadline that is not ahead");
    rule(!answer_by_ || now < *answer_by_, "pause() or stop() not answered within the braking time");
    rule(!active_ || rolled_ < budget_, "the drive took longer than its edges");
    for (const auto& [id, a] : actions_) {
      if (a.ended) continue;
      rule(!a.stopped, "stopAction not answered at once: " + id);
      rule(now < a.due, "action not FINISHED when due: " + id);
    }
  }

  // Nothing left to answer.
  void at_end() {
    rule(!active_, "the drive never ended");
    for (const auto& [id, a] : actions_) rule(a.ended, "an action never ended: " + id);
  }

 private:
  struct Action {
    std::uint64_t run;
    bool onEdge;
    TimePoint due;
    bool stopped;
    int rank;  // 1 INITIALIZING, 2 RUNNING
    bool ended;
  };

  bool rule(bool ok, const std::string& what) {
    if (!ok && fault.empty()) fault = what;
    return ok;
  }

  void account(TimePoint now) {
    if (active_ && !paused_ && !stopping_) rolled_ += now - last_;
    last_ = now;
  }

  void action(const sim::ActionStatusChanged& r, TimePoint at) {
    const auto it = actions_.find(r.actionId);
    if (!rule(it != actions_.end() && it->second.run == r.run,
              "a status for an action never started: " + r.actionId))
      return;
    Action& a = it->second;
    rule(!a.ended, "a status after the end: " + r.actionId);
    const int rank = r.status == ActionStatus::INITIALIZING ? 1 : r.status == ActionStatus::RUNNING ? 2 : 3;
    rule(rank > a.rank && r.status != ActionStatus::WAITING && r.status != ActionStatus::PAUSED,
         "statuses out of order: " + r.actionId);
    a.rank = rank;
    if (rank < 3) return;
    a.ended = true;
    if (a.stopped) {
      rule(r.resultDescription == "stopped" &&
               r.status == (a.onEdge ? ActionStatus::FINISHED : ActionStatus::FAILED),
           "a stopped action's end: " + r.actionId);
    } else {
      rule(r.status == ActionStatus::FINISHED && at == a.due, "FINISHED not when due: " + r.actionId);
    }
  }

  const v::SimulatedTiming timing_;
  const v::DriverCapabilities caps_;
  bool active_ = false;
  std::uint64_t run_ = 0;
  bool fail_ = false;
  bool fail_next_ = false;
  std::vector<std::uint32_t> expect_;
  std::size_t next_ = 0;
  bool moved_ = false;     // moving came for this run
  bool standing_ = false;  // standing came, moving not since
  bool paused_ = false;
  bool stopping_ = false;
  std::optional<TimePoint> answer_by_;  // a pause or stop waits for its standing (or moving)
  Duration rolled_{};                   // time the drive was not told to hold
  Duration budget_{};                   // time its edges take
  TimePoint last_ = kT0;
  std::map<std::string, Action> actions_;
};

// A random drive of 1 to 4 nodes from where the robot is: positions or none, edge
// speeds at, below and above the robot's, sometimes a curve.
v::DriveSegment random_segment(std::mt19937_64& rng, std::uint64_t run, std::uint32_t& seq) {
  std::uniform_int_distribution<int> pick(0, 99);
  const int nodes = 1 + pick(rng) % 4;
  const bool positions = pick(rng) < 80;
  v::DriveSegment s = line(run, std::vector<std::optional<double>>(static_cast<std::size_t>(nodes - 1)));
  const std::optional<double> speeds[] = {std::nullopt, 1.0, 0.5, 4.0};
  for (v::Node& n : s.nodes) {
    n.sequenceId += seq;
    if (!positions) n.nodePosition.reset();
  }
  for (v::Edge& e : s.edges) {
    e.sequenceId += seq;
    e.maxSpeed = speeds[pick(rng) % 4];
    if (pick(rng) < 30)
      e.trajectory = curve(R"({"degree": 1, "knotVector": [0, 0, 0.5, 1, 1],
          "controlPoints": [{"x": 0, "y": 0}, {"x": 0.5, "y": 0.5}, {"x": 1, "y": 0}]})");
  }
  seq += static_cast<std::uint32_t>(2 * nodes);
  return s;
}

// One seed: random commands at random instants; `robot` meets every deadline, `late`
// gets only the commands (each advance catching up at once). The contract holds after
// every step, both report the same, and in the end every command was answered.
std::string run_seed(std::uint64_t seed, int steps) {
  std::mt19937_64 rng(seed);
  std::uniform_int_distribution<int> pick(0, 99);
  const auto one_of = [&](std::initializer_list<int> xs) {
    return *(xs.begin() + static_cast<std::size_t>(pick(rng)) % xs.size());
  };
  v::SimulatedTiming t =
      timing(one_of({0, 1, 200, 1000}), one_of({0, 50, 300}), one_of({0, 30, 500}), one_of({0, 20, 100}));
  t.drainPerSecond = one_of({0, 1, 20});
  t.chargePerSecond = one_of({2, 50});
  const v::DriverCapabilities caps = robot_caps(pick(rng) < 50);
  SimRobot robot(t, caps);
  SimRobot late(t, caps);
  Watch watch(t, caps);
  TimePoint now = kT0;
  std::vector<std::string> said;
  std::vector<std::string> late_said;
  std::vector<SimReport> got;
  std::uint64_t run = 0;
  std::uint32_t seq = 0;
  int action_count = 0;
  std::vector<std::pair<std::uint64_t, std::string>> started;
  std::string last_step;
  const auto take = [&](TimePoint at) {
    got.clear();
    robot.take_reports(got);
    for (const SimReport& r : got) {
      watch.report(r, at);
      said.push_back(describe(r));
    }
    watch.after_step(robot, at);
    return watch.fault.empty();
  };
  const auto until = [&](TimePoint to) {
    while (const auto due = robot.next_deadline()) {
      if (*due > to) break;
      now = *due;
      robot.advance(now);
      if (!take(now)) return false;
    }
    now = to;
    robot.advance(now);
    return take(now);
  };
  // The same command to both robots, and to the watch.
  const auto both = [&](const std::function<void(SimRobot&)>& fn) {
    fn(robot);
    fn(late);
    got.clear();
    late.take_reports(got);
    for (const SimReport& r : got) late_said.push_back(describe(r));
  };
  for (int step = 0; step < steps; ++step) {
    const int op = pick(rng);
    const std::string at = std::to_string(std::chrono::duration_cast<ms>(now - kT0).count()) + " ms: ";
    if (op < 35) {
      const auto due = robot.next_deadline();
      const TimePoint to = due && pick(rng) < 30 ? *due : now + ms(pick(rng) * 15);
      last_step = at + "wait";
      if (!until(to)) break;
      continue;
    }
    if (op < 45) {
      const v::DriveSegment s = random_segment(rng, ++run, seq);
      last_step =
          at + "drive run " + std::to_string(run) + " of " + std::to_string(s.nodes.size()) + " nodes";
      watch.drive(s, now);
      both([&](SimRobot& r) { r.drive(s, now); });
    } else if (op < 53) {
      last_step = at + "pause";
      watch.pause(now);
      both([&](SimRobot& r) { r.pause(now); });
    } else if (op < 61) {
      last_step = at + "resume";
      watch.resume(now);
      both([&](SimRobot& r) { r.resume(now); });
    } else if (op < 67) {
      last_step = at + "stop";
      watch.stop(now);
      both([&](SimRobot& r) { r.stop(now); });
    } else if (op < 77) {
      const std::uint64_t of = run == 0 ? 1 : run - static_cast<std::uint64_t>(pick(rng) < 20 && run > 1);
      const v::SegmentAction a = segment_action("a" + std::to_string(++action_count), pick(rng) < 50);
      last_step = at + "startAction " + a.action.actionId;
      started.emplace_back(of, a.action.actionId);
      watch.start_action(of, a, now);
      both([&](SimRobot& r) { r.start_action(of, a, now); });
    } else if (op < 85 && !started.empty()) {
      const auto& [of, id] = started[static_cast<std::size_t>(pick(rng)) % started.size()];
      last_step = at + "stopAction " + id;
      watch.stop_action(of, id);
      both([&, of = of, id = id](SimRobot& r) { r.stop_action(of, id, now); });
    } else if (op < 92) {
      const v::Action a = instant(pick(rng) < 50 ? "startCharging" : "stopCharging");
      last_step = at + a.actionType;
      both([&](SimRobot& r) { r.instant_action(a, now); });
    } else if (op < 96) {
      last_step = at + "failNextDrive";
      watch.fail_next();
      both([](SimRobot& r) { r.fail_next_drive(); });
    } else {
      last_step = at + "report readings";
      both([&](SimRobot& r) { r.report_readings(now); });
    }
    if (!take(now)) break;
  }
  if (watch.fault.empty()) {
    // Let it finish: resumed, and time enough for every drive, action and charge.
    last_step = "the end";
    watch.resume(now);
    both([&](SimRobot& r) { r.resume(now); });
    if (take(now) && until(now + std::chrono::minutes(10))) {
      watch.at_end();
      both([&](SimRobot& r) { r.advance(now); });
    }
  }
  if (!watch.fault.empty()) return watch.fault + " (after " + last_step + ")";
  if (said != late_said) return "a late caller got other reports than a punctual one";
  return {};
}

TEST(SimRobotSequences, TheContractHoldsAfterEveryStep) {
  // SIM_ROBOT_SEED replays one seed.
  std::vector<std::uint64_t> seeds;
  if (const char* one = std::getenv("SIM_ROBOT_SEED")) {
    seeds.push_back(std::strtoull(one, nullptr, 10));
  } else {
    for (std::uint64_t s = 1; s <= 400; ++s) seeds.push_back(s);
  }
  for (const std::uint64_t seed : seeds) {
    const std::string fault = run_seed(seed, 300);
    EXPECT_EQ(fault, "") << "seed " << seed << " (SIM_ROBOT_SEED=" << seed << " replays it)";
    if (!fault.empty()) break;
  }
}

}  // namespace
