// The driver check (--check-driver): the simulated robot conforms; a driver with one
// fault of the kinds the contract rules out fails on the row naming it.
#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "mission_adapters/agent/check_driver.hpp"
#include "mission_adapters/vda5050/simulated_driver.hpp"

namespace {

namespace v = mission_adapters::vda5050;
namespace agent = mission_adapters::agent;
using Verdict = agent::DriverCheckRow::Verdict;

// Each value but none turns on one deviation in FaultyDriver: two swallow a report, one makes a
// command return late, one adds a report. With none, commands and reports pass through unchanged.
enum class Fault {
  none,
  noStandingAfterStopWhilePaused,  // what the simulated robot did before
  noMovingAfterResume,
  pauseBlocks,
  statusAfterTheEnd,
};

// Used by the plain robot and by the one inside FaultyDriver, so the two differ in the fault and
// not in their timing.
v::SimulatedTiming fast() {
  v::SimulatedTiming t;
  t.edge = std::chrono::milliseconds(150);  // a pause half-way along leaves 75 ms to spare under load
  t.braking = std::chrono::milliseconds(10);
  t.action = std::chrono::milliseconds(30);
  t.report = std::chrono::milliseconds(20);
  return t;
}

// The simulated robot with one fault laid over its reports or commands.
// mutex guards sink, paused, drop_standing and drop_moving.
class FaultyDriver : public v::Driver, private v::DriverReports {
 public:
  explicit FaultyDriver(Fault f) : fault(f) {}
  // Members are destroyed in reverse order, so mutex goes before sim. Detaching first keeps a late
  // report from locking a mutex that is already gone.
  ~FaultyDriver() override { sim.attach(nullptr); }

  v::DriverCapabilities capabilities() const override { return sim.capabilities(); }
  // The robot reports to this object, which forwards to r. The order matters both ways: sink is
  // set before reports can start, and is cleared only after they have ended, so a forwarded report
  // finds a sink. The lock is not held across sim.attach(), because joining a thread that waits
  // for the mutex in target() would deadlock.
  void attach(v::DriverReports* r) override {
    if (r == nullptr) sim.attach(nullptr);  // joins: no report after this
    {
      std::lock_guard<std::mutex> lock(mutex);
      sink = r;
    }
    if (r != nullptr) sim.attach(this);
  }
  // A new segment ends whatever suppression an earlier stop or resume left behind. The flags are
  // cleared before the robot starts, so no report of the new run is swallowed.
  void drive(const v::DriveSegment& s) override {
    {
      std::lock_guard<std::mutex> lock(mutex);
      paused = false;
      drop_standing = false;
      drop_moving = false;
    }
    sim.drive(s);
  }
  void pause() override {
    {
      std::lock_guard<std::mutex> lock(mutex);
      paused = true;
    }
    sim.pause();
    // The robot has already been told to pause; only the return to the caller is 300 ms late. The
    // lock is free during the sleep, so reports still get through.
    if (fault == Fault::pauseBlocks) std::this_thread::sleep_for(std::chrono::milliseconds(300));
  }
  void resume() override {
    {
      std::lock_guard<std::mutex> lock(mutex);
      paused = false;
      // Set before sim.resume(), otherwise the moving report could slip out ahead of the flag.
      drop_moving = fault == Fault::noMovingAfterResume;
    }
    sim.resume();
  }
  void stop() override {
    {
      std::lock_guard<std::mutex> lock(mutex);
      // paused counts from the pause() call, not from the standing report, so a stop given while
      // the robot still brakes for a pause is affected too. A stop without a pause before it keeps
      // its standing report.
      drop_standing = fault == Fault::noStandingAfterStopWhilePaused && paused;
    }
    sim.stop();
  }
  void startAction(std::uint64_t run, const v::SegmentAction& a) override { sim.startAction(run, a); }
  void stopAction(std::uint64_t run, const std::string& id) override { sim.stopAction(run, id); }

 private:
  // Only the pointer is read under the lock; the report is made after it is released, so a sink
  // may answer with a command that takes the same mutex.
  v::DriverReports* target() {
    std::lock_guard<std::mutex> lock(mutex);
    return sink;
  }
  void nodePassed(std::uint64_t run, std::uint32_t seq) override { target()->nodePassed(run, seq); }
  void actionStatus(std::uint64_t run, const std::string& id, v::ActionStatus status,
                    const std::string& result) override {
    target()->actionStatus(run, id, status, result);
    // The true FINISHED goes out first, then a RUNNING for the same run and id, which the check
    // shows as "FINISHED, RUNNING". Other statuses are passed on once.
    if (fault == Fault::statusAfterTheEnd && status == v::ActionStatus::FINISHED)
      target()->actionStatus(run, id, v::ActionStatus::RUNNING, "");
  }
  void arrived(std::uint64_t run) override { target()->arrived(run); }
  void failed(std::uint64_t run, const std::string& d) override { target()->failed(run, d); }
  // The flag is read in a block of its own because target() takes the same non-recursive mutex;
  // holding it here would deadlock.
  void standing(std::uint64_t run) override {
    {
      std::lock_guard<std::mutex> lock(mutex);
      if (drop_standing) return;
    }
    target()->standing(run);
  }
  void moving(std::uint64_t run) override {
    {
      std::lock_guard<std::mutex> lock(mutex);
      if (drop_moving) return;
    }
    target()->moving(run);
  }
  void batteryState(const v::BatteryState& b) override { target()->batteryState(b); }
  void position(const v::AgvPosition& p, const std::optional<v::Velocity>& vel) override {
    target()->position(p, vel);
  }

  const Fault fault;
  v::SimulatedDriver sim{fast(), v::SimulatedDriver::default_capabilities()};
  std::mutex mutex;
  // Not owned; null while detached.
  v::DriverReports* sink = nullptr;
  // Set by pause(), cleared by drive() and resume(); stop() only reads it.
  bool paused = false;
  bool drop_standing = false;
  bool drop_moving = false;
};

agent::DriverCheckOptions quick() {
  agent::DriverCheckOptions o;
  o.timeout = std::chrono::milliseconds(1000);
  o.quiet = std::chrono::milliseconds(150);
  return o;
}

TEST(DriverCheck, TheSimulatedRobotConforms) {
  v::SimulatedDriver sim(fast(), v::SimulatedDriver::default_capabilities());
  const agent::DriverCheckResult result = agent::check_driver(sim, quick());
  std::ostringstream table;
  agent::print_driver_check(table, result);
  EXPECT_TRUE(result.conforms()) << table.str();
  // Each step of the contract was run, none skipped for lack of a declared action.
  for (const char* step :
       {"pause mid-edge", "resume", "cancel while paused", "stop while braking",
        "NONE action on a node (beep)", "SOFT action on a node (pick)", "HARD action on a node (pick)",
        "NONE action on an edge (beep)", "SOFT action on an edge (beep)", "HARD action on an edge (beep)",
        "one-node drive"}) {
    // ran stays false both when the step has no row and when its row has a verdict other than ok.
    const bool ran = std::any_of(result.rows.begin(), result.rows.end(), [&](const agent::DriverCheckRow& r) {
      return r.step == step && r.verdict == Verdict::ok;
    });
    EXPECT_TRUE(ran) << step << " in\n" << table.str();
  }
}

TEST(DriverCheck, EachFaultFailsOnTheRowNamingIt) {
  struct Case {
    Fault fault;
    const char* step;
    Verdict verdict;
    const char* observed;  // part of what the row says the driver did
  };
  const std::vector<Case> cases = {
      {Fault::noStandingAfterStopWhilePaused, "cancel while paused", Verdict::missing,
       "no standing after stop()"},
      {Fault::noMovingAfterResume, "resume", Verdict::missing, ""},
      {Fault::pauseBlocks, "every command", Verdict::late, "pause()"},
      {Fault::statusAfterTheEnd, "NONE action on a node (beep)", Verdict::outOfOrder, "FINISHED, RUNNING"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.step);
    // A new driver for each case, so no flag or running segment carries over from the fault
    // before.
    FaultyDriver driver(c.fault);
    const agent::DriverCheckResult result = agent::check_driver(driver, quick());
    std::ostringstream table;
    agent::print_driver_check(table, result);
    EXPECT_FALSE(result.conforms()) << table.str();
    // One matching row is enough: a fault may upset other steps as well, and those rows are not
    // looked at.
    const bool named =
        std::any_of(result.rows.begin(), result.rows.end(), [&](const agent::DriverCheckRow& r) {
          return r.step == c.step && r.verdict == c.verdict &&
                 r.observed.find(c.observed) != std::string::npos;
        });
    EXPECT_TRUE(named) << table.str();
    EXPECT_NE(table.str().find("does not conform"), std::string::npos) << table.str();
  }
}

}  // namespace
