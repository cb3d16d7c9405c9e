// Confirmations the driver owes: overdue, then counted as usual.

#include "vehicle_core_test_support.hpp"

namespace {

using namespace vcore_test;

// Checks what the vehicle reports when the driver does not confirm a command in time, and how a
// late confirmation clears it. Each row runs order o1 on a new core, plays a script up to the
// timeout, compares the errors, then plays the late reports and expects the errors gone. The
// closing part repeats this across an order update.
TEST(VehicleCoreSafetyNet, AnOverdueConfirmationIsAnErrorUntilItComesAndThenCountsAsUsual) {
  struct Case {
    const char* what;
    std::string path;
    std::string before;  // ends with the overdue calls
    std::string errors;  // then
    std::string after;   // the late confirmation
    std::string driver;
    std::string statuses;  // at the end
  };
  // Shared by both cancel rows, since asking to stop again must not add a second error.
  const std::string stop_error = "driverTimeoutError FATAL command=stop() orderId=o1";
  // Rows with empty errors are the counterpart: a report arrived before the timeout, so the same
  // overdue call must stay silent.
  const std::vector<Case> cases = {
      {"stop: FATAL, the cancel waits; a late standing ends it", "A B C", "moving cancel overdue:stop",
       stop_error, "stand", "drive A-B-C; stop", "cancel=FINISHED"},
      {"a second cancel asks the robot to stop again", "A B C", "moving cancel overdue:stop recancel",
       stop_error, "stand", "drive A-B-C; stop; stop", "cancel=FINISHED cancel-again=FINISHED"},
      {"pause: FATAL, the pause stays RUNNING", "A B C", "moving pause overdue:pause",
       "driverTimeoutError FATAL command=pause() actionId=ps1 orderId=o1", "stand", "drive A-B-C; pause",
       "ps1=FINISHED"},
      {"drive", "A B C", "overdue:drive", "driverTimeoutError FATAL command=drive() orderId=o1",
       "moving arrive", "drive A-B-C", ""},
      {"action: a WARNING, the robot still waits for it", "A B+pick:h1/H C", "moving arrive overdue:h1",
       "driverTimeoutError WARNING command=startAction() actionId=h1 orderId=o1", "run:h1 finish:h1",
       "drive A-B; start h1; drive B-C", "h1=FINISHED"},
      {"confirmed in time: nothing", "A B C", "moving pause stand overdue:pause overdue:drive", "", "",
       "drive A-B-C; pause", "ps1=FINISHED"},
      {"a moving robot falls silent: FATAL until it is heard again", "A B C", "moving overdue:watch",
       "driverTimeoutError FATAL command=drive() orderId=o1", "pass:B arrive", "drive A-B-C", ""},
      {"a moving robot heard since: its next report is awaited again, no error", "A B C",
       "moving pass:B overdue:watch", "", "arrive", "drive A-B-C", ""},
      {"a position report counts as hearing the moving robot", "A B C", "moving at overdue:watch", "",
       "arrive", "drive A-B-C", ""},
      {"the resume of a held drive: FATAL until the robot reports moving", "A B C",
       "moving pause stand resume overdue:resume", "driverTimeoutError FATAL command=resume() orderId=o1",
       "moving", "drive A-B-C; pause; resume", "ps1=FINISHED rs2=FINISHED"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Core core;
    core.order(order("o1", 0, c.path));
    core.script(c.before);
    EXPECT_EQ(errors_of(core.state()), c.errors);
    // One log entry per overdue command, and none when the confirmation was in time.
    EXPECT_EQ(core.logged.size(), c.errors.empty() ? 0u : 1u);
    core.script(c.after);
    EXPECT_EQ(errors_of(core.state()), "");
    // The log covers the whole run, so it also shows that an overdue command is not sent again by
    // itself: the drive row still has one "drive A-B-C".
    EXPECT_EQ(core.driver_log(), c.driver);
    EXPECT_EQ(core.statuses_of(c.statuses), c.statuses);
  }
  // An accepted update clears the errors, but not one of a confirmation still missing.
  Core core;
  core.order(order("o1", 0, "A B C | D"));
  core.script("overdue:drive");
  // Nodes take even sequence numbers, A 0, B 2, C 4, so the update joins the order at C with 4.
  core.order(order("o1", 1, "C D", 4));
  // Proves the update was accepted. Otherwise the error below could remain simply because the
  // update was refused.
  EXPECT_EQ(core.state().orderUpdateId, 1u);
  EXPECT_EQ(errors_of(core.state()), "driverTimeoutError FATAL command=drive() orderId=o1");
  // The missing drive confirmation arrives, and only now does the error go.
  core.script("moving");
  EXPECT_EQ(errors_of(core.state()), "");
}

}  // namespace
