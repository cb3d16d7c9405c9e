// Seeded random sequences on the hosted vehicle under 2.0 and 2.1, on a fake clock:
// orders, updates, instant actions, unreadable text, the robot's emergency stop and a
// drive that fails, with time passing between them, sometimes with the host calling
// handle_timeout() late. After every step the sequence harness's invariants
// (vehicle_core_invariants.hpp) hold on the core's state, and so do the host's own:
// nothing due is left undone, each topic's headerIds count up by one, the last state
// sent is the core's, and with punctual calls no two states are further apart than
// the state interval. A run ends with the vehicle freed and a new order driven to its
// end. HOSTED_SEQ_SEED replays one seed (the failing seed and its steps are printed).

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "mission_adapters/vda5050/codec.hpp"
#include "mission_adapters/vda5050/host/hosted_vehicle.hpp"
#include "mission_adapters/vda5050/simulated_driver.hpp"
#include "vehicle_core_invariants.hpp"
#include "vehicle_core_sequence.hpp"
#include "vehicle_support.hpp"

namespace {

namespace v = mission_adapters::vda5050;
using seqtest::Rng;
using TimePoint = v::HostedVehicle::TimePoint;
using std::chrono::milliseconds;

constexpr milliseconds kStateInterval{1000};
const TimePoint kStart = TimePoint{} + std::chrono::hours(1);

v::VehicleConfig config(v::ProtocolVersion version) {
  v::VehicleConfig c;
  c.manufacturer = "acme";
  c.serialNumber = "t-1";
  c.protocol = version;
  c.stateInterval = kStateInterval;
  c.visualizationInterval = milliseconds(700);
  c.confirmationTimeout = milliseconds(1500);
  return c;
}

v::SimulatedTiming timing() {
  v::SimulatedTiming t;
  t.edge = milliseconds(400);
  t.braking = milliseconds(60);
  t.action = milliseconds(250);
  return t;
}

// One run: the vehicle, its fake clock, what the checks know, the steps so far.
class Run {
 public:
  Run(v::ProtocolVersion version, std::uint64_t seed)
      : version_(version),
        r_(seed),
        vehicle_(config(version), timing(), v::SimulatedDriver::default_capabilities(), kStart) {
    o_.expectDriving = std::nullopt;  // the simulated robot reports its own motion
    vehicle_.connected(now_);
    collect("connected");
  }

  // The steps of the sequence, then the closing check. Stops at the first violation.
  void run() {
    const std::uint32_t n = 10 + r_.below(40);
    for (std::uint32_t i = 0; i < n && violation.empty(); ++i) step();
    if (violation.empty()) closing();
  }

  std::string violation;           // the first broken invariant, empty while none
  std::vector<std::string> trace;  // the steps taken

 private:
  void step() {
    const std::uint32_t pick = r_.below(100);
    if (pick < 14) return new_order();
    if (pick < 26) return update();
    if (pick < 44) {
      const char* types[] = {"startPause", "stopPause", "cancelOrder", "stateRequest", "factsheetRequest"};
      const char* type = types[r_.below(5)];
      return instant(type, std::string(type) + "-" + std::to_string(++counter_));
    }
    if (pick < 47) return estop(true);
    if (pick < 51) return estop(false);
    if (pick < 53) return unreadable();
    if (pick < 56) {
      vehicle_.robot().fail_next_drive();
      fail_armed_ = true;
      trace.push_back("robot fails its next drive");
      return;
    }
    if (pick < 60) return late(milliseconds(1 + r_.below(3000)));
    return wait(milliseconds(1 + r_.below(1500)));
  }

  // ---- inputs ----

  void message(v::Topic topic, const std::string& payload, const std::string& what) {
    vehicle_.handle_message(topic, payload, now_);
    collect(what);
  }

  // A new order from where the vehicle says it stands: 1-4 released nodes, sometimes a
  // horizon, actions of every blocking type on nodes and edges.
  void new_order() {
    const v::State s = vehicle_.core().state();
    const std::string first = s.lastNodeId.empty() ? "A" : s.lastNodeId;
    const std::string id = "o" + std::to_string(++counter_);
    send_order(id, 0, 0, first + path(r_.below(4), r_.chance(30) ? 1 + r_.below(2) : 0));
  }

  // The next update, stitching at the last released node; sometimes a stale one.
  void update() {
    const v::State s = vehicle_.core().state();
    if (s.orderId.empty()) return new_order();
    std::string stitch = s.lastNodeId;
    std::uint32_t seq = s.lastNodeSequenceId;
    for (const v::NodeState& n : s.nodeStates)
      if (n.released) {
        stitch = n.nodeId;
        seq = n.sequenceId;
      }
    const bool stale = s.orderUpdateId > 0 && r_.chance(15);
    send_order(s.orderId, stale ? s.orderUpdateId - 1 : s.orderUpdateId + 1, seq,
               stitch + path(1 + r_.below(3), r_.chance(30) ? 1 : 0));
  }

  std::string path(std::uint32_t released, std::uint32_t horizon) {
    const char* types[] = {"pick", "drop", "beep"};
    const char* blocking[] = {"", "/S", "/H"};
    const auto actions = [&](std::uint32_t percent, const char* lead) {
      std::string out;
      if (!r_.chance(percent)) return out;
      for (std::uint32_t i = 0, k = 1 + r_.below(2); i < k; ++i)
        out += std::string(lead) + types[r_.below(3)] + ":a" + std::to_string(++counter_) +
               blocking[r_.below(3)];
      return out;
    };
    std::string out;
    for (std::uint32_t i = 0; i < released + horizon; ++i) {
      if (i == released) out += " |";
      const std::string edge = actions(25, " -");
      out += edge + " N" + std::to_string(++counter_) + actions(30, "+");
    }
    return out;
  }

  void send_order(const std::string& id, std::uint32_t update, std::uint32_t seq, const std::string& path) {
    v::Order o = vtest::order(id, update, path, seq);
    o.header.version = v::version_string(version_);
    const v::State before = vehicle_.core().state();
    message(v::Topic::order, v::write(o, version_),
            "order " + id + " " + std::to_string(update) + " " + std::to_string(seq) + " " + path);
    const v::State after = vehicle_.core().state();
    if (after.orderId != id || after.orderUpdateId != update ||
        (before.orderId == id && before.orderUpdateId == update))
      return;  // refused or resent
    if (before.orderId != id) {
      seqtest::check_new_order(o, after, fail());
      for (const v::Node& n : o.nodes)
        for (const v::Action& a : n.actions) o_.lastStatus.erase(a.actionId);
      for (const v::Edge& e : o.edges)
        for (const v::Action& a : e.actions) o_.lastStatus.erase(a.actionId);
    }
    for (std::size_t i = 0; i < o.nodes.size(); ++i)
      for (const v::Action& a : o.nodes[i].actions)
        if (!(i == 0 && update > 0))
          o_.info[a.actionId] = seqtest::ActionInfo{id, o.nodes[i].sequenceId, false, a.blockingType};
    for (const v::Edge& e : o.edges)
      for (const v::Action& a : e.actions)
        o_.info[a.actionId] = seqtest::ActionInfo{id, e.sequenceId, true, a.blockingType};
  }

  void instant(const std::string& type, const std::string& id) {
    v::InstantActions m;
    m.header = vtest::header();
    m.header.version = v::version_string(version_);
    m.actions.push_back(vtest::action(type, id));
    message(v::Topic::instantActions, v::write(m, version_), "instant " + type + " " + id);
    if (violation.empty()) seqtest::check_instant_traced(vehicle_.core().state(), {id, type}, fail());
  }

  void estop(bool on) {
    if (on) {
      vehicle_.emergency_stop(now_);
      o_.lastEStop = v::EStop::MANUAL;
    } else {
      vehicle_.clear_emergency(now_);
      o_.lastEStop = v::EStop::NONE;
    }
    collect(on ? "estop" : "estop-clear");
  }

  void unreadable() {
    const std::string before = vehicle_.core().state().orderId;
    message(v::Topic::order, "{\"orderId\": [", "unreadable order text");
    if (vehicle_.core().state().orderId != before) fail()("unreadable text changes no order", before);
  }

  // ---- time ----

  // `d` passes with handle_timeout() called at each poll_timeout().
  void wait(milliseconds d) {
    const TimePoint until = now_ + d;
    while (const auto at = vehicle_.poll_timeout()) {
      if (*at > until || !violation.empty()) break;
      now_ = std::max(now_, *at);
      vehicle_.handle_timeout(now_);
      collect("");
    }
    now_ = until;
    vehicle_.handle_timeout(now_);
    collect("wait " + std::to_string(d.count()) + " ms");
  }

  // `d` passes and the host calls once, late.
  void late(milliseconds d) {
    now_ += d;
    late_until_ = now_;
    vehicle_.handle_timeout(now_);
    collect("late " + std::to_string(d.count()) + " ms");
  }

  // ---- checks ----

  seqtest::Fail fail() {
    return [this](const std::string& invariant, const std::string& detail) {
      if (violation.empty()) violation = invariant + ": " + detail;
    };
  }

  // Takes what went out, then checks the core's state and the host's invariants.
  void collect(const std::string& what) {
    if (!what.empty()) trace.push_back(what);
    if (std::getenv("HOSTED_SEQ_TRACE") && !what.empty()) {
      const v::State st = vehicle_.core().state();
      std::string acts;
      for (const v::ActionState& a : st.actionStates)
        acts += " " + a.actionType.value_or("") + ":" + a.actionId + "=" + v::to_string(a.actionStatus);
      for (const v::Error& e : st.errors) acts += " E:" + e.errorType;
      std::fprintf(stderr, "%s -> paused=%d driving=%d order=%s last=%s run=%d%s\n", what.c_str(),
                   st.paused.value_or(false), st.driving, st.orderId.c_str(), st.lastNodeId.c_str(),
                   vehicle_.robot().run() ? (int)*vehicle_.robot().run() : -1, acts.c_str());
    }
    for (v::OutboundMessage& m : vehicle_.take_outgoing()) {
      const v::Json j = v::Json::parse(m.payload);
      const std::string topic = v::topic_name(m.topic);
      const auto id = j.at("headerId").get<std::int64_t>();
      const auto seen = header_ids_.find(topic);
      if (seen != header_ids_.end() && id != seen->second + 1)
        fail()("each topic's headerIds count up by one",
               topic + " " + std::to_string(seen->second) + " then " + std::to_string(id));
      header_ids_[topic] = id;
      if (m.topic != v::Topic::state) continue;
      if (last_state_at_ && now_ - *last_state_at_ > kStateInterval && *last_state_at_ >= late_until_)
        fail()("a state at least every state interval",
               std::to_string(std::chrono::duration_cast<milliseconds>(now_ - *last_state_at_).count()) +
                   " ms without one");
      last_state_at_ = now_;
      last_state_ = j;
    }
    const std::optional<TimePoint> next = vehicle_.poll_timeout();
    if (next && *next <= now_) fail()("nothing due is left undone", "poll_timeout() is not after now");
    const v::State s = vehicle_.core().state();
    if (last_state_) same_as_sent(s);
    if (violation.empty()) seqtest::check_state(s, o_, fail());
  }

  // The last state sent shows what the core holds.
  void same_as_sent(const v::State& s) {
    const v::Json& j = *last_state_;
    std::string sent;
    std::string held;
    sent += j.at("orderId").get<std::string>() + " " + std::to_string(j.at("orderUpdateId").get<int>()) +
            " " + j.at("lastNodeId").get<std::string>() + " " +
            (j.at("driving").get<bool>() ? "driving" : "standing");
    held += s.orderId + " " + std::to_string(s.orderUpdateId) + " " + s.lastNodeId + " " +
            (s.driving ? "driving" : "standing");
    for (const v::Json& a : j.at("actionStates"))
      sent += " " + a.at("actionId").get<std::string>() + "=" + a.at("actionStatus").get<std::string>();
    for (const v::ActionState& a : s.actionStates)
      held += " " + a.actionId + "=" + v::to_string(a.actionStatus);
    sent += " errors=" + std::to_string(j.at("errors").size());
    held += " errors=" + std::to_string(s.errors.size());
    if (sent != held) fail()("the last state sent is the core's", "sent [" + sent + "], held [" + held + "]");
  }

  // The vehicle freed (no emergency stop, no pause, no order), then a new order from
  // where it stands is driven to its end (a second one where the robot may still owe
  // the failed drive it was armed with).
  void closing() {
    trace.push_back("# closing");
    for (int attempt = 0; attempt < (fail_armed_ ? 2 : 1); ++attempt) {
      if (vehicle_.core().state().safetyState.eStop != v::EStop::NONE) estop(false);
      wait(milliseconds(3000));  // a pause under way ends first (a stopPause meanwhile fails)
      instant("stopPause", "close-resume-" + std::to_string(attempt));
      instant("cancelOrder", "close-cancel-" + std::to_string(attempt));
      wait(milliseconds(3000));
      const v::State s = vehicle_.core().state();
      const std::string first = s.lastNodeId.empty() ? "A" : s.lastNodeId;
      const std::string id = "final-" + std::to_string(attempt);
      send_order(id, 0, 0, first + " Z1 Z2");
      wait(milliseconds(5000));
      const v::State end = vehicle_.core().state();
      if (end.orderId == id && end.lastNodeId == "Z2" && vehicle_.base_done()) return;
    }
    const v::State end = vehicle_.core().state();
    fail()("a freed vehicle drives a new order to its end",
           "order '" + end.orderId + "' at '" + end.lastNodeId + "'");
  }

  v::ProtocolVersion version_;
  Rng r_;
  TimePoint now_ = kStart;
  TimePoint late_until_ = kStart;  // the end of the last late call: a state may be due since
  v::HostedVehicle vehicle_;
  seqtest::Observed o_;
  std::map<std::string, std::int64_t> header_ids_;
  std::optional<TimePoint> last_state_at_;
  std::optional<v::Json> last_state_;
  std::uint32_t counter_ = 0;
  bool fail_armed_ = false;  // the robot was told to fail a drive
};

void run_seeds(v::ProtocolVersion version, std::uint64_t first, int count) {
  if (const char* runs = std::getenv("HOSTED_SEQ_RUNS")) count = std::atoi(runs);
  if (const char* one = std::getenv("HOSTED_SEQ_SEED")) {
    first = std::strtoull(one, nullptr, 10);
    count = 1;
  }
  int broken = 0;
  for (std::uint64_t seed = first; seed < first + static_cast<std::uint64_t>(count) && broken < 3; ++seed) {
    Run run(version, seed);
    run.run();
    if (run.violation.empty()) continue;
    ++broken;
    std::string steps;
    for (const std::string& t : run.trace) steps += "  " + t + "\n";
    ADD_FAILURE() << v::version_string(version) << " seed " << seed << " (HOSTED_SEQ_SEED=" << seed
                  << "): " << run.violation << "\n"
                  << steps;
  }
}

TEST(HostedSequence, NoInvariantBreaksUnder20) { run_seeds(v::ProtocolVersion::V2_0, 1, 300); }
TEST(HostedSequence, NoInvariantBreaksUnder21) { run_seeds(v::ProtocolVersion::V2_1, 100001, 300); }

}  // namespace
