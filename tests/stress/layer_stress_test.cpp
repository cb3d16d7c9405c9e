// Processor, executor and manager driven together from many threads: no deadlock,
// the manager's invariants hold throughout, operator holds are lifted only by the
// operator, and no mission outlives the objects.

#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "mission_adapters/mission_adapters.hpp"
#include "stress_support.hpp"

namespace {

namespace ma = mission_adapters;
using ma::MissionState;
using std::chrono::milliseconds;
using std::chrono::steady_clock;

constexpr int kProducers = 4;
constexpr auto kRunTime = milliseconds(2000);
constexpr auto kChaosWindow = milliseconds(60);
constexpr auto kHoldWindow = milliseconds(25);

// Weak handles to missions seen during the run, to prove they all end.
class SeenMissions {
  // mutex guards seen.
 public:
  void add(const ma::MissionPtr& m) {
    if (!m) return;
    std::lock_guard<std::mutex> lock(mutex);
    seen.emplace_back(m);
  }
  std::size_t size() const {
    std::lock_guard<std::mutex> lock(mutex);
    return seen.size();
  }
  std::size_t alive() const {
    std::lock_guard<std::mutex> lock(mutex);
    std::size_t n = 0;
    for (const auto& w : seen) n += w.expired() ? 0u : 1u;
    return n;
  }

 private:
  mutable std::mutex mutex;
  std::vector<std::weak_ptr<ma::Mission>> seen;
};

// What every single view of the manager must satisfy, whatever ran before: returns
// the broken rule, or an empty text. No null handle is ever submitted here.
std::string broken_invariant(const ma::MissionManager::Snapshot& s) {
  const bool idle_data = s.queue.empty() && !s.current_mission;
  switch (s.state) {
    case MissionState::IDLE:
    case MissionState::FAILED:
    case MissionState::CANCELLED:
      return idle_data ? "" : std::string(ma::to_string(s.state)) + " with missions left";
    case MissionState::QUEUED:
    case MissionState::EMERGENCY:
    case MissionState::CLEAR_EMERGENCY:
      return s.current_mission ? std::string(ma::to_string(s.state)) + " with a current mission" : "";
    case MissionState::RUNNING: return s.current_mission ? "" : "RUNNING without a current mission";
    case MissionState::PAUSED: return "";
    default: return std::string("entered ") + ma::to_string(s.state);
  }
}

robot_protocol_msgs::Order random_order(stress::Rng& rng, int serial) {
  robot_protocol_msgs::Order order;
  order.orderId = "order-" + std::to_string(serial);
  const auto nodes = static_cast<int>(rng.below(6));
  for (int i = 0; i < nodes; ++i) {
    robot_protocol_msgs::Node node;
    node.sequenceId = 2 * i;
    node.nodeId = "n" + std::to_string(i);
    if (rng.below(3) == 0) node.actions.push_back({i, "pick"});
    order.nodes.push_back(node);
    if (i + 1 < nodes) {
      robot_protocol_msgs::Edge edge;
      edge.sequenceId = 2 * i + 1;
      edge.edgeId = "e" + std::to_string(i);
      if (rng.below(4) == 0) edge.actions.push_back({100 + i, "beep"});
      order.edges.push_back(edge);
    }
  }
  return order;
}

robot_geometry_msgs::PoseStamped random_goal(stress::Rng& rng) {
  robot_geometry_msgs::PoseStamped pose;
  pose.pose.position.x = static_cast<double>(rng.below(1000)) / 10.0;
  pose.pose.position.y = -static_cast<double>(rng.below(1000)) / 10.0;
  return pose;
}

// Race: four producers push goals, orders, navigation reports and commands through
// the processor while its worker applies them, the executor polls and its callback
// reports back, and the main thread calls the manager directly and checks it.
TEST(LayerStress, EverythingAtOnceKeepsTheManagerSound) {
  stress::Watchdog dog("layer stress", stress::WATCHDOG_LIMIT);
  stress::LineCounter log_lines;
  stress::LiveMissions tracked;
  SeenMissions seen;

  auto manager = std::make_unique<ma::MissionManager>();
  auto processor = std::make_unique<ma::EventProcessor>(*manager);
  auto executor = std::make_unique<ma::MissionExecutor>(*manager);
  ma::MissionManager& mgr = *manager;
  ma::EventProcessor& proc = *processor;

  // Even epochs: chaos, every event allowed. Odd epochs: hold, producers send only
  // what must not lift PAUSED or EMERGENCY (goals, orders, reports, pause).
  std::atomic<std::uint32_t> epoch{0};
  std::array<std::atomic<std::uint32_t>, kProducers> acked{};
  std::atomic<bool> stop_producers{false};
  std::array<long, kProducers> pushed{};

  std::atomic<long> dispatched{0};
  stress::Rng callback_rng(99);  // used on the executor's worker only
  executor->setCallback([&](const ma::MissionPtr& m) {
    seen.add(m);
    dispatched.fetch_add(1);
    switch (callback_rng.below(8)) {
      case 0:
      case 1:
      case 2: proc.navDoneEvent(); break;
      case 3: proc.navFailedEvent(); break;
      case 4: mgr.onNavigationDone(); break;
      case 5: mgr.onNavigationFailed(); break;
      default: break;  // leaves it running until someone else reports
    }
  });

  stress::CoutCapture capture(&log_lines);
  processor->start();
  executor->start();

  std::vector<std::thread> producers;
  for (int p = 0; p < kProducers; ++p) {
    producers.emplace_back([&, p] {
      stress::Rng rng(static_cast<std::uint64_t>(p) + 7);
      long count = 0;
      std::int32_t serial = (p + 1) * 1000000;
      while (!stop_producers.load()) {
        const std::uint32_t e = epoch.load();
        const bool hold = (e & 1u) != 0;
        const std::uint32_t pick = rng.below(hold ? 6 : 11);
        switch (pick) {
          case 0: proc.goalEvent(random_goal(rng)); break;
          case 1: proc.orderEvent(random_order(rng, serial)); break;
          case 2:
            proc.pushEvent(ma::Event{ma::EventType::SUBMIT_MISSIONS,
                                     ma::PRIORITY_MISSION,
                                     {tracked.make(++serial), tracked.make(++serial)}});
            break;
          case 3: proc.navDoneEvent(); break;
          case 4: proc.navFailedEvent(); break;
          case 5: proc.pauseEvent(); break;
          case 6: proc.resumeEvent(); break;
          case 7: proc.cancelEvent(); break;
          case 8: proc.emergencyEvent(); break;
          case 9: proc.clearEmergencyEvent(); break;
          default: proc.resumeEvent(); break;
        }
        ++count;
        acked[static_cast<std::size_t>(p)].store(e);
        // Paced so that even a sanitized worker keeps up and the bus stays short.
        if (count % 2 == 0) std::this_thread::sleep_for(std::chrono::microseconds(40));
      }
      pushed[static_cast<std::size_t>(p)] = count;
    });
  }

  stress::Rng rng(3);
  long checks = 0;
  long direct_ops = 0;
  long holds = 0;
  long hold_checks = 0;
  long sentinels = 0;
  std::int32_t serial = 0;
  std::vector<std::string> violations;
  const auto record = [&](const std::string& what) {
    if (!what.empty() && violations.size() < 20) violations.push_back(what);
  };
  const auto check = [&] {
    const auto s = mgr.snapshot();
    ++checks;
    if (checks % 256 == 0) {
      seen.add(s.current_mission);
      for (const auto& m : s.queue) seen.add(m);
    }
    record(broken_invariant(s));
    return s;
  };
  // One direct call that never lifts a hold.
  const auto safe_op = [&] {
    switch (rng.below(10)) {
      case 0:
      case 1:
      case 2: mgr.submit({tracked.make(++serial)}); break;
      case 3: mgr.onNavigationDone(); break;
      case 4: mgr.onNavigationFailed(); break;
      case 5: mgr.pause(); break;
      default: seen.add(mgr.nextMission()); break;
    }
  };

  const auto run_end = steady_clock::now() + kRunTime;
  while (steady_clock::now() < run_end) {
    // Chaos: any direct operation, each followed by a check.
    const auto chaos_end = steady_clock::now() + kChaosWindow;
    while (steady_clock::now() < chaos_end) {
      // Lifting commands are weighted up so that the executor finds work to start.
      switch (rng.below(24)) {
        case 0:
        case 1: mgr.resume(); break;
        case 2:
        case 3: mgr.clearEmergency(); break;
        case 4: mgr.cancel(); break;
        case 5: mgr.emergency(); break;
        default: safe_op(); break;
      }
      ++direct_ops;
      check();
    }

    // Hold: wait until every producer has seen the hold epoch, then until the
    // worker has applied everything queued before it. A marker of an unknown type
    // at submission priority is applied only after every more urgent event and
    // every earlier submission, and it logs one line when it is.
    const std::uint32_t hold_epoch = epoch.fetch_add(1) + 1;
    for (auto& a : acked) {
      while (a.load() != hold_epoch) std::this_thread::yield();
    }
    const long lines_before = log_lines.lines();
    proc.pushEvent(ma::Event{static_cast<ma::EventType>(8), ma::PRIORITY_MISSION, {}});
    ++sentinels;
    while (log_lines.lines() == lines_before) std::this_thread::yield();

    const bool pause_hold = holds % 2 == 0;
    MissionState held = MissionState::EMERGENCY;
    if (pause_hold) {
      held = MissionState::PAUSED;
      bool paused = false;
      for (int attempt = 0; attempt < 1000 && !paused; ++attempt) {
        mgr.clearEmergency();
        mgr.submit({tracked.make(++serial)});
        mgr.pause();
        paused = mgr.state() == MissionState::PAUSED;
      }
      if (!paused) record("could not pause the manager in 1000 attempts");
    } else {
      mgr.emergency();
    }
    ++holds;
    const auto hold_end = steady_clock::now() + kHoldWindow;
    while (steady_clock::now() < hold_end) {
      safe_op();
      ++direct_ops;
      const auto s = check();
      ++hold_checks;
      if (s.state != held) {
        record(std::string("hold ") + ma::to_string(held) + " lifted to " + ma::to_string(s.state));
        break;
      }
    }
    if (pause_hold) {
      mgr.resume();
    } else {
      mgr.clearEmergency();
    }
    epoch.fetch_add(1);
  }

  stop_producers.store(true);
  for (auto& t : producers) t.join();
  // After the storm: once the worker has applied what is queued, one mission put in
  // directly must still reach the executor's callback (during the storm a mission
  // often ends before the executor's next poll, and an ended run is never handed out).
  const long lines_before_drain = log_lines.lines();
  proc.pushEvent(ma::Event{static_cast<ma::EventType>(8), ma::PRIORITY_MISSION, {}});
  ++sentinels;
  while (log_lines.lines() == lines_before_drain) std::this_thread::yield();
  const long dispatched_in_storm = dispatched.load();
  // The storm may end in EMERGENCY (a producer's last event), which cancel keeps
  // and which takes no submission: clear it first.
  mgr.clearEmergency();
  mgr.cancel();
  mgr.submit({tracked.make(++serial)});
  const auto settle_end = steady_clock::now() + milliseconds(2000);
  while (dispatched.load() == dispatched_in_storm && steady_clock::now() < settle_end)
    std::this_thread::sleep_for(milliseconds(1));
  executor->stop();
  processor->stop();
  check();

  long total_pushed = 0;
  for (long n : pushed) total_pushed += n;
  const std::size_t seen_total = seen.size();

  executor.reset();
  processor.reset();
  manager.reset();

  for (const auto& v : violations) ADD_FAILURE() << v;
  EXPECT_GE(holds, 2) << "both kinds of hold must have been checked";
  EXPECT_GT(hold_checks, 0);
  EXPECT_GT(dispatched.load(), dispatched_in_storm) << "the executor must still dispatch after the storm";
  EXPECT_GT(total_pushed, 0);
  EXPECT_EQ(log_lines.lines(), sentinels) << "only the markers may log";
  EXPECT_EQ(tracked.live(), 0) << "of " << tracked.made() << " missions made by the test";
  EXPECT_EQ(seen.alive(), 0u) << "of " << seen_total << " missions seen during the run";
  std::printf(
      "layer stress: %ld events pushed by %d producers, %ld direct calls, %ld snapshots checked, "
      "%ld holds (%ld hold checks), %ld dispatches (%ld in the storm), %ld tracked + %zu seen missions all "
      "released\n",
      total_pushed, kProducers, direct_ops, checks, holds, hold_checks, dispatched.load(),
      dispatched_in_storm, tracked.made(), seen_total);
}

}  // namespace
