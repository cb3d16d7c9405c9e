// Actions start and hold the robot by their blocking types.

#include "vehicle_core_test_support.hpp"

namespace {

using namespace vcore_test;

// One order path with the robot reports played against it. In the path, + attaches an action to a
// node and - to the edge that follows; /S means SOFT, /H means HARD and no suffix means NONE.
struct BlockingCase {
  const char* what;
  std::string path;
  // Steps run from left to right: moving, pass and arrive report on the drive, while run, finish
  // and fail report on the action with the given id.
  std::string script;
  std::string driver;    // driver commands, in order
  std::string statuses;  // "id=STATUS ..." at the end
  std::string lastNode;
};

// The driver log shows where the blocking types cut the route. With a NONE action at B the robot
// gets one drive, A-B-C; with a SOFT or HARD one it gets A-B, and B-C only after that action has
// ended. A started action still reads WAITING until the driver reports on it, which is why "start
// s1; start s2" goes with two WAITING statuses.
TEST(VehicleCoreBlocking, ActionsStartAndHoldTheRobotByTheirBlockingType) {
  const std::vector<BlockingCase> cases = {
      {"NONE at a node: the robot drives on, the action starts as the node is passed", "A B+beep:n1 C",
       "moving pass:B run:n1 arrive", "drive A-B-C; start n1", "n1=RUNNING", "C"},
      {"SOFT: the robot stops at the node and waits for it", "A B+pick:s1/S C", "moving arrive run:s1",
       "drive A-B; start s1", "s1=RUNNING", "B"},
      {"SOFT done: the drive goes on", "A B+pick:s1/S C", "moving arrive run:s1 finish:s1 moving arrive",
       "drive A-B; start s1; drive B-C", "s1=FINISHED", "C"},
      {"NONE and SOFT on one node start together; the drive waits for the SOFT only",
       "A B+beep:n1+pick:s1/S C", "moving arrive run:n1 run:s1 finish:s1",
       "drive A-B; start n1; start s1; drive B-C", "n1=RUNNING s1=FINISHED", "B"},
      {"two SOFT run beside each other", "A B+pick:s1/S+drop:s2/S C", "moving arrive",
       "drive A-B; start s1; start s2", "s1=WAITING s2=WAITING", "B"},
      {"HARD between NONE: it waits for the first, the second waits for it",
       "A B+beep:n1+pick:h1/H+beep:n2 C", "moving arrive run:n1", "drive A-B; start n1",
       "n1=RUNNING h1=WAITING n2=WAITING", "B"},
      {"HARD between NONE, played out", "A B+beep:n1+pick:h1/H+beep:n2 C",
       "moving arrive run:n1 finish:n1 run:h1 finish:h1",
       "drive A-B; start n1; start h1; start n2; drive B-C", "n1=FINISHED h1=FINISHED n2=WAITING", "B"},
      {"HARD waits for a NONE action still running from an earlier node", "A B+beep:n1 C+pick:h1/H D",
       "moving pass:B run:n1 arrive", "drive A-B-C; start n1", "n1=RUNNING h1=WAITING", "C"},
      {"HARD starts once the earlier NONE ends", "A B+beep:n1 C+pick:h1/H D",
       "moving pass:B run:n1 arrive finish:n1", "drive A-B-C; start n1; start h1", "n1=FINISHED h1=WAITING",
       "C"},
      {"an edge action runs while its edge is travelled and ends when it is left", "A -beep:e1 B C",
       "moving run:e1 pass:B", "drive A-B-C; start e1; stopAction e1", "e1=FINISHED", "B"},
      {"an edge action the driver ended itself keeps its end", "A -beep:e1 B C",
       "moving run:e1 fail:e1 pass:B", "drive A-B-C; start e1", "e1=FAILED", "B"},
      {"the first node's actions run before the robot leaves, with no drive of its own", "A+beep:n0 B",
       "run:n0", "start n0; drive A-B", "n0=RUNNING", "A"},
      {"a HARD action at the first node: nothing is driven while it runs", "A+pick:h0/H B", "run:h0",
       "start h0", "h0=RUNNING", "A"},
      {"... then the drive", "A+pick:h0/H B", "run:h0 finish:h0 moving arrive", "start h0; drive A-B",
       "h0=FINISHED", "B"},
      {"a HARD edge action runs before the robot drives the edge", "A -pick:h1/H B C", "run:h1", "start h1",
       "h1=RUNNING", "A"},
      {"... then the drive", "A -pick:h1/H B C", "run:h1 finish:h1 moving arrive", "start h1; drive A-B-C",
       "h1=FINISHED", "C"},
      {"a SOFT edge action mid-base: the robot stops at the edge's start", "A B -pick:s1/S C D",
       "moving arrive run:s1", "drive A-B; start s1", "s1=RUNNING", "B"},
      {"... and drives on once it ends; the edge's NONE action starts with the drive",
       "A B -beep:n1 -pick:s1/S C D", "moving arrive run:s1 finish:s1",
       "drive A-B; start s1; drive B-C-D; start n1", "s1=FINISHED n1=WAITING", "B"},
      {"a pause while an edge action holds the drive: no drive once it ends", "A -pick:h1/H B",
       "run:h1 pause finish:h1", "start h1; pause", "h1=FINISHED", "A"},
      {"... until the resume", "A -pick:h1/H B", "run:h1 pause finish:h1 resume",
       "start h1; pause; resume; drive A-B", "h1=FINISHED", "A"},
      {"a HARD edge action waits for a NONE node action still running", "A B+beep:n1 -pick:h1/H C",
       "moving arrive run:n1", "drive A-B; start n1", "n1=RUNNING h1=WAITING", "B"},
      {"... and starts once it ended", "A B+beep:n1 -pick:h1/H C", "moving arrive run:n1 finish:n1",
       "drive A-B; start n1; start h1", "n1=FINISHED h1=WAITING", "B"},
  };
  for (const BlockingCase& c : cases) {
    SCOPED_TRACE(c.what);
    Core core;
    core.order(order("o1", 0, c.path));
    // The script would mean nothing after a refused order, so the case stops here.
    ASSERT_EQ(core.last_error(), "");
    // Actions on the first node or first edge have no arrival to wait for. Taking the order
    // already starts them, so these scripts begin with run and not with moving.
    core.script(c.script);
    // The whole log is compared, so a command too many, such as a drive sent during a pause, fails
    // as well as a missing one.
    EXPECT_EQ(core.driver_log(), c.driver);
    EXPECT_EQ(core.statuses_of(c.statuses), c.statuses);
    EXPECT_EQ(core.state().lastNodeId, c.lastNode);
  }
}

// Follows the plan as it shrinks. It holds only released edges: two at first, one when B-C is
// driven, none at C, although D is still ahead in the horizon.
TEST(VehicleCoreBlocking, HorizonActionsAreListedWaitingAndTheDrivenPlanIsDropped) {
  Core core;
  // D lies behind the bar and may not be driven yet, but its action p2 is already listed as
  // WAITING.
  core.order(order("o1", 0, "A B+pick:p1/H C | D+drop:p2/H"));
  EXPECT_EQ(core.statuses("p1 p2"), "p1=WAITING p2=WAITING");
  EXPECT_EQ(core.core.planSize(), 2u);  // A-B, B-C
  // Arriving at B is not enough to go on, because p1 is HARD. Its end releases the drive to C, and
  // the finished A-B leaves the plan.
  core.script("moving arrive finish:p1");
  EXPECT_EQ(core.core.planSize(), 1u);
  core.script("moving arrive");
  // With the base driven, the plan is empty and the vehicle waits at C for an update.
  EXPECT_EQ(core.core.planSize(), 0u);
  // The update releases D; its action is the horizon's, taken again.
  core.order(order("o1", 1, "C D+drop:p2/H", 4));
  // The update names p2 again. Its id is already listed from the horizon, yet that must not count
  // as a duplicate.
  EXPECT_EQ(core.last_error(), "");
  EXPECT_EQ(core.statuses("p1 p2"), "p1=FINISHED p2=WAITING");
  // Two entries, not three: the released p2 takes the place of its horizon entry, and p1 keeps its
  // FINISHED status across the update.
  EXPECT_EQ(core.state().actionStates.size(), 2u);
}

}  // namespace
