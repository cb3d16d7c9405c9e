// EventBus: priority order with arrival order among equals, the stopped bus,
// blocking pops released by push and stop, clear, and seeded random sequences
// against a model.

#include <gtest/gtest.h>

#include <atomic>
#include <climits>
#include <cstdint>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "mission_adapters/event_bus.hpp"
#include "test_support.hpp"

namespace {

using mission_adapters::Event;
using mission_adapters::EventBus;
using mission_adapters::EventType;
using mission_adapters::Mission;
using mission_adapters::MissionPtr;
using test_support::wait_until;

constexpr std::int32_t PRIORITY_FOR_RING = mission_adapters::PRIORITY_NAV;

// An event tagged through its one mission's sequenceId, so pops can be told apart.
Event tagged(std::int32_t priority, std::int32_t tag) {
  auto m = std::make_shared<Mission>();
  m->sequenceId = tag;
  return Event{EventType::SUBMIT_MISSIONS, priority, {m}};
}

std::int32_t tag_of(const Event& e) { return e.missions.at(0)->sequenceId; }

struct OrderCase {
  const char* name;
  std::vector<std::int32_t> priorities;  // pushed in this order; event k is tagged k
  std::vector<std::int32_t> popped;      // expected tags, in pop order
};

std::vector<OrderCase> order_cases() {
  std::vector<OrderCase> cases = {
      {"three priorities", {3, 1, 0}, {2, 1, 0}},
      {"all six priorities", {5, 3, 4, 1, 2, 0}, {5, 3, 4, 1, 2, 0}},
      // A plain heap pops four equals as A, C, B, D.
      {"four equal", {4, 4, 4, 4}, {0, 1, 2, 3}},
      // Five submissions queued before the worker wakes: the newest must be applied last.
      {"five equal", {5, 5, 5, 5, 5}, {0, 1, 2, 3, 4}},
      {"equals interleaved", {5, 0, 5, 0, 5, 0}, {1, 3, 5, 0, 2, 4}},
      {"signed extremes", {INT_MAX, -1, INT_MIN, 0, INT_MIN}, {2, 4, 1, 3, 0}},
  };
  // Many equals spread through a deep heap, so every sift path meets ties.
  OrderCase deep{"deep heap with ties", {}, {}};
  for (std::int32_t k = 0; k < 60; ++k) deep.priorities.push_back((k * 7) % 3);
  for (std::int32_t p = 0; p < 3; ++p) {
    for (std::int32_t k = 0; k < 60; ++k)
      if ((k * 7) % 3 == p) deep.popped.push_back(k);
  }
  cases.push_back(deep);
  return cases;
}

TEST(EventBusOrder, SmallestPriorityFirstArrivalOrderAmongEquals) {
  for (const OrderCase& c : order_cases()) {
    SCOPED_TRACE(c.name);
    EventBus bus;
    for (std::size_t k = 0; k < c.priorities.size(); ++k) {
      Event e = tagged(c.priorities[k], static_cast<std::int32_t>(k));
      // Both push forms feed the same order.
      if (k % 2 == 0) {
        bus.push(e);
      } else {
        bus.push(std::move(e));
      }
    }
    std::vector<std::int32_t> popped;
    Event out;
    while (!bus.empty()) {
      ASSERT_TRUE(bus.pop(out));
      popped.push_back(tag_of(out));
      EXPECT_EQ(out.priority, c.priorities[static_cast<std::size_t>(tag_of(out))]);
    }
    EXPECT_EQ(popped, c.popped);
  }
}

TEST(EventBusOrder, BothPushFormsHandOverTheSameMissions) {
  EventBus bus;
  Event copied = tagged(1, 7);
  bus.push(copied);
  ASSERT_EQ(copied.missions.size(), 1u);
  Event moved = tagged(2, 8);
  const MissionPtr moved_mission = moved.missions[0];
  bus.push(std::move(moved));

  Event out;
  ASSERT_TRUE(bus.pop(out));
  EXPECT_EQ(out.missions.at(0), copied.missions[0]);  // same mission, not a copy
  ASSERT_TRUE(bus.pop(out));
  EXPECT_EQ(out.missions.at(0), moved_mission);
}

// Seeded random pushes (both forms), pops, clears and stop/restart pairs against a
// model (a list kept in push order), with priorities inside and outside the
// per-priority rings, bursts deep enough to make the rings grow and wrap. After
// every step: the popped event is the model's oldest with the smallest priority,
// with its own type, run, missions and push number; the size agrees.
TEST(EventBusOrder, RandomSequencesMatchAModel) {
  const std::vector<std::int32_t> priorities = {INT_MIN, -7, -1, 0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 1000, INT_MAX};
  struct Queued {
    std::int32_t priority;
    std::uint64_t seq;
    std::int32_t tag;
  };
  for (const std::uint32_t seed : {1u, 2u, 3u, 4u, 5u, 6u, 7u, 8u}) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::mt19937 engine(seed);
    const auto rng = [&engine](std::size_t n) { return static_cast<std::size_t>(engine() % n); };
    // Seeds 1-4 draw from every priority; 5-8 nine times in ten from the rings' 0 to 7.
    const bool mostly_rings = seed > 4;
    EventBus bus;
    std::vector<Queued> model;
    std::uint64_t next_seq = 0;
    std::int32_t next_tag = 0;
    Event out;
    for (int step = 0; step < 4000; ++step) {
      const std::size_t r = rng(100);
      // Bursts: long runs of pushes, then long runs of pops.
      const bool pushing = (step / 200) % 2 == 0 ? r < 80 : r < 25;
      if (r == 99) {
        bus.clear();
        model.clear();
      } else if (r == 98) {
        bus.stop();
        ASSERT_FALSE(bus.pop(out));
        bus.restart();
      } else if (pushing) {
        const std::int32_t p = mostly_rings && rng(10) != 0 ? static_cast<std::int32_t>(rng(8))
                                                            : priorities[rng(priorities.size())];
        Event e = tagged(p, next_tag);
        e.type = static_cast<EventType>(next_tag % 8);
        e.run = static_cast<std::uint64_t>(next_tag) * 3;
        if (rng(2) == 0) {
          bus.push(e);
        } else {
          bus.push(std::move(e));
          EXPECT_TRUE(e.missions.empty());
        }
        model.push_back({p, next_seq++, next_tag++});
      } else if (!model.empty()) {
        std::size_t best = 0;
        for (std::size_t k = 1; k < model.size(); ++k)
          if (model[k].priority < model[best].priority) best = k;  // first among equals
        std::uint64_t seq = 0;
        ASSERT_TRUE(bus.pop(out, seq));
        ASSERT_EQ(out.missions.size(), 1u);
        ASSERT_EQ(tag_of(out), model[best].tag);
        EXPECT_EQ(out.priority, model[best].priority);
        EXPECT_EQ(seq, model[best].seq);
        EXPECT_EQ(out.type, static_cast<EventType>(model[best].tag % 8));
        EXPECT_EQ(out.run, static_cast<std::uint64_t>(model[best].tag) * 3);
        model.erase(model.begin() + static_cast<std::ptrdiff_t>(best));
      }
      ASSERT_EQ(bus.size(), model.size());
      ASSERT_EQ(bus.empty(), model.empty());
    }
  }
}

// The bus keeps no handle to a mission once its event is popped, and a pop
// releases the missions that out held before.
TEST(EventBusOrder, PopKeepsNoHandleToMissions) {
  for (const std::int32_t priority : {PRIORITY_FOR_RING, -5}) {
    SCOPED_TRACE("priority " + std::to_string(priority));
    EventBus bus;
    Event first = tagged(priority, 1);
    const std::weak_ptr<Mission> watched = first.missions[0];
    bus.push(std::move(first));
    bus.push(tagged(priority, 2));
    Event out;
    ASSERT_TRUE(bus.pop(out));
    EXPECT_FALSE(watched.expired());  // out holds it
    ASSERT_TRUE(bus.pop(out));
    EXPECT_EQ(tag_of(out), 2);
    EXPECT_TRUE(watched.expired());  // neither out nor the bus holds it now
  }
}

// pop on a stopped bus answers false at once and leaves out as it was, whether or
// not events are queued; the queued events stay.
TEST(EventBusStopped, PopAnswersFalseAndLeavesOutUntouched) {
  for (const int queued : {0, 3}) {
    SCOPED_TRACE("queued events: " + std::to_string(queued));
    EventBus bus;
    for (int k = 0; k < queued; ++k) bus.push(tagged(0, k));
    bus.stop();

    const MissionPtr sentinel = std::make_shared<Mission>();
    Event out{EventType::CANCEL, 42, {sentinel}};
    EXPECT_FALSE(bus.pop(out));
    EXPECT_FALSE(bus.pop(out));  // and again: the flag stays set
    EXPECT_EQ(out.type, EventType::CANCEL);
    EXPECT_EQ(out.priority, 42);
    ASSERT_EQ(out.missions.size(), 1u);
    EXPECT_EQ(out.missions[0], sentinel);
    EXPECT_EQ(bus.size(), static_cast<std::size_t>(queued));
  }
}

TEST(EventBusStopped, PushWhileStoppedIsKeptAndServedAfterRestart) {
  EventBus bus;
  bus.stop();
  bus.push(tagged(5, 0));
  bus.push(tagged(1, 1));
  bus.push(tagged(5, 2));
  EXPECT_FALSE(bus.empty());
  Event out;
  EXPECT_FALSE(bus.pop(out));

  bus.restart();
  std::vector<std::int32_t> popped;
  while (!bus.empty()) {
    ASSERT_TRUE(bus.pop(out));
    popped.push_back(tag_of(out));
  }
  EXPECT_EQ(popped, (std::vector<std::int32_t>{1, 0, 2}));

  // stop and restart may be repeated.
  bus.stop();
  bus.restart();
  bus.push(tagged(3, 9));
  ASSERT_TRUE(bus.pop(out));
  EXPECT_EQ(tag_of(out), 9);
}

// Race: a consumer waiting on the condition variable must be woken by a push from
// another thread, and a later wait must be released by stop().
TEST(EventBusBlocking, PopWokenByPushAndReleasedByStop) {
  EventBus bus;
  std::atomic<int> phase{0};  // 1: first pop returned true, 2: second returned false
  std::int32_t first_tag = -1;
  Event second_out{EventType::PAUSE, 77, {}};

  std::thread consumer([&] {
    Event out;
    if (bus.pop(out)) {
      first_tag = tag_of(out);
      phase.store(1);
    }
    if (!bus.pop(second_out)) phase.store(2);
  });

  // Give the consumer time to block first; the outcome does not depend on it.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(phase.load(), 0);
  bus.push(tagged(3, 5));
  EXPECT_TRUE(wait_until([&] { return phase.load() >= 1; }));

  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(phase.load(), 1);  // the second pop waits on the empty bus
  bus.stop();
  EXPECT_TRUE(wait_until([&] { return phase.load() == 2; }));
  if (phase.load() != 2) {  // do not hang the join if stop failed to release it
    bus.restart();
    bus.push(tagged(0, 0));
  }
  consumer.join();

  EXPECT_EQ(first_tag, 5);
  EXPECT_EQ(second_out.type, EventType::PAUSE);
  EXPECT_EQ(second_out.priority, 77);
}

// Race: stop() must wake every waiting consumer, not just one.
TEST(EventBusBlocking, StopReleasesEveryWaitingPop) {
  EventBus bus;
  constexpr int kConsumers = 4;
  std::atomic<int> released{0};
  std::vector<std::thread> consumers;
  for (int k = 0; k < kConsumers; ++k) {
    consumers.emplace_back([&] {
      Event out;
      if (!bus.pop(out)) released.fetch_add(1);
    });
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  bus.stop();
  EXPECT_TRUE(wait_until([&] { return released.load() == kConsumers; }));
  if (released.load() != kConsumers) {
    bus.restart();
    for (int k = 0; k < kConsumers; ++k) bus.push(tagged(0, k));
  }
  for (auto& t : consumers) t.join();
}

TEST(EventBusClear, EmptiesTheQueueAndReleasesMissions) {
  EventBus bus;
  EXPECT_TRUE(bus.empty());
  bus.clear();  // on an empty bus: nothing to do
  EXPECT_TRUE(bus.empty());

  Event e = tagged(2, 1);
  const std::weak_ptr<Mission> watched = e.missions[0];
  bus.push(std::move(e));
  bus.push(tagged(0, 2));
  EXPECT_FALSE(bus.empty());
  bus.clear();
  EXPECT_TRUE(bus.empty());
  EXPECT_TRUE(watched.expired());  // the bus held the last handle

  // The cleared events are gone for good: the next pop yields a new one.
  bus.push(tagged(4, 3));
  Event out;
  ASSERT_TRUE(bus.pop(out));
  EXPECT_EQ(tag_of(out), 3);
  EXPECT_TRUE(bus.empty());
}

}  // namespace
