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

namespace detail {

// Holds two error lists, one for the protocol's errors and one for the driver's, and joins them
// when the errors are read. Each list refuses an error equal to one it already has and, where a
// maximum is set, removes an entry once it grows past it; a maximum of 0 means no limit. Protocol
// errors end by removal or by an event matching their lifetime, driver errors when the driver
// clears them by type and references. The VehicleCore methods mark the state as changed when a
// raise or clear had an effect.
void ErrorLog::add(Error e) {
  // Counted before the duplicate check, so a repeated error still shows in added(), which
  // instant_judged relies on.
  ++added_;
  for (const Error& x : protocol_)
    if (same_error(x, e)) return;
  protocol_.push_back(std::move(e));
  if (max_ == 0 || protocol_.size() <= max_) return;
  std::map<std::string, std::size_t> count;
  for (const Error& x : protocol_) ++count[x.errorType];
  // The type with the most entries gives up its oldest one, so a frequent error doesn't push out
  // rare ones. With a maximum of 3, A, B, B plus a new B loses the first B and keeps A. On a tie
  // the type that sorts first is picked.
  const auto most = std::max_element(count.begin(), count.end(),
                                     [](const auto& a, const auto& b) { return a.second < b.second; });
  const auto oldest = std::find_if(protocol_.begin(), protocol_.end(),
                                   [&](const Error& x) { return x.errorType == most->first; });
  protocol_.erase(oldest);
}

bool ErrorLog::remove(const Error& e) {
  const auto it =
      std::find_if(protocol_.begin(), protocol_.end(), [&](const Error& x) { return same_error(x, e); });
  if (it == protocol_.end()) return false;
  protocol_.erase(it);
  return true;
}

bool ErrorLog::clear_on(Lifetime event) {
  const auto ends = [&](const Error& e) {
    const Lifetime l = lifetime_of(e.errorType, version_);
    // An accepted order also ends the errors that wait for a mode allowing orders; the reverse
    // doesn't hold.
    return l == event || (event == Lifetime::acceptedOrder && l == Lifetime::modeAllowsOrders);
  };
  const auto end = std::remove_if(protocol_.begin(), protocol_.end(), ends);
  if (end == protocol_.end()) return false;
  protocol_.erase(end, protocol_.end());
  return true;
}

bool ErrorLog::raise(const Error& e) {
  for (const Error& x : driver_)
    if (same_error(x, e)) return false;
  driver_.push_back(e);
  if (max_ != 0 && driver_.size() > max_) driver_.erase(driver_.begin());
  return true;
}

bool ErrorLog::clear_driver(const std::string& type, const std::vector<ErrorReference>& refs) {
  const auto match = [&](const Error& e) {
    if (e.errorType != type) return false;
    // No references given means every driver error of this type matches.
    if (refs.empty()) return true;
    if (refs.size() != e.errorReferences.size()) return false;
    // References are compared pair by pair, so the same ones in another order don't match.
    for (std::size_t i = 0; i < refs.size(); ++i)
      if (refs[i].referenceKey != e.errorReferences[i].referenceKey ||
          refs[i].referenceValue != e.errorReferences[i].referenceValue)
        return false;
    return true;
  };
  const auto end = std::remove_if(driver_.begin(), driver_.end(), match);
  if (end == driver_.end()) return false;
  driver_.erase(end, driver_.end());
  return true;
}

std::vector<Error> ErrorLog::all() const {
  std::vector<Error> out = protocol_;
  out.insert(out.end(), driver_.begin(), driver_.end());
  // The cut is made at the front, where the protocol errors stand, so they give way first: with a
  // maximum of 3, two protocol and two driver errors lose the oldest protocol one. Only the
  // returned copy is shortened.
  if (max_ != 0 && out.size() > max_)
    out.erase(out.begin(), out.begin() + static_cast<std::ptrdiff_t>(out.size() - max_));
  return out;
}

}  // namespace detail

void VehicleCore::raiseError(const Error& e, Decisions& d) {
  if (e.errorType.empty()) {
    d.log.emplace_back("driver report refused: an error without errorType");
    return;
  }
  if (spelling(e.errorLevel, column(config_.protocol)) == nullptr) {  // URGENT, CRITICAL before 3.0
    d.log.emplace_back(std::string("driver report refused: errorLevel ") + to_string(e.errorLevel) +
                       " is not a level of version " + version_string(config_.protocol));
    return;
  }
  if (errors_.raise(e)) d.state = true;
}

void VehicleCore::clearError(const std::string& type, const std::vector<ErrorReference>& refs, Decisions& d) {
  if (errors_.clear_driver(type, refs)) d.state = true;
}

std::vector<Error> VehicleCore::errors() const { return errors_.all(); }

void VehicleCore::add_error(Error e) { errors_.add(std::move(e)); }

// The caller must read added() before handling the action and pass it as added_before; an
// unchanged count means no error was reported.
void VehicleCore::instant_judged(const Action& a, bool fresh, std::uint64_t added_before, Decisions& d) {
  // Taken: a new instant action that added no error. It ends the errors reported until
  // an instant action is accepted, and a map action those until a map action is.
  if (!fresh || errors_.added() != added_before) return;
  bool changed = errors_.clear_on(detail::Lifetime::acceptedInstantAction);
  if (std::find(map_action_types().begin(), map_action_types().end(), a.actionType) !=
      map_action_types().end())
    changed = errors_.clear_on(detail::Lifetime::mapAction) || changed;
  if (changed) d.state = true;
}

void VehicleCore::mode_allows_orders(Decisions& d) {
  // The mode is tested first, so nothing is cleared while it takes no orders.
  if (detail::mode_rule(readings_.mode, config_.protocol).takesOrders &&
      errors_.clear_on(detail::Lifetime::modeAllowsOrders))
    d.state = true;
}

}  // namespace mission_adapters::vda5050
