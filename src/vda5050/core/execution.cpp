// Execution: dispatch, motion reports, actions started by their blocking types.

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

void VehicleCore::dispatched(const Mission* mission, std::uint64_t run, Decisions& d) {
  const auto it = std::find_if(progress_.plan.begin(), progress_.plan.end(),
                               [&](const detail::PlanEntry& e) { return e.mission.get() == mission; });
  if (it == progress_.plan.end() || it->dispatched) {
    // Handed out again after an update resubmitted it while it was being taken:
    // it was driven once, report it done. A mission of an ended order: ignore.
    const bool driven = it != progress_.plan.end() || progress_.driven_before(mission);
    if (driven) nav(Command::Kind::navDone, run, d);
    return;
  }
  it->dispatched = true;
  it->run = run;
  d.state = true;
  if (it->segment.edges.empty()) {
    // Only the first node's actions: nothing to drive, the robot stands there.
    stand_at(it->segment.nodes.back().sequenceId, run, d);
    return;
  }
  // The first edge's SOFT and HARD actions run before the robot drives (it must
  // not drive while they run); a pause holds the drive too.
  held_drive_ = it->segment;
  held_drive_->run = run;
  const std::uint32_t edge = it->segment.edges.front().sequenceId;
  edge_queue_ = actions_.order_ids([&](const OrderAction& o, const ActionState&) {
    return o.onEdge && o.sequenceId == edge && !o.started && detail::holds(o.action);
  });
  release_drive(d);
}

void VehicleCore::nodePassed(std::uint64_t run, std::uint32_t seq, Decisions& d) {
  if (!current(run)) return;
  reported(run, false, d);
  if (moving_) watch_drive(run, d);
  if (!pass_node(seq)) return;
  leave_to(seq, d);
  if (!stopping_ && seq != active_last_seq_) {
    start_actions_at(seq, false, run, d);
    start_actions_at(seq + 1, true, run, d);
  }
  d.state = true;
}

void VehicleCore::actionStatus(std::uint64_t run, const std::string& id, ActionStatus status,
                               const std::string& result, Decisions& d) {
  const OrderAction* info = actions_.order_action(id);
  if (info == nullptr || !info->started || info->run != run || run == 0) return;
  if (status == ActionStatus::PAUSED && per_type_pause() && !pausable(info->action.actionType))
    d.log.push_back("driver report: action '" + id + "' of type '" + info->action.actionType +
                    "' paused, which the driver declared not pausable");
  if (status == ActionStatus::RETRIABLE && !can_retry(*info)) {
    // Not an action the order lets fail retriably, or a driver that cannot retry it.
    d.log.push_back("driver report taken as FAILED: action '" + id + "' is not retriable");
    status = ActionStatus::FAILED;
  }
  settle([&](const Await& w) { return w.kind == Command::Kind::startAction && w.actionId == id; }, d);
  ActionState& a = *actions_.find(id);
  if (detail::terminal(status)) driver_ended_.insert(id);
  if (detail::terminal(status) && unstopped_.erase(id) != 0) {
    // Its stopAction() threw; the driver's end is what ends it (a FAILED one replaces
    // the FINISHED shown on leaving its edge).
    if (closing_.erase(id) != 0 && status == ActionStatus::FAILED) {
      a.actionStatus = status;
      if (!result.empty()) a.resultDescription = result;
    }
    d.state = true;
    advance(d);
    finish_stop(d);
    return;
  }
  if (detail::terminal(status) && closing_.erase(id) != 0 && status == ActionStatus::FAILED) {
    // Its edge was left and the vehicle ended it; the driver's own end counts.
    a.actionStatus = status;
    if (!result.empty()) a.resultDescription = result;
    d.state = true;
    return;
  }
  // A report of an earlier stage is late (INITIALIZING after RUNNING): it changes nothing.
  if (detail::stage(status) < detail::stage(a.actionStatus) || detail::terminal(a.actionStatus) ||
      status == ActionStatus::WAITING)
    return;
  a.actionStatus = status;
  if (!result.empty()) a.resultDescription = result;
  d.state = true;
  if (detail::terminal(status)) {
    advance(d);
    finish_stop(d);
  }
}

void VehicleCore::arrived(std::uint64_t run, Decisions& d) {
  if (!current(run)) return;
  reported(run, true, d);
  pass_node(active_last_seq_);
  leave_to(active_last_seq_, d);
  moving_ = false;
  active_run_ = 0;
  d.state = true;
  finish_pauses();
  if (stopping_) {
    robot_stood(d);
    return;
  }
  stand_at(active_last_seq_, run, d);
}

void VehicleCore::failed(std::uint64_t run, const std::string& description, Decisions& d) {
  if (!current(run)) return;
  reported(run, true, d);
  add_error(
      because(R::driveFailed,
              {detail::ref("orderId", progress_.orderId), detail::ref("lastNodeId", progress_.lastNodeId)},
              description));
  moving_ = false;
  finish_pauses();  // the robot stands
  nav(Command::Kind::navFailed, run, d);
  active_run_ = 0;
  d.state = true;
  if (detail::failed_drive_ends_order(config_.protocol)) {
    end_order("drive failed: " + description, "", std::nullopt, false, d);
    return;
  }
  if (stopping_) {  // the order is being ended already: the robot stands, the end goes on
    robot_stood(d);
    return;
  }
  // The order stays and waits: the plan's manager dropped its missions with the failed
  // one, so none drives on. The failed segment and those after it stay undispatched,
  // and an update submits them again with its own; a cancelOrder ends them.
  for (detail::PlanEntry& e : progress_.plan) {
    if (e.dispatched && e.run == run) {
      e.dispatched = false;
      e.run = 0;
    }
  }
  held_drive_.reset();
  edge_queue_.clear();
  nav_pending_ = false;
}

void VehicleCore::standing(std::uint64_t run, Decisions& d) {
  if (!current(run)) return;
  reported(run, true, d);
  moving_ = false;
  d.state = true;
  finish_pauses();
  if (stopping_) {
    active_run_ = 0;
    robot_stood(d);
  }
}

void VehicleCore::moving(std::uint64_t run, Decisions& d) {
  if (!current(run)) return;
  reported(run, false, d);
  if (!pause_.moving()) {
    d.log.emplace_back("driver report ignored: moving while paused with no resume() since");
    return;
  }
  moving_ = true;
  watch_drive(run, d);
  d.state = true;
}

void VehicleCore::nav(Command::Kind k, std::uint64_t run, Decisions& d) {
  Command c;
  c.kind = k;
  c.run = run;
  d.commands.push_back(std::move(c));
}

void VehicleCore::start_action(const std::string& id, std::uint64_t run, Decisions& d) {
  OrderAction& info = *actions_.order_action(id);
  info.started = true;
  info.run = run;
  if (map_actions() && info.action.actionType == "enableMap" && !info.onEdge) {
    enable_map(info.action, d);  // the vehicle's own: the driver is not asked
    return;
  }
  if (info.action.actionType == "initializePosition" && !info.onEdge &&
      defines(config_.protocol, *action_rule("initializePosition"))) {
    initialize_position(id, d);  // the vehicle takes the pose, the driver is told
    return;
  }
  Command c;
  c.kind = Command::Kind::startAction;
  c.run = run;
  c.action = SegmentAction{info.action, info.sequenceId, info.onEdge};
  c.confirm = await(Command::Kind::startAction, run, id);
  d.commands.push_back(std::move(c));
  // 3.0: an action of a pausable type that starts while paused is held at once.
  if (per_type_pause() && pause_.wanted()) pause_action(id, d);
}

void VehicleCore::start_actions_at(std::uint32_t seq, bool on_edge, std::uint64_t run, Decisions& d) {
  const std::vector<std::string> ids = actions_.order_ids([&](const OrderAction& o, const ActionState&) {
    return o.onEdge == on_edge && o.sequenceId == seq && !o.started;
  });
  if (!single_actions()) {
    for (const std::string& id : ids) start_action(id, run, d);
    return;
  }
  for (const std::string& id : ids) free_queue_.emplace_back(id, run);
  run_free(d);
}

void VehicleCore::run_free(Decisions& d) {
  bool lone = false;
  bool any = false;
  for (const auto& [id, info] : actions_.order_actions()) {
    if (!running(info, id)) continue;
    any = true;
    lone = lone || detail::alone(info.action);
  }
  for (const auto& [id, run] : free_queue_) {
    const OrderAction* info = actions_.order_action(id);
    if (info == nullptr || info->started || detail::terminal(status_of(id))) continue;
    if (lone) break;
    if (detail::alone(info->action)) {
      if (any) break;
      start_action(id, run, d);
      break;
    }
    start_action(id, run, d);
    any = true;
  }
  free_queue_.erase(std::remove_if(free_queue_.begin(), free_queue_.end(),
                                   [&](const auto& q) {
                                     const OrderAction* info = actions_.order_action(q.first);
                                     return info == nullptr || info->started ||
                                            detail::terminal(status_of(q.first));
                                   }),
                    free_queue_.end());
}

void VehicleCore::leave_to(std::uint32_t seq, Decisions& d) {
  const std::vector<std::string> behind = actions_.order_ids([&](const OrderAction& o, const ActionState& a) {
    return o.sequenceId < seq && !detail::terminal(a.actionStatus) && (o.onEdge || !o.started) &&
           (o.onEdge || !queued(a.actionId));
  });
  for (const std::string& id : behind) {
    const OrderAction& info = *actions_.order_action(id);
    if (!info.started) {
      set_action(id, ActionStatus::FAILED,
                 info.onEdge ? "edge '" + info.where + "' was left before the action started"
                             : "node '" + info.where + "' was passed unreported; the action did not start");
      continue;
    }
    Command c;
    c.kind = Command::Kind::stopAction;
    c.run = info.run;
    c.actionId = id;
    d.commands.push_back(std::move(c));
    if (status_of(id) == ActionStatus::RETRIABLE) {
      set_action(id, ActionStatus::FAILED, "edge '" + info.where + "' was left before it was retried");
      continue;
    }
    set_action(id, ActionStatus::FINISHED);
    closing_.insert(id);
  }
}

void VehicleCore::stand_at(std::uint32_t seq, std::uint64_t run, Decisions& d) {
  node_run_ = run;
  nav_pending_ = true;
  node_queue_ = actions_.order_ids([&](const OrderAction& o, const ActionState&) {
    return !o.onEdge && o.sequenceId == seq && !o.started;
  });
  advance(d);
}

void VehicleCore::release_drive(Decisions& d) {
  if (!held_drive_ || stopping_) return;
  if (run_queue(edge_queue_, held_drive_->run, d)) return;
  if (pause_.wanted() || pause_.resumes_queued() || eStop_ != EStop::NONE) return;
  DriveSegment s = std::move(*held_drive_);
  held_drive_.reset();
  edge_queue_.clear();
  const std::uint64_t run = s.run;
  const std::uint32_t edge = s.edges.front().sequenceId;
  active_run_ = run;
  active_last_seq_ = s.nodes.back().sequenceId;
  Command c;
  c.kind = Command::Kind::drive;
  c.segment = std::move(s);
  c.confirm = await(Command::Kind::drive, run, "");
  d.commands.push_back(std::move(c));
  start_actions_at(edge, true, run, d);
  d.state = true;
}

bool VehicleCore::run_queue(const std::vector<std::string>& queue, std::uint64_t run, Decisions& d) {
  bool lone = false;  // a SINGLE or HARD action runs
  bool any = false;
  for (const auto& [id, info] : actions_.order_actions()) {
    if (!running(info, id)) continue;
    any = true;
    lone = lone || detail::alone(info.action);
  }
  for (const std::string& id : queue) {
    const OrderAction& info = *actions_.order_action(id);
    if (detail::terminal(status_of(id))) continue;
    if (info.started) {
      if (detail::alone(info.action)) break;
      continue;
    }
    if (lone) break;
    if (detail::alone(info.action)) {
      if (any) break;
      start_action(id, run, d);
      break;
    }
    start_action(id, run, d);
    any = true;
  }
  return std::any_of(queue.begin(), queue.end(), [&](const std::string& id) {
    return detail::holds(actions_.order_action(id)->action) && !detail::terminal(status_of(id));
  });
}

void VehicleCore::advance(Decisions& d) {
  if (stopping_) return;
  release_drive(d);
  if (!free_queue_.empty()) run_free(d);
  if (!nav_pending_) return;
  if (run_queue(node_queue_, node_run_, d)) return;
  nav_pending_ = false;
  if (single_actions()) {
    // The robot drives on; the node's actions still behind a SINGLE wait their turn.
    for (const std::string& id : node_queue_) {
      const OrderAction& info = *actions_.order_action(id);
      if (!info.started && !detail::terminal(status_of(id))) free_queue_.emplace_back(id, node_run_);
    }
  }
  node_queue_.clear();
  const auto it = std::find_if(progress_.plan.begin(), progress_.plan.end(), [&](const detail::PlanEntry& e) {
    return e.dispatched && e.run == node_run_;
  });
  if (it != progress_.plan.end()) {
    progress_.driven(it->mission);
    progress_.plan.erase(it);  // the plan keeps only what is still to drive
  }
  nav(Command::Kind::navDone, node_run_, d);
}

}  // namespace mission_adapters::vda5050
