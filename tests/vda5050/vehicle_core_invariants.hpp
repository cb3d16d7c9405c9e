#pragma once
// What must hold after every step of a sequence (vehicle_core_harness.hpp), written
// from the standard's text (2.0 §6.6.3 cancel, §6.10.2 traversal, §6.10.6 and §6.11
// action states, §6.12 blocking types) and the driver's contract (driver.hpp). Each
// check reports a broken rule through `fail(invariant, detail)`. Pure.

#include <algorithm>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "mission_adapters/mission_state.hpp"
#include "vehicle_core_sequence.hpp"
#include "vehicle_support.hpp"

namespace seqtest {

struct Violation {
  std::string invariant;  // which rule
  std::string detail;
  std::size_t step = 0;  // index in the executed steps; the final check counts as the last
};

// The robot as the driver sees it: it follows the commands; the steps decide which
// of its reports reach the vehicle.
struct Robot {
  std::uint64_t run = 0;  // the drive it follows (0: none)
  v::DriveSegment seg;
  std::size_t pos = 0;        // index in seg.nodes it has reached
  bool moving = false;        // physically
  bool held = false;          // pause() in force
  bool stopped = false;       // stop() given for this run
  bool standPending = false;  // owes a standing report (after pause or stop)
  bool pauseUnheard = false;  // took pause() on a drive, has reported no standing since
  bool done = true;           // the run is over for the robot (arrived, failed, stood after stop)
  bool mute = false;          // never reports standing (it stands silently)
  struct Act {
    std::uint64_t run;
    std::string id;
    int level = 0;  // 0 none reported, 1 INITIALIZING, 2 RUNNING, 3 ended
    bool stopAsked = false;
  };
  std::vector<Act> actions;
  bool travelling() const { return run != 0 && !done && !held && !stopped; }
};

struct ActionInfo {
  std::string orderId;
  std::uint32_t seq = 0;
  bool onEdge = false;
  v::BlockingType blocking = v::BlockingType::NONE;
  std::string type{};
};

inline int rank(ActionStatus s) {
  switch (s) {
    case ActionStatus::WAITING: return 0;
    case ActionStatus::INITIALIZING: return 1;
    case ActionStatus::RUNNING:
    case ActionStatus::PAUSED:
    case ActionStatus::RETRIABLE: return 2;
    default: return 3;
  }
}

// SOFT and HARD stop the robot; SINGLE and HARD run alone (3.0's SINGLE only).
inline bool stops_robot(v::BlockingType b) {
  return b == v::BlockingType::SOFT || b == v::BlockingType::HARD;
}
inline bool runs_alone(v::BlockingType b) {
  return b == v::BlockingType::SINGLE || b == v::BlockingType::HARD;
}

// What the checks know besides the core's state: the robot, the orders' actions and
// what the driver last reported, as the contract counts it.
struct Observed {
  Robot robot;
  std::map<std::string, ActionInfo> info;          // the accepted orders' actions
  std::map<std::string, ActionStatus> lastStatus;  // every action's status after the last step
  std::uint64_t activeRun = 0;  // the drive not yet ended by arrived, failed, or standing after stop
  bool stopSent = false;        // stop() was given for activeRun
  bool stopAsked = false;       // stop() was called for activeRun, also one that threw
  std::optional<bool> expectDriving = false;  // unknown after a stop() that threw
  v::EStop lastEStop = v::EStop::NONE;
  bool lastField = false;
  mission_adapters::MissionState plan = mission_adapters::MissionState::IDLE;  // the manager's
  // Commands decided but not returned yet (queued, or inside the driver), and the
  // actions such startAction commands start: the state may not show their effect yet.
  std::multiset<Kind> pending;
  std::set<std::string> pendingStarts;
  // The vehicle's version, and (3.0) the action types the driver declared cancelAllowed.
  v::ProtocolVersion version = v::ProtocolVersion::V2_0;
  std::vector<std::string> cancellable{};
  std::set<std::string> wasRetriable{};  // 3.0: actions once shown RETRIABLE
};

using Fail = std::function<void(const std::string& invariant, const std::string& detail)>;

// The state of an order's action `id` (not an instant action that took its id later).
inline const v::ActionState* order_action_state(const v::State& s, const std::string& id) {
  const v::ActionState* a = vtest::action_state(s, id);
  if (a == nullptr || a->actionType == "startPause" || a->actionType == "stopPause" ||
      a->actionType == "cancelOrder")
    return nullptr;
  return a;
}

inline bool soft_or_hard_running(const v::State& s, const Observed& o, std::string* which = nullptr) {
  for (const Robot::Act& a : o.robot.actions) {
    const auto it = o.info.find(a.id);
    if (it == o.info.end() || !stops_robot(it->second.blocking)) continue;
    const v::ActionState* st = order_action_state(s, a.id);
    if (st != nullptr && rank(st->actionStatus) < 3) {
      if (which) *which = a.id;
      return true;
    }
  }
  return false;
}

// No drive while paused, e-stopped, cancelling, while a SOFT or HARD action runs,
// nor while another drive is active; a drive has an edge to travel. A pause (stop)
// queued behind it is taken as the pause (cancel) having come after the drive.
inline void check_drive(const Command& c, const v::State& s, const Observed& o, bool pause_follows,
                        bool stop_follows, const Fail& fail) {
  bool pause_asked = s.paused.value_or(false);
  bool cancelling = false;
  for (const auto* list : {&s.actionStates, &s.instantActionStates})  // 3.0: instant actions apart
    for (const auto& a : *list) {
      if (a.actionType == "startPause" && a.actionStatus == ActionStatus::RUNNING) pause_asked = true;
      if (a.actionType == "cancelOrder" && a.actionStatus == ActionStatus::RUNNING) cancelling = true;
    }
  const std::string what = render(c);
  if (pause_asked && !pause_follows) fail("no drive command while paused", what);
  if (s.safetyState.eStop != v::EStop::NONE && !stop_follows) fail("no drive command while e-stopped", what);
  if (cancelling && !stop_follows) fail("no drive command while cancelling", what);
  std::string id;
  if (soft_or_hard_running(s, o, &id))
    fail("no drive command while a SOFT/HARD action runs", what + " beside " + id);
  if (o.robot.held && !pause_asked)
    fail("no drive command to a robot held by pause()", what + ": the state says not paused");
  if (c.segment.edges.empty()) fail("no drive command for a segment without an edge", what);
  if (o.activeRun != 0 && !o.robot.done)
    fail("no drive command while another drive is active",
         what + " (run " + std::to_string(o.activeRun) + ")");
}

// 3.0: the order's actions are listed in actionStates, the instant actions in
// instantActionStates, never one in the other's list; a started node action of a type
// the driver did not declare cancelAllowed is never stopped nor ended by the vehicle
// (a cancel lets it run to the end the driver reports; a RETRIABLE one may be failed).
inline void check_v3_lists(const v::State& s, const Observed& o, const Fail& fail) {
  const auto of_order = [&](const std::string& id) {
    const auto it = o.info.find(id);
    return it != o.info.end() && it->second.orderId == s.orderId;
  };
  for (const v::ActionState& a : s.actionStates)
    if (!of_order(a.actionId))
      fail("instant and order actions keep to their own lists",
           "actionStates lists " + a.actionId + " (" + a.actionType.value_or("") +
               "), not an action of order '" + s.orderId + "'");
  for (const v::ActionState& a : s.instantActionStates)
    if (of_order(a.actionId) && (a.actionType.value_or("") == o.info.at(a.actionId).type))
      fail("instant and order actions keep to their own lists",
           "instantActionStates lists " + a.actionId + ", an action of order '" + s.orderId + "'");
  for (const Robot::Act& a : o.robot.actions) {
    const auto it = o.info.find(a.id);
    if (it == o.info.end() || it->second.onEdge || it->second.orderId != s.orderId) continue;
    if (std::find(o.cancellable.begin(), o.cancellable.end(), it->second.type) != o.cancellable.end())
      continue;
    const v::ActionState* st = order_action_state(s, a.id);
    if (o.wasRetriable.count(a.id) != 0) continue;
    if (a.stopAsked)
      fail("an action that may not be cancelled is never ended by a cancel", "stopAction " + a.id);
    else if (st != nullptr && rank(st->actionStatus) == 3 && a.level < 3)
      fail("an action that may not be cancelled is never ended by a cancel",
           a.id + " " + v::to_string(st->actionStatus) + ", the driver reported no end");
  }
}

inline void check_state(const v::State& s, Observed& o, const Fail& fail) {
  // driving, paused and eStop agree with what the driver last reported
  if (s.paused.value_or(false) && s.driving)
    fail("paused and driving agree with the robot", "the state says paused and driving");
  if (o.expectDriving && s.driving != *o.expectDriving)
    fail("driving agrees with the driver's last report",
         std::string("driving ") + (s.driving ? "true" : "false") + " after the robot reported " +
             (*o.expectDriving ? "moving" : "standing"));
  if (s.safetyState.eStop != o.lastEStop || s.safetyState.fieldViolation != o.lastField)
    fail("eStop agrees with the driver's last report",
         std::string("eStop ") + v::to_string(s.safetyState.eStop));
  // (a pause() still queued holds it once taken, a standing before it counts; a resume()
  // not returned yet clears paused when it returns)
  if (s.paused.value_or(false) && o.robot.run != 0 && !o.robot.done && !o.robot.held &&
      o.pending.count(Kind::pause) == 0 && o.pending.count(Kind::resume) == 0)
    fail("paused agrees with the robot", "the state says paused, the robot was not told to pause");
  bool pause_open = false;
  for (const auto* list : {&s.actionStates, &s.instantActionStates})
    for (const auto& a : *list)
      if (a.actionType == "startPause" && a.actionStatus == ActionStatus::RUNNING) pause_open = true;
  // (nor while the robot owes the standing after a pause() it took: only that report
  // sets paused, also where no startPause is left open to show the wait)
  if (o.plan == mission_adapters::MissionState::PAUSED && !s.paused.value_or(false) && !pause_open &&
      o.pending.count(Kind::releasePlan) == 0 && o.pending.count(Kind::resume) == 0 &&
      !(o.robot.held && o.robot.pauseUnheard))
    fail("the vehicle is never silently held", "the plan is held, the state says paused: false");
  // startPause is FINISHED once the robot stands; with no drive left it stands (unless a
  // stop() threw: then its motion is unknown)
  if (pause_open && o.activeRun == 0 && o.expectDriving.has_value() && o.pending.count(Kind::pause) == 0)
    fail("a pause ends once the robot stands", "startPause RUNNING, no drive is active");
  // actions
  for (const auto& a : s.actionStates) {
    const auto was = o.lastStatus.find(a.actionId);
    const auto info = o.info.find(a.actionId);
    if (was != o.lastStatus.end()) {
      // The one end replaced: an edge action the vehicle showed FINISHED on leaving the
      // edge, which the driver then reports FAILED for that run.
      const bool replaced = was->second == ActionStatus::FINISHED && a.actionStatus == ActionStatus::FAILED &&
                            info != o.info.end() && info->second.onEdge &&
                            std::any_of(o.robot.actions.begin(), o.robot.actions.end(),
                                        [&](const Robot::Act& r) { return r.id == a.actionId; });
      // 3.0: a retry takes a RETRIABLE action back to INITIALIZING or RUNNING.
      const bool retried = was->second == ActionStatus::RETRIABLE && rank(a.actionStatus) >= 1;
      const bool back = (rank(a.actionStatus) < rank(was->second) && !retried) ||
                        (rank(was->second) == 3 && a.actionStatus != was->second && !replaced);
      if (back)
        fail("the action life never goes backwards",
             a.actionId + " " + v::to_string(was->second) + " -> " + v::to_string(a.actionStatus));
    }
    const auto it = o.info.find(a.actionId);
    if (it == o.info.end() || it->second.orderId != s.orderId || a.actionType == "startPause" ||
        a.actionType == "stopPause" || a.actionType == "cancelOrder")
      continue;
    if (it->second.onEdge && it->second.seq < s.lastNodeSequenceId && rank(a.actionStatus) < 3)
      fail("no action open on an edge the robot has left",
           a.actionId + " " + v::to_string(a.actionStatus) + " on edge " + std::to_string(it->second.seq) +
               ", last node " + std::to_string(s.lastNodeSequenceId));
    // (started, it shows WAITING until the driver's first report, as driver.hpp says)
    const bool started = o.pendingStarts.count(a.actionId) != 0 ||
                         std::any_of(o.robot.actions.begin(), o.robot.actions.end(),
                                     [&](const Robot::Act& r) { return r.id == a.actionId; });
    // (3.0: a node's NONE or SINGLE action queued behind a SINGLE, or a SINGLE behind
    // what still runs, waits its turn after the robot drove on)
    // (or behind one handed to the driver whose start has not reached it yet)
    const bool queued = o.version == v::ProtocolVersion::V3_0 && !stops_robot(it->second.blocking) &&
                        (std::any_of(o.robot.actions.begin(), o.robot.actions.end(),
                                     [&](const Robot::Act& r) {
                                       const v::ActionState* st = order_action_state(s, r.id);
                                       return st != nullptr && rank(st->actionStatus) < 3;
                                     }) ||
                         std::any_of(o.pendingStarts.begin(), o.pendingStarts.end(),
                                     [&](const std::string& id) { return id != a.actionId; }));
    if (!it->second.onEdge && it->second.seq < s.lastNodeSequenceId &&
        a.actionStatus == ActionStatus::WAITING && !started && !queued)
      fail("no action left waiting at a node the robot has passed",
           a.actionId + " at node " + std::to_string(it->second.seq) + ", last node " +
               std::to_string(s.lastNodeSequenceId));
  }
  o.lastStatus.clear();
  for (const auto& a : s.actionStates) {
    o.lastStatus[a.actionId] = a.actionStatus;
    if (a.actionStatus == ActionStatus::RETRIABLE) o.wasRetriable.insert(a.actionId);
  }
  // SOFT and HARD: the vehicle does not drive; HARD runs alone
  std::string id;
  if (o.robot.travelling() && soft_or_hard_running(s, o, &id))
    fail("the vehicle does not drive while a SOFT/HARD action runs", id + " runs, the robot is sent driving");
  std::vector<std::string> running;
  std::vector<std::string> hard;
  for (const Robot::Act& a : o.robot.actions) {
    const auto it = o.info.find(a.id);
    const v::ActionState* st = order_action_state(s, a.id);
    if (it == o.info.end() || st == nullptr || rank(st->actionStatus) >= 3) continue;
    if (std::find(running.begin(), running.end(), a.id) != running.end()) continue;
    running.push_back(a.id);
    if (runs_alone(it->second.blocking)) hard.push_back(a.id);
  }
  if (!hard.empty() && running.size() > 1) {
    std::string all;
    for (const auto& r : running) all += " " + r;
    const bool single = o.info.at(hard.front()).blocking == v::BlockingType::SINGLE;
    fail(single ? "a SINGLE action runs alone" : "a HARD action runs alone",
         "running:" + all + (single ? " (SINGLE " : " (HARD ") + hard.front() + ")");
  }
  if (o.version == v::ProtocolVersion::V3_0) check_v3_lists(s, o, fail);
}

// An instant action taken is shown, or refused with an error naming it; never dropped.
inline void check_instant_traced(const v::State& s, const std::pair<std::string, std::string>& ia,
                                 const Fail& fail) {
  for (const auto* list : {&s.actionStates, &s.instantActionStates})
    for (const auto& a : *list)
      if (a.actionId == ia.first && a.actionType == ia.second) return;
  for (const auto& e : s.errors)
    for (const auto& r : e.errorReferences)
      if (r.referenceKey == "actionId" && r.referenceValue == ia.first) return;
  fail("an instant action is never dropped without a trace", ia.second + " " + ia.first);
}

// 2.0 §6.10.6: "The action state is kept until a new order is received" (2.1 keeps
// the instant actions still under way). `o` is the order just taken.
inline void check_new_order(const v::Order& o, const v::State& after, const Fail& fail) {
  std::set<std::string> own;
  for (const v::Node& n : o.nodes)
    for (const v::Action& a : n.actions) own.insert(a.actionId);
  for (const v::Edge& e : o.edges)
    for (const v::Action& a : e.actions) own.insert(a.actionId);
  for (const auto& a : after.actionStates)
    if (own.count(a.actionId) == 0 && rank(a.actionStatus) == 3)
      fail("a new order ends the earlier action states",
           a.actionId + " " + v::to_string(a.actionStatus) + " kept after order '" + o.orderId + "'");
}

}  // namespace seqtest
