// The pause state on its own: paused only from a standing after pause(), a moving
// with no resume since is a late one, resumes taken in turn end the pauses before
// them, and a pause() or resume() that threw leaves what holds the robot holding.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "mission_adapters/vda5050/core/pause_state.hpp"

namespace {

using Pause = mission_adapters::vda5050::detail::PauseState;
using Ids = std::vector<std::string>;

TEST(CorePauseState, PausedOnlyFromAStandingAndALateMovingIsIgnored) {
  Pause p;
  p.pause_taken("p1");
  EXPECT_FALSE(p.paused());
  EXPECT_TRUE(p.wanted());
  EXPECT_TRUE(p.waiting());
  EXPECT_EQ(p.stood(), Ids{"p1"});
  EXPECT_TRUE(p.paused());
  EXPECT_FALSE(p.waiting());
  EXPECT_FALSE(p.moving());  // no resume asked since
  EXPECT_TRUE(p.paused());
  // A resume asked: the robot moving again ends the pause before its completion.
  EXPECT_TRUE(p.resume_taken("r1"));
  EXPECT_TRUE(p.moving());
  EXPECT_FALSE(p.paused());
  const Pause::Resumed r = p.resume_returned("r1");
  EXPECT_TRUE(r.ended.empty());  // p1 ended FINISHED when the robot stood
  EXPECT_TRUE(r.release);
  p.resume_ended(r.mark);
  EXPECT_FALSE(p.holds());
}

TEST(CorePauseState, ResumesInTurnEndThePausesBeforeThem) {
  // [startPause p1, stopPause r1, startPause p2, stopPause r2] while driving.
  Pause p;
  p.pause_taken("p1");
  EXPECT_TRUE(p.resume_taken("r1"));
  p.pause_taken("p2");
  EXPECT_TRUE(p.resume_taken("r2"));
  EXPECT_FALSE(p.wanted());
  EXPECT_TRUE(p.resumes_queued());
  Pause::Resumed r = p.resume_returned("r1");
  EXPECT_EQ(r.ended, Ids{"p1"});
  EXPECT_FALSE(r.release);  // r2 still to take
  p.resume_ended(r.mark);
  r = p.resume_returned("r2");
  EXPECT_EQ(r.ended, Ids{"p2"});
  EXPECT_TRUE(r.release);
  p.resume_ended(r.mark);
  EXPECT_FALSE(p.holds());
  EXPECT_FALSE(p.paused());
}

TEST(CorePauseState, AResumeBeforeAPauseDoesNotClearTheHoldOfThePauseAfterIt) {
  // [stopPause r1, startPause p2] while driving: r1 releases at once; p2 holds once
  // the robot stands; r1's completion after that leaves it paused.
  Pause p;
  EXPECT_FALSE(p.resume_taken("r1"));
  p.pause_taken("p2");
  EXPECT_EQ(p.stood(), Ids{"p2"});
  const Pause::Resumed r = p.resume_returned("r1");
  EXPECT_TRUE(r.ended.empty());
  EXPECT_FALSE(r.release);  // p2 is wanted
  p.resume_ended(r.mark);
  EXPECT_TRUE(p.paused());
}

TEST(CorePauseState, APauseThatThrowsFailsOnlyItself) {
  struct Case {
    const char* what;
    Ids taken;
    bool withdrawn;
    bool release;
  };
  const Case cases[] = {
      {"the only pause: none is wanted, the plan goes", {"p1"}, true, true},
      {"a later pause still holds", {"p1", "p2"}, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Pause p;
    for (const std::string& id : c.taken) p.pause_taken(id);
    const Pause::PauseFailed f = p.pause_failed("p1");
    EXPECT_EQ(f.withdrawn, c.withdrawn);
    EXPECT_EQ(f.release, c.release);
    EXPECT_EQ(p.wanted(), !c.withdrawn);
    const Ids left(c.taken.begin() + 1, c.taken.end());
    EXPECT_EQ(p.stood(), left);  // the failed one is not ended by the standing
  }
}

TEST(CorePauseState, AResumeThatThrowsLeavesTheRobotHeld) {
  struct Case {
    const char* what;
    bool standing;
    Ids finished;
  };
  const Case cases[] = {
      {"still driving: the pause waits for the standing", false, {}},
      {"standing: the pause ends, paused", true, {"p1"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Pause p;
    p.pause_taken("p1");
    EXPECT_TRUE(p.resume_taken("r1"));
    const Pause::ResumeFailed f = p.resume_failed("r1", c.standing);
    EXPECT_EQ(f.finished, c.finished);
    EXPECT_FALSE(f.release);
    EXPECT_TRUE(p.wanted());
    EXPECT_EQ(p.paused(), c.standing);
    EXPECT_EQ(p.waiting(), !c.standing);
  }
  // Nothing held: a resume() that throws leaves nothing to wait for.
  Pause free;
  EXPECT_FALSE(free.resume_taken("r1"));
  EXPECT_FALSE(free.resume_failed("r1", true).release);  // it was never queued
}

TEST(CorePauseState, TheVehicleStoppingWithdrawsEveryPauseWaiting) {
  Pause p;
  p.pause_taken("p1");
  EXPECT_TRUE(p.resume_taken("r1"));
  p.pause_taken("p2");
  EXPECT_EQ(p.withdraw_all(), (Ids{"p2", "p1"}));
  EXPECT_FALSE(p.waiting());
  EXPECT_FALSE(p.resumes_queued());
  EXPECT_TRUE(p.stood().empty());
}

}  // namespace
