#pragma once
// The robot's readings as the driver reported them, and their checks.
#include <optional>
#include <string>
#include <vector>

#include "mission_adapters/vda5050/core/actions.hpp"
#include "mission_adapters/vda5050/core/modes.hpp"
#include "mission_adapters/vda5050/messages.hpp"

namespace mission_adapters::vda5050::detail {

// MANUAL, SERVICE and TEACHIN: master control is not in control of the vehicle.
// Acceptance's rule under every version; 2.x's column of modes.hpp is the same.
inline bool takes_orders(OperatingMode m) noexcept {
  return m == OperatingMode::AUTOMATIC || m == OperatingMode::SEMIAUTOMATIC;
}

inline bool finite_json(const Json& j) {
  if (j.is_number_float()) return std::isfinite(j.get<double>());
  if (j.is_structured()) return std::all_of(j.begin(), j.end(), [](const Json& x) { return finite_json(x); });
  return true;
}

inline bool same_information(const std::vector<Information>& a, const std::vector<Information>& b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (a[i].infoType != b[i].infoType || a[i].infoDescription != b[i].infoDescription ||
        a[i].infoLevel != b[i].infoLevel || a[i].infoReferences.size() != b[i].infoReferences.size())
      return false;
    for (std::size_t k = 0; k < a[i].infoReferences.size(); ++k)
      if (a[i].infoReferences[k].referenceKey != b[i].infoReferences[k].referenceKey ||
          a[i].infoReferences[k].referenceValue != b[i].infoReferences[k].referenceValue)
        return false;
  }
  return true;
}

// A member name of the state itself (a vendor member may not take it).
bool state_member(const std::string& name);

// What the robot reported of itself, for the state. Each take_ method checks a
// report and keeps it; the result says whether it was refused (logged by the core,
// nothing kept) or changed what a state shows.
struct Readings {
  enum class Take { refused, same, changed };

  OperatingMode mode = OperatingMode::AUTOMATIC;  // as the robot reported it last
  // The mode states show instead while an order action is open: the one shown when
  // the robot entered `mode`, whose report waits for them (modes.hpp). Never set
  // under a version that reports every mode at once.
  std::optional<OperatingMode> shownWhileOrderActionsOpen;
  bool fieldViolation = false;
  std::optional<Json> loads;
  std::vector<Information> information;
  bool hasInformation = false;
  Json vendor = Json::object();  // vendor-specific top-level state members
  BatteryState battery;
  std::optional<AgvPosition> position;
  std::optional<Velocity> velocity;

  // Refused when a number is not finite.
  Take take_battery(const BatteryState& b);
  // Refused when a number is not finite; changed for the first position and a change
  // of positionInitialized or mapId (movement alone goes out with the next state).
  Take take_position(const AgvPosition& p, const std::optional<Velocity>& v);
  // Refused unless an array of finite values (or none).
  Take take_loads(const std::optional<Json>& l);
  Take take_information(const std::vector<Information>& info);
  // Refused for a name the state itself uses or a value that is not finite; null removes.
  Take take_vendor(const std::string& name, const Json& value);
  bool take_field_violation(bool violation);

  // The mode a state shows, given whether an order action is open.
  OperatingMode shown_mode(bool order_actions_open) const {
    return shownWhileOrderActionsOpen && order_actions_open ? *shownWhileOrderActionsOpen : mode;
  }
  // The robot entered `m`; with `report_later` states go on showing the mode they show
  // now (while `order_actions_open`) until no order action is open.
  void enter_mode(OperatingMode m, bool report_later, bool order_actions_open) {
    const OperatingMode shown = shown_mode(order_actions_open);
    mode = m;
    shownWhileOrderActionsOpen = report_later ? std::optional<OperatingMode>(shown) : std::nullopt;
  }

  // The readings a state carries besides battery, position, velocity and mode; a mode
  // whose report waits replaces s.operatingMode while s.actionStates (the order's own
  // where instant actions have a list of their own) has one neither FINISHED nor FAILED.
  void into(State& s) const;
};

}  // namespace mission_adapters::vda5050::detail
