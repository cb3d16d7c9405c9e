// How many states a hosted vehicle sends for what happens to it, with its states
// coalesced (as the fleet host runs it) and without: a table of event sequences on a
// fake clock -> the number of states, and after every one the header ids of every
// topic consecutive from 0 (a state coalesced away takes no id).
#include <gtest/gtest.h>

#include <chrono>
#include <cstddef>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "mission_adapters/vda5050/codec.hpp"
#include "mission_adapters/vda5050/host/hosted_vehicle.hpp"
#include "mission_adapters/vda5050/simulated_driver.hpp"

namespace {

namespace v = mission_adapters::vda5050;
using v::Json;
using v::Topic;
using TimePoint = v::HostedVehicle::TimePoint;
using std::chrono::milliseconds;

const TimePoint kStart = TimePoint{} + std::chrono::hours(1);

// Nodes A, B, C (two edges of `edge` each), all released, on map "hall".
std::string order_text(const std::string& id, v::ProtocolVersion version) {
  Json nodes = Json::array();
  Json edges = Json::array();
  const char* names[] = {"A", "B", "C"};
  for (int i = 0; i < 3; ++i) {
    nodes.push_back({{"nodeId", names[i]},
                     {"sequenceId", 2 * i},
                     {"released", true},
                     {"actions", Json::array()},
                     {"nodePosition", {{"x", 1.0 * i}, {"y", 0.0}, {"mapId", "hall"}}}});
    if (i > 0)
      edges.push_back({{"edgeId", std::string(names[i - 1]) + names[i]},
                       {"sequenceId", 2 * i - 1},
                       {"released", true},
                       {"startNodeId", names[i - 1]},
                       {"endNodeId", names[i]},
                       {"actions", Json::array()}});
  }
  v::Order o = v::read_order(Json{{"headerId", 1},
                                  {"timestamp", "2024-05-01T10:00:00.00Z"},
                                  {"version", "2.0.0"},
                                  {"manufacturer", "acme"},
                                  {"serialNumber", "s1"},
                                  {"orderId", id},
                                  {"orderUpdateId", 0},
                                  {"nodes", nodes},
                                  {"edges", edges}}
                                 .dump(),
                             v::ProtocolVersion::V2_0);
  return v::write(o, version);
}

std::string instant_text(const std::string& type, v::ProtocolVersion version) {
  v::InstantActions m;
  m.header.headerId = 2;
  m.header.timestamp = "2024-05-01T10:00:00.00Z";
  m.header.version = v::version_string(version);
  m.header.manufacturer = "acme";
  m.header.serialNumber = "s1";
  v::Action a;
  a.actionType = type;
  a.actionId = "i1";
  a.blockingType = v::BlockingType::NONE;
  m.actions.push_back(a);
  return v::write(m, version);
}

long long header_id(const std::string& payload) {
  return Json::parse(payload).at("headerId").get<long long>();
}

struct Sent {
  std::size_t states = 0;  // after connected()'s
  std::map<Topic, std::vector<long long>> ids;
  bool done = false;  // the last state shows the order done
};

struct Case {
  const char* what;
  v::ProtocolVersion version;
  long vis_ms;   // visualizationInterval, 0: off
  double drain;  // battery % per second while driving: 10 crosses a whole percent every 100 ms
  // Drives the vehicle after the order went in at kStart; `tick(t)` is handle_timeout.
  std::function<void(v::HostedVehicle&, const std::function<void(TimePoint)>&)> events;
  std::size_t coalesced;  // states from the order on, coalesced
  bool fewer;             // fewer than without coalescing (else as many)
};

// Every deadline at its own instant until `until`.
void punctual(v::HostedVehicle& h, const std::function<void(TimePoint)>& tick, TimePoint until) {
  while (const auto at = h.poll_timeout()) {
    if (*at > until) break;
    tick(*at);
  }
  tick(until);
}

Sent drive(const Case& c, bool coalesce) {
  v::VehicleConfig config;
  config.manufacturer = "acme";
  config.serialNumber = "s1";
  config.protocol = c.version;
  config.visualizationInterval = milliseconds(c.vis_ms);
  v::SimulatedTiming t;
  t.edge = milliseconds(400);
  t.report = milliseconds(100);
  t.drainPerSecond = c.drain;
  v::HostedVehicle h(config, t, v::SimulatedDriver::default_capabilities(), kStart);
  h.coalesce_states(coalesce);
  h.load_maps({v::Map{"hall", "1", v::MapStatus::ENABLED, std::nullopt}}, kStart);
  h.connected(kStart);
  Sent r;
  std::string last;
  const auto collect = [&](bool count) {
    for (v::OutboundMessage& m : h.take_outgoing()) {
      r.ids[m.topic].push_back(header_id(m.payload));
      if (m.topic != Topic::state) continue;
      if (count) ++r.states;
      last = m.payload;
    }
  };
  collect(false);
  h.handle_message(Topic::order, order_text("o1", c.version), kStart);
  collect(true);
  c.events(h, [&](TimePoint at) {
    h.handle_timeout(at);
    collect(true);
  });
  const v::State s = v::read_state(last, c.version);
  r.done = s.lastNodeId == "C" && s.nodeStates.empty() && s.edgeStates.empty() && !s.driving;
  return r;
}

}  // namespace

TEST(HostedVehicleStates, CoalescedStatesPerEventSequence) {
  const TimePoint end = kStart + milliseconds(1000);  // the drive takes 800 ms
  const auto on_time = [end](v::HostedVehicle& h, const std::function<void(TimePoint)>& tick) {
    punctual(h, tick, end);
  };
  const auto late = [end](v::HostedVehicle&, const std::function<void(TimePoint)>& tick) { tick(end); };
  const Case cases[] = {
      // The order (accepted, driving), B passed, C passed with the drive's end; the
      // positions between them ride with these.
      {"2.0, on time", v::ProtocolVersion::V2_0, 0, 0.1, on_time, 3, false},
      {"3.0, on time", v::ProtocolVersion::V3_0, 0, 0.1, on_time, 3, false},
      // A late host: one call does B and C at once: one state, not one per instant.
      {"2.0, one late call for the whole drive", v::ProtocolVersion::V2_0, 0, 0.1, late, 2, true},
      {"3.0, one late call for the whole drive", v::ProtocolVersion::V3_0, 0, 0.1, late, 2, true},
      // The charge changes its whole percent every 100 ms: no event for a state, it
      // rides with B and C.
      {"2.0, charge draining, no visualization", v::ProtocolVersion::V2_0, 0, 10.0, on_time, 3, true},
      {"3.0, charge draining, no visualization", v::ProtocolVersion::V3_0, 0, 10.0, on_time, 3, true},
      // With a visualization every 250 ms the waiting charge goes at its instants
      // (250, 500, 750 ms) too.
      {"2.1, charge draining, visualization every 250 ms", v::ProtocolVersion::V2_1, 250, 10.0, on_time, 6,
       true},
      // A stateRequest after the drive: one state for it.
      {"2.0, stateRequest after the drive", v::ProtocolVersion::V2_0, 0, 0.1,
       [end](v::HostedVehicle& h, const std::function<void(TimePoint)>& tick) {
         punctual(h, tick, end);
         h.handle_message(Topic::instantActions, instant_text("stateRequest", v::ProtocolVersion::V2_0), end);
         tick(end);
       },
       4, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const Sent on = drive(c, true);
    const Sent off = drive(c, false);
    EXPECT_TRUE(on.done);
    EXPECT_TRUE(off.done);
    EXPECT_EQ(on.states, c.coalesced);
    if (c.fewer) {
      EXPECT_LT(on.states, off.states);
    } else {
      EXPECT_EQ(on.states, off.states);
    }
    for (const Sent* r : {&on, &off}) {
      for (const auto& [topic, ids] : r->ids) {
        for (std::size_t i = 0; i < ids.size(); ++i)
          EXPECT_EQ(ids[i], static_cast<long long>(i)) << v::topic_name(topic) << " message " << i;
      }
    }
  }
}
