// VDA5050Adapter::convert against a plain copy of the same node and edge vectors,
// per node, with the heap allocations of one call against the least its result
// needs.

#include <benchmark/benchmark.h>

#include <cstdint>
#include <string>
#include <vector>

#include "alloc_counter.hpp"
#include "mission_adapters/vda5050_adapter.hpp"
#include "robot_protocol_msgs/order.hpp"

namespace {

using robot_protocol_msgs::Edge;
using robot_protocol_msgs::Node;
using robot_protocol_msgs::Order;

constexpr std::size_t kNodeActionEvery = 5;  // node i carries an action when i % 5 == 4
constexpr std::size_t kEdgeActionEvery = 7;  // edge j carries an action when j % 7 == 3

// A well-formed order of n nodes and n - 1 edges; node i has sequenceId 2i, edge j
// 2j + 1. Identifiers and action types have the lengths of a typical order.
Order make_order(std::size_t n) {
  Order order;
  order.orderId = "order-benchmark-0001";
  order.nodes.resize(n);
  for (std::size_t i = 0; i < n; ++i) {
    Node& node = order.nodes[i];
    node.sequenceId = static_cast<std::int32_t>(2 * i);
    node.nodeId = "node_" + std::to_string(i);
    if (i % kNodeActionEvery == kNodeActionEvery - 1) {
      node.actions.push_back({static_cast<std::int32_t>(i), "pick"});
    }
  }
  if (n > 1) order.edges.resize(n - 1);
  for (std::size_t j = 0; j + 1 < n; ++j) {
    Edge& edge = order.edges[j];
    edge.sequenceId = static_cast<std::int32_t>(2 * j + 1);
    edge.edgeId = "edge_" + std::to_string(j);
    if (j % kEdgeActionEvery == 3) edge.actions.push_back({static_cast<std::int32_t>(j), "beep"});
  }
  return order;
}

std::size_t heap_string(const std::string& s) { return s.size() > std::string().capacity() ? 1 : 0; }

// Allocations a deep copy of one node or edge cannot avoid: its identifier beyond
// the short-string buffer, a non-empty action list and each long action type.
std::size_t element_allocations(const std::string& id,
                                const std::vector<robot_protocol_msgs::Action>& actions) {
  std::size_t n = heap_string(id);
  if (!actions.empty()) ++n;
  for (const auto& a : actions) n += heap_string(a.actionType);
  return n;
}

// The least number of heap allocations a correct result for `order` holds, counted
// from the order: the result list; per mission one shared block (object and count
// together) and one buffer for each non-empty list of nodes, edges and actions; the
// copies of its nodes and edges; and each gathered action's long type. Segments end
// at every node with actions; a trailing one runs from the last of them to the end.
std::size_t least_allocations(const Order& order) {
  const std::size_t n = order.nodes.size();
  if (n == 0) return 0;
  std::vector<std::size_t> ends;
  for (std::size_t i = 0; i < n; ++i) {
    if (!order.nodes[i].actions.empty()) ends.push_back(i);
  }
  const std::size_t last_action = ends.empty() ? 0 : ends.back();
  std::size_t missions = 0;
  std::size_t total = 0;
  auto segment = [&](std::size_t first, std::size_t last, std::size_t edge_end, bool end_actions) {
    ++missions;
    total += 2;  // shared block, node list
    for (std::size_t i = first; i <= last; ++i)
      total += element_allocations(order.nodes[i].nodeId, order.nodes[i].actions);
    std::size_t gathered = 0;
    if (first < edge_end) ++total;  // edge list
    for (std::size_t j = first; j < edge_end; ++j) {
      total += element_allocations(order.edges[j].edgeId, order.edges[j].actions);
      gathered += order.edges[j].actions.size();
      for (const auto& a : order.edges[j].actions) total += heap_string(a.actionType);
    }
    if (end_actions) {
      gathered += order.nodes[last].actions.size();
      for (const auto& a : order.nodes[last].actions) total += heap_string(a.actionType);
    }
    if (gathered > 0) ++total;  // action list
  };
  std::size_t start = 0;
  for (std::size_t a : ends) {
    segment(start, a, std::min(a, order.edges.size()), true);
    start = a;
  }
  if (last_action + 1 < n) segment(last_action, n - 1, order.edges.size(), false);
  return total + (missions > 0 ? 1 : 0);  // the result list
}

std::size_t least_copy_allocations(const Order& order) {
  std::size_t total = (order.nodes.empty() ? 0u : 1u) + (order.edges.empty() ? 0u : 1u);
  for (const auto& node : order.nodes) total += element_allocations(node.nodeId, node.actions);
  for (const auto& edge : order.edges) total += element_allocations(edge.edgeId, edge.actions);
  return total;
}

void set_counters(benchmark::State& state, std::size_t n, std::uint64_t allocations, std::size_t least) {
  state.SetComplexityN(static_cast<std::int64_t>(n));
  state.counters["nodes"] = static_cast<double>(n);
  state.counters["ns_per_node"] = benchmark::Counter(
      static_cast<double>(n), benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
  state.counters["allocs"] = static_cast<double>(allocations);
  state.counters["least_allocs"] = static_cast<double>(least);
}

void BM_Convert_VDA5050(benchmark::State& state) {
  const auto n = static_cast<std::size_t>(state.range(0));
  const Order order = make_order(n);
  const mission_adapters::VDA5050Adapter adapter;

  const std::uint64_t before = bench::thread_allocations();
  std::size_t missions = 0;
  {
    const auto result = adapter.convert(order);
    missions = result.size();
  }
  const std::uint64_t allocations = bench::thread_allocations() - before;
  const std::size_t cuts = n / kNodeActionEvery;
  const std::size_t last_cut = cuts == 0 ? 0 : cuts * kNodeActionEvery - 1;
  const std::size_t expected_missions = cuts + (last_cut + 1 < n ? 1 : 0);
  if (missions != expected_missions) {
    state.SkipWithError("convert returned a wrong number of missions");
    return;
  }

  for (auto _ : state) {
    auto result = adapter.convert(order);
    benchmark::DoNotOptimize(result.data());
  }
  set_counters(state, n, allocations, least_allocations(order));
}
BENCHMARK(BM_Convert_VDA5050)->RangeMultiplier(10)->Range(10, 100000)->Complexity(benchmark::oN);

void BM_Convert_PlainCopy(benchmark::State& state) {
  const auto n = static_cast<std::size_t>(state.range(0));
  const Order order = make_order(n);

  const std::uint64_t before = bench::thread_allocations();
  {
    const auto nodes = order.nodes;
    const auto edges = order.edges;
    benchmark::DoNotOptimize(nodes.data());
    benchmark::DoNotOptimize(edges.data());
  }
  const std::uint64_t allocations = bench::thread_allocations() - before;

  for (auto _ : state) {
    auto nodes = order.nodes;
    auto edges = order.edges;
    benchmark::DoNotOptimize(nodes.data());
    benchmark::DoNotOptimize(edges.data());
  }
  set_counters(state, n, allocations, least_copy_allocations(order));
}
BENCHMARK(BM_Convert_PlainCopy)->RangeMultiplier(10)->Range(10, 100000)->Complexity(benchmark::oN);

}  // namespace
