// Input nobody validates: non-finite poses, empty and huge identifiers, odd
// sequence numbers, a very large order, edges without nodes and null mission
// handles. Each is accepted as it is, and nothing it carries is lost.

#include <gtest/gtest.h>

#include <climits>
#include <cmath>
#include <cstdint>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "mission_adapters/event_processor.hpp"
#include "mission_adapters/goal_adapter.hpp"
#include "mission_adapters/mission_executor.hpp"
#include "mission_adapters/mission_manager.hpp"
#include "mission_adapters/vda5050_adapter.hpp"
#include "test_support.hpp"

namespace {

using mission_adapters::ActionSource;
using mission_adapters::Event;
using mission_adapters::EventProcessor;
using mission_adapters::EventType;
using mission_adapters::GoalAdapter;
using mission_adapters::Mission;
using mission_adapters::MissionExecutor;
using mission_adapters::MissionList;
using mission_adapters::MissionManager;
using mission_adapters::MissionPtr;
using mission_adapters::MissionState;
using mission_adapters::PRIORITY_MISSION;
using mission_adapters::VDA5050Adapter;
using robot_geometry_msgs::PoseStamped;
using robot_protocol_msgs::Order;
using test_support::bits;
using test_support::from_bits;
using test_support::quiet_period;
using test_support::Recorder;
using test_support::wait_until;

std::vector<double*> fields(PoseStamped& p) {
  return {&p.pose.position.x,    &p.pose.position.y,    &p.pose.position.z,   &p.pose.orientation.x,
          &p.pose.orientation.y, &p.pose.orientation.z, &p.pose.orientation.w};
}

// ---------------------------------------------------------------- poses

// Seven odd values, rotated through the seven numbers of the pose one row at a
// time, so each value passes through each field. Compared bit for bit: a NaN's
// sign and payload survive too.
TEST(BadInputPose, NonFiniteValuesAreCopiedBitForBit) {
  const double odd[] = {
      std::numeric_limits<double>::quiet_NaN(),  -std::numeric_limits<double>::quiet_NaN(),
      from_bits(0x7ff80000deadbeefULL),  // quiet NaN with a payload
      std::numeric_limits<double>::infinity(),   -std::numeric_limits<double>::infinity(),  -0.0,
      std::numeric_limits<double>::denorm_min(),
  };
  constexpr std::size_t kFields = 7;
  const GoalAdapter adapter;
  for (std::size_t shift = 0; shift < kFields; ++shift) {
    SCOPED_TRACE("rotation " + std::to_string(shift));
    PoseStamped pose;
    pose.frame_id = "odom";
    std::vector<double*> in = fields(pose);
    for (std::size_t f = 0; f < kFields; ++f) *in[f] = odd[(f + shift) % kFields];

    const MissionList missions = adapter.convert(pose);
    ASSERT_EQ(missions.size(), 1u);
    PoseStamped goal = missions[0]->goal;
    std::vector<double*> out = fields(goal);
    EXPECT_EQ(goal.frame_id, "odom");
    for (std::size_t f = 0; f < kFields; ++f) {
      SCOPED_TRACE("field " + std::to_string(f));
      EXPECT_EQ(bits(*out[f]), bits(*in[f]));
      EXPECT_EQ(std::isnan(*out[f]), std::isnan(*in[f]));
    }
  }
}

// Race: processor and executor workers hand the mission on while the test reads it.
// A NaN goal travels through the processor and the manager to the executor's
// callback untouched.
TEST(BadInputPose, NaNGoalReachesTheCallback) {
  MissionManager mgr;
  Recorder dispatched;
  EventProcessor proc(mgr);
  MissionExecutor exec(mgr);
  exec.setCallback([&](const MissionPtr& m) { dispatched.add(m); });
  proc.start();
  exec.start();

  PoseStamped pose;
  pose.pose.position.x = std::numeric_limits<double>::quiet_NaN();
  pose.pose.orientation.w = -std::numeric_limits<double>::infinity();
  proc.goalEvent(pose);
  ASSERT_TRUE(wait_until([&] { return dispatched.size() == 1; }));
  const MissionPtr m = dispatched.list().at(0);
  EXPECT_TRUE(std::isnan(m->goal.pose.position.x));
  EXPECT_EQ(m->goal.pose.orientation.w, -std::numeric_limits<double>::infinity());
  EXPECT_EQ(mgr.state(), MissionState::RUNNING);
}

// ---------------------------------------------------------------- identifiers

TEST(BadInputIdentifiers, EmptyAndVeryLongTextsAreKeptWhole) {
  const std::string huge(1 << 20, 'x');  // 1 MB
  std::string huge2 = huge;
  huge2.back() = 'y';

  Order order;
  order.orderId = "";
  order.nodes = {{0, "", {}}, {2, huge, {{1, huge2}}}, {4, "", {{2, ""}}}};
  order.edges = {{1, huge2, {{3, huge}}}, {3, "", {}}};
  const MissionList missions = VDA5050Adapter{}.convert(order);
  ASSERT_EQ(missions.size(), 2u);

  const Mission& m0 = *missions[0];
  ASSERT_EQ(m0.nodes.size(), 2u);
  EXPECT_EQ(m0.nodes[0].nodeId, "");
  EXPECT_EQ(m0.nodes[1].nodeId, huge);
  ASSERT_EQ(m0.edges.size(), 1u);
  EXPECT_EQ(m0.edges[0].edgeId, huge2);
  ASSERT_EQ(m0.actions.size(), 2u);
  EXPECT_EQ(m0.actions[0].actionType, huge);   // edge action, sequenceId 1
  EXPECT_EQ(m0.actions[1].actionType, huge2);  // node action, sequenceId 2

  const Mission& m1 = *missions[1];
  ASSERT_EQ(m1.nodes.size(), 2u);
  EXPECT_EQ(m1.nodes[0].nodeId, huge);  // the shared boundary node, copied whole
  EXPECT_EQ(m1.nodes[1].nodeId, "");
  ASSERT_EQ(m1.actions.size(), 1u);
  EXPECT_EQ(m1.actions[0].actionId, 2);
  EXPECT_EQ(m1.actions[0].actionType, "");

  for (const std::string& frame : {std::string(), huge}) {
    PoseStamped pose;
    pose.frame_id = frame;
    EXPECT_EQ(GoalAdapter{}.convert(pose).at(0)->goal.frame_id, frame);
  }
}

// ---------------------------------------------------------------- sequence numbers

// Sequence numbers only order a mission's actions: ascending as signed numbers,
// ties in the order the actions are listed (edges first, then the end node).
TEST(BadInputSequenceIds, DuplicateNegativeAndUnorderedNumbers) {
  struct Case {
    const char* name;
    Order order;
    std::vector<std::vector<std::int32_t>> actions;  // action ids per mission
  };
  const Case cases[] = {
      {"all duplicates",
       {"o",
        {{0, "N0", {}}, {0, "N1", {{1, "a"}, {2, "b"}}}, {0, "N2", {{5, "e"}}}},
        {{0, "E0", {{3, "c"}}}, {0, "E1", {{4, "d"}}}}},
       {{3, 1, 2}, {4, 5}}},
      {"negative",
       {"o",
        {{-2, "N0", {}}, {-4, "N1", {}}, {-6, "N2", {{5, "e"}}}},
        {{-3, "E0", {{3, "c"}}}, {-5, "E1", {{4, "d"}}}}},
       {{5, 4, 3}}},
      {"unordered",
       {"o",
        {{9, "N0", {}}, {1, "N1", {}}, {5, "N2", {{5, "e"}}}},
        {{7, "E0", {{3, "c"}}}, {3, "E1", {{4, "d"}}}}},
       {{4, 5, 3}}},
      {"signed extremes",
       {"o", {{INT_MAX, "N0", {}}, {INT_MIN, "N1", {{1, "a"}, {2, "b"}}}}, {{0, "E0", {{3, "c"}}}}},
       {{1, 2, 3}}},
      {"duplicate across edge and node, with negatives",
       {"o", {{7, "N0", {{1, "a"}}}, {-1, "N1", {{2, "b"}, {3, "c"}}}}, {{-1, "E0", {{4, "d"}, {5, "e"}}}}},
       {{1}, {4, 5, 2, 3}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const MissionList missions = VDA5050Adapter{}.convert(c.order);
    ASSERT_EQ(missions.size(), c.actions.size());

    std::size_t gathered = 0;
    for (std::size_t k = 0; k < missions.size(); ++k) {
      std::vector<std::int32_t> ids;
      for (const auto& a : missions[k]->actions) {
        ids.push_back(a.actionId);
        // The number recorded is that of the node or edge the action came from.
        const auto& nodes = missions[k]->nodes;
        const auto& edges = missions[k]->edges;
        if (a.source == ActionSource::NODE) {
          EXPECT_EQ(a.sequenceId, nodes.back().sequenceId);
        } else {
          bool found = false;
          for (const auto& e : edges)
            for (const auto& ea : e.actions)
              found = found || (ea.actionId == a.actionId && e.sequenceId == a.sequenceId);
          EXPECT_TRUE(found) << "edge action " << a.actionId;
        }
      }
      EXPECT_EQ(ids, c.actions[k]) << "mission " << k;
      gathered += ids.size();
    }
    // Nothing lost: every action of the order is gathered once (all these orders
    // end at an action node or hold no trailing edge actions).
    std::size_t listed = 0;
    for (const auto& n : c.order.nodes) listed += n.actions.size();
    for (const auto& e : c.order.edges) listed += e.actions.size();
    EXPECT_EQ(gathered, listed);
  }
}

// ---------------------------------------------------------------- a very large order

// 100,000 nodes, an action at every node 1000k + 500 and on every 997th edge:
// 100 segments plus a trailing one, contiguous, sharing their boundary nodes, with
// every node and edge action gathered exactly once.
TEST(BadInputLargeOrder, HundredThousandNodesCutAndNothingLost) {
  constexpr std::int32_t kNodes = 100000;
  Order order;
  order.orderId = "big";
  order.nodes.reserve(kNodes);
  order.edges.reserve(kNodes - 1);
  std::size_t listed = 0;
  for (std::int32_t i = 0; i < kNodes; ++i) {
    robot_protocol_msgs::Node node{2 * i, "N" + std::to_string(i), {}};
    if (i % 1000 == 500) {
      node.actions.push_back({i, "DROP"});
      ++listed;
    }
    order.nodes.push_back(std::move(node));
  }
  for (std::int32_t j = 0; j + 1 < kNodes; ++j) {
    robot_protocol_msgs::Edge edge{2 * j + 1, "E" + std::to_string(j), {}};
    if (j % 997 == 0) {
      edge.actions.push_back({kNodes + j, "LIFT"});
      ++listed;
    }
    order.edges.push_back(std::move(edge));
  }

  const MissionList missions = VDA5050Adapter{}.convert(order);
  ASSERT_EQ(missions.size(), 101u);

  std::vector<int> seen(static_cast<std::size_t>(2 * kNodes), 0);  // by actionId
  std::int32_t expected_first = 0;
  std::size_t edges_total = 0;
  for (std::size_t k = 0; k < missions.size(); ++k) {
    SCOPED_TRACE("mission " + std::to_string(k));
    const Mission& m = *missions[k];
    ASSERT_FALSE(m.nodes.empty());
    const std::int32_t first = m.nodes.front().sequenceId / 2;
    const std::int32_t last = m.nodes.back().sequenceId / 2;
    EXPECT_EQ(first, expected_first);  // starts where the previous one ended
    EXPECT_EQ(last, k < 100 ? static_cast<std::int32_t>(1000 * k + 500) : kNodes - 1);
    ASSERT_EQ(m.nodes.size(), static_cast<std::size_t>(last - first + 1));
    for (std::size_t i = 0; i < m.nodes.size(); ++i)
      ASSERT_EQ(m.nodes[i].sequenceId, 2 * (first + static_cast<std::int32_t>(i)));
    ASSERT_EQ(m.edges.size(), static_cast<std::size_t>(last - first));
    for (std::size_t i = 0; i < m.edges.size(); ++i)
      ASSERT_EQ(m.edges[i].sequenceId, 2 * (first + static_cast<std::int32_t>(i)) + 1);
    edges_total += m.edges.size();

    for (std::size_t i = 0; i < m.actions.size(); ++i) {
      ++seen.at(static_cast<std::size_t>(m.actions[i].actionId));
      if (i > 0) {
        EXPECT_LE(m.actions[i - 1].sequenceId, m.actions[i].sequenceId);
      }
    }
    expected_first = last;
  }
  EXPECT_EQ(edges_total, static_cast<std::size_t>(kNodes - 1));  // each edge in one mission
  std::size_t gathered = 0;
  for (std::size_t id = 0; id < seen.size(); ++id) {
    EXPECT_LE(seen[id], 1) << "action " << id << " gathered twice";
    gathered += static_cast<std::size_t>(seen[id]);
  }
  EXPECT_EQ(gathered, listed);
}

// ---------------------------------------------------------------- edges without nodes

// Race: the worker applies the submit while the test thread reads the manager.
// An order of edges only converts to no missions; its submit still replaces the
// waiting missions, and the running one carries on.
TEST(BadInputEdgesWithoutNodes, SubmittedAsAnEmptyList) {
  Order order;
  order.orderId = "edges only";
  order.edges = {{1, "E0", {{1, "LIFT"}}}, {3, "E1", {}}};
  EXPECT_TRUE(VDA5050Adapter{}.convert(order).empty());

  MissionManager mgr;
  const MissionPtr running = std::make_shared<Mission>(), waiting = std::make_shared<Mission>();
  mgr.submit({running, waiting});
  mgr.nextMission();
  EventProcessor proc(mgr);
  proc.start();
  proc.orderEvent(order);
  ASSERT_TRUE(wait_until([&] { return mgr.queueSize() == 0; }));
  EXPECT_EQ(mgr.state(), MissionState::RUNNING);
  EXPECT_EQ(mgr.currentMission(), running);
}

// ---------------------------------------------------------------- null handles

// Race: the executor polls null handles while its callback reports through the
// processor's worker.
// Null handles pass the processor unchecked and are dropped by the manager's submit:
// only the real missions are queued and dispatched, in order, and the manager ends
// IDLE; none is lost and no null is left "running".
TEST(BadInputNullHandles, DroppedBySubmitNothingElseLost) {
  struct Case {
    const char* name;
    std::vector<bool> is_null;  // the submitted list: true for a null handle
  };
  const Case cases[] = {
      {"null between two", {false, true, false}},
      {"null first and last", {true, false, true}},
      {"nulls in a row", {false, true, true, true, false}},
      {"only nulls", {true, true}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    MissionList list;
    MissionList real;
    for (const bool n : c.is_null) {
      list.push_back(n ? nullptr : std::make_shared<Mission>());
      if (!n) real.push_back(list.back());
    }

    MissionManager mgr;
    Recorder dispatched;
    EventProcessor proc(mgr);
    MissionExecutor exec(mgr);
    // The navigation stack: each dispatched mission is reported done at once.
    exec.setCallback([&](const MissionPtr& m) {
      dispatched.add(m);
      proc.navDoneEvent();
    });
    proc.start();
    proc.pushEvent(Event{EventType::SUBMIT_MISSIONS, PRIORITY_MISSION, list});
    ASSERT_TRUE(wait_until([&] { return mgr.queueSize() == real.size(); }));
    EXPECT_EQ(mgr.snapshot().queue, real);  // nulls dropped
    exec.start();

    ASSERT_TRUE(wait_until([&] { return dispatched.size() == real.size() && !mgr.hasMission(); }));
    quiet_period();
    EXPECT_EQ(dispatched.list(), real);
    EXPECT_EQ(mgr.currentMission(), nullptr);
    EXPECT_EQ(mgr.state(), MissionState::IDLE);

    // Work submitted afterwards still runs, whatever state the nulls left behind.
    const MissionPtr later = std::make_shared<Mission>();
    proc.pushEvent(Event{EventType::SUBMIT_MISSIONS, PRIORITY_MISSION, {later}});
    ASSERT_TRUE(wait_until([&] { return dispatched.size() == real.size() + 1; }));
    EXPECT_EQ(dispatched.list().back(), later);
    exec.stop();
    proc.stop();
  }
}

}  // namespace
