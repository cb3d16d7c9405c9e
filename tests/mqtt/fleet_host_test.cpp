// The fleet host against a real Mosquitto: vehicles of 2.0 and 3.0 on two loop
// threads, ONLINE and the factsheet after connecting, an order each (its states
// coalesced, header ids consecutive), a broker restart after which every vehicle
// comes back ONLINE and takes another order, a stale will healed, and a clean stop
// (OFFLINE, no will).
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "mission_adapters/vda5050/codec.hpp"
#include "mission_adapters/vda5050/host/fleet_host.hpp"
#include "mission_adapters/vda5050/simulated_driver.hpp"
#include "mosquitto_broker.hpp"
#include "mqtt_test_support.hpp"

namespace {

namespace v = mission_adapters::vda5050;
using mqtt_test::eventually;
using mqtt_test::Inbox;
using mqtt_test::MosquittoBroker;
using mqtt_test::Received;
using namespace std::chrono_literals;

constexpr auto kDeadline = 30s;
constexpr std::size_t kVehicles = 6;

struct Vehicle {
  std::string serial;
  v::ProtocolVersion version;
  std::string path(v::Topic t) const { return v::topic_path("uagv", "acme", serial, t, version); }
};

std::vector<Vehicle> vehicles() {
  std::vector<Vehicle> out;
  for (std::size_t i = 0; i < kVehicles; ++i)
    out.push_back(
        {"h" + std::to_string(i), i % 2 == 0 ? v::ProtocolVersion::V2_0 : v::ProtocolVersion::V3_0});
  return out;
}

// Order `id`: three nodes from x = `from` (two edges), released, on map "hall"; node
// names are their x.
std::string node_name(std::uint32_t x) { return "N" + std::to_string(x); }
std::string order_text(const Vehicle& veh, const std::string& id, std::uint32_t header, std::uint32_t from) {
  v::Order o;
  o.header.headerId = header;
  o.header.timestamp = v::iso8601_utc_now(veh.version);
  o.header.version = v::version_string(veh.version);
  o.header.manufacturer = "acme";
  o.header.serialNumber = veh.serial;
  o.orderId = id;
  for (std::uint32_t i = 0; i < 3; ++i) {
    v::Node n;
    n.nodeId = node_name(from + i);
    n.sequenceId = 2 * i;
    n.released = true;
    v::NodePosition p;
    p.x = static_cast<double>(from + i);
    p.mapId = "hall";
    n.nodePosition = p;
    o.nodes.push_back(n);
    if (i > 0) {
      v::Edge e;
      e.edgeId = node_name(from + i - 1) + "-" + node_name(from + i);
      e.sequenceId = 2 * i - 1;
      e.released = true;
      e.startNodeId = node_name(from + i - 1);
      e.endNodeId = node_name(from + i);
      o.edges.push_back(e);
    }
  }
  return v::write(o, veh.version);
}

std::vector<v::State> states_of(const std::vector<Received>& ms, const Vehicle& veh) {
  std::vector<v::State> out;
  for (const Received& m : ms)
    if (m.topic == veh.path(v::Topic::state)) out.push_back(v::read_state(m.payload, veh.version));
  return out;
}

std::vector<v::ConnectionState> connections_of(const std::vector<Received>& ms, const Vehicle& veh) {
  std::vector<v::ConnectionState> out;
  for (const Received& m : ms)
    if (m.topic == veh.path(v::Topic::connection))
      out.push_back(v::read_connection(m.payload, veh.version).connectionState);
  return out;
}

bool done(const v::State& s, const std::string& order, const std::string& last) {
  return s.orderId == order && s.lastNodeId == last && s.nodeStates.empty() && s.edgeStates.empty() &&
         !s.driving;
}

// The states from the first that names `order` to the first that shows it done; nullopt
// when it is not done yet.
std::optional<std::size_t> states_for(const std::vector<v::State>& all, const std::string& order,
                                      const std::string& last) {
  std::size_t n = 0;
  for (const v::State& s : all) {
    if (s.orderId != order) continue;
    ++n;
    if (!s.errors.empty()) return n + 1000;  // refused: never done
    if (done(s, order, last)) return n;
  }
  return std::nullopt;
}

std::size_t count(const std::vector<v::ConnectionState>& cs, v::ConnectionState c) {
  return static_cast<std::size_t>(std::count(cs.begin(), cs.end(), c));
}

}  // namespace

TEST(FleetHost, VehiclesOnTwoLoopThreadsDriveOrdersAndComeBackAfterABrokerRestart) {
  MosquittoBroker broker;
  broker.start();
  std::thread([] {}).join();  // ThreadSanitizer's helper thread, not the host's
  const std::size_t threads_before = mqtt_test::entries("/proc/self/task");
  const std::vector<Vehicle> fleet = vehicles();

  Inbox box;
  auto observer = mqtt_test::make_client(
      broker.uri(), "observer",
      {"uagv/+/acme/+/state", "uagv/+/acme/+/connection", "uagv/+/acme/+/factsheet"}, &box);
  ASSERT_TRUE(eventually([&] { return observer->connected(); }, kDeadline));

  v::FleetHostSettings settings;
  settings.threads = 2;
  settings.reconnect_min = 200ms;
  settings.reconnect_max = 1000ms;
  v::FleetHost host(settings);
  for (const Vehicle& veh : fleet) {
    v::HostedVehicleSetup setup;
    setup.config.manufacturer = "acme";
    setup.config.serialNumber = veh.serial;
    setup.config.protocol = veh.version;
    setup.timing.edge = 200ms;
    setup.capabilities = v::SimulatedDriver::default_capabilities();
    setup.maps = {v::Map{"hall", "1", v::MapStatus::ENABLED, std::nullopt}};
    setup.brokers = {broker.uri()};
    host.add(setup);
  }
  host.start();
  EXPECT_EQ(host.threads(), 2u);
  // The observer's client thread and the host's two loop threads.
  EXPECT_EQ(mqtt_test::entries("/proc/self/task"), threads_before + 1 + 2);
  ASSERT_TRUE(eventually([&] { return host.connected() == kVehicles; }, kDeadline)) << host.connected();
  for (const Vehicle& veh : fleet) {
    ASSERT_TRUE(box.wait(
        [&](const std::vector<Received>& ms) {
          return count(connections_of(ms, veh), v::ConnectionState::ONLINE) == 1;
        },
        kDeadline))
        << veh.serial << " said no ONLINE";
    // The factsheet after the connect, in the vehicle's version.
    ASSERT_TRUE(box.wait(
        [&](const std::vector<Received>& ms) {
          return std::any_of(ms.begin(), ms.end(), [&](const Received& m) {
            return m.topic == veh.path(v::Topic::factsheet) &&
                   v::read_factsheet(m.payload, veh.version).header.serialNumber == veh.serial;
          });
        },
        kDeadline))
        << veh.serial << " sent no factsheet";
  }

  // One order each; every vehicle's states, coalesced: the order, the middle node,
  // the last node with the drive's end.
  const auto drive_all = [&](const std::string& order, std::uint32_t header, std::uint32_t from) {
    const std::string last = node_name(from + 2);
    for (const Vehicle& veh : fleet)
      EXPECT_TRUE(
          observer->publish(veh.path(v::Topic::order), order_text(veh, order, header, from), 1, false));
    for (const Vehicle& veh : fleet) {
      EXPECT_TRUE(box.wait(
          [&](const std::vector<Received>& ms) {
            return states_for(states_of(ms, veh), order, last).has_value();
          },
          kDeadline))
          << veh.serial << " did not finish " << order;
      const auto n = states_for(states_of(box.snapshot(), veh), order, last);
      EXPECT_EQ(n, std::optional<std::size_t>(3)) << veh.serial << ": states for " << order;
    }
  };
  drive_all("o1", 1, 0);

  broker.stop();
  broker.start();
  for (const Vehicle& veh : fleet) {
    EXPECT_TRUE(box.wait(
        [&](const std::vector<Received>& ms) {
          return count(connections_of(ms, veh), v::ConnectionState::ONLINE) >= 2;
        },
        kDeadline))
        << veh.serial << " did not come back ONLINE";
  }
  ASSERT_TRUE(eventually([&] { return host.connected() == kVehicles; }, kDeadline)) << host.connected();
  drive_all("o2", 2, 2);  // from where o1 ended

  // A CONNECTIONBROKEN read back live while connected (an old link's will landing
  // late): the vehicle says ONLINE again.
  {
    const Vehicle& veh = fleet.front();
    const std::size_t online = count(connections_of(box.snapshot(), veh), v::ConnectionState::ONLINE);
    const std::uint64_t healed = host.stats().healed;  // the restart's retained wills too
    v::Connection stale;
    stale.header.headerId = 0;
    stale.header.timestamp = v::iso8601_utc_now(veh.version);
    stale.header.version = v::version_string(veh.version);
    stale.header.manufacturer = "acme";
    stale.header.serialNumber = veh.serial;
    stale.connectionState = v::ConnectionState::CONNECTIONBROKEN;
    EXPECT_TRUE(observer->publish(veh.path(v::Topic::connection), v::write(stale, veh.version), 1, true));
    EXPECT_TRUE(box.wait(
        [&](const std::vector<Received>& ms) {
          return count(connections_of(ms, veh), v::ConnectionState::ONLINE) == online + 1;
        },
        kDeadline))
        << veh.serial << " did not heal its connection state";
    EXPECT_EQ(host.stats().healed, healed + 1);
  }

  // The broker's shutdown may have sent the wills (CONNECTIONBROKEN); a clean stop sends none.
  std::map<std::string, std::size_t> broken;
  for (const Vehicle& veh : fleet)
    broken[veh.serial] = count(connections_of(box.snapshot(), veh), v::ConnectionState::CONNECTIONBROKEN);
  host.stop();
  for (const Vehicle& veh : fleet) {
    EXPECT_TRUE(box.wait(
        [&](const std::vector<Received>& ms) {
          return count(connections_of(ms, veh), v::ConnectionState::OFFLINE) == 1;
        },
        kDeadline))
        << veh.serial << " said no OFFLINE";
  }
  std::this_thread::sleep_for(300ms);  // a will would follow the disconnect at once
  const std::vector<Received> all = box.snapshot();
  for (const Vehicle& veh : fleet) {
    SCOPED_TRACE(veh.serial);
    EXPECT_EQ(count(connections_of(all, veh), v::ConnectionState::CONNECTIONBROKEN), broken[veh.serial]);
    // State header ids: consecutive, none taken by a state coalesced away; only the
    // full state after the restart may have gone out before the observer was back.
    // Connection ids rise (each connect's will takes one, made before that connect's
    // ONLINE: wills are left out).
    for (const v::Topic t : {v::Topic::state, v::Topic::connection}) {
      std::vector<long long> ids;
      for (const Received& m : all) {
        if (m.topic != veh.path(t)) continue;
        if (t == v::Topic::connection && v::read_connection(m.payload, veh.version).connectionState ==
                                             v::ConnectionState::CONNECTIONBROKEN)
          continue;
        ids.push_back(v::Json::parse(m.payload).at("headerId").get<long long>());
      }
      ASSERT_FALSE(ids.empty());
      std::size_t gaps = 0;
      for (std::size_t i = 1; i < ids.size(); ++i) {
        EXPECT_GT(ids[i], ids[i - 1]) << v::topic_name(t);
        gaps += ids[i] != ids[i - 1] + 1;
      }
      if (t == v::Topic::state) {
        EXPECT_EQ(ids.front(), 0);
        EXPECT_LE(gaps, 1u) << "state ids skipped outside the restart";
      }
    }
  }
  const v::FleetHostStats stats = host.stats();
  EXPECT_EQ(stats.inbound, 2 * kVehicles);
  EXPECT_EQ(stats.retained, 0u);
  observer->stop();
}
