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

void VehicleCore::instantActions(const InstantActions& m, Decisions& d) {
  if (lifecycle_drops(m)) return;
  d.state = true;
  if (!header_ok(m.header, "instantActions")) return;
  for (const Action& a : m.actions)
    if (!lifecycle_drops(a)) instant_action(a, d);
}

void VehicleCore::instantActionStatus(const std::string& id, ActionStatus status, const std::string& result,
                                      Decisions& d) {
  if (handed_instants_.count(id) == 0 || status == ActionStatus::WAITING) return;
  settle([&](const Await& w) { return w.kind == Command::Kind::instantAction && w.actionId == id; }, d);
  if (status == ActionStatus::FINISHED && charge_waits_.count(id) != 0) return;  // ends by batteryState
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
  actions_.remember(a.actionId, a.actionType);
  if (auto why = detail::instant_refusal(a, config_.protocol)) return refuse_instant(a, *why);
  if (lifecycle_action(a, d)) return;
  const std::string& type = a.actionType;
  if (type == "startPause") {
    add_action_state(a, ActionStatus::RUNNING);
    pause_.pause_taken(a.actionId);
    d.add(Command::Kind::holdPlan);
    Command c;
    c.kind = Command::Kind::pause;
    c.actionId = a.actionId;
    if (active_run_ != 0) c.confirm = await(Command::Kind::pause, active_run_, a.actionId);
    d.commands.push_back(std::move(c));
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
  } else if (type == "cancelOrder") {
    if (!order_work_left()) {
      add_action_state(a, ActionStatus::FAILED);
      instant_ended(a.actionId);
      add_error(
          because(R::nothingToCancel, {detail::ref("actionId", a.actionId)}, "there is no order to cancel"));
      return;
    }
    add_action_state(a, ActionStatus::RUNNING);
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
  } else if (type == "factsheetRequest") {
    add_action_state(a, ActionStatus::FINISHED);
    instant_ended(a.actionId);
    d.factsheet = true;
  } else if (robot_instant_action(a, d)) {
    // initPosition, charging, logReport, the driver's own
  } else {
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

void VehicleCore::hand_over(const Action& a, Command::Kind kind, Decisions& d) {
  handed_instants_.insert(a.actionId);
  Command c;
  c.kind = kind;
  c.action = SegmentAction{a, 0, false};
  if (kind == Command::Kind::instantAction) c.confirm = await(kind, 0, a.actionId);
  d.commands.push_back(std::move(c));
}

void VehicleCore::refuse_instant(const Action& a, const std::string& why) {
  actions_.add(a, ActionStatus::FAILED).resultDescription = why;
  instant_ended(a.actionId);
  add_error(because(R::instantUnknown,
                    {detail::ref("actionId", a.actionId), detail::ref("actionType", a.actionType)}, why));
}

bool VehicleCore::robot_instant_action(const Action& a, Decisions& d) {
  const std::string& type = a.actionType;
  if (type == detail::action_type_in("initPosition", config_.protocol)) {  // 3.0: initializePosition
    if (active_run_ != 0 || moving_ || executing()) {
      refuse_instant(a, "initPosition is refused while the vehicle drives or executes an order");
      return true;
    }
    std::string why;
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
    const std::string last = text("lastNodeId");
    if (!why.empty()) {
      refuse_instant(a, why);
      return true;
    }
    p.positionInitialized = true;
    readings_.position = p;
    readings_.velocity.reset();
    progress_.lastNodeId = last;
    progress_.lastNodeSequenceId = 0;
    add_action_state(a, ActionStatus::FINISHED);
    instant_ended(a.actionId);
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
    if (readings_.battery.charging == want) {
      add_action_state(a, ActionStatus::FINISHED);
      instant_ended(a.actionId);
      return true;
    }
    add_action_state(a, ActionStatus::RUNNING);
    charge_waits_[a.actionId] = want;
    hand_over(a, Command::Kind::instantAction, d);
    return true;
  }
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

void VehicleCore::charging_reported(Decisions& d) {
  for (auto it = charge_waits_.begin(); it != charge_waits_.end();) {
    if (it->second != readings_.battery.charging) {
      ++it;
      continue;
    }
    handed_instants_.erase(it->first);
    if (set_action(it->first, ActionStatus::FINISHED)) d.state = true;
    it = charge_waits_.erase(it);
  }
}

}  // namespace mission_adapters::vda5050
