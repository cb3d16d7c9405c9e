// The action table on its own: an action's life never leaves an end, the bound on
// the ended instant actions listed (the oldest leave, the order's and those under
// way stay), the memory of instant actionIds by type, and what an update's horizon
// and a new order take away.

#include <gtest/gtest.h>

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "mission_adapters/vda5050/core/action_table.hpp"

namespace {

namespace v = mission_adapters::vda5050;
using v::ActionStatus;
using Table = v::detail::ActionTable;

v::Action action(const std::string& id, const std::string& type = "beep") {
  v::Action a;
  a.actionId = id;
  a.actionType = type;
  return a;
}

// The ids listed, in list order, each found at its index.
std::string listed(const Table& t) {
  std::string out;
  for (const v::ActionState& a : t.states()) {
    out += (out.empty() ? "" : " ") + a.actionId;
    const auto it = t.index().find(a.actionId);
    if (it == t.index().end() || &t.states()[it->second] != &a) out += "(unindexed)";
  }
  return out;
}

TEST(CoreActionsTable, AnEndedActionKeepsItsEnd) {
  struct Case {
    ActionStatus from;
    ActionStatus to;
    bool taken;
    ActionStatus after;
  };
  const Case cases[] = {
      {ActionStatus::WAITING, ActionStatus::RUNNING, true, ActionStatus::RUNNING},
      {ActionStatus::RUNNING, ActionStatus::INITIALIZING, true, ActionStatus::INITIALIZING},
      {ActionStatus::RUNNING, ActionStatus::FINISHED, true, ActionStatus::FINISHED},
      {ActionStatus::PAUSED, ActionStatus::FAILED, true, ActionStatus::FAILED},
      {ActionStatus::FINISHED, ActionStatus::RUNNING, false, ActionStatus::FINISHED},
      {ActionStatus::FINISHED, ActionStatus::FAILED, false, ActionStatus::FINISHED},
      {ActionStatus::FAILED, ActionStatus::FINISHED, false, ActionStatus::FAILED},
  };
  for (const Case& c : cases) {
    for (const bool order : {false, true}) {
      SCOPED_TRACE(std::string(v::to_string(c.from)) + " -> " + v::to_string(c.to) +
                   (order ? " (order)" : " (instant)"));
      Table t(10, 10);
      if (order) {
        t.add_order(action("a1"), 2, false, "B");
        if (c.from != ActionStatus::WAITING) t.set("a1", c.from);
      } else {
        t.add(action("a1"), c.from);
      }
      EXPECT_EQ(t.set("a1", c.to, std::string("why")), c.taken);
      EXPECT_EQ(t.status("a1"), c.after);
      const std::optional<std::string> result = t.find("a1")->resultDescription;
      EXPECT_EQ(result.has_value(), c.taken);
    }
  }
  Table t(10, 10);
  EXPECT_FALSE(t.set("none", ActionStatus::FINISHED));
  EXPECT_EQ(t.find("none"), nullptr);
  EXPECT_EQ(t.order_action("none"), nullptr);
}

TEST(CoreActionsTable, OnlyEndedInstantActionsBeyondTheBoundLeave) {
  Table t(2, 10);
  t.add_order(action("o1"), 0, false, "A");
  t.add(action("i1"), ActionStatus::RUNNING);
  t.add(action("i2"), ActionStatus::RUNNING);
  t.add(action("i3"), ActionStatus::RUNNING);
  t.add(action("run"), ActionStatus::RUNNING);
  t.set("o1", ActionStatus::FINISHED);  // an order's action does not count
  t.set("i2", ActionStatus::FINISHED);
  t.set("i1", ActionStatus::FAILED);
  EXPECT_EQ(listed(t), "o1 i1 i2 i3 run");
  t.set("i3", ActionStatus::FINISHED);  // three ended, two kept: the first to end leaves
  EXPECT_EQ(listed(t), "o1 i1 i3 run");
  // One ended outside set (listed at once as ended) counts the same.
  t.add(action("i4"), ActionStatus::FINISHED);
  t.instant_ended("i4");
  EXPECT_EQ(listed(t), "o1 i3 run i4");
  EXPECT_EQ(t.status("run"), ActionStatus::RUNNING);
  EXPECT_FALSE(t.all_ended());
  t.set("run", ActionStatus::FINISHED);
  EXPECT_EQ(listed(t), "o1 run i4");
  EXPECT_TRUE(t.all_ended());
}

TEST(CoreActionsTable, InstantIdsAreRememberedByTypeWithinTheBound) {
  Table t(1, 2);
  t.add(action("p1", "startPause"), ActionStatus::RUNNING);
  t.remember("p1", "startPause");
  t.add(action("c1", "cancelOrder"), ActionStatus::FAILED);
  t.instant_ended("c1");
  t.remember("c1", "cancelOrder");
  EXPECT_EQ(t.earlier_type("p1"), "startPause");   // listed
  EXPECT_EQ(t.earlier_type("c1"), "cancelOrder");  // listed
  t.add(action("s1", "stateRequest"), ActionStatus::FINISHED);
  t.instant_ended("s1");             // c1 leaves the list
  t.remember("s1", "stateRequest");  // p1 leaves the memory, but is still listed
  EXPECT_EQ(listed(t), "p1 s1");
  EXPECT_EQ(t.earlier_type("c1"), "cancelOrder");  // remembered
  EXPECT_EQ(t.earlier_type("p1"), "startPause");
  t.add(action("s2", "stateRequest"), ActionStatus::FINISHED);
  t.instant_ended("s2");
  t.remember("s2", "stateRequest");  // c1 forgotten
  EXPECT_EQ(t.earlier_type("c1"), std::nullopt);
  EXPECT_EQ(t.earlier_type("x"), std::nullopt);
  // An order's action listed counts as taken too (its type, as listed).
  t.add_order(action("o1", "pick"), 0, false, "A");
  EXPECT_EQ(t.earlier_type("o1"), "pick");
}

TEST(CoreActionsTable, TheHorizonAndANewOrderTakeTheirActions) {
  const auto fill = [](Table& t) {
    t.add_order(action("n0"), 0, false, "A");
    t.add_order(action("e1"), 1, true, "A-B");
    t.add_order(action("n2"), 2, false, "B");   // the decision point
    t.add_order(action("e3"), 3, true, "B-C");  // horizon
    t.add_order(action("n4"), 4, false, "C");   // horizon, started
    t.order_action("n4")->started = true;
    t.add(action("i1"), ActionStatus::RUNNING);   // an instant action under way
    t.add(action("i2"), ActionStatus::FINISHED);  // one ended
    t.instant_ended("i2");
  };
  Table update(10, 10);
  fill(update);
  update.drop_horizon(2);
  EXPECT_EQ(listed(update), "n0 e1 n2 n4 i1 i2");
  EXPECT_FALSE(update.is_order_action("e3"));
  EXPECT_TRUE(update.is_order_action("n4"));

  Table fresh(1, 10);
  fill(fresh);
  EXPECT_TRUE(fresh.order_open());
  fresh.new_order();
  EXPECT_EQ(listed(fresh), "i1");
  EXPECT_FALSE(fresh.order_open());
  EXPECT_TRUE(fresh.order_actions().empty());
}

TEST(CoreActionsTable, OrderIdsFollowTheListOrder) {
  Table t(10, 10);
  t.add_order(action("b"), 1, true, "A-B");
  t.add(action("i"), ActionStatus::RUNNING);
  t.add_order(action("a"), 1, true, "A-B");
  t.add_order(action("c"), 2, false, "B");
  const auto on_edge1 = [](const v::detail::OrderAction& o, const v::ActionState&) {
    return o.onEdge && o.sequenceId == 1;
  };
  EXPECT_EQ(t.order_ids(on_edge1), (std::vector<std::string>{"b", "a"}));
}

}  // namespace

// 3.0's own list: instant actions are kept, ended or not, across orders, until
// clear_instants; the bound then says the list is full rather than dropping any.
TEST(CoreActionsTable, KeptInstantActionsLeaveOnlyWhenCleared) {
  Table t(3, 10, true);
  t.add(action("i1"), ActionStatus::FINISHED);
  t.instant_ended("i1");
  t.add(action("i2"), ActionStatus::RUNNING);
  t.add_order(action("o1"), 0, false, "A");
  EXPECT_FALSE(t.full());
  t.add(action("i3"), ActionStatus::FAILED);
  t.instant_ended("i3");
  EXPECT_EQ(listed(t), "i1 i2 o1 i3");
  EXPECT_EQ(t.instants(), 3u);
  EXPECT_TRUE(t.full());  // the order's action does not count
  t.new_order();
  EXPECT_EQ(listed(t), "i1 i2 i3");
  EXPECT_TRUE(t.full());
  EXPECT_EQ(t.clear_instants(), 2u);  // the one under way stays
  EXPECT_EQ(listed(t), "i2");
  EXPECT_FALSE(t.full());
  // Without keep_instants nothing is ever full: the oldest ended leave instead.
  Table old(1, 10);
  old.add(action("i1"), ActionStatus::FINISHED);
  old.instant_ended("i1");
  old.add(action("i2"), ActionStatus::FINISHED);
  old.instant_ended("i2");
  EXPECT_EQ(listed(old), "i2");
  EXPECT_FALSE(old.full());
}
