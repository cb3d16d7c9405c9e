// A VDA 5050 vehicle in one process: the simulated driver, a sink that prints a
// line per published message, an order of three nodes with a horizon, and an
// update that releases the horizon while the vehicle drives. Ends by itself with
// exit status 0 once the whole route is driven, 1 otherwise.

#include <chrono>
#include <iostream>
#include <mutex>
#include <string>

#include "mission_adapters/vda5050/codec.hpp"
#include "mission_adapters/vda5050/simulated_driver.hpp"
#include "mission_adapters/vda5050/vehicle.hpp"

namespace vda = mission_adapters::vda5050;

namespace {

vda::Node node(const std::string& id, std::uint32_t seq, bool released, double x) {
  vda::Node n;
  n.nodeId = id;
  n.sequenceId = seq;
  n.released = released;
  n.nodePosition = vda::NodePosition{};
  n.nodePosition->x = x;
  n.nodePosition->mapId = "hall";
  return n;
}

vda::Edge edge(const vda::Node& from, const vda::Node& to) {
  vda::Edge e;
  e.edgeId = from.nodeId + to.nodeId;
  e.sequenceId = from.sequenceId + 1;
  e.released = from.released && to.released;
  e.startNodeId = from.nodeId;
  e.endNodeId = to.nodeId;
  e.maxSpeed = 1.0;
  return e;
}

vda::Order header(vda::Order o, std::uint32_t header_id) {
  o.header.headerId = header_id;
  o.header.timestamp = vda::iso8601_utc_now();
  o.header.manufacturer = "acme";
  o.header.serialNumber = "example-1";
  return o;
}

}  // namespace

int main() {
  std::mutex out_mutex;
  const auto print = [&out_mutex](vda::Topic topic, std::string payload) {
    std::string line = vda::topic_name(topic);
    if (topic == vda::Topic::state) {
      const vda::State s = vda::read_state(payload);
      line += ": order " + s.orderId + "/" + std::to_string(s.orderUpdateId) + ", last node '" +
              s.lastNodeId + "', " + std::to_string(s.nodeStates.size()) + " node(s) to go" +
              (s.driving ? ", driving" : "");
    }
    std::lock_guard<std::mutex> lock(out_mutex);
    std::cout << line << "\n";
  };

  vda::SimulatedDriver driver(std::chrono::milliseconds(100));
  vda::VehicleConfig config;
  config.manufacturer = "acme";
  config.serialNumber = "example-1";
  vda::Vehicle vehicle(config, driver, print);
  vehicle.start();
  vehicle.connected();

  // Base A-B-C, horizon D-E; a pick at B.
  vda::Order order;
  order.orderId = "example-order";
  order.nodes = {node("A", 0, true, 0.0), node("B", 2, true, 1.0), node("C", 4, true, 2.0),
                 node("D", 6, false, 3.0), node("E", 8, false, 4.0)};
  vda::Action pick;
  pick.actionId = "pick-at-B";
  pick.actionType = "pick";
  pick.blockingType = vda::BlockingType::HARD;
  order.nodes[1].actions.push_back(pick);
  for (std::size_t i = 0; i + 1 < order.nodes.size(); ++i)
    order.edges.push_back(edge(order.nodes[i], order.nodes[i + 1]));
  vehicle.receive(vda::Topic::order, vda::write(header(order, 1)));

  // Update 1 from the stitching node C releases D and E.
  vda::Order update;
  update.orderId = order.orderId;
  update.orderUpdateId = 1;
  update.nodes = {node("C", 4, true, 2.0), node("D", 6, true, 3.0), node("E", 8, true, 4.0)};
  for (std::size_t i = 0; i + 1 < update.nodes.size(); ++i)
    update.edges.push_back(edge(update.nodes[i], update.nodes[i + 1]));
  vehicle.receive(vda::Topic::order, vda::write(header(update, 2)));

  const bool done = vehicle.waitBaseDone(std::chrono::seconds(10));
  const vda::State last = vehicle.state();
  vehicle.stop();
  vehicle.disconnecting();
  const bool ok = done && last.lastNodeId == "E" && last.nodeStates.empty() && last.errors.empty();
  std::cout << (ok ? "route driven to E" : "route not driven") << "\n";
  return ok ? 0 : 1;
}
