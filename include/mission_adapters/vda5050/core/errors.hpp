#pragma once
// Errors the vehicle reports: building them, and the refusal table by reason.
#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "mission_adapters/vda5050/messages.hpp"

namespace mission_adapters::vda5050 {

namespace detail {

inline ErrorReference ref(std::string key, std::string value) {
  return ErrorReference{std::move(key), std::move(value)};
}

inline Error make_error(std::string type, std::vector<ErrorReference> refs, std::string description,
                        ErrorLevel level = ErrorLevel::WARNING) {
  Error e;
  e.errorType = std::move(type);
  e.errorReferences = std::move(refs);
  e.errorDescription = std::move(description);
  e.errorLevel = level;
  return e;
}

// Why the vehicle refuses an order, an update or an instant action. Acceptance code
// names the reason; refusal_rule() alone gives its errorType and level, so a protocol
// version that names them otherwise changes only the table.
enum class Refusal : std::uint8_t {
  unreadable,           // not a message of its topic, or a number that is not finite
  otherVehicle,         // the header names another vehicle or major version
  busy,                 // a new order while the last one is executed
  notHere,              // the first node is not where the vehicle stands
  staleUpdate,          // an orderUpdateId lower than the current one
  updateOfEnded,        // an update of a cancelled or otherwise ended order
  updateStart,          // an update that does not start at the decision point
  unknownAction,        // an action type the vehicle does not perform
  actionIdTwice,        // an actionId used twice
  fieldNotHonoured,     // an optional field the driver does not honour
  fieldOfOtherVersion,  // a field the configured version does not define
  takesNoOrders,        // the operating mode
  emergencyStop,        // an emergency stop is active
  instantIdTaken,       // an instant action whose actionId names an order action or another instant one
  instantUnknown,       // an instant action the vehicle cannot perform now or at all
  nothingToCancel,      // a cancelOrder without an order
};

struct RefusalRule {
  const char* errorType;
  ErrorLevel level;
};

inline RefusalRule refusal_rule(Refusal r) {
  constexpr ErrorLevel W = ErrorLevel::WARNING;
  static constexpr std::array<RefusalRule, 16> rules = {{
      {"validationError", W},     // unreadable
      {"validationError", W},     // otherVehicle
      {"orderUpdateError", W},    // busy
      {"noRouteError", W},        // notHere
      {"orderUpdateError", W},    // staleUpdate
      {"orderUpdateError", W},    // updateOfEnded
      {"orderUpdateError", W},    // updateStart
      {"orderError", W},          // unknownAction
      {"orderError", W},          // actionIdTwice
      {"orderError", W},          // fieldNotHonoured
      {"orderError", W},          // fieldOfOtherVersion
      {"orderError", W},          // takesNoOrders
      {"orderError", W},          // emergencyStop
      {"instantActionError", W},  // instantIdTaken
      {"instantActionError", W},  // instantUnknown
      {"noOrderToCancel", W},     // nothingToCancel
  }};
  static_assert(rules.size() == static_cast<std::size_t>(Refusal::nothingToCancel) + 1,
                "one rule per reason");
  return rules[static_cast<std::size_t>(r)];
}

inline Error refusal(Refusal r, std::vector<ErrorReference> refs, std::string description) {
  const RefusalRule rule = refusal_rule(r);
  return make_error(rule.errorType, std::move(refs), std::move(description), rule.level);
}

inline bool same_error(const Error& a, const Error& b) {
  if (a.errorType != b.errorType || a.errorDescription != b.errorDescription ||
      a.errorLevel != b.errorLevel || a.errorReferences.size() != b.errorReferences.size())
    return false;
  for (std::size_t i = 0; i < a.errorReferences.size(); ++i) {
    if (a.errorReferences[i].referenceKey != b.errorReferences[i].referenceKey ||
        a.errorReferences[i].referenceValue != b.errorReferences[i].referenceValue)
      return false;
  }
  return true;
}

}  // namespace detail

}  // namespace mission_adapters::vda5050
