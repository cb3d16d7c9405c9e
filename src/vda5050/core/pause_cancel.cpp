// Pause, cancel, emergency stop, the end of an order, command outcomes, shutdown.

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

// Ends the order as a cancel does, but with no cancel id, so no cancelOrder action is added to
// those waiting. A repeat while the stop is already MANUAL does nothing.
void VehicleCore::emergencyStop(Decisions& d) {
  if (eStop_ == EStop::MANUAL) return;
  eStop_ = EStop::MANUAL;
  end_order("emergency stop", "", Command::Kind::emergencyPlan, true, d);
  d.state = true;
}

// Lifts the stop without bringing the order back, since end_order cleared its plan. A pause still
// wanted is applied to the plan again after the release.
void VehicleCore::clearEmergency(Decisions& d) {
  if (eStop_ == EStop::NONE) return;
  eStop_ = EStop::NONE;
  d.add(Command::Kind::clearEmergencyPlan);
  if (pause_.wanted()) d.add(Command::Kind::holdPlan);
  d.state = true;
}

void VehicleCore::commandDone(const Command& c, Decisions& d) {
  // Only with no run active does the return of pause() finish the action. During a run the action
  // waits until the robot is reported standing, which finish_pauses handles.
  if (c.kind == Command::Kind::pause && !c.actionId.empty() && active_run_ == 0) {
    if (pause_.pause_returned_standing(c.actionId) && set_action(c.actionId, ActionStatus::FINISHED)) {
      pause_.hold(c.actionId);
      d.state = true;
    }
  } else if (c.kind == Command::Kind::resume && !c.actionId.empty()) {
    const detail::PauseState::Resumed r = pause_.resume_returned(c.actionId);
    for (const std::string& id : r.ended) set_action(id, ActionStatus::FAILED, "ended by stopPause");
    if (r.release) {
      d.add(Command::Kind::releasePlan);
      release_drive(d);
    }
    // The mark limits what this resume may lift. Pause p1 gets mark 1, a resume after it also 1,
    // pause p2 then 2; once the robot stood for both, resume_ended(1) drops p1 but p2 keeps the
    // robot paused.
    if (set_action(c.actionId, ActionStatus::FINISHED)) {
      pause_.resume_ended(r.mark);
      d.state = true;
    }
  }
}

// Settles the confirmation this command was waiting for, if it has one (0 means none), then
// handles the failure by kind. Most cases check that the run or action is still the one the
// command was made for, because a failure can come back late.
void VehicleCore::commandFailed(const Command& c, const std::string& what, Decisions& d) {
  d.state = true;
  if (c.confirm != 0) settle([&](const Await& w) { return w.token == c.confirm; }, d);
  const std::string why = "driver command failed: " + what;
  switch (c.kind) {
    case Command::Kind::drive:
      if (c.segment.run == active_run_ && active_run_ != 0) failed(active_run_, why, d);
      break;
    case Command::Kind::startAction: {
      const std::string& id = c.action.action.actionId;
      const detail::OrderAction* info = actions_.order_action(id);
      if (info == nullptr || info->run != c.run) break;
      driver_ended_.insert(id);  // the driver does not run it
      unstopped_.erase(id);
      // The error and the follow-up come only if the status really changed. The end of this action
      // may let the next step start, and it may be the last thing a cancel waited for, hence
      // advance and finish_stop.
      if (set_action(id, ActionStatus::FAILED, why)) {
        add_error(because(R::actionFailed, {detail::ref("actionId", id)}, why));
        advance(d);
        finish_stop(d);
      }
      break;
    }
    case Command::Kind::pause: {
      // Only its own startPause fails; with no pause left the held drive goes.
      const detail::PauseState::PauseFailed f = pause_.pause_failed(c.actionId);
      if (f.withdrawn) settle([](const Await& w) { return w.kind == Command::Kind::pause; }, d);
      if (f.release) {
        d.add(Command::Kind::releasePlan);
        release_drive(d);
      }
      set_action(c.actionId, ActionStatus::FAILED, why);
      add_error(because(R::instantFailed, {detail::ref("actionId", c.actionId)}, why));
      break;
    }
    case Command::Kind::resume: {
      // What held the robot holds it still.
      const detail::PauseState::ResumeFailed f = pause_.resume_failed(c.actionId, active_run_ == 0);
      for (const std::string& id : f.finished) set_action(id, ActionStatus::FINISHED);
      if (f.release) {
        d.add(Command::Kind::releasePlan);
        release_drive(d);
      }
      set_action(c.actionId, ActionStatus::FAILED, why);
      // A resume without an action id was not asked for by an instant action, so its error has its
      // own reason and no reference.
      add_error(because(c.actionId.empty() ? R::resumeFailed : R::instantFailed,
                        c.actionId.empty() ? std::vector<ErrorReference>{}
                                           : std::vector<ErrorReference>{detail::ref("actionId", c.actionId)},
                        why));
      break;
    }
    case Command::Kind::stop: {
      // The robot did not take the stop: its motion is unknown. The run stays current
      // (its reports count), a cancel waits for it to stand (a further cancelOrder
      // calls stop() again) and no order is taken meanwhile. The FATAL error stays,
      // also over an accepted order, until the robot reports standing.
      std::vector<ErrorReference> refs = {detail::ref("command", "stop()")};
      if (!c.actionId.empty()) refs.push_back(detail::ref("actionId", c.actionId));
      if (!progress_.orderId.empty()) refs.push_back(detail::ref("orderId", progress_.orderId));
      Error e = because(R::stopFailed, std::move(refs), why + ": the robot's motion is unknown");
      // Has to come before add_error, which takes the error by move.
      if (active_run_ != 0) net_.await_raised(Command::Kind::stop, active_run_, e);
      add_error(std::move(e));
      break;
    }
    case Command::Kind::stopAction: {
      // The action may still run: it counts as running (it holds the vehicle by its
      // blocking type, the order is not over) until the driver reports its end.
      const detail::OrderAction* info = actions_.order_action(c.actionId);
      if (info == nullptr || info->run != c.run) {
        d.log.push_back(why);
        break;
      }
      // If the driver has already reported the action's end, there is nothing left to wait for; an
      // entry here would keep finish_stop from completing.
      if (driver_ended_.count(c.actionId) == 0) unstopped_.insert(c.actionId);
      add_error(because(R::actionFailed,
                        {detail::ref("actionId", c.actionId), detail::ref("orderId", progress_.orderId)},
                        why + ": the action may still run"));
      break;
    }
    case Command::Kind::instantAction:
    case Command::Kind::logReport: {
      const std::string& id = c.action.action.actionId;
      handed_instants_.erase(id);
      charge_waits_.erase(id);
      if (set_action(id, ActionStatus::FAILED, why))
        add_error(because(R::instantFailed, {detail::ref("actionId", id)}, why));
      break;
    }
    case Command::Kind::downloadMap: {
      // Takes the same path as a failure reported by the driver, so the downloads_ entry is erased
      // and the map can be requested again.
      MapDecision step;
      step.status = ActionStatus::FAILED;
      step.resultDescription = what;
      step.error = because(R::mapDownloadFailed,
                           {detail::ref("actionId", c.actionId), detail::ref("mapId", c.mapParameters.mapId),
                            detail::ref("mapVersion", c.mapParameters.mapVersion)},
                           what);
      mapDownload(c.actionId, step, d);
      break;
    }
    case Command::Kind::storeMaps:
    case Command::Kind::deleteMap:
      // maps_ and the action's FINISHED status were set when the command was made; the error is
      // the only trace of the failed store.
      add_error(because(c.kind == Command::Kind::storeMaps ? R::mapEnableFailed : R::mapDeleteFailed,
                        {detail::ref("actionId", c.actionId), detail::ref("mapId", c.mapParameters.mapId)},
                        "the map store failed: " + what));
      break;
    default: d.log.push_back(why); break;
  }
}

// Ends everything at once without waiting for the robot to stand: active_run_ is zeroed, open
// cancels finish, waiting pauses fail and all awaited confirmations are settled.
void VehicleCore::shutdown(Decisions& d) {
  // Read before the plan, the states and the run are cleared below, as it decides whether an order
  // was cut short and its plan must be cancelled.
  const bool work = order_work_left();
  progress_.plan.clear();
  progress_.recent.clear();
  node_queue_.clear();
  free_queue_.clear();
  nav_pending_ = false;
  for (const auto& [id, info] : actions_.order_actions())
    set_action(id, ActionStatus::FAILED, "the vehicle stopped");
  progress_.nodeStates.clear();
  progress_.edgeStates.clear();
  active_run_ = 0;
  moving_ = false;
  for (const std::string& id : cancels_) set_action(id, ActionStatus::FINISHED);
  cancels_.clear();
  for (const std::string& id : pause_.withdraw_all())
    set_action(id, ActionStatus::FAILED, "the vehicle stopped");
  unstopped_.clear();
  paused_actions_.clear();
  stopping_ = false;
  held_drive_.reset();
  edge_queue_.clear();
  settle([](const Await&) { return true; }, d);
  if (work) {
    ended_ = true;
    ended_why_ = "the vehicle stopped";
    d.add(Command::Kind::cancelPlan);
  }
  d.state = true;
}

void VehicleCore::finish_pauses() {
  for (const std::string& id : pause_.stood()) set_action(id, ActionStatus::FINISHED);
}

// Shared end of an order. Drives not yet sent are dropped, actions are failed or left to finish,
// and stopping_ stays set until finish_stop finds nothing open. plan_cmd is what to tell the
// plan's owner, if anything; `stop` also sends the robot a stop.
void VehicleCore::end_order(const std::string& why, const std::string& cancel_id,
                            std::optional<Command::Kind> plan_cmd, bool stop, Decisions& d) {
  progress_.plan.clear();
  progress_.recent.clear();
  node_queue_.clear();
  free_queue_.clear();
  nav_pending_ = false;
  held_drive_.reset();
  edge_queue_.clear();
  ended_ = true;
  ended_why_ = why;
  for (const auto& [id, info] : actions_.order_actions()) {
    if (detail::terminal(status_of(id))) continue;
    // Three cases: an action not started fails at once; one that is interruptible or RETRIABLE
    // fails and gets a stopAction; any other started action keeps its status and runs on, and
    // finish_stop waits for it.
    if (!info.started) {
      set_action(id, ActionStatus::FAILED, why);
    } else if (interruptible(info.action.actionType) || status_of(id) == ActionStatus::RETRIABLE) {
      set_action(id, ActionStatus::FAILED, why);
      Command c;
      c.kind = Command::Kind::stopAction;
      c.run = info.run;
      c.actionId = id;
      d.commands.push_back(std::move(c));
    }
  }
  if (plan_cmd) {
    d.add(*plan_cmd);
    if (pause_.wanted()) d.add(Command::Kind::holdPlan);
  }
  if (!cancel_id.empty()) cancels_.push_back(cancel_id);
  stopping_ = true;
  if (stop) send_stop(cancel_id, d);
  // Without a run no report of standing is to be expected, so the stop goes on right here. The
  // cancel id and stopping_ must be set by now, because finish_stop reads both.
  if (active_run_ == 0) robot_stood(d);
}

void VehicleCore::send_stop(const std::string& cancel_id, Decisions& d) {
  Command c;
  c.kind = Command::Kind::stop;
  c.actionId = cancel_id;
  // Only a stop during a run gets a confirmation token; otherwise confirm stays unset and
  // commandFailed has nothing to settle.
  if (active_run_ != 0) c.confirm = await(Command::Kind::stop, active_run_, "");
  d.commands.push_back(std::move(c));
}

// The remaining node and edge states go only now, so they are still reported while the robot is
// coming to a stand.
void VehicleCore::robot_stood(Decisions& d) {
  progress_.nodeStates.clear();
  progress_.edgeStates.clear();
  finish_stop(d);
}

// Called wherever one of the things a stop waits for may have ended. It completes only when no run
// is active, no action is left in unstopped_ and no order action is open; until then it returns
// without effect, so extra calls do no harm.
void VehicleCore::finish_stop(Decisions& d) {
  if (!stopping_ || active_run_ != 0 || !unstopped_.empty()) return;
  if (actions_.order_open()) return;
  stopping_ = false;
  for (const std::string& id : cancels_) set_action(id, ActionStatus::FINISHED);
  cancels_.clear();
  d.state = true;
  // Comes last because lifecycle_stopped returns early while stopping_ is set; a startHibernation
  // waiting for the order to clear goes ahead from here.
  lifecycle_stopped(d);
}

// Decides in end_order whether a started action is ended through stopAction or left to run to its
// end.
bool VehicleCore::interruptible(const std::string& type) const {
  // 3.0: what the driver declares cancelAllowed; before, what stopAction ends at once.
  const std::vector<std::string>& types =
      per_type_pause() ? caps_.cancellableActionTypes : caps_.interruptibleActionTypes;
  return std::find(types.begin(), types.end(), type) != types.end();
}

bool VehicleCore::pausable(const std::string& type) const {
  return std::find(caps_.pausableActionTypes.begin(), caps_.pausableActionTypes.end(), type) !=
         caps_.pausableActionTypes.end();
}

}  // namespace mission_adapters::vda5050
