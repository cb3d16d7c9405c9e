// The robot's readings.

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

namespace detail {

// Holds the robot's last reported values and decides whether a report makes a new state message
// necessary. The VehicleCore handlers below pass a value to a take method, which checks it, stores
// it and answers whether it was refused, changed or the same. Changed sets d.state, and where a
// refusal is possible it becomes a log line that leaves the stored value as it was. Mode and
// safety reports go further and can end the running order. The stored values reach a message
// later, when into() copies its share of them into a State.
std::string figure(double v) {
  std::array<char, 32> text{};
  std::snprintf(text.data(), text.size(), "%.2f", v);
  return text.data();
}

// Names that take_vendor refuses, because the vendor object is handed to State::extra and must not
// carry a second value for a member the state already has. The comparison is exact, including
// case.
bool state_member(const std::string& name) {
  static const std::unordered_set<std::string> names = {"headerId",       "timestamp",
                                                        "version",        "manufacturer",
                                                        "serialNumber",   "orderId",
                                                        "orderUpdateId",  "zoneSetId",
                                                        "lastNodeId",     "lastNodeSequenceId",
                                                        "driving",        "paused",
                                                        "newBaseRequest", "distanceSinceLastNode",
                                                        "operatingMode",  "nodeStates",
                                                        "edgeStates",     "agvPosition",
                                                        "velocity",       "loads",
                                                        "actionStates",   "batteryState",
                                                        "errors",         "information",
                                                        "safetyState",    "maps"};
  return names.count(name) != 0;
}

using Take = Readings::Take;

// The finite check comes first so that a refused report leaves the old reading whole. It also
// protects the comparison below: a NaN differs from itself and would count as changed on every
// report.
Take Readings::take_battery(const BatteryState& b) {
  if (!finite(b.batteryCharge) || !finite(b.batteryVoltage) || !finite(b.reach) || !finite(b.batteryHealth) ||
      !finite(b.batteryCurrent))
    return Take::refused;
  // Must run before the new reading overwrites the old one. The comparison has no tolerance, so a
  // charge going from 80.0 to 79.9 counts as changed.
  const bool changed = b.batteryCharge != battery.batteryCharge ||
                       b.batteryVoltage != battery.batteryVoltage ||
                       b.batteryHealth != battery.batteryHealth || b.charging != battery.charging ||
                       b.reach != battery.reach || b.batteryCurrent != battery.batteryCurrent;
  battery = b;
  return changed ? Take::changed : Take::same;
}

// Stores every finite pose but answers changed only for the first one, for another map or for a
// flip of positionInitialized. Driving from x 1.0 to x 2.0 on one map therefore answers same, and
// the new pose waits for a state sent for another reason. A report without velocity clears the
// stored one.
Take Readings::take_position(const AgvPosition& p, const std::optional<Velocity>& v) {
  const bool ok = finite(p.x) && finite(p.y) && finite(p.theta) && finite(p.localizationScore) &&
                  finite(p.deviationRange) && (!v || (finite(v->vx) && finite(v->vy) && finite(v->omega)));
  if (!ok) return Take::refused;
  const bool changed =
      !position || position->positionInitialized != p.positionInitialized || position->mapId != p.mapId;
  position = p;
  velocity = v;
  return changed ? Take::changed : Take::same;
}

// An absent value is accepted and clears the loads. It differs from an empty array, so going from
// one to the other is a change.
Take Readings::take_loads(const std::optional<Json>& l) {
  if (l && (!l->is_array() || !finite_json(*l))) return Take::refused;
  if (l == loads) return Take::same;
  loads = l;
  return Take::changed;
}

Take Readings::take_information(const std::vector<Information>& info) {
  // Set before the comparison: a first report with an empty list answers same, yet from then on
  // the state knows that information was reported.
  hasInformation = true;
  if (same_information(info, information)) return Take::same;
  information = info;
  return Take::changed;
}

Take Readings::take_vendor(const std::string& name, const Json& value) {
  if (name.empty() || state_member(name) || !finite_json(value)) return Take::refused;
  // Null removes the field instead of storing it. Removing a name that was not there answers same,
  // so it causes no message.
  if (value.is_null()) return vendor.erase(name) != 0 ? Take::changed : Take::same;
  const auto it = vendor.find(name);
  if (it != vendor.end() && *it == value) return Take::same;
  vendor[name] = value;
  return Take::changed;
}

bool Readings::take_field_violation(bool violation) {
  if (violation == fieldViolation) return false;
  fieldViolation = violation;
  return true;
}

void Readings::into(State& s) const {
  s.safetyState.fieldViolation = fieldViolation;
  s.loads = loads;
  s.information = information;
  s.hasInformation = hasInformation;
  // With no vendor fields left, extra keeps whatever the caller's State already holds.
  if (!vendor.empty()) s.extra = vendor;
  // The actions are read from s, so the caller has to fill s.actionStates first. The result
  // replaces the operating mode the caller set.
  if (shownWhileOrderActionsOpen) {
    const bool open = std::any_of(s.actionStates.begin(), s.actionStates.end(),
                                  [](const ActionState& a) { return !terminal(a.actionStatus); });
    s.operatingMode = shown_mode(open);
  }
}

}  // namespace detail

void VehicleCore::batteryState(const BatteryState& b, Decisions& d) {
  const detail::Readings::Take take = readings_.take_battery(b);
  if (take == detail::Readings::Take::refused) {
    d.log.emplace_back("driver report refused: a battery reading is not finite");
    return;
  }
  if (take == detail::Readings::Take::changed) d.state = true;
  // Runs for an unchanged reading too; only a refused one stops before it.
  charging_reported(d);
}

void VehicleCore::position(const AgvPosition& p, const std::optional<Velocity>& v, Decisions& d) {
  const detail::Readings::Take take = readings_.take_position(p, v);
  if (take == detail::Readings::Take::refused) {
    d.log.emplace_back("driver report refused: a position or velocity is not finite");
    return;
  }
  if (take == detail::Readings::Take::changed) d.state = true;
  // An unchanged position still counts as a sign of life, while a refused one has already
  // returned.
  if (moving_ && active_run_ != 0) watch_drive(active_run_, d);  // the moving robot is heard
}

// What entering a mode does is the version's row of modes.hpp. The robot's word on
// whether lastNodeId can still start an order is not a report yet: taken as yes.
void VehicleCore::operatingMode(OperatingMode m, Decisions& d) {
  if (m == readings_.mode) return;
  // Read once, before the mode changes and before end_order can touch the actions, so both
  // enter_mode calls work from the same answer.
  const bool open = order_action_open();
  const detail::ModeEntry entry = detail::enter_mode(m, config_.protocol, order_work_left(), open, false);
  readings_.enter_mode(m, entry.reportLater, open);
  d.state = true;
  mode_allows_orders(d);
  if (entry.clearLastNode) progress_.lastNodeId.clear();
  if (entry.endOrder && !stopping_)
    end_order(std::string("operating mode ") + to_string(m), "", Command::Kind::cancelPlan, true, d);
}

void VehicleCore::safetyState(const SafetyState& s, Decisions& d) {
  // Handled ahead of the return below, which would otherwise drop a field violation reported with
  // an unchanged emergency stop.
  if (readings_.take_field_violation(s.fieldViolation)) d.state = true;
  if (s.eStop == eStop_) return;
  if (s.eStop == EStop::NONE) {
    clearEmergency(d);
    return;
  }
  // Only the step from NONE to a stop ends the order. A change from MANUAL to AUTOACK is stored
  // and published but does not end it again.
  const bool was_clear = eStop_ == EStop::NONE;
  eStop_ = s.eStop;
  d.state = true;
  if (was_clear) end_order("emergency stop", "", Command::Kind::emergencyPlan, true, d);
}

void VehicleCore::loads(const std::optional<Json>& l, Decisions& d) {
  const detail::Readings::Take take = readings_.take_loads(l);
  if (take == detail::Readings::Take::refused)
    d.log.emplace_back("driver report refused: loads is not an array of finite values");
  else if (take == detail::Readings::Take::changed)
    d.state = true;
}

void VehicleCore::information(const std::vector<Information>& info, Decisions& d) {
  // take_information has no refused answer, so there is nothing to log here.
  if (readings_.take_information(info) == detail::Readings::Take::changed) d.state = true;
}

void VehicleCore::vendorField(const std::string& name, const Json& value, Decisions& d) {
  const detail::Readings::Take take = readings_.take_vendor(name, value);
  if (take == detail::Readings::Take::refused)
    d.log.push_back("driver report refused: vendor field '" + name + "'");
  else if (take == detail::Readings::Take::changed)
    d.state = true;
}

}  // namespace mission_adapters::vda5050
