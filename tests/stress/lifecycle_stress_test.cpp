// Worker life under load: start/stop cycles with events in flight lose and repeat
// nothing, and processors and executors destroyed while running release everything.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <limits>
#include <memory>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "mission_adapters/mission_adapters.hpp"
#include "stress_support.hpp"

namespace {

namespace ma = mission_adapters;

constexpr int kCycles = 1000;
constexpr int kRounds = 200;
constexpr auto kUnknownType = static_cast<ma::EventType>(8);

// Race: a producer keeps pushing while the owner starts and stops both workers a
// thousand times; stop() must leave unapplied events queued (never drop or replay
// them) and the executor must not dispatch a mission twice across restarts.
TEST(LifecycleStress, StartStopCyclesWithEventsInFlight) {
  stress::Watchdog dog("start/stop cycles", stress::WATCHDOG_LIMIT);
  stress::LineCounter log_lines;
  stress::LiveMissions tracked;
  long markers = 0;
  long dispatches = 0;
  long redispatched = 0;
  {
    ma::MissionManager manager;
    ma::EventProcessor processor(manager);
    ma::MissionExecutor executor(manager);
    std::mutex dispatch_mutex;  // guards dispatched_ids, dispatches and redispatched
    std::set<std::int32_t> dispatched_ids;
    executor.setCallback([&](const ma::MissionPtr& m) {
      {
        std::lock_guard<std::mutex> lock(dispatch_mutex);
        ++dispatches;
        if (m && !dispatched_ids.insert(m->sequenceId).second) ++redispatched;
        if (dispatches % 4 != 0) return;  // most stay current across restarts
      }
      manager.onNavigationDone();
    });

    stress::CoutCapture capture(&log_lines);
    std::atomic<bool> stop{false};
    std::thread producer([&] {
      stress::Rng rng(5);
      std::int32_t serial = 0;
      for (long n = 1; !stop.load(); ++n) {
        switch (rng.below(6)) {
          case 0:
          case 1:
            // A marker at a random priority: each one applied logs exactly one line.
            processor.pushEvent(ma::Event{kUnknownType, static_cast<std::int32_t>(rng.below(6)), {}});
            ++markers;
            break;
          case 2:
            processor.pushEvent(ma::Event{ma::EventType::SUBMIT_MISSIONS,
                                          ma::PRIORITY_MISSION,
                                          {tracked.make(++serial), tracked.make(++serial)}});
            break;
          case 3: processor.navDoneEvent(); break;
          case 4: processor.cancelEvent(); break;
          default: processor.resumeEvent(); break;
        }
        if (n % 64 == 0) std::this_thread::sleep_for(std::chrono::microseconds(20));
      }
    });

    for (int cycle = 0; cycle < kCycles; ++cycle) {
      // Work for the executor's first poll, whatever the backlog on the bus.
      manager.submit({tracked.make(-1 - cycle)});
      processor.start();
      executor.start();
      if (cycle % 3 == 0) {
        processor.start();  // a second start must not add a worker
        executor.start();
      }
      if (cycle % 5 == 0) std::this_thread::sleep_for(std::chrono::microseconds(200));
      if (cycle % 2 == 0) {
        executor.stop();
        processor.stop();
      } else {
        processor.stop();
        executor.stop();
      }
      if (cycle % 7 == 0) processor.stop();  // stopping twice returns at once
    }
    stop.store(true);
    producer.join();

    // Drain: the least urgent marker is applied only after everything queued before it.
    processor.pushEvent(ma::Event{kUnknownType, std::numeric_limits<std::int32_t>::max(), {}});
    ++markers;
    processor.start();
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (log_lines.lines() < markers && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    processor.stop();
  }
  EXPECT_EQ(log_lines.lines(), markers) << "markers lost or applied twice";
  EXPECT_GT(markers, kCycles);
  EXPECT_EQ(redispatched, 0) << "a mission reached the callback twice";
  EXPECT_GT(dispatches, 0);
  EXPECT_EQ(tracked.live(), 0);
  std::printf(
      "start/stop cycles: %d cycles, %ld markers pushed and %ld applied, %ld dispatches, %ld "
      "redispatched, %ld missions made, %ld alive\n",
      kCycles, markers, log_lines.lines(), dispatches, redispatched, tracked.made(), tracked.live());
}

// Race: producers fill the bus, then processor and executor are destroyed while
// their workers still run (in both orders); queued events and the executor's
// records must be released with them.
TEST(LifecycleStress, DestroyedWhileRunning) {
  stress::Watchdog dog("destruction while running", stress::WATCHDOG_LIMIT);
  stress::LiveMissions tracked;
  long leaked_rounds = 0;
  long events = 0;
  for (int round = 0; round < kRounds; ++round) {
    {
      auto manager = std::make_unique<ma::MissionManager>();
      auto processor = std::make_unique<ma::EventProcessor>(*manager);
      auto executor = std::make_unique<ma::MissionExecutor>(*manager);
      ma::MissionManager& mgr = *manager;
      executor->setCallback([&mgr](const ma::MissionPtr&) { mgr.onNavigationDone(); });
      processor->start();
      executor->start();

      std::vector<std::thread> producers;
      std::atomic<long> pushed{0};
      for (int p = 0; p < 2; ++p) {
        producers.emplace_back([&, p] {
          stress::Rng rng(static_cast<std::uint64_t>(round * 2 + p));
          for (int i = 0; i < 200; ++i) {
            switch (rng.below(4)) {
              case 0:
              case 1:
                processor->pushEvent(ma::Event{ma::EventType::SUBMIT_MISSIONS,
                                               ma::PRIORITY_MISSION,
                                               {tracked.make(i), tracked.make(i + 1)}});
                break;
              case 2: processor->navDoneEvent(); break;
              default: processor->cancelEvent(); break;
            }
            pushed.fetch_add(1);
          }
        });
      }
      for (auto& t : producers) t.join();
      events += pushed.load();
      if (round % 2 == 0) {
        executor.reset();
        processor.reset();
      } else {
        processor.reset();
        executor.reset();
      }
      manager.reset();
    }
    if (tracked.live() != 0) ++leaked_rounds;
  }
  EXPECT_EQ(leaked_rounds, 0);
  EXPECT_EQ(tracked.live(), 0);
  std::printf("destruction while running: %d rounds, %ld events pushed, %ld missions made, %ld alive\n",
              kRounds, events, tracked.made(), tracked.live());
}

}  // namespace
