// The bounds of the state and what a command that throws leaves.

#include "vehicle_core_test_support.hpp"

namespace {

using namespace vcore_test;

TEST(VehicleCoreLimits, OneErrorTypeDoesNotCrowdOutTheOthers) {
  Core core;
  core.order(order("o1", 0, "A B"));
  core.in([](v::VehicleCore& c, v::Decisions& d) { c.failed(1, "blocked", d); });
  for (int i = 0; i < 100; ++i)
    core.in([&](v::VehicleCore& c, v::Decisions& d) {
      c.unreadable("order", "bad " + std::to_string(i), {}, d);
    });
  const v::State s = core.state();
  ASSERT_EQ(s.errors.size(), 32u);
  EXPECT_EQ(s.errors.front().errorType, "navigationError");
  EXPECT_EQ(s.errors.back().errorDescription, "bad 99");
}

TEST(VehicleCoreLimits, FinishedInstantActionsAreBoundedAndResendsFromEarlierOrdersIgnored) {
  Core core;
  core.order(order("o1", 0, "A B+pick:p1/H C"));
  for (int i = 0; i < 1000; ++i) core.instant("stateRequest", "s" + std::to_string(i));
  const v::State s = core.state();
  EXPECT_EQ(s.actionStates.size(), 256u + 1u);
  EXPECT_EQ(s.actionStates.front().actionId, "p1");
  EXPECT_EQ(s.actionStates.back().actionId, "s999");
  // A pause from o1's time, resent after o2 came, is not run again.
  core.instant("startPause", "old-pause");
  core.instant("stopPause", "old-resume");
  core.script("moving arrive finish:p1 moving arrive");
  core.order(order("o2", 0, "C D"));
  ASSERT_EQ(core.state().orderId, "o2");
  const std::string before = core.driver_log();
  core.instant("startPause", "old-pause");
  EXPECT_EQ(core.driver_log(), before);
  EXPECT_EQ(core.state().paused, false);
}

TEST(VehicleCoreLimits, ACommandThatThrowsEndsItsActionFailed) {
  struct Case {
    const char* what;
    Command::Kind kind;
    std::string action;
    std::string status;
    std::string error;
  };
  // A stop() that threw leaves the robot's motion unknown: the cancel waits for its
  // standing, under a FATAL error.
  const std::vector<Case> cases = {
      {"startPause", Command::Kind::pause, "ps", "FAILED", "instantActionError actionId=ps"},
      {"stopPause", Command::Kind::resume, "rs", "FAILED", "instantActionError actionId=rs"},
      {"cancelOrder", Command::Kind::stop, "cancel", "RUNNING",
       "driverError command=stop() actionId=cancel orderId=o1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Core core;
    core.order(order("o1", 0, "A B C"));
    core.script("moving");
    core.throws.insert(c.kind);
    core.instant(c.what, c.action);
    EXPECT_EQ(core.status(c.action), c.status);
    EXPECT_EQ(core.last_error(), c.error);
    EXPECT_TRUE(core.core.baseDone() || !node_states(core.state()).empty());  // nothing left hanging
  }
  // After a failed stop no order is taken until the robot stands; then its FATAL error
  // goes and the cancel ends.
  {
    Core core;
    core.order(order("o1", 0, "A B C"));
    core.script("moving");
    core.throws.insert(Command::Kind::stop);
    core.instant("cancelOrder", "c1");
    core.throws.clear();
    core.order(order("o2", 0, "A X"));
    EXPECT_EQ(core.state().orderId, "o1");
    core.script("stand");
    EXPECT_EQ(core.status("c1"), "FINISHED");
    core.order(order("o2", 0, "A X"));
    EXPECT_EQ(core.state().orderId, "o2");
    for (const v::Error& e : core.state().errors) EXPECT_NE(e.errorType, "driverError");
  }
  // A pause that throws: the plan is released, the robot drives on, the state says so.
  {
    Core core;
    core.order(order("o1", 0, "A B+pick:s1/S C"));
    core.script("moving");
    core.throws.insert(Command::Kind::pause);
    core.instant("startPause", "ps");
    core.throws.clear();
    core.script("arrive run:s1 finish:s1");
    EXPECT_EQ(core.driver_log(), "drive A-B; start s1; drive B-C");
    EXPECT_EQ(core.status("ps"), "FAILED");
    EXPECT_EQ(core.state().paused, false);
  }
  // A failed action start: the action ends FAILED and the drive goes on.
  Core core;
  core.order(order("o1", 0, "A B+pick:h1/H C"));
  core.throws.insert(Command::Kind::startAction);
  core.script("moving arrive");
  EXPECT_EQ(core.status("h1"), "FAILED");
  EXPECT_EQ(core.last_error(), "actionError actionId=h1");
  EXPECT_EQ(core.driver_log(), "drive A-B; drive B-C");
}

TEST(VehicleCoreLimits, DriverReadingsThatAreNotFiniteAreRefused) {
  Core core;
  core.at(1.0, 2.0);
  core.at(std::numeric_limits<double>::infinity(), 2.0);
  v::BatteryState b;
  b.batteryCharge = std::nan("");
  core.in([&](v::VehicleCore& c, v::Decisions& d) { c.batteryState(b, d); });
  const v::State s = core.state();
  ASSERT_TRUE(s.agvPosition.has_value());
  EXPECT_EQ(s.agvPosition->x, 1.0);
  EXPECT_EQ(s.batteryState.batteryCharge, 100.0);
  EXPECT_EQ(core.logged.size(), 2u);
}

}  // namespace
