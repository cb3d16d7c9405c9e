#pragma once
// Runs sequences of steps (vehicle_core_sequence.hpp) on VehicleCore with a shell
// around it (the library's inline plan, shell/inline_plan.hpp, dispatching what is
// submitted, commands run in decision order, a command armed to throw reported failed; after "defer" a
// command is handed to the driver and returns in steps of their own, so inputs and
// reports arrive in between) and a robot that
// follows the commands and misbehaves as the steps say; the invariants
// (vehicle_core_invariants.hpp) are checked after every step and at every drive.
// An executed sequence prints as concrete lines that replay it. Not thread-safe.

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "mission_adapters/vda5050/shell/inline_plan.hpp"
#include "mission_adapters/vda5050/vehicle_core.hpp"
#include "vehicle_core_invariants.hpp"
#include "vehicle_core_sequence.hpp"
#include "vehicle_support.hpp"

namespace seqtest {

class Harness {
 public:
  // `confirmationTimeout` 0 runs a core without its safety net (the checks must see it).
  explicit Harness(v::ProtocolVersion version = v::ProtocolVersion::V2_0,
                   std::chrono::milliseconds confirmationTimeout = std::chrono::milliseconds(5000)) {
    v::VehicleConfig c;
    c.manufacturer = "acme";
    c.serialNumber = "t-1";
    c.protocol = version;
    c.confirmationTimeout = confirmationTimeout;
    core_ = std::make_unique<v::VehicleCore>(c, v::SimulatedDriver::default_capabilities());
    version_ = version;
    o_.version = version;
    o_.cancellable = v::SimulatedDriver::default_capabilities().cancellableActionTypes;
  }

  // Runs the steps, then (with `finish`) the closing check: the robot behaves, a
  // cancel ends and a new order from where the robot stands is taken and driven.
  // Stops at the first violated invariant.
  void run(const std::vector<Step>& steps, bool finish = true) {
    for (std::size_t i = 0; i < steps.size() && !violation; ++i) {
      index_ = i;
      step(steps[i]);
    }
    if (finish && !violation) {
      index_ = steps.size();
      closing();
    }
  }

  // One step; checks every invariant afterwards.
  void step(const Step& line) {
    const std::vector<std::string> w = words(line);
    if (w.empty() || w[0][0] == '#') return;
    step_commands_.clear();
    must_not_move_.clear();
    instant_check_.clear();
    const std::size_t before = trace.size();
    dispatch_step(w);
    if (trace.size() == before) return;  // nothing applicable: not part of the sequence
    if (!violation) {
      o_.plan = plan_.state();
      o_.pending.clear();
      o_.pendingStarts.clear();
      for (const Command& c : queue_) note_pending(c);
      if (inflight_) note_pending(*inflight_);
      check_state(state(), o_, failer());
    }
    if (!violation && !must_not_move_.empty()) {
      for (const Command& c : step_commands_)
        if (c.kind == Kind::drive || c.kind == Kind::submit || c.kind == Kind::resume ||
            c.kind == Kind::releasePlan)
          fail("a stale, foreign or cancelled-order message moves nothing",
               must_not_move_ + " gave " + render(c));
    }
    for (const auto& ia : instant_check_)
      if (!violation) check_instant_traced(state(), ia, failer());
    if (!violation) check_version_rules();
    if (onState) onState(core_->state());
  }

  // The closing check alone (after steps run without it).
  void finish() {
    if (!violation) closing();
  }

  v::State state() const { return core_->state(); }
  v::VehicleCore& core() { return *core_; }
  const std::vector<Command>& stepCommands() const { return step_commands_; }

  std::optional<Violation> violation;
  // Executed steps as concrete lines, each followed by its commands ("  -> ...").
  std::vector<std::string> trace;
  std::function<void(const v::State&)> onState;  // after every step (record mode)
  std::set<std::string> ignored;                 // invariants not checked (the fault search only)
  bool checking = true;                          // false: a broken invariant is traced and the run goes on

  // The concrete lines of the executed steps (without their commands).
  std::vector<Step> concrete() const {
    std::vector<Step> out;
    for (const std::string& t : trace) {
      if (t.rfind("# closing", 0) == 0) break;
      if (t.rfind("  ", 0) != 0) out.push_back(t);
    }
    return out;
  }

 private:
  // ---- the inputs ----

  void dispatch_step(const std::vector<std::string>& w) {
    const std::string& op = w[0];
    if (op == "gen-order") return gen_order(num(w, 1));
    if (op == "gen-update") return gen_update(num(w, 1), num(w, 2));
    if (op == "gen-instant") return send_instant(w[1], next_instant_id(w[1]), "t-1", false);
    if (op == "gen-instants") {
      // Several instant actions in one message, of any type the vehicle performs.
      Rng r(num(w, 2));
      std::vector<std::pair<std::string, std::string>> list;
      for (std::uint32_t i = 0; i < std::max(2u, num(w, 1)); ++i) {
        const std::string type = instant_types()[r.below(static_cast<std::uint32_t>(instant_types().size()))];
        list.emplace_back(type, next_instant_id(type));
      }
      return send_instants(list);
    }
    if (op == "instants") {
      std::vector<std::pair<std::string, std::string>> list;
      for (std::size_t i = 1; i < w.size(); ++i) {
        const auto colon = w[i].find(':');
        list.emplace_back(w[i].substr(0, colon), w[i].substr(colon + 1));
      }
      return send_instants(list);
    }
    if (op == "defer") {
      if (deferred_) return;
      deferred_ = true;
      trace.push_back("defer");
      return;
    }
    if (op == "cmd") return command_step();
    if (op == "flush") {
      if (!deferred_) return;
      trace.push_back("flush");
      return flush();
    }
    if (op == "gen-dup") {
      if (last_instant_.empty()) return;
      const auto seen = seen_instants_.find(last_instant_);
      return send_instant(last_instant_type_, last_instant_, "t-1",
                          seen != seen_instants_.end() && seen->second == last_instant_type_);
    }
    if (op == "gen-collide") {
      std::vector<std::string> ids;
      for (const auto& a : state().actionStates) ids.push_back(a.actionId);
      if (ids.empty()) return;
      const std::string& id = ids[num(w, 2) % ids.size()];
      std::string type = w[1];
      for (const auto& a : state().actionStates)
        if (a.actionId == id && a.actionType == type) return;  // that is a resend, not a collision
      return send_instant(type, id, "t-1", false);
    }
    if (op == "gen-foreign") {
      Rng r(num(w, 1));
      if (r.chance(50))
        return send_instant(r.chance(50) ? "stopPause" : "cancelOrder", next_instant_id("x"), "r9", false);
      return gen_order(static_cast<std::uint32_t>(r.next()), "r9");
    }
    if (op == "gen-safety") return report_safety(o_.lastEStop, !o_.lastField);
    if (op == "gen-safety-estop") {
      const v::EStop kinds[] = {v::EStop::AUTOACK, v::EStop::MANUAL, v::EStop::REMOTE};
      return report_safety(kinds[num(w, 1) % 3], o_.lastField);
    }
    if (op == "throw-gen") {
      const Kind kinds[] = {Kind::drive, Kind::pause,       Kind::resume,
                            Kind::stop,  Kind::startAction, Kind::stopAction};
      return arm(kinds[num(w, 1) % 6]);
    }
    if (op == "time") return time_passes();
    if (op == "r-mute") {
      if (o_.robot.mute) return;
      o_.robot.mute = true;
      trace.push_back("mute");
      return;
    }
    if (op == "mute") {
      o_.robot.mute = true;
      trace.push_back("mute");
      return;
    }
    if (op == "r-move") return robot_move();
    if (op == "r-advance") return robot_advance(num(w, 1));
    if (op == "r-brake") return robot_brake();
    if (op == "r-stand") return robot_stand(num(w, 1));
    if (op == "r-late") {
      if (history_.empty()) return;
      return deliver(history_[num(w, 1) % history_.size()]);
    }
    if (op == "r-action") return robot_action(num(w, 1), num(w, 2), num(w, 3));
    if (op == "r-fail") {
      if (o_.robot.run == 0 || o_.robot.done) return;
      return deliver("failed " + std::to_string(o_.robot.run));
    }
    // concrete
    if (op == "order") return concrete_order(w);
    if (op == "instant") {
      std::string serial = "t-1";
      if (w.size() > 3 && w[3].rfind("serial=", 0) == 0) serial = w[3].substr(7);
      const auto seen = seen_instants_.find(w[2]);
      const bool dup = seen != seen_instants_.end() && seen->second == w[1];  // a resend, not a collision
      return send_instant(w[1], w[2], serial, dup);
    }
    if (op == "estop") {
      trace.push_back("estop");
      o_.lastEStop = v::EStop::MANUAL;
      return input([](v::VehicleCore& c, v::Decisions& d) { c.emergencyStop(d); });
    }
    if (op == "estop-clear") {
      trace.push_back("estop-clear");
      o_.lastEStop = v::EStop::NONE;
      return input([](v::VehicleCore& c, v::Decisions& d) { c.clearEmergency(d); });
    }
    if (op == "safety") {
      v::EStop e = v::EStop::NONE;
      v::parse(w[1], e);
      return report_safety(e, num(w, 2) != 0);
    }
    if (op == "throw") {
      if (auto k = kind_of(w[1])) arm(*k);
      return;
    }
    // moving/pass/arrived/standing/failed/action
    std::string line;
    for (const std::string& x : w) line += (line.empty() ? "" : " ") + x;
    deliver(line);
  }

  void arm(Kind k) {
    armed_.insert(k);
    trace.push_back(std::string("throw ") + kind_name(k));
  }

  void report_safety(v::EStop e, bool field) {
    trace.push_back(std::string("safety ") + v::to_string(e) + " " + (field ? "1" : "0"));
    // 3.0 has no AUTOACK: the state shows such a stop as MANUAL.
    o_.lastEStop = three() && e == v::EStop::AUTOACK ? v::EStop::MANUAL : e;
    o_.lastField = field;
    v::SafetyState s;
    s.eStop = e;
    s.fieldViolation = field;
    input([&](v::VehicleCore& c, v::Decisions& d) { c.safetyState(s, d); });
  }

  std::string next_instant_id(const std::string& type) {
    const char* p = type == "startPause"    ? "ps"
                    : type == "stopPause"   ? "rs"
                    : type == "cancelOrder" ? "cx"
                                            : "x";
    return p + std::to_string(++instant_counter_);
  }

  // An instant action as the master sends it; initPosition places the robot where
  // the vehicle says it stands (so later orders still start there).
  v::Action instant(const std::string& type, const std::string& id) const {
    v::Action a = vtest::action(type, id);
    if (type == "cancelOrder") {
      // 3.0: cx<n> names the vehicle's order when n % 3 is 1, another order when 2.
      const std::uint32_t n =
          id.rfind("cx", 0) == 0 ? static_cast<std::uint32_t>(std::atoi(id.c_str() + 2)) : 0;
      if (three() && n % 3 == 1) a.actionParameters = {{"orderId", state().orderId}};
      if (three() && n % 3 == 2) a.actionParameters = {{"orderId", "elsewhere"}};
    }
    if (type == "initPosition" || type == "initializePosition") {
      const std::string last = state().lastNodeId.empty() ? "A" : state().lastNodeId;
      a.actionParameters = {{"x", 1.0}, {"y", 2.0}, {"theta", 0.0}, {"mapId", "m1"}, {"lastNodeId", last}};
    }
    return a;
  }

  // Several new instant actions in one message (each checked as one alone is).
  void send_instants(const std::vector<std::pair<std::string, std::string>>& given) {
    std::string line = "instants";
    v::InstantActions m;
    m.header = vtest::header();
    if (three()) m.header.version = v::version_string(version_);
    std::vector<std::pair<std::string, std::string>> list;
    for (const auto& [type, id] : given) list.emplace_back(type_in_version(type), id);
    for (const auto& [type, id] : list) {
      placed_ = placed_ || type == "initializePosition" || type == "initPosition";
      line += " " + type + ":" + id;
      m.actions.push_back(instant(type, id));
      if (seen_instants_.count(id) == 0) instant_check_.emplace_back(id, type);
    }
    trace.push_back(line);
    input([&](v::VehicleCore& c, v::Decisions& d) { c.instantActions(m, d); });
    for (const auto& [type, id] : list)
      for (const auto& a : state().actionStates)
        if (a.actionId == id && a.actionType == type) seen_instants_[id] = type;
  }

  void send_instant(const std::string& given, const std::string& id, const std::string& serial, bool dup) {
    const std::string type = type_in_version(given);
    placed_ = placed_ || type == "initializePosition" || type == "initPosition";
    trace.push_back("instant " + type + " " + id + (serial == "t-1" ? "" : " serial=" + serial));
    v::InstantActions m;
    m.header = vtest::header();
    m.header.serialNumber = serial;
    if (three()) m.header.version = v::version_string(version_);
    m.actions.push_back(instant(type, id));
    if (serial != "t-1") {
      must_not_move_ = "an instant action for another vehicle";
    } else if (dup) {
      must_not_move_ = "a resent instant action";
    } else if (type == "cancelOrder" && !instant(type, id).actionParameters.empty() &&
               instant(type, id).actionParameters[0].value != state().orderId) {
      must_not_move_ = "a cancelOrder naming another order";
      instant_check_.emplace_back(id, type);
      last_instant_ = id;
      last_instant_type_ = type;
    } else {
      instant_check_.emplace_back(id, type);
      last_instant_ = id;
      last_instant_type_ = type;
    }
    const std::string order_before = state().orderId;
    input([&](v::VehicleCore& c, v::Decisions& d) { c.instantActions(m, d); });
    // Taken (listed with its type): a later message with this id and type is a resend.
    // One refused may be sent again and taken then.
    if (serial == "t-1" && !dup)
      for (const auto& a : state().actionStates)
        if (a.actionId == id && a.actionType == type) seen_instants_[id] = type;
    if (type == "cancelOrder" && serial == "t-1" && !dup) {
      for (const auto& a : state().actionStates)
        if (a.actionId == id && a.actionType == type && a.actionStatus != ActionStatus::FAILED)
          cancelled_.insert(order_before);
    }
  }

  // A new order from where the vehicle says it stands, of a shape drawn from `shape`.
  void gen_order(std::uint32_t shape, const std::string& serial = "t-1") {
    Rng r(shape);
    const v::State s = state();
    const std::string first = s.lastNodeId.empty() ? "A" : s.lastNodeId;
    const std::string id = "o" + std::to_string(++order_counter_);
    const std::uint32_t released = 1 + r.below(4);
    const std::uint32_t horizon = r.chance(30) ? 1 + r.below(2) : 0;
    // 3.0 refuses a new order whose orderUpdateId is not 0; now and then one comes.
    const std::uint32_t update = three() && shape % 7 == 3 ? 1 : 0;
    send_order(id, update, 0, first + path(r, released - 1, horizon, true), serial,
               update != 0 ? "a new order not at orderUpdateId 0" : "");
  }

  // KIND 0-4 a good update (stitching at the base's end, next orderUpdateId), 5-6 a
  // stale one (lower orderUpdateId), 7-8 the last accepted order resent, 9 one
  // stitching at a wrong node.
  void gen_update(std::uint32_t kind, std::uint32_t shape) {
    const v::State s = state();
    if (s.orderId.empty() || !last_accepted_) return;
    Rng r(shape);
    std::string stitch = s.lastNodeId;
    std::uint32_t seq = s.lastNodeSequenceId;
    for (const auto& n : s.nodeStates)
      if (n.released) {
        stitch = n.nodeId;
        seq = n.sequenceId;
      }
    const std::uint32_t cur = s.orderUpdateId;
    if (kind >= 7 || (kind >= 5 && cur == 0)) {
      const Sent& o = *last_accepted_;
      // 3.0 tells the same ids with other content from a resend: now and then one comes.
      if (three() && shape % 2 == 1)
        return send_order(o.id, o.update, o.seq, o.path + " N" + std::to_string(++node_counter_), "t-1",
                          "the same ids with other content");
      return send_order(o.id, o.update, o.seq, o.path, "t-1", "a resent order");
    }
    std::uint32_t upd = kind >= 5 ? cur - 1 : cur + 1;
    if (kind == 9) seq += 2;
    const std::string p = stitch + path(r, r.below(3), r.chance(30) ? 1 : 0, false);
    std::string why;
    if (kind >= 5 && kind <= 6) why = "a stale order update";
    if (why.empty() && cancelled_.count(s.orderId) != 0) why = "an update of a cancelled order";
    send_order(s.orderId, upd, seq, p, "t-1", why);
  }

  // Path text after the first node: `more` released nodes, then `horizon` nodes; node
  // and edge actions of every blocking type.
  std::string path(Rng& r, std::uint32_t more, std::uint32_t horizon, bool first_actions) {
    const char* types[] = {"pick", "drop", "waitForTrigger", "beep"};
    const char* blocking[] = {"", "/S", "/H"};
    const auto actions = [&](int percent) {
      std::string out;
      if (!r.chance(static_cast<std::uint32_t>(percent))) return out;
      const std::uint32_t k = 1 + r.below(2);
      for (std::uint32_t i = 0; i < k; ++i) {
        // (the blocking type drawn first: the order this compiler took for the one
        // expression these draws were, so recorded sequences stay as they were)
        const std::string b = blocking[r.below(3)];
        out += std::string("+") + types[r.below(4)] + ":a" + std::to_string(++action_counter_);
        // 3.0: every other NONE action SINGLE (no draw of its own: 2.x sequences stay as they were)
        out += b.empty() && o_.version == v::ProtocolVersion::V3_0 && action_counter_ % 2 == 0 ? "/1" : b;
      }
      return out;
    };
    std::string out = first_actions ? actions(20) : "";  // on the first node's token
    for (std::uint32_t i = 0; i < more + horizon; ++i) {
      if (i == more) out += " |";
      const std::string edge = actions(25);
      if (!edge.empty()) {
        std::istringstream parts(edge.substr(1));
        for (std::string a; std::getline(parts, a, '+');) out += " -" + a;
      }
      out += " N" + std::to_string(++node_counter_) + actions(30);
    }
    return out;
  }

  struct Sent {
    std::string id;
    std::uint32_t update;
    std::uint32_t seq;
    std::string path;
  };

  void send_order(const std::string& id, std::uint32_t update, std::uint32_t seq, const std::string& fixed,
                  const std::string& serial, const std::string& why = "") {
    trace.push_back("order " + id + " " + std::to_string(update) + " " + std::to_string(seq) +
                    (serial == "t-1" ? "" : " serial=" + serial) + " " + fixed);
    v::Order o = vtest::order(id, update, fixed, seq);
    o.header.serialNumber = serial;
    if (three()) o.header.version = v::version_string(version_);
    if (serial != "t-1") must_not_move_ = "an order for another vehicle";
    if (!why.empty()) must_not_move_ = why;
    const v::State before = state();
    input([&](v::VehicleCore& c, v::Decisions& d) { c.order(o, d); });
    const v::State after = state();
    if (why == "a resent order" && v::write(before, version_) != v::write(after, version_))
      fail("an identical resend changes nothing", "order " + id + " " + std::to_string(update));
    const bool taken = serial == "t-1" && after.orderId == id && after.orderUpdateId == update &&
                       (before.orderId != id || before.orderUpdateId != update);
    if (!taken) return;
    last_accepted_ = Sent{id, update, seq, fixed};
    if (before.orderId != id) released_.clear();
    for (const v::Node& n : o.nodes)
      if (n.released) released_.emplace(n.nodeId, n.sequenceId);
    if (before.orderId != id) {
      check_new_order(o, after, failer());
      // Its actions are new ones, even where an ended instant action had their id.
      for (const v::Node& n : o.nodes)
        for (const v::Action& a : n.actions) o_.lastStatus.erase(a.actionId);
      for (const v::Edge& e : o.edges)
        for (const v::Action& a : e.actions) o_.lastStatus.erase(a.actionId);
    }
    for (std::size_t i = 0; i < o.nodes.size(); ++i)
      for (const v::Action& a : o.nodes[i].actions)
        if (!(i == 0 && update > 0))
          o_.info[a.actionId] = ActionInfo{id, o.nodes[i].sequenceId, false, a.blockingType, a.actionType};
    for (const v::Edge& e : o.edges)
      for (const v::Action& a : e.actions)
        o_.info[a.actionId] = ActionInfo{id, e.sequenceId, true, a.blockingType, a.actionType};
  }

  void concrete_order(const std::vector<std::string>& w) {
    std::string serial = "t-1";
    std::size_t at = 4;
    if (w.size() > 4 && w[4].rfind("serial=", 0) == 0) {
      serial = w[4].substr(7);
      at = 5;
    }
    std::string p;
    for (std::size_t i = at; i < w.size(); ++i) p += (p.empty() ? "" : " ") + w[i];
    std::string why;
    const v::State s = state();
    if (w[1] == s.orderId && cancelled_.count(w[1]) != 0 && num(w, 2) > s.orderUpdateId)
      why = "an update of a cancelled order";
    if (w[1] == s.orderId && num(w, 2) < s.orderUpdateId) why = "a stale order update";
    if (w[1] == s.orderId && num(w, 2) == s.orderUpdateId) {
      const bool same = last_accepted_ && last_accepted_->id == w[1] && last_accepted_->seq == num(w, 3) &&
                        last_accepted_->path == p;
      why = same || !three() ? "a resent order" : "the same ids with other content";
    }
    if (three() && w[1] != s.orderId && num(w, 2) != 0) why = "a new order not at orderUpdateId 0";
    send_order(w[1], num(w, 2), num(w, 3), p, serial, why);
  }

  // ---- time ----

  // The confirmation timeout passes: the shell's watchdog tells the core of every
  // deadline of a command taken since the last time (each once). A drive or stop still
  // unconfirmed must show as a FATAL driverTimeoutError naming it.
  void time_passes() {
    trace.push_back("time");
    const std::vector<std::uint64_t> due = std::move(timed_);
    timed_.clear();
    for (const std::uint64_t token : due)
      input([&](v::VehicleCore& c, v::Decisions& d) { c.overdue(token, d); });
    for (Owed& w : owed_) w.overdue = true;
    // A call still inside the driver is overdue too: a FATAL error names it at once.
    if (inflight_ && !inflight_stuck_ && core_->timeoutFor(*inflight_).count() > 0) {
      inflight_stuck_ = true;
      const Command c = *inflight_;
      input([&](v::VehicleCore& core, v::Decisions& d) { core.commandStuck(c, d); });
    }
    if (inflight_stuck_) {
      const std::string what = std::string(v::detail::command_name(inflight_->kind)) + "()";
      if (!fatal_names(state(), what))
        fail("a call still inside the driver past its timeout shows as a FATAL error", what);
    }
    check_overdue_shown(state());
  }

  bool fatal_names(const v::State& s, const std::string& what) const {
    const std::string kTimeout = type_of(v::detail::Refusal::motionUnconfirmed);
    for (const auto& e : s.errors)
      if (e.errorType == kTimeout && e.errorLevel == v::ErrorLevel::FATAL)
        for (const auto& r : e.errorReferences)
          if (r.referenceKey == "command" && r.referenceValue == what) return true;
    return false;
  }

  void check_overdue_shown(const v::State& s) {
    for (const Owed& w : owed_) {
      if (!w.overdue) continue;
      const std::string what = w.kind == Kind::drive ? "drive()" : "stop()";
      const bool shown = fatal_names(s, what);
      if (!shown)
        fail("an overdue drive or stop shows as a FATAL error",
             what + " of run " + std::to_string(w.run) + " is unconfirmed, no driverTimeoutError");
    }
  }

  struct Owed {
    std::uint64_t token;
    Kind kind;
    std::uint64_t run;
    bool overdue;
  };

  // ---- the robot ----

  void robot_move() {
    if (!o_.robot.travelling() || o_.robot.seg.nodes.size() < 2) return;
    deliver("moving " + std::to_string(o_.robot.run));
  }

  // MODE 0-3 in order, 4 not reported (skipped or never), 5 twice, 6-7 the next two
  // nodes reported in reverse order.
  void robot_advance(std::uint32_t mode) {
    if (!o_.robot.travelling()) return;
    const std::size_t last = o_.robot.seg.nodes.size() - 1;
    if (last > 0 && !o_.robot.moving) return;
    const std::string run = std::to_string(o_.robot.run);
    if (o_.robot.pos + 1 >= last || last == 0) {
      if (mode == 4) {
        o_.robot.pos = last;
        o_.robot.moving = false;
        o_.robot.done = true;
        trace.push_back("# arrived " + run + " (not reported)");
        return;
      }
      deliver("arrived " + run);
      if (mode == 5) deliver("arrived " + run);
      return;
    }
    const std::string seq = std::to_string(o_.robot.seg.nodes[o_.robot.pos + 1].sequenceId);
    if (mode == 4) {
      ++o_.robot.pos;
      trace.push_back("# pass " + run + " " + seq + " (not reported)");
      return;
    }
    if (mode >= 6 && o_.robot.pos + 2 < last) {
      const std::string seq2 = std::to_string(o_.robot.seg.nodes[o_.robot.pos + 2].sequenceId);
      deliver("pass " + run + " " + seq2);
      deliver("pass " + run + " " + seq);
      return;
    }
    if (three() && mode == 3)
      for (const auto& n : core_->state().nodeStates)
        if (!n.released) {
          deliver("pass " + run + " " + std::to_string(n.sequenceId));
          break;
        }
    deliver("pass " + run + " " + seq);
    if (mode == 5) deliver("pass " + run + " " + seq);
  }

  // A node passed while braking after pause() or stop().
  void robot_brake() {
    if (o_.robot.run == 0 || o_.robot.done || !o_.robot.moving || !(o_.robot.held || o_.robot.stopped))
      return;
    if (o_.robot.pos + 1 >= o_.robot.seg.nodes.size() - 1) return;
    deliver("pass " + std::to_string(o_.robot.run) + " " +
            std::to_string(o_.robot.seg.nodes[o_.robot.pos + 1].sequenceId));
  }

  // MODE 0-3 reported, 4 never (the robot stands silently), 5 twice.
  void robot_stand(std::uint32_t mode) {
    if (!o_.robot.standPending) return;
    if (o_.robot.mute) mode = 4;
    const std::string run = std::to_string(o_.robot.run);
    if (mode == 4) {
      o_.robot.standPending = false;
      o_.robot.moving = false;
      if (o_.robot.stopped) o_.robot.done = true;
      trace.push_back("# standing " + run + " (not reported)");
      return;
    }
    deliver("standing " + run);
    if (mode == 5) deliver("standing " + run);
  }

  // STATUS 0 INITIALIZING, 1 RUNNING, 2 FINISHED, 3 FAILED; MODE 0-3 as the action's
  // life goes, 4 for another run, 5 a step back (a late report).
  void robot_action(std::uint32_t pick, std::uint32_t status, std::uint32_t mode) {
    std::vector<std::size_t> open;
    for (std::size_t i = 0; i < o_.robot.actions.size(); ++i)
      if (o_.robot.actions[i].level < 3 || mode == 5) open.push_back(i);
    if (open.empty()) return;
    Robot::Act& a = o_.robot.actions[open[pick % open.size()]];
    ActionStatus s = ActionStatus::RUNNING;
    if (mode == 5) {
      if (a.level < 2) return;
      s = a.level == 3 ? ActionStatus::RUNNING : ActionStatus::INITIALIZING;
    } else if (a.stopAsked || status >= 2) {
      s = status == 3 ? ActionStatus::FAILED : ActionStatus::FINISHED;
    } else if (status == 0 && a.level < 1) {
      s = ActionStatus::INITIALIZING;
    }
    const std::uint64_t run = mode == 4 ? a.run + 1000 : a.run;
    deliver("action " + std::to_string(run) + " " + a.id + " " + v::to_string(s));
  }

  // Delivers one driver report (a concrete line) and updates the robot to match.
  void deliver(const std::string& line) {
    const std::vector<std::string> w = words(line);
    if (w.size() < 2) return;
    const std::uint64_t run = std::stoull(w[1]);
    trace.push_back(line);
    const std::string& op = w[0];
    if (op != "action" && op != "moving") history_.push_back(line);
    const bool mine = run == o_.robot.run && run != 0;
    const bool active = run == o_.activeRun && run != 0;
    // The contract: any report of a drive confirms it; one that the robot stands also a stop.
    if (active) {
      const bool stood = op == "arrived" || op == "standing" || op == "failed";
      owed_.erase(std::remove_if(owed_.begin(), owed_.end(),
                                 [&](const Owed& o) {
                                   return o.run == run && op != "action" && (o.kind == Kind::drive || stood);
                                 }),
                  owed_.end());
    }
    if (op == "moving") {
      if (mine) o_.robot.moving = true;
      // Paused and held (or about to be: pause() queued), a moving is a late one (the
      // vehicle ignores it).
      const bool late = (o_.robot.held || queued(Kind::pause)) && state().paused.value_or(false);
      if (active && !o_.stopSent && !late) o_.expectDriving = true;
      // The vehicle cannot tell a resume() queued from one the robot took: either way.
      if (active && !o_.stopSent && late && queued(Kind::resume)) o_.expectDriving.reset();
      // After stop(): braking, or a late report; standing settles it.
      if (active && o_.stopSent) o_.expectDriving.reset();
      input([&](v::VehicleCore& c, v::Decisions& d) { c.moving(run, d); });
    } else if (op == "pass") {
      const std::uint32_t seq = num(w, 2);
      if (mine)
        for (std::size_t i = 0; i < o_.robot.seg.nodes.size(); ++i)
          if (o_.robot.seg.nodes[i].sequenceId == seq) o_.robot.pos = std::max(o_.robot.pos, i);
      input([&](v::VehicleCore& c, v::Decisions& d) { c.nodePassed(run, seq, d); });
    } else if (op == "arrived") {
      if (mine) {
        o_.robot.pos = o_.robot.seg.nodes.size() - 1;
        o_.robot.moving = false;
        o_.robot.done = true;
        o_.robot.pauseUnheard = false;
      }
      if (active) {
        o_.expectDriving = false;
        o_.activeRun = 0;
      }
      input([&](v::VehicleCore& c, v::Decisions& d) { c.arrived(run, d); });
    } else if (op == "standing") {
      // Standing while a stop was asked (also one that threw) ends the run.
      const bool stop = active && (o_.stopAsked || queued(Kind::stop));
      if (mine) {
        o_.robot.moving = false;
        o_.robot.standPending = false;
        o_.robot.pauseUnheard = false;
        if (o_.robot.stopped || stop) o_.robot.done = true;
      }
      if (active) {
        o_.expectDriving = false;
        if (stop) o_.activeRun = 0;
      }
      input([&](v::VehicleCore& c, v::Decisions& d) { c.standing(run, d); });
    } else if (op == "failed") {
      if (mine) {
        o_.robot.moving = false;
        o_.robot.done = true;
        o_.robot.pauseUnheard = false;
      }
      if (active) {
        o_.expectDriving = false;
        o_.activeRun = 0;
      }
      // 3.0: an error never ends the order; only a stop already asked for (a cancel, a
      // mode, an emergency stop) does.
      const std::size_t nodes_before = state().nodeStates.size();
      const bool ending = o_.stopAsked || o_.stopSent || queued(Kind::stop);
      input([&](v::VehicleCore& c, v::Decisions& d) { c.failed(run, "blocked", d); });
      if (three() && active && !ending && !violation && nodes_before != 0 && state().nodeStates.empty())
        fail("3.0: a failed drive never empties nodeStates by itself",
             std::to_string(nodes_before) + " node states before, none after");
    } else if (op == "action") {
      ActionStatus s = ActionStatus::RUNNING;
      v::parse(w[3], s);
      for (Robot::Act& a : o_.robot.actions)
        if (a.id == w[2] && a.run == run) a.level = std::max(a.level, rank(s) >= 3 ? 3 : rank(s));
      input([&](v::VehicleCore& c, v::Decisions& d) { c.actionStatus(run, w[2], s, "", d); });
    }
  }

  // ---- the shell ----

  // A command of this kind is decided and has not returned yet.
  bool queued(Kind k) const {
    return (inflight_ && inflight_->kind == k) ||
           std::any_of(queue_.begin(), queue_.end(), [&](const Command& q) { return q.kind == k; });
  }

  void note_pending(const Command& c) {
    o_.pending.insert(c.kind);
    if (c.kind == Kind::startAction) o_.pendingStarts.insert(c.action.action.actionId);
  }

  // Runs one input; its commands queue behind those not run yet. Unless deferred, the
  // shell runs them all now, each handed over and returned at once.
  template <typename F>
  void input(F f) {
    v::Decisions d;
    f(*core_, d);
    more(d);
    if (!deferred_) drain();
  }

  void more(v::Decisions& d) {
    for (Command& c : d.commands) queue_.push_back(std::move(c));
    for (const auto& t : d.timers) timed_.push_back(t.first);
  }

  void drain() {
    while (!violation && (inflight_ || !queue_.empty())) command_step(false);
  }

  // Back to running commands at once: the one inside the driver returns, the rest run.
  void flush() {
    deferred_ = false;
    drain();
  }

  // The shell's command worker takes one step: the command inside the driver returns,
  // or the next one is handed over (a processor command runs and returns at once).
  void command_step(bool traced = true) {
    if (violation) return;
    if (inflight_) {
      const Command c = std::move(*inflight_);
      inflight_.reset();
      if (traced) trace.push_back("cmd");
      trace.push_back("  " + render(c) + " returns" + (inflight_throws_ ? " (throws)" : ""));
      if (inflight_stuck_) {
        inflight_stuck_ = false;
        v::Decisions d;
        core_->commandReturned(c, d);
        more(d);
      }
      complete(c, inflight_throws_);
      return;
    }
    if (queue_.empty()) return;
    Command c = std::move(queue_.front());
    queue_.pop_front();
    if (traced) trace.push_back("cmd");
    const bool throws = take(c);
    if (violation) return;
    if (c.toDriver() && deferred_) {
      inflight_ = std::move(c);
      inflight_throws_ = throws;
      return;
    }
    complete(c, throws);
  }

  // The command is handed over: the robot follows it unless it throws. True if it does.
  bool take(const Command& c) {
    trace.push_back("  " + render(c));
    step_commands_.push_back(c);
    const auto follows = [&](Kind k) {
      return std::any_of(queue_.begin(), queue_.end(), [&](const Command& q) { return q.kind == k; });
    };
    if (c.kind == Kind::drive)
      check_drive(c, state(), o_, follows(Kind::pause), follows(Kind::stop), failer());
    // A resume() while the robot owes the standing after a stop (also one that threw)
    // could restart the drive being ended.
    if (c.kind == Kind::resume && o_.activeRun != 0 && o_.stopAsked && !o_.robot.done)
      fail("no resume() while the robot is being stopped", render(c));
    if (violation) return false;
    // Handed over: the shell times its confirmation from now, while the call runs.
    if (c.confirm != 0) timed_.push_back(c.confirm);
    if (c.toDriver() && armed_.count(c.kind) != 0) {
      armed_.erase(c.kind);
      trace.back() += " (throws)";
      if (c.kind == Kind::drive && c.segment.run == o_.activeRun) {
        o_.activeRun = 0;
        o_.expectDriving = false;
      }
      // A stop() that threw: the robot did not take it; it goes on with what it did,
      // and whether it moves is unknown to the vehicle until it reports.
      if (c.kind == Kind::stop && o_.activeRun != 0) {
        o_.expectDriving.reset();
        o_.stopAsked = true;
      }
      return true;
    }
    if (c.confirm != 0 && (c.kind == Kind::drive || (c.kind == Kind::stop && o_.activeRun != 0)))
      owed_.push_back(Owed{c.confirm, c.kind, c.kind == Kind::drive ? c.segment.run : o_.activeRun, false});
    switch (c.kind) {
      case Kind::drive:
        o_.robot.run = c.segment.run;
        o_.robot.seg = c.segment;
        o_.robot.pos = 0;
        o_.robot.moving = false;
        o_.robot.held = false;
        o_.robot.stopped = false;
        o_.robot.standPending = false;
        o_.robot.pauseUnheard = false;
        o_.robot.done = false;
        o_.activeRun = c.segment.run;
        o_.stopSent = false;
        o_.stopAsked = false;
        break;
      case Kind::pause:
        o_.robot.held = true;
        if (o_.robot.run != 0 && !o_.robot.done) o_.robot.standPending = o_.robot.pauseUnheard = true;
        break;
      case Kind::resume: o_.robot.held = false; break;
      case Kind::stop:
        if (o_.robot.run != 0 && !o_.robot.done) {
          o_.robot.stopped = true;
          o_.robot.standPending = true;
        }
        o_.stopSent = true;
        o_.stopAsked = true;
        break;
      case Kind::startAction: o_.robot.actions.push_back(Robot::Act{c.run, c.action.action.actionId}); break;
      case Kind::stopAction:
        for (Robot::Act& a : o_.robot.actions)
          if (a.id == c.actionId && a.run == c.run) a.stopAsked = true;
        break;
      default: plan_.apply(c); break;  // the plan's commands, on this thread
    }
    return false;
  }

  // The command returned (or threw): the core hears its outcome, then a new run of
  // the plan's current mission is dispatched.
  void complete(const Command& c, bool threw) {
    v::Decisions d;
    plan_.returned(*core_, c, threw ? std::optional<std::string>("boom") : std::nullopt, d);
    more(d);
  }

  // ---- the version ----

  using R = v::detail::Refusal;

  bool three() const { return version_ == v::ProtocolVersion::V3_0; }

  std::string type_of(R r) const { return v::detail::error_rule(r, version_).errorType; }

  // The pose action goes by the version's name.
  std::string type_in_version(const std::string& type) const {
    return three() && type == "initPosition" ? "initializePosition" : type;
  }

  // After each step: under 3.0 every error of the table carries a level the table gives
  // its type, and no 2.x type shows; lastNodeId moves only to a released node of the
  // order (or where initializePosition puts it).
  void check_version_rules() {
    const v::State s = core_->state();
    if (three()) {
      for (const v::Error& e : s.errors) {
        bool listed = false;
        bool level = false;
        bool two = false;
        for (std::size_t r = 0; r < v::detail::kReasons; ++r) {
          const auto rule = v::detail::error_rule(static_cast<R>(r), version_);
          if (e.errorType == rule.errorType) {
            listed = true;
            level = level || rule.level == e.errorLevel;
          }
          two = two ||
                e.errorType == v::detail::error_rule(static_cast<R>(r), v::ProtocolVersion::V2_1).errorType;
        }
        if (two || (listed && !level))
          fail("every 3.0 error carries its table type and level",
               e.errorType + " " + v::to_string(e.errorLevel) + ": " + e.errorDescription.value_or(""));
      }
    }
    const bool moved = s.lastNodeId != last_node_.first || s.lastNodeSequenceId != last_node_.second;
    if (moved && !placed_ && !s.lastNodeId.empty() &&
        released_.count({s.lastNodeId, s.lastNodeSequenceId}) == 0)
      fail("lastNodeId only from the order's released nodes",
           s.lastNodeId + " (" + std::to_string(s.lastNodeSequenceId) + ")");
    last_node_ = {s.lastNodeId, s.lastNodeSequenceId};
    placed_ = false;
  }

  // ---- invariants ----

  Fail failer() {
    return [this](const std::string& invariant, const std::string& detail) { fail(invariant, detail); };
  }

  void fail(const std::string& invariant, const std::string& detail) {
    if (violation || ignored.count(invariant) != 0) return;
    if (!checking) {
      trace.push_back("  !! " + invariant + ": " + detail);
      return;
    }
    violation = Violation{invariant, detail, index_};
    trace.push_back("  !! " + invariant + ": " + detail);
  }

  // The driver behaves from here on: no throws, the e-stop lifted, a resume and a
  // cancel; the robot stands and ends its actions. The cancel must end and a new
  // order from where the vehicle stands must be taken, driven and end with every
  // action ended.
  void closing() {
    trace.push_back("# closing: the robot behaves from here on");
    armed_.clear();
    if (deferred_) step("flush");
    if (violation) return;
    if (o_.lastEStop != v::EStop::NONE) step("safety NONE " + std::string(o_.lastField ? "1" : "0"));
    if (violation) return;
    step("instant stopPause fin-resume");
    if (violation) return;
    step("instant cancelOrder fin-cancel");
    if (violation) return;
    if (o_.robot.mute && o_.activeRun != 0) {
      // It does not report standing: time passes. The vehicle waits, but never silently.
      step("time");
      if (violation) return;
      const v::State s = state();
      const v::ActionState* cancel = vtest::action_state(s, "fin-cancel");
      const bool why = std::any_of(s.errors.begin(), s.errors.end(),
                                   [&](const v::Error& e) { return e.errorType == type_of(R::callStuck); });
      if (cancel != nullptr && rank(cancel->actionStatus) < 3 && !why)
        fail("no wedge: a vehicle waiting for the driver says so",
             "cancelOrder RUNNING, no driverTimeoutError");
      if (violation) return;
      trace.push_back("# the report comes late");
    }
    const std::uint64_t stood = o_.activeRun;
    if (o_.activeRun != 0) step("standing " + std::to_string(o_.activeRun));
    if (violation) return;
    if (stood != 0)
      for (const auto& e : state().errors)
        for (const auto& r : e.errorReferences)
          if (e.errorType == type_of(R::motionUnconfirmed) && r.referenceKey == "command" &&
              r.referenceValue == "stop()")
            fail("a late report still counts", "driverTimeoutError for stop() stays after standing");
    if (violation) return;
    for (std::size_t i = 0; i < o_.robot.actions.size() && !violation; ++i) {
      const Robot::Act a = o_.robot.actions[i];
      if (a.level < 3) step("action " + std::to_string(a.run) + " " + a.id + " FINISHED");
    }
    if (violation) return;
    // A stopPause while the robot was being stopped resumes nothing: resume now it stands.
    const v::State stood_state = state();
    const v::ActionState* resume = vtest::action_state(stood_state, "fin-resume");
    if (resume != nullptr && resume->actionStatus == ActionStatus::FAILED)
      step("instant stopPause fin-resume2");
    if (violation) return;
    v::State s = state();
    const v::ActionState* cancel = vtest::action_state(s, "fin-cancel");
    bool no_order = false;
    for (const auto& e : s.errors)
      if (e.errorType == type_of(R::nothingToCancel)) no_order = true;
    if (cancel == nullptr || !(cancel->actionStatus == ActionStatus::FINISHED ||
                               (cancel->actionStatus == ActionStatus::FAILED && no_order))) {
      fail("no wedge: a cancel ends once the robot stands",
           "cancelOrder " + std::string(cancel ? v::to_string(cancel->actionStatus) : "missing"));
      return;
    }
    const std::string from = s.lastNodeId.empty() ? "A" : s.lastNodeId;
    step("order fin 0 0 " + from + " FIN");
    if (violation) return;
    s = state();
    if (s.orderId != "fin") {
      std::string why =
          s.errors.empty() ? ""
                           : s.errors.back().errorType + ": " + s.errors.back().errorDescription.value_or("");
      fail("no wedge: a new order from the robot's position is taken", why);
      return;
    }
    if (o_.robot.seg.orderId != "fin" || o_.robot.done) {
      fail("no wedge: a new order taken is driven", "no drive for order 'fin'");
      return;
    }
    step("moving " + std::to_string(o_.robot.run));
    if (!violation) step("arrived " + std::to_string(o_.robot.run));
    if (violation) return;
    s = state();
    std::string open;
    for (const auto& a : s.actionStates)
      if (rank(a.actionStatus) < 3) open += " " + a.actionId + "=" + v::to_string(a.actionStatus);
    if (!open.empty()) fail("every action ends", "still open:" + open);
    if (!violation && !core_->baseDone()) fail("no wedge: the last order ends", "baseDone is false");
  }

  std::unique_ptr<v::VehicleCore> core_;
  v::InlinePlan plan_;
  std::deque<Command> queue_;        // decided, not handed to the driver yet
  bool deferred_ = false;            // commands run only in steps of their own ("cmd")
  std::optional<Command> inflight_;  // handed to the driver, not returned yet
  bool inflight_throws_ = false;
  bool inflight_stuck_ = false;       // reported to the core as not returned (commandStuck)
  std::vector<std::string> history_;  // robot reports delivered, for late resends
  std::vector<std::uint64_t> timed_;  // confirmation tokens whose deadline has not passed yet
  std::vector<Owed> owed_;            // drives and stops the robot has not confirmed

  Observed o_;  // the robot and what it reported, for the invariants

  std::set<std::string> cancelled_;
  v::ProtocolVersion version_ = v::ProtocolVersion::V2_0;
  std::set<std::pair<std::string, std::uint32_t>> released_;  // the current order's released nodes
  std::pair<std::string, std::uint32_t> last_node_{"", 0};    // lastNodeId after the last step
  bool placed_ = false;                                       // the step sent the pose action
  std::map<std::string, std::string> seen_instants_;          // instant actionId -> its type
  std::string last_instant_, last_instant_type_;
  std::optional<Sent> last_accepted_;
  std::multiset<Kind> armed_;

  std::size_t index_ = 0;
  std::vector<Command> step_commands_;
  std::string must_not_move_;
  std::vector<std::pair<std::string, std::string>> instant_check_;
  std::uint32_t order_counter_ = 0, action_counter_ = 0, node_counter_ = 0, instant_counter_ = 0;
};

// Runs steps on a fresh harness.
inline std::optional<Violation> run_steps(const std::vector<Step>& steps, v::ProtocolVersion version,
                                          std::vector<std::string>* trace = nullptr,
                                          const std::set<std::string>& ignored = {}) {
  Harness h(version);
  h.ignored = ignored;
  h.run(steps);
  if (trace) *trace = h.trace;
  return h.violation;
}

// The shortest sequence found that still breaks the same invariant: chunks of steps
// are dropped while it does, then single steps. Works on the concrete lines.
inline std::vector<Step> shrink(std::vector<Step> steps, v::ProtocolVersion version,
                                const std::string& invariant, const std::set<std::string>& ignored = {}) {
  const auto still = [&](const std::vector<Step>& s) {
    const auto vio = run_steps(s, version, nullptr, ignored);
    return vio && vio->invariant == invariant;
  };
  for (std::size_t chunk = std::max<std::size_t>(1, steps.size() / 2);; chunk = chunk / 2) {
    bool changed = true;
    while (changed) {
      changed = false;
      for (std::size_t i = 0; i < steps.size();) {
        std::vector<Step> fewer = steps;
        fewer.erase(fewer.begin() + static_cast<std::ptrdiff_t>(i),
                    fewer.begin() + static_cast<std::ptrdiff_t>(std::min(steps.size(), i + chunk)));
        if (still(fewer)) {
          steps = std::move(fewer);
          changed = true;
        } else {
          i += chunk;
        }
      }
    }
    if (chunk == 1) break;
  }
  return steps;
}

inline v::ProtocolVersion version_of_seed(std::uint64_t seed) {
  return seed % 2 == 0 ? v::ProtocolVersion::V2_0 : v::ProtocolVersion::V2_1;
}

// The versions a seed runs under: its 2.x version, then 3.0.
inline std::vector<v::ProtocolVersion> versions_of_seed(std::uint64_t seed) {
  return {version_of_seed(seed), v::ProtocolVersion::V3_0};
}

}  // namespace seqtest
