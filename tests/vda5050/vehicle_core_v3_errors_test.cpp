// What an error does to the order, by version: under 3.0 a failed drive keeps the
// order (its node and edge states), shows NODE_UNREACHABLE as CRITICAL and waits for
// a cancelOrder or an update; under 2.x it ends the order. The operating mode's
// share: which orders and instant actions each mode takes.

#include "vehicle_core_test_support.hpp"

namespace {

using namespace vcore_test;
using V = v::ProtocolVersion;
using M = v::OperatingMode;

v::Order order_for(V version, const std::string& id, std::uint32_t update, const std::string& path,
                   std::uint32_t first_seq = 0) {
  v::Order o = order(id, update, path, first_seq);
  if (version == V::V3_0) o.header.version = "3.0.0";
  return o;
}

std::string node_ids(const v::State& s) {
  std::string out;
  for (const auto& n : s.nodeStates) out += (out.empty() ? "" : " ") + n.nodeId;
  return out;
}

std::string error_levels(const v::State& s) {
  std::string out;
  for (const auto& e : s.errors)
    out += (out.empty() ? "" : " ") + e.errorType + "/" + v::to_string(e.errorLevel);
  return out;
}

struct FailedDriveCase {
  const char* what;
  V version;
  std::string script;  // after the order A B C D was accepted and driven from A
  std::string update;  // "" none; else the path of orderUpdateId 1 from D (sequenceId 6)
  std::string after;   // steps after the update
  std::string driver;  // driver commands
  std::string nodes;   // nodeStates at the end
  std::string edges;   // how many edgeStates at the end
  std::string errors;  // type/level of the state's errors at the end
  std::string action;  // the status of action b1 at C
  bool updateTaken;    // the update's orderUpdateId is the state's
};

TEST(VehicleCoreV3Errors, AFailedDriveKeepsTheOrderUnder3AndEndsItUnder2) {
  const std::vector<FailedDriveCase> cases = {
      {"3.0: the order stays, NODE_UNREACHABLE is CRITICAL, nothing drives on", V::V3_0,
       "moving pass:B failed", "", "", "drive A-B-C", "C D", "2", "NODE_UNREACHABLE/CRITICAL", "WAITING",
       false},
      {"3.0: a cancelOrder then ends it", V::V3_0, "moving pass:B failed cancel", "", "", "drive A-B-C; stop",
       "", "0", "NODE_UNREACHABLE/CRITICAL", "FAILED", false},
      {"3.0: an update then goes on: the failed stretch is driven again, then the rest", V::V3_0,
       "moving pass:B failed", "D E", "moving arrive run:b1 finish:b1 moving arrive moving arrive",
       "drive A-B-C; drive A-B-C; start b1; drive C-D; drive D-E", "", "0", "", "FINISHED", true},
      {"2.1: the order ends as before", V::V2_1, "moving pass:B failed", "", "", "drive A-B-C", "", "0",
       "navigationError/WARNING", "FAILED", false},
      {"2.0: the order ends, an update of it is refused", V::V2_0, "moving pass:B failed", "D E", "",
       "drive A-B-C", "", "0", "navigationError/WARNING orderUpdateError/WARNING", "FAILED", false},
  };
  for (const FailedDriveCase& c : cases) {
    SCOPED_TRACE(c.what);
    Core core(v::SimulatedDriver::default_capabilities(), config_for(c.version));
    core.order(order_for(c.version, "o1", 0, "A B C+beep:b1/H D"));
    ASSERT_EQ(core.last_error(), "");
    core.script(c.script);
    if (!c.update.empty()) core.order(order_for(c.version, "o1", 1, c.update, 6));
    core.script(c.after);
    const v::State s = core.state();
    EXPECT_EQ(core.driver_log(), c.driver);
    EXPECT_EQ(node_ids(s), c.nodes);
    EXPECT_EQ(std::to_string(s.edgeStates.size()), c.edges);
    EXPECT_EQ(error_levels(s), c.errors);
    EXPECT_EQ(core.status("b1"), c.action);
    EXPECT_EQ(s.orderUpdateId == 1, c.updateTaken);
    EXPECT_FALSE(s.driving);
  }
}

struct ModeCase {
  const char* what;
  V version;
  M mode;
  bool orderTaken;
  std::string instants;  // "type=STATUS ..." of the instant actions sent in the mode
  std::string errors;    // the state's error types after the startPause
};

// An order and the instant actions sent while the robot is in a mode.
TEST(VehicleCoreV3Errors, EachModeTakesTheOrdersAndInstantActionsOfItsRow) {
  const std::vector<ModeCase> cases = {
      {"3.0 INTERVENED takes orders and cancelOrder alone", V::V3_0, M::INTERVENED, true,
       "startPause=FAILED cancelOrder=RUNNING", "INVALID_INSTANT_ACTION"},
      {"3.0 MANUAL takes neither", V::V3_0, M::MANUAL, false, "startPause=FAILED cancelOrder=FAILED",
       "MOBILE_ROBOT_NOT_AVAILABLE INVALID_INSTANT_ACTION"},
      {"3.0 AUTOMATIC takes both", V::V3_0, M::AUTOMATIC, true, "startPause=RUNNING cancelOrder=RUNNING", ""},
      {"2.1 MANUAL refuses orders, takes instant actions", V::V2_1, M::MANUAL, false,
       "startPause=FINISHED cancelOrder=FAILED", "orderError"},
  };
  for (const ModeCase& c : cases) {
    SCOPED_TRACE(c.what);
    Core core(v::SimulatedDriver::default_capabilities(), config_for(c.version));
    core.in([&](v::VehicleCore& k, v::Decisions& d) { k.operatingMode(c.mode, d); });
    core.order(order_for(c.version, "o1", 0, "A B"));
    EXPECT_EQ(core.state().orderId == "o1", c.orderTaken);
    core.instant("startPause", "i1");
    std::string errors;
    for (const auto& e : core.state().errors) errors += (errors.empty() ? "" : " ") + e.errorType;
    EXPECT_EQ(errors, c.errors);
    core.instant("cancelOrder", "i2");
    // 2.x lists instant actions among actionStates, 3.0 apart.
    const v::State s = core.state();
    std::string instants;
    for (const auto* list : {&s.actionStates, &s.instantActionStates})
      for (const auto& a : *list)
        instants +=
            (instants.empty() ? "" : " ") + a.actionType.value_or("?") + "=" + v::to_string(a.actionStatus);
    EXPECT_EQ(instants, c.instants);
  }
}

}  // namespace
