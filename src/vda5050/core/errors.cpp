// The state's errors: the protocol's with their cap policy, and the driver's.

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

void VehicleCore::raiseError(const Error& e, Decisions& d) {
  if (e.errorType.empty()) {
    d.log.emplace_back("driver report refused: an error without errorType");
    return;
  }
  for (const Error& x : driver_errors_)
    if (detail::same_error(x, e)) return;
  driver_errors_.push_back(e);
  if (config_.maxErrors != 0 && driver_errors_.size() > config_.maxErrors)
    driver_errors_.erase(driver_errors_.begin());
  d.state = true;
}

void VehicleCore::clearError(const std::string& type, const std::vector<ErrorReference>& refs, Decisions& d) {
  const auto match = [&](const Error& e) {
    if (e.errorType != type) return false;
    if (refs.empty()) return true;
    if (refs.size() != e.errorReferences.size()) return false;
    for (std::size_t i = 0; i < refs.size(); ++i)
      if (refs[i].referenceKey != e.errorReferences[i].referenceKey ||
          refs[i].referenceValue != e.errorReferences[i].referenceValue)
        return false;
    return true;
  };
  const auto end = std::remove_if(driver_errors_.begin(), driver_errors_.end(), match);
  if (end == driver_errors_.end()) return;
  driver_errors_.erase(end, driver_errors_.end());
  d.state = true;
}

std::vector<Error> VehicleCore::errors() const {
  std::vector<Error> all = errors_;
  all.insert(all.end(), driver_errors_.begin(), driver_errors_.end());
  if (config_.maxErrors != 0 && all.size() > config_.maxErrors)
    all.erase(all.begin(), all.begin() + static_cast<std::ptrdiff_t>(all.size() - config_.maxErrors));
  return all;
}

void VehicleCore::add_error(Error e) {
  for (const Error& x : errors_)
    if (detail::same_error(x, e)) return;
  errors_.push_back(std::move(e));
  if (config_.maxErrors == 0 || errors_.size() <= config_.maxErrors) return;
  std::map<std::string, std::size_t> count;
  for (const Error& x : errors_) ++count[x.errorType];
  const auto most = std::max_element(count.begin(), count.end(),
                                     [](const auto& a, const auto& b) { return a.second < b.second; });
  const auto oldest = std::find_if(errors_.begin(), errors_.end(),
                                   [&](const Error& x) { return x.errorType == most->first; });
  errors_.erase(oldest);
}

}  // namespace mission_adapters::vda5050
