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

void VehicleCore::emergencyStop(Decisions& d) {
  if (eStop_ == EStop::MANUAL) return;
  eStop_ = EStop::MANUAL;
  end_order("emergency stop", "", Command::Kind::emergencyPlan, true, d);
  d.state = true;
}

void VehicleCore::clearEmergency(Decisions& d) {
  if (eStop_ == EStop::NONE) return;
  eStop_ = EStop::NONE;
  d.add(Command::Kind::clearEmergencyPlan);
  if (pause_wanted_) d.add(Command::Kind::holdPlan);
  d.state = true;
}

void VehicleCore::commandDone(const Command& c, Decisions& d) {
  if (c.kind == Command::Kind::pause && !c.actionId.empty() && active_run_ == 0) {
    // No drive: the robot stands, held now by this pause (not yet by those queued
    // after it; a resume queued after it ends the hold when taken).
    const auto drop = [&](std::vector<std::string>& ids) {
      const auto it = std::find(ids.begin(), ids.end(), c.actionId);
      if (it == ids.end()) return false;
      ids.erase(it);
      return true;
    };
    bool held = drop(pending_pauses_);
    for (Resume& r : resumes_) held = drop(r.pauses) || held;
    if (held && set_action(c.actionId, ActionStatus::FINISHED)) {
      held_by(c.actionId);
      paused_ = true;
      d.state = true;
    }
  } else if (c.kind == Command::Kind::resume && !c.actionId.empty()) {
    const auto r = find_resume(c.actionId);
    if (r != resumes_.end()) {
      // The robot resumed: the pauses before it end; once no resume is left to take
      // and no pause is wanted, the plan and a held drive go on.
      const std::vector<std::string> ended = std::move(r->pauses);
      resumes_.erase(r);
      for (const std::string& id : ended) {
        set_action(id, ActionStatus::FAILED, "ended by stopPause");
        pause_marks_.erase(id);
      }
      if (!pause_wanted_ && resumes_.empty()) {
        d.add(Command::Kind::releasePlan);
        release_drive(d);
      }
    }
    // Only a report of standing sets paused; a resume taken may only clear it, and
    // not where a pause that came after it has held the robot since.
    const std::uint64_t mark = take_mark(c.actionId);
    if (set_action(c.actionId, ActionStatus::FINISHED)) {
      // The pauses that came before it hold the robot no longer.
      for (auto h = holding_.begin(); h != holding_.end();)
        h = h->second <= mark ? holding_.erase(h) : std::next(h);
      if (stood_mark_ <= mark || holding_.empty()) unpause();
      d.state = true;
    }
  }
}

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
      if (set_action(id, ActionStatus::FAILED, why)) {
        add_error(because(R::actionFailed, {detail::ref("actionId", id)}, why));
        advance(d);
        finish_stop(d);
      }
      break;
    }
    case Command::Kind::pause: {
      // Only its own startPause fails: a pause whose pause() the driver took, or
      // still gets, holds the robot. With none left (and not paused already) the
      // plan is released and the held drive goes, so state and robot agree.
      const auto drop = [&](std::vector<std::string>& ids) {
        ids.erase(std::remove(ids.begin(), ids.end(), c.actionId), ids.end());
      };
      drop(pending_pauses_);
      // A standing taken for it while its call ran came from no pause of the robot.
      if (holding_.erase(c.actionId) != 0 && holding_.empty()) paused_ = false;
      for (Resume& r : resumes_) {
        drop(r.pauses);
        if (r.pauses.empty() && !paused_) r.held = false;  // nothing holds the robot before it
      }
      pause_marks_.erase(c.actionId);
      if (!paused_ && pause_wanted_ && pending_pauses_.empty()) {
        pause_wanted_ = false;
        settle([](const Await& w) { return w.kind == Command::Kind::pause; }, d);
        if (resumes_.empty()) {
          d.add(Command::Kind::releasePlan);
          release_drive(d);
        }
      }
      set_action(c.actionId, ActionStatus::FAILED, why);
      add_error(because(R::instantFailed, {detail::ref("actionId", c.actionId)}, why));
      break;
    }
    case Command::Kind::resume: {
      pause_marks_.erase(c.actionId);
      const auto r = find_resume(c.actionId);
      if (r != resumes_.end()) {
        // The robot did not resume: what held it holds it still. The pauses it would
        // have ended wait for the next resume queued, or for the robot to stand.
        const Resume failed_resume = std::move(*r);
        const auto next = resumes_.erase(r);
        if (failed_resume.held) {
          if (next != resumes_.end()) {
            next->pauses.insert(next->pauses.begin(), failed_resume.pauses.begin(),
                                failed_resume.pauses.end());
            next->held = true;
          } else {
            pending_pauses_.insert(pending_pauses_.begin(), failed_resume.pauses.begin(),
                                   failed_resume.pauses.end());
            pause_wanted_ = true;
            if (active_run_ == 0) finish_pauses();  // their pause() was taken; the robot stands
          }
        } else if (resumes_.empty() && !pause_wanted_) {
          d.add(Command::Kind::releasePlan);
          release_drive(d);
        }
      }
      set_action(c.actionId, ActionStatus::FAILED, why);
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
      if (!orderId_.empty()) refs.push_back(detail::ref("orderId", orderId_));
      Error e = because(R::stopFailed, std::move(refs), why + ": the robot's motion is unknown");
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
      if (driver_ended_.count(c.actionId) == 0) unstopped_.insert(c.actionId);
      add_error(because(R::actionFailed,
                        {detail::ref("actionId", c.actionId), detail::ref("orderId", orderId_)},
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
      add_error(because(c.kind == Command::Kind::storeMaps ? R::mapEnableFailed : R::mapDeleteFailed,
                        {detail::ref("actionId", c.actionId), detail::ref("mapId", c.mapParameters.mapId)},
                        "the map store failed: " + what));
      break;
    default: d.log.push_back(why); break;
  }
}

void VehicleCore::shutdown(Decisions& d) {
  const bool work = order_work_left();
  plan_.clear();
  recent_.clear();
  node_queue_.clear();
  nav_pending_ = false;
  for (const auto& [id, info] : actions_.order_actions())
    set_action(id, ActionStatus::FAILED, "the vehicle stopped");
  nodeStates_.clear();
  edgeStates_.clear();
  active_run_ = 0;
  moving_ = false;
  for (const std::string& id : cancels_) set_action(id, ActionStatus::FINISHED);
  cancels_.clear();
  for (const std::string& id : pending_pauses_) set_action(id, ActionStatus::FAILED, "the vehicle stopped");
  pending_pauses_.clear();
  for (const Resume& r : resumes_)
    for (const std::string& id : r.pauses) set_action(id, ActionStatus::FAILED, "the vehicle stopped");
  resumes_.clear();
  unstopped_.clear();
  pause_marks_.clear();
  holding_.clear();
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

void VehicleCore::unpause() {
  paused_ = false;
  holding_.clear();
}

void VehicleCore::finish_pauses() {
  for (Resume& r : resumes_) {
    for (const std::string& id : r.pauses) {
      set_action(id, ActionStatus::FINISHED);
      held_by(id);
      paused_ = true;  // until the resume is taken
    }
    r.pauses.clear();
  }
  for (const std::string& id : pending_pauses_) {
    set_action(id, ActionStatus::FINISHED);
    held_by(id);
  }
  // Standing while the driver was last told pause() is paused, also with no startPause
  // left waiting (a resume() that threw after a moving had ended the pause).
  if (!pending_pauses_.empty() || pause_wanted_) paused_ = true;
  pending_pauses_.clear();
}

void VehicleCore::held_by(const std::string& id) {
  const auto it = pause_marks_.find(id);
  holding_.emplace(id, it == pause_marks_.end() ? 0 : it->second);
  if (it == pause_marks_.end()) return;
  stood_mark_ = std::max(stood_mark_, it->second);
  pause_marks_.erase(it);
}

std::uint64_t VehicleCore::take_mark(const std::string& id) {
  const auto it = pause_marks_.find(id);
  if (it == pause_marks_.end()) return 0;
  const std::uint64_t mark = it->second;
  pause_marks_.erase(it);
  return mark;
}

void VehicleCore::end_order(const std::string& why, const std::string& cancel_id,
                            std::optional<Command::Kind> plan_cmd, bool stop, Decisions& d) {
  plan_.clear();
  recent_.clear();
  node_queue_.clear();
  nav_pending_ = false;
  held_drive_.reset();
  edge_queue_.clear();
  ended_ = true;
  ended_why_ = why;
  for (const auto& [id, info] : actions_.order_actions()) {
    if (detail::terminal(status_of(id))) continue;
    if (!info.started) {
      set_action(id, ActionStatus::FAILED, why);
    } else if (interruptible(info.action.actionType)) {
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
    if (pause_wanted_) d.add(Command::Kind::holdPlan);
  }
  if (!cancel_id.empty()) cancels_.push_back(cancel_id);
  stopping_ = true;
  if (stop) send_stop(cancel_id, d);
  if (active_run_ == 0) robot_stood(d);
}

void VehicleCore::send_stop(const std::string& cancel_id, Decisions& d) {
  Command c;
  c.kind = Command::Kind::stop;
  c.actionId = cancel_id;
  if (active_run_ != 0) c.confirm = await(Command::Kind::stop, active_run_, "");
  d.commands.push_back(std::move(c));
}

void VehicleCore::robot_stood(Decisions& d) {
  nodeStates_.clear();
  edgeStates_.clear();
  finish_stop(d);
}

void VehicleCore::finish_stop(Decisions& d) {
  if (!stopping_ || active_run_ != 0 || !unstopped_.empty()) return;
  if (actions_.order_open()) return;
  stopping_ = false;
  for (const std::string& id : cancels_) set_action(id, ActionStatus::FINISHED);
  cancels_.clear();
  d.state = true;
}

bool VehicleCore::interruptible(const std::string& type) const {
  return std::find(caps_.interruptibleActionTypes.begin(), caps_.interruptibleActionTypes.end(), type) !=
         caps_.interruptibleActionTypes.end();
}

}  // namespace mission_adapters::vda5050
