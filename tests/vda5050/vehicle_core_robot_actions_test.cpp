// Instant actions the robot performs, and the factsheet of the vehicle.

#include "vehicle_core_test_support.hpp"

namespace {

using namespace vcore_test;

// Runs instant actions and factsheet requests through a vehicle core and checks what the vehicle
// reports and what its driver was asked to do. In the first test each table row gets its own core,
// may start an order, sends one instant action and then feeds in a driver report. The row passes
// when the action's status, the driver log and the errors all match. The second test shows that
// initPosition changes which node the next order may start from. The third checks how driver
// capabilities, configuration and a site file combine into one factsheet.
TEST(VehicleCoreRobotActions, InstantActionsTheRobotPerforms) {
  // The two capability sets differ only in instantActionTypes, so a row's outcome can be traced to
  // the declaration: startCharging runs with declared and fails with plain.
  v::DriverCapabilities declared = v::SimulatedDriver::default_capabilities();
  declared.instantActionTypes = {"startCharging", "stopCharging", "logReport", "honk"};
  v::DriverCapabilities plain = v::SimulatedDriver::default_capabilities();
  plain.instantActionTypes.clear();
  // Shared by the accepted and the refused-while-driving rows, so that refusal can only come from
  // the robot's state. The third initPosition row drops mapId and nothing else.
  const v::Json pose_params = {
      {"x", 3.0}, {"y", 4.0}, {"theta", 1.5}, {"mapId", "hall"}, {"lastNodeId", "N7"}};
  struct Case {
    const char* what;
    v::DriverCapabilities caps;
    bool logWriter;
    std::string before;  // "order" drives o1 first
    v::Action action;
    Report after;        // driver reports after the action
    std::string status;  // its status and resultDescription
    std::string driver;
    std::string error;  // last error
  };
  // Builds a battery report that sets the charging flag. The flag is captured by value because the
  // returned lambda outlives this call.
  const auto charging = [](bool on) {
    return [on](v::VehicleCore& c, v::Decisions& d) {
      v::BatteryState b;
      b.batteryCharge = 50;
      b.charging = on;
      c.batteryState(b, d);
    };
  };
  // Stands for "the driver says nothing", so the loop can apply a report for every row without a
  // special case.
  const Report none = [](v::VehicleCore&, v::Decisions&) {};
  const std::vector<Case> cases = {
      {"initPosition sets the pose and the last node", plain, false, "",
       with_params("initPosition", "i1", pose_params), none, "FINISHED", "instant initPosition", ""},
      {"initPosition while driving is refused", plain, false, "order",
       with_params("initPosition", "i1", pose_params), none, "FAILED", "drive A-B",
       "instantActionError actionId=i1 actionType=initPosition"},
      {"initPosition without mapId is refused", plain, false, "",
       with_params("initPosition", "i1", {{"x", 3.0}, {"y", 4.0}, {"theta", 1.5}, {"lastNodeId", "N7"}}),
       none, "FAILED", "", "instantActionError actionId=i1 actionType=initPosition"},
      {"startCharging runs until the battery shows charging", declared, false, "",
       action("startCharging", "c1"), none, "RUNNING", "instant startCharging", ""},
      {"... and then is done", declared, false, "", action("startCharging", "c1"), charging(true), "FINISHED",
       "instant startCharging", ""},
      {"... a FINISHED from the driver alone does not end it", declared, false, "",
       action("startCharging", "c1"),
       [](v::VehicleCore& c, v::Decisions& d) { c.instantActionStatus("c1", ActionStatus::FINISHED, "", d); },
       "RUNNING", "instant startCharging", ""},
      {"... its failure is the driver's to report", declared, false, "", action("startCharging", "c1"),
       [](v::VehicleCore& c, v::Decisions& d) {
         // A driver FAILED ends charging at once, while the FINISHED in the row above leaves it
         // RUNNING until the battery report.
         c.instantActionStatus("c1", ActionStatus::FAILED, "not on the charger", d);
       },
       "FAILED not on the charger", "instant startCharging", ""},
      {"stopCharging while not charging is done at once", declared, false, "", action("stopCharging", "c2"),
       none, "FINISHED", "", ""},
      {"startCharging the driver does not declare", plain, false, "", action("startCharging", "c1"), none,
       "FAILED", "", "instantActionError actionId=c1 actionType=startCharging"},
      {"logReport by the driver, which names the log", declared, false, "",
       with_params("logReport", "l1", {{"reason", "crash"}}),
       [](v::VehicleCore& c, v::Decisions& d) {
         // The third argument becomes the action's resultDescription, which the row expects after
         // the status word.
         c.instantActionStatus("l1", ActionStatus::FINISHED, "/var/log/robot/1.tar", d);
       },
       "FINISHED /var/log/robot/1.tar", "instant logReport", ""},
      {"logReport by the vehicle's log writer", plain, true, "",
       with_params("logReport", "l1", {{"reason", "x"}}), none, "FINISHED log-1.txt", "logReport", ""},
      {"logReport with neither", plain, false, "", action("logReport", "l1"), none, "FAILED", "",
       "instantActionError actionId=l1 actionType=logReport"},
      {"the driver's own instant action, with its reports", declared, false, "",
       with_params("honk", "h1", {{"n", 2}}),
       [](v::VehicleCore& c, v::Decisions& d) { c.instantActionStatus("h1", ActionStatus::RUNNING, "", d); },
       "RUNNING", "instant honk", ""},
      {"an instant action nobody performs", declared, false, "", action("fly", "f1"), none, "FAILED", "",
       "instantActionError actionId=f1 actionType=fly"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    v::VehicleConfig cfg = config();
    // Only the presence of a writer matters here. The row expects log-1.txt as the result, not the
    // text this function returns.
    if (c.logWriter) cfg.logReport = [](const std::string&) { return std::string("unused in the core"); };
    Core core(c.caps, cfg);
    if (c.before == "order") {
      // The HARD pick at B splits the route, so the driver gets only A-B at first. The log must
      // still read "drive A-B" after the refused initPosition.
      core.order(order("o1", 0, "A B+pick:p1/H C"));
      core.script("moving");
    }
    // The action goes in before the report, because the reports refer to it by its actionId.
    core.instant(c.action);
    core.in(c.after);
    const v::State st = core.state();
    const v::ActionState* a = action_state(st, c.action.actionId);
    // Stops the test here if the action has no state, since the next check dereferences the
    // pointer.
    ASSERT_NE(a, nullptr);
    // The description is compared only when the expected text contains a space. "FINISHED
    // log-1.txt" checks both parts, while a plain "FAILED" checks the status and ignores any
    // description.
    EXPECT_EQ(
        std::string(v::to_string(a->actionStatus)) +
            (a->resultDescription && c.status.find(' ') != std::string::npos ? " " + *a->resultDescription
                                                                             : ""),
        c.status);
    // An empty expected log means the driver was not called, as when stopCharging finishes at once
    // because nothing is charging.
    EXPECT_EQ(core.driver_log(), c.driver);
    // A row without an expected error requires an empty error list. That includes the charging
    // failure reported by the driver, which shows only in the action's status.
    if (c.error.empty()) {
      EXPECT_EQ(core.state().errors.size(), 0u);
    } else {
      EXPECT_EQ(core.last_error(), c.error);
    }
  }
}

TEST(VehicleCoreRobotActions, InitPositionPlacesTheRobotForTheNextOrder) {
  Core core;
  core.order(order("o1", 0, "A"));
  // Ends the one-node order first, because initPosition is refused while the robot is driving.
  core.script("arrive");
  core.instant(
      with_params("initPosition", "i1",
                  {{"x", 3.0}, {"y", 4.0}, {"theta", 1.5}, {"mapId", "hall"}, {"lastNodeId", "N7"}}));
  const v::State s = core.state();
  ASSERT_TRUE(s.agvPosition.has_value());
  EXPECT_EQ(s.agvPosition->x, 3.0);
  EXPECT_EQ(s.agvPosition->y, 4.0);
  EXPECT_EQ(s.agvPosition->theta, 1.5);
  EXPECT_EQ(s.agvPosition->mapId, "hall");
  EXPECT_TRUE(s.agvPosition->positionInitialized);
  EXPECT_EQ(s.lastNodeId, "N7");
  // An order from A is now refused; one from N7 is taken.
  core.order(order("o2", 0, "A B"));
  // The robot now stands at N7, so o2, which starts at A, has no route from there.
  EXPECT_EQ(core.last_error(), "noRouteError orderId=o2 orderUpdateId=0 nodeId=A");
  core.order(order("o3", 0, "N7 B"));
  // The refused o2 leaves nothing behind that would block o3.
  EXPECT_EQ(core.state().orderId, "o3");
}

// ---- the factsheet ----

TEST(VehicleCoreFactsheet, VehiclePartsFromTheDriverAndTheSiteFile) {
  // These limits come from the configuration and are expected unchanged in both rows, with or
  // without a site file.
  v::VehicleConfig cfg = config();
  cfg.maxMessageLength = 1048576;
  cfg.visualizationInterval = std::chrono::milliseconds(500);
  struct Case {
    const char* what;
    v::Json site;
    std::string seriesName;
    double length;
  };
  // A null site means no site file. A negative length means the row does not check the length.
  const std::vector<Case> cases = {
      {"no site file: the driver's size", nullptr, "mission_adapters simulated vehicle", 1.2},
      {"the site file's description, the vehicle's features",
       v::load_factsheet_file(MISSION_ADAPTERS_VDA5050_TEST_DIR
                              "/../../examples/simulated_robot.factsheet.json"),
       "acme C500 simulated carrier", -1.0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The configuration is reused between rows, so the site must be set again before each core is
    // built.
    cfg.siteFactsheet = c.site;
    Core core(v::SimulatedDriver::default_capabilities(), cfg);
    const v::Factsheet f = core.core.factsheet();
    EXPECT_EQ(f.typeSpecification["seriesName"], c.seriesName);
    if (c.length >= 0) {
      EXPECT_EQ(f.physicalParameters["length"], c.length);
    }
    EXPECT_EQ(f.protocolLimits["maxStringLens"]["msgLen"], 1048576);
    EXPECT_EQ(f.protocolLimits["maxArrayLens"]["state.errors"], 32);
    // The interval is configured as 500 milliseconds but published in seconds, hence 0.5.
    EXPECT_EQ(f.protocolLimits["timing"]["visualizationInterval"], 0.5);
    // The driver's declaration, with its parameters and blocking types.
    const v::Json pick = agv_action(f, "pick");
    EXPECT_EQ(pick["actionParameters"][0]["key"], "loadType");
    EXPECT_EQ(pick["blockingTypes"], v::Json::array({"SOFT", "HARD"}));
    // startCharging: a node action and an instant one, listed once.
    EXPECT_EQ(agv_action(f, "startCharging")["actionScopes"], v::Json::array({"INSTANT", "NODE"}));
    // The vehicle's own initPosition, with its parameters.
    std::vector<std::string> keys;
    const v::Json init = agv_action(f, "initPosition");
    for (const auto& p : init["actionParameters"]) keys.push_back(p["key"]);
    // Comparing whole vectors fixes the order of the parameters as well as their names.
    EXPECT_EQ(keys, (std::vector<std::string>{"x", "y", "theta", "mapId", "lastNodeId"}));
    // No log writer, no driver logReport: not listed, though the site file lists it.
    EXPECT_TRUE(agv_action(f, "logReport").is_null());
    // The combined sheet, site file content included, must also serialise without an error.
    EXPECT_NO_THROW((void)v::write(f));
  }
  // A site file that does not fit the layout is refused when the vehicle is made.
  cfg.siteFactsheet = v::Json{{"typeSpecification", {{"seriesName", 5}}}};
  // seriesName is the number 5 where text belongs. The constructor itself throws, so the bad file
  // is noticed before a factsheet is requested.
  EXPECT_THROW(v::VehicleCore(cfg, v::SimulatedDriver::default_capabilities()), v::FactsheetError);
}

}  // namespace
