// The action states: the order's and the instant actions', and the instant bound.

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

bool VehicleCore::set_action(const std::string& id, ActionStatus status, std::optional<std::string> result) {
  if (!actions_.set(id, status, std::move(result))) return false;
  // An ended action owes no confirmation.
  if (detail::terminal(status))
    drop_awaits([&](const Await& w) { return !w.actionId.empty() && w.actionId == id; });
  return true;
}

bool VehicleCore::can_retry(const OrderAction& info) const {
  return retries() && info.action.retriable.value_or(false) &&
         std::find(caps_.retriableActionTypes.begin(), caps_.retriableActionTypes.end(),
                   info.action.actionType) != caps_.retriableActionTypes.end();
}

}  // namespace mission_adapters::vda5050
