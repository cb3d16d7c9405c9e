// The vehicle's protocol logic against a driver moved by hand: which orders and
// updates it accepts in which situation (and the error it reports otherwise), the
// instant actions and the robot's own inputs, late reports, and updates stitched
// while the executor takes segments.
#include "vehicle_support.hpp"

#include <gtest/gtest.h>

#include <limits>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

using namespace vtest;
using v::ActionStatus;
using v::Topic;

// The starting points the table tests choose from. VehicleRig::set_up brings a new rig into one of
// them and name() supplies its trace text. A new value needs a case in both switches: without one,
// name() gives "?" and set_up leaves the rig fresh.
enum class Situation {
  Fresh,     // never had an order, position unknown
  Driving,   // order o1 (update 3) A B C | D accepted, first drive A-B-C started, nothing passed
  DoneAtC,   // order o1 (update 3) A B C driven to its end
  EStopped,  // fresh, then the robot's own emergency stop
  Paused,    // fresh, then startPause finished
};

const char* name(Situation s) {
  switch (s) {
    case Situation::Fresh: return "fresh";
    case Situation::Driving: return "driving";
    case Situation::DoneAtC: return "done at C";
    case Situation::EStopped: return "e-stopped";
    case Situation::Paused: return "paused";
  }
  return "?";
}

// A started vehicle together with the hand-moved driver under it and a recorder behind it. Tests
// build one per case, so order ids, errors and action entries from one case can't leak into the
// next.
class VehicleRig {
 public:
  VehicleRig() { vehicle.start(); }
  // Runs before any member is destroyed, so the vehicle is stopped while its driver and recorder
  // still exist, also when a failed ASSERT leaves the test early.
  ~VehicleRig() { vehicle.stop(); }

  // Sends the order as text, so it takes the same way through writing and parsing as a message
  // from outside.
  void receive_order(const v::Order& o) { vehicle.receive(Topic::order, v::write(o)); }

  // Drives every segment the driver was given to its end and finishes every action
  // started, until the base is done.
  bool complete_drives() {
    // Both counters are positions in lists that grow while the loop runs. Each round handles only
    // the entries added since the last one, so no drive or action is reported twice.
    std::size_t done = 0;
    std::size_t finished = 0;
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(3);
    // Waiting in slices of 5 ms lets the loop come back to new work, because finishing one segment
    // or action is what makes the vehicle hand out the next.
    while (!vehicle.waitBaseDone(std::chrono::milliseconds(5))) {
      // Bounds the whole loop: a vehicle that gets stuck makes the caller's ASSERT_TRUE fail after
      // three seconds instead of hanging the run.
      if (std::chrono::steady_clock::now() > end) return false;
      const auto drives = driver.drives();
      for (; done < drives.size(); ++done) {
        const v::DriveSegment& s = drives[done];
        vehicle.moving(s.run);
        // Starts at 1 because a segment's first node is where the robot already stands. For A B C
        // with sequenceIds 0, 2, 4, the reports are 2 and 4, and arrived follows once the last
        // node is passed.
        for (std::size_t i = 1; i < s.nodes.size(); ++i) vehicle.nodePassed(s.run, s.nodes[i].sequenceId);
        vehicle.arrived(s.run);
      }
      // The driver's list gives the run and the action id for each start. Both go back in the
      // report, since the vehicle matches a report to its run.
      const auto started = driver.started_actions();
      for (; finished < started.size(); ++finished)
        vehicle.actionStatus(started[finished].first, started[finished].second, ActionStatus::FINISHED, "");
    }
    return true;
  }

  // Returns void because the ASSERT macros need it. A failed one leaves this function only, and
  // the calling test carries on with its next line.
  void set_up(Situation s) {
    switch (s) {
      case Situation::Fresh: break;
      case Situation::Driving:
        // Update 3 leaves room on both sides: the table sends 2 as an outdated update, 3 as a
        // resend and 4 as a real one. The node behind the bar is horizon and shows as "D*" in the
        // node states.
        receive_order(order("o1", 3, "A B C | D"));
        ASSERT_TRUE(eventually([&] { return driver.drives().size() == 1; }));
        // Reports the movement but no passed node, so B and C stay in the node states and C at
        // sequenceId 4 remains the end of the base.
        vehicle.moving(driver.drives()[0].run);
        break;
      case Situation::DoneAtC:
        // The same order without the horizon node, so completing the base completes the order and
        // the node states end up empty.
        receive_order(order("o1", 3, "A B C"));
        ASSERT_TRUE(complete_drives());
        break;
      case Situation::EStopped: vehicle.emergencyStop(); break;
      case Situation::Paused:
        vehicle.receive(Topic::instantActions, instant({action("startPause", "ps")}));
        // Waits because the pause goes through the driver and may show in the state only after
        // receive() has returned. Sending the case's message earlier would test a vehicle that
        // isn't paused yet.
        ASSERT_TRUE(eventually([&] { return vehicle.state().paused == true; }));
        break;
    }
  }

  // The order of these three members matters. The vehicle is built from the other two, so it has
  // to come after them, and it is then also destroyed before them.
  ManualDriver driver{straight_lines_only()};
  Recorder recorder;
  v::Vehicle vehicle{config(), driver, recorder.sink()};

 private:
  // The simulated robot's capabilities, without following trajectories.
  static v::DriverCapabilities straight_lines_only() {
    // Starts from the simulated robot's full set and switches off one ability, so an order with a
    // trajectory is refused for that reason and not for an unknown action.
    v::DriverCapabilities c = v::SimulatedDriver::default_capabilities();
    c.trajectories = false;
    return c;
  }

  static v::VehicleConfig config() {
    v::VehicleConfig c;
    c.manufacturer = "acme";
    c.serialNumber = "t-1";
    return c;
  }
};

// Flattens the references to "key=value key=value" in their stored order, for example "orderId=o1
// nodeId=C actionId=p1". Comparing the text therefore checks keys, values and sequence together.
std::string refs_text(const v::Error& e) {
  std::string out;
  for (const auto& r : e.errorReferences)
    out += (out.empty() ? "" : " ") + r.referenceKey + "=" + r.referenceValue;
  return out;
}

// Puts a trajectory on the first edge, so the order needs at least two nodes. The order comes by
// value and the caller's copy stays as it was.
std::string with_trajectory(v::Order o) {
  o.edges[0].trajectory = v::Json{{"degree", 1}, {"knotVector", {0, 1}}, {"controlPoints", v::Json::array()}};
  return v::write(o);
}

// Needs an order of three nodes with an action p1 on an earlier one. The second p1 has another
// type, drop instead of pick, so the repeated id alone is the reason for refusal, and the error
// names the third node.
std::string with_duplicate_action(v::Order o) {
  o.nodes[2].actions.push_back(action("drop", "p1"));
  return v::write(o);
}

// One row: a message sent in a situation and what must be seen afterwards. The last three fields
// describe the state after the message, so for a refused or ignored one they repeat what the
// situation had before.
struct AcceptanceCase {
  const char* what;
  Situation situation;
  std::string message;
  std::string expect;  // "accepted", "ignored" or the error type
  std::string refs;    // the error's references, in order
  std::string orderId;
  std::uint32_t orderUpdateId;
  // The nodes still ahead as node_states prints them, with a star on horizon nodes: "B C D*" means
  // B and C are in the base and D is not yet released.
  std::string nodeStates;
};

// The table is built once, on the first call, and handed out by reference after that. Rows whose
// message needs a changed order build it in place or through the helpers above.
const std::vector<AcceptanceCase>& acceptance_cases() {
  static const std::vector<AcceptanceCase> cases = {
      {"new order when fresh, first node taken as the vehicle's place", Situation::Fresh,
       v::write(order("o1", 0, "A B C | D")), "accepted", "", "o1", 0, "B C D*"},
      {"not JSON", Situation::Fresh, "{\"orderId\": ", "validationError", "topic=order", "", 0, ""},
      {"a required field missing", Situation::Fresh, R"({"orderId":"o1","orderUpdateId":0})",
       "validationError", "topic=order orderId=o1", "", 0, ""},
      {"edge not joining its nodes (6.6.1)", Situation::Fresh,
       [] {
         // The second edge of A B C runs from B to C. Starting it at A leaves valid JSON with
         // every field present, so only the check that edges join their nodes can refuse it.
         v::Order o = order("o1", 0, "A B C");
         o.edges[1].startNodeId = "A";
         return v::write(o);
       }(),
       "validationError", "topic=order orderId=o1 headerId=1", "", 0, ""},
      {"new orderId while driving", Situation::Driving, v::write(order("o2", 0, "A X")), "orderUpdateError",
       "orderId=o2 orderUpdateId=0", "o1", 3, "B C D*"},
      {"lower orderUpdateId while driving", Situation::Driving, v::write(order("o1", 2, "C E", 4)),
       "orderUpdateError", "orderId=o1 orderUpdateId=2", "o1", 3, "B C D*"},
      {"same orderUpdateId: a resend", Situation::Driving, v::write(order("o1", 3, "A B C | D")), "ignored",
       "", "o1", 3, "B C D*"},
      {"update stitched at the decision point C/4 while driving", Situation::Driving,
       v::write(order("o1", 4, "C E+pick:p9 | F", 4)), "accepted", "", "o1", 4, "B C E F*"},
      {"update whose first node has the right id but another sequenceId", Situation::Driving,
       v::write(order("o1", 4, "C E", 6)), "orderUpdateError",
       "orderId=o1 orderUpdateId=4 nodeId=C sequenceId=6", "o1", 3, "B C D*"},
      {"update stitched before the decision point", Situation::Driving, v::write(order("o1", 4, "B C E", 2)),
       "orderUpdateError", "orderId=o1 orderUpdateId=4 nodeId=B sequenceId=2", "o1", 3, "B C D*"},
      {"new order from where the vehicle stands", Situation::DoneAtC, v::write(order("o2", 0, "C D E")),
       "accepted", "", "o2", 0, "D E"},
      {"new order starting elsewhere", Situation::DoneAtC, v::write(order("o2", 0, "A B")), "noRouteError",
       "orderId=o2 orderUpdateId=0 nodeId=A", "o1", 3, ""},
      {"update after completion from the last node C/4", Situation::DoneAtC,
       v::write(order("o1", 4, "C D", 4)), "accepted", "", "o1", 4, "D"},
      {"update after completion from another sequenceId", Situation::DoneAtC,
       v::write(order("o1", 4, "C D", 8)), "orderUpdateError",
       "orderId=o1 orderUpdateId=4 nodeId=C sequenceId=8", "o1", 3, ""},
      {"action type the driver does not perform", Situation::Fresh, v::write(order("o1", 0, "A B+weld:w1")),
       "orderError", "orderId=o1 nodeId=B actionId=w1 actionType=weld", "", 0, ""},
      {"trajectory the driver does not follow", Situation::Fresh, with_trajectory(order("o1", 0, "A B")),
       "orderError", "orderId=o1 edgeId=AB field=order.edges.trajectory", "", 0, ""},
      {"one actionId twice", Situation::Fresh, with_duplicate_action(order("o1", 0, "A B+pick:p1 C")),
       "orderError", "orderId=o1 nodeId=C actionId=p1", "", 0, ""},
      {"new order during the robot's emergency stop", Situation::EStopped, v::write(order("o1", 0, "A B")),
       "orderError", "orderId=o1 orderUpdateId=0", "", 0, ""},
      {"new order while paused is taken (and held)", Situation::Paused, v::write(order("o1", 0, "A B")),
       "accepted", "", "o1", 0, "B"},
  };
  return cases;
}

TEST(VehicleAcceptance, EachSituationAndMessage) {
  for (const AcceptanceCase& c : acceptance_cases()) {
    SCOPED_TRACE(std::string(name(c.situation)) + ": " + c.what);
    VehicleRig rig;
    rig.set_up(c.situation);
    // Taken after set_up, because a situation may leave entries of its own, such as the startPause
    // action of the paused one. The checks below compare against this and not against zero.
    const v::State before = rig.vehicle.state();
    rig.vehicle.receive(Topic::order, c.message);
    // Read at once, without waiting: the decision about an order has to be visible in the state
    // when receive() returns.
    const v::State after = rig.vehicle.state();
    if (c.expect == "accepted") {
      EXPECT_TRUE(after.errors.empty());
    } else if (c.expect == "ignored") {
      // A resend must leave no trace, neither an error nor a second set of action entries.
      EXPECT_EQ(after.errors.size(), before.errors.size());
      EXPECT_EQ(after.actionStates.size(), before.actionStates.size());
    } else {
      // Exactly one error more than before, so a message that breaks a rule isn't reported twice.
      // It has to be an ASSERT because the next line reads the last element.
      ASSERT_EQ(after.errors.size(), before.errors.size() + 1);
      const v::Error& e = after.errors.back();
      EXPECT_EQ(e.errorType, c.expect);
      // A refused order is a warning: the vehicle itself is still able to work, unlike the FATAL
      // errors the timeout tests look for.
      EXPECT_EQ(e.errorLevel, v::ErrorLevel::WARNING);
      EXPECT_EQ(refs_text(e), c.refs);
      // The description is optional in the record, so its presence is tested before its text.
      EXPECT_TRUE(e.errorDescription && !e.errorDescription->empty());
    }
    // These three hold for every outcome. For a refused order they show that nothing of it was
    // taken over, not even the id.
    EXPECT_EQ(after.orderId, c.orderId);
    EXPECT_EQ(after.orderUpdateId, c.orderUpdateId);
    EXPECT_EQ(node_states(after), c.nodeStates);
  }
}

TEST(VehicleAcceptance, ValidationErrorStaysUntilAnOrderIsAccepted) {
  VehicleRig rig;
  rig.vehicle.receive(Topic::order, "[1,");
  // An instant action that succeeds comes in between, to show that it doesn't clear the order's
  // error. Only the accepted order below does.
  rig.vehicle.receive(Topic::instantActions, instant({action("stateRequest", "s1")}));
  ASSERT_EQ(rig.vehicle.state().errors.size(), 1u);
  rig.receive_order(order("o1", 0, "A B"));
  EXPECT_TRUE(rig.vehicle.state().errors.empty());
}

TEST(VehicleAcceptance, AcceptedBaseGoesToTheDriverSegmentBySegmentWithTheOrdersRecords) {
  VehicleRig rig;
  // Read from left to right: beep b0 on A, beep e1 on the edge from B to C, pick p1 as a HARD
  // action on C, then D as the end of the base and E as horizon.
  v::Order o = order("o1", 0, "A+beep:b0 B -beep:e1 C+pick:p1/H D | E");
  // These values are added to the record by hand and looked for in the driver's segments below,
  // which shows that positions, speed limits and parameters survive the trip through text, vehicle
  // and executor.
  o.nodes[1].nodePosition = v::NodePosition{};
  o.nodes[1].nodePosition->x = 2.5;
  o.nodes[1].nodePosition->mapId = "hall";
  o.edges[1].maxSpeed = 0.7;
  o.nodes[2].actions[0].actionParameters.push_back(v::ActionParameter{"lhd", "forks"});
  rig.receive_order(o);
  ASSERT_TRUE(rig.complete_drives());
  const auto drives = rig.driver.drives();
  // A's actions run where the robot stands (no drive without an edge); cut at C, then
  // the stretch to D.
  ASSERT_EQ(drives.size(), 2u);
  // Writes a segment as its node letters followed by its actions and where each runs, so a single
  // comparison covers the cut, the order and the placement.
  const auto ids = [](const v::DriveSegment& s) {
    std::string out;
    for (const auto& n : s.nodes) out += n.nodeId;
    for (const auto& a : s.actions) out += " " + a.action.actionId + (a.onEdge ? "@edge" : "@node");
    return out;
  };
  // The HARD action on C ends the first segment there. The second starts at C again, since each
  // segment begins where the one before it ended.
  EXPECT_EQ(ids(drives[0]), "ABC e1@edge p1@node");
  EXPECT_EQ(ids(drives[1]), "CD");
  EXPECT_EQ(drives[0].nodes[1].nodePosition->mapId, "hall");
  EXPECT_EQ(drives[0].edges[1].maxSpeed, 0.7);
  // The parameter was put on C's only action. Here it sits at index 1, because the edge action e1
  // comes before the node action in the segment.
  EXPECT_EQ(drives[0].actions[1].action.actionParameters.at(0).value, "forks");
  // A's action starts before the first drive is commanded; otherwise "drive A-B-C" would be the
  // first entry.
  EXPECT_EQ(rig.driver.commands().front(), "start b0");
  // Each segment has a run number of its own, which is how the vehicle tells reports on the
  // current drive from late ones.
  EXPECT_NE(drives[0].run, drives[1].run);
  const v::State s = rig.vehicle.state();
  EXPECT_EQ(s.lastNodeId, "D");
  EXPECT_EQ(node_states(s), "E*");
  // The base is driven to its end at D while E is still waiting as horizon, so the vehicle asks
  // for more base.
  EXPECT_EQ(s.newBaseRequest, true);
  for (const char* id : {"b0", "e1", "p1"})
    EXPECT_EQ(action_state(s, id)->actionStatus, ActionStatus::FINISHED);
}

// One row: an input in a situation, then the vehicle's state and the driver's last command once
// things have settled. Rows without an instant action leave status unread, and order_action is
// only read in the Driving situation.
struct InstantCase {
  const char* what;
  Situation situation;
  std::function<void(v::Vehicle&)> input;
  std::string action;   // the instant action whose entry is checked ("" for a robot input)
  ActionStatus status;  // its final status
  std::string error;    // error type expected last in errors ("" none)
  std::string refs;
  std::string driver_last;  // last command the driver got ("" none)
  bool paused;
  std::string nodeStates;
  std::string orderId;
  v::EStop eStop;
  ActionStatus order_action;  // status of the order's action p1 where there is one
};

// Sends a message with a single instant action as text. The id is what the tests later look up in
// the action states.
void send(v::Vehicle& veh, const std::string& type, const std::string& id) {
  veh.receive(Topic::instantActions, instant({action(type, id)}));
}

TEST(VehicleInstantActions, EachActionAndRobotInput) {
  const std::vector<InstantCase> cases = {
      {"startPause while driving", Situation::Driving, [](v::Vehicle& x) { send(x, "startPause", "i1"); },
       "i1", ActionStatus::FINISHED, "", "", "pause", true, "B C D*", "o1", v::EStop::NONE,
       ActionStatus::WAITING},
      {"stopPause when paused", Situation::Paused, [](v::Vehicle& x) { send(x, "stopPause", "i1"); }, "i1",
       ActionStatus::FINISHED, "", "", "resume", false, "", "", v::EStop::NONE, ActionStatus::WAITING},
      {"cancelOrder while driving", Situation::Driving, [](v::Vehicle& x) { send(x, "cancelOrder", "i1"); },
       "i1", ActionStatus::FINISHED, "", "", "stop", false, "", "o1", v::EStop::NONE, ActionStatus::FAILED},
      {"cancelOrder with no order", Situation::Fresh, [](v::Vehicle& x) { send(x, "cancelOrder", "i1"); },
       "i1", ActionStatus::FAILED, "noOrderToCancel", "actionId=i1", "", false, "", "", v::EStop::NONE,
       ActionStatus::WAITING},
      {"cancelOrder after the order is done", Situation::DoneAtC,
       [](v::Vehicle& x) { send(x, "cancelOrder", "i1"); }, "i1", ActionStatus::FAILED, "noOrderToCancel",
       "actionId=i1", "drive A-B-C", false, "", "o1", v::EStop::NONE, ActionStatus::WAITING},
      {"stateRequest", Situation::Fresh, [](v::Vehicle& x) { send(x, "stateRequest", "i1"); }, "i1",
       ActionStatus::FINISHED, "", "", "", false, "", "", v::EStop::NONE, ActionStatus::WAITING},
      {"factsheetRequest", Situation::Fresh, [](v::Vehicle& x) { send(x, "factsheetRequest", "i1"); }, "i1",
       ActionStatus::FINISHED, "", "", "", false, "", "", v::EStop::NONE, ActionStatus::WAITING},
      {"an instant action this vehicle does not perform", Situation::Driving,
       [](v::Vehicle& x) { send(x, "initPosition", "i1"); }, "i1", ActionStatus::FAILED, "instantActionError",
       "actionId=i1 actionType=initPosition", "drive A-B-C", false, "B C D*", "o1", v::EStop::NONE,
       ActionStatus::WAITING},
      {"emergency stop while driving", Situation::Driving, [](v::Vehicle& x) { x.emergencyStop(); }, "",
       ActionStatus::FAILED, "", "", "stop", false, "", "o1", v::EStop::MANUAL, ActionStatus::FAILED},
      {"clearing the emergency stop restarts nothing", Situation::Driving,
       [](v::Vehicle& x) {
         // Both calls come back to back. The row still expects an empty order and "stop" as the
         // last command, so clearing resets the eStop field and gives no drive back.
         x.emergencyStop();
         x.clearEmergency();
       },
       "", ActionStatus::FAILED, "", "", "stop", false, "", "o1", v::EStop::NONE, ActionStatus::FAILED},
  };
  for (const InstantCase& c : cases) {
    SCOPED_TRACE(std::string(name(c.situation)) + ": " + c.what);
    VehicleRig rig;
    // The order of the Driving situation carries an action p1 at C in these cases.
    if (c.situation == Situation::Driving) {
      // Stands in for set_up here: the same order id and update number, but with the pick on C, so
      // that each row can also check what becomes of an order action that hasn't started.
      rig.receive_order(order("o1", 3, "A B C+pick:p1 | D"));
      ASSERT_TRUE(eventually([&] { return rig.driver.drives().size() == 1; }));
      rig.vehicle.moving(rig.driver.drives()[0].run);
    } else {
      rig.set_up(c.situation);
    }
    // Counted before the input, because the vehicle may have published factsheets already. The
    // check further down asks for exactly one more.
    const std::size_t factsheets = rig.recorder.count(Topic::factsheet);
    c.input(rig.vehicle);
    if (!c.action.empty()) {
      // The entry may be missing or still running at first, so the lookup tests for null and is
      // repeated until the expected final status shows.
      ASSERT_TRUE(eventually([&] {
        const v::State s = rig.vehicle.state();
        const v::ActionState* a = action_state(s, c.action);
        return a != nullptr && a->actionStatus == c.status;
      }));
    }
    // The result is deliberately not used. A paused or still driving vehicle runs into the 200 ms
    // limit, while one that has ended its order may return sooner.
    rig.vehicle.waitBaseDone(std::chrono::milliseconds(200));
    std::this_thread::sleep_for(std::chrono::milliseconds(120));  // a wrongful restart would show by now
    const v::State s = rig.vehicle.state();
    if (c.error.empty()) {
      EXPECT_TRUE(s.errors.empty());
    } else {
      ASSERT_FALSE(s.errors.empty());
      EXPECT_EQ(s.errors.back().errorType, c.error);
      EXPECT_EQ(refs_text(s.errors.back()), c.refs);
    }
    const auto commands = rig.driver.commands();
    // An empty command list counts as "", which is what rows expect when nothing should reach the
    // driver, such as stateRequest on a fresh vehicle.
    EXPECT_EQ(commands.empty() ? std::string() : commands.back(), c.driver_last);
    EXPECT_EQ(s.paused, c.paused);
    EXPECT_EQ(node_states(s), c.nodeStates);
    EXPECT_EQ(s.orderId, c.orderId);
    if (c.situation == Situation::Driving) {
      EXPECT_EQ(s.orderUpdateId, 3u);
      EXPECT_EQ(action_state(s, "p1")->actionStatus, c.order_action);
      // Derives the driving flag from two other fields of the same state. After startPause, nodes
      // remain but paused is true, so it must be false. After cancelOrder no node remains, so
      // false again. After the refused initPosition it stays true.
      EXPECT_EQ(s.driving, node_states(s) != "" && !c.paused);
    }
    EXPECT_EQ(s.safetyState.eStop, c.eStop);
    if (c.action == "i1" && std::string(c.what) == "factsheetRequest") {
      // Publishing may lag behind the action's FINISHED status, so the new factsheet is waited
      // for.
      EXPECT_TRUE(eventually([&] { return rig.recorder.count(Topic::factsheet) == factsheets + 1; }));
    }
    // Covers all rows: at most the first drive may have been commanded, whether the input stopped,
    // paused or changed nothing.
    EXPECT_LE(rig.driver.drives().size(), 1u);  // nothing was driven again
  }
}

TEST(VehicleInstantActions, ResentActionIdIsTakenOnce) {
  VehicleRig rig;
  // This type is chosen because the vehicle refuses it and records an error. Handling the resend
  // again would show as a second error, even if the action entry were replaced.
  send(rig.vehicle, "initPosition", "i1");
  send(rig.vehicle, "initPosition", "i1");
  EXPECT_EQ(rig.vehicle.state().actionStates.size(), 1u);
  EXPECT_EQ(rig.vehicle.state().errors.size(), 1u);
}

TEST(VehicleReports, ReportsAboutAnEndedRunChangeNothing) {
  VehicleRig rig;
  rig.receive_order(order("o1", 0, "A B+pick:p1 C"));
  ASSERT_TRUE(eventually([&] { return rig.driver.drives().size() == 1; }));
  // Kept from the first order, so that the reports below can be sent under a run that has ended.
  const std::uint64_t run = rig.driver.drives()[0].run;
  send(rig.vehicle, "cancelOrder", "c1");
  ASSERT_TRUE(eventually(
      [&] { return action_state(rig.vehicle.state(), "c1")->actionStatus == ActionStatus::FINISHED; }));
  // Uses the same nodes, sequenceIds and action id as the first order. Only the run number tells a
  // late report from a current one, so ignoring the run would change the new order's state.
  rig.receive_order(order("o2", 0, "A B+pick:p1 C"));
  const v::State before = rig.vehicle.state();
  // Four kinds of late report follow, each one harmful if taken: sequenceId 2 would pass B, p1
  // would end, the drive would complete, and the failure would end the new order.
  rig.vehicle.nodePassed(run, 2);
  rig.vehicle.actionStatus(run, "p1", ActionStatus::FINISHED, "late");
  rig.vehicle.arrived(run);
  rig.vehicle.failed(run, "late");
  const v::State after = rig.vehicle.state();
  EXPECT_EQ(after.lastNodeId, before.lastNodeId);
  EXPECT_EQ(node_states(after), "B C");
  EXPECT_EQ(action_state(after, "p1")->actionStatus, ActionStatus::WAITING);
  EXPECT_TRUE(after.errors.empty());
  // The new order is still driven.
  EXPECT_TRUE(eventually([&] { return rig.driver.drives().size() == 2; }));
}

TEST(VehicleReports, FailedDriveEndsTheOrderWithAnError) {
  VehicleRig rig;
  rig.receive_order(order("o1", 0, "A B+pick:p1 C"));
  ASSERT_TRUE(eventually([&] { return rig.driver.drives().size() == 1; }));
  // One report from the driver has to end everything at once: the error is recorded, the remaining
  // nodes are dropped and the pick that never started becomes FAILED.
  rig.vehicle.failed(rig.driver.drives()[0].run, "blocked");
  const v::State s = rig.vehicle.state();
  ASSERT_EQ(s.errors.size(), 1u);
  EXPECT_EQ(s.errors[0].errorType, "navigationError");
  EXPECT_EQ(node_states(s), "");
  EXPECT_EQ(action_state(s, "p1")->actionStatus, ActionStatus::FAILED);
  // Not executing any more: a new order from the same place is taken.
  rig.receive_order(order("o2", 0, "A B"));
  EXPECT_EQ(rig.vehicle.state().orderId, "o2");
}

TEST(VehicleState, HeaderIdsCountPerTopicAndPeriodicStatesFlow) {
  ManualDriver driver;
  Recorder recorder;
  v::VehicleConfig c;
  c.stateInterval = std::chrono::milliseconds(30);
  {
    // The vehicle lives in this block only, so it is stopped and destroyed before the recordings
    // are read.
    v::Vehicle veh(c, driver, recorder.sink());
    veh.start();
    veh.connected();
    veh.publishFactsheet();
    ASSERT_TRUE(eventually([&] { return recorder.count(Topic::state) >= 4; }));  // periodic, nothing changing
    // Stopping comes before the farewell message, so disconnecting() has to work on a vehicle that
    // no longer runs.
    veh.stop();
    veh.disconnecting();
  }
  // A topic's counter starts at 0 when it is first looked up, so the check demands 0, 1, 2 and so
  // on within each topic, however the topics are mixed.
  std::map<v::Topic, std::uint32_t> next;
  for (const auto& [topic, payload] : recorder.all()) {
    const v::Json j = v::Json::parse(payload);
    EXPECT_EQ(j.at("headerId").get<std::uint32_t>(), next[topic]++) << v::topic_name(topic);
    if (topic == Topic::state) {
      EXPECT_NO_THROW(v::read_state(payload));
    }
    if (topic == Topic::factsheet) {
      EXPECT_NO_THROW(v::read_factsheet(payload));
    }
  }
  // One message from connected() and one from disconnecting().
  EXPECT_EQ(next[Topic::connection], 2u);
}

// Race: an update resubmits the segments not yet dispatched while the executor is
// taking them from the old queue; each node must still be driven exactly once.
TEST(VehicleUpdates, StitchedWhileDrivingNoNodeSkippedOrRepeated) {
  v::SimulatedDriver sim(std::chrono::milliseconds(0));
  // Passes every call on to the simulated robot and notes in drive() which nodes were commanded
  // and when. The test compares that path with the full list of nodes at the end.
  class Recording : public v::Driver {
    // path_mutex guards path and drive_times.
   public:
    explicit Recording(v::SimulatedDriver& d) : inner(d) {}
    v::DriverCapabilities capabilities() const override { return inner.capabilities(); }
    void attach(v::DriverReports* r) override { inner.attach(r); }
    void drive(const v::DriveSegment& s) override {
      {
        std::lock_guard<std::mutex> lock(path_mutex);
        // A segment that doesn't begin where the last one ended leaves a "jump to" entry, which no
        // expected name matches. Skipped and repeated stretches therefore both fail the
        // comparison.
        if (!path.empty() && s.nodes.front().nodeId != path.back())
          path.push_back("jump to " + s.nodes.front().nodeId);
        // Neighbouring segments share a node, and it must be noted once. N0-N1 on an empty path
        // adds both names, and N1-N2 after it adds N2 only.
        for (std::size_t i = path.empty() ? 0 : 1; i < s.nodes.size(); ++i) path.push_back(s.nodes[i].nodeId);
        drive_times.push_back(std::chrono::steady_clock::now());
      }
      // Called after the lock is released, so the simulated robot can start work and report while
      // the test thread reads the path.
      inner.drive(s);
    }
    void pause() override { inner.pause(); }
    void resume() override { inner.resume(); }
    void stop() override { inner.stop(); }
    void startAction(std::uint64_t run, const v::SegmentAction& a) override { inner.startAction(run, a); }
    void stopAction(std::uint64_t run, const std::string& id) override { inner.stopAction(run, id); }
    std::vector<std::string> driven() {
      std::lock_guard<std::mutex> lock(path_mutex);
      return path;
    }
    std::vector<std::chrono::steady_clock::time_point> times() {
      std::lock_guard<std::mutex> lock(path_mutex);
      return drive_times;
    }

   private:
    // Held by reference, so the simulated driver has to outlive this object; the test declares it
    // first.
    v::SimulatedDriver& inner;
    std::mutex path_mutex;
    std::vector<std::string> path;
    std::vector<std::chrono::steady_clock::time_point> drive_times;
  } driver(sim);
  Recorder recorder;
  v::VehicleConfig config;
  config.manufacturer = "acme";
  config.serialNumber = "t-1";
  v::Vehicle veh(config, driver, recorder.sink());
  veh.start();

  // Every node carries a HARD action, so each node ends a segment of its own.
  const auto stretch = [](int from, int to) {
    // Builds the order text for a range of nodes: stretch(0, 1) gives "N0+beep:a0/H N1+beep:a1/H
    // ". Every action id contains its node's number and is unique along the whole path.
    std::string p;
    for (int k = from; k <= to; ++k) p += "N" + std::to_string(k) + "+beep:a" + std::to_string(k) + "/H ";
    return p;
  };
  // The first order reaches N6, so a few segments are queued ahead of the robot and the first
  // update finds an old queue to replace.
  constexpr int kFirst = 6;
  constexpr int kUpdates = 80;
  // Drives recorded before the last message was sent: the next drive is one more,
  // even when it begins before this thread looks again.
  std::size_t seen = 0;
  veh.receive(Topic::order, v::write(order("o1", 0, stretch(0, kFirst))));
  // Each update is sent just before the executor's next poll (one poll period after
  // the last drive began, minus a step that varies), when the poll may take a
  // segment from the old queue between the update's decision and its submission.
  for (int u = 1; u <= kUpdates; ++u) {
    // Waits for a drive that began after the last message, which ties each update to a fresh poll
    // of the executor.
    ASSERT_TRUE(eventually([&] { return driver.times().size() > seen; })) << "update " << u;
    const auto last = driver.times().back();
    // The lead before the poll grows by 30 microseconds per update: 530 for the first and 2900 for
    // the eightieth. The sweep covers many points of the update's own running time, without
    // relying on one lucky moment.
    std::this_thread::sleep_until(last + mission_adapters::MissionExecutor::POLL_PERIOD -
                                  std::chrono::microseconds(500 + 30 * u));
    // Counted again after the sleep, because another drive may have begun in the meantime.
    seen = driver.times().size();
    // The update starts at the last node of the present base. For u = 1 that is N6 with sequenceId
    // 12, since nodes use even numbers, and the message adds N7. The repeated action a6 must not
    // run as a new one.
    const int from = kFirst + u - 1;
    veh.receive(Topic::order, v::write(order("o1", static_cast<std::uint32_t>(u), stretch(from, from + 1),
                                             static_cast<std::uint32_t>(2 * from))));
    ASSERT_TRUE(veh.state().errors.empty()) << "update " << u;
  }
  ASSERT_TRUE(veh.waitBaseDone(std::chrono::seconds(20)));
  veh.stop();
  std::vector<std::string> expected;
  // The first order ends at N6 and 80 updates add one node each, so the path is N0 to N86.
  for (int k = 0; k <= kFirst + kUpdates; ++k) expected.push_back("N" + std::to_string(k));
  EXPECT_EQ(driver.driven(), expected);
  const v::State s = veh.state();
  EXPECT_EQ(s.lastNodeId, expected.back());
  for (const auto& a : s.actionStates) EXPECT_EQ(a.actionStatus, ActionStatus::FINISHED) << a.actionId;
}

}  // namespace

namespace {

using namespace vtest;
using v::ActionStatus;
using v::Topic;

// The settings shared by the tests that build their own vehicle. Each gets a fresh copy and may
// change its timeouts and intervals.
v::VehicleConfig rig_config() {
  v::VehicleConfig c;
  c.manufacturer = "acme";
  c.serialNumber = "t-1";
  return c;
}

// A sink that blocks every state until the test opens it.
class Gate {
  // gate_mutex guards open and blocked; gate_cv waits on them.
 public:
  // The returned function holds a pointer to this gate, so the gate must be declared before the
  // vehicle that calls it and stay alive as long.
  v::PublishFn sink() {
    return [this](Topic t, std::string) {
      if (t != Topic::state) return;
      std::unique_lock<std::mutex> lock(gate_mutex);
      // Counts the states that have reached the sink and is not lowered again. wait_blocked()
      // therefore means that at least one has arrived, which implies a stuck publisher only while
      // the gate is shut.
      ++blocked;
      gate_cv.notify_all();
      // The wait gives up the mutex, so wait_blocked() and release() can take it meanwhile. Once
      // open is set it stays set, and later states pass without stopping.
      gate_cv.wait(lock, [this] { return open; });
    };
  }
  bool wait_blocked() {
    std::unique_lock<std::mutex> lock(gate_mutex);
    return gate_cv.wait_for(lock, std::chrono::seconds(3), [this] { return blocked > 0; });
  }
  void release() {
    {
      // The flag changes under the mutex so that a publisher between testing it and going to sleep
      // can't miss the notification.
      std::lock_guard<std::mutex> lock(gate_mutex);
      open = true;
    }
    gate_cv.notify_all();
  }

 private:
  std::mutex gate_mutex;
  std::condition_variable gate_cv;
  bool open = false;
  int blocked = 0;
};

// Opens the gate when its scope ends. Releasing an already open gate only sets the flag again, so
// the explicit release in the test does no harm.
struct Opener {
  Gate& gate;
  ~Opener() { gate.release(); }
};

// Stop, pause and e-stop reach the driver while a state is stuck in the sink.
TEST(VehicleShell, StopCommandsDoNotWaitForABlockedSink) {
  // Each pair names the motion command expected at the driver and the input that should cause it.
  // Cancel and emergency stop both come out as "stop".
  const std::vector<std::pair<const char*, std::function<void(v::Vehicle&)>>> cases = {
      {"stop", [](v::Vehicle& x) { send(x, "cancelOrder", "c1"); }},
      {"pause", [](v::Vehicle& x) { send(x, "startPause", "p1"); }},
      {"stop", [](v::Vehicle& x) { x.emergencyStop(); }},
  };
  for (const auto& c : cases) {
    const std::string expect = c.first;
    const auto& input = c.second;
    SCOPED_TRACE(expect);
    Gate gate;
    ManualDriver driver;
    v::Vehicle veh(rig_config(), driver, gate.sink());
    const Opener opener{gate};  // opened before the vehicle stops, also when a check fails
    veh.start();
    veh.receive(Topic::order, v::write(order("o1", 0, "A B C")));
    ASSERT_TRUE(eventually([&] { return driver.drives().size() == 1; }));
    ASSERT_TRUE(gate.wait_blocked());  // the publisher sits in the sink
    input(veh);
    EXPECT_TRUE(eventually([&] {
      // Checked while the gate is still shut, so the command can only have arrived on a path that
      // doesn't wait for publishing.
      const auto m = driver.motions();
      return !m.empty() && m.back() == expect;
    }));
    // The gate opens first, because until then the publisher can't return from the sink.
    gate.release();
    veh.stop();
  }
}

// A throwing driver command: its instant action ends FAILED with an error, and
// later orders are taken.
TEST(VehicleShell, ThrowingDriverCommandLeavesNothingRunning) {
  // Refuses only the pause; drives and stops behave as in the base class, which the later part of
  // the test depends on.
  class Throwing : public ManualDriver {
   public:
    void pause() override { throw std::runtime_error("pause refused"); }
  } driver;
  Recorder recorder;
  v::Vehicle veh(rig_config(), driver, recorder.sink());
  veh.start();
  veh.receive(Topic::order, v::write(order("o1", 0, "A B")));
  ASSERT_TRUE(eventually([&] { return driver.drives().size() == 1; }));
  send(veh, "startPause", "p1");
  ASSERT_TRUE(eventually([&] {
    const v::State now = veh.state();
    const v::ActionState* a = action_state(now, "p1");
    return a != nullptr && a->actionStatus == ActionStatus::FAILED;
  }));
  EXPECT_EQ(veh.state().errors.back().errorType, "instantActionError");
  // Shows that the failed pause blocks nothing: the cancel still reaches the driver and finishes.
  send(veh, "cancelOrder", "c1");
  ASSERT_TRUE(eventually([&] {
    const v::State now = veh.state();
    const v::ActionState* a = action_state(now, "c1");
    return a != nullptr && a->actionStatus == ActionStatus::FINISHED;
  }));
  // Starts at A because no node was ever reported passed. A start elsewhere would be refused for
  // its place and say nothing about the failed command.
  veh.receive(Topic::order, v::write(order("o2", 0, "A C")));
  EXPECT_EQ(veh.state().orderId, "o2");
  veh.stop();
}

// A factsheet that cannot be written (a driver declared a non-finite figure) is
// logged; the publish turn is given back, so states and factsheet() go on.
TEST(VehicleShell, AFactsheetThatCannotBeWrittenGivesThePublishTurnBack) {
  v::DriverCapabilities caps = v::SimulatedDriver::default_capabilities();
  // JSON has no notation for NaN, so this one figure is enough to make writing the factsheet fail.
  caps.accelerationMax = std::numeric_limits<double>::quiet_NaN();
  ManualDriver driver(caps);
  Recorder recorder;
  v::Vehicle veh(rig_config(), driver, recorder.sink());
  veh.start();
  EXPECT_THROW(veh.publishFactsheet(), std::exception);
  // The same failure, this time caused by a message. An exception escaping from here would end the
  // test, whereas the direct call above is expected to throw.
  send(veh, "factsheetRequest", "f1");
  // Counted after the failed factsheets, so the wait below can only be satisfied by a state that
  // was published later.
  const std::size_t states = recorder.count(Topic::state);
  send(veh, "stateRequest", "s1");
  EXPECT_TRUE(eventually([&] { return recorder.count(Topic::state) > states; }));
  EXPECT_EQ(veh.factsheet().header.serialNumber, rig_config().serialNumber);
  EXPECT_FALSE(veh.connectionMessage(v::ConnectionState::ONLINE).empty());
  veh.stop();
}

// A driver that never confirms a stop: the watchdog makes it a FATAL error in the
// published state; the late standing still ends the cancel and clears the error.
TEST(VehicleShell, AStopTheDriverNeverConfirmsIsAnErrorThatALateReportClears) {
  ManualDriver driver;
  // Keeps the driver from confirming the stop itself; the test sends standing() by hand further
  // down.
  driver.confirm_stops = false;
  Recorder recorder;
  v::VehicleConfig c = rig_config();
  c.confirmationTimeout = std::chrono::milliseconds(30);
  v::Vehicle veh(c, driver, recorder.sink());
  veh.start();
  veh.receive(Topic::order, v::write(order("o1", 0, "A B C")));
  ASSERT_TRUE(eventually([&] { return driver.drives().size() == 1; }));
  const std::uint64_t run = driver.drives()[0].run;
  veh.moving(run);
  send(veh, "cancelOrder", "c1");
  const auto timed_out = [](const v::State& s) {
    return std::any_of(s.errors.begin(), s.errors.end(), [](const v::Error& e) {
      return e.errorType == "driverTimeoutError" && e.errorLevel == v::ErrorLevel::FATAL;
    });
  };
  ASSERT_TRUE(eventually([&] { return timed_out(veh.state()); }));
  // The timeout reports a problem but decides nothing: as long as the robot may still be moving,
  // the cancel isn't finished.
  EXPECT_EQ(action_state(veh.state(), "c1")->actionStatus, ActionStatus::RUNNING);
  // The checks so far read the vehicle's own state. This one looks in the sent messages, since the
  // other side learns of the error only there.
  ASSERT_TRUE(eventually([&] {
    const auto sent = recorder.all();
    return std::any_of(sent.begin(), sent.end(), [](const auto& m) {
      return m.first == Topic::state && m.second.find("driverTimeoutError") != std::string::npos;
    });
  }));
  veh.standing(run);
  ASSERT_TRUE(eventually([&] {
    const v::State now = veh.state();
    return action_state(now, "c1")->actionStatus == ActionStatus::FINISHED && !timed_out(now);
  }));
  // Starts at A again, as the robot passed no node before the cancel. The second drive shows that
  // the late confirmation left nothing pending.
  veh.receive(Topic::order, v::write(order("o2", 0, "A D")));
  EXPECT_TRUE(eventually([&] { return driver.drives().size() == 2; }));
  veh.stop();
}

// A driver whose stop() blocks until the test releases it (on a robot: a stop that
// waits for the brakes), then reports standing from within the call.
class BlockingStopDriver : public ManualDriver {
  // gate_mutex guards inside and released.
 public:
  void stop() override {
    {
      std::unique_lock<std::mutex> lock(gate_mutex);
      inside = true;
      // The limit ends the call after ten seconds even if a failed check skips release(), so the
      // vehicle can still shut down. released stays true, and a later stop(), such as the one at
      // the end, returns without waiting.
      gate.wait_for(lock, std::chrono::seconds(10), [this] { return released; });
      inside = false;
    }
    // Called without the mutex, because it reports to the vehicle from inside the call and
    // in_stop() must remain usable meanwhile.
    ManualDriver::stop();
  }
  // Thread-safe.
  bool in_stop() const {
    std::lock_guard<std::mutex> lock(gate_mutex);
    return inside;
  }
  // Lets stop() return. Thread-safe.
  void release() {
    {
      std::lock_guard<std::mutex> lock(gate_mutex);
      released = true;
    }
    gate.notify_all();
  }

 private:
  mutable std::mutex gate_mutex;
  std::condition_variable gate;
  bool inside = false;
  bool released = false;
};

// Also requires a reference "command" with the given value, so a timeout of drive() can't be taken
// for one of stop(), which a check of the error type alone would allow.
bool fatal_timeout(const v::State& s, const std::string& command) {
  return std::any_of(s.errors.begin(), s.errors.end(), [&](const v::Error& e) {
    return e.errorType == "driverTimeoutError" && e.errorLevel == v::ErrorLevel::FATAL &&
           std::any_of(e.errorReferences.begin(), e.errorReferences.end(), [&](const v::ErrorReference& r) {
             return r.referenceKey == "command" && r.referenceValue == command;
           });
  });
}

// Races the watchdog against a stop() still inside the driver: the FATAL error comes
// while the call blocks (the deadline runs from the hand-over), the cancel waits, the
// pause queued behind it waits too; once stop() returns and the robot stands, all end.
// The timeout is the vehicle's, or the one the driver declares for stop().
TEST(VehicleShell, ACommandStillInsideTheDriverPastItsTimeoutIsAFatalErrorAtOnce) {
  for (const bool declared : {false, true}) {
    SCOPED_TRACE(declared ? "the driver's own timeout for stop()" : "the vehicle's timeout");
    BlockingStopDriver driver;
    v::VehicleConfig c = rig_config();
    // In the second round the vehicle's own limit is ten minutes. An error within the test's
    // patience can then only come from the 25 ms that the driver declares for stop().
    c.confirmationTimeout = std::chrono::milliseconds(declared ? 600000 : 25);
    if (declared) driver.caps.commandTimeouts["stop"] = std::chrono::milliseconds(25);
    Recorder recorder;
    v::Vehicle veh(c, driver, recorder.sink());
    veh.start();
    veh.receive(Topic::order, v::write(order("o1", 0, "A B C")));
    ASSERT_TRUE(eventually([&] { return driver.drives().size() == 1; }));
    const std::uint64_t run = driver.drives()[0].run;
    veh.moving(run);
    send(veh, "cancelOrder", "c1");
    // The pause may be sent only when the driver is inside stop(), otherwise it could overtake the
    // blocking call and the queue would not be tested.
    ASSERT_TRUE(eventually([&] { return driver.in_stop(); }));
    send(veh, "startPause", "p1");
    ASSERT_TRUE(eventually([&] { return fatal_timeout(veh.state(), "stop()"); }));
    EXPECT_TRUE(driver.in_stop());  // seen while the call still blocks
    EXPECT_EQ(action_state(veh.state(), "c1")->actionStatus, ActionStatus::RUNNING);
    const auto motions = driver.motions();
    // The pause was accepted but must not be handed over while the driver is still busy with
    // stop().
    EXPECT_EQ(std::count(motions.begin(), motions.end(), "pause"), 0);
    driver.release();
    ASSERT_TRUE(eventually([&] {
      const v::State s = veh.state();
      return action_state(s, "c1")->actionStatus == ActionStatus::FINISHED && !fatal_timeout(s, "stop()");
    }));
    veh.stop();
  }
}

// A drive that reports moving and then nothing: every awaited report counts, not only
// the first, so the silence becomes a FATAL error; the robot's next report clears it.
TEST(VehicleShell, AMovingRobotThatFallsSilentIsAFatalError) {
  ManualDriver driver;
  Recorder recorder;
  v::VehicleConfig c = rig_config();
  c.confirmationTimeout = std::chrono::milliseconds(25);
  v::Vehicle veh(c, driver, recorder.sink());
  veh.start();
  veh.receive(Topic::order, v::write(order("o1", 0, "A B C")));
  ASSERT_TRUE(eventually([&] { return driver.drives().size() == 1; }));
  const std::uint64_t run = driver.drives()[0].run;
  // Confirms the start of the drive, which satisfies the first wait. From here the test stays
  // silent until the error appears.
  veh.moving(run);
  ASSERT_TRUE(eventually([&] { return fatal_timeout(veh.state(), "drive()"); }));
  // The silence alone isn't taken as a standstill: the last report said moving, so the flag
  // remains true.
  EXPECT_EQ(veh.state().driving, true);
  veh.arrived(run);
  EXPECT_TRUE(eventually([&] { return !fatal_timeout(veh.state(), "drive()"); }));
  veh.stop();
}

// stop() mid-drive ends the order as a cancel would; after start() new orders drive.
TEST(VehicleShell, StopThenStartMidDriveEndsTheOrder) {
  ManualDriver driver;
  Recorder recorder;
  v::Vehicle veh(rig_config(), driver, recorder.sink());
  veh.start();
  veh.receive(Topic::order, v::write(order("o1", 0, "A B C+pick:p1/H")));
  ASSERT_TRUE(eventually([&] { return driver.drives().size() == 1; }));
  veh.moving(driver.drives()[0].run);
  // sequenceId 2 is B. It gives the vehicle a place different from the order's start, which the
  // checks after the restart rely on.
  veh.nodePassed(driver.drives()[0].run, 2);
  veh.stop();
  veh.start();
  v::State s = veh.state();
  EXPECT_EQ(s.driving, false);
  EXPECT_EQ(node_states(s), "");
  // The place survives the stop and restart although the order does not. The next order starts at
  // B and is accepted only because of that.
  EXPECT_EQ(s.lastNodeId, "B");
  EXPECT_EQ(action_state(s, "p1")->actionStatus, ActionStatus::FAILED);
  veh.receive(Topic::order, v::write(order("o2", 0, "B D")));
  // The driver's list still holds the drive of the ended order, so the new one makes two.
  EXPECT_TRUE(eventually([&] { return driver.drives().size() == 2; }));
  veh.stop();
}

// Connection, factsheet and state messages from several threads: each topic's
// headerIds reach the sink in order.
TEST(VehicleShell, HeaderIdsPerTopicLeaveInOrder) {
  ManualDriver driver;
  Recorder recorder;
  v::VehicleConfig c = rig_config();
  c.stateInterval = std::chrono::milliseconds(20);
  {
    v::Vehicle veh(c, driver, recorder.sink());
    veh.start();
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
      // Threads 0 and 2 send connection messages, 1 and 3 factsheets, and all four ask for states.
      // Every topic thus has at least two competing senders.
      threads.emplace_back([&veh, t] {
        for (int i = 0; i < 50; ++i) {
          if (t % 2 == 0) {
            veh.connected();
          } else {
            veh.publishFactsheet();
          }
          // Thread and round number make every id unique, for example "s2-17". A repeated id would
          // be taken once only and cause fewer state messages.
          send(veh, "stateRequest", "s" + std::to_string(t) + "-" + std::to_string(i));
        }
      });
    }
    for (auto& th : threads) th.join();
    veh.stop();
  }
  std::map<Topic, std::uint32_t> next;
  for (const auto& [topic, payload] : recorder.all()) {
    const v::Json j = v::Json::parse(payload);
    // The recordings are read in the order the sink got them, so numbers handed out correctly but
    // sent in the wrong order fail here too.
    ASSERT_EQ(j.at("headerId").get<std::uint32_t>(), next[topic]++) << v::topic_name(topic);
  }
  // Two threads with 50 rounds each, for either topic.
  EXPECT_EQ(next[Topic::connection], 100u);
  EXPECT_EQ(next[Topic::factsheet], 100u);
}

// The simulated robot told to pause mid-edge stops within that edge.
TEST(VehicleShell, SimulatedRobotPausedMidEdgeStandsThere) {
  v::SimulatedTiming timing;
  // The edge is long compared with the braking time, so a pause sent right after the start finds
  // the robot well before B.
  timing.edge = std::chrono::milliseconds(400);
  timing.braking = std::chrono::milliseconds(10);
  v::SimulatedDriver sim(timing, v::SimulatedDriver::default_capabilities());
  Recorder recorder;
  v::Vehicle veh(rig_config(), sim, recorder.sink());
  veh.start();
  veh.receive(Topic::order, v::write(order("o1", 0, "A B C")));
  ASSERT_TRUE(eventually([&] { return veh.state().driving; }));
  send(veh, "startPause", "p1");
  ASSERT_TRUE(eventually([&] {
    const v::State now = veh.state();
    const v::ActionState* a = action_state(now, "p1");
    return a != nullptr && a->actionStatus == ActionStatus::FINISHED;
  }));
  v::State s = veh.state();
  EXPECT_EQ(s.paused, true);
  EXPECT_EQ(s.driving, false);
  EXPECT_EQ(s.lastNodeId, "A");
  std::this_thread::sleep_for(std::chrono::milliseconds(600));  // longer than the edge
  // Had the robot driven on during the pause, it would have finished the 400 ms edge within these
  // 600 ms and B would be its last node.
  EXPECT_EQ(veh.state().lastNodeId, "A");
  send(veh, "stopPause", "r1");
  EXPECT_TRUE(veh.waitBaseDone(std::chrono::seconds(3)));
  EXPECT_EQ(veh.state().lastNodeId, "C");
  veh.stop();
}

}  // namespace

namespace {

// Records given straight to the vehicle meet the same rules as text.
TEST(VehicleShell, BadRecordsAreValidationErrorsNotCrashes) {
  ManualDriver driver;
  vtest::Recorder recorder;
  v::Vehicle veh(rig_config(), driver, recorder.sink());
  veh.start();
  // Two records that break the rules in different ways: one without any node, and one with three
  // nodes but no edge between them.
  v::Order none = vtest::order("o1", 0, "A");
  none.nodes.clear();
  v::Order no_edges = vtest::order("o2", 0, "A B C");
  no_edges.edges.clear();
  for (const v::Order& o : {none, no_edges}) {
    // Passes the record itself and not its text, so the parser's checks don't stand in front of
    // it.
    veh.receive_order(o);
    const v::State s = veh.state();
    ASSERT_FALSE(s.errors.empty());
    EXPECT_EQ(s.errors.back().errorType, "validationError");
    EXPECT_EQ(s.orderId, "");
  }
  veh.stop();
  EXPECT_TRUE(driver.drives().empty());
}

}  // namespace

namespace {

// What the simulated robot reports, straight from its workers.
class ReadingSink : public v::DriverReports {
  // m guards every member below; reports come from the driver's workers.
 public:
  void nodePassed(std::uint64_t, std::uint32_t) override {}
  void actionStatus(std::uint64_t, const std::string&, ActionStatus, const std::string&) override {}
  void arrived(std::uint64_t) override {
    std::lock_guard<std::mutex> lock(m);
    arrivals++;
  }
  void failed(std::uint64_t, const std::string&) override {}
  void standing(std::uint64_t) override {}
  void moving(std::uint64_t) override {}
  void batteryState(const v::BatteryState& b) override {
    std::lock_guard<std::mutex> lock(m);
    batteries.push_back(b);
  }
  void position(const v::AgvPosition& p, const std::optional<v::Velocity>& vel) override {
    std::lock_guard<std::mutex> lock(m);
    poses.push_back(p);
    // Added under the same lock as the pose, so equal indexes in the two lists belong to the same
    // report.
    velocities.push_back(vel);
  }
  int arrived_count() {
    std::lock_guard<std::mutex> lock(m);
    return arrivals;
  }

  std::mutex m;
  int arrivals = 0;
  std::vector<v::BatteryState> batteries;
  std::vector<v::AgvPosition> poses;
  std::vector<std::optional<v::Velocity>> velocities;
};

// A single drive from A at (0, 0) to B at (2, 0) on one map, straight or with the given curve.
// Both ends have a position, from which the robot's place along the edge can be worked out.
v::DriveSegment segment_ab(std::optional<v::Json> trajectory) {
  v::DriveSegment s;
  s.run = 1;
  v::Order o = vtest::order("o1", 0, "A B");
  o.nodes[0].nodePosition = v::NodePosition{0.0, 0.0, 0.0, {}, {}, "hall", {}, v::Json::object()};
  o.nodes[1].nodePosition = v::NodePosition{2.0, 0.0, 0.0, {}, {}, "hall", {}, v::Json::object()};
  o.edges[0].trajectory = std::move(trajectory);
  s.nodes = o.nodes;
  s.edges = o.edges;
  return s;
}

// Straight between the nodes, or on the edge's curve: a quadratic NURBS with unit
// weights through (0,0), (1,1), (2,0) is the parabola y = x (1 - x / 2).
TEST(SimulatedRobot, ReportsItsPositionAlongEachEdgeAndItsBattery) {
  const v::Json arc = v::Json::parse(R"({"degree":2,"knotVector":[0,0,0,1,1,1],
      "controlPoints":[{"x":0,"y":0,"weight":1},{"x":1,"y":1,"weight":1},{"x":2,"y":0,"weight":1}]})");
  struct Case {
    const char* what;
    std::optional<v::Json> trajectory;
    // The height expected at a given x. The curve's middle is at x = 1 with y = 0.5, half the
    // height of its middle control point.
    std::function<double(double)> y_of_x;
  };
  const std::vector<Case> cases = {
      {"straight", std::nullopt, [](double) { return 0.0; }},
      {"along the NURBS", arc, [](double x) { return x * (1.0 - x / 2.0); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    v::SimulatedTiming timing;
    // A 300 ms edge with a report every 20 ms gives about fifteen poses. At 20 per second the
    // drive takes roughly 6 off the charge, enough for the battery check at the end.
    timing.edge = std::chrono::milliseconds(300);
    timing.report = std::chrono::milliseconds(20);
    timing.drainPerSecond = 20.0;
    v::DriverCapabilities caps = v::SimulatedDriver::default_capabilities();
    // Set explicitly, because the second case gives the edge a trajectory and the robot should
    // follow it.
    caps.trajectories = true;
    v::SimulatedDriver sim(timing, caps);
    ReadingSink sink;
    sim.attach(&sink);
    {
      std::lock_guard<std::mutex> lock(sink.m);
      ASSERT_EQ(sink.poses.size(), 1u);  // at once, so the first state has it
      EXPECT_FALSE(sink.poses[0].positionInitialized);
      ASSERT_EQ(sink.batteries.size(), 1u);
    }
    sim.drive(segment_ab(c.trajectory));
    ASSERT_TRUE(eventually([&] { return sink.arrived_count() == 1; }));
    // Detached before the lists are read and before the sink goes: it was declared after the
    // driver and is therefore destroyed first.
    sim.attach(nullptr);
    std::lock_guard<std::mutex> lock(sink.m);
    std::size_t between = 0;
    for (std::size_t i = 0; i < sink.poses.size(); ++i) {
      const v::AgvPosition& p = sink.poses[i];
      // Leaves out the report made before the drive and those at the two ends, where the robot may
      // be standing and has no forward speed to check.
      if (!p.positionInitialized || p.x <= 0.01 || p.x >= 1.99) continue;
      // Counts the poses actually compared. Without the minimum below, a robot that reported only
      // its ends would pass.
      ++between;
      EXPECT_NEAR(p.y, c.y_of_x(p.x), 1e-6) << p.x;
      EXPECT_EQ(p.mapId, "hall");
      ASSERT_TRUE(sink.velocities[i].has_value());
      EXPECT_GT(sink.velocities[i]->vx.value_or(0.0), 0.0);
    }
    EXPECT_GE(between, 3u);
    EXPECT_EQ(sink.poses.back().x, 2.0);
    EXPECT_LT(sink.batteries.back().batteryCharge, 100.0);
  }
}

TEST(SimulatedRobot, ChargesWhileCharging) {
  v::SimulatedTiming timing;
  timing.report = std::chrono::milliseconds(10);
  // No drain, so every change in the charge comes from charging. At 200 per second, going from 50
  // to 60 takes about 50 ms.
  timing.drainPerSecond = 0.0;
  timing.chargePerSecond = 200.0;
  v::SimulatedDriver sim(timing, v::SimulatedDriver::default_capabilities());
  ReadingSink sink;
  v::BatteryState half;
  half.batteryCharge = 50.0;
  // Set before attaching, so the first battery report already carries 50; the check on the front
  // of the list depends on that order.
  sim.setBattery(half);
  sim.attach(&sink);
  sim.instantAction(vtest::action("startCharging", "c1"));
  // Copies the newest report under the lock. The list can't be empty, since attaching brings a
  // first report at once.
  const auto last = [&] {
    std::lock_guard<std::mutex> lock(sink.m);
    return sink.batteries.back();
  };
  ASSERT_TRUE(eventually([&] { return last().charging && last().batteryCharge >= 60.0; }));
  sim.instantAction(vtest::action("stopCharging", "c2"));
  ASSERT_TRUE(eventually([&] { return !last().charging; }));
  const double stopped_at = last().batteryCharge;
  // Five report intervals, time enough for a charger that was still running to add about 10.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(last().batteryCharge, stopped_at);  // no more charge once stopped
  sim.attach(nullptr);
  std::lock_guard<std::mutex> lock(sink.m);
  EXPECT_EQ(sink.batteries.front().batteryCharge, 50.0);
  for (const auto& b : sink.batteries) EXPECT_LE(b.batteryCharge, 100.0);
}

}  // namespace

namespace {

// Visualization: off by default; when configured, agvPosition and velocity at the
// interval, with a header count of its own; the state's count is not touched.
TEST(VehicleShell, VisualizationAtItsIntervalWithItsOwnHeaderCount) {
  // The first round, with 0, is the default that switches visualization off; the second sends
  // every 20 ms.
  for (const int interval_ms : {0, 20}) {
    SCOPED_TRACE(interval_ms);
    ManualDriver driver;
    vtest::Recorder recorder;
    v::VehicleConfig cfg = rig_config();
    cfg.visualizationInterval = std::chrono::milliseconds(interval_ms);
    v::Vehicle veh(cfg, driver, recorder.sink());
    veh.start();
    v::AgvPosition p;
    p.x = 1.25;
    p.y = -3.0;
    p.mapId = "hall";
    p.positionInitialized = true;
    // Given to the vehicle directly, as a driver would report it. It is a single report, so the
    // repeated messages come from the interval and not from new positions.
    veh.position(p, v::Velocity{0.5, 0.0, 0.1});
    // At 20 ms about seven messages fit into this time. The check asks for three, which leaves
    // room for a slow machine.
    std::this_thread::sleep_for(std::chrono::milliseconds(150));
    veh.stop();
    std::vector<v::Json> vis;
    std::uint32_t states = 0;
    for (const auto& [topic, payload] : recorder.all()) {
      if (topic == Topic::state) {
        // Visualization messages lie between the states here. A shared counter would leave gaps in
        // the states' numbers.
        EXPECT_EQ(v::Json::parse(payload).at("headerId"), states++);
      }
      if (topic == Topic::visualization) vis.push_back(v::Json::parse(payload));
    }
    if (interval_ms == 0) {
      EXPECT_TRUE(vis.empty());
      continue;
    }
    ASSERT_GE(vis.size(), 3u);
    for (std::size_t i = 0; i < vis.size(); ++i) {
      EXPECT_EQ(vis[i].at("headerId"), i);
      EXPECT_EQ(vis[i].at("serialNumber"), cfg.serialNumber);
    }
    EXPECT_EQ(vis.back().at("agvPosition").at("x"), 1.25);
    EXPECT_EQ(vis.back().at("agvPosition").at("mapId"), "hall");
    EXPECT_EQ(vis.back().at("velocity").at("vx"), 0.5);
    // No order was ever sent, and the field is left out rather than written as an empty text.
    EXPECT_FALSE(vis.back().contains("orderId"));
  }
}

}  // namespace
