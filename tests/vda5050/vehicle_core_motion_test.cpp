// Pause, cancel and passing nodes as the robot reports them; the decision point.

#include "vehicle_core_test_support.hpp"

namespace {

using namespace vcore_test;

// Braking is a state of its own: ps1 stays RUNNING and paused stays false until the stand report,
// while a node passed in between still moves lastNodeId on to B.
TEST(VehicleCoreMotion, PauseMidEdgeIsDoneWhenTheRobotStands) {
  Core core;
  core.order(order("o1", 0, "A B C"));
  core.script("moving pause");
  v::State s = core.state();
  EXPECT_EQ(core.status("ps1"), "RUNNING");
  EXPECT_EQ(s.paused, false);
  EXPECT_EQ(s.driving, true);
  core.script("pass:B");  // passed while braking
  core.script("stand");
  s = core.state();
  EXPECT_EQ(core.status("ps1"), "FINISHED");
  EXPECT_EQ(s.paused, true);
  EXPECT_EQ(s.driving, false);
  EXPECT_EQ(s.lastNodeId, "B");
  core.script("resume moving");
  s = core.state();
  EXPECT_EQ(core.status("rs1"), "FINISHED");
  EXPECT_EQ(s.paused, false);
  EXPECT_EQ(s.driving, true);
  // One drive for the whole test: after the resume the robot goes on with the run it had, so the
  // route is not sent again.
  EXPECT_EQ(core.driver_log(), "drive A-B-C; pause; resume");
}

struct CancelCase {
  const char* what;
  // Nodes in driving order; "+type:id" hangs an action on the node before it, and the letter after
  // the slash is its blocking type.
  std::string path;
  std::string before;  // script before the cancel
  std::string after;   // script after it
  std::string cancel;  // its status at the end
  // "id=STATUS" pairs; statuses_of() gets the same text, so an action not named here goes
  // unchecked.
  std::string statuses;
  std::string nodeStates;
  std::string lastNode;
  std::string driver;
};

// A cancel sends stop, fails the actions not yet started and then waits for two things: the robot
// standing and the end of an action that cannot be interrupted. With h1 running at B the node
// states are gone already, as the robot stands, yet the cancel stays RUNNING until finish:h1.
TEST(VehicleCoreMotion, CancelAsTheRobotConfirmsIt) {
  const std::vector<CancelCase> cases = {
      {"mid-edge: node states stay until the robot stands", "A B C+pick:p1/H", "moving", "", "RUNNING",
       "p1=FAILED", "B C", "A", "drive A-B-C; stop"},
      {"mid-edge, a node passed while braking counts", "A B C+pick:p1/H", "moving", "pass:B stand",
       "FINISHED", "p1=FAILED", "", "B", "drive A-B-C; stop"},
      {"a report after the robot stood counts no more", "A B C+pick:p1/H", "moving", "stand pass:B",
       "FINISHED", "p1=FAILED", "", "A", "drive A-B-C; stop"},
      {"an action that cannot be interrupted runs to its end", "A B+pick:h1/H C", "moving arrive run:h1", "",
       "RUNNING", "h1=RUNNING", "", "B", "drive A-B; start h1; stop"},
      {"... and then the cancel is done", "A B+pick:h1/H C", "moving arrive run:h1", "finish:h1", "FINISHED",
       "h1=FINISHED", "", "B", "drive A-B; start h1; stop"},
      {"an interruptible action ends FAILED at once", "A B+waitForTrigger:w1/H C", "moving arrive run:w1", "",
       "FINISHED", "w1=FAILED", "", "B", "drive A-B; start w1; stopAction w1; stop"},
  };
  for (const CancelCase& c : cases) {
    SCOPED_TRACE(c.what);
    Core core;
    core.order(order("o1", 0, c.path));
    core.script(c.before);
    core.script("cancel");
    core.script(c.after);
    EXPECT_EQ(core.status("cancel"), c.cancel);
    EXPECT_EQ(core.statuses_of(c.statuses), c.statuses);
    EXPECT_EQ(node_states(core.state()), c.nodeStates);
    EXPECT_EQ(core.state().lastNodeId, c.lastNode);
    EXPECT_EQ(core.driver_log(), c.driver);
    // A new order is taken only once the cancel is over.
    core.order(order("o2", 0, core.state().lastNodeId + " Z"));
    // The order starts at the last node, so its start cannot be the reason for a refusal. After
    // "pass:B stand" it is "B Z" and is taken; with the cancel still RUNNING, "A Z" leaves o1 in
    // place.
    EXPECT_EQ(core.state().orderId, c.cancel == "FINISHED" ? "o2" : "o1");
  }
}

// ---- reports late, skipped or out of order ----

struct ReportOrderCase {
  const char* what;
  std::string script;
  std::string driver;
  std::string statuses;
  std::string lastNode;
  bool done;  // the base is done and a new order from the last node is taken
};

// A report for one node covers the nodes before it. With C first, e1 was running and is stopped as
// FINISHED, while n1 and e2 had not started and end FAILED; the late B does not take lastNodeId
// back from C.
TEST(VehicleCoreMotion, PassingANodeEndsEverythingBehindItWhateverTheReportsOrder) {
  // e1 sits on edge A-B, n1 on node B and e2 on edge B-C. None has a blocking type that halts the
  // robot, so the route goes out as one drive.
  const std::string path = "A -beep:e1 B+beep:n1 -beep:e2 C D";
  const std::string drive = "drive A-B-C-D; start e1";
  const std::vector<ReportOrderCase> cases = {
      {"in order", "moving run:e1 pass:B run:e2 pass:C arrive finish:n1",
       drive + "; stopAction e1; start n1; start e2; stopAction e2", "e1=FINISHED n1=FINISHED e2=FINISHED",
       "D", true},
      {"C before B: B's and edge B-C's actions never ran", "moving run:e1 pass:C pass:B",
       drive + "; stopAction e1", "e1=FINISHED n1=FAILED e2=FAILED", "C", false},
      {"B, arrived, then a late C", "moving run:e1 pass:B run:e2 arrive pass:C finish:n1",
       drive + "; stopAction e1; start n1; start e2; stopAction e2", "e1=FINISHED n1=FINISHED e2=FINISHED",
       "D", true},
      {"arrived with no nodePassed at all", "moving run:e1 arrive", drive + "; stopAction e1",
       "e1=FINISHED n1=FAILED e2=FAILED", "D", true},
      {"an edge action ended on leaving still takes the driver's FAILED", "moving run:e1 pass:B fail:e1",
       drive + "; stopAction e1; start n1; start e2", "e1=FAILED", "B", false},
      {"... but not a second report", "moving run:e1 pass:B finish:e1 fail:e1",
       drive + "; stopAction e1; start n1; start e2", "e1=FINISHED", "B", false},
  };
  for (const ReportOrderCase& c : cases) {
    SCOPED_TRACE(c.what);
    Core core;
    core.order(order("o1", 0, path));
    core.script(c.script);
    EXPECT_EQ(core.driver_log(), c.driver);
    EXPECT_EQ(core.statuses_of(c.statuses), c.statuses);
    EXPECT_EQ(core.state().lastNodeId, c.lastNode);
    // A base not driven to its end blocks a new orderId: the row that stops at C still has D
    // ahead, so "C Z" is refused and o1 stays.
    EXPECT_EQ(core.core.baseDone(), c.done);
    core.order(order("o2", 0, c.lastNode + " Z"));
    EXPECT_EQ(core.state().orderId, c.done ? "o2" : "o1") << core.last_error();
  }
}

TEST(VehicleCoreDecisionPoint, NewBaseRequestOnTheLastReleasedEdge) {
  Core core;
  core.order(order("o1", 0, "A B C | D E"));
  EXPECT_EQ(core.state().newBaseRequest, false);
  core.script("moving pass:B");  // on B-C, the last released edge
  EXPECT_EQ(core.state().newBaseRequest, true);
  // Nodes take the even sequence ids, A 0, B 2, C 4, so the update with id 1 stitches on at C. It
  // releases D and leaves E as the horizon, which is why the request comes back on C-D.
  core.order(order("o1", 1, "C D | E", 4));
  EXPECT_EQ(core.last_error(), "");
  EXPECT_EQ(core.state().newBaseRequest, false);
  core.script("arrive");
  EXPECT_EQ(core.state().newBaseRequest, true);  // now on C-D
  EXPECT_EQ(core.driver_log(), "drive A-B-C; drive C-D");
}

}  // namespace
