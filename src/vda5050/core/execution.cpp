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
  const auto it = std::find_if(plan_.begin(), plan_.end(),
                               [&](const detail::PlanEntry& e) { return e.mission.get() == mission; });
  if (it == plan_.end() || it->dispatched) {
    // Handed out again after an update resubmitted it while it was being taken:
    // it was driven once, report it done. A mission of an ended order: ignore.
    const bool driven =
        it != plan_.end() ||
        std::any_of(recent_.begin(), recent_.end(), [&](const MissionPtr& m) { return m.get() == mission; });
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
  edge_queue_.clear();
  const std::uint32_t edge = it->segment.edges.front().sequenceId;
  for (const ActionState& a : actionStates_) {
    const auto oa = order_actions_.find(a.actionId);
    if (oa != order_actions_.end() && oa->second.onEdge && oa->second.sequenceId == edge &&
        !oa->second.started && detail::holds(oa->second.action))
      edge_queue_.push_back(a.actionId);
  }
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
  const auto it = order_actions_.find(id);
  if (it == order_actions_.end() || !it->second.started || it->second.run != run || run == 0) return;
  settle([&](const Await& w) { return w.kind == Command::Kind::startAction && w.actionId == id; }, d);
  ActionState& a = actionStates_[action_index_.at(id)];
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
  add_error(because(R::driveFailed,
                    {detail::ref("orderId", orderId_), detail::ref("lastNodeId", lastNodeId_)}, description));
  moving_ = false;
  finish_pauses();  // the robot stands
  nav(Command::Kind::navFailed, run, d);
  active_run_ = 0;
  end_order("drive failed: " + description, "", std::nullopt, false, d);
  d.state = true;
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
  // A resume asked after the newest pause that held the robot.
  const bool resumed = std::any_of(resumes_.begin(), resumes_.end(), [&](const Resume& r) {
    const auto m = pause_marks_.find(r.id);
    return m != pause_marks_.end() && m->second >= stood_mark_;
  });
  if (paused_ && pause_wanted_ && !resumed) {
    d.log.emplace_back("driver report ignored: moving while paused with no resume() since");
    return;
  }
  moving_ = true;
  // Moving again after a resume was asked: the pause is over, even before the
  // resume command's completion comes back (never a state paused and driving).
  if (!pause_wanted_ || resumed) unpause();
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
  OrderAction& info = order_actions_.at(id);
  info.started = true;
  info.run = run;
  if (map_actions() && info.action.actionType == "enableMap" && !info.onEdge) {
    enable_map(info.action, d);  // the vehicle's own: the driver is not asked
    return;
  }
  Command c;
  c.kind = Command::Kind::startAction;
  c.run = run;
  c.action = SegmentAction{info.action, info.sequenceId, info.onEdge};
  c.confirm = await(Command::Kind::startAction, run, id);
  d.commands.push_back(std::move(c));
}

void VehicleCore::start_actions_at(std::uint32_t seq, bool on_edge, std::uint64_t run, Decisions& d) {
  std::vector<std::string> ids;
  for (const ActionState& a : actionStates_) {
    const auto it = order_actions_.find(a.actionId);
    if (it != order_actions_.end() && it->second.onEdge == on_edge && it->second.sequenceId == seq &&
        !it->second.started)
      ids.push_back(a.actionId);
  }
  for (const std::string& id : ids) start_action(id, run, d);
}

void VehicleCore::leave_to(std::uint32_t seq, Decisions& d) {
  std::vector<std::string> behind;
  for (const ActionState& a : actionStates_) {
    const auto it = order_actions_.find(a.actionId);
    if (it == order_actions_.end() || it->second.sequenceId >= seq || detail::terminal(a.actionStatus))
      continue;
    if (it->second.onEdge || !it->second.started) behind.push_back(a.actionId);
  }
  for (const std::string& id : behind) {
    const OrderAction& info = order_actions_.at(id);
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
    set_action(id, ActionStatus::FINISHED);
    closing_.insert(id);
  }
}

void VehicleCore::stand_at(std::uint32_t seq, std::uint64_t run, Decisions& d) {
  node_run_ = run;
  nav_pending_ = true;
  node_queue_.clear();
  for (const ActionState& a : actionStates_) {
    const auto it = order_actions_.find(a.actionId);
    if (it != order_actions_.end() && !it->second.onEdge && it->second.sequenceId == seq &&
        !it->second.started)
      node_queue_.push_back(a.actionId);
  }
  advance(d);
}

void VehicleCore::release_drive(Decisions& d) {
  if (!held_drive_ || stopping_) return;
  if (run_queue(edge_queue_, held_drive_->run, d)) return;
  if (pause_wanted_ || !resumes_.empty() || eStop_ != EStop::NONE) return;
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
  bool hard = false;
  bool any = false;
  for (const auto& [id, info] : order_actions_) {
    if (!running(info, id)) continue;
    any = true;
    hard = hard || info.action.blockingType == BlockingType::HARD;
  }
  for (const std::string& id : queue) {
    OrderAction& info = order_actions_.at(id);
    if (detail::terminal(status_of(id))) continue;
    if (info.started) {
      if (info.action.blockingType == BlockingType::HARD) break;
      continue;
    }
    if (hard) break;
    if (info.action.blockingType == BlockingType::HARD) {
      if (any) break;
      start_action(id, run, d);
      break;
    }
    start_action(id, run, d);
    any = true;
  }
  return std::any_of(queue.begin(), queue.end(), [&](const std::string& id) {
    return detail::holds(order_actions_.at(id).action) && !detail::terminal(status_of(id));
  });
}

void VehicleCore::advance(Decisions& d) {
  if (stopping_) return;
  release_drive(d);
  if (!nav_pending_) return;
  if (run_queue(node_queue_, node_run_, d)) return;
  nav_pending_ = false;
  node_queue_.clear();
  const auto it = std::find_if(plan_.begin(), plan_.end(), [&](const detail::PlanEntry& e) {
    return e.dispatched && e.run == node_run_;
  });
  if (it != plan_.end()) {
    recent_.push_back(it->mission);
    if (recent_.size() > kRecent) recent_.pop_front();
    plan_.erase(it);  // the plan keeps only what is still to drive
  }
  nav(Command::Kind::navDone, node_run_, d);
}

}  // namespace mission_adapters::vda5050
