// Orders, updates and instant actions the vehicle takes or refuses, on the core.

#include "vehicle_core_test_support.hpp"

namespace {

using namespace vcore_test;

// One way to start order o2 after o1 has put the vehicle at node K. The table varies the id and
// position of o2's first node, and the expected texts are compared in full, so a change of wording
// in the core breaks these rows.
struct FirstNodeCase {
  const char* what;
  std::string firstId;
  std::optional<v::NodePosition> firstPos;
  // When false, no position is given to the core, so a distance cannot be worked out and the node
  // id alone decides: K is then taken although its position says 4 m.
  bool robotKnowsPosition;
  std::string expect;  // "" accepted, else error text
  std::string why;     // its description
};

// A matching id is not enough once positions can be compared: K at 4.1 m is refused. An unknown id
// is enough if the node is near: TMP at (0.1, 0.1) is about 0.14 m away, inside the 0.5 m allowed.
TEST(VehicleCoreAcceptance, FirstNodeOfANewOrder) {
  const std::vector<FirstNodeCase> cases = {
      {"last node, position within deviation", "K", at_xy(0.2, 0.0, 0.5), true, "", ""},
      {"last node by id, 4.1 m from the robot", "K", at_xy(4.1, 0.0, 0.5), true,
       "noRouteError orderId=o2 orderUpdateId=0 nodeId=K",
       "the first node 'K' is 4.10 m from the vehicle (allowed deviation 0.50 m)"},
      {"last node by id, on another map", "K", on_map(at_xy(0.0, 0.0, 0.5), "yard"), true,
       "noRouteError orderId=o2 orderUpdateId=0 nodeId=K",
       "the first node 'K' is on map 'yard', the vehicle on map 'hall'"},
      {"a temporary node where the robot stands", "TMP", at_xy(0.1, 0.1, 0.5), true, "", ""},
      {"a temporary node elsewhere", "TMP", at_xy(1.0, 0.0, 0.5), true,
       "noRouteError orderId=o2 orderUpdateId=0 nodeId=TMP",
       "the first node 'TMP' is 1.00 m from the vehicle (allowed deviation 0.50 m)"},
      {"no allowedDeviationXY: the default of 0.5 m", "TMP", at_xy(0.4, 0.0), true, "", ""},
      {"another node, no position to compare", "Q", std::nullopt, true,
       "noRouteError orderId=o2 orderUpdateId=0 nodeId=Q",
       "the first node 'Q' is not where the vehicle stands ('K')"},
      {"last node by id, robot position unknown", "K", at_xy(4.0, 0.0, 0.5), false, "", ""},
  };
  for (const FirstNodeCase& c : cases) {
    SCOPED_TRACE(c.what);
    Core core;
    // A single node has no edge to drive, so K becomes the last node at once, without a report
    // from the robot.
    core.order(order("o1", 0, "K"));  // stands at K
    ASSERT_EQ(core.state().lastNodeId, "K");
    // With the robot at the origin, a first node with y of 0 is exactly its x away, which is where
    // the 4.10 m and 1.00 m in the expected texts come from.
    if (c.robotKnowsPosition) core.at(0.0, 0.0);
    v::Order o = order("o2", 0, c.firstId + " Z");
    o.edges[0].startNodeId = c.firstId;
    // A case with nullopt removes the position, which leaves the core only the id to compare.
    o.nodes[0].nodePosition = c.firstPos;
    core.order(o);
    EXPECT_EQ(core.last_error(), c.expect);
    const auto errors = core.state().errors;
    EXPECT_EQ(errors.empty() ? "" : errors.back().errorDescription.value_or(""), c.why);
    // A refused order must leave the earlier one in place, so o1 is still reported.
    EXPECT_EQ(core.state().orderId, c.expect.empty() ? "o2" : "o1");
    // Taking the order moves lastNodeId to its first node, even to the temporary node TMP that the
    // vehicle never drove to.
    if (c.expect.empty()) {
      EXPECT_EQ(core.state().lastNodeId, c.firstId);
    }
  }
}

// The position matches exactly, so only the heading can cause the refusal: 1.0 rad against the
// vehicle's 0.0 is more than the allowed 0.2.
TEST(VehicleCoreAcceptance, ThetaOutsideItsDeviationIsNoRoute) {
  v::DriverCapabilities caps = v::SimulatedDriver::default_capabilities();
  caps.optionalParameters.emplace_back("order.nodes.nodePosition.allowedDeviationTheta");
  Core core(caps);
  core.order(order("o1", 0, "K"));
  core.at(0.0, 0.0, 0.0);
  v::Order o = order("o2", 0, "K Z");
  o.nodes[0].nodePosition = at_xy(0.0, 0.0, 0.5);
  o.nodes[0].nodePosition->theta = 1.0;
  o.nodes[0].nodePosition->allowedDeviationTheta = 0.2;
  core.order(o);
  EXPECT_EQ(core.last_error(), "noRouteError orderId=o2 orderUpdateId=0 nodeId=K");
  EXPECT_EQ(core.state().errors.back().errorDescription,
            "the first node 'K' asks a heading 1.00 rad from the vehicle's (allowed deviation 0.20 rad)");
  // At 0.1 rad the same order is within the limit. It keeps its orderId and orderUpdateId, which
  // shows that a refused order does not use them up.
  o.nodes[0].nodePosition->theta = 0.1;
  core.order(o);
  EXPECT_EQ(core.state().orderId, "o2");
}

// A single edit to an otherwise valid order A B C, so the edit alone explains the outcome. An
// empty expect means the order is taken.
struct RejectCase {
  const char* what;
  std::function<void(v::Order&)> change;
  std::string expect;
};

// The error type and its references depend on what is wrong. A header for another vehicle is named
// by topic, headerId and field, a malformed order by its orderId only, and an optional field the
// vehicle does not honour by edge and field name.
TEST(VehicleCoreAcceptance, RecordsHeadersAndOptionalFields) {
  const std::vector<RejectCase> cases = {
      {"an order for another serial number", [](v::Order& o) { o.header.serialNumber = "r9"; },
       "validationError topic=order headerId=1 field=serialNumber"},
      {"an order for another manufacturer", [](v::Order& o) { o.header.manufacturer = "other"; },
       "validationError topic=order headerId=1 field=manufacturer"},
      {"no nodes",
       [](v::Order& o) {
         // The edges go too, so the case is an empty order and not one whose edges name nodes that
         // are gone.
         o.nodes.clear();
         o.edges.clear();
       },
       "validationError topic=order orderId=o1"},
      {"three nodes, no edges", [](v::Order& o) { o.edges.clear(); },
       "validationError topic=order orderId=o1"},
      {"a position that is not a number",
       [](v::Order& o) { o.nodes[1].nodePosition = at_xy(std::numeric_limits<double>::quiet_NaN(), 0.0); },
       "validationError topic=order orderId=o1"},
      {"edge orientation", [](v::Order& o) { o.edges[0].orientation = 1.0; },
       "orderError orderId=o1 edgeId=AB field=order.edges.orientation"},
      {"edge rotationAllowed", [](v::Order& o) { o.edges[1].rotationAllowed = false; },
       "orderError orderId=o1 edgeId=BC field=order.edges.rotationAllowed"},
      {"edge direction", [](v::Order& o) { o.edges[0].direction = "left"; },
       "orderError orderId=o1 edgeId=AB field=order.edges.direction"},
      {"edge maxHeight", [](v::Order& o) { o.edges[0].maxHeight = 2.0; },
       "orderError orderId=o1 edgeId=AB field=order.edges.maxHeight"},
      {"edge minHeight", [](v::Order& o) { o.edges[0].minHeight = 0.1; },
       "orderError orderId=o1 edgeId=AB field=order.edges.minHeight"},
      {"node allowedDeviationTheta is honoured: the robot reaches each node exactly",
       [](v::Order& o) {
         // The position has to be set first, because the next line dereferences the optional.
         o.nodes[1].nodePosition = at_xy(1.0, 0.0);
         o.nodes[1].nodePosition->allowedDeviationTheta = 0.1;
       },
       ""},
      {"node theta and edge maxSpeed are honoured",
       [](v::Order& o) {
         o.nodes[1].nodePosition = at_xy(1.0, 0.0);
         o.nodes[1].nodePosition->theta = 0.5;
         o.edges[0].maxSpeed = 0.5;
       },
       ""},
  };
  for (const RejectCase& c : cases) {
    SCOPED_TRACE(c.what);
    Core core;
    v::Order o = order("o1", 0, "A B C");
    c.change(o);
    core.order(o);
    EXPECT_EQ(core.last_error(), c.expect);
    // The log must be empty after a refusal: no part of a bad order may reach the driver, not even
    // the edges before the faulty element.
    EXPECT_EQ(core.driver_log(), c.expect.empty() ? "drive A-B-C" : "");
    EXPECT_EQ(core.state().orderId, c.expect.empty() ? "o1" : "");
  }
}

// The vectors are compared whole, so a field that is missing, added or listed in another place
// fails. Honouring a new optional field means extending this list.
TEST(VehicleCoreAcceptance, FactsheetListsExactlyTheHonouredOptionalFields) {
  Core core;
  std::vector<std::string> listed;
  const v::Factsheet f = core.core.factsheet();
  for (const auto& p : f.protocolFeatures["optionalParameters"]) listed.push_back(p["parameter"]);
  // trajectories adds its field; corridors are not a 2.0 field.
  EXPECT_EQ(listed, (std::vector<std::string>{"order.nodes.nodePosition", "order.nodes.nodePosition.theta",
                                              "order.nodes.nodePosition.allowedDeviationXY",
                                              "order.nodes.nodePosition.allowedDeviationTheta",
                                              "order.edges.maxSpeed", "order.edges.trajectory"}));
  // The dotted name is a single key in the JSON object, not a path through nested ones.
  EXPECT_EQ(f.protocolLimits["maxArrayLens"]["state.errors"], 32);
  EXPECT_EQ(f.protocolLimits["maxArrayLens"]["state.actionStates.instantActions"], 256);
}

// The serial number r9 is not this vehicle's. The action must leave no status behind and no pause
// in the driver log; only the error tells that it came.
TEST(VehicleCoreAcceptance, InstantActionsForAnotherVehicleAreNotRun) {
  Core core;
  core.order(order("o1", 0, "A B C"));
  core.instant("startPause", "p1", "r9");
  EXPECT_EQ(core.last_error(), "validationError topic=instantActions headerId=1 field=serialNumber");
  EXPECT_EQ(core.status("p1"), "-");
  EXPECT_EQ(core.driver_log(), "drive A-B-C");
}

// A pause does not block taking an order, it only holds the drive back. The order is listed at
// once, and its drive follows the resume.
TEST(VehicleCoreAcceptance, PauseIsNotExecutingAnOrder) {
  Core core;
  core.instant("startPause", "p1");  // idle: done once the driver was told
  EXPECT_EQ(core.status("p1"), "FINISHED");
  core.order(order("o1", 0, "A B"));
  EXPECT_EQ(core.last_error(), "");
  EXPECT_EQ(core.state().orderId, "o1");
  EXPECT_EQ(core.driver_log(), "pause");  // held: nothing driven
  core.instant("stopPause", "p2");
  EXPECT_EQ(core.driver_log(), "pause; resume; drive A-B");
}

// Whether an update is taken depends on how the order ended. A cancel or an emergency stop closes
// it for good, while one driven to the end of its base can still be extended.
TEST(VehicleCoreAcceptance, AnUpdateOfAnEndedOrderIsRefused) {
  struct Case {
    const char* what;
    std::function<void(Core&)> end;
    std::string error;  // of the update; "" taken
  };
  const std::vector<Case> cases = {
      {"cancelled", [](Core& k) { k.script("moving cancel stand"); },
       "orderUpdateError orderId=o1 orderUpdateId=1"},
      {"ended by an emergency stop, since lifted",
       [](Core& k) {
         k.script("moving");
         k.in([](v::VehicleCore& c, v::Decisions& d) { c.emergencyStop(d); });
         k.stand();
         // The emergency is lifted before the update is sent, so the refusal can only come from
         // the ended order and not from a stop still in force.
         k.in([](v::VehicleCore& c, v::Decisions& d) { c.clearEmergency(d); });
       },
       "orderUpdateError orderId=o1 orderUpdateId=1"},
      {"driven to its end: an update goes on", [](Core& k) { k.script("moving arrive"); }, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Core core;
    // C lies in the horizon, so the released base ends at B and "arrive" completes it there.
    core.order(order("o1", 0, "A B | C"));
    c.end(core);
    const std::string before = core.driver_log();
    const std::string last = core.state().lastNodeId;
    // The update has to join where the vehicle stands. Sequence ids go up by two from node to
    // node: the cancelled robot is still at A and joins with 0, the one that arrived is at B and
    // joins with 2.
    core.order(order("o1", 1, last + " C", last == "A" ? 0 : 2));
    EXPECT_EQ(core.last_error(), c.error);
    // The log stays the same exactly when an error is expected, so this line also demands a new
    // drive command from the update that is taken.
    EXPECT_EQ(core.driver_log() == before, !c.error.empty()) << core.driver_log();
    if (c.error.empty()) continue;
    ASSERT_FALSE(core.state().errors.empty());
    const std::string why = core.state().errors.back().errorDescription.value_or("");
    EXPECT_NE(why.find("order 'o1' was ended"), std::string::npos) << why;
    core.order(order("o2", 0, last + " C"));  // a new orderId starts the robot
    EXPECT_EQ(core.state().orderId, "o2");
    EXPECT_EQ(core.driver_log(), before + "; drive " + last + "-C");
  }
}

// Action ids are shared between orders and instant actions. Here p1 already belongs to the pick at
// B, so neither a cancel nor a pause may run under that id.
TEST(VehicleCoreAcceptance, AnInstantActionWhoseIdAnOrderActionHasIsRefused) {
  for (const std::string type : {"cancelOrder", "startPause"}) {
    SCOPED_TRACE(type);
    Core core;
    core.order(order("o1", 0, "A B+pick:p1/H C"));
    core.script("moving");
    core.instant(type, "p1");
    EXPECT_EQ(core.last_error(), "instantActionError actionId=p1 actionType=" + type + " orderId=o1");
    // The drive ends at B because of the HARD action there. No stop or pause follows it, so the
    // refused action had no effect.
    EXPECT_EQ(core.driver_log(), "drive A-B");
    EXPECT_EQ(core.status("p1"), "WAITING");
    // A second entry would make p1 ambiguous; the pick keeps the only one and its WAITING status.
    EXPECT_EQ(core.state().actionStates.size(), 1u);
  }
}

}  // namespace
