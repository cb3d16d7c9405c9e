// 3.0's action model on the core: the queue by blocking type with SINGLE (after the
// standard's figure on handling several actions), RETRIABLE with retry and skipRetry,
// pause and cancel per declared action type, the instant actions' own list, trigger
// and initializePosition.

#include "vehicle_core_test_support.hpp"

namespace {

using namespace vcore_test;

v::VehicleConfig v3() { return config_for(v::ProtocolVersion::V3_0); }

// Each order built here has the id o1. A test that sends a second, independent order to the same
// Core has to change the id.
v::Order order3(const std::string& path) {
  v::Order o = order("o1", 0, path);
  o.header.version = "3.0.0";
  return o;
}

// In 3.0 instant actions are listed apart from the order's actions, so Core::status() would give
// "-" for them.
std::string instant_status(const Core& core, const std::string& id) {
  for (const v::ActionState& a : core.state().instantActionStates)
    if (a.actionId == id) return v::to_string(a.actionStatus);
  return "-";
}

// One path driven by one script, with what must hold after the last step. Nothing is checked
// between the steps, so a case that needs an intermediate check is split into two.
struct QueueCase {
  const char* what;
  // Nodes are separated by spaces, "+type:id" puts an action on the node before it and "-type:id"
  // puts one on the edge to the next node. The suffix gives the blocking type: none for NONE, /S
  // for SOFT, /1 for SINGLE, /H for HARD. An R after it makes the action retriable.
  std::string path;
  std::string script;
  std::string driver;    // driver commands, in order
  // A started action stays WAITING until the driver reports it, so "start g1" in the log goes
  // together with g1=WAITING here unless the script has a "run:g1".
  std::string statuses;  // "id=STATUS ..." at the end
  std::string lastNode;
  bool driving;  // a drive is under way at the end (the core's view)
};

// Which actions run together, and when the robot stands and drives on: NONE and SOFT
// collect, SINGLE and HARD wait for what runs and nothing starts beside them, SOFT and
// HARD stop the robot, NONE and SINGLE let it drive.
TEST(VehicleCoreV3Actions, TheQueueRunsActionsByBlockingTypeWithSingle) {
  // A case starting with "..." takes the path of the one before it and carries the script further.
  // In "A B+beep:n1+beep:g1/1+beep:n2 C", passing B starts n1 alone, finish:n1 starts g1 and
  // finish:g1 starts n2, all within the single drive A-B-C. A SOFT or HARD at B instead cuts the
  // route: the first drive is A-B, and B-C follows once that action is over.
  const std::vector<QueueCase> cases = {
      {"SINGLE at a node does not cut the drive: it starts as the node is passed", "A B+beep:g1/1 C",
       "moving pass:B run:g1", "drive A-B-C; start g1", "g1=RUNNING", "B", true},
      {"SINGLE waits for the NONE before it; the NONE after it waits for it",
       "A B+beep:n1+beep:g1/1+beep:n2 C", "moving pass:B run:n1", "drive A-B-C; start n1",
       "n1=RUNNING g1=WAITING n2=WAITING", "B", true},
      {"... played out while the robot drives", "A B+beep:n1+beep:g1/1+beep:n2 C",
       "moving pass:B run:n1 finish:n1 run:g1 finish:g1 run:n2", "drive A-B-C; start n1; start g1; start n2",
       "n1=FINISHED g1=FINISHED n2=RUNNING", "B", true},
      {"SINGLE waits for a NONE still running from an earlier node", "A B+beep:n1 C+beep:g1/1 D",
       "moving pass:B run:n1 pass:C", "drive A-B-C-D; start n1", "n1=RUNNING g1=WAITING", "C", true},
      {"... and starts once it ended, the robot still driving", "A B+beep:n1 C+beep:g1/1 D",
       "moving pass:B run:n1 pass:C finish:n1", "drive A-B-C-D; start n1; start g1", "n1=FINISHED g1=WAITING",
       "C", true},
      {"a node's NONE queued behind a SINGLE waits past the next node", "A B+beep:g1/1+beep:n2 C D",
       "moving pass:B run:g1 pass:C", "drive A-B-C-D; start g1", "g1=RUNNING n2=WAITING", "C", true},
      {"... and starts once the SINGLE ended", "A B+beep:g1/1+beep:n2 C D",
       "moving pass:B run:g1 pass:C finish:g1", "drive A-B-C-D; start g1; start n2", "g1=FINISHED n2=WAITING",
       "C", true},
      {"an edge action queued behind a SINGLE fails when its edge is left unstarted",
       "A B+beep:g1/1 -beep:e1 C D", "moving pass:B run:g1 pass:C", "drive A-B-C-D; start g1",
       "g1=RUNNING e1=FAILED", "C", true},
      {"a SINGLE edge action runs alone while its edge is travelled", "A -beep:g1/1 -beep:e2 B C",
       "moving run:g1", "drive A-B-C; start g1", "g1=RUNNING e2=WAITING", "A", true},
      {"... the next edge action starts once it ended", "A -beep:g1/1 -beep:e2 B C",
       "moving run:g1 finish:g1", "drive A-B-C; start g1; start e2", "g1=FINISHED e2=WAITING", "A", true},
      {"SOFT then SINGLE: the robot stands for the SOFT, the SINGLE waits for it",
       "A B+pick:s1/S+beep:g1/1 C", "moving arrive run:s1", "drive A-B; start s1", "s1=RUNNING g1=WAITING",
       "B", false},
      {"... once the SOFT ended the SINGLE starts and the robot drives on beside it",
       "A B+pick:s1/S+beep:g1/1 C", "moving arrive run:s1 finish:s1 moving",
       "drive A-B; start s1; start g1; drive B-C", "s1=FINISHED g1=WAITING", "B", true},
      {"SINGLE then SOFT: the robot stands, the SOFT waits for the SINGLE", "A B+beep:g1/1+pick:s1/S C",
       "moving arrive run:g1", "drive A-B; start g1", "g1=RUNNING s1=WAITING", "B", false},
      {"... the SOFT starts once the SINGLE ended; the robot stands until the SOFT ended",
       "A B+beep:g1/1+pick:s1/S C", "moving arrive run:g1 finish:g1", "drive A-B; start g1; start s1",
       "g1=FINISHED s1=WAITING", "B", false},
      {"SINGLE then HARD: HARD waits for the SINGLE", "A B+beep:g1/1+pick:h1/H C",
       "moving arrive run:g1 finish:g1 run:h1", "drive A-B; start g1; start h1", "g1=FINISHED h1=RUNNING",
       "B", false},
      {"SOFT beside NONE, then SINGLE waits for both", "A B+beep:n1+pick:s1/S+beep:g1/1 C",
       "moving arrive run:n1 run:s1", "drive A-B; start n1; start s1", "n1=RUNNING s1=RUNNING g1=WAITING",
       "B", false},
      {"... and the robot drives on once the SOFT is over, the SINGLE still queued",
       "A B+beep:n1+pick:s1/S+beep:g1/1 C", "moving arrive run:n1 run:s1 finish:s1 moving",
       "drive A-B; start n1; start s1; drive B-C", "n1=RUNNING s1=FINISHED g1=WAITING", "B", true},
      {"... the queued SINGLE starts when the NONE ends, the robot driving",
       "A B+beep:n1+pick:s1/S+beep:g1/1 C", "moving arrive run:n1 run:s1 finish:s1 moving finish:n1",
       "drive A-B; start n1; start s1; drive B-C; start g1", "n1=FINISHED s1=FINISHED g1=WAITING", "B", true},
      {"a SINGLE at the first node: the robot leaves while it runs, the NONE after it waits",
       "A+beep:g0/1+beep:n0 B", "run:g0 moving", "start g0; drive A-B", "g0=RUNNING n0=WAITING", "A", true},
      {"HARD waits for a SINGLE still running from an earlier node", "A B+beep:g1/1 C+pick:h1/H D",
       "moving pass:B run:g1 arrive", "drive A-B-C; start g1", "g1=RUNNING h1=WAITING", "C", false},
  };
  for (const QueueCase& c : cases) {
    SCOPED_TRACE(c.what);
    // A new Core for each case, so runs, tokens and the log start empty and the order of the cases
    // does not matter.
    Core core(v::SimulatedDriver::default_capabilities(), v3());
    core.order(order3(c.path));
    // If the order were refused, every later comparison would fail for that one reason. ASSERT
    // leaves the whole test, so the cases after it are not run either.
    ASSERT_EQ(core.last_error(), "");
    core.script(c.script);
    // The whole log is compared, so an extra command or a changed order fails the case just as a
    // missing command does.
    EXPECT_EQ(core.driver_log(), c.driver);
    EXPECT_EQ(core.statuses_of(c.statuses), c.statuses);
    EXPECT_EQ(core.state().lastNodeId, c.lastNode);
    EXPECT_EQ(core.state().driving, c.driving);
  }
}

// Like QueueCase, but it checks the last error in place of the last node and the driving flag.
struct RetryCase {
  const char* what;
  std::string path;
  std::string script;
  std::string driver;
  std::string statuses;
  std::string lastError;  // of the state at the end ("" none)
};

TEST(VehicleCoreV3Actions, ARetriableActionWaitsForRetryOrSkipRetry) {
  // After "retriable:h1" the robot stays at B. A retry sends "start h1" a second time, and only
  // the finish that follows releases B-C. A skipRetry sends "stopAction h1" and releases B-C at
  // once. Where the order or the driver does not allow a retry, the same report counts as a
  // failure and the robot drives on without any instant action.
  const std::vector<RetryCase> cases = {
      {"a RETRIABLE HARD action keeps holding the robot", "A B+pick:h1/HR C",
       "moving arrive run:h1 retriable:h1", "drive A-B; start h1", "h1=RETRIABLE", ""},
      {"retry: the driver is told to start it again, from INITIALIZING", "A B+pick:h1/HR C",
       "moving arrive run:h1 retriable:h1 retry:h1", "drive A-B; start h1; start h1", "h1=INITIALIZING", ""},
      {"... it ends and the robot drives on", "A B+pick:h1/HR C",
       "moving arrive run:h1 retriable:h1 retry:h1 run:h1 finish:h1",
       "drive A-B; start h1; start h1; drive B-C", "h1=FINISHED", ""},
      {"skipRetry: FAILED, the driver told to let it go, the robot drives on", "A B+pick:h1/HR C",
       "moving arrive run:h1 retriable:h1 skip:h1", "drive A-B; start h1; stopAction h1; drive B-C",
       "h1=FAILED", ""},
      {"a retry naming an action that is not RETRIABLE fails with an error", "A B+pick:h1/HR C",
       "moving arrive run:h1 retry:h1", "drive A-B; start h1", "h1=RUNNING",
       "INVALID_INSTANT_ACTION actionId=retry1 actionType=retry"},
      {"RETRIABLE reported for an action the order did not make retriable is FAILED", "A B+pick:h1/H C",
       "moving arrive run:h1 retriable:h1", "drive A-B; start h1; drive B-C", "h1=FAILED", ""},
      {"RETRIABLE for a type the driver cannot retry is FAILED", "A B+beep:h1/HR C",
       "moving arrive run:h1 retriable:h1", "drive A-B; start h1; drive B-C", "h1=FAILED", ""},
      {"a cancel fails a RETRIABLE action, also one that may not be cancelled", "A B+pick:h1/HR C",
       "moving arrive run:h1 retriable:h1 cancel", "drive A-B; start h1; stopAction h1; stop", "h1=FAILED",
       ""},
      {"a RETRIABLE SINGLE keeps the queue behind it", "A B+pick:g1/1R+beep:n2 C",
       "moving pass:B run:g1 retriable:g1", "drive A-B-C; start g1", "g1=RETRIABLE n2=WAITING", ""},
  };
  // The two types are set up as opposites: pick can be retried but not cancelled, beep can be
  // cancelled but not retried. The cancel case thus meets a RETRIABLE action of a type that is not
  // cancellable, and the beep case a type without retry.
  v::DriverCapabilities caps = v::SimulatedDriver::default_capabilities();
  caps.retriableActionTypes = {"pick"};
  caps.cancellableActionTypes = {"beep"};
  for (const RetryCase& c : cases) {
    SCOPED_TRACE(c.what);
    Core core(caps, v3());
    v::Order o = order3(c.path);
    // The special case is found by its path text. If that path changes in the table, this search
    // has to change with it, or the refused order reaches the check for no error below.
    if (c.path.find("beep:h1/HR") != std::string::npos) {
      // the order asks it of a type the driver does not retry: refused at the door...
      core.order(o);
      EXPECT_EQ(core.last_error(),
                "UNSUPPORTED_PARAMETER orderId=o1 nodeId=B field=nodes[1].actions[0].retriable");
      // ...so the order that runs does not ask it; the driver's RETRIABLE still fails it
      o.nodes[1].actions[0].retriable.reset();
      core.order(o);
    } else {
      core.order(o);
    }
    // For the beep case this also shows that accepting the second order removed the error of the
    // first.
    ASSERT_EQ(core.last_error(), "");
    core.script(c.script);
    EXPECT_EQ(core.driver_log(), c.driver);
    EXPECT_EQ(core.statuses_of(c.statuses), c.statuses);
    // The id retry1 in the expected error comes from the script's counter, which the retry step
    // raises from 0 to 1.
    EXPECT_EQ(core.last_error(), c.lastError);
  }
}

// startPause holds the motion and the running actions of pausable types only;
// stopPause resumes those. cancelOrder ends the cancellable ones and lets the others
// run to their end before the cancel is over.
TEST(VehicleCoreV3Actions, PauseAndCancelFollowTheDeclaredTypes) {
  // In every block beep can be paused and cancelled and pick can do neither, so the two types side
  // by side show the difference.
  v::DriverCapabilities caps = v::SimulatedDriver::default_capabilities();
  caps.pausableActionTypes = {"beep"};
  caps.cancellableActionTypes = {"beep"};
  {
    SCOPED_TRACE("pause");
    Core core(caps, v3());
    core.order(order3("A B+beep:n1+pick:n2 C D"));
    // Both actions are NONE, so they run together while the robot drives past B; the pause then
    // meets one action of each type.
    core.script("moving pass:B run:n1 run:n2 pause");
    EXPECT_EQ(core.driver_log(), "drive A-B-C-D; start n1; start n2; pause; pauseAction n1");
    core.script("paused:n1 stand resume");
    EXPECT_EQ(core.driver_log(),
              "drive A-B-C-D; start n1; start n2; pause; pauseAction n1; resume; resumeAction n1");
    EXPECT_EQ(core.statuses("n1 n2"), "n1=PAUSED n2=RUNNING");  // until the driver reports RUNNING
  }
  {
    SCOPED_TRACE("an action that starts while paused is paused at once");
    Core core(caps, v3());
    // SOFT ends the first drive at B, so the robot arrives there while the pause is in force and
    // n1 becomes due.
    core.order(order3("A B+beep:n1/S C"));
    core.script("moving pause arrive");
    // The pause does not hold back the start: n1 is started and then paused by the very next
    // command. No drive to C appears, as n1 is not over.
    EXPECT_EQ(core.driver_log(), "drive A-B; pause; start n1; pauseAction n1");
    core.script("resume");
    EXPECT_EQ(core.driver_log(), "drive A-B; pause; start n1; pauseAction n1; resume; resumeAction n1");
  }
  {
    SCOPED_TRACE("a PAUSED report for a type declared not pausable is logged");
    Core core(caps, v3());
    core.order(order3("A B+pick:n2 C D"));
    // No pauseAction goes out for n2, so this PAUSED is a report the core did not ask for.
    core.script("moving pass:B run:n2 pause paused:n2");
    // back() on an empty vector is undefined, so the test must stop here if nothing was logged.
    ASSERT_FALSE(core.logged.empty());
    EXPECT_NE(core.logged.back().find("declared not pausable"), std::string::npos) << core.logged.back();
  }
  {
    SCOPED_TRACE("cancel");
    Core core(caps, v3());
    core.order(order3("A B+beep:n1+pick:n2 C D"));
    core.script("moving pass:B run:n1 run:n2 cancel");
    // Only n1 gets a stopAction; the closing "stop" ends the drive itself.
    EXPECT_EQ(core.driver_log(), "drive A-B-C-D; start n1; start n2; stopAction n1; stop");
    // n1 is FAILED as soon as the cancel is handled, without waiting for a report from the driver.
    EXPECT_EQ(core.statuses("n1 n2"), "n1=FAILED n2=RUNNING");
    core.script("stand");
    EXPECT_EQ(instant_status(core, "cancel"), "RUNNING");  // n2 runs to its end
    // The robot has been standing since the step before, so n2 was the last thing the cancel
    // waited for. Its own result stays FINISHED and is not turned into a failure by the cancel.
    core.script("finish:n2");
    EXPECT_EQ(core.statuses("n2"), "n2=FINISHED");
    EXPECT_EQ(instant_status(core, "cancel"), "FINISHED");
  }
}

TEST(VehicleCoreV3Actions, InstantActionsHaveTheirOwnListUntilCleared) {
  v::VehicleConfig cfg = v3();
  // A small limit lets s1, s2 and s3 fill the list, so the next instant action is the first to be
  // refused.
  cfg.maxInstantActionStates = 3;
  Core core(v::SimulatedDriver::default_capabilities(), cfg);
  core.instant("stateRequest", "s1");
  core.order(order3("A+beep:n0 B"));
  core.instant("stateRequest", "s2");
  // Plays the order to its end at B, so that the next order, which begins at B, can follow on.
  core.script("run:n0 finish:n0 moving arrive");
  EXPECT_EQ(core.statuses("n0"), "n0=FINISHED");
  // A new order does not clear the list, and the order's actions never join it.
  core.order([] {
    // The new id makes this a new order and not an update of o1, and its path starts where the
    // robot stands.
    v::Order o = order3("B C");
    o.orderId = "o2";
    return o;
  }());
  ASSERT_EQ(core.last_error(), "");
  core.instant("stateRequest", "s3");
  // Reads the state afresh on each call: the ids of the instant actions, a bar, then the ids of
  // the order's actions. Nothing after the bar in "s1 s2 s3 |" means that n0 left together with
  // o1.
  const auto ids = [&] {
    std::string out;
    for (const v::ActionState& a : core.state().instantActionStates) out += a.actionId + " ";
    out += "|";
    for (const v::ActionState& a : core.state().actionStates) out += " " + a.actionId;
    return out;
  };
  EXPECT_EQ(ids(), "s1 s2 s3 |");
  // Full: refused with its error, neither listed nor run nor remembered.
  core.instant("factsheetRequest", "f1");
  EXPECT_EQ(core.last_error(), "INSTANT_ACTION_STATES_FULL actionId=f1 actionType=factsheetRequest");
  EXPECT_EQ(ids(), "s1 s2 s3 |");
  // clearInstantActions makes room (the error goes); it is listed itself.
  core.instant("clearInstantActions", "c1");
  EXPECT_EQ(ids(), "c1 |");
  EXPECT_EQ(core.last_error(), "");
  // The same id as in the refused attempt. It runs now because the refusal did not record it as
  // already seen.
  core.instant("factsheetRequest", "f1");
  EXPECT_EQ(instant_status(core, "f1"), "FINISHED");
  // A blocking instant action is INVALID_INSTANT_ACTION.
  for (const v::BlockingType b : {v::BlockingType::SOFT, v::BlockingType::SINGLE, v::BlockingType::HARD}) {
    v::Action a = action("stateRequest", std::string("b-") + v::to_string(b));
    a.blockingType = b;
    // Each round needs room for its action. The list holds c1 and f1 here, so without clearing
    // b-SOFT would be the third entry and b-SINGLE would meet the limit of 3, giving the error for
    // a full list instead of the expected one.
    core.instant("clearInstantActions", std::string("c-") + v::to_string(b));
    core.instant(a);
    EXPECT_EQ(core.last_error(),
              "INVALID_INSTANT_ACTION actionId=" + a.actionId + " actionType=stateRequest");
    // Unlike an action refused for lack of room, an invalid one is listed, with the status FAILED.
    EXPECT_EQ(instant_status(core, a.actionId), "FAILED");
  }
}

TEST(VehicleCoreV3Actions, TriggerEndsARunningWaitForTrigger) {
  Core core(v::SimulatedDriver::default_capabilities(), v3());
  // No order is there yet, so no wait is running that the trigger could end.
  core.script("trigger");
  EXPECT_EQ(core.last_error(), "INVALID_INSTANT_ACTION actionId=tr1 actionType=trigger");
  core.order(order3("A B+waitForTrigger:w1/H C"));
  core.script("moving arrive run:w1");
  // Drops the commands of the way to B, leaving only what the trigger causes for the comparison.
  core.log.clear();
  // Sent directly and not by a script step, because a new script() call would count from 1 again
  // and reuse the id tr1.
  core.instant("trigger", "tr2");
  EXPECT_EQ(core.driver_log(), "stopAction w1; drive B-C");
  // The wait is FINISHED through the trigger itself; the driver has reported nothing but RUNNING
  // for it.
  EXPECT_EQ(core.statuses("w1"), "w1=FINISHED");
  EXPECT_EQ(instant_status(core, "tr2"), "FINISHED");
  core.report("w1", ActionStatus::FAILED);  // the stopped wait's late report changes nothing
  EXPECT_EQ(core.statuses("w1"), "w1=FINISHED");
}

TEST(VehicleCoreV3Actions, InitializePositionAtANodeTakesThePose) {
  Core core(v::SimulatedDriver::default_capabilities(), v3());
  v::Order o = order3("A B C");
  // Added in code because the action needs parameters, here all five: x, y, theta, mapId and
  // lastNodeId.
  o.nodes[1].actions.push_back(
      with_params("initializePosition", "ip1",
                  v::Json{{"x", 4.0}, {"y", 5.0}, {"theta", 0.5}, {"mapId", "hall"}, {"lastNodeId", "B"}}));
  // HARD makes the robot stop at B, so the position is set while it stands and the route is cut
  // into A-B and B-C.
  o.nodes[1].actions.back().blockingType = v::BlockingType::HARD;
  core.order(o);
  ASSERT_EQ(core.last_error(), "");
  core.script("moving arrive");
  // The action reaches the driver as an instantAction command of type initPosition and not as a
  // start, which is why the log shows "instant" here.
  EXPECT_EQ(core.driver_log(), "drive A-B; instant initPosition; drive B-C");
  // The script has no "run" or "finish" for ip1: the command going through is enough to end the
  // action.
  EXPECT_EQ(core.statuses("ip1"), "ip1=FINISHED");
  // The position may be unset, so this has to hold before the next line reads x from it.
  ASSERT_TRUE(core.core.agvPosition());
  EXPECT_EQ(core.core.agvPosition()->x, 4.0);
  EXPECT_EQ(core.state().lastNodeId, "B");
  // A parameter missing: FAILED with an error, the order goes on.
  Core bad(v::SimulatedDriver::default_capabilities(), v3());
  v::Order o2 = order3("A B C");
  // Only x is given; y, theta and the map are missing. The blocking type is left as the builder
  // sets it, and the script passes B without stopping.
  o2.nodes[1].actions.push_back(with_params("initializePosition", "ip2", v::Json{{"x", 4.0}}));
  bad.order(o2);
  bad.script("moving pass:B");
  EXPECT_EQ(bad.statuses("ip2"), "ip2=FAILED");
  // The order id is o1 although the variable is called o2, since order3() gives every order that
  // id.
  EXPECT_EQ(bad.last_error(), "ACTION_FAILED actionId=ip2 orderId=o1");
}

}  // namespace

namespace {

// The readers take SINGLE in 3.0 only; RETRIABLE is written and read back in a 3.0 state.
TEST(VehicleCoreV3Actions, SingleAndRetriableAreSpelledIn3_0Only) {
  const std::string single = R"({"actionType":"beep","actionId":"g1","blockingType":"SINGLE"})";
  // Wraps the same action in a complete message in which only the version differs, so a different
  // outcome can only come from the version.
  const auto text = [&](const char* version) {
    return std::string(R"({"headerId":1,"timestamp":"2024-05-01T10:00:00.000Z","version":")") + version +
           R"(","manufacturer":"acme","serialNumber":"t-1","actions":[)" + single + "]}";
  };
  const v::InstantActions read = v::read_instant_actions(text("3.0.0"), v::ProtocolVersion::V3_0);
  // Has to hold before actions[0] is read.
  ASSERT_EQ(read.actions.size(), 1u);
  EXPECT_EQ(read.actions[0].blockingType, v::BlockingType::SINGLE);
  // The header carries the version of the reader it is given to, so the exception comes from
  // SINGLE and not from a version that does not match.
  for (const auto version : {v::ProtocolVersion::V2_0, v::ProtocolVersion::V2_1})
    EXPECT_THROW(v::read_instant_actions(text(v::version_string(version)), version), v::MessageError);
  // Only the one action state is filled in; the rest keeps its defaults, which the writer and the
  // reader must both accept.
  v::State s;
  v::ActionState a;
  a.actionId = "p1";
  a.actionType = "pick";
  a.actionStatus = ActionStatus::RETRIABLE;
  s.actionStates.push_back(a);
  // Written and read with the same version, so the check covers both spellings at once: a status
  // lost or renamed on either side would not come back as RETRIABLE.
  const v::State back = v::read_state(v::write(s, v::ProtocolVersion::V3_0), v::ProtocolVersion::V3_0);
  ASSERT_EQ(back.actionStates.size(), 1u);
  EXPECT_EQ(back.actionStates[0].actionStatus, ActionStatus::RETRIABLE);
}

}  // namespace
