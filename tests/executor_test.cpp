// MissionExecutor: which missions reach the callback, how often and when, and the
// worker's start and stop.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "mission_adapters/mission_executor.hpp"
#include "mission_adapters/mission_manager.hpp"
#include "test_support.hpp"

namespace {

using mission_adapters::Mission;
using mission_adapters::MissionExecutor;
using mission_adapters::MissionList;
using mission_adapters::MissionManager;
using mission_adapters::MissionPtr;
using mission_adapters::MissionState;
using test_support::quiet_period;
using test_support::Recorder;
using test_support::wait_until;

MissionPtr make() { return std::make_shared<Mission>(); }

// A manager polled by an executor whose callback records every dispatch.
// Members are destroyed in reverse order: the executor stops before the rest go.
class ExecutorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    exec.setCallback([this](const MissionPtr& m) { dispatched.add(m); });
  }
  bool dispatched_count_reaches(std::size_t n) {
    return wait_until([&] { return dispatched.size() >= n; });
  }

  MissionManager mgr;
  Recorder dispatched;
  MissionExecutor exec{mgr};
};

// Race: the worker polls while the test thread reports missions done; each mission
// must reach the callback once, in queue order, however many polls see it current.
TEST_F(ExecutorTest, EachMissionOnceInQueueOrder) {
  const MissionPtr a = make(), b = make(), c = make();
  mgr.submit({a, b, c});
  exec.start();
  for (std::size_t k = 1; k <= 3; ++k) {
    ASSERT_TRUE(dispatched_count_reaches(k));
    if (k < 3) mgr.onNavigationDone();
  }
  quiet_period();  // c stays current across several polls
  EXPECT_EQ(dispatched.list(), (MissionList{a, b, c}));
  EXPECT_EQ(mgr.state(), MissionState::RUNNING);
}

// Race: pause and resume land between polls; nothing may be dispatched while
// paused, and neither a waiting nor a current mission may be dispatched twice.
TEST_F(ExecutorTest, NothingWhilePausedAndOnceAfterResume) {
  const MissionPtr a = make(), b = make();
  mgr.submit({a, b});
  mgr.pause();  // before the first poll
  exec.start();
  quiet_period();
  EXPECT_EQ(dispatched.size(), 0u);
  EXPECT_EQ(mgr.snapshot().queue, (MissionList{a, b}));

  mgr.resume();
  ASSERT_TRUE(dispatched_count_reaches(1));
  EXPECT_EQ(mgr.currentMission(), a);

  // Paused with a current: the mission is current again after resume, not new.
  mgr.pause();
  quiet_period();
  mgr.resume();
  quiet_period();
  EXPECT_EQ(dispatched.list(), (MissionList{a}));

  mgr.onNavigationDone();
  ASSERT_TRUE(dispatched_count_reaches(2));
  quiet_period();
  EXPECT_EQ(dispatched.list(), (MissionList{a, b}));
}

// Race: emergency and submits land between polls; the worker must see EMERGENCY
// and dispatch nothing.
// Nothing is dispatched in EMERGENCY or CLEAR_EMERGENCY, whatever is submitted; the
// emergency clears the record, so the mission dispatched before it is dispatched
// again once the robot accepts work.
TEST_F(ExecutorTest, NothingInAnEmergency) {
  const MissionPtr a = make(), b = make();
  mgr.submit({a});
  exec.start();
  ASSERT_TRUE(dispatched_count_reaches(1));

  mgr.emergency();
  mgr.submit({a, b});
  quiet_period();
  EXPECT_EQ(dispatched.size(), 1u);
  EXPECT_EQ(mgr.state(), MissionState::EMERGENCY);
  EXPECT_EQ(mgr.queueSize(), 2u);

  mgr.clearEmergency();
  quiet_period();
  EXPECT_EQ(dispatched.size(), 1u);

  mgr.submit({a});
  ASSERT_TRUE(dispatched_count_reaches(2));
  EXPECT_EQ(dispatched.list(), (MissionList{a, a}));
}

// Race: the worker must poll the let-go state to clear its record before the
// resubmit reaches it.
// Each way the manager lets go of its missions clears the executor's record, so a
// resubmitted mission object is dispatched again.
TEST_F(ExecutorTest, SameMissionAgainAfterTheManagerLetGo) {
  struct Case {
    const char* name;
    std::function<void(MissionManager&)> let_go;
    MissionState state;
  };
  const Case cases[] = {
      {"done, idle", [](MissionManager& m) { m.onNavigationDone(); }, MissionState::IDLE},
      {"failed", [](MissionManager& m) { m.onNavigationFailed(); }, MissionState::FAILED},
      {"cancelled", [](MissionManager& m) { m.cancel(); }, MissionState::CANCELLED},
  };
  const MissionPtr a = make();
  exec.start();
  std::size_t expected = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    mgr.submit({a});
    ASSERT_TRUE(dispatched_count_reaches(++expected));
    c.let_go(mgr);
    EXPECT_EQ(mgr.state(), c.state);
    quiet_period();  // the executor must poll the state before the resubmit
  }
  mgr.submit({a});
  ASSERT_TRUE(dispatched_count_reaches(++expected));
  EXPECT_EQ(dispatched.list(), MissionList(expected, a));
}

// Race: the worker polls while the test thread reports each run done; one mission
// object listed twice in a submission (as a patrol might) must run twice, not leave
// the manager RUNNING with a mission nobody was told to drive.
TEST_F(ExecutorTest, SameMissionTwiceInOneSubmission) {
  const MissionPtr a = make(), b = make();
  mgr.submit({a, a, b, a});
  exec.start();
  for (std::size_t k = 1; k <= 4; ++k) {
    ASSERT_TRUE(dispatched_count_reaches(k)) << "run " << k << " never dispatched";
    mgr.onNavigationDone();
  }
  ASSERT_TRUE(wait_until([&] { return mgr.state() == MissionState::IDLE; }));
  quiet_period();
  EXPECT_EQ(dispatched.list(), (MissionList{a, a, b, a}));
}

// Race: setCallback from the test thread while the worker polls.
// A mission polled while no callback is installed is still taken and marked; a
// callback installed later gets only later missions.
TEST_F(ExecutorTest, EmptyCallback) {
  exec.setCallback(nullptr);
  const MissionPtr a = make(), b = make();
  mgr.submit({a, b});
  exec.start();
  ASSERT_TRUE(wait_until([&] { return mgr.currentMission() == a; }));
  exec.setCallback(mission_adapters::MissionCallback{});
  quiet_period();

  exec.setCallback([this](const MissionPtr& m) { dispatched.add(m); });
  quiet_period();
  EXPECT_EQ(dispatched.size(), 0u);  // a was dispatched to nobody
  mgr.onNavigationDone();
  ASSERT_TRUE(dispatched_count_reaches(1));
  EXPECT_EQ(dispatched.list(), (MissionList{b}));
}

// Race/deadlock: the callback runs on the worker and calls back into the manager and
// into setCallback; the executor must hold none of its locks while calling it.
TEST_F(ExecutorTest, CallbackCallsTheManagerAndSetCallback) {
  Recorder second;
  std::atomic<int> first_calls{0};
  exec.setCallback([&](const MissionPtr& m) {
    first_calls.fetch_add(1);
    dispatched.add(m);
    exec.setCallback([&](const MissionPtr& n) {
      second.add(n);
      mgr.onNavigationDone();
    });
    mgr.onNavigationDone();
  });
  const MissionPtr a = make(), b = make(), c = make();
  mgr.submit({a, b, c});
  exec.start();
  ASSERT_TRUE(wait_until([&] { return second.size() >= 2 && mgr.state() == MissionState::IDLE; }));
  EXPECT_EQ(first_calls.load(), 1);
  EXPECT_EQ(dispatched.list(), (MissionList{a}));
  EXPECT_EQ(second.list(), (MissionList{b, c}));
}

// Race: stop() against a worker asleep between polls; the bound only catches a hang.
TEST_F(ExecutorTest, StopReturnsPromptly) {
  using Clock = std::chrono::steady_clock;
  const auto timed_stop = [this] {
    const auto t0 = Clock::now();
    exec.stop();
    return Clock::now() - t0;
  };
  EXPECT_LT(timed_stop(), std::chrono::seconds(1)) << "never started";

  mgr.submit({make()});
  exec.start();
  ASSERT_TRUE(dispatched_count_reaches(1));  // the worker has polled and now sleeps
  EXPECT_LT(timed_stop(), std::chrono::seconds(1)) << "sleeping worker";
  EXPECT_LT(timed_stop(), std::chrono::seconds(1)) << "second stop";
}

// Race: the manager changes while no worker runs, then a new worker takes over.
// The record of the last dispatch survives a stop: a mission still current after a
// restart is not dispatched again, and the restarted worker dispatches new ones.
TEST_F(ExecutorTest, StartStopStart) {
  const MissionPtr a = make(), b = make();
  mgr.submit({a, b});
  exec.start();
  ASSERT_TRUE(dispatched_count_reaches(1));
  exec.stop();

  mgr.onNavigationDone();
  quiet_period();
  EXPECT_EQ(mgr.currentMission(), nullptr);  // stopped: nobody polls
  EXPECT_EQ(mgr.state(), MissionState::QUEUED);

  exec.start();
  exec.start();  // already running: no second worker
  ASSERT_TRUE(dispatched_count_reaches(2));
  exec.stop();
  exec.start();
  quiet_period();
  EXPECT_EQ(dispatched.list(), (MissionList{a, b}));
}

}  // namespace
