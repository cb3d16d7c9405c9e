// A whole mission layer wired to a simulated robot.
//
// The executor hands each newly started mission to a simulated navigation that
// "drives" it for a time growing with its number of edges and then reports done,
// or failed on a seeded chance, through the processor's events. A second thread
// plays an operator who pauses, resumes, submits a new order, raises and clears an
// emergency and sends a goal. A third samples the manager's state. Every line of
// the timeline carries the time since start and who wrote it.
//
// Usage: simulated_robot [seed]    (default seed 12; the seed picks which drives fail,
// a quarter of them on average)
// Ends on its own after about four seconds; exit status 0 once the robot settled.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "mission_adapters/mission_adapters.hpp"

namespace {

using mission_adapters::EventProcessor;
using mission_adapters::MissionExecutor;
using mission_adapters::MissionManager;
using mission_adapters::MissionPtr;
using mission_adapters::MissionState;
using mission_adapters::MissionType;
using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// Serialises whole lines from every thread onto std::cout.
class Timeline {
  // mutex guards the writes to std::cout.
 public:
  // Thread-safe. Blocks only while another line is written.
  void line(const char* who, const std::string& what) {
    const double t = std::chrono::duration<double>(Clock::now() - start).count();
    char stamp[32];
    std::snprintf(stamp, sizeof stamp, "[%6.3f s] %-9s ", t, who);
    std::lock_guard<std::mutex> lock(mutex);
    std::cout << stamp << what << '\n';
  }

  // Sleeps until `at` after the start. Thread-safe.
  void sleep_until(milliseconds at) const { std::this_thread::sleep_until(start + at); }

 private:
  const Clock::time_point start = Clock::now();
  std::mutex mutex;
};

std::string describe(const MissionPtr& m) {
  if (!m) return "(none)";
  if (m->type == MissionType::SIMPLE_GOAL) {
    char text[96];
    std::snprintf(text, sizeof text, "goal (%.1f, %.1f) in %s", m->goal.pose.position.x,
                  m->goal.pose.position.y, m->goal.frame_id.c_str());
    return text;
  }
  std::string text = m->nodes.front().nodeId + " -> " + m->nodes.back().nodeId + " (" +
                     std::to_string(m->edges.size()) + (m->edges.size() == 1 ? " edge" : " edges");
  for (const auto& a : m->actions) text += ", " + a.actionType + "@" + std::to_string(a.sequenceId);
  return text + ")";
}

// Nodes named <prefix>0 .. <prefix>n-1, node i with sequenceId 2i and edge j with
// 2j+1; `actions` lists (node index, action type) pairs.
robot_protocol_msgs::Order make_order(const std::string& prefix, int nodes,
                                      const std::vector<std::pair<int, std::string>>& actions) {
  robot_protocol_msgs::Order order;
  order.orderId = "order-" + prefix;
  std::int32_t action_id = 1;
  for (int i = 0; i < nodes; ++i) {
    robot_protocol_msgs::Node node;
    node.sequenceId = 2 * i;
    node.nodeId = prefix + std::to_string(i);
    for (const auto& [at, type] : actions) {
      if (at == i) node.actions.push_back({action_id++, type});
    }
    if (i + 1 < nodes) order.edges.push_back({2 * i + 1, node.nodeId + "-" + std::to_string(i + 1), {}});
    order.nodes.push_back(std::move(node));
  }
  return order;
}

// The robot's navigation. drive() takes a mission from the executor's callback and
// returns at once; the navigation's own thread drives it in 10 ms steps, holds while
// the manager is PAUSED, gives it up as soon as the manager no longer runs it
// (cancel, emergency, failure), and otherwise reports done or failed through the
// processor. It never holds its lock while calling the manager or the processor.
class SimNavigation {
  // mutex guards pending, busy and quit; wake waits on them.
 public:
  struct Tally {
    int done = 0;
    int failed = 0;
    int abandoned = 0;
  };

  SimNavigation(MissionManager& manager, EventProcessor& processor, Timeline& timeline, unsigned seed)
      : manager_(manager), processor_(processor), timeline_(timeline), random_(seed) {}
  SimNavigation(const SimNavigation&) = delete;
  SimNavigation& operator=(const SimNavigation&) = delete;
  ~SimNavigation() { stop(); }

  // Not thread-safe against stop(). Does not block.
  void start() {
    worker_ = std::thread([this] { run(); });
  }

  // Ends the drive in progress without a report and joins. Not thread-safe
  // against start(). Blocks for up to one step.
  void stop() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      quit_ = true;
    }
    wake_.notify_all();
    if (worker_.joinable()) worker_.join();
  }

  // Starts driving m, giving up any drive in progress. Thread-safe. Does not block.
  void drive(MissionPtr m) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      pending_ = std::move(m);
      busy_ = true;
    }
    wake_.notify_all();
  }

  // True when nothing is being driven or waiting to be. Thread-safe. Does not block.
  bool idle() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return !busy_;
  }

  // Counts as of the call. Not thread-safe: call after stop().
  Tally tally() const { return tally_; }

 private:
  static constexpr double FAIL_CHANCE = 0.25;

  static milliseconds drive_time(const MissionPtr& m) {
    if (m->type == MissionType::SIMPLE_GOAL) return milliseconds(300);
    return milliseconds(100 + 150 * static_cast<int>(m->edges.size()));
  }

  // Waits for the next mission; null once stop() was called.
  MissionPtr next() {
    std::unique_lock<std::mutex> lock(mutex_);
    wake_.wait(lock, [this] { return quit_ || pending_ != nullptr; });
    if (quit_) return nullptr;
    return std::move(pending_);
  }

  // Called without the lock. True when a newer mission arrived or stop() was called.
  bool interrupted() {
    std::lock_guard<std::mutex> lock(mutex_);
    return quit_ || pending_ != nullptr;
  }

  void run() {
    std::bernoulli_distribution fails(FAIL_CHANCE);
    while (MissionPtr m = next()) {
      const milliseconds total = drive_time(m);
      timeline_.line("nav", "driving " + describe(m) + " for " + std::to_string(total.count()) + " ms");
      milliseconds driven{0};
      bool holding = false;
      bool gave_up = false;
      while (driven < total) {
        std::this_thread::sleep_for(milliseconds(10));
        if (interrupted()) {
          gave_up = true;
          break;
        }
        const auto snap = manager_.snapshot();
        if (snap.current_mission != m) {
          timeline_.line("nav", "gave up " + describe(m) + ": the manager dropped it (" +
                                    mission_adapters::to_string(snap.state) + ")");
          ++tally_.abandoned;
          gave_up = true;
          break;
        }
        if (snap.state == MissionState::PAUSED) {
          if (!holding) timeline_.line("nav", "holding at " + std::to_string(driven.count()) + " ms");
          holding = true;
          continue;
        }
        if (holding) timeline_.line("nav", "moving again");
        holding = false;
        driven += milliseconds(10);
      }
      if (!gave_up) {
        if (fails(random_)) {
          timeline_.line("nav", "FAILED " + describe(m) + " -> navFailedEvent");
          ++tally_.failed;
          processor_.navFailedEvent();
        } else {
          timeline_.line("nav", "arrived: " + describe(m) + " -> navDoneEvent");
          ++tally_.done;
          processor_.navDoneEvent();
        }
      }
      std::lock_guard<std::mutex> lock(mutex_);
      busy_ = pending_ != nullptr;
    }
  }

  MissionManager& manager_;
  EventProcessor& processor_;
  Timeline& timeline_;
  std::mt19937 random_;  // navigation thread only
  Tally tally_;          // navigation thread only until stop()
  mutable std::mutex mutex_;
  std::condition_variable wake_;
  MissionPtr pending_;
  bool busy_ = false;
  bool quit_ = false;
  std::thread worker_;
};

// Samples the manager every 5 ms and writes each change of state. Short-lived
// states can slip between two samples; the manager has no change notification.
class StateWatcher {
 public:
  StateWatcher(const MissionManager& manager, Timeline& timeline) : manager_(manager), timeline_(timeline) {}
  StateWatcher(const StateWatcher&) = delete;
  StateWatcher& operator=(const StateWatcher&) = delete;
  ~StateWatcher() { stop(); }

  // Not thread-safe against stop(). Does not block.
  void start() {
    running_ = true;
    worker_ = std::thread([this] { run(); });
  }
  // Not thread-safe against start(). Blocks for up to one sample.
  void stop() {
    running_ = false;
    if (worker_.joinable()) worker_.join();
  }

 private:
  void run() {
    MissionState last = manager_.state();
    timeline_.line("state", mission_adapters::to_string(last));
    while (running_) {
      std::this_thread::sleep_for(milliseconds(5));
      const auto snap = manager_.snapshot();
      if (snap.state == last) continue;
      timeline_.line("state", std::string(mission_adapters::to_string(last)) + " -> " +
                                  mission_adapters::to_string(snap.state) +
                                  "   current: " + describe(snap.current_mission) + ", " +
                                  std::to_string(snap.queue.size()) + " waiting");
      last = snap.state;
    }
  }

  const MissionManager& manager_;
  Timeline& timeline_;
  std::atomic<bool> running_{false};
  std::thread worker_;
};

void operator_script(EventProcessor& processor, Timeline& timeline) {
  timeline.sleep_until(milliseconds(250));
  timeline.line("operator", "pause");
  processor.pauseEvent();

  timeline.sleep_until(milliseconds(600));
  timeline.line("operator", "resume");
  processor.resumeEvent();

  timeline.sleep_until(milliseconds(1100));
  const auto order_b = make_order("B", 5, {{3, "startCharging"}});
  timeline.line("operator", "new order " + order_b.orderId + " (replaces the waiting missions)");
  processor.orderEvent(order_b);

  timeline.sleep_until(milliseconds(1600));
  timeline.line("operator", "EMERGENCY STOP");
  processor.emergencyEvent();

  timeline.sleep_until(milliseconds(2000));
  timeline.line("operator", "clear emergency");
  processor.clearEmergencyEvent();

  timeline.sleep_until(milliseconds(2200));
  robot_geometry_msgs::PoseStamped dock;
  dock.pose.position.x = 5.0;
  dock.pose.position.y = 2.0;
  timeline.line("operator", "goal (5.0, 2.0): back to the dock");
  processor.goalEvent(dock);

  timeline.sleep_until(milliseconds(2800));
  const auto order_c = make_order("C", 4, {{1, "lift"}});
  timeline.line("operator", "new order " + order_c.orderId);
  processor.orderEvent(order_c);
}

}  // namespace

int main(int argc, char** argv) {
  unsigned seed = 12;  // with it the goal after the emergency fails and order C recovers
  if (argc > 2 || (argc == 2 && std::string(argv[1]).find_first_not_of("0123456789") != std::string::npos)) {
    std::cerr << "usage: simulated_robot [seed]\n";
    return 2;
  }
  if (argc == 2) seed = static_cast<unsigned>(std::strtoul(argv[1], nullptr, 10));

  Timeline timeline;
  // The manager is created first and outlives everything that borrows it.
  MissionManager manager;
  EventProcessor processor(manager);
  MissionExecutor executor(manager);
  SimNavigation navigation(manager, processor, timeline, seed);
  StateWatcher watcher(manager, timeline);

  int dispatched = 0;  // executor thread only until executor.stop()
  executor.setCallback([&](const MissionPtr& m) {
    ++dispatched;
    timeline.line("dispatch", describe(m));
    navigation.drive(m);
  });

  watcher.start();
  navigation.start();
  processor.start();
  executor.start();

  const auto order_a = make_order("A", 7, {{2, "pick"}, {4, "drop"}});
  timeline.line("producer", "order " + order_a.orderId + ": " + std::to_string(order_a.nodes.size()) +
                                " nodes, " + std::to_string(order_a.edges.size()) + " edges");
  processor.orderEvent(order_a);

  std::thread operator_thread([&] { operator_script(processor, timeline); });
  operator_thread.join();

  // Settled: no mission current or waiting and the navigation idle, for longer than
  // an executor poll and the processor's reaction. Give up after a deadline.
  const auto deadline = Clock::now() + std::chrono::seconds(8);
  auto quiet_since = Clock::now();
  bool settled = false;
  while (!settled && Clock::now() < deadline) {
    std::this_thread::sleep_for(milliseconds(20));
    if (manager.hasMission() || !navigation.idle()) quiet_since = Clock::now();
    settled = Clock::now() - quiet_since > milliseconds(250);
  }

  // Owner's thread, reverse order of creation; the callback never stops anything.
  executor.stop();
  processor.stop();
  navigation.stop();
  watcher.stop();

  const auto tally = navigation.tally();
  timeline.line("summary", std::to_string(dispatched) + " dispatched, " + std::to_string(tally.done) +
                               " arrived, " + std::to_string(tally.failed) + " failed, " +
                               std::to_string(tally.abandoned) + " given up; final state " +
                               mission_adapters::to_string(manager.state()) +
                               (settled ? "" : " (NOT settled)"));
  return settled ? 0 : 1;
}
