// How an order is cut into missions: the worked examples, orders that break the
// edge-i-joins-node-i-and-i+1 rule, and the ordering of a mission's actions.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "mission_adapters/vda5050_adapter.hpp"

namespace {

using mission_adapters::ActionSource;
using mission_adapters::MissionType;
using mission_adapters::VDA5050Adapter;
using robot_protocol_msgs::Order;

// Node i: sequenceId 2i, id "N<i>", one action (id 10i+1) if listed. Edge j:
// sequenceId 2j+1, id "E<j>", one action (id 500+j) if listed.
Order make_order(int nodes, std::vector<int> node_actions, int edges, std::vector<int> edge_actions = {}) {
  Order order;
  order.orderId = "o";
  for (int i = 0; i < nodes; ++i) {
    robot_protocol_msgs::Node node{2 * i, "N" + std::to_string(i), {}};
    for (int a : node_actions)
      if (a == i) node.actions.push_back({10 * i + 1, "BEEP"});
    order.nodes.push_back(node);
  }
  for (int j = 0; j < edges; ++j) {
    robot_protocol_msgs::Edge edge{2 * j + 1, "E" + std::to_string(j), {}};
    for (int a : edge_actions)
      if (a == j) edge.actions.push_back({500 + j, "LIFT"});
    order.edges.push_back(edge);
  }
  return order;
}

struct ExpectedMission {
  std::string nodes;  // node ids joined, e.g. "N0N1"
  std::string edges;  // edge ids joined
  std::vector<int> actions;
};

struct Case {
  const char* name;
  int nodes;
  std::vector<int> node_actions;
  int edges;  // -1: the well-formed count, nodes - 1
  std::vector<int> edge_actions;
  std::vector<ExpectedMission> missions;
};

const std::vector<Case>& cases() {
  static const std::vector<Case> table = {
      // Worked examples.
      {"no nodes", 0, {}, -1, {}, {}},
      {"one node, no actions", 1, {}, -1, {}, {}},
      {"one node with an action", 1, {0}, -1, {}, {{"N0", "", {1}}}},
      {"two nodes, no actions", 2, {}, -1, {}, {{"N0N1", "E0", {}}}},
      {"three nodes, action at 1", 3, {1}, -1, {}, {{"N0N1", "E0", {11}}, {"N1N2", "E1", {}}}},
      {"four nodes, actions at 1 and 3", 4, {1, 3}, -1, {}, {{"N0N1", "E0", {11}}, {"N1N2N3", "E1E2", {31}}}},
      {"four nodes, action at 2", 4, {2}, -1, {}, {{"N0N1N2", "E0E1", {21}}, {"N2N3", "E2", {}}}},
      {"five nodes, action at 2", 5, {2}, -1, {}, {{"N0N1N2", "E0E1", {21}}, {"N2N3N4", "E2E3", {}}}},
      {"four nodes, actions at 0 and 2",
       4,
       {0, 2},
       -1,
       {},
       {{"N0", "", {1}}, {"N0N1N2", "E0E1", {21}}, {"N2N3", "E2", {}}}},
      {"action at node 0 only", 3, {0}, -1, {}, {{"N0", "", {1}}, {"N0N1N2", "E0E1", {}}}},
      {"action at the last node only", 3, {2}, -1, {}, {{"N0N1N2", "E0E1", {21}}}},
      {"edge action before a node action", 3, {2}, -1, {0}, {{"N0N1N2", "E0E1", {500, 21}}}},
      {"edge action after the last action node",
       4,
       {1},
       -1,
       {2},
       {{"N0N1", "E0", {11}}, {"N1N2N3", "E1E2", {502}}}},
      // Too few edges: a segment takes the edges of its range that exist.
      {"too few edges, cut mid-order", 4, {2}, 1, {}, {{"N0N1N2", "E0", {21}}, {"N2N3", "", {}}}},
      {"no edges at all", 3, {1}, 0, {}, {{"N0N1", "", {11}}, {"N1N2", "", {}}}},
      // Surplus edges: they go to the trailing mission, or to no mission.
      {"surplus edges, trailing mission", 3, {1}, 4, {3}, {{"N0N1", "E0", {11}}, {"N1N2", "E1E2E3", {503}}}},
      {"surplus edges, no actions", 2, {}, 3, {}, {{"N0N1", "E0E1E2", {}}}},
      {"surplus edges, no trailing mission", 3, {2}, 4, {3}, {{"N0N1N2", "E0E1", {21}}}},
      // Edges without nodes are ignored.
      {"edges without nodes", 0, {}, 3, {0}, {}},
  };
  return table;
}

std::string join_nodes(const mission_adapters::Mission& m) {
  std::string out;
  for (const auto& n : m.nodes) out += n.nodeId;
  return out;
}
std::string join_edges(const mission_adapters::Mission& m) {
  std::string out;
  for (const auto& e : m.edges) out += e.edgeId;
  return out;
}

TEST(VDA5050AdapterCuts, WorkedExamplesAndBrokenInvariants) {
  const VDA5050Adapter adapter;
  for (const Case& c : cases()) {
    SCOPED_TRACE(c.name);
    const Order order =
        make_order(c.nodes, c.node_actions, c.edges < 0 ? c.nodes - 1 : c.edges, c.edge_actions);
    const auto missions = adapter.convert(order);
    ASSERT_EQ(missions.size(), c.missions.size());
    for (std::size_t k = 0; k < missions.size(); ++k) {
      SCOPED_TRACE("mission " + std::to_string(k));
      const auto& m = *missions[k];
      EXPECT_EQ(join_nodes(m), c.missions[k].nodes);
      EXPECT_EQ(join_edges(m), c.missions[k].edges);
      std::vector<int> ids;
      for (const auto& a : m.actions) {
        ids.push_back(a.actionId);
        // Each action names where it came from and that place's sequence number.
        const bool from_edge = a.actionId >= 500;
        EXPECT_EQ(a.source, from_edge ? ActionSource::EDGE : ActionSource::NODE);
        EXPECT_EQ(a.sequenceId, from_edge ? 2 * (a.actionId - 500) + 1 : 2 * ((a.actionId - 1) / 10));
        EXPECT_EQ(a.actionType, from_edge ? "LIFT" : "BEEP");
      }
      EXPECT_EQ(ids, c.missions[k].actions);
      EXPECT_EQ(m.type, MissionType::ORDER_SEGMENT);
      EXPECT_EQ(m.sequenceId, 0);
      EXPECT_EQ(m.goal.frame_id, "map");
    }
  }
}

TEST(VDA5050AdapterCuts, MissionsHoldIndependentCopies) {
  Order order = make_order(3, {1}, 2);
  const auto missions = VDA5050Adapter{}.convert(order);
  ASSERT_EQ(missions.size(), 2u);
  order.nodes[1].actions.clear();
  order.nodes[1].nodeId = "changed";
  // The boundary node is held, with its actions, by both missions.
  EXPECT_EQ(missions[0]->nodes[1].nodeId, "N1");
  EXPECT_EQ(missions[1]->nodes[0].nodeId, "N1");
  EXPECT_EQ(missions[0]->nodes[1].actions.size(), 1u);
  EXPECT_EQ(missions[1]->nodes[0].actions.size(), 1u);
  // ...but its action is gathered only into the mission that ends there.
  EXPECT_EQ(missions[0]->actions.size(), 1u);
  EXPECT_TRUE(missions[1]->actions.empty());
}

// Actions are ordered by sequenceId; several on one node or edge keep list order,
// whatever the sequence numbers look like.
TEST(VDA5050AdapterCuts, ActionsSortedBySequenceIdTiesInListOrder) {
  Order order;
  order.nodes = {{10, "A", {}}, {4, "B", {{1, "x"}, {2, "y"}, {3, "z"}}}};
  order.edges = {{7, "AB", {{4, "p"}, {5, "q"}}}};
  auto missions = VDA5050Adapter{}.convert(order);
  ASSERT_EQ(missions.size(), 1u);
  std::vector<int> ids;
  for (const auto& a : missions[0]->actions) ids.push_back(a.actionId);
  EXPECT_EQ(ids, (std::vector<int>{1, 2, 3, 4, 5}));

  // Many ties with a later sequence number in front: the sort must not reorder them.
  order.nodes[1].actions.clear();
  for (int i = 0; i < 40; ++i) order.nodes[1].actions.push_back({i, "t"});
  order.edges[0].sequenceId = 4;  // same number as the node
  missions = VDA5050Adapter{}.convert(order);
  ids.clear();
  for (const auto& a : missions[0]->actions) ids.push_back(a.actionId);
  std::vector<int> want = {4, 5};
  for (int i = 0; i < 40; ++i) want.push_back(i);
  EXPECT_EQ(ids, want);

  order.edges[0].sequenceId = -3;  // negative sorts first, signed
  order.nodes[1].sequenceId = -9;
  missions = VDA5050Adapter{}.convert(order);
  EXPECT_EQ(missions[0]->actions.front().actionId, 0);
  EXPECT_EQ(missions[0]->actions.back().actionId, 5);
}

}  // namespace
