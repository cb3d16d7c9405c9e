// The simulated robot's state machine alone, on a hand-driven clock: edges take
// their time, braking, pause and resume mid-edge, stop, actions, the battery, NURBS
// positions.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "sim_robot_support.hpp"

namespace {

using namespace simtest;

// One robot on a clock the test moves: every deadline is met at its own instant and
// each report is logged with it (ms since kT0).
class Rig {
 public:
  explicit Rig(const v::SimulatedTiming& t, const v::DriverCapabilities& caps = robot_caps())
      : robot(t, caps) {}

  static TimePoint at(long t) { return kT0 + ms(t); }

  // Meets every deadline up to t, then stands at t.
  void until(long t) {
    // The clock jumps from deadline to deadline instead of straight to t, so each report is
    // stamped with the instant it fell due. The deadline is asked for anew on every pass because
    // advance() may set the next one.
    while (const auto due = robot.next_deadline()) {
      // A deadline at exactly t is still met here, which lets command() act after everything due
      // at its own instant.
      if (*due > at(t)) break;
      // Work that is due now has to be done by the call that made it due, as with edges of 0 ms,
      // which report everything during drive(). A deadline that stays at the current instant would
      // keep this loop from moving on.
      EXPECT_GT(*due, now) << "a deadline that is not ahead";
      now = *due;
      robot.advance(now);
      collect();
    }
    // The clock does not run backwards: a t that is already past leaves it where it is.
    now = std::max(now, at(t));
    robot.advance(now);
    collect();
  }
  // A command at instant t (deadlines before it met first).
  void command(long t, const std::function<void(SimRobot&, TimePoint)>& fn) {
    // Brings the clock to t first, so a drive sent at 1000 finds whatever fell due at 1000 already
    // reported.
    until(t);
    fn(robot, now);
    // Collected before the clock moves again, so that what the command itself caused carries the
    // command's instant.
    collect();
  }

  // "t what" of the reports `pick` selects.
  std::vector<std::string> timeline(const std::function<bool(const SimReport&)>& pick = is_motion) const {
    // Keeps the order of the log, so reports of the same millisecond are compared in the order the
    // robot gave them.
    std::vector<std::string> out;
    for (const auto& [t, r] : log)
      if (pick(r)) out.push_back(std::to_string(t) + " " + describe(r));
    return out;
  }
  template <typename R>
  std::vector<std::pair<long, R>> all() const {
    // Covers the log from the start of the test, not from the last call; tests that call it twice
    // count the earlier reports in.
    std::vector<std::pair<long, R>> out;
    for (const auto& [t, r] : log)
      if (const auto* x = std::get_if<R>(&r)) out.emplace_back(t, *x);
    return out;
  }

  SimRobot robot;
  TimePoint now = kT0;
  // Milliseconds since kT0 with each report. It is only appended to, so comparing its size before
  // and after a wait shows whether the robot spoke in between.
  std::vector<std::pair<long, SimReport>> log;

 private:
  void collect() {
    std::vector<SimReport> got;
    robot.take_reports(got);
    // The cast drops fractions of a millisecond, so a report at 1000.7 ms would be logged at 1000.
    const long t = static_cast<long>(std::chrono::duration_cast<ms>(now - kT0).count());
    for (SimReport& r : got) log.emplace_back(t, std::move(r));
  }
};

using Command = std::function<void(SimRobot&, TimePoint)>;
// One step of a scripted run, t in ms since kT0. Steps are played in list order, so their times
// must not decrease; steps of equal time run one after the other at the same instant.
struct At {
  long t;
  Command fn;
};

Command drive_cmd(v::DriveSegment s) {
  // The lambda owns a copy of the segment, so the command stays valid after the argument is gone,
  // and later changes to the caller's segment do not reach it.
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
  // Only arms the failure and starts nothing, so it has to stand before the drive it is meant for,
  // even when both share an instant.
  return [](SimRobot& r, TimePoint) { r.fail_next_drive(); };
}

// Edges of 1000 ms (braking 50 ms), maxSpeed against the robot's 2 m/s, pauses,
// resumes and stops: when each motion report comes.
TEST(SimRobotMotion, ReportsComeWhenTheEdgesAndBrakingTakeThem) {
  struct Case {
    const char* what;
    // Time of one edge at full speed. With 1000 ms, the limits {1.0, 4.0} give 2000 ms for the
    // first edge and 1000 ms for the second, as 4.0 is above the robot's own 2.0: arrival at 3000.
    int edge_ms;
    std::vector<At> commands;
    // Compared as a whole, so a missing, extra or reordered motion report fails the case.
    // Positions and battery readings are filtered out and do not belong here.
    std::vector<std::string> expected;
  };
  // Two edges without a limit: at 1000 ms each the nodes 2 and 4 are due at 1000 and 2000.
  const auto two = line(1, {std::nullopt, std::nullopt});
  // A pause at 300 brakes until 350, and the robot travels on meanwhile, so 650 ms of the edge
  // remain: resumed at 600 it passes the node at 1250. A pause at 980 has 20 ms of edge left, less
  // than the 50 ms of braking, so braking ends at the node at 1000 and the next edge still takes
  // its full 1000 ms. A resume at 320 takes effect when braking ends at 350 and costs no time. A
  // failing drive ends after 500 ms of travel; held from 250 to 400 it fails at 650.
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
    // A new robot for each case, since an armed failure, a held drive or a run in progress would
    // carry over into the next one.
    Rig rig(timing(c.edge_ms));
    for (const At& a : c.commands) rig.command(a.t, a.fn);
    // Far beyond the last expected report, so that anything said late shows up in the comparison.
    rig.until(20000);
    EXPECT_EQ(rig.timeline(), c.expected);
    // Holds for each way a drive ends here: arrival, stop and failure all clear the run.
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
  // A drive that is held has no end in sight, so there is no instant to wake up for; not even
  // position reports are due until the resume.
  EXPECT_EQ(rig.robot.next_deadline(), std::nullopt);
  const std::size_t before = rig.log.size();
  // Nearly a minute passes with the drive held; had that time counted as travel, the robot would
  // be at the node long before the resume.
  rig.until(60000);
  EXPECT_EQ(rig.log.size(), before) << "a report while held";
  rig.command(60000, resume_cmd());
  rig.until(70000);
  const auto poses = rig.all<sim::Position>();
  // Where it stood, before standing was reported: 0.35 m along, not moving.
  const auto stood = std::find_if(poses.begin(), poses.end(), [](const auto& p) { return p.first == 350; });
  // Needed before the iterator is used: without a report at 350 it is the end iterator.
  ASSERT_NE(stood, poses.end());
  EXPECT_NEAR(stood->second.position.x, 0.35, 1e-12);
  // Compares the optional itself, so a missing vx fails here, where value_or(0.0) would let it
  // pass as standing.
  EXPECT_EQ(stood->second.velocity->vx, 0.0);
  // On again from there: 0.1 m per 100 ms at 1 m/s, the node at 0.65 s after the resume.
  const auto next = std::find_if(poses.begin(), poses.end(), [](const auto& p) { return p.first > 60000; });
  ASSERT_NE(next, poses.end());
  // One full report period after the resume. Periods counted on from the standing at 350 would
  // have put this report at 60050.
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
  // Guards the loop below, which would pass without checking anything if no position had been
  // reported.
  ASSERT_GE(poses.size(), 4U);
  // Lies below the starting x of 0, so the first position passes the comparison.
  double last = -1.0;
  for (const auto& [t, p] : poses) {
    EXPECT_LE(p.position.x, 0.5 + 1e-12) << t;
    EXPECT_GE(p.position.x, last) << t;
    last = p.position.x;
  }
  // Positions come every 100 ms at 1 m/s, hence 0.4 at 400 ms; a position sent along with the
  // failure would read 0.5.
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
  // The run defaults to 1, and most cases start the action with no drive at all: an action needs
  // its run number, not a drive in progress.
  const auto start = [](const char* id, bool edge, std::uint64_t run = 1) -> Command {
    // Captures the id as a pointer, so it must outlive the command; the string literals in the
    // table do.
    return [=](SimRobot& r, TimePoint now) { r.start_action(run, segment_action(id, edge), now); };
  };
  const auto stop_action = [](const char* id, std::uint64_t run = 1) -> Command {
    return [=](SimRobot& r, TimePoint now) { r.stop_action(run, id, now); };
  };
  const auto pause_action = [](const char* id) -> Command {
    return [=](SimRobot& r, TimePoint now) { r.pause_action(1, id, now); };
  };
  const auto resume_action = [](const char* id) -> Command {
    return [=](SimRobot& r, TimePoint now) { r.resume_action(1, id, now); };
  };
  // An action whose first `fails` runs fail, retriable or not.
  const auto failing = [](const char* id, long fails, bool retriable) -> Command {
    // Builds the action again on each call, so a retry carries the same id and the same
    // simulatedFailures as the first start.
    return [=](SimRobot& r, TimePoint now) {
      v::SegmentAction a = segment_action(id, false);
      a.action.retriable = retriable;
      // The number counts the runs that fail, not the failures still to come: with 1, the first
      // start fails and a second start of the same id finishes although it again says 1.
      a.action.actionParameters.push_back({"simulatedFailures", v::Json(fails)});
      r.start_action(1, a, now);
    };
  };
  // With 300 ms of action time, a start at 100 is due at 400. Paused at 200 it has used 100 ms, so
  // a resume at 1000 leaves 200 ms and it finishes at 1200. A failing run takes its whole time
  // too: started at 100 it reports RETRIABLE at 400, and the retry at 500 ends at 800. Pausing or
  // stopping the drive at 150 moves none of this, because actions keep their own time.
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
      {"pauseAction holds it and its time; resumeAction runs the rest",
       300,
       {{100, start("a", false)}, {200, pause_action("a")}, {1000, resume_action("a")}},
       {"100 action a INITIALIZING", "100 action a RUNNING", "200 action a PAUSED", "1000 action a RUNNING",
        "1200 action a FINISHED"}},
      {"a paused action that is stopped ends at once",
       300,
       {{100, start("a", false)}, {200, pause_action("a")}, {300, stop_action("a")}},
       {"100 action a INITIALIZING", "100 action a RUNNING", "200 action a PAUSED",
        "300 action a FAILED stopped"}},
      {"pause() alone holds no action",
       300,
       {{0, drive_cmd(line(1, {std::nullopt}))}, {100, start("a", true)}, {150, pause_cmd()}},
       {"100 action a INITIALIZING", "100 action a RUNNING", "400 action a FINISHED"}},
      {"simulatedFailures on a retriable action: RETRIABLE, then its retry finishes",
       300,
       {{100, failing("a", 1, true)}, {500, failing("a", 1, true)}},
       {"100 action a INITIALIZING", "100 action a RUNNING", "400 action a RETRIABLE simulated failure",
        "500 action a INITIALIZING", "500 action a RUNNING", "800 action a FINISHED"}},
      {"simulatedFailures on an action not retriable: FAILED",
       300,
       {{100, failing("a", 1, false)}},
       {"100 action a INITIALIZING", "100 action a RUNNING", "400 action a FAILED simulated failure"}},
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
    // Cases with a drive also log motion, positions and perhaps battery readings; this filter
    // leaves the statuses, so the expected lists need not mention the rest.
    EXPECT_EQ(
        rig.timeline([](const SimReport& r) { return std::holds_alternative<sim::ActionStatusChanged>(r); }),
        c.expected);
  }
}

TEST(SimRobotActions, ResetForgetsTheWorkButNotTheRobot) {
  Rig rig(timing(1000, 50, 300));
  rig.command(0, drive_cmd(line(1, {std::nullopt})));
  rig.command(100, [](SimRobot& r, TimePoint now) { r.start_action(1, segment_action("a", false), now); });
  // The action ended at 100 + 300 = 400, so at 500 it is the drive that reset() cuts off, halfway
  // along its edge.
  rig.until(500);
  // Taken before the reset and held by value, to compare with what the robot says afterwards.
  const v::AgvPosition pose = rig.robot.pose();
  // Called directly and not through command(), so nothing is collected after it: a report made by
  // reset() itself would enter the log during the wait below and fail the size check.
  rig.robot.reset();
  const std::size_t before = rig.log.size();
  rig.until(5000);
  EXPECT_EQ(rig.log.size(), before) << "a report after reset()";
  EXPECT_EQ(rig.robot.next_deadline(), std::nullopt);
  EXPECT_EQ(rig.robot.pose().x, pose.x);
}

// Battery: drains while rolling only (not braking, not held), charges between
// startCharging and stopCharging; a report whenever the reading (whole percents by
// default) changes.
TEST(SimRobotBattery, DrainsWhileRollingOnly) {
  v::SimulatedTiming t = timing(1000, 50, 0, 100);
  t.drainPerSecond = 1.0;
  Rig rig(t);
  rig.command(0, drive_cmd(line(1, {std::nullopt, std::nullopt})));
  rig.command(300, pause_cmd());
  rig.command(5300, resume_cmd());  // five seconds held
  rig.until(20000);
  // 350 ms of the first edge are done when the robot stands; the remaining 650 ms and the 1000 ms
  // of the second edge follow the resume at 5300, which makes 6950.
  ASSERT_EQ(rig.timeline().back(), "6950 arrived 1");
  // 2 s of travel, 50 ms of it braking.
  EXPECT_NEAR(rig.robot.battery().batteryCharge, 100.0 - 1.95, 1e-9);
  const auto reports = rig.all<sim::Battery>();
  ASSERT_FALSE(reports.empty());
  // Above a full battery, so a first reading of up to 100 passes the comparison.
  double last = 101.0;
  for (const auto& [at, b] : reports) {
    EXPECT_LT(b.battery.batteryCharge, last) << at;
    // Before the pause 0.3 % has drained, which still reads as 100 in whole percents, so both
    // readings are expected after the resume.
    EXPECT_TRUE(at < 300 || at >= 5300) << "a battery change while held, at " << at;
    last = b.battery.batteryCharge;
  }
  // Readings 99 (below 99.5) and 98 (below 98.5): whole percents, as the robot reads them.
  ASSERT_EQ(reports.size(), 2U);
  EXPECT_EQ(reports[0].second.battery.batteryCharge, 99.0);
  EXPECT_EQ(reports[1].second.battery.batteryCharge, 98.0);
}

// The charge goes out at the robot's resolution, every step of it, down to an empty
// battery (reported as 0, not as the last step above) and up to a full one.
TEST(SimRobotBattery, ReportsEveryStepOfItsReadingDownToEmptyAndUpToFull) {
  struct Case {
    double resolution;
    // The range divided by the step: 2 / 0.5 = 4 and 2 / 0.1 = 20. A resolution of 0 reports the
    // charge itself, hence one report per tick, 2 / 0.0625 = 32.
    std::size_t drainReports;  // from 2 % to empty
  };
  // Ticks of 125 ms: 0.0625 % drained and 6.25 % charged per tick, exact in binary.
  for (const Case c : {Case{1.0, 2}, Case{0.5, 4}, Case{0.1, 20}, Case{0.0, 32}}) {
    SCOPED_TRACE("resolution " + std::to_string(c.resolution));
    // An edge of 100 s outlasts the 20 s of driving, so the robot rolls without a break while the
    // battery drains; 2 % at 0.5 % per second is gone after 4 s.
    v::SimulatedTiming t = timing(100000, 50, 0, 125);
    t.drainPerSecond = 0.5;
    t.chargePerSecond = 50.0;
    t.chargeResolution = c.resolution;
    Rig rig(t);
    v::BatteryState low;
    low.batteryCharge = 2.0;
    rig.command(0, [&](SimRobot& r, TimePoint now) { r.set_battery(low, now); });
    rig.command(0, drive_cmd(line(1, {std::nullopt})));
    rig.until(20000);
    // Exact comparison is possible because the steps of 0.0625 have no rounding error, and it
    // shows that the charge stops at 0 while the drive goes on for another 16 s.
    EXPECT_EQ(rig.robot.battery().batteryCharge, 0.0);
    auto reports = rig.all<sim::Battery>();
    ASSERT_EQ(reports.size(), c.drainReports);
    // The charge set at the start. Setting it brings no report of its own, so the first one must
    // already be lower.
    double last = 2.0;
    for (const auto& [at, b] : reports) {
      const double charge = b.battery.batteryCharge;
      EXPECT_LT(charge, last) << at;
      // Zero stands for no rounding and would be a division by zero below.
      if (c.resolution > 0.0) {
        // Each charge must be a whole number of steps; the tolerance is there because 0.1 has no
        // exact binary form.
        EXPECT_NEAR(charge / c.resolution, std::round(charge / c.resolution), 1e-9) << charge << " at " << at;
      }
      last = charge;
    }
    EXPECT_EQ(last, 0.0) << "the empty battery is reported";
    // Charging from empty, standing: every change reported, up to 100 exactly.
    rig.command(20000, drive_cmd(line(2, {})));
    rig.command(20000, [](SimRobot& r, TimePoint now) { r.instant_action(instant("startCharging"), now); });
    rig.until(30000);
    reports = rig.all<sim::Battery>();
    // The log still holds the drain reports. On top come one report for the change of the charging
    // flag and 100 / 6.25 = 16 for the ticks.
    ASSERT_EQ(reports.size(), c.drainReports + 17) << "the switch and 16 ticks of 6.25 %";
    // Starts after the report of the switch, which still shows the empty battery and serves as the
    // first value to rise from.
    for (std::size_t i = c.drainReports + 1; i < reports.size(); ++i)
      EXPECT_GT(reports[i].second.battery.batteryCharge, reports[i - 1].second.battery.batteryCharge);
    EXPECT_EQ(reports.back().second.battery.batteryCharge, 100.0);
    EXPECT_EQ(rig.robot.next_deadline(), std::nullopt);
  }
  // 0.1 steps read as the decimal they are (0.3, not 0.30000000000000004).
  v::SimulatedTiming t = timing(1000);
  t.chargeResolution = 0.1;
  Rig rig(t);
  v::BatteryState b;
  // The nearest step is the third, and 3 * 0.1 in doubles is 0.30000000000000004, so the exact
  // comparison below fails for a plain multiplication.
  b.batteryCharge = 0.2999;
  rig.command(0, [&](SimRobot& r, TimePoint now) { r.set_battery(b, now); });
  rig.command(0, [](SimRobot& r, TimePoint now) { r.report_readings(now); });
  const auto readings = rig.all<sim::Battery>();
  // One reading, the one asked for: set_battery() adds none even though the charge has changed.
  ASSERT_EQ(readings.size(), 1U);
  EXPECT_EQ(readings[0].second.battery.batteryCharge, 0.3);
}

TEST(SimRobotBattery, ChargesUpToFullThenAsksForNoTime) {
  v::SimulatedTiming t = timing(1000, 50, 0, 100);
  // 10 % per second makes 1 % per 100 ms tick, so 50 % takes 5 s: charging begins at 10000 and is
  // full at 15000.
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
  // The switch is reported with the charge unchanged; had the idle ten seconds counted as
  // charging, this would read 100.
  EXPECT_EQ(reports[0].second.battery.batteryCharge, 50.0);
  EXPECT_TRUE(reports[0].second.battery.charging);
  EXPECT_EQ(reports[1].first, 10100);
  EXPECT_NEAR(reports[1].second.battery.batteryCharge, 51.0, 1e-9);
  rig.until(20000);
  EXPECT_EQ(rig.robot.battery().batteryCharge, 100.0);
  EXPECT_EQ(rig.robot.next_deadline(), std::nullopt) << "ticking at full";
  reports = rig.all<sim::Battery>();
  // Nothing follows the report of the full battery: with the charge steady and the robot standing,
  // the readings do not change.
  EXPECT_EQ(reports.back().first, 15000);
  // Driving drains it below full: charging picks up again.
  rig.command(20000, drive_cmd(line(1, {std::nullopt})));
  // The drive ends at 21000, which leaves 9 s to charge back what one second of driving took.
  rig.until(30000);
  EXPECT_EQ(rig.robot.battery().batteryCharge, 100.0);
  rig.command(30000, [](SimRobot& r, TimePoint now) { r.instant_action(instant("stopCharging"), now); });
  reports = rig.all<sim::Battery>();
  EXPECT_EQ(reports.back().first, 30000);
  // The charge is the same as before, so this report comes from the charging flag alone.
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
  // Falls between the ticks at 1000 and 1100 on purpose: the started tick counts as well, 20 +
  // 1.05 s * 10 = 30.5, where whole ticks alone would give 30.
  rig.command(1050, [](SimRobot& r, TimePoint now) { r.instant_action(instant("stopCharging"), now); });
  EXPECT_NEAR(rig.robot.battery().batteryCharge, 30.5, 1e-9);
  // Neither driving nor charging leaves nothing to wait for.
  EXPECT_EQ(rig.robot.next_deadline(), std::nullopt);
  const std::size_t before = rig.log.size();
  rig.until(10000);
  EXPECT_EQ(rig.log.size(), before);
}

TEST(SimRobotReadings, ReportsPoseAndBatteryAndTakesInitPosition) {
  Rig rig(timing(1000));
  v::Action init = instant("initPosition");
  // The values become parameters of mixed type, numbers for the pose and a string for the map. The
  // map does not appear in describe(), so the test checks the pose and its known flag.
  for (const auto& [key, value] : std::vector<std::pair<std::string, v::Json>>{
           {"x", 3.0}, {"y", -1.0}, {"theta", 0.5}, {"mapId", "hall"}})
    init.actionParameters.push_back({key, value});
  rig.command(0, [](SimRobot& r, TimePoint now) { r.report_readings(now); });
  rig.command(10, [&](SimRobot& r, TimePoint now) { r.instant_action(init, now); });
  rig.command(20, [](SimRobot& r, TimePoint now) { r.report_readings(now); });
  // The filter lets everything through, so the comparison also shows that initPosition at 10
  // causes no report: the new pose is first seen when readings are asked for at 20.
  EXPECT_EQ(rig.timeline([](const SimReport&) { return true; }),
            (std::vector<std::string>{"0 position 0 0 0 unknown v 0", "0 battery 100",
                                      "20 position 3 -1 0.5 known v 0", "20 battery 100"}));
}

// ---- NURBS ----

TEST(SimRobotNurbs, PointsOnKnownCurves) {
  // A quarter circle about (0, 1) (the middle weight is cos 45 degrees); the
  // parabola y = x (1 - x / 2); a polyline of degree 1 with an inner knot.
  const v::Json quarter = curve(R"({"degree": 2, "knotVector": [0, 0, 0, 1, 1, 1],
      "controlPoints": [{"x": 0, "y": 0, "weight": 1}, {"x": 1, "y": 0, "weight": 0.70710678118654752},
                        {"x": 1, "y": 1, "weight": 1}]})");
  // The control points have no weight, which must count as 1: the curve is then x = 2u, y = 2u(1 -
  // u), so u = 0.25 gives (0.5, 0.375).
  const v::Json parabola = curve(R"({"degree": 2, "knotVector": [0, 0, 0, 1, 1, 1],
      "controlPoints": [{"x": 0, "y": 0}, {"x": 1, "y": 1}, {"x": 2, "y": 0}]})");
  // Three points of degree 1 need 3 + 1 + 1 = 5 knots. The inner knot puts the corner (1, 0) at u
  // = 0.5, so u = 0.25 gives (0.5, 0) and u = 0.75 gives (1, 0.5).
  const v::Json polyline = curve(R"({"degree": 1, "knotVector": [0, 0, 0.5, 1, 1],
      "controlPoints": [{"x": 0, "y": 0}, {"x": 1, "y": 0}, {"x": 1, "y": 1}]})");
  // 0.125 is exact in binary, so the loop reaches 1.0 itself and the end of each curve is tested
  // too.
  for (double u = 0.0; u <= 1.0; u += 0.125) {
    SCOPED_TRACE(u);
    const auto q = v::detail::nurbs_point(quarter, u);
    ASSERT_TRUE(q);
    // Checks the distance from the centre (0, 1), since the way u is spread along a rational arc
    // is not even.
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
  // No tolerance here: at the end of the range the result must be the last control point exactly.
  EXPECT_EQ(v::detail::nurbs_point(quarter, 1.0), std::make_pair(1.0, 1.0));
  EXPECT_EQ(v::detail::nurbs_point(quarter, 2.0), std::make_pair(1.0, 1.0)) << "u is clamped";
}

TEST(SimRobotNurbs, MalformedCurvesHaveNoPoints) {
  // Each entry breaks one rule and keeps the others, so that it is rejected for the reason it
  // names. The knot count, for one, is points + degree + 1 throughout, except in the case about
  // that count, which has 3 knots where 4 are needed.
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
  // The same segment is driven twice, and the robot's trajectories capability alone decides which
  // path it takes.
  for (const bool follow : {true, false}) {
    SCOPED_TRACE(follow ? "followed" : "not followed");
    v::DriveSegment s = line(1, {std::nullopt});
    // Moves the end node to (1, 1), where the arc ends, so that both paths join the same two
    // nodes.
    s.nodes[1].nodePosition->y = 1.0;
    s.edges[0].trajectory = quarter;
    // A report every 50 ms splits the 1000 ms edge into 20 parts, which gives the 21 positions
    // counted below.
    Rig rig(timing(1000, 50, 0, 50), robot_caps(follow));
    // The command copies the segment, so the changes to the node and the trajectory have to be
    // made before this.
    rig.command(0, drive_cmd(s));
    rig.until(2000);
    const auto poses = rig.all<sim::Position>();
    ASSERT_EQ(poses.size(), 21U);  // start, 19 on the way, the end node
    // Leaves out the reports at the two nodes and checks those made on the way.
    for (std::size_t i = 1; i + 1 < poses.size(); ++i) {
      const v::AgvPosition& p = poses[i].second.position;
      if (follow) {
        EXPECT_NEAR(std::hypot(p.x, p.y - 1.0), 1.0, 1e-9) << i;
        // A quarter of a circle of radius 1 is pi / 2 long and is driven in one second. The
        // tolerance is wider than for the straight edge, so the length of the curve may be an
        // approximation.
        EXPECT_NEAR(poses[i].second.velocity->vx.value_or(0.0), kPi / 2, 1e-3) << i;
      } else {
        EXPECT_NEAR(p.x, p.y, 1e-12) << i;
        EXPECT_NEAR(p.theta, kPi / 4, 1e-12) << i;
        // The straight way from (0, 0) to (1, 1) is the square root of 2 long, again in one
        // second.
        EXPECT_NEAR(poses[i].second.velocity->vx.value_or(0.0), std::sqrt(2.0), 1e-12) << i;
      }
    }
    // The arc ends heading along y, the straight edge keeps its 45 degrees. The 0.02 rad leaves
    // room for a heading taken from a short piece of the curve.
    EXPECT_NEAR(poses.back().second.position.theta, follow ? kPi / 2 : kPi / 4, 0.02);
  }
}

}  // namespace
