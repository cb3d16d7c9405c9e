// Construction, the state and the factsheet.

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

// Sets the core up from the configuration and the driver's capabilities, and turns its internal
// parts into what others read: the State, the inputs of the factsheet and the answer whether the
// released base is finished. The constructor first completes the capabilities and starting
// readings, so later calls work from one consistent set. state() and baseDone() change nothing and
// read several members together, so the caller must keep other threads from changing the core
// meanwhile.
VehicleCore::VehicleCore(VehicleConfig config, DriverCapabilities caps)
    : config_(std::move(config)), caps_(std::move(caps)) {
  // The flag implies the parameter: it is added unless the driver listed it already. The reverse
  // does not hold, as a listed parameter leaves the flag alone.
  if (caps_.trajectories && std::find(caps_.optionalParameters.begin(), caps_.optionalParameters.end(),
                                      "order.edges.trajectory") == caps_.optionalParameters.end())
    caps_.optionalParameters.emplace_back("order.edges.trajectory");
  if (caps_.corridors && !detail::honours(caps_, "order.edges.corridor"))
    caps_.optionalParameters.emplace_back("order.edges.corridor");
  // Stands in the state until the driver's first battery report replaces it.
  readings_.battery.batteryCharge = 100.0;
  readings_.mode = config_.operatingMode;
  if (!config_.siteFactsheet.is_null())  // refused at start
    check_factsheet_record(config_.siteFactsheet, detail::kSiteChecks[column(config_.protocol)]);
}

// Builds a fresh copy and leaves the header untouched; Vehicle::state() fills in the identity.
State VehicleCore::state() const {
  State s;
  s.orderId = progress_.orderId;
  s.orderUpdateId = progress_.orderUpdateId;
  s.zoneSetId = progress_.zoneSetId;
  s.lastNodeId = progress_.lastNodeId;
  s.lastNodeSequenceId = progress_.lastNodeSequenceId;
  s.driving = moving_;
  s.paused = pause_.paused();
  // With unreleased nodes ahead, two released steps left give no request, while one or none does.
  // Without unreleased nodes there is nothing to ask for, however short the rest is.
  const bool horizon = std::any_of(progress_.nodeStates.begin(), progress_.nodeStates.end(),
                                   [](const NodeState& n) { return !n.released; });
  // On the last released edge before the horizon, or standing at the base's end.
  s.newBaseRequest = horizon && released_left() <= 1;
  s.operatingMode = readings_.mode;
  s.nodeStates = progress_.nodeStates;
  s.edgeStates = progress_.edgeStates;
  s.agvPosition = readings_.position;
  s.velocity = readings_.velocity;
  // The choice also affects into(): with two lists it looks for open actions among the order's
  // only, with one list among instant actions as well.
  if (defines(config_.protocol, detail::field_rule("state", "instantActionStates"))) {
    // Instant actions' states in their own list; the core keeps one list of both.
    for (const ActionState& a : actions_.states())
      (actions_.is_order_action(a.actionId) ? s.actionStates : s.instantActionStates).push_back(a);
  } else {
    s.actionStates = actions_.states();
  }
  s.batteryState = readings_.battery;
  s.errors = errors();
  // A version without AUTOACK shows such a stop as one acknowledged on the vehicle.
  s.safetyState.eStop =
      eStop_ == EStop::AUTOACK &&
              !enum_defines(config_.protocol, "state", "safetyState.eStop", "AUTOACK").value_or(true)
          ? EStop::MANUAL
          : eStop_;
  // Has to follow the action states and the operating mode, because it reads the first and may
  // replace the second.
  readings_.into(s);
  if (defines(config_.protocol, detail::field_rule("state", "maps"))) {
    s.hasMaps = true;
    s.maps = maps_;
  }
  return s;
}

FactsheetInputs VehicleCore::factsheet_inputs(const VehicleConfig& config) {
  FactsheetInputs in;
  in.manufacturer = config.manufacturer;
  in.serialNumber = config.serialNumber;
  in.protocol = config.protocol;
  in.stateInterval = config.stateInterval;
  in.visualizationInterval = config.visualizationInterval;
  in.maxErrors = config.maxErrors;
  in.maxInstantActionStates = config.maxInstantActionStates;
  in.maxMessageLength = config.maxMessageLength;
  in.logReport = static_cast<bool>(config.logReport);
  // Only a pointer is kept, so config must outlive the returned inputs.
  in.siteFactsheet = &config.siteFactsheet;
  in.ownInstantActions = instant_action_types();
  // 3.0's action model: the instant actions the vehicle performs itself there.
  for (const char* t : {"clearInstantActions", "retry", "skipRetry", "trigger"})
    if (defines(config.protocol, *action_rule(t))) in.ownInstantActions.emplace_back(t);
  for (const char* t : {"startHibernation", "stopHibernation", "shutdown"})  // where defined (lifecycle.cpp)
    if (defines(config.protocol, *action_rule(t))) in.ownInstantActions.emplace_back(t);
  in.mapActions = map_action_types();
  return in;
}

// Having no released steps left is not enough: a run, a navigation, a pause or a stop may still be
// pending.
bool VehicleCore::baseDone() const {
  if (released_left() > 0 || active_run_ != 0 || nav_pending_ || stopping_ || pause_.waiting() ||
      held_drive_ || !unstopped_.empty())
    return false;
  // A plan entry not yet dispatched is work to come, even when no action is running at this
  // moment.
  if (std::any_of(progress_.plan.begin(), progress_.plan.end(),
                  [](const detail::PlanEntry& e) { return !e.dispatched; }))
    return false;
  return actions_.all_ended();
}

}  // namespace mission_adapters::vda5050
