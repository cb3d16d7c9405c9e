// MissionExecutor: which missions reach the callback, how often and when, the
// callable's identity and run numbers, exceptions from the callback, and the
// worker's start and stop, also from inside the callback.

#include <gtest/gtest.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "mission_adapters/mission_executor.hpp"
#include "mission_adapters/mission_manager.hpp"
#include "test_support.hpp"

namespace {

using mission_adapters::Dispatch;
using mission_adapters::Mission;
using mission_adapters::MissionExecutor;
using mission_adapters::MissionList;
using mission_adapters::MissionManager;
using mission_adapters::MissionPtr;
using mission_adapters::MissionState;
using test_support::CoutCapture;
using test_support::quiet_period;
using test_support::Recorder;
using test_support::wait_until;

MissionPtr make() { return std::make_shared<Mission>(); }

// A manager polled by an executor whose callback records every dispatch; each
// test runs with both ways of waiting between polls (every period, on change).
// Members are destroyed in reverse order: the executor stops before the rest go.
class ExecutorTest : public ::testing::TestWithParam<MissionExecutor::Wake> {
 protected:
  void SetUp() override {
    exec.setWake(GetParam());
    exec.setCallback([this](const MissionPtr& m) { dispatched.add(m); });
  }
  bool dispatched_count_reaches(std::size_t n) {
    return wait_until([&] { return dispatched.size() >= n; });
  }

  MissionManager mgr;
  Recorder dispatched;
  MissionExecutor exec{mgr};
};

INSTANTIATE_TEST_SUITE_P(Wake, ExecutorTest,
                         ::testing::Values(MissionExecutor::Wake::every_period,
                                           MissionExecutor::Wake::on_change),
                         [](const ::testing::TestParamInfo<MissionExecutor::Wake>& p) {
                           return p.param == MissionExecutor::Wake::every_period ? "EveryPeriod" : "OnChange";
                         });

// Race: the worker polls while the test thread reports missions done; each mission
// must reach the callback once, in queue order, however many polls see it current.
TEST_P(ExecutorTest, EachMissionOnceInQueueOrder) {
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
TEST_P(ExecutorTest, NothingWhilePausedAndOnceAfterResume) {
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
TEST_P(ExecutorTest, NothingInAnEmergency) {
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
TEST_P(ExecutorTest, SameMissionAgainAfterTheManagerLetGo) {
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
TEST_P(ExecutorTest, SameMissionTwiceInOneSubmission) {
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
TEST_P(ExecutorTest, EmptyCallback) {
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
TEST_P(ExecutorTest, CallbackCallsTheManagerAndSetCallback) {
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
TEST_P(ExecutorTest, StopReturnsPromptly) {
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
TEST_P(ExecutorTest, StartStopStart) {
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

// Race: the worker calls the callable while the test thread reads what it recorded.
// Every dispatch calls the one callable object that was installed, never a copy, so
// a callable's own state carries over: a counting callback counts 1, 2, 3. Both
// forms; the dispatch form also learns the run number the manager gave.
TEST_P(ExecutorTest, EachDispatchCallsTheSameCallableObject) {
  for (const bool dispatch_form : {false, true}) {
    SCOPED_TRACE(dispatch_form ? "setDispatchCallback" : "setCallback");
    MissionManager m;
    MissionExecutor x(m);
    x.setWake(GetParam());
    std::mutex seen_mutex;
    std::vector<int> counts;
    std::vector<std::uint64_t> runs;
    const auto record = [&](int count, std::uint64_t run) {
      std::lock_guard<std::mutex> lock(seen_mutex);
      counts.push_back(count);
      runs.push_back(run);
    };
    if (dispatch_form) {
      x.setDispatchCallback([&, count = 0](const Dispatch& d) mutable {
        record(++count, d.run);
        EXPECT_TRUE(m.onNavigationDone(d.run));
      });
    } else {
      x.setCallback([&, count = 0](const MissionPtr&) mutable {
        record(++count, 0);
        m.onNavigationDone();
      });
    }
    m.submit({make(), make(), make()});
    x.start();
    ASSERT_TRUE(wait_until([&] { return m.state() == MissionState::IDLE; }));
    x.stop();
    std::lock_guard<std::mutex> lock(seen_mutex);
    EXPECT_EQ(counts, (std::vector<int>{1, 2, 3}));
    if (dispatch_form) {
      EXPECT_EQ(runs, (std::vector<std::uint64_t>{1, 2, 3}));
    }
  }
}

// Race: the test thread replaces the callback while the worker may be polling.
// The latest callback set is the one called, whichever of the two forms it is.
TEST_P(ExecutorTest, LatestCallbackOfEitherFormIsCalled) {
  Recorder by_dispatch;
  exec.setDispatchCallback([&](const Dispatch& d) { by_dispatch.add(d.mission); });
  const MissionPtr a = make(), b = make();
  mgr.submit({a, b});
  exec.start();
  ASSERT_TRUE(wait_until([&] { return by_dispatch.size() == 1; }));
  exec.setCallback([this](const MissionPtr& m) { dispatched.add(m); });
  mgr.onNavigationDone();
  ASSERT_TRUE(dispatched_count_reaches(1));
  quiet_period();
  EXPECT_EQ(by_dispatch.list(), (MissionList{a}));
  EXPECT_EQ(dispatched.list(), (MissionList{b}));
}

// Race: the worker writes the log line while the test thread reads the capture.
// A callback that throws is logged in one line naming what was thrown; the worker
// goes on and dispatches the next mission.
TEST(ExecutorCallbackThrows, LoggedAndTheWorkerGoesOn) {
  struct Case {
    const char* name;
    std::function<void()> thrower;
    const char* line;
  };
  const Case cases[] = {
      {"std::exception", [] { throw std::runtime_error("wheel stuck"); },
       "\033[31m[robot::log_error] MissionExecutor: the mission callback threw wheel stuck\033[0m\n"},
      {"anything else", [] { throw 42; },
       "\033[31m[robot::log_error] MissionExecutor: the mission callback threw an exception that is not a "
       "std::exception\033[0m\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    MissionManager mgr;
    Recorder seen;
    CoutCapture capture;
    {
      MissionExecutor exec(mgr);
      exec.setCallback([&](const MissionPtr& m) {
        seen.add(m);
        if (seen.size() == 1) c.thrower();
      });
      const MissionPtr a = make(), b = make();
      mgr.submit({a, b});
      exec.start();
      ASSERT_TRUE(wait_until([&] { return seen.size() == 1; }));
      mgr.onNavigationDone();
      ASSERT_TRUE(wait_until([&] { return seen.size() == 2; }));
      EXPECT_EQ(seen.list(), (MissionList{a, b}));
    }
    EXPECT_EQ(capture.text(), c.line);
  }
}

// Times the thread `tid` of this process gave up the processor so far (Linux).
long voluntary_switches(long tid) {
  std::ifstream in("/proc/self/task/" + std::to_string(tid) + "/status");
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("voluntary_ctxt_switches:", 0) == 0) {
      std::istringstream value(line.substr(24));
      long n = -1;
      value >> n;
      return n;
    }
  }
  return -1;
}

// How the worker waits, seen from its thread: with a mission running and nothing
// changing, a periodic worker keeps waking; a worker that waits on change does not
// wake at all, and the next change (a report, a pause and a resume, an emergency
// and a submission after its clear) wakes it to dispatch.
TEST(ExecutorWake, OnChangeTheIdleWorkerNeverWakesAndEachChangeWakesIt) {
  for (const auto mode : {MissionExecutor::Wake::every_period, MissionExecutor::Wake::on_change}) {
    const bool on_change = mode == MissionExecutor::Wake::on_change;
    SCOPED_TRACE(on_change ? "on change" : "every period");
    MissionManager mgr;
    Recorder seen;
    std::atomic<long> worker_tid{0};
    MissionExecutor exec(mgr);
    exec.setWake(mode);
    exec.setCallback([&](const MissionPtr& m) {
      worker_tid.store(static_cast<long>(syscall(SYS_gettid)));
      seen.add(m);
    });
    const MissionPtr a = make(), b = make(), c = make(), d = make();
    mgr.submit({a, b});
    exec.start();
    ASSERT_TRUE(wait_until([&] { return seen.size() == 1; }));
    quiet_period();  // the worker settles into its wait
    const long before = voluntary_switches(worker_tid.load());
    quiet_period();
    const long after = voluntary_switches(worker_tid.load());
    ASSERT_GE(before, 0);
    if (on_change) {
      EXPECT_EQ(after, before) << "the idle worker woke";
    } else {
      EXPECT_GT(after, before) << "a periodic worker wakes every period";
    }
    struct Step {
      const char* name;
      std::function<void()> change;
      std::size_t dispatched;
    };
    const Step steps[] = {
        {"a report", [&] { mgr.onNavigationDone(); }, 2},
        {"a pause and a resume",
         [&] {
           mgr.onNavigationDone();
           mgr.pause();
           mgr.submit({c});
           mgr.resume();
         },
         3},
        {"an emergency, its clear, a submission",
         [&] {
           mgr.emergency();
           mgr.clearEmergency();
           mgr.submit({d});
         },
         4},
    };
    for (const Step& step : steps) {
      SCOPED_TRACE(step.name);
      step.change();
      EXPECT_TRUE(wait_until([&] { return seen.size() == step.dispatched; }));
    }
    exec.stop();
    EXPECT_EQ(seen.list(), (MissionList{a, b, c, d}));
  }
}

// Race: stop() runs on the worker itself, inside the callback, while the owner later
// joins. From the callback stop() only asks the worker to end and returns; no later
// mission is dispatched until the owner starts it again.
TEST_P(ExecutorTest, StopFromTheCallbackAsksTheWorkerToEnd) {
  std::atomic<bool> returned{false};
  exec.setCallback([&](const MissionPtr& m) {
    dispatched.add(m);
    exec.stop();
    returned.store(true);
  });
  const MissionPtr a = make(), b = make();
  mgr.submit({a, b});
  exec.start();
  ASSERT_TRUE(wait_until([&] { return returned.load(); }));
  mgr.onNavigationDone();
  quiet_period();
  EXPECT_EQ(dispatched.list(), (MissionList{a}));  // the worker has ended
  EXPECT_EQ(mgr.state(), MissionState::QUEUED);

  exec.setCallback([this](const MissionPtr& m) { dispatched.add(m); });
  exec.start();  // joins the ended worker, starts a new one
  ASSERT_TRUE(dispatched_count_reaches(2));
  EXPECT_EQ(dispatched.list(), (MissionList{a, b}));
  exec.stop();
}

}  // namespace
