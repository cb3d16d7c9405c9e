// The driver check (--check-driver): the simulated robot conforms and is never given
// what the vehicle would not give it; a driver with one fault of the kinds the
// contract rules out fails on the row naming it; a command that never returns ends
// the check instead of holding it.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <future>
#include <sstream>
#include <string>
#include <vector>

#include "driver_check_faults.hpp"
#include "mission_adapters/agent/check_driver.hpp"

namespace {

namespace agent = mission_adapters::agent;
using driver_check_test::Fault;
using driver_check_test::FaultyDriver;
using Verdict = agent::DriverCheckRow::Verdict;

agent::DriverCheckOptions quick() {
  agent::DriverCheckOptions o;
  o.timeout = std::chrono::milliseconds(1000);
  o.quiet = std::chrono::milliseconds(150);
  o.confirmationTimeout = std::chrono::milliseconds(500);
  return o;
}

std::string table(const agent::DriverCheckResult& result) {
  std::ostringstream out;
  agent::print_driver_check(out, result);
  return out.str();
}

bool has_row(const agent::DriverCheckResult& result, const std::string& step, Verdict verdict,
             const std::string& observed = "") {
  return std::any_of(result.rows.begin(), result.rows.end(), [&](const agent::DriverCheckRow& r) {
    return r.step == step && r.verdict == verdict && r.observed.find(observed) != std::string::npos;
  });
}

// Each check drives a simulated robot of its own and mostly waits: they run side by side.
struct Robot {
  Fault fault;
  bool pose;  // the robot knows where it is: the check's nodes carry positions
};
struct CheckRun {
  agent::DriverCheckResult result;
  std::vector<std::string> unsafe;  // FaultyDriver::unsafe_commands()
};
std::vector<CheckRun> run_all(const std::vector<Robot>& robots) {
  std::vector<std::future<CheckRun>> runs;
  for (const Robot& s : robots)
    runs.push_back(std::async(std::launch::async, [s] {
      FaultyDriver driver(s.fault, s.pose);
      driver.block_for = std::chrono::milliseconds(900);  // against a confirmation timeout of 500
      CheckRun run;
      run.result = agent::check_driver(driver, quick());
      run.unsafe = driver.unsafe_commands();
      return run;
    }));
  std::vector<CheckRun> out;
  for (auto& r : runs) out.push_back(r.get());
  return out;
}

TEST(DriverCheck, TheSimulatedRobotConformsAndIsNeverGivenWhatTheVehicleWouldNot) {
  // Without a position the nodes carry none and the check times the drives; with
  // one it also compares node reports with positions.
  const std::vector<CheckRun> runs = run_all({{Fault::none, false}, {Fault::none, true}});
  for (std::size_t i = 0; i < runs.size(); ++i) {
    SCOPED_TRACE(i == 1 ? "with a position" : "without a position");
    const agent::DriverCheckResult& result = runs[i].result;
    EXPECT_TRUE(result.conforms()) << table(result);
    EXPECT_TRUE(result.abandoned.empty());
    // Each step of the contract was run, none skipped for lack of a declared action.
    for (const char* step :
         {"pause mid-edge", "resume", "cancel while paused", "stop while braking", "stop at full speed",
          "pause just before a node", "NONE action on a node (beep)", "SOFT action on a node (pick)",
          "HARD action on a node (pick)", "NONE action on an edge (beep)", "SOFT action on an edge (beep)",
          "HARD action on an edge (beep)", "pause beside an action it may not pause (beep)", "one-node drive",
          "velocity"})
      EXPECT_TRUE(has_row(result, step, Verdict::ok)) << step << " in\n" << table(result);
    EXPECT_TRUE(has_row(result, "drive two edges", Verdict::ok, "on time")) << table(result);
    // Safe on a real robot: no SOFT or HARD action while it drives, no drive beside one.
    EXPECT_EQ(runs[i].unsafe, std::vector<std::string>{}) << table(result);
  }
}

TEST(DriverCheck, EachFaultFailsOnTheRowNamingIt) {
  struct Case {
    Fault fault;
    bool pose;
    const char* step;
    Verdict verdict;
    const char* observed;  // part of what the row says the driver did
  };
  const std::vector<Case> cases = {
      {Fault::noStandingAfterStopWhilePaused, false, "cancel while paused", Verdict::missing,
       "no standing after stop()"},
      {Fault::noMovingAfterResume, false, "resume", Verdict::missing, ""},
      {Fault::pauseBlocks, false, "every command", Verdict::late, "pause()"},
      {Fault::statusAfterTheEnd, false, "NONE action on a node (beep)", Verdict::outOfOrder,
       "FINISHED, RUNNING"},
      {Fault::blockingActionsFail, false, "SOFT action on an edge (beep)", Verdict::refused,
       "FAILED (refused)"},
      {Fault::blockingActionsFail, false, "HARD action on a node (pick)", Verdict::refused,
       "FAILED (refused)"},
      {Fault::lateNodePassed, false, "drive two edges", Verdict::late, "ms after the robot reached it"},
      {Fault::lateNodePassed, true, "drive two edges", Verdict::late, "m past its node"},
      {Fault::noNodePassedWhileBraking, false, "pause just before a node", Verdict::missing, ""},
      {Fault::noNodePassedWhileBraking, true, "pause just before a node", Verdict::missing,
       "stood at or past node"},
      {Fault::stopIgnoredWhileDriving, false, "stop at full speed", Verdict::late, "drove on to the node"},
      {Fault::speedWhileStanding, true, "velocity", Verdict::invalid, "while the robot stood"},
      // The check stops it, and drives no more beside a SOFT one that never ends.
      {Fault::actionsNeverEnd, false, "SOFT action on a node (pick)", Verdict::missing,
       "no FINISHED or FAILED"},
      {Fault::actionsNeverEnd, false, "HARD action on a node", Verdict::skipped,
       "the SOFT action on a node (pick) never ended"},
      {Fault::pausesEveryAction, false, "pause beside an action it may not pause (beep)", Verdict::outOfOrder,
       "PAUSED"},
      // Blocks 900 ms: named, and the check goes on.
      {Fault::stopBlocks, false, "stop at full speed", Verdict::late, "returned after"},
  };
  std::vector<Robot> robots;
  for (const Case& c : cases) robots.push_back({c.fault, c.pose});
  const std::vector<CheckRun> runs = run_all(robots);
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    const agent::DriverCheckResult& result = runs[i].result;
    SCOPED_TRACE(std::string(c.step) + (c.pose ? " (with a position)" : ""));
    EXPECT_FALSE(result.conforms()) << table(result);
    EXPECT_TRUE(has_row(result, c.step, c.verdict, c.observed)) << table(result);
    EXPECT_NE(table(result).find("does not conform"), std::string::npos) << table(result);
    EXPECT_TRUE(result.abandoned.empty()) << table(result);
    EXPECT_EQ(runs[i].unsafe, std::vector<std::string>{}) << table(result);
  }
}

TEST(DriverCheck, ACommandThatNeverReturnsEndsTheCheck) {
  // Race: the check's wait against a stop() that never returns on its command thread.
  FaultyDriver driver(Fault::stopBlocks);
  const agent::DriverCheckResult result = agent::check_driver(driver, quick());
  EXPECT_EQ(result.abandoned, "stop()") << table(result);
  EXPECT_NE(result.attachedSink, nullptr);
  EXPECT_TRUE(has_row(result, "stop at full speed", Verdict::missing, "still inside the driver after"))
      << table(result);
  // Nothing was given to the driver after it: no further step, no detach.
  EXPECT_FALSE(has_row(result, "pause just before a node", Verdict::ok)) << table(result);
  EXPECT_FALSE(has_row(result, "detach", Verdict::ok)) << table(result);
  EXPECT_NE(table(result).find("the check stopped: stop() never returned"), std::string::npos)
      << table(result);
  // The call is still inside: let it return, then detach before the sink goes.
  driver.release();
  driver.wait_idle();
  driver.attach(nullptr);
}

}  // namespace
