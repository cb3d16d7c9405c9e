#pragma once
// Cuts a transport order into ORDER_SEGMENT missions at every node that carries actions.

#include <algorithm>
#include <cstddef>
#include <memory>
#include <utility>

#include "mission_adapters/mission.hpp"
#include "robot_protocol_msgs/order.hpp"

namespace mission_adapters {

namespace detail {

// Builds one segment: nodes [first_node, last_node], edges [first_node, edge_end)
// clipped to the order's edge list, and the segment's actions (its edges' actions,
// then its last node's), ordered by sequenceId with ties kept in list order.
inline MissionPtr make_order_segment(const robot_protocol_msgs::Order& order, std::size_t first_node,
                                     std::size_t last_node, std::size_t edge_end) {
  auto mission = std::make_shared<Mission>();
  mission->type = MissionType::ORDER_SEGMENT;

  const auto node_begin = order.nodes.begin() + static_cast<std::ptrdiff_t>(first_node);
  const auto node_end = order.nodes.begin() + static_cast<std::ptrdiff_t>(last_node + 1);
  mission->nodes.assign(node_begin, node_end);

  edge_end = std::min(edge_end, order.edges.size());
  if (first_node < edge_end) {
    mission->edges.assign(order.edges.begin() + static_cast<std::ptrdiff_t>(first_node),
                          order.edges.begin() + static_cast<std::ptrdiff_t>(edge_end));
  }

  const robot_protocol_msgs::Node& end_node = order.nodes[last_node];
  std::size_t count = end_node.actions.size();
  for (const auto& edge : mission->edges) count += edge.actions.size();
  if (count == 0) return mission;

  auto& actions = mission->actions;
  actions.reserve(count);
  for (const auto& edge : mission->edges) {
    for (const auto& a : edge.actions) {
      actions.push_back(Action{edge.sequenceId, ActionSource::EDGE, a.actionId, a.actionType});
    }
  }
  for (const auto& a : end_node.actions) {
    actions.push_back(Action{end_node.sequenceId, ActionSource::NODE, a.actionId, a.actionType});
  }

  const auto by_sequence = [](const Action& x, const Action& y) { return x.sequenceId < y.sequenceId; };
  // Well-formed orders are already in sequence; skip the sort (and its buffer) then.
  if (!std::is_sorted(actions.begin(), actions.end(), by_sequence)) {
    std::stable_sort(actions.begin(), actions.end(), by_sequence);
  }
  return mission;
}

}  // namespace detail

// Stateless. Thread-safe; the order must not change during a call.
class VDA5050Adapter {
 public:
  // Missions in travel order: one per node with actions (from the previous cut to
  // that node), plus a trailing one for the path after the last such node. Node 0
  // starts the first segment; consecutive segments share their boundary node. No
  // nodes, or one node without actions, gives no mission. Orders that break the
  // edge-i-joins-node-i-and-i+1 rule are accepted: a segment gets the edges of its
  // range that exist, and surplus edges go to the trailing mission, if any.
  // Thread-safe. Does not block.
  MissionList convert(const robot_protocol_msgs::Order& order) const {
    MissionList result;
    const std::size_t n = order.nodes.size();
    if (n == 0) return result;

    std::size_t cuts = 0;
    std::size_t last_cut = 0;
    for (std::size_t i = 0; i < n; ++i) {
      if (!order.nodes[i].actions.empty()) {
        ++cuts;
        last_cut = i;
      }
    }
    const bool trailing = last_cut + 1 < n;
    result.reserve(cuts + (trailing ? 1 : 0));

    std::size_t start = 0;
    for (std::size_t i = 0; i < n && cuts > 0; ++i) {
      if (order.nodes[i].actions.empty()) continue;
      result.push_back(detail::make_order_segment(order, start, i, i));
      start = i;
    }
    if (trailing) result.push_back(detail::make_order_segment(order, last_cut, n - 1, order.edges.size()));
    return result;
  }
};

}  // namespace mission_adapters
