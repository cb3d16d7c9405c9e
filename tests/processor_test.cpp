// EventProcessor: unknown event kinds, the worker's start and stop, events queued
// across them, priority order of commands, and orders that yield no missions.

#include <gtest/gtest.h>

#include <dirent.h>

#include <chrono>
#include <climits>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>

#include "mission_adapters/event_processor.hpp"
#include "mission_adapters/mission_manager.hpp"
#include "test_support.hpp"

namespace {

using mission_adapters::Event;
using mission_adapters::EventProcessor;
using mission_adapters::EventType;
using mission_adapters::Mission;
using mission_adapters::MissionList;
using mission_adapters::MissionManager;
using mission_adapters::MissionPtr;
using mission_adapters::MissionState;
using test_support::CoutCapture;
using test_support::quiet_period;
using test_support::wait_until;

MissionPtr make() { return std::make_shared<Mission>(); }

// Threads of this process, from /proc/self/task.
int thread_count() {
  int n = 0;
  if (DIR* dir = opendir("/proc/self/task")) {
    while (const dirent* entry = readdir(dir))
      if (entry->d_name[0] != '.') ++n;
    closedir(dir);
  }
  return n;
}

// A manager with A running and B waiting, to show what an event changes.
struct Busy {
  MissionPtr a = make();
  MissionPtr b = make();
  MissionManager mgr;
  Busy() {
    mgr.submit({a, b});
    mgr.nextMission();
  }
};

// Race: the worker writes the log line while the test thread reads the capture.
TEST(EventProcessorUnknownType, LogsOneRedLineAndLeavesTheManagerAlone) {
  const char* const kLine = "\033[31m[robot::log_error] Unknown event type\033[0m\n";
  struct Case {
    std::int32_t type;
    std::int32_t priority;
  };
  const Case cases[] = {{8, 5}, {-1, 0}, {INT_MAX, 3}, {INT_MIN, INT_MAX}};
  for (const Case& c : cases) {
    SCOPED_TRACE("type " + std::to_string(c.type));
    Busy busy;
    CoutCapture capture;
    EventProcessor proc(busy.mgr);
    proc.pushEvent(Event{static_cast<EventType>(c.type), c.priority, {make(), make()}});
    proc.start();
    ASSERT_TRUE(wait_until([&] { return capture.text() == kLine; })) << capture.text();

    const MissionManager::Snapshot s = busy.mgr.snapshot();
    EXPECT_EQ(s.state, MissionState::RUNNING);
    EXPECT_EQ(s.current_mission, busy.a);
    EXPECT_EQ(s.queue, (MissionList{busy.b}));

    proc.navDoneEvent();  // later events are still applied
    EXPECT_TRUE(wait_until([&] { return busy.mgr.currentMission() == nullptr; }));
    EXPECT_EQ(busy.mgr.state(), MissionState::QUEUED);
    proc.stop();
    EXPECT_EQ(capture.text(), kLine);
  }
}

// Race: a second start() while the first worker runs must not launch another.
TEST(EventProcessorLifecycle, StartTwiceStartsOneWorker) {
  MissionManager mgr;
  // A first thread makes any runtime helper thread (ThreadSanitizer starts one)
  // exist before the baseline is taken.
  std::thread([] {}).join();
  const int before = thread_count();
  {
    EventProcessor proc(mgr);
    proc.start();
    proc.start();
    EXPECT_EQ(thread_count(), before + 1);
    proc.pauseEvent();
    EXPECT_TRUE(wait_until([&] { return mgr.state() == MissionState::PAUSED; }));
    proc.stop();
  }
  EXPECT_TRUE(wait_until([&] { return thread_count() == before; }));
}

// Race: stop() against a worker blocked in pop; a second stop() has nobody to join.
// stop() on a processor never started, and a second stop(), must not block; the
// bound only catches a hang.
TEST(EventProcessorLifecycle, StopTwiceOrNeverStartedReturnsAtOnce) {
  using Clock = std::chrono::steady_clock;
  MissionManager mgr;
  EventProcessor proc(mgr);
  const auto timed_stop = [&proc] {
    const auto t0 = Clock::now();
    proc.stop();
    return Clock::now() - t0;
  };
  EXPECT_LT(timed_stop(), std::chrono::seconds(1)) << "never started";
  EXPECT_LT(timed_stop(), std::chrono::seconds(1)) << "never started, again";
  proc.start();
  EXPECT_LT(timed_stop(), std::chrono::seconds(1)) << "running";
  EXPECT_LT(timed_stop(), std::chrono::seconds(1)) << "stopped";
}

// Race: events pushed while no worker runs must wait, then reach the next worker.
// Events wait in the bus until a worker runs: before the first start, and after a
// stop; a later start applies them, most urgent first.
TEST(EventProcessorLifecycle, QueuedEventsAppliedAfterStart) {
  MissionManager mgr;
  EventProcessor proc(mgr);
  robot_geometry_msgs::PoseStamped pose;
  pose.pose.position.x = 1.5;
  proc.goalEvent(pose);
  proc.pauseEvent();  // pushed second, applied first
  proc.stop();        // never started: the events stay queued
  EXPECT_EQ(mgr.state(), MissionState::IDLE);

  proc.start();
  ASSERT_TRUE(wait_until([&] { return mgr.queueSize() == 1; }));
  EXPECT_EQ(mgr.state(), MissionState::PAUSED);  // pause found IDLE; the submit kept PAUSED
  EXPECT_EQ(mgr.snapshot().queue.at(0)->goal.pose.position.x, 1.5);

  proc.stop();
  proc.resumeEvent();
  quiet_period();
  EXPECT_EQ(mgr.state(), MissionState::PAUSED);  // stopped: nothing applied

  proc.start();
  ASSERT_TRUE(wait_until([&] { return mgr.state() == MissionState::QUEUED; }));
  EXPECT_EQ(mgr.queueSize(), 1u);
}

// Race: both queued before the worker wakes; it must pop by priority, not arrival.
// A PAUSE and a RESUME queued together: resume (priority 2) is applied first and
// finds nothing paused, then the pause holds. A navigation report (priority 4)
// queued behind them marks the end and, being a report, keeps PAUSED.
TEST(EventProcessorOrdering, PauseAndResumeQueuedTogetherResumeFirst) {
  Busy busy;
  EventProcessor proc(busy.mgr);
  proc.pauseEvent();
  proc.resumeEvent();
  proc.navDoneEvent();
  proc.start();
  ASSERT_TRUE(wait_until([&] { return busy.mgr.currentMission() == nullptr; }));
  EXPECT_EQ(busy.mgr.state(), MissionState::PAUSED);
  EXPECT_EQ(busy.mgr.snapshot().queue, (MissionList{busy.b}));
}

// Race: the worker applies the empty submit while the test thread reads the manager.
// An order that converts to no missions is still submitted: the waiting queue is
// emptied, the running mission and the state are kept.
TEST(EventProcessorOrders, OrderWithoutMissionsStillEmptiesTheQueue) {
  robot_protocol_msgs::Order one_node;
  one_node.nodes.push_back({0, "N0", {}});
  struct Case {
    const char* name;
    robot_protocol_msgs::Order order;
  };
  const Case cases[] = {{"empty order", {}}, {"one node without actions", one_node}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Busy busy;
    EventProcessor proc(busy.mgr);
    proc.start();
    proc.orderEvent(c.order);
    ASSERT_TRUE(wait_until([&] { return busy.mgr.queueSize() == 0; }));
    EXPECT_EQ(busy.mgr.state(), MissionState::RUNNING);
    EXPECT_EQ(busy.mgr.currentMission(), busy.a);
  }
}

}  // namespace
