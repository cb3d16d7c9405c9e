#pragma once
// What the cluster tests share: a vehicle's topics, an order along a line of
// nodes, and the retained connection state one node serves.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "mission_adapters/vda5050/codec.hpp"
#include "mqtt_test_support.hpp"

namespace cluster_test {

inline std::string vehicle_topic(const std::string& manufacturer, const std::string& serial,
                                 const char* leaf) {
  return "uagv/v2/" + manufacturer + "/" + serial + "/" + leaf;
}

// Order `id` over the nodes N<first> ... N<first + count - 1>, every node and edge
// released.
inline std::string order_json(const std::string& manufacturer, const std::string& serial,
                              const std::string& id, std::size_t first, std::size_t count) {
  namespace v = mission_adapters::vda5050;
  v::Order o;
  o.header.headerId = 1;
  o.header.timestamp = v::iso8601_utc_now();
  o.header.manufacturer = manufacturer;
  o.header.serialNumber = serial;
  o.orderId = id;
  o.orderUpdateId = 0;
  for (std::size_t j = 0; j < count; ++j) {
    v::Node n;
    n.nodeId = "N" + std::to_string(first + j);
    n.sequenceId = static_cast<std::uint32_t>(2 * j);
    n.released = true;
    o.nodes.push_back(n);
    if (j + 1 < count) {
      v::Edge e;
      e.edgeId = "E" + std::to_string(first + j);
      e.sequenceId = static_cast<std::uint32_t>(2 * j + 1);
      e.released = true;
      e.startNodeId = n.nodeId;
      e.endNodeId = "N" + std::to_string(first + j + 1);
      o.edges.push_back(e);
    }
  }
  return v::write(o);
}

// The retained connection state on one node, as a client subscribing now sees it.
inline std::optional<mission_adapters::vda5050::ConnectionState> retained_connection(
    const std::string& uri, const std::string& topic) {
  using namespace std::chrono_literals;
  mqtt_test::Inbox box;
  static int n = 0;
  auto c = mqtt_test::make_client(uri, "reader" + std::to_string(++n), {topic}, &box);
  if (!box.wait([](auto& ms) { return !ms.empty(); }, 5s)) return std::nullopt;
  return mission_adapters::vda5050::read_connection(box.snapshot().front().payload).connectionState;
}

}  // namespace cluster_test
