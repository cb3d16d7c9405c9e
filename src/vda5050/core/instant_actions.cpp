// Instant actions: the vehicle's own, and those the robot performs.

#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <utility>
#include <vector>

#include "mission_adapters/vda5050/vehicle_core.hpp"

namespace mission_adapters::vda5050 {

// Judges instant actions and carries them out: some are done at once by the vehicle, the rest
// queued as commands in the Decisions argument for the driver. An id is checked against the order
// and earlier instant actions, then against list space, mode and protocol, before its type picks a
// branch. Work given to the driver comes back through instantActionStatus() or, for charging,
// through charging_reported(). Pausing, retrying and triggering act on order actions, so those
// branches share actions_, paused_actions_ and the advance()/finish_stop() pair with order
// execution.
void VehicleCore::instantActions(const InstantActions& m, Decisions& d) {
  if (lifecycle_drops(m)) return;
  d.state = true;
  if (!header_ok(m.header, "instantActions")) return;
  for (const Action& a : m.actions) {
    if (lifecycle_drops(a)) continue;
    // Both values must be taken before instant_action(), which remembers the id and may add
    // errors; read afterwards, a first arrival would look like a resend.
    const bool fresh = actions_.earlier_type(a.actionId) != a.actionType;
    const std::uint64_t added = errors_.added();
    instant_action(a, d);
    instant_judged(a, fresh, added, d);
  }
}

// Takes a driver's report on an instant action. Ids enter handed_instants_ in hand_over() and
// leave it at a terminal status, so a report for an id that was not handed over, or has already
// ended, changes nothing.
void VehicleCore::instantActionStatus(const std::string& id, ActionStatus status, const std::string& result,
                                      Decisions& d) {
  if (handed_instants_.count(id) == 0 || status == ActionStatus::WAITING) return;
  // The await is settled before the checks below, so a report that leaves the listed state alone
  // still counts as the driver's answer.
  settle([&](const Await& w) { return w.kind == Command::Kind::instantAction && w.actionId == id; }, d);
  // A FAILED report is not held back here: it ends the action and drops its charge wait.
  if (status == ActionStatus::FINISHED && charge_waits_.count(id) != 0) return;  // ends by batteryState
  // The stage may stay equal or rise but not fall: a second RUNNING can still bring a new result
  // text, while INITIALIZING after RUNNING is dropped.
  ActionState* listed = actions_.find(id);
  if (listed == nullptr || detail::terminal(listed->actionStatus) ||
      detail::stage(status) < detail::stage(listed->actionStatus))
    return;
  if (detail::terminal(status)) {
    handed_instants_.erase(id);
    charge_waits_.erase(id);
    set_action(id, status, result.empty() ? std::nullopt : std::optional<std::string>(result));
  } else {
    listed->actionStatus = status;
    if (!result.empty()) listed->resultDescription = result;
  }
  d.state = true;
}

// The order of the checks matters. A refusal above remember() leaves the id free, so the same
// action is judged afresh when it comes again; from remember() on the id is used up, and a resend
// is ignored even if the first one was refused.
void VehicleCore::instant_action(const Action& a, Decisions& d) {
  if (actions_.is_order_action(a.actionId)) {
    // Not a resend: the id names an action of the order, so this one is refused.
    add_error(because(R::instantIdTaken,
                      {detail::ref("actionId", a.actionId), detail::ref("actionType", a.actionType),
                       detail::ref("orderId", progress_.orderId)},
                      "instant action '" + a.actionType + "' refused: actionId '" + a.actionId +
                          "' is used by an action of order '" + progress_.orderId + "'"));
    return;
  }
  const std::optional<std::string> before = actions_.earlier_type(a.actionId);
  if (before && *before != a.actionType) {
    // Not a resend either: the id names an earlier instant action of another type.
    add_error(because(R::instantIdTaken,
                      {detail::ref("actionId", a.actionId), detail::ref("actionType", a.actionType)},
                      "instant action '" + a.actionType + "' refused: actionId '" + a.actionId +
                          "' is used by an earlier instant action '" + *before + "'"));
    return;
  }
  if (before) return;  // a resend
  const std::string& type = a.actionType;
  // clearInstantActions is let through a full list because it is the action that empties it.
  if (actions_.full() && type != "clearInstantActions") {
    // Not listed, not run and not remembered: the same action may come again once
    // clearInstantActions made room.
    Error e =
        because(R::instantStatesFull, {detail::ref("actionId", a.actionId), detail::ref("actionType", type)},
                "instant action '" + type + "' refused: instantActionStates holds " +
                    std::to_string(actions_.instants()) +
                    " instant actions, as many as it may; clearInstantActions makes room");
    // A copy is kept so that clearInstantActions can find and remove exactly these errors later.
    full_errors_.push_back(e);
    add_error(std::move(e));
    return;
  }
  actions_.remember(a.actionId, a.actionType);
  if (!detail::takes_instant(readings_.mode, config_.protocol, type)) {
    // modes.hpp's row: 3.0's INTERVENED takes cancelOrder alone, MANUAL and the modes
    // out of control none; every 2.x mode takes them all.
    return refuse_instant(a,
                          "instant action '" + type + "' refused: operating mode " +
                              to_string(readings_.mode) + " does not take it",
                          R::instantUnknown);
  }
  if (auto why = detail::instant_refusal(a, config_.protocol)) {
    // A blocking type that the protocol does not define for instant actions is reported under its
    // own reason; other refusals from instant_refusal() go out as instantUnknown.
    const bool blocking = enum_defines(config_.protocol, "instantActions", "actions[].blockingType",
                                       to_string(a.blockingType)) == false;
    return refuse_instant(a, *why, blocking ? R::instantBlocking : R::instantUnknown);
  }
  if (lifecycle_action(a, d)) return;
  // The pause stays RUNNING here, as the robot has yet to stop. The hold on the plan is queued
  // ahead of the driver's pause, and a confirmation is awaited just when a drive is active, since
  // otherwise there is no run to report on.
  if (type == "startPause") {
    add_action_state(a, ActionStatus::RUNNING);
    pause_.pause_taken(a.actionId);
    d.add(Command::Kind::holdPlan);
    Command c;
    c.kind = Command::Kind::pause;
    c.actionId = a.actionId;
    if (active_run_ != 0) c.confirm = await(Command::Kind::pause, active_run_, a.actionId);
    d.commands.push_back(std::move(c));
    if (per_type_pause()) {
      // Actions that are WAITING, RETRIABLE or already PAUSED are left out; pause_action() then
      // drops the types that cannot be paused.
      for (const std::string& id : actions_.order_ids([&](const OrderAction&o, const ActionState&s) {
             return o.started &&
                    (s.actionStatus == ActionStatus::INITIALIZING || s.actionStatus == ActionStatus::RUNNING);
           }))
        pause_action(id, d);
    }
  } else if (type == "stopPause") {
    if (stopping_ && active_run_ != 0) {
      // The order is being ended and the robot stopped (a stop() that threw leaves the
      // drive to the driver): a resume() could restart the drive being abandoned, so none
      // goes out. What holds the robot holds it still; a stopPause after it stands resumes.
      const bool held = pause_.holds();
      ActionState& s = actions_.add(a, held ? ActionStatus::FAILED : ActionStatus::FINISHED);
      if (held)
        s.resultDescription =
            "not resumed: the order is being ended and the robot stopped; resume once it stands";
      instant_ended(a.actionId);
      return;
    }
    add_action_state(a, ActionStatus::RUNNING);
    Command c;
    c.kind = Command::Kind::resume;
    c.actionId = a.actionId;
    // A held robot on a drive reports moving once resumed.
    if (active_run_ != 0 && (pause_.paused() || pause_.wanted()))
      c.confirm = await(Command::Kind::resume, active_run_, "");
    // Queued behind a pause or a resume, the plan goes once the driver took it (commandDone).
    if (!pause_.resume_taken(a.actionId)) d.add(Command::Kind::releasePlan);
    d.commands.push_back(std::move(c));
    // Actions that ended during the pause, or are no longer known, get no resumeAction. The list
    // is emptied afterwards because pause_action() skips ids found in it, so a stale entry would
    // keep an action from being held by the next pause.
    for (const std::string& id : paused_actions_) {
      const OrderAction* info = actions_.order_action(id);
      if (info == nullptr || detail::terminal(status_of(id))) continue;
      Command r;
      r.kind = Command::Kind::resumeAction;
      r.run = info->run;
      r.actionId = id;
      d.commands.push_back(std::move(r));
    }
    paused_actions_.clear();
  } else if (type == "cancelOrder") {
    // Holds the refusal text when the cancel names a different order, and is empty otherwise. Such
    // a cancel fails even though the current order still has work left.
    const std::optional<std::string> other =
        detail::cancel_names_other(a, progress_.orderId, config_.protocol);
    if (!order_work_left() || other) {
      add_action_state(a, ActionStatus::FAILED);
      instant_ended(a.actionId);
      add_error(because(R::nothingToCancel, {detail::ref("actionId", a.actionId)},
                        other ? *other : "there is no order to cancel"));
      return;
    }
    add_action_state(a, ActionStatus::RUNNING);
    ended_by_cancel_ = true;
    // A second cancelOrder does not end the order twice: its id joins cancels_ beside the earlier
    // one.
    if (stopping_) {
      cancels_.push_back(a.actionId);
      // The robot has not confirmed the earlier stop yet: ask again.
      if (active_run_ != 0) send_stop("", d);
      return;
    }
    end_order("cancelled by cancelOrder '" + a.actionId + "'", a.actionId, Command::Kind::cancelPlan, true,
              d);
  } else if (type == "stateRequest") {
    add_action_state(a, ActionStatus::FINISHED);
    instant_ended(a.actionId);
    d.forceState = true;
  } else if (map_actions() && std::find(map_action_types().begin(), map_action_types().end(), type) !=
                                  map_action_types().end()) {
    map_instant_action(a, d);
  } else if (own_instant_list() && type == "clearInstantActions") {
    // The list is cleared before this action's own state is added, so its FINISHED entry is not
    // swept away with the others.
    actions_.clear_instants();
    // Their reason is gone: the list has room again.
    for (const Error& e : full_errors_) errors_.remove(e);
    full_errors_.clear();
    add_action_state(a, ActionStatus::FINISHED);
    d.state = true;
  } else if (retries() && (type == "retry" || type == "skipRetry")) {
    retry_action(a, type == "retry", d);
  } else if (triggers() && type == "trigger") {
    trigger(a, d);
  } else if (type == "factsheetRequest") {
    add_action_state(a, ActionStatus::FINISHED);
    instant_ended(a.actionId);
    d.factsheet = true;
  } else if (robot_instant_action(a, d)) {
    // initPosition, charging, logReport, the driver's own
  } else {
    // Reached when robot_instant_action() returned false, meaning that neither the vehicle nor the
    // driver's declared types cover this one.
    add_action_state(a, ActionStatus::FAILED);
    instant_ended(a.actionId);
    add_error(because(R::instantUnknown,
                      {detail::ref("actionId", a.actionId), detail::ref("actionType", type)},
                      "instant action '" + type + "' is not supported by this vehicle"));
  }
}

bool VehicleCore::declared_instant(const std::string& type) const {
  return std::find(caps_.instantActionTypes.begin(), caps_.instantActionTypes.end(), type) !=
         caps_.instantActionTypes.end();
}

// Registers the id first, as instantActionStatus() ignores ids that are not in handed_instants_.
// The run is 0 because an instant action belongs to no drive, and a logReport command is sent
// without awaiting a confirmation.
void VehicleCore::hand_over(const Action& a, Command::Kind kind, Decisions& d) {
  handed_instants_.insert(a.actionId);
  Command c;
  c.kind = kind;
  c.action = SegmentAction{a, 0, false};
  if (kind == Command::Kind::instantAction) c.confirm = await(kind, 0, a.actionId);
  d.commands.push_back(std::move(c));
}

// Shows the refusal twice with the same text, as the FAILED state's resultDescription and as an
// error. Nothing is queued for the driver.
void VehicleCore::refuse_instant(const Action& a, const std::string& why, R reason) {
  actions_.add(a, ActionStatus::FAILED).resultDescription = why;
  instant_ended(a.actionId);
  add_error(
      because(reason, {detail::ref("actionId", a.actionId), detail::ref("actionType", a.actionType)}, why));
}

// Returns true once the action has been dealt with, which includes refusing it; false makes the
// caller fail it as unsupported. A caller must therefore add no state of its own after true.
bool VehicleCore::robot_instant_action(const Action& a, Decisions& d) {
  const std::string& type = a.actionType;
  if (type == detail::action_type_in("initPosition", config_.protocol)) {  // 3.0: initializePosition
    // Taking a pose overwrites the last node and its sequence id, which are also the progress of a
    // running order, hence the refusal while one is executed.
    if (active_run_ != 0 || moving_ || executing()) {
      refuse_instant(a, "initPosition is refused while the vehicle drives or executes an order");
      return true;
    }
    std::string why;
    const auto pose = pose_of(a, why);
    if (!pose) {
      refuse_instant(a, why);
      return true;
    }
    // The pose counts from here, without waiting for the driver. The old velocity belongs to the
    // old pose and is dropped, and sequence id 0 detaches the last node from any position in an
    // earlier order.
    readings_.position = pose->first;
    readings_.velocity.reset();
    progress_.lastNodeId = pose->second;
    progress_.lastNodeSequenceId = 0;
    add_action_state(a, ActionStatus::FINISHED);
    instant_ended(a.actionId);
    // Queued directly and not through hand_over(): the action is already FINISHED, so no await is
    // set and later driver reports on this id are ignored.
    Command c;
    c.kind = Command::Kind::instantAction;
    c.action = SegmentAction{a, 0, false};
    c.action.action.actionType = "initPosition";  // the driver contract's name in every version
    d.commands.push_back(std::move(c));
    d.state = true;
    return true;
  }
  if (type == "startCharging" || type == "stopCharging") {
    if (!declared_instant(type)) return false;
    const bool want = type == "startCharging";
    // With the battery already in the wanted state no new change may ever be reported, so the
    // action finishes now and the driver is not asked.
    if (readings_.battery.charging == want) {
      add_action_state(a, ActionStatus::FINISHED);
      instant_ended(a.actionId);
      return true;
    }
    add_action_state(a, ActionStatus::RUNNING);
    // The stored value is the charging state that ends the action. For startCharging it is true:
    // the action stays RUNNING until charging_reported() sees charging as true, whatever FINISHED
    // the driver sends before.
    charge_waits_[a.actionId] = want;
    hand_over(a, Command::Kind::instantAction, d);
    return true;
  }
  // A driver that declares logReport itself gets it as an ordinary instant action further down;
  // otherwise it needs the configured logReport and goes out as a command of its own kind.
  if (type == "logReport" && !declared_instant(type)) {
    if (!config_.logReport) return false;
    add_action_state(a, ActionStatus::RUNNING);
    hand_over(a, Command::Kind::logReport, d);
    return true;
  }
  if (!declared_instant(type)) return false;
  add_action_state(a, ActionStatus::WAITING);
  hand_over(a, Command::Kind::instantAction, d);
  return true;
}

// The id must name a known order action, as the lookup is dereferenced unchecked. Both startPause
// and start_action() during a pause come here, and the list keeps an action from being paused
// twice. The action's status is left alone; PAUSED comes with the driver's report.
void VehicleCore::pause_action(const std::string& id, Decisions& d) {
  const OrderAction& info = *actions_.order_action(id);
  if (!pausable(info.action.actionType) ||
      std::find(paused_actions_.begin(), paused_actions_.end(), id) != paused_actions_.end())
    return;
  paused_actions_.push_back(id);
  Command c;
  c.kind = Command::Kind::pauseAction;
  c.run = info.run;
  c.actionId = id;
  d.commands.push_back(std::move(c));
}

// Returns the pose and the last node id, or nothing with the reason in why. The caller must pass
// why empty: its being empty is the test for success, so leftover text would reject a good pose.
std::optional<std::pair<AgvPosition, std::string>> VehicleCore::pose_of(const Action& a,
                                                                        std::string& why) const {
  // Entries with the right key but an unusable value are passed over, so a later usable one still
  // counts. Just the first problem is kept: with y missing and theta given as text, why names 'y'.
  const auto number = [&](const char* key) -> double {
    for (const ActionParameter& p : a.actionParameters)
      if (p.key == key && p.value.is_number() && std::isfinite(p.value.get<double>()))
        return p.value.get<double>();
    if (why.empty()) why = std::string("initPosition needs a finite number '") + key + "'";
    return 0.0;
  };
  const auto text = [&](const char* key) -> std::string {
    for (const ActionParameter& p : a.actionParameters)
      if (p.key == key && p.value.is_string()) return p.value.get<std::string>();
    if (why.empty()) why = std::string("initPosition needs a string '") + key + "'";
    return "";
  };
  AgvPosition p;
  p.x = number("x");
  p.y = number("y");
  p.theta = number("theta");
  p.mapId = text("mapId");
  std::string last = text("lastNodeId");
  if (!why.empty()) return std::nullopt;
  p.positionInitialized = true;
  return std::make_pair(p, std::move(last));
}

// Order-action counterpart of the instant pose setting, called from start_action(). The action
// ends within this call, FINISHED or FAILED, so the queue that started it already sees a terminal
// status and does not wait for the driver.
void VehicleCore::initialize_position(const std::string& id, Decisions& d) {
  const OrderAction& info = *actions_.order_action(id);
  std::string why;
  const auto pose = pose_of(info.action, why);
  if (!pose) {
    set_action(id, ActionStatus::FAILED, why);
    add_error(because(R::actionFailed,
                      {detail::ref("actionId", id), detail::ref("orderId", progress_.orderId)}, why));
  } else {
    // The robot stands at the node: the pose is taken; the order's last node stays.
    readings_.position = pose->first;
    readings_.velocity.reset();
    set_action(id, ActionStatus::FINISHED);
    Command c;
    c.kind = Command::Kind::instantAction;
    c.action = SegmentAction{info.action, 0, false};
    c.action.action.actionType = "initPosition";  // the driver contract's name in every version
    d.commands.push_back(std::move(c));
  }
  d.state = true;
}

// Serves retry (again is true) and skipRetry. The instant action itself finishes at once; how the
// target fares afterwards shows in the target's own state.
void VehicleCore::retry_action(const Action& a, bool again, Decisions& d) {
  std::string target;
  // The loop runs to the end, so with several actionId strings the last one wins.
  for (const ActionParameter& p : a.actionParameters)
    if (p.key == "actionId" && p.value.is_string()) target = p.value.get<std::string>();
  const OrderAction* info = actions_.order_action(target);
  if (info == nullptr || !info->started || status_of(target) != ActionStatus::RETRIABLE) {
    add_action_state(a, ActionStatus::FAILED);
    const std::string why =
        a.actionType + " '" + a.actionId + "': " +
        (target.empty() ? std::string("no actionId parameter") : "action '" + target + "' is not RETRIABLE");
    actions_.find(a.actionId)->resultDescription = why;
    add_error(because(R::retryRefused,
                      {detail::ref("actionId", a.actionId), detail::ref("actionType", a.actionType)}, why));
    return;
  }
  add_action_state(a, ActionStatus::FINISHED);
  d.state = true;
  if (again) {
    // The driver performs it once more; its steps count from INITIALIZING again.
    actions_.find(target)->actionStatus = ActionStatus::INITIALIZING;
    Command c;
    c.kind = Command::Kind::startAction;
    // The original run is kept, because actionStatus() discards reports whose run differs from the
    // one stored with the action.
    c.run = info->run;
    c.action = SegmentAction{info->action, info->sequenceId, info->onEdge};
    c.confirm = await(Command::Kind::startAction, info->run, target);
    d.commands.push_back(std::move(c));
    return;
  }
  const std::uint64_t run = info->run;
  // A terminal status may free what waited behind the action: advance() starts the next queued
  // actions or the held drive, and does nothing while the order is being ended, where
  // finish_stop() is the step that matters.
  set_action(target, ActionStatus::FAILED, "skipped by skipRetry '" + a.actionId + "'");
  Command c;
  c.kind = Command::Kind::stopAction;
  c.run = run;
  c.actionId = target;
  d.commands.push_back(std::move(c));
  advance(d);
  finish_stop(d);
}

// One trigger ends every waitForTrigger action that has started and not yet ended. With two of
// them waiting, both become FINISHED and two stopAction commands go out, then the queues are
// advanced once, when neither blocks any more.
void VehicleCore::trigger(const Action& a, Decisions& d) {
  const std::vector<std::string> waiting =
      actions_.order_ids([&](const OrderAction& o, const ActionState& s) {
        return o.started && o.action.actionType == "waitForTrigger" && !detail::terminal(s.actionStatus);
      });
  if (waiting.empty()) {
    add_action_state(a, ActionStatus::FAILED);
    const std::string why = "trigger '" + a.actionId + "': no waitForTrigger action runs";
    actions_.find(a.actionId)->resultDescription = why;
    add_error(because(R::retryRefused,
                      {detail::ref("actionId", a.actionId), detail::ref("actionType", a.actionType)}, why));
    return;
  }
  add_action_state(a, ActionStatus::FINISHED);
  for (const std::string& id : waiting) {
    const std::uint64_t run = actions_.order_action(id)->run;
    set_action(id, ActionStatus::FINISHED, "triggered by '" + a.actionId + "'");
    driver_ended_.insert(id);  // a late report of the stopped wait changes nothing
    Command c;
    c.kind = Command::Kind::stopAction;
    c.run = run;
    c.actionId = id;
    d.commands.push_back(std::move(c));
  }
  d.state = true;
  advance(d);
  finish_stop(d);
}

// Ends the charging actions whose wanted state the battery now shows. If a startCharging and a
// stopCharging both wait and charging is reported true, the start finishes and the stop keeps
// waiting.
void VehicleCore::charging_reported(Decisions& d) {
  for (auto it = charge_waits_.begin(); it != charge_waits_.end();) {
    if (it->second != readings_.battery.charging) {
      ++it;
      continue;
    }
    // The id leaves handed_instants_ as well, so a later driver report cannot touch the finished
    // action. The entry itself is erased last, since its key is still needed by the two calls
    // before.
    handed_instants_.erase(it->first);
    if (set_action(it->first, ActionStatus::FINISHED)) d.state = true;
    it = charge_waits_.erase(it);
  }
}

}  // namespace mission_adapters::vda5050
