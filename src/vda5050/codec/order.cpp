/*
 * Reads and writes orders. Reading builds the record, fills in the node ids of edges where the
 * version does not send them, and then applies check_order_rules, so an order that is returned has
 * passed those rules; writing does not apply them again. The rules see the order as one walk,
 * node, edge, node and so on, in which sequence ids rise and a released part is followed by an
 * unreleased one.
 */
#include "mission_adapters/vda5050/codec/order.hpp"

namespace mission_adapters::vda5050 {

// The first broken rule ends the check. The order of the first tests matters: an empty node list
// is refused before size() - 1 could wrap round to a huge number, and the edge count is settled
// before the loop, which makes nodes[i + 1] valid for each edge.
void check_order_rules(const Order& order) {
  using detail::Where;
  const Where root = Where::root();
  const Where nodes = root.child("nodes");
  const Where edges = root.child("edges");
  if (order.nodes.empty()) detail::fail(nodes, "an order needs at least one node");
  if (order.edges.size() != order.nodes.size() - 1) {
    detail::fail(edges, "expected " + std::to_string(order.nodes.size() - 1) + " edge(s) for " +
                            std::to_string(order.nodes.size()) + " node(s), got " +
                            std::to_string(order.edges.size()));
  }
  if (!order.nodes[0].released) {
    detail::fail(nodes.item(0).child("released"), "the first node must be released (it starts the base)");
  }
  // Elements in walk order: 2i is nodes[i], 2i+1 is edges[i]; paths are built only for an error.
  const auto element_path = [](std::size_t k) {
    return (k % 2 == 0 ? "nodes[" : "edges[") + std::to_string(k / 2) + "]";
  };
  const auto element_where = [&](std::size_t k) {
    return k % 2 == 0 ? nodes.item(k / 2) : edges.item(k / 2);
  };
  std::size_t first_unreleased = 0;  // 0: none seen yet (node 0 is released)
  std::uint32_t previous_sequence = order.nodes[0].sequenceId;
  // Starts at 1 because node 0 has been dealt with. With 3 nodes, k runs from 1 to 4 and visits
  // edges[0], nodes[1], edges[1] and nodes[2].
  for (std::size_t k = 1; k < 2 * order.nodes.size() - 1; ++k) {
    const std::size_t i = k / 2;
    const bool is_edge = k % 2 == 1;
    const bool released = is_edge ? order.edges[i].released : order.nodes[i].released;
    const std::uint32_t sequence_id = is_edge ? order.edges[i].sequenceId : order.nodes[i].sequenceId;
    const Where w = element_where(k);
    // Nodes and edges share one rising sequence. Gaps are allowed but repeats are not: 0, 2, 7
    // passes and 0, 1, 1 fails at the third element.
    if (sequence_id <= previous_sequence) {
      detail::fail(w.child("sequenceId"), "expected greater than " + std::to_string(previous_sequence) +
                                              " (" + element_path(k - 1) + ".sequenceId)");
    }
    if (released && first_unreleased != 0) {
      detail::fail(w.child("released"), "released after the unreleased " + element_path(first_unreleased));
    }
    // Only the first unreleased element is remembered, so a later error points to where the
    // released part ended.
    if (!released && first_unreleased == 0) first_unreleased = k;
    previous_sequence = sequence_id;
    if (!is_edge) continue;
    const Edge& e = order.edges[i];
    const Node& from = order.nodes[i];
    const Node& to = order.nodes[i + 1];
    if (e.startNodeId != from.nodeId) {
      detail::fail(w.child("startNodeId"),
                   "expected \"" + from.nodeId + "\" (nodes[" + std::to_string(i) + "].nodeId)");
    }
    if (e.endNodeId != to.nodeId) {
      detail::fail(w.child("endNodeId"),
                   "expected \"" + to.nodeId + "\" (nodes[" + std::to_string(i + 1) + "].nodeId)");
    }
    // The check on released elements above cannot catch this case, since an unreleased node right
    // after a released edge looks like a normal end of the base. Without this test the base could
    // end on an edge, with no released node to stop at.
    if (e.released && !to.released) {
      detail::fail(w.child("released"), "a released edge must end at a released node (nodes[" +
                                            std::to_string(i + 1) + "] is not)");
    }
  }
}

Order order_from_json(const Json& j, ProtocolVersion version) {
  const ValueRules rules = value_rules(version);
  const MemberColumn& nm = member_names(version);
  const detail::Where root = detail::Where::root();
  detail::ObjectReader r(j, root);
  Order o;
  o.header = detail::read_header(r, nm);
  o.orderId = r.str(nm[Member::orderId]);
  o.orderUpdateId = r.u32(nm[Member::orderUpdateId]);
  if (nm.writes(Member::zoneSetId)) o.zoneSetId = r.opt_str(nm[Member::zoneSetId]);
  if (nm.writes(Member::orderDescription)) o.orderDescription = r.opt_str(nm[Member::orderDescription]);
  r.array(nm[Member::nodes], true,
          [&](const Json& n, const detail::Where& w) { o.nodes.push_back(detail::read_node(n, w, nm)); });
  r.array(nm[Member::edges], true, [&](const Json& e, const detail::Where& w) {
    o.edges.push_back(detail::read_edge(e, w, rules, nm));
  });
  o.extra = r.rest();
  // A version whose edges name no nodes joins edge i to nodes i and i + 1.
  if (!nm.writes(Member::startNodeId) && o.edges.size() + 1 == o.nodes.size()) {
    for (std::size_t i = 0; i < o.edges.size(); ++i) {
      o.edges[i].startNodeId = o.nodes[i].nodeId;
      o.edges[i].endNodeId = o.nodes[i + 1].nodeId;
    }
  }
  // Must follow the filling above, or edges without sent node ids would fail the comparison with
  // their neighbours.
  check_order_rules(o);
  return o;
}

Order read_order(std::string_view text, ProtocolVersion version) {
  return order_from_json(detail::parse_text(text), version);
}

namespace detail {

Json order_json(const Order& o, const Shape& shape) {
  const MemberColumn& nm = shape.names();
  Json j = start_object(o.extra);
  write_header(j, o.header, shape);
  j[nm[Member::orderId]] = o.orderId;
  j[nm[Member::orderUpdateId]] = o.orderUpdateId;
  put(j, nm, Member::zoneSetId, o.zoneSetId);
  put(j, nm, Member::orderDescription, o.orderDescription);
  Json nodes = Json::array();
  for (const auto& n : o.nodes) {
    Json nj = start_object(n.extra);
    nj[nm[Member::nodeId]] = n.nodeId;
    nj[nm[Member::sequenceId]] = n.sequenceId;
    put(nj, nm, Member::nodeDescription, n.nodeDescription);
    nj[nm[Member::released]] = n.released;
    if (n.nodePosition) nj[nm[Member::nodePosition]] = node_position_to_json(*n.nodePosition, nm);
    nj[nm[Member::actions]] = actions_to_json(n.actions, nm);
    nodes.push_back(std::move(nj));
  }
  j[nm[Member::nodes]] = std::move(nodes);
  Json edges = Json::array();
  for (const auto& e : o.edges) {
    Json ej = start_object(e.extra);
    ej[nm[Member::edgeId]] = e.edgeId;
    ej[nm[Member::sequenceId]] = e.sequenceId;
    put(ej, nm, Member::edgeDescription, e.edgeDescription);
    ej[nm[Member::released]] = e.released;
    // Where the version has no such members, an edge's position in the array is all that links it
    // to its nodes, so both lists must be written in the record's order.
    if (nm.writes(Member::startNodeId)) ej[nm[Member::startNodeId]] = e.startNodeId;
    if (nm.writes(Member::endNodeId)) ej[nm[Member::endNodeId]] = e.endNodeId;
    put(ej, nm, Member::maxSpeed, e.maxSpeed);
    put(ej, nm, Member::maxHeight, e.maxHeight);
    put(ej, nm, Member::minHeight, e.minHeight);
    put(ej, nm, Member::orientation, e.orientation);
    if (e.orientationType) ej[nm[Member::orientationType]] = to_string(*e.orientationType);
    put(ej, nm, Member::direction, e.direction);
    put(ej, nm, Member::rotationAllowed, e.rotationAllowed);
    put(ej, nm, Member::reachOrientationBeforeEntering, e.reachOrientationBeforeEntering);
    put(ej, nm, Member::maxRotationSpeed, e.maxRotationSpeed);
    put(ej, nm, Member::length, e.length);
    // The trajectory goes out as the JSON that read_trajectory checked and returned, not rebuilt
    // from fields.
    put(ej, nm, Member::trajectory, e.trajectory);
    // A version without corridors gets none, even if the record holds one.
    if (e.corridor && nm.writes(Member::corridor))
      ej[nm[Member::corridor]] = corridor_to_json(*e.corridor, nm);
    ej[nm[Member::actions]] = actions_to_json(e.actions, nm);
    edges.push_back(std::move(ej));
  }
  j[nm[Member::edges]] = std::move(edges);
  return j;
}

}  // namespace detail

Json to_json(const Order& o) { return detail::order_json(o, {}); }

Json to_json(const Order& o, ProtocolVersion version) {
  return detail::order_json(o, detail::shape_of(version));
}

}  // namespace mission_adapters::vda5050
