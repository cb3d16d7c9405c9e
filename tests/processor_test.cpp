// EventProcessor: unknown event kinds, the worker's start and stop, events queued
// across them, priority order of commands and the discarding of overtaken events,
// reports that name their run, and orders that yield no missions.

#include <gtest/gtest.h>

#include <dirent.h>

#include <chrono>
#include <climits>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "mission_adapters/event_processor.hpp"
#include "mission_adapters/mission_executor.hpp"
#include "mission_adapters/mission_manager.hpp"
#include "test_support.hpp"

namespace {

using mission_adapters::Dispatch;
using mission_adapters::Event;
using mission_adapters::EventProcessor;
using mission_adapters::EventType;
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
// A PAUSE and a RESUME queued together: resume (priority 2) is applied first, and
// the pause it overtook is discarded, not applied after it: the robot is not left
// paused. A navigation report (priority 4) queued behind them marks the end.
TEST(EventProcessorOrdering, PauseOvertakenByItsResumeIsDiscarded) {
  Busy busy;
  EventProcessor proc(busy.mgr);
  proc.pauseEvent();
  proc.resumeEvent();
  proc.navDoneEvent();
  proc.start();
  ASSERT_TRUE(wait_until([&] { return busy.mgr.currentMission() == nullptr; }));
  EXPECT_EQ(busy.mgr.state(), MissionState::QUEUED);
  EXPECT_EQ(busy.mgr.snapshot().queue, (MissionList{busy.b}));
}

// Events of a burst, and how a table row names them.
enum class Push { GOAL_A, GOAL_B, ORDER, DONE, FAILED, PAUSE, RESUME, CANCEL, EMERGENCY, CLEAR };

void push(EventProcessor& proc, Push p) {
  robot_geometry_msgs::PoseStamped pose;
  robot_protocol_msgs::Order order;
  order.nodes = {{0, "N0", {}}, {2, "N1", {{1, "pick"}}}, {4, "N2", {}}};
  order.edges = {{1, "E0", {}}, {3, "E1", {}}};
  switch (p) {
    case Push::GOAL_A: pose.pose.position.x = 1; return proc.goalEvent(pose);
    case Push::GOAL_B: pose.pose.position.x = 2; return proc.goalEvent(pose);
    case Push::ORDER: return proc.orderEvent(order);
    case Push::DONE: return proc.navDoneEvent();
    case Push::FAILED: return proc.navFailedEvent();
    case Push::PAUSE: return proc.pauseEvent();
    case Push::RESUME: return proc.resumeEvent();
    case Push::CANCEL: return proc.cancelEvent();
    case Push::EMERGENCY: return proc.emergencyEvent();
    case Push::CLEAR: return proc.clearEmergencyEvent();
  }
}

// "A", "B" (goals at x 1 and 2), "X" (the mission running before the burst), "O"
// (an order segment) or "-".
std::string name_of(const MissionPtr& m) {
  if (!m) return "-";
  if (m->type == mission_adapters::MissionType::ORDER_SEGMENT) return "O";
  if (m->goal.pose.position.x == 1) return "A";
  if (m->goal.pose.position.x == 2) return "B";
  if (m->goal.pose.position.x == 9) return "X";
  return "?";
}

// Waits until every event pushed so far has been applied: a marker of an unknown
// kind at the least urgent priority is popped only when nothing else is queued,
// and writes its log line after the events before it were applied.
class Settled {
 public:
  explicit Settled(EventProcessor& p) : proc(p) {}
  bool wait() {
    proc.pushEvent(Event{static_cast<EventType>(99), INT_MAX, {}});
    ++markers;
    return wait_until([&] { return count_lines() == markers; });
  }

 private:
  std::size_t count_lines() const {
    const std::string text = capture.text();
    std::size_t n = 0;
    for (std::size_t at = text.find("Unknown event type"); at != std::string::npos;
         at = text.find("Unknown event type", at + 1))
      ++n;
    return n;
  }
  EventProcessor& proc;
  CoutCapture capture;
  std::size_t markers = 0;
};

// Bursts pushed before start(), then applied: most urgent first, yet each ends as
// if applied in push order, because an applied command discards what it overtook.
// The executor is started once the burst is applied; "dispatched" is the mission it
// then hands out ("-" for none), from a manager that was IDLE, or RUNNING X.
TEST(EventProcessorOrdering, BurstsEndAsInPushOrder) {
  struct Row {
    bool x_running;
    std::vector<Push> burst;
    MissionState state;
    const char* dispatched;
  };
  using P = Push;
  using S = MissionState;
  // clang-format off
  const Row rows[] = {
    {false, {P::PAUSE, P::RESUME},                         S::IDLE,            "-"},
    {false, {P::RESUME, P::PAUSE},                         S::PAUSED,          "-"},
    {false, {P::GOAL_A, P::CANCEL},                        S::CANCELLED,       "-"},
    {false, {P::ORDER, P::CANCEL},                         S::CANCELLED,       "-"},
    {false, {P::CANCEL, P::GOAL_A},                        S::RUNNING,         "A"},
    {false, {P::GOAL_A, P::CANCEL, P::GOAL_B},             S::RUNNING,         "B"},
    {false, {P::GOAL_A, P::PAUSE},                         S::PAUSED,          "-"},
    {false, {P::PAUSE, P::GOAL_A, P::RESUME},              S::RUNNING,         "A"},
    {false, {P::PAUSE, P::CANCEL, P::RESUME},              S::CANCELLED,       "-"},
    {false, {P::CANCEL, P::PAUSE, P::GOAL_A},              S::PAUSED,          "-"},
    {false, {P::ORDER, P::EMERGENCY, P::CLEAR},            S::CLEAR_EMERGENCY, "-"},
    {false, {P::EMERGENCY, P::GOAL_A},                     S::EMERGENCY,       "-"},
    {false, {P::EMERGENCY, P::GOAL_A, P::CLEAR},           S::CLEAR_EMERGENCY, "-"},
    {false, {P::GOAL_A, P::EMERGENCY, P::CLEAR, P::GOAL_B}, S::RUNNING,        "B"},
    {false, {P::CLEAR, P::EMERGENCY},                      S::EMERGENCY,       "-"},
    {false, {P::EMERGENCY, P::CLEAR, P::PAUSE},            S::PAUSED,          "-"},
    {true,  {P::PAUSE, P::RESUME},                         S::RUNNING,         "X"},
    {true,  {P::DONE, P::CANCEL},                          S::CANCELLED,       "-"},
    {true,  {P::FAILED, P::EMERGENCY, P::CLEAR},           S::CLEAR_EMERGENCY, "-"},
    {true,  {P::GOAL_A, P::DONE, P::EMERGENCY, P::CLEAR},  S::CLEAR_EMERGENCY, "-"},
    {true,  {P::GOAL_A, P::DONE},                          S::RUNNING,         "A"},
  };
  // clang-format on
  for (const Row& row : rows) {
    std::string trace = row.x_running ? "X running:" : "idle:";
    static const char* const kNames[] = {"goalA", "goalB",  "order",  "done",      "failed",
                                         "pause", "resume", "cancel", "emergency", "clear"};
    for (const Push p : row.burst) trace += std::string(" ") + kNames[static_cast<int>(p)];
    SCOPED_TRACE(trace);
    MissionManager mgr;
    if (row.x_running) {
      const MissionPtr x = make();
      x->goal.pose.position.x = 9;
      mgr.submit({x});
      mgr.nextMission();
    }
    EventProcessor proc(mgr);
    Settled settled(proc);
    for (const Push p : row.burst) push(proc, p);
    proc.start();
    ASSERT_TRUE(settled.wait());

    Recorder seen;
    MissionExecutor exec(mgr);
    exec.setCallback([&](const MissionPtr& m) { seen.add(m); });
    exec.start();
    if (std::string(row.dispatched) != "-") {
      EXPECT_TRUE(wait_until([&] { return seen.size() == 1; }));
    }
    quiet_period();
    exec.stop();
    std::string dispatched;
    for (const MissionPtr& m : seen.list()) dispatched += name_of(m);
    EXPECT_EQ(dispatched.empty() ? "-" : dispatched, row.dispatched);
    EXPECT_EQ(mgr.state(), row.state);
    proc.stop();
  }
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

// Race: the test thread pushes back to back while the running worker pops, so the
// worker may apply the first event before the second is pushed, or both in
// priority order. Either way the outcome is that of push order, in every trial.
TEST(EventProcessorOrdering, BackToBackOnARunningWorker) {
  struct Case {
    const char* name;
    std::vector<Push> pushes;
    MissionState state;
    std::size_t waiting;
  };
  const Case cases[] = {
      {"pause, resume", {Push::PAUSE, Push::RESUME}, MissionState::IDLE, 0},
      {"goal, cancel", {Push::GOAL_A, Push::CANCEL}, MissionState::CANCELLED, 0},
      {"goal, emergency, clear",
       {Push::GOAL_A, Push::EMERGENCY, Push::CLEAR},
       MissionState::CLEAR_EMERGENCY,
       0},
      {"cancel, goal", {Push::CANCEL, Push::GOAL_A}, MissionState::QUEUED, 1},
  };
  constexpr int kTrials = 200;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    MissionManager mgr;
    EventProcessor proc(mgr);
    Settled settled(proc);
    proc.start();
    int wrong = 0;
    for (int trial = 0; trial < kTrials; ++trial) {
      for (const Push p : c.pushes) push(proc, p);
      ASSERT_TRUE(settled.wait());
      if (mgr.state() != c.state || mgr.queueSize() != c.waiting) ++wrong;
    }
    EXPECT_EQ(wrong, 0) << "of " << kTrials << " trials";
    proc.stop();
  }
}

// Race: a late report about an old run reaches the worker after the executor has
// handed out the next run. Submit A, take it, cancel, submit C1 and C2, take C1:
// A's late failure, naming A's run, changes nothing; C1's own report still acts.
TEST(EventProcessorReports, LateReportAboutAnOldRunChangesNothing) {
  MissionManager mgr;
  EventProcessor proc(mgr);
  MissionExecutor exec(mgr);
  std::mutex runs_mutex;
  std::vector<Dispatch> given;
  exec.setDispatchCallback([&](const Dispatch& d) {
    std::lock_guard<std::mutex> lock(runs_mutex);
    given.push_back(d);
  });
  const auto given_count = [&] {
    std::lock_guard<std::mutex> lock(runs_mutex);
    return given.size();
  };
  const MissionPtr a = make(), c1 = make(), c2 = make();
  Settled settled(proc);
  proc.start();
  exec.start();
  proc.pushEvent(Event{EventType::SUBMIT_MISSIONS, mission_adapters::PRIORITY_MISSION, {a}});
  ASSERT_TRUE(wait_until([&] { return given_count() == 1; }));
  proc.cancelEvent();
  ASSERT_TRUE(wait_until([&] { return mgr.state() == MissionState::CANCELLED; }));
  proc.pushEvent(Event{EventType::SUBMIT_MISSIONS, mission_adapters::PRIORITY_MISSION, {c1, c2}});
  ASSERT_TRUE(wait_until([&] { return given_count() == 2; }));
  exec.stop();
  std::vector<Dispatch> runs;
  {
    std::lock_guard<std::mutex> lock(runs_mutex);
    runs = given;
  }
  ASSERT_EQ(runs[0].mission, a);
  ASSERT_EQ(runs[1].mission, c1);

  proc.navFailedEvent(runs[0].run);
  proc.navDoneEvent(runs[0].run);
  ASSERT_TRUE(settled.wait());
  MissionManager::Snapshot s = mgr.snapshot();
  EXPECT_EQ(s.state, MissionState::RUNNING);
  EXPECT_EQ(s.current_mission, c1);
  EXPECT_EQ(s.queue, (MissionList{c2}));

  proc.navDoneEvent(runs[1].run);
  ASSERT_TRUE(settled.wait());
  s = mgr.snapshot();
  EXPECT_EQ(s.state, MissionState::QUEUED);
  EXPECT_EQ(s.current_mission, nullptr);
  EXPECT_EQ(s.queue, (MissionList{c2}));
  proc.stop();
}

}  // namespace
