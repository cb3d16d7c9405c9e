// The connection's life as instant actions (3.0): startHibernation, stopHibernation
// and shutdown. The core decides the steps (Decisions::connection); every shell's
// outbound side carries them out after the state the same input made due, so the
// action's FINISHED is published before the connection changes.

#include <string>
#include <utility>
#include <vector>

#include "mission_adapters/vda5050/vehicle_core.hpp"

namespace mission_adapters::vda5050 {

namespace {

void step(Decisions& d, ConnectionStep::Kind kind, ConnectionState state = ConnectionState::ONLINE) {
  d.connection.push_back(ConnectionStep{kind, state});
}

}  // namespace

bool VehicleCore::lifecycle_actions() const noexcept {
  return defines(config_.protocol, action_rule("startHibernation")->in);
}

bool VehicleCore::lifecycle_drops_order() const noexcept { return hibernating_ || shut_down_; }

bool VehicleCore::lifecycle_drops(const Action& a) const noexcept {
  return shut_down_ || (hibernating_ && a.actionType != "stopHibernation");
}

bool VehicleCore::lifecycle_drops(const InstantActions& m) const noexcept {
  for (const Action& a : m.actions)
    if (!lifecycle_drops(a)) return false;
  return hibernating_ || shut_down_;
}

bool VehicleCore::lifecycle_action(const Action& a, Decisions& d) {
  if (!lifecycle_actions()) return false;
  const std::string& type = a.actionType;
  if (type == "startHibernation") {
    add_action_state(a, ActionStatus::RUNNING);
    hibernation_waits_.push_back(a.actionId);
    // The order is cleared as a cancel clears it; the robot need not reach its next node.
    if (order_work_left() && !stopping_)
      end_order("cleared by startHibernation '" + a.actionId + "'", "", Command::Kind::cancelPlan, true, d);
    lifecycle_stopped(d);
    d.state = true;
    return true;
  }
  if (type == "stopHibernation") {
    // Before hibernating, it withdraws a startHibernation still clearing the order.
    for (const std::string& id : std::exchange(hibernation_waits_, {})) {
      set_action(id, ActionStatus::FAILED, "ended by stopHibernation '" + a.actionId + "'");
      instant_ended(id);
    }
    add_action_state(a, ActionStatus::FINISHED);
    instant_ended(a.actionId);
    if (hibernating_) {
      hibernating_ = false;
      step(d, ConnectionStep::Kind::publishConnection, ConnectionState::ONLINE);
      step(d, ConnectionStep::Kind::resumeStates);
    }
    d.forceState = true;
    return true;
  }
  if (type == "shutdown") {
    if (order_work_left() || moving_) {
      refuse_instant(
          a, "shutdown is refused: the vehicle is not idle (an order is under way or the robot moves)");
      d.state = true;
      return true;
    }
    add_action_state(a, ActionStatus::FINISHED);
    instant_ended(a.actionId);
    shut_down_ = true;
    d.forceState = true;
    step(d, ConnectionStep::Kind::publishConnection, ConnectionState::OFFLINE);
    step(d, ConnectionStep::Kind::disconnect);
    return true;
  }
  return false;
}

void VehicleCore::lifecycle_stopped(Decisions& d) {
  if (hibernation_waits_.empty() || hibernating_ || stopping_ || order_work_left()) return;
  for (const std::string& id : std::exchange(hibernation_waits_, {})) {
    set_action(id, ActionStatus::FINISHED);
    instant_ended(id);
  }
  hibernating_ = true;
  d.forceState = true;
  step(d, ConnectionStep::Kind::publishConnection, ConnectionState::HIBERNATING);
  step(d, ConnectionStep::Kind::suspendStates);
}

}  // namespace mission_adapters::vda5050
