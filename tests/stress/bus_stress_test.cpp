// Bus under many producers: nothing lost, nothing duplicated, and each producer's
// events of one priority come out in the order it pushed them.

#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <thread>
#include <vector>

#include "mission_adapters/event_bus.hpp"
#include "stress_support.hpp"

namespace {

using mission_adapters::Event;
using mission_adapters::EventBus;
using mission_adapters::EventType;

constexpr int kProducers = 8;
constexpr int kPerProducer = 50000;
constexpr int kTotal = kProducers * kPerProducer;
constexpr int kPriorities = 6;

// Race: eight threads push (by copy and by move) while one thread pops; the heap,
// its push counter and the wake-ups are all contended.
TEST(BusStress, EightProducersOneConsumerLoseNothingAndKeepOrder) {
  stress::Watchdog dog("bus stress", stress::WATCHDOG_LIMIT);
  EventBus bus;
  std::atomic<bool> go{false};

  // Filled by the consumer thread only; read after it is joined.
  std::vector<int> seen(kTotal, 0);
  // Ordering is judged per producer and priority, since a more urgent event may rightly overtake
  // an earlier one. Starting at -1 lets index 0 pass as the first event of its row.
  std::array<std::array<int, kPriorities>, kProducers> last_index{};
  for (auto& row : last_index) row.fill(-1);
  long malformed = 0;
  long reordered = 0;
  long failed_pops = 0;
  std::array<long, kPriorities> per_priority{};

  std::thread consumer([&] {
    Event e;
    for (int got = 0; got < kTotal; ++got) {
      if (!bus.pop(e)) {
        ++failed_pops;
        break;
      }
      // A malformed event still uses up one of the kTotal pops, and skipping it here keeps the
      // array indexing below in range.
      if (e.missions.size() != 1 || !e.missions[0] || e.priority < 0 || e.priority >= kPriorities) {
        ++malformed;
        continue;
      }
      const std::int32_t tag = e.missions[0]->sequenceId;
      if (tag < 0 || tag >= kTotal) {
        ++malformed;
        continue;
      }
      // Undoes the producer's p * kPerProducer + i: tag 123456 is producer 2, index 23456.
      const int producer = tag / kPerProducer;
      const int index = tag % kPerProducer;
      ++seen[static_cast<std::size_t>(tag)];
      ++per_priority[static_cast<std::size_t>(e.priority)];
      int& last = last_index[static_cast<std::size_t>(producer)][static_cast<std::size_t>(e.priority)];
      // Equality counts too, so a duplicate popped straight after its twin shows up here as well
      // as in seen.
      if (index <= last) ++reordered;
      last = index;
    }
  });

  std::vector<std::thread> producers;
  for (int p = 0; p < kProducers; ++p) {
    producers.emplace_back([&, p] {
      stress::Rng rng(static_cast<std::uint64_t>(p) + 1);
      while (!go.load()) std::this_thread::yield();
      for (int i = 0; i < kPerProducer; ++i) {
        auto mission = std::make_shared<mission_adapters::Mission>();
        mission->sequenceId = p * kPerProducer + i;
        Event e{EventType::SUBMIT_MISSIONS, static_cast<std::int32_t>(rng.below(kPriorities)), {mission}};
        // Even indexes push a copy and odd ones a move, so both overloads are mixed within each
        // producer's sequence.
        if (i % 2 == 0) {
          bus.push(e);
        } else {
          bus.push(std::move(e));
        }
      }
    });
  }
  // Producers spin on go until all of them exist, so their pushes overlap instead of the first
  // thread finishing early.
  go.store(true);
  for (auto& t : producers) t.join();
  // The join is what makes the consumer's plain counters and arrays readable here without a lock.
  consumer.join();

  EXPECT_EQ(failed_pops, 0);
  EXPECT_EQ(malformed, 0);
  EXPECT_EQ(reordered, 0) << "equal-priority events of one producer overtook each other";
  long lost = 0;
  long duplicated = 0;
  for (int count : seen) {
    // An event rejected as malformed never marks its tag, so it is also counted as lost. A tag
    // seen three times adds 2 to duplicated.
    if (count == 0) ++lost;
    if (count > 1) duplicated += count - 1;
  }
  EXPECT_EQ(lost, 0);
  EXPECT_EQ(duplicated, 0);
  EXPECT_TRUE(bus.empty());
  // A priority that was never drawn would leave its ordering check passing without having tested
  // anything.
  for (int prio = 0; prio < kPriorities; ++prio) {
    EXPECT_GT(per_priority[static_cast<std::size_t>(prio)], 0) << "priority " << prio << " never drawn";
  }
  std::printf("bus stress: %d events from %d producers moved, %ld lost, %ld duplicated, %ld reordered\n",
              kTotal, kProducers, lost, duplicated, reordered);
}

}  // namespace
