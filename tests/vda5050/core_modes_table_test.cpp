// The operating modes' table on its own: entering each mode with and without an
// order and with and without open order actions, in each version, gives the inputs
// taken, the order kept or cleared, lastNodeId and the mode a state shows.

#include <gtest/gtest.h>

#include <cstddef>
#include <string>
#include <vector>

#include "mission_adapters/vda5050/core/modes.hpp"
#include "mission_adapters/vda5050/core/readings.hpp"

// Named within: the suites are compiled as one unit.
namespace {
namespace modes_table {

namespace v = mission_adapters::vda5050;
namespace d = v::detail;
using M = v::OperatingMode;
using V = v::ProtocolVersion;

// The instant actions asked about: the one INTERVENED keeps, a pause, and requests.
const std::vector<std::string> kInstants = {"cancelOrder", "startPause", "stateRequest", "factsheetRequest"};

// What a vehicle in AUTOMATIC, on order o1 with lastNodeId N3, is after entering a mode.
struct Outcome {
  bool takesOrders;
  std::vector<std::string> instants;  // of kInstants, those taken
  bool orderKept;
  std::string lastNodeId;
  M shown;
};

Outcome enter(M mode, V version, bool order, bool open, bool misplaced) {
  const d::ModeEntry e = d::enter_mode(mode, version, order, open, misplaced);
  Outcome o{d::mode_rule(mode, version).takesOrders,
            {},
            order && !e.endOrder,
            e.clearLastNode ? "" : "N3",
            d::reported_mode(mode, M::AUTOMATIC, version, open)};
  for (const std::string& t : kInstants)
    if (d::takes_instant(mode, version, t)) o.instants.push_back(t);
  return o;
}

// A mode's expectations, the columns of the text's table (3.0) or today's behaviour (2.x).
struct Row {
  M mode;
  bool takesOrders;
  std::vector<std::string> instants;
  bool clearsOrder;
  const char* lastNodeId;           // after entering, the robot where it can go on
  const char* lastNodeIfMisplaced;  // ... where lastNodeId cannot start an order
  bool shownOnlyAfterOrderActions;
};

const std::vector<std::string> kAll = kInstants;
const std::vector<std::string> kNone = {};
const std::vector<std::string> kCancelOnly = {"cancelOrder"};

// 2.0 and 2.1: orders in AUTOMATIC and SEMIAUTOMATIC; every other mode ends the order,
// is shown at once, keeps lastNodeId; instant actions in every mode.
const std::vector<Row> k2x = {
    {M::AUTOMATIC, true, kAll, false, "N3", "N3", false},
    {M::SEMIAUTOMATIC, true, kAll, false, "N3", "N3", false},
    {M::MANUAL, false, kAll, true, "N3", "N3", false},
    {M::SERVICE, false, kAll, true, "N3", "N3", false},
    {M::TEACHIN, false, kAll, true, "N3", "N3", false},
    {M::STARTUP, false, kAll, true, "N3", "N3", false},
    {M::INTERVENED, false, kAll, true, "N3", "N3", false},
};

// 3.0: Table 11 of the text, and the delayed report of MANUAL, SERVICE and TEACH_IN.
const std::vector<Row> k30 = {
    {M::AUTOMATIC, true, kAll, false, "N3", "N3", false},
    {M::SEMIAUTOMATIC, true, kAll, false, "N3", "N3", false},
    {M::INTERVENED, true, kCancelOnly, false, "N3", "N3", false},
    {M::MANUAL, false, kNone, true, "N3", "", true},
    {M::STARTUP, false, kNone, true, "", "", false},
    {M::SERVICE, false, kNone, true, "", "", true},
    {M::TEACHIN, false, kNone, true, "", "", true},
};

std::string name(M mode, V version, bool order, bool open, bool misplaced) {
  return std::string(v::to_string(mode)) + " under " + v::version_string(version) +
         (order ? ", an order" : ", no order") + (open ? ", actions open" : ", no action open") +
         (misplaced ? ", misplaced" : "");
}

TEST(CoreModesTable, EnteringEachModeByOrderAndOpenActionsInEachVersion) {
  struct Column {
    V version;
    const std::vector<Row>* rows;
  };
  for (const Column& column : {Column{V::V2_0, &k2x}, Column{V::V2_1, &k2x}, Column{V::V3_0, &k30}}) {
    ASSERT_EQ(column.rows->size(), d::kModes);
    for (const Row& row : *column.rows) {
      for (const bool order : {false, true}) {
        for (const bool open : {false, true}) {
          for (const bool misplaced : {false, true}) {
            SCOPED_TRACE(name(row.mode, column.version, order, open, misplaced));
            const Outcome o = enter(row.mode, column.version, order, open, misplaced);
            EXPECT_EQ(o.takesOrders, row.takesOrders);
            EXPECT_EQ(o.instants, row.instants);
            // Only an order there is can be cleared; none is kept when there is none.
            EXPECT_EQ(o.orderKept, order && !row.clearsOrder);
            EXPECT_EQ(o.lastNodeId, misplaced ? row.lastNodeIfMisplaced : row.lastNodeId);
            // The mode shown before stays while an order action is open.
            EXPECT_EQ(o.shown, open && row.shownOnlyAfterOrderActions ? M::AUTOMATIC : row.mode);
          }
        }
      }
    }
  }
}

// The rows the standard names, written out: INTERVENED takes orders and only
// cancelOrder, and keeps the order; MANUAL clears lastNodeId only when misplaced;
// SERVICE with a pick still running is shown as AUTOMATIC, its order cleared.
TEST(CoreModesTable, TheCasesTheTextNames) {
  struct Case {
    M mode;
    V version;
    bool order, open, misplaced;
    Outcome want;
  };
  const std::vector<Case> cases = {
      {M::INTERVENED, V::V3_0, true, true, false, {true, kCancelOnly, true, "N3", M::INTERVENED}},
      {M::MANUAL, V::V3_0, true, false, false, {false, kNone, false, "N3", M::MANUAL}},
      {M::MANUAL, V::V3_0, false, false, true, {false, kNone, false, "", M::MANUAL}},
      {M::SERVICE, V::V3_0, true, true, false, {false, kNone, false, "", M::AUTOMATIC}},
      {M::STARTUP, V::V3_0, true, true, false, {false, kNone, false, "", M::STARTUP}},
      {M::TEACHIN, V::V2_0, true, true, false, {false, kAll, false, "N3", M::TEACHIN}},
      {M::INTERVENED, V::V2_1, true, false, false, {false, kAll, false, "N3", M::INTERVENED}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(name(c.mode, c.version, c.order, c.open, c.misplaced));
    const Outcome o = enter(c.mode, c.version, c.order, c.open, c.misplaced);
    EXPECT_EQ(o.takesOrders, c.want.takesOrders);
    EXPECT_EQ(o.instants, c.want.instants);
    EXPECT_EQ(o.orderKept, c.want.orderKept);
    EXPECT_EQ(o.lastNodeId, c.want.lastNodeId);
    EXPECT_EQ(o.shown, c.want.shown);
  }
}

// The table's rows are in OperatingMode's order, and its 2.x orders column is the
// rule the vehicle's acceptance applies today.
TEST(CoreModesTable, RowsInModeOrderAndTwoXAsTheVehicleTakesOrders) {
  for (std::size_t i = 0; i < d::kModes; ++i) {
    const M mode = d::mode_table()[i].mode;
    EXPECT_EQ(static_cast<std::size_t>(mode), i);
    for (const V version : {V::V2_0, V::V2_1})
      EXPECT_EQ(d::mode_rule(mode, version).takesOrders, d::takes_orders(mode)) << v::to_string(mode);
  }
}

// A report held back stays on the mode shown before it, through a second change
// that is held too, until no order action is open.
TEST(CoreModesTable, AHeldReportKeepsTheModeShownBefore) {
  struct Step {
    M entered;
    bool open;
    M shown;
  };
  // AUTOMATIC shown; MANUAL entered with a pick running, then SERVICE; the pick ends.
  const std::vector<Step> steps = {
      {M::MANUAL, true, M::AUTOMATIC}, {M::SERVICE, true, M::AUTOMATIC}, {M::SERVICE, false, M::SERVICE}};
  M shown_before = M::AUTOMATIC;
  for (const Step& s : steps) {
    SCOPED_TRACE(std::string(v::to_string(s.entered)) + (s.open ? ", open" : ", over"));
    const M shown = d::reported_mode(s.entered, shown_before, V::V3_0, s.open);
    EXPECT_EQ(shown, s.shown);
    shown_before = shown;
  }
  // Under 2.x nothing is held.
  EXPECT_EQ(d::reported_mode(M::MANUAL, M::AUTOMATIC, V::V2_1, true), M::MANUAL);
}

}  // namespace modes_table
}  // namespace
