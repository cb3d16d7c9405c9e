// libFuzzer harness for VDA5050Adapter::convert: builds an arbitrary order from the
// input, well-formed or not, and traps on any broken property of the result.
//
// Input layout, read front to back; a missing byte reads as 0:
//   u16 node count (capped at kMaxNodes and at the bytes left), i8 edge delta: edges = max(0, nodes - 1 +
//   delta); per node, then per edge: one flag byte (bits 0-1: action count, bit 2: an explicit little-endian
//   i32 sequenceId follows, else 2i for nodes and 2j + 1 for edges).
// Every node, edge and action gets a unique id, so copies can be traced to their source.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "mission_adapters/vda5050_adapter.hpp"

namespace {

namespace ma = mission_adapters;
namespace rp = robot_protocol_msgs;

constexpr std::size_t kMaxNodes = 1024;

class Reader {
 public:
  Reader(const std::uint8_t* data, std::size_t size) : p(data), end(data + size) {}
  std::uint8_t byte() { return p < end ? *p++ : 0; }
  std::size_t remaining() const { return static_cast<std::size_t>(end - p); }
  std::uint16_t u16() {
    const auto lo = byte();
    return static_cast<std::uint16_t>(lo | (byte() << 8));
  }
  std::int32_t i32() {
    std::uint32_t v = 0;
    for (int i = 0; i < 4; ++i) v |= static_cast<std::uint32_t>(byte()) << (8 * i);
    return static_cast<std::int32_t>(v);
  }

 private:
  const std::uint8_t* p;
  const std::uint8_t* end;
};

[[noreturn]] void fail(const char* property) {
  std::fprintf(stderr, "vda5050 fuzzer: property broken: %s\n", property);
  std::abort();
}

void require(bool ok, const char* property) {
  if (!ok) fail(property);
}

// Index encoded in an id made by index_id(); the prefix tells nodes from edges.
std::string index_id(char kind, std::size_t i) { return kind + std::to_string(i); }
std::size_t id_index(const std::string& id, char kind) {
  require(id.size() > 1 && id[0] == kind, "a copied node or edge keeps its id");
  return static_cast<std::size_t>(std::stoul(id.substr(1)));
}

rp::Order build_order(Reader& in) {
  rp::Order order;
  order.orderId = "fuzz";
  // Big orders need big inputs, so that the fuzzer does not spend its time on
  // thousands of empty nodes read from missing bytes.
  const std::size_t wanted = in.u16() % (kMaxNodes + 1);
  const std::size_t nodes = std::min(wanted, in.remaining());
  const int delta = static_cast<std::int8_t>(in.byte());
  const long edges_wanted = static_cast<long>(nodes) - 1 + delta;
  const std::size_t edges = edges_wanted > 0 ? static_cast<std::size_t>(edges_wanted) : 0;
  std::int32_t next_action = 0;
  order.nodes.reserve(nodes);
  order.edges.reserve(edges);

  const auto fill = [&](std::uint8_t flags, std::int32_t default_seq, std::int32_t& seq,
                        std::vector<rp::Action>& actions) {
    seq = (flags & 4u) != 0 ? in.i32() : default_seq;
    for (int a = 0; a < (flags & 3); ++a) actions.push_back(rp::Action{next_action++, "act"});
  };
  for (std::size_t i = 0; i < nodes; ++i) {
    rp::Node node;
    node.nodeId = index_id('n', i);
    fill(in.byte(), static_cast<std::int32_t>(2 * i), node.sequenceId, node.actions);
    order.nodes.push_back(std::move(node));
  }
  for (std::size_t j = 0; j < edges; ++j) {
    rp::Edge edge;
    edge.edgeId = index_id('e', j);
    fill(in.byte(), static_cast<std::int32_t>(2 * j + 1), edge.sequenceId, edge.actions);
    order.edges.push_back(std::move(edge));
  }
  return order;
}

bool end_node_has_actions(const rp::Order& order, std::size_t i) { return !order.nodes[i].actions.empty(); }

bool same_actions(const std::vector<rp::Action>& a, const std::vector<rp::Action>& b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](const auto& x, const auto& y) {
           return x.actionId == y.actionId && x.actionType == y.actionType;
         });
}

void check(const rp::Order& order, const ma::MissionList& missions) {
  const std::size_t n = order.nodes.size();
  const std::size_t e = order.edges.size();
  std::vector<int> node_action_hits(static_cast<std::size_t>(n), 0);
  std::vector<int> edge_owner_count(e, 0);
  std::size_t previous_last = 0;

  for (std::size_t k = 0; k < missions.size(); ++k) {
    const ma::MissionPtr& m = missions[k];
    require(m != nullptr, "no null mission");
    require(m->type == ma::MissionType::ORDER_SEGMENT && m->sequenceId == 0, "an order segment");
    require(!m->nodes.empty(), "every mission has at least one node");

    // Nodes: a contiguous run of the order's nodes, exact copies.
    const std::size_t first = id_index(m->nodes.front().nodeId, 'n');
    const std::size_t last = first + m->nodes.size() - 1;
    require(last < n, "mission nodes lie inside the order");
    for (std::size_t i = 0; i < m->nodes.size(); ++i) {
      const rp::Node& copy = m->nodes[i];
      const rp::Node& source = order.nodes[first + i];
      require(copy.nodeId == source.nodeId, "mission nodes are a contiguous run of the order's nodes");
      require(copy.sequenceId == source.sequenceId && same_actions(copy.actions, source.actions),
              "mission nodes are copies");
    }
    if (k == 0) require(first == 0, "the first mission starts at node 0");
    if (k > 0) require(first == previous_last, "consecutive missions share their boundary node");
    previous_last = last;

    // Edges: each at most once over all missions, a run starting at the first node.
    for (std::size_t j = 0; j < m->edges.size(); ++j) {
      const std::size_t index = id_index(m->edges[j].edgeId, 'e');
      require(index == first + j, "mission edges are the run that starts at its first node");
      require(index < e, "mission edges lie inside the order");
      require(m->edges[j].sequenceId == order.edges[index].sequenceId &&
                  same_actions(m->edges[j].actions, order.edges[index].actions),
              "mission edges are copies");
      require(++edge_owner_count[index] == 1, "every edge belongs to at most one mission");
    }

    // A segment holds the edges of its range that exist; a trailing one (its end node
    // has no actions) takes every edge from its first node on, surplus included.
    const std::size_t range_end = end_node_has_actions(order, last) ? std::min(last, e) : e;
    require(m->edges.size() == (range_end > first ? range_end - first : 0),
            "a segment holds the existing edges of its range, surplus only in the trailing one");

    // Actions: its edges' actions, then its last node's, stably sorted by sequenceId.
    std::vector<ma::Action> expected;
    for (const auto& edge : m->edges) {
      for (const auto& a : edge.actions) {
        expected.push_back(ma::Action{edge.sequenceId, ma::ActionSource::EDGE, a.actionId, a.actionType});
      }
    }
    const rp::Node& end_node = order.nodes[last];
    for (const auto& a : end_node.actions) {
      expected.push_back(ma::Action{end_node.sequenceId, ma::ActionSource::NODE, a.actionId, a.actionType});
    }
    std::stable_sort(expected.begin(), expected.end(),
                     [](const ma::Action& x, const ma::Action& y) { return x.sequenceId < y.sequenceId; });
    require(m->actions.size() == expected.size(), "a mission gathers its edges' and end node's actions");
    for (std::size_t i = 0; i < expected.size(); ++i) {
      const ma::Action& got = m->actions[i];
      const ma::Action& want = expected[i];
      require(got.sequenceId == want.sequenceId && got.source == want.source &&
                  got.actionId == want.actionId && got.actionType == want.actionType,
              "actions sorted by sequenceId, ties in list order");
      if (i > 0) require(m->actions[i - 1].sequenceId <= got.sequenceId, "actions sorted by sequenceId");
    }
    if (!end_node.actions.empty()) ++node_action_hits[last];
    // A node with actions inside a mission's run would have cut it there.
    for (std::size_t i = first + 1; i < last; ++i) {
      require(order.nodes[i].actions.empty(), "missions are cut at every node with actions");
    }
  }

  // Every node action is gathered exactly once, into the mission ending at its node.
  for (std::size_t i = 0; i < n; ++i) {
    const int want = order.nodes[i].actions.empty() ? 0 : 1;
    require(node_action_hits[i] == want, "every node action is gathered exactly once");
  }
  // Coverage: the missions span the whole order, except one node without actions.
  if (n >= 2 || (n == 1 && !order.nodes[0].actions.empty())) {
    require(!missions.empty() && previous_last == n - 1, "the missions reach the last node");
  } else {
    require(missions.empty(), "no nodes, or one node without actions, gives no mission");
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  Reader in(data, size);
  const rp::Order order = build_order(in);
  const ma::MissionList missions = ma::VDA5050Adapter{}.convert(order);
  check(order, missions);
  return 0;
}
