// VDA 5050 2.1: reading an order of 10, 100 and 1,000 nodes whose edges all carry a
// corridor, under 2.1 beside the same text under 2.0 (same checks but the degree
// rule) and beside nlohmann's bare parse; writing a state with ten maps and error
// hints for 2.1 beside writing it as the record is.

#include <benchmark/benchmark.h>

#include <cstddef>
#include <cstdint>
#include <string>

#include "mission_adapters/vda5050/codec.hpp"

namespace {

namespace v = mission_adapters::vda5050;
using v::Json;

// n released nodes on floor-1, each edge with a corridor and a one-segment NURBS.
std::string corridor_order_text(std::size_t n) {
  // The order is built as a record and serialised at the end, so the benchmarks read text the
  // codec itself produced.
  v::Order o;
  o.header.headerId = 1;
  o.header.timestamp = "2025-01-15T08:00:00.00Z";
  o.header.manufacturer = "acme";
  o.header.serialNumber = "bench-1";
  o.orderId = "order-corridors-0001";
  for (std::size_t i = 0; i < n; ++i) {
    v::Node node;
    node.nodeId = "node_" + std::to_string(i);
    // Nodes take the even sequenceIds and edges the odd ones between them: node 3 gets 6, edge 3
    // gets 7, node 4 gets 8.
    node.sequenceId = static_cast<std::uint32_t>(2 * i);
    v::NodePosition p;
    p.x = 0.5 * static_cast<double>(i);
    p.y = 1.25;
    p.allowedDeviationXY = 0.1;
    p.mapId = "floor-1";
    node.nodePosition = p;
    o.nodes.push_back(node);
  }
  // n nodes get n - 1 edges. The test is j + 1 < n because n is unsigned: n - 1 would wrap for n =
  // 0 and the loop would index past the nodes.
  for (std::size_t j = 0; j + 1 < n; ++j) {
    v::Edge e;
    e.edgeId = "edge_" + std::to_string(j);
    e.sequenceId = static_cast<std::uint32_t>(2 * j + 1);
    e.startNodeId = o.nodes[j].nodeId;
    e.endNodeId = o.nodes[j + 1].nodeId;
    e.corridor = v::Corridor{0.4, 0.6, v::CorridorRefPoint::CONTOUR, Json::object()};
    // A curve of degree 1 through 2 control points needs 2 + 1 + 1 = 4 knots. The control points
    // repeat the positions of the edge's two nodes, so edge 3 runs from x 1.5 to 2.0; change the
    // node spacing and these must follow.
    e.trajectory = Json{{"degree", 1},
                        {"knotVector", {0, 0, 1, 1}},
                        {"controlPoints",
                         {{{"x", 0.5 * static_cast<double>(j)}, {"y", 1.25}},
                          {{"x", 0.5 * static_cast<double>(j + 1)}, {"y", 1.25}}}}};
    o.edges.push_back(e);
  }
  return v::write(o, v::ProtocolVersion::V2_1);
}

// The text is built before the loop, so an iteration times one parse and the destruction of the
// parsed value.
void BM_Vda5050_21_Order_BareParse(benchmark::State& state) {
  const std::string text = corridor_order_text(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) {
    Json j = Json::parse(text);
    benchmark::DoNotOptimize(j);
  }
  state.counters["bytes"] = static_cast<double>(text.size());
}
BENCHMARK(BM_Vda5050_21_Order_BareParse)->Arg(10)->Arg(100)->Arg(1000);

// Shared body of the two read benchmarks. The text comes from the 2.1 writer in both cases; only
// the version passed to the reader differs.
void read_order_as(benchmark::State& state, v::ProtocolVersion version) {
  const auto n = static_cast<std::size_t>(state.range(0));
  const std::string text = corridor_order_text(n);
  const v::Order check = v::read_order(text, version);
  // Runs once, untimed. The corridor must survive under either version, otherwise the two timings
  // would cover different work. The n > 1 test keeps back() off the empty edge list of a one-node
  // order.
  if (check.nodes.size() != n || (n > 1 && !check.edges.back().corridor))
    state.SkipWithError("the order did not read back whole");
  for (auto _ : state) {
    v::Order o = v::read_order(text, version);
    benchmark::DoNotOptimize(o);
  }
}

void BM_Vda5050_21_Order_Read(benchmark::State& state) { read_order_as(state, v::ProtocolVersion::V2_1); }
BENCHMARK(BM_Vda5050_21_Order_Read)->Arg(10)->Arg(100)->Arg(1000);

void BM_Vda5050_21_Order_ReadAs20(benchmark::State& state) { read_order_as(state, v::ProtocolVersion::V2_0); }
BENCHMARK(BM_Vda5050_21_Order_ReadAs20)->Arg(10)->Arg(100)->Arg(1000);

v::State state_with_maps() {
  v::State s;
  s.header.headerId = 42;
  s.header.timestamp = "2025-01-15T08:00:00.00Z";
  s.header.manufacturer = "acme";
  s.header.serialNumber = "bench-1";
  s.orderId = "order-corridors-0001";
  s.lastNodeId = "node_50";
  s.lastNodeSequenceId = 100;
  s.driving = true;
  // Continues from node_50 at sequenceId 100: the first pass adds node_51 with 102 and edge_50
  // with 101, the last node_99 with 198. The braces fill the records by member position, so they
  // depend on the declared member order.
  for (std::uint32_t i = 51; i < 100; ++i) {
    v::NodePosition p;
    p.x = 0.5 * i;
    p.y = 1.25;
    p.mapId = "floor-1";
    s.nodeStates.push_back({"node_" + std::to_string(i), 2 * i, std::nullopt, p, true});
    s.edgeStates.push_back({"edge_" + std::to_string(i - 1), 2 * i - 1, std::nullopt, true, std::nullopt});
  }
  // Five map names with two entries each, the first enabled: m = 6 gives floor-3, "1", ENABLED and
  // m = 7 gives floor-3, "2", DISABLED.
  for (int m = 0; m < 10; ++m) {
    s.maps.push_back({"floor-" + std::to_string(m / 2), std::to_string(m % 2 + 1),
                      m % 2 == 0 ? v::MapStatus::ENABLED : v::MapStatus::DISABLED, std::nullopt});
  }
  v::Error e;
  e.errorType = "orderUpdateError";
  e.errorReferences = {{"orderId", "order-corridors-0001"}};
  e.errorHint = "send the next orderUpdateId";
  s.errors.push_back(e);
  s.batteryState.batteryCharge = 76.5;
  s.batteryState.batteryHealth = 93.5;
  return s;
}

void BM_Vda5050_21_State_Write(benchmark::State& state) {
  const v::State s = state_with_maps();
  // One untimed round trip shows the ten maps really are in the text being measured.
  if (v::read_state(v::write(s, v::ProtocolVersion::V2_1), v::ProtocolVersion::V2_1).maps.size() != 10)
    state.SkipWithError("the maps did not read back");
  for (auto _ : state) {
    std::string text = v::write(s, v::ProtocolVersion::V2_1);
    benchmark::DoNotOptimize(text);
  }
  // Written once more after the loop, since each timed text is gone by then.
  state.counters["bytes"] = static_cast<double>(v::write(s, v::ProtocolVersion::V2_1).size());
}
BENCHMARK(BM_Vda5050_21_State_Write);

// Same state as the benchmark above, but written without naming a version, so the difference in
// time is the cost of asking for 2.1.
void BM_Vda5050_21_State_WriteAsRecord(benchmark::State& state) {
  const v::State s = state_with_maps();
  for (auto _ : state) {
    std::string text = v::write(s);
    benchmark::DoNotOptimize(text);
  }
}
BENCHMARK(BM_Vda5050_21_State_WriteAsRecord);

}  // namespace
