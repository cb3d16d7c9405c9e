// Order progress: node and edge states, the horizon, the plan of drive segments.

#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <utility>
#include <vector>

#include "mission_adapters/vda5050/vehicle_core.hpp"
#include "mission_adapters/vda5050_adapter.hpp"
#include "robot_protocol_msgs/order.hpp"

namespace mission_adapters::vda5050 {

namespace detail {

// Splits the first `base` nodes into drive segments. A reduced copy of the order, with marker
// actions where a drive has to end, goes through VDA5050Adapter; the missions that come back are
// then mapped to the real nodes, edges and actions. With strip_first the first node's actions are
// left out, as for an update, whose first node is already known.
std::vector<PlanEntry> cut_base(const Order& o, std::size_t base, bool strip_first) {
  robot_protocol_msgs::Order reduced;
  reduced.orderId = o.orderId;
  reduced.nodes.reserve(base);
  std::int32_t marker = 0;
  for (std::size_t i = 0; i < base; ++i) {
    robot_protocol_msgs::Node rn;
    // Numbered from the index, not from the order's own sequence ids, so that halving gives the
    // index back. Nodes numbered 4, 6, 8 in an update become 0, 2, 4 here, and a mission ending at
    // 4 ends at index 2.
    rn.sequenceId = static_cast<std::int32_t>(2 * i);
    rn.nodeId = o.nodes[i].nodeId;
    const bool first = i == 0;
    if (!(first && strip_first)) {
      // On the first node any action cuts; on later nodes only one for which holds() is true. A
      // holding action on the outgoing edge also cuts at the node before it, so that edge begins a
      // new segment. The last base node has no outgoing edge within the base, hence the i + 1 <
      // base test.
      const bool cut = std::any_of(o.nodes[i].actions.begin(), o.nodes[i].actions.end(),
                                   [&](const Action& a) { return first || holds(a); }) ||
                       (!first && i + 1 < base &&
                        std::any_of(o.edges[i].actions.begin(), o.edges[i].actions.end(), holds));
      if (cut) rn.actions.push_back(robot_protocol_msgs::Action{++marker, "cut"});
    }
    reduced.nodes.push_back(std::move(rn));
  }
  for (std::size_t i = 0; i + 1 < base; ++i) {
    robot_protocol_msgs::Edge re;
    re.sequenceId = static_cast<std::int32_t>(2 * i + 1);
    re.edgeId = o.edges[i].edgeId;
    reduced.edges.push_back(std::move(re));
  }

  const MissionList missions = VDA5050Adapter{}.convert(reduced);
  std::vector<PlanEntry> plan;
  plan.reserve(missions.size());
  for (const MissionPtr& m : missions) {
    PlanEntry entry;
    entry.mission = m;
    DriveSegment& s = entry.segment;
    s.orderId = o.orderId;
    s.orderUpdateId = o.orderUpdateId;
    const auto first = static_cast<std::size_t>(m->nodes.front().sequenceId / 2);
    const auto last = static_cast<std::size_t>(m->nodes.back().sequenceId / 2);
    // The node range includes both ends, the edge range stops before `last`: indices 1 to 3 give
    // nodes 1, 2, 3 and edges 1, 2.
    s.nodes.assign(o.nodes.begin() + static_cast<std::ptrdiff_t>(first),
                   o.nodes.begin() + static_cast<std::ptrdiff_t>(last + 1));
    if (last > first) {
      s.edges.assign(o.edges.begin() + static_cast<std::ptrdiff_t>(first),
                     o.edges.begin() + static_cast<std::ptrdiff_t>(last));
    }
    const auto node_actions = [&](std::size_t i) {
      for (const Action& a : o.nodes[i].actions)
        s.actions.push_back(SegmentAction{a, o.nodes[i].sequenceId, false});
    };
    if (first == last) {
      if (!(first == 0 && strip_first)) node_actions(first);
    } else {
      // Actions are listed in driving order, each edge before the node it leads to: from 1 to 3
      // that is edge 1, node 2, edge 2, node 3. The actions of the starting node are not added to
      // this segment.
      for (std::size_t i = first; i < last; ++i) {
        for (const Action& a : o.edges[i].actions)
          s.actions.push_back(SegmentAction{a, o.edges[i].sequenceId, true});
        node_actions(i + 1);
      }
    }
    plan.push_back(std::move(entry));
  }
  return plan;
}

// Removes the node and all states before it, so a node passed without a report goes too. With
// nodes 0, 2, 4 and edges 1, 3, passing 2 leaves node 4 and edge 3. A sequence id that is unknown,
// already passed or still in the horizon returns false and changes nothing.
bool OrderProgress::pass_node(std::uint32_t seq) {
  const auto it = std::find_if(nodeStates.begin(), nodeStates.end(),
                               [&](const NodeState& n) { return n.sequenceId == seq && n.released; });
  if (it == nodeStates.end()) return false;
  // Copied before the erase below, which invalidates `it`.
  lastNodeId = it->nodeId;
  lastNodeSequenceId = seq;
  nodeStates.erase(nodeStates.begin(), it + 1);
  edgeStates.erase(std::remove_if(edgeStates.begin(), edgeStates.end(),
                                  [&](const EdgeState& e) { return e.sequenceId < seq; }),
                   edgeStates.end());
  return true;
}

// `first` skips nodes only; the edges are all appended. An update passes 1, because its first node
// is the one the old base ended at and has its state and actions already.
void OrderProgress::append_states(const Order& o, std::size_t first, ActionTable& actions) {
  for (std::size_t i = first; i < o.nodes.size(); ++i) {
    const Node& n = o.nodes[i];
    nodeStates.push_back(NodeState{n.nodeId, n.sequenceId, n.nodeDescription, n.nodePosition, n.released});
    for (const Action& a : n.actions) actions.add_order(a, n.sequenceId, false, n.nodeId);
  }
  for (const Edge& e : o.edges) {
    edgeStates.push_back(EdgeState{e.edgeId, e.sequenceId, e.edgeDescription, e.released, e.trajectory});
    for (const Action& a : e.actions) actions.add_order(a, e.sequenceId, true, e.edgeId);
  }
}

void OrderProgress::drop_horizon(ActionTable& actions) {
  // Uses the baseEndSeq of the order as accepted so far, so this has to run before set_base moves
  // it.
  actions.drop_horizon(baseEndSeq);
  nodeStates.erase(
      std::remove_if(nodeStates.begin(), nodeStates.end(), [](const NodeState& n) { return !n.released; }),
      nodeStates.end());
  edgeStates.erase(
      std::remove_if(edgeStates.begin(), edgeStates.end(), [](const EdgeState& e) { return !e.released; }),
      edgeStates.end());
}

// The order needs at least one released node, as base - 1 is used as an index.
std::size_t OrderProgress::set_base(const Order& o) {
  const std::size_t base = released_prefix(o);
  baseEndId = o.nodes[base - 1].nodeId;
  baseEndSeq = o.nodes[base - 1].sequenceId;
  return base;
}

std::size_t OrderProgress::released_left() const {
  return static_cast<std::size_t>(
      std::count_if(nodeStates.begin(), nodeStates.end(), [](const NodeState& n) { return n.released; }));
}

// Keeps the last kRecent missions, dropping the oldest. driven_before compares them by pointer, so
// an equal but separate mission does not match.
void OrderProgress::driven(MissionPtr m) {
  recent.push_back(std::move(m));
  if (recent.size() > kRecent) recent.pop_front();
}

bool OrderProgress::driven_before(const Mission* m) const {
  return std::any_of(recent.begin(), recent.end(), [&](const MissionPtr& r) { return r.get() == m; });
}

}  // namespace detail

// Everything kept for the previous order is reset before the new states are built. The states must
// be appended before pass_node, which looks the first node up among them.
void VehicleCore::accept_new(const Order& o, Decisions& d) {
  errors_.clear_on(detail::Lifetime::acceptedOrder);
  keep_overdue_errors();
  closing_.clear();
  ended_ = false;
  ended_by_cancel_ = false;
  ended_why_.clear();
  keep_content(o);
  progress_.has_order = true;
  progress_.orderId = o.orderId;
  progress_.orderUpdateId = o.orderUpdateId;
  progress_.zoneSetId = o.zoneSetId;
  progress_.nodeStates.clear();
  progress_.edgeStates.clear();
  // Only instant actions still under way stay (2.1 spells out what 2.0 says: an
  // action's state is kept until a new order is received).
  actions_.new_order();
  driver_ended_.clear();
  progress_.plan.clear();
  progress_.recent.clear();
  progress_.append_states(o, 0, actions_);
  const std::size_t base = progress_.set_base(o);
  pass_node(o.nodes.front().sequenceId);  // the vehicle stands at the first node
  add_plan(detail::cut_base(o, base, false), d);
}

// The plan and the base states stay; only the horizon is replaced. The old horizon has to go
// before the new states are appended, otherwise its unreleased nodes would remain in front of
// them.
void VehicleCore::accept_update(const Order& o, Decisions& d) {
  errors_.clear_on(detail::Lifetime::acceptedOrder);
  keep_overdue_errors();
  progress_.orderUpdateId = o.orderUpdateId;
  progress_.zoneSetId = o.zoneSetId;
  keep_content(o);
  progress_.drop_horizon(actions_);
  progress_.append_states(o, 1, actions_);
  const std::size_t base = progress_.set_base(o);
  add_plan(detail::cut_base(o, base, true), d);
}

// Under a protocol whose acceptance does not compare a resent order by content, acceptedContent is
// left untouched.
void VehicleCore::keep_content(const Order& o) {
  if (detail::acceptance_steps(config_.protocol).resendByContent)
    progress_.acceptedContent = detail::order_content(o, config_.protocol);
}

void VehicleCore::add_plan(std::vector<detail::PlanEntry> part, Decisions& d) {
  if (part.empty()) return;
  for (detail::PlanEntry& e : part) progress_.plan.push_back(std::move(e));
  Command c;
  c.kind = Command::Kind::submit;
  // The command carries every mission not yet dispatched, not just the new part: three planned
  // with one dispatched, plus two new, gives four.
  for (const detail::PlanEntry& e : progress_.plan)
    if (!e.dispatched) c.missions.push_back(e.mission);
  d.commands.push_back(std::move(c));
  // A wanted pause must also hold the plan just submitted.
  if (pause_.wanted()) d.add(Command::Kind::holdPlan);
}

}  // namespace mission_adapters::vda5050
