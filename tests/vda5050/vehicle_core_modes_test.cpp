// Operating modes in the core, by version: the robot stands at B with its HARD pick
// running (the pick cannot be interrupted) when it reports another mode. 3.0 keeps
// the order in INTERVENED, clears it in the others, sets lastNodeId to "" where its
// table says, and shows MANUAL, SERVICE and TEACH_IN only once the pick is over;
// 2.x ends the order in every mode but AUTOMATIC and SEMIAUTOMATIC and shows it at once.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "vehicle_core_test_support.hpp"

namespace {
namespace vehicle_core_modes {

using namespace vcore_test;
using M = v::OperatingMode;
using V = v::ProtocolVersion;

std::string nodes_left(const v::State& s) {
  std::string out;
  for (const v::NodeState& n : s.nodeStates) out += (out.empty() ? "" : " ") + n.nodeId;
  return out;
}

TEST(VehicleCoreModes, EnteringAModeWithAnActionRunningByVersion) {
  struct Case {
    V version;
    M mode;
    bool stopped;            // the driver is told to stop: the order is cleared
    const char* lastNodeId;  // after the change
    M shownWhilePick;        // while the pick runs
    M shownAfterPick;
    const char* nodesAfterPick;
  };
  const std::vector<Case> cases = {
      {V::V3_0, M::INTERVENED, false, "B", M::INTERVENED, M::INTERVENED, "C"},
      {V::V3_0, M::MANUAL, true, "B", M::AUTOMATIC, M::MANUAL, ""},
      {V::V3_0, M::SERVICE, true, "", M::AUTOMATIC, M::SERVICE, ""},
      {V::V3_0, M::TEACHIN, true, "", M::AUTOMATIC, M::TEACHIN, ""},
      {V::V3_0, M::STARTUP, true, "", M::STARTUP, M::STARTUP, ""},
      {V::V3_0, M::SEMIAUTOMATIC, false, "B", M::SEMIAUTOMATIC, M::SEMIAUTOMATIC, "C"},
      {V::V2_0, M::MANUAL, true, "B", M::MANUAL, M::MANUAL, ""},
      {V::V2_1, M::SERVICE, true, "B", M::SERVICE, M::SERVICE, ""},
      {V::V2_1, M::INTERVENED, true, "B", M::INTERVENED, M::INTERVENED, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(v::to_string(c.mode)) + " under " + v::version_string(c.version));
    Core core(v::SimulatedDriver::default_capabilities(), config_for(c.version));
    v::Order o = order("o1", 0, "A B+pick:p1/H C");
    o.header.version = v::version_string(c.version);
    core.order(o);
    ASSERT_EQ(core.last_error(), "");
    core.script("moving pass:B arrive run:p1");
    ASSERT_EQ(core.status("p1"), "RUNNING");
    const std::string before = core.driver_log();
    core.in([&](v::VehicleCore& k, v::Decisions& d) {
      k.operatingMode(c.mode, d);
      EXPECT_TRUE(d.state);
    });
    EXPECT_EQ(core.driver_log(), c.stopped ? before + "; stop" : before);
    const v::State held = core.state();
    EXPECT_EQ(held.operatingMode, c.shownWhilePick);
    EXPECT_EQ(held.lastNodeId, c.lastNodeId);
    EXPECT_EQ(core.status("p1"), "RUNNING");  // not interruptible: it runs to its end
    EXPECT_EQ(held.orderId, "o1");
    core.script("finish:p1");
    const v::State after = core.state();
    EXPECT_EQ(after.operatingMode, c.shownAfterPick);
    EXPECT_EQ(nodes_left(after), c.nodesAfterPick);
    EXPECT_EQ(after.lastNodeId, c.lastNodeId);
    // STARTUP and INTERVENED have no 2.x spelling: such a state cannot be written there.
    if (c.version == V::V3_0 || (c.mode != M::INTERVENED && c.mode != M::STARTUP)) {
      EXPECT_NO_THROW((void)v::write(after, c.version));
    }
  }
}

// A change while the report waits: back to AUTOMATIC shows AUTOMATIC at once; a
// second held mode keeps the one shown before the first.
TEST(VehicleCoreModes, AReportThatWaitsGoesWithTheNextChange) {
  for (const bool back : {true, false}) {
    SCOPED_TRACE(back ? "MANUAL, then AUTOMATIC" : "MANUAL, then SERVICE");
    Core core(v::SimulatedDriver::default_capabilities(), config_for(V::V3_0));
    v::Order o = order("o1", 0, "A B+pick:p1/H C");
    o.header.version = "3.0.0";
    core.order(o);
    core.script("moving pass:B arrive run:p1");
    core.in([](v::VehicleCore& k, v::Decisions& d) { k.operatingMode(M::MANUAL, d); });
    core.in(
        [&](v::VehicleCore& k, v::Decisions& d) { k.operatingMode(back ? M::AUTOMATIC : M::SERVICE, d); });
    EXPECT_EQ(core.state().operatingMode, M::AUTOMATIC);
    core.script("finish:p1");
    EXPECT_EQ(core.state().operatingMode, back ? M::AUTOMATIC : M::SERVICE);
  }
}

}  // namespace vehicle_core_modes
}  // namespace
