// Workers facing allocation failures: a thread that cannot be created, a worker
// whose next allocation would fail when it pops, an event whose application runs
// out of memory.
// This executable replaces the global operator new so that a test can make one
// chosen allocation fail.

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <memory>
#include <new>
#include <string>
#include <thread>

#include "mission_adapters/event_processor.hpp"
#include "mission_adapters/mission_executor.hpp"
#include "mission_adapters/mission_manager.hpp"
#include "test_support.hpp"

namespace {

// 0: allocate normally; 1: fail the next allocation on the arming thread; 2: fail
// the next allocation on any other thread.
std::atomic<int> fail_mode{0};
std::thread::id armed_by;

void fail_next_allocation(bool on_this_thread) {
  armed_by = std::this_thread::get_id();
  fail_mode.store(on_this_thread ? 1 : 2);
}

}  // namespace

void* operator new(std::size_t size) {
  int mode = fail_mode.load();
  if (mode != 0 && (mode == 1) == (std::this_thread::get_id() == armed_by) &&
      fail_mode.compare_exchange_strong(mode, 0)) {
    throw std::bad_alloc();
  }
  if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
  throw std::bad_alloc();
}
namespace {
// Out of line, so the compiler does not pair the malloc above with the free here.
[[gnu::noinline]] void release(void* p) noexcept { std::free(p); }
}  // namespace
void operator delete(void* p) noexcept { release(p); }
void operator delete(void* p, std::size_t) noexcept { release(p); }

namespace {

using mission_adapters::EventProcessor;
using mission_adapters::Mission;
using mission_adapters::MissionExecutor;
using mission_adapters::MissionManager;
using mission_adapters::MissionPtr;
using mission_adapters::MissionState;
using test_support::CoutCapture;
using test_support::Recorder;
using test_support::wait_until;

// A start() whose thread cannot be created throws and leaves the worker stopped, so
// the next start() starts it.
TEST(WorkerStart, RetriedAfterThreadCreationFailed) {
  MissionManager mgr;
  {
    EventProcessor proc(mgr);
    bool threw = false;
    fail_next_allocation(true);
    try {
      proc.start();
    } catch (const std::bad_alloc&) {
      threw = true;
    }
    EXPECT_TRUE(threw);
    proc.start();
    proc.pauseEvent();
    EXPECT_TRUE(wait_until([&] { return mgr.state() == MissionState::PAUSED; }));
  }
  mgr.resume();
  {
    MissionExecutor exec(mgr);
    Recorder seen;
    exec.setCallback([&](const MissionPtr& m) { seen.add(m); });
    bool threw = false;
    fail_next_allocation(true);
    try {
      exec.start();
    } catch (const std::bad_alloc&) {
      threw = true;
    }
    EXPECT_TRUE(threw);
    exec.start();
    mgr.submit({std::make_shared<Mission>()});
    EXPECT_TRUE(wait_until([&] { return seen.size() == 1; }));
  }
}

// Race: the worker logs while the test thread reads the capture.
// The bus's pop allocates nothing, so an allocation failure waiting for the worker
// neither makes it throw nor loses the event: the pause is applied (applying a
// pause allocates nothing either), nothing is logged and the failure is still armed.
TEST(WorkerFaults, PopAllocatesNothingSoTheEventIsAppliedAtOnce) {
  MissionManager mgr;
  CoutCapture capture;
  {
    EventProcessor proc(mgr);
    proc.pauseEvent();  // queued before the worker's first pop
    fail_next_allocation(false);
    proc.start();
    EXPECT_TRUE(wait_until([&] { return mgr.state() == MissionState::PAUSED; }));
    EXPECT_EQ(fail_mode.exchange(0), 2);  // no allocation off this thread consumed it
  }
  EXPECT_EQ(capture.text(), "");
}

// Race: the worker logs while the test thread reads the capture.
// An event whose application throws is logged in one line and the worker applies
// the next one.
TEST(WorkerFaults, ApplyFailureIsLoggedAndTheWorkerGoesOn) {
  MissionManager mgr;
  CoutCapture capture;
  {
    EventProcessor proc(mgr);
    proc.start();
    proc.pauseEvent();  // warms up the bus: later pops allocate nothing
    ASSERT_TRUE(wait_until([&] { return mgr.state() == MissionState::PAUSED; }));
    robot_geometry_msgs::PoseStamped pose;
    mission_adapters::Event submit{mission_adapters::EventType::SUBMIT_MISSIONS,
                                   mission_adapters::PRIORITY_MISSION,
                                   mission_adapters::GoalAdapter{}.convert(pose)};
    fail_next_allocation(false);  // the submit's new queue, on the worker
    proc.pushEvent(std::move(submit));
    ASSERT_TRUE(wait_until([&] { return !capture.text().empty(); }));
    EXPECT_EQ(mgr.queueSize(), 0u);
    proc.resumeEvent();
    EXPECT_TRUE(wait_until([&] { return mgr.state() == MissionState::IDLE; }));
  }
  EXPECT_EQ(capture.text(),
            "\033[31m[robot::log_error] EventProcessor: applying an event threw std::bad_alloc\033[0m\n");
}

}  // namespace
