#pragma once
// Checks of the robot's readings.
#include <string>
#include <vector>

#include "mission_adapters/vda5050/messages.hpp"

namespace mission_adapters::vda5050::detail {

// MANUAL, SERVICE and TEACHIN: master control is not in control of the vehicle.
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

}  // namespace mission_adapters::vda5050::detail
