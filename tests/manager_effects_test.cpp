// MissionManager data effects across sequences of operations (which handles are
// kept, replaced or released), null handles, and the text form of states.

#include <gtest/gtest.h>

#include <climits>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "mission_adapters/mission_manager.hpp"

namespace {

using mission_adapters::Mission;
using mission_adapters::MissionList;
using mission_adapters::MissionManager;
using mission_adapters::MissionPtr;
using mission_adapters::MissionState;

MissionPtr make() { return std::make_shared<Mission>(); }

// A running mission survives any number of submits; each submit replaces what was
// waiting (the discarded missions are released, not kept behind), and the running
// mission is handed out until it is reported done.
TEST(MissionManagerEffects, SubmitReplacesWaitingNeverTheRunningMission) {
  for (const bool paused : {false, true}) {
    SCOPED_TRACE(paused ? "paused while running" : "running");
    MissionManager mgr;
    MissionPtr running = make();
    MissionPtr first_waiting = make();
    mgr.submit({running, first_waiting});
    ASSERT_EQ(mgr.nextMission(), running);
    if (paused) mgr.pause();

    const std::weak_ptr<Mission> discarded = first_waiting;
    first_waiting.reset();
    const MissionPtr x = make(), y = make(), z = make();
    mgr.submit({x, y});
    EXPECT_TRUE(discarded.expired());  // replaced, not kept behind the new list
    mgr.submit({z});
    mgr.submit({y, x});

    const MissionManager::Snapshot s = mgr.snapshot();
    EXPECT_EQ(s.state, paused ? MissionState::PAUSED : MissionState::RUNNING);
    EXPECT_EQ(s.current_mission, running);
    EXPECT_EQ(s.queue, (MissionList{y, x}));

    if (paused) mgr.resume();
    EXPECT_EQ(mgr.nextMission(), running);
    mgr.onNavigationDone();
    EXPECT_EQ(mgr.nextMission(), y);
    mgr.onNavigationDone();
    EXPECT_EQ(mgr.nextMission(), x);
    mgr.onNavigationDone();
    EXPECT_EQ(mgr.nextMission(), nullptr);
    EXPECT_EQ(mgr.state(), MissionState::IDLE);
  }
}

// The manager keeps the caller's handles, not copies, and drops its shares when it
// lets go of a mission; the caller's list is left as it was.
TEST(MissionManagerEffects, HandlesAreSharedAndReleased) {
  MissionManager mgr;
  MissionList list = {make(), make()};
  const MissionList original = list;
  mgr.submit(list);
  EXPECT_EQ(list, original);
  EXPECT_EQ(list[0].use_count(), 3);  // list, original, queue

  const MissionPtr taken = mgr.nextMission();
  EXPECT_EQ(taken, list[0]);
  EXPECT_EQ(list[0].use_count(), 4);  // the queue's share moved to current_mission, plus taken
  mgr.onNavigationDone();
  EXPECT_EQ(list[0].use_count(), 3);  // current_mission dropped, the caller's share lives on
  mgr.cancel();
  EXPECT_EQ(list[1].use_count(), 2);  // the queue's share released
}

// In EMERGENCY submitted missions wait without being handed out; clearing the
// emergency does not start them, nor does a late navigation report: only a new
// submit does (or an operator's pause and resume).
TEST(MissionManagerEffects, EmergencyKeepsSubmittedMissionsWaiting) {
  MissionManager mgr;
  const MissionPtr a = make(), b = make(), c = make();
  mgr.emergency();
  mgr.submit({a, b});
  for (int k = 0; k < 3; ++k) EXPECT_EQ(mgr.nextMission(), nullptr);
  EXPECT_EQ(mgr.snapshot().queue, (MissionList{a, b}));
  EXPECT_TRUE(mgr.hasMission());

  mgr.clearEmergency();
  EXPECT_EQ(mgr.state(), MissionState::CLEAR_EMERGENCY);
  EXPECT_EQ(mgr.nextMission(), nullptr);
  EXPECT_EQ(mgr.snapshot().queue, (MissionList{a, b}));

  MissionManager other;
  other.emergency();
  other.submit({a, b});
  other.clearEmergency();
  other.onNavigationDone();  // a late report keeps the hold
  EXPECT_EQ(other.state(), MissionState::CLEAR_EMERGENCY);
  EXPECT_EQ(other.nextMission(), nullptr);
  EXPECT_EQ(other.snapshot().queue, (MissionList{a, b}));
  other.onNavigationFailed();  // drops everything, keeps the hold
  EXPECT_EQ(other.state(), MissionState::CLEAR_EMERGENCY);
  EXPECT_FALSE(other.hasMission());

  mgr.submit({c});  // a new submit replaces what waited through the emergency
  EXPECT_EQ(mgr.state(), MissionState::QUEUED);
  EXPECT_EQ(mgr.nextMission(), c);
  EXPECT_EQ(mgr.queueSize(), 0u);
}

// Null handles are dropped by submit: the others keep their order, and a list of
// nulls counts as empty, so it never leads to RUNNING with nothing to run.
TEST(MissionManagerEffects, NullHandlesAreDropped) {
  MissionManager mgr;
  const MissionPtr a = make(), b = make();
  mgr.submit({nullptr, a, nullptr, b, nullptr});
  EXPECT_EQ(mgr.state(), MissionState::QUEUED);
  EXPECT_EQ(mgr.snapshot().queue, (MissionList{a, b}));
  EXPECT_EQ(mgr.nextMission(), a);
  mgr.onNavigationDone();
  EXPECT_EQ(mgr.nextMission(), b);

  MissionManager only_null;
  only_null.submit({nullptr});
  EXPECT_EQ(only_null.state(), MissionState::IDLE);
  EXPECT_FALSE(only_null.hasMission());
  EXPECT_EQ(only_null.nextMission(), nullptr);
  EXPECT_EQ(only_null.state(), MissionState::IDLE);
}

TEST(MissionStateText, EveryStateAndValuesOutsideTheRange) {
  struct Case {
    std::int32_t value;
    const char* text;
  };
  const Case cases[] = {
      {0, "IDLE"},      {1, "QUEUED"},          {2, "RUNNING"},       {3, "PAUSED"},
      {4, "RECOVERY"},  {5, "COMPLETED"},       {6, "FAILED"},        {7, "CANCELLED"},
      {8, "EMERGENCY"}, {9, "CLEAR_EMERGENCY"}, {10, "UNKNOWN"},      {11, "UNKNOWN"},
      {-1, "UNKNOWN"},  {-10, "UNKNOWN"},       {INT_MAX, "UNKNOWN"}, {INT_MIN, "UNKNOWN"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    const char* text = mission_adapters::to_string(static_cast<MissionState>(c.value));
    ASSERT_NE(text, nullptr);
    EXPECT_STREQ(text, c.text);
  }
}

}  // namespace

namespace {

// The run number changes exactly when a mission is taken from the queue, so a caller
// can tell a new run of the same mission object from the same run polled again.
TEST(MissionManagerRuns, RunNumberCountsTakesNotPolls) {
  mission_adapters::MissionManager mgr;
  const auto a = std::make_shared<mission_adapters::Mission>();
  EXPECT_EQ(mgr.nextStart().run, 0u);
  mgr.submit({a, a});
  const auto first = mgr.nextStart();
  const auto again = mgr.nextStart();
  EXPECT_EQ(first.mission, a);
  EXPECT_EQ(again.mission, a);
  EXPECT_EQ(again.run, first.run);
  mgr.onNavigationDone();
  const auto second = mgr.nextStart();
  EXPECT_EQ(second.mission, a);
  EXPECT_EQ(second.run, first.run + 1);
  mgr.pause();
  const auto paused = mgr.nextStart();
  EXPECT_EQ(paused.mission, nullptr);
  EXPECT_EQ(paused.run, second.run);
}

// A report that names its run acts only while that run is current: submit A, take
// it, cancel, submit C1 and C2, take C1; A's late failure must leave C1 and C2 alone.
TEST(MissionManagerRuns, ReportsAboutAnEndedRunChangeNothing) {
  using mission_adapters::MissionState;
  struct Case {
    const char* name;
    bool (mission_adapters::MissionManager::*report)(std::uint64_t);
    MissionState after_current;  // state after the report about C1's own run
    std::size_t waiting_after;
  };
  const Case cases[] = {
      {"done", &mission_adapters::MissionManager::onNavigationDone, MissionState::QUEUED, 1},
      {"failed", &mission_adapters::MissionManager::onNavigationFailed, MissionState::FAILED, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    mission_adapters::MissionManager mgr;
    const auto a = std::make_shared<mission_adapters::Mission>();
    const auto c1 = std::make_shared<mission_adapters::Mission>();
    const auto c2 = std::make_shared<mission_adapters::Mission>();
    mgr.submit({a});
    const auto run_a = mgr.nextStart().run;
    EXPECT_TRUE(mgr.isCurrentRun(run_a));
    mgr.cancel();
    EXPECT_FALSE(mgr.isCurrentRun(run_a));
    EXPECT_FALSE((mgr.*c.report)(run_a)) << "no mission current";
    mgr.submit({c1, c2});
    const auto run_c1 = mgr.nextStart().run;
    EXPECT_NE(run_c1, run_a);

    EXPECT_FALSE((mgr.*c.report)(run_a)) << "stale run";
    EXPECT_FALSE((mgr.*c.report)(0)) << "0 names no run";
    const auto s = mgr.snapshot();
    EXPECT_EQ(s.state, MissionState::RUNNING);
    EXPECT_EQ(s.current_mission, c1);
    EXPECT_EQ(s.queue, (mission_adapters::MissionList{c2}));

    EXPECT_TRUE((mgr.*c.report)(run_c1));
    EXPECT_EQ(mgr.state(), c.after_current);
    EXPECT_EQ(mgr.currentMission(), nullptr);
    EXPECT_EQ(mgr.queueSize(), c.waiting_after);
    EXPECT_FALSE((mgr.*c.report)(run_c1)) << "reported twice";
  }
}

}  // namespace
