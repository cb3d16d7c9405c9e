// The robot's readings into the state: modes, e-stops, errors, vendor fields.

#include "vehicle_core_test_support.hpp"

namespace {

using namespace vcore_test;

// A row makes one or more reports to a new core and checks three things: the state member as text,
// whether the last report asks for a state message, and how many log lines it left.
TEST(VehicleCoreReadings, EachDriverReportSetsItsStateFields) {
  // JSON has no notation for a number that is not finite, so such a reading has to be turned away
  // before it gets into the state.
  const double nan = std::numeric_limits<double>::quiet_NaN();
  struct Case {
    const char* what;
    // Called with the core and the Decisions to check. A row that needs an earlier reading gives
    // that one a Decisions of its own, so stateDue and refused speak of the last report alone.
    Report report;
    std::function<std::string(const v::State&)> field;
    std::string expect;
    bool stateDue;  // of the last report
    // Compared with the total of log lines, so a row with 0 also demands that an accepted report
    // logs nothing.
    std::size_t refused;
  };
  // Order of the text: charge, voltage, health, charging, reach. A value not given shows as "-".
  const auto battery = [](const v::State& s) {
    const auto& b = s.batteryState;
    return num(b.batteryCharge) + " " + num(b.batteryVoltage) + " " + num(b.batteryHealth) + " " +
           (b.charging ? "charging" : "not") + " " + num(b.reach);
  };
  // The velocity is added just when the state has one, so a row without "v=" also proves that none
  // was set.
  const auto position = [](const v::State& s) {
    if (!s.agvPosition) return std::string("none");
    const auto& p = *s.agvPosition;
    std::string out = num(p.x) + " " + num(p.y) + " " + num(p.theta) + " " + p.mapId + " " +
                      (p.positionInitialized ? "init" : "uninit") + " " + num(p.localizationScore) + " " +
                      num(p.deviationRange);
    if (s.velocity)
      out += " v=" + num(s.velocity->vx) + "," + num(s.velocity->vy) + "," + num(s.velocity->omega);
    return out;
  };
  const auto safety = [](const v::State& s) {
    return std::string(v::to_string(s.safetyState.eStop)) +
           (s.safetyState.fieldViolation ? " violated" : " clear");
  };
  // "none" means the member is absent, which differs from an empty array, dumped as "[]".
  const auto loads = [](const v::State& s) { return s.loads ? s.loads->dump() : std::string("none"); };
  // hasInformation tells a list that is empty from no list at all: reporting {} must give
  // "listed:", not "absent:".
  const auto info = [](const v::State& s) {
    std::string out = s.hasInformation ? "listed:" : "absent:";
    for (const auto& i : s.information) out += " " + i.infoType + "/" + v::to_string(i.infoLevel);
    return out;
  };
  const auto extra = [](const v::State& s) { return s.extra.dump(); };
  const auto batt = [](double charge, std::optional<double> voltage, std::optional<double> health,
                       bool charging, std::optional<double> reach) {
    v::BatteryState b;
    b.batteryCharge = charge;
    b.batteryVoltage = voltage;
    b.batteryHealth = health;
    b.charging = charging;
    b.reach = reach;
    return b;
  };
  // A refused reading is dropped whole. The battery row with a bad health also brings a charge of
  // 50, yet the state keeps the 100 it started with.
  const std::vector<Case> cases = {
      {"battery: every member",
       [&](auto& c, auto& d) { c.batteryState(batt(42.5, 24.1, 90, true, 1200), d); }, battery,
       "42.5 24.1 90 charging 1200", true, 0},
      {"battery: the same reading again is no change",
       [&](auto& c, auto& d) {
         // The first reading is a change and would set first.state; the repeat goes into d, where
         // nothing may be due.
         v::Decisions first;
         c.batteryState(batt(42.5, 24.1, 90, false, 1200), first);
         c.batteryState(batt(42.5, 24.1, 90, false, 1200), d);
       },
       battery, "42.5 24.1 90 not 1200", false, 0},
      {"battery: health not finite is refused",
       [&](auto& c, auto& d) { c.batteryState(batt(50, 24, nan, false, {}), d); }, battery, "100 - - not -",
       false, 1},
      {"position: first report, with its localisation",
       [&](auto& c, auto& d) {
         // The third argument becomes positionInitialized, hence "uninit" in the expected text;
         // theta and the two localisation values are set by hand below.
         v::AgvPosition p = pose(1.5, -2, false, "hall");
         p.theta = 0.5;
         p.localizationScore = 0.75;
         p.deviationRange = 0.1;
         c.position(p, v::Velocity{0.4, 0.0, 0.1}, d);
       },
       position, "1.5 -2 0.5 hall uninit 0.75 0.1 v=0.4,0,0.1", true, 0},
      {"position: moving on the same map waits for the next state",
       [&](auto& c, auto& d) {
         // The new x of 1.2 must be in the state, but movement alone does not make a message due;
         // otherwise a driving robot would send one with each position.
         v::Decisions first;
         c.position(pose(1, 0), std::nullopt, first);
         c.position(pose(1.2, 0), v::Velocity{0.5, {}, {}}, d);
       },
       position, "1.2 0 0 hall init - - v=0.5,-,-", false, 0},
      {"position: a new map is a change",
       [&](auto& c, auto& d) {
         // Same coordinates on another map, so the map id alone must make the state due.
         v::Decisions first;
         c.position(pose(1, 0), std::nullopt, first);
         c.position(pose(1, 0, true, "upstairs"), std::nullopt, d);
       },
       position, "1 0 0 upstairs init - -", true, 0},
      {"position: velocity not finite is refused",
       [&](auto& c, auto& d) {
         // The pose itself is fine, but the bad velocity takes it down too: the position stays
         // "none" rather than being stored without its velocity.
         c.position(pose(1, 0), v::Velocity{nan, {}, {}}, d);
       },
       position, "none", false, 1},
      {"safety: field violation",
       [](auto& c, auto& d) {
         c.safetyState(v::SafetyState{v::EStop::NONE, true}, d);
       },
       safety, "NONE violated", true, 0},
      {"loads: an array as given",
       [](auto& c, auto& d) { c.loads(v::Json::parse(R"([{"loadId":"L1","weight":12.5}])"), d); }, loads,
       R"([{"loadId":"L1","weight":12.5}])", true, 0},
      {"loads: not an array is refused",
       [](auto& c, auto& d) {
         // A single name and value in braces makes an object, so this is one load without the list
         // around it.
         c.loads(v::Json{{"loadId", "L1"}}, d);
       },
       loads, "none", false, 1},
      {"loads: a number not finite is refused",
       [&](auto& c, auto& d) {
         // The bad number sits inside a member of the array, so looking at the outer value alone
         // would not find it.
         c.loads(v::Json::array({v::Json{{"weight", nan}}}), d);
       },
       loads, "none", false, 1},
      {"information: listed",
       [](auto& c, auto& d) {
         v::Information i;
         i.infoType = "lidarDirty";
         i.infoLevel = v::InfoLevel::DEBUG;
         c.information({i}, d);
       },
       info, "listed: lidarDirty/DEBUG", true, 0},
      {"information: an empty list is still listed", [](auto& c, auto& d) { c.information({}, d); }, info,
       "listed:", false, 0},
      {"driver error: raised with its level and references",
       [](auto& c, auto& d) { c.raiseError(driver_error("motorOverheat", v::ErrorLevel::FATAL, "left"), d); },
       errors_of, "motorOverheat FATAL part=left", true, 0},
      {"driver error: raised twice shows once",
       [](auto& c, auto& d) {
         // Type, level and references are equal, so the second raise adds no entry and makes no
         // state due.
         v::Decisions first;
         c.raiseError(driver_error("lidar", v::ErrorLevel::WARNING, "front"), first);
         c.raiseError(driver_error("lidar", v::ErrorLevel::WARNING, "front"), d);
       },
       errors_of, "lidar WARNING part=front", false, 0},
      {"driver error: cleared by type",
       [](auto& c, auto& d) {
         // The two errors differ in their reference; clearing with an empty reference list takes
         // both.
         v::Decisions first;
         c.raiseError(driver_error("lidar", v::ErrorLevel::WARNING, "front"), first);
         c.raiseError(driver_error("lidar", v::ErrorLevel::WARNING, "rear"), first);
         c.clearError("lidar", {}, d);
       },
       errors_of, "", true, 0},
      {"driver error: cleared by type and references, the other stays",
       [](auto& c, auto& d) {
         // With a reference given, the entry for "front" goes and the one for "rear" stays,
         // although the type is the same.
         v::Decisions first;
         c.raiseError(driver_error("lidar", v::ErrorLevel::WARNING, "front"), first);
         c.raiseError(driver_error("lidar", v::ErrorLevel::FATAL, "rear"), first);
         c.clearError("lidar", {v::ErrorReference{"part", "front"}}, d);
       },
       errors_of, "lidar FATAL part=rear", true, 0},
      {"driver error: without a type is refused", [](auto& c, auto& d) { c.raiseError(v::Error{}, d); },
       errors_of, "", false, 1},
      {"vendor member", [](auto& c, auto& d) { c.vendorField("acmeMotorTemp", 41.5, d); }, extra,
       R"({"acmeMotorTemp":41.5})", true, 0},
      {"vendor member: null removes it",
       [](auto& c, auto& d) {
         // The member has to be there first, otherwise the removal would not be a change and
         // d.state would stay false.
         v::Decisions first;
         c.vendorField("acmeMotorTemp", 41.5, first);
         c.vendorField("acmeMotorTemp", nullptr, d);
       },
       extra, "{}", true, 0},
      {"vendor member: a standard member's name is refused",
       [](auto& c, auto& d) { c.vendorField("driving", true, d); }, extra, "{}", false, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Core core;
    v::Decisions d;
    // Goes straight to the inner core with the test's own Decisions, so the flags and log lines
    // can be read below.
    c.report(core.core, d);
    EXPECT_EQ(c.field(core.state()), c.expect);
    EXPECT_EQ(d.state, c.stateDue);
    EXPECT_EQ(d.log.size(), c.refused);
    // What the state carries can always be written.
    EXPECT_NO_THROW((void)v::write(core.state()));
  }
}

// The mode changes in the middle of edge A-B. Where orders are forbidden this works like a cancel:
// stop is sent and p1 fails at once, and the node states are checked as empty after the stand
// report.
TEST(VehicleCoreReadings, OperatingModesThatForbidOrdersEndTheOrderAndRefuseNewOnes) {
  struct Case {
    v::OperatingMode mode;
    bool takesOrders;
  };
  const std::vector<Case> cases = {{v::OperatingMode::AUTOMATIC, true},
                                   {v::OperatingMode::SEMIAUTOMATIC, true},
                                   {v::OperatingMode::MANUAL, false},
                                   {v::OperatingMode::SERVICE, false},
                                   {v::OperatingMode::TEACHIN, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(v::to_string(c.mode));
    Core core;
    // Start in another mode that takes orders, so each case is a change.
    core.in(
        [](v::VehicleCore& vc, v::Decisions& d) { vc.operatingMode(v::OperatingMode::SEMIAUTOMATIC, d); });
    core.in([](v::VehicleCore& vc, v::Decisions& d) { vc.operatingMode(v::OperatingMode::AUTOMATIC, d); });
    // The HARD pick at B ends the first drive there, so the log shows "drive A-B" and p1 is still
    // WAITING when the mode changes.
    core.order(order("o1", 0, "A B+pick:p1/H C"));
    core.script("moving");
    core.in([&](v::VehicleCore& vc, v::Decisions& d) { vc.operatingMode(c.mode, d); });
    EXPECT_EQ(core.state().operatingMode, c.mode);
    EXPECT_EQ(core.driver_log(), c.takesOrders ? "drive A-B" : "drive A-B; stop");
    EXPECT_EQ(core.status("p1"), c.takesOrders ? "WAITING" : "FAILED");
    core.script("stand");
    EXPECT_EQ(node_states(core.state()), c.takesOrders ? "B C" : "");
    // No node was reported as passed, so the robot's last node is A and the order's start fits; in
    // the forbidding modes the mode is what refuses it.
    core.order(order("o2", 0, "A Z"));
    if (c.takesOrders) {
      EXPECT_EQ(core.state().orderId, "o1");  // still executing o1
    } else {
      // The ended order keeps its id in the state, and the refused one does not replace it.
      EXPECT_EQ(core.state().orderId, "o1");
      EXPECT_EQ(core.last_error(),
                std::string("orderError orderId=o2 orderUpdateId=0 operatingMode=") + v::to_string(c.mode));
      // Back in AUTOMATIC the order is taken.
      core.in([](v::VehicleCore& vc, v::Decisions& d) { vc.operatingMode(v::OperatingMode::AUTOMATIC, d); });
      // The same orderId and update id as in the refused message: a refusal does not use them up.
      core.order(order("o2", 0, "A Z"));
      EXPECT_EQ(core.state().orderId, "o2");
    }
  }
}

// An e-stop sends stop at once and ends o1. Orders are refused as long as it lasts, even with the
// robot standing, and taken again after NONE.
TEST(VehicleCoreReadings, EachEStopKindStopsTheRobotUntilItIsNone) {
  for (v::EStop kind : {v::EStop::AUTOACK, v::EStop::MANUAL, v::EStop::REMOTE}) {
    SCOPED_TRACE(v::to_string(kind));
    Core core;
    core.order(order("o1", 0, "A B C"));
    core.script("moving");
    core.in([&](v::VehicleCore& vc, v::Decisions& d) { vc.safetyState(v::SafetyState{kind, false}, d); });
    EXPECT_EQ(core.state().safetyState.eStop, kind);
    EXPECT_EQ(core.driver_log(), "drive A-B-C; stop");
    core.script("stand");
    core.order(order("o2", 0, "A Z"));
    // Unlike a refusal for the operating mode, this error carries no operatingMode reference.
    EXPECT_EQ(core.last_error(), "orderError orderId=o2 orderUpdateId=0");
    EXPECT_EQ(core.state().orderId, "o1");
    // Another kind while stopped is only shown.
    core.in([](v::VehicleCore& vc, v::Decisions& d) {
      // In the pass where kind is REMOTE already, the field violation is the one thing that
      // changes; neither kind of change may send a second stop.
      vc.safetyState(v::SafetyState{v::EStop::REMOTE, true}, d);
    });
    EXPECT_EQ(core.driver_log(), "drive A-B-C; stop");
    core.in([](v::VehicleCore& vc, v::Decisions& d) {
      vc.safetyState(v::SafetyState{v::EStop::NONE, false}, d);
    });
    EXPECT_EQ(core.state().safetyState.eStop, v::EStop::NONE);
    // The order refused above, sent again unchanged; it starts at A because no node was passed
    // before the stop.
    core.order(order("o2", 0, "A Z"));
    EXPECT_EQ(core.state().orderId, "o2");
  }
}

}  // namespace
