// EventBus: priority order with arrival order among equals, the stopped bus,
// blocking pops released by push and stop, and clear.

#include <gtest/gtest.h>

#include <atomic>
#include <climits>
#include <cstdint>
#include <memory>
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
