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

std::string figure(double v) {
  std::array<char, 32> text{};
  std::snprintf(text.data(), text.size(), "%.2f", v);
  return text.data();
}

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

}  // namespace detail

void VehicleCore::batteryState(const BatteryState& b, Decisions& d) {
  if (!detail::finite(b.batteryCharge) || !detail::finite(b.batteryVoltage) || !detail::finite(b.reach) ||
      !detail::finite(b.batteryHealth)) {
    d.log.emplace_back("driver report refused: a battery reading is not finite");
    return;
  }
  const bool changed = b.batteryCharge != battery_.batteryCharge ||
                       b.batteryVoltage != battery_.batteryVoltage ||
                       b.batteryHealth != battery_.batteryHealth || b.charging != battery_.charging ||
                       b.reach != battery_.reach;
  battery_ = b;
  if (changed) d.state = true;
  charging_reported(d);
}

void VehicleCore::position(const AgvPosition& p, const std::optional<Velocity>& v, Decisions& d) {
  const bool ok = detail::finite(p.x) && detail::finite(p.y) && detail::finite(p.theta) &&
                  detail::finite(p.localizationScore) && detail::finite(p.deviationRange) &&
                  (!v || (detail::finite(v->vx) && detail::finite(v->vy) && detail::finite(v->omega)));
  if (!ok) {
    d.log.emplace_back("driver report refused: a position or velocity is not finite");
    return;
  }
  if (!position_ || position_->positionInitialized != p.positionInitialized || position_->mapId != p.mapId)
    d.state = true;
  position_ = p;
  velocity_ = v;
  if (moving_ && active_run_ != 0) watch_drive(active_run_, d);  // the moving robot is heard
}

void VehicleCore::operatingMode(OperatingMode m, Decisions& d) {
  if (m == mode_) return;
  mode_ = m;
  d.state = true;
  if (!detail::takes_orders(m) && order_work_left() && !stopping_)
    end_order(std::string("operating mode ") + to_string(m), "", Command::Kind::cancelPlan, true, d);
}

void VehicleCore::safetyState(const SafetyState& s, Decisions& d) {
  if (s.fieldViolation != fieldViolation_) {
    fieldViolation_ = s.fieldViolation;
    d.state = true;
  }
  if (s.eStop == eStop_) return;
  if (s.eStop == EStop::NONE) {
    clearEmergency(d);
    return;
  }
  const bool was_clear = eStop_ == EStop::NONE;
  eStop_ = s.eStop;
  d.state = true;
  if (was_clear) end_order("emergency stop", "", Command::Kind::emergencyPlan, true, d);
}

void VehicleCore::loads(const std::optional<Json>& l, Decisions& d) {
  if (l && (!l->is_array() || !detail::finite_json(*l))) {
    d.log.emplace_back("driver report refused: loads is not an array of finite values");
    return;
  }
  if (l == loads_) return;
  loads_ = l;
  d.state = true;
}

void VehicleCore::information(const std::vector<Information>& info, Decisions& d) {
  hasInformation_ = true;
  if (detail::same_information(info, information_)) return;
  information_ = info;
  d.state = true;
}

void VehicleCore::vendorField(const std::string& name, const Json& value, Decisions& d) {
  if (name.empty() || detail::state_member(name) || !detail::finite_json(value)) {
    d.log.push_back("driver report refused: vendor field '" + name + "'");
    return;
  }
  if (value.is_null()) {
    if (vendor_.erase(name) != 0) d.state = true;
    return;
  }
  const auto it = vendor_.find(name);
  if (it != vendor_.end() && *it == value) return;
  vendor_[name] = value;
  d.state = true;
}

void VehicleCore::readings_into(State& s) const {
  s.safetyState.fieldViolation = fieldViolation_;
  s.loads = loads_;
  s.information = information_;
  s.hasInformation = hasInformation_;
  if (!vendor_.empty()) s.extra = vendor_;
}

}  // namespace mission_adapters::vda5050
