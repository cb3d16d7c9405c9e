#pragma once
// Errors the vehicle reports: building them, and the table of their types and
// levels by reason and protocol version.
#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "mission_adapters/vda5050/messages.hpp"
#include "mission_adapters/vda5050/version_rules.hpp"

namespace mission_adapters::vda5050::detail {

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

// Why the vehicle reports an error: it refuses an order, an update or an instant
// action, or something it did failed. The core names the reason; error_rule() alone
// gives its errorType and level per protocol version, so a version that names them
// otherwise changes only its column of the table.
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
  // ---- what the vehicle did failed ----
  driveFailed,        // the driver reported the drive failed, or drive() threw
  actionFailed,       // startAction() or stopAction() of an order action threw
  instantFailed,      // the command of an instant action (pause, resume, the driver's own) threw
  resumeFailed,       // resume() without a stopPause of its own threw
  stopFailed,         // stop() threw: the robot's motion is unknown
  motionUnconfirmed,  // a drive, pause, resume or stop unconfirmed in time (or a moving robot silent)
  actionUnconfirmed,  // an action or instant action unconfirmed in time
  callStuck,          // a driver call that has not returned in time
  mapDownloadFailed,  // downloadMap: refused while the same map downloads, or its download failed
  mapEnableFailed,    // the map store failed to keep an enableMap
  mapDeleteFailed,    // the map store failed to delete a map
  // ---- the 3.0 action model ----
  instantStatesFull,  // 3.0: instantActionStates holds as many as it may; clearInstantActions makes room
  instantBlocking,    // an instant action whose blockingType the version does not run instant actions with
  retryRefused,       // retry, skipRetry or trigger with no action waiting for it
};

inline constexpr std::size_t kReasons = static_cast<std::size_t>(Refusal::retryRefused) + 1;

struct RefusalRule {
  const char* errorType;
  ErrorLevel level;
};

// One column per protocol version (ProtocolVersion's order: 2.0, 2.1, 3.0).
inline constexpr std::size_t kVersionColumns = 3;

struct ReasonRow {
  std::array<RefusalRule, kVersionColumns> byVersion;
};

// The table: a row per reason, in Refusal's order. 3.0 repeats 2.1 until it is written.
inline const std::array<ReasonRow, kReasons>& error_table() {
  constexpr ErrorLevel W = ErrorLevel::WARNING;
  constexpr ErrorLevel F = ErrorLevel::FATAL;
  //                                    2.0                            2.1                            3.0
  static constexpr std::array<ReasonRow, kReasons> rows = {{
      {{{{"validationError", W}, {"validationError", W}, {"validationError", W}}}},     // unreadable
      {{{{"validationError", W}, {"validationError", W}, {"validationError", W}}}},     // otherVehicle
      {{{{"orderUpdateError", W}, {"orderUpdateError", W}, {"orderUpdateError", W}}}},  // busy
      {{{{"noRouteError", W}, {"noRouteError", W}, {"noRouteError", W}}}},              // notHere
      {{{{"orderUpdateError", W}, {"orderUpdateError", W}, {"orderUpdateError", W}}}},  // staleUpdate
      {{{{"orderUpdateError", W}, {"orderUpdateError", W}, {"orderUpdateError", W}}}},  // updateOfEnded
      {{{{"orderUpdateError", W}, {"orderUpdateError", W}, {"orderUpdateError", W}}}},  // updateStart
      {{{{"orderError", W}, {"orderError", W}, {"orderError", W}}}},                    // unknownAction
      {{{{"orderError", W}, {"orderError", W}, {"orderError", W}}}},                    // actionIdTwice
      {{{{"orderError", W}, {"orderError", W}, {"orderError", W}}}},                    // fieldNotHonoured
      {{{{"orderError", W}, {"orderError", W}, {"orderError", W}}}},                    // fieldOfOtherVersion
      {{{{"orderError", W}, {"orderError", W}, {"orderError", W}}}},                    // takesNoOrders
      {{{{"orderError", W}, {"orderError", W}, {"orderError", W}}}},                    // emergencyStop
      {{{{"instantActionError", W},
         {"instantActionError", W},
         {"instantActionError", W}}}},  // instantIdTaken
      {{{{"instantActionError", W},
         {"instantActionError", W},
         {"instantActionError", W}}}},                                               // instantUnknown
      {{{{"noOrderToCancel", W}, {"noOrderToCancel", W}, {"noOrderToCancel", W}}}},  // nothingToCancel
      {{{{"navigationError", W}, {"navigationError", W}, {"navigationError", W}}}},  // driveFailed
      {{{{"actionError", W}, {"actionError", W}, {"actionError", W}}}},              // actionFailed
      {{{{"instantActionError", W}, {"instantActionError", W}, {"instantActionError", W}}}},  // instantFailed
      {{{{"driverError", F}, {"driverError", F}, {"driverError", F}}}},                       // resumeFailed
      {{{{"driverError", F}, {"driverError", F}, {"driverError", F}}}},                       // stopFailed
      {{{{"driverTimeoutError", F},
         {"driverTimeoutError", F},
         {"driverTimeoutError", F}}}},  // motionUnconfirmed
      {{{{"driverTimeoutError", W},
         {"driverTimeoutError", W},
         {"driverTimeoutError", W}}}},  // actionUnconfirmed
      {{{{"driverTimeoutError", F}, {"driverTimeoutError", F}, {"driverTimeoutError", F}}}},  // callStuck
      {{{{"mapDownloadError", W}, {"mapDownloadError", W}, {"mapDownloadError", W}}}},  // mapDownloadFailed
      {{{{"mapEnableError", W}, {"mapEnableError", W}, {"mapEnableError", W}}}},        // mapEnableFailed
      {{{{"mapDeleteError", W}, {"mapDeleteError", W}, {"mapDeleteError", W}}}},        // mapDeleteFailed
      {{{{"instantActionError", W},
         {"instantActionError", W},
         {"INSTANT_ACTION_STATES_FULL", W}}}},  // instantStatesFull
      {{{{"instantActionError", W},
         {"instantActionError", W},
         {"INVALID_INSTANT_ACTION", W}}}},  // instantBlocking
      {{{{"instantActionError", W},
         {"instantActionError", W},
         {"INVALID_INSTANT_ACTION", W}}}},  // retryRefused
  }};
  return rows;
}

inline RefusalRule error_rule(Refusal r, ProtocolVersion v) {
  static_assert(kVersionColumns == static_cast<std::size_t>(ProtocolVersion::V3_0) + 1,
                "one column per version");
  return error_table()[static_cast<std::size_t>(r)].byVersion[static_cast<std::size_t>(v)];
}

// The error for reason `r` under version `v`.
inline Error refusal(Refusal r, ProtocolVersion v, std::vector<ErrorReference> refs,
                     std::string description) {
  const RefusalRule rule = error_rule(r, v);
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

// The state's errors: the protocol's own and those the driver raised and cleared.
// Identical errors count once. Beyond `max` (0: no bound) the oldest protocol error
// of the most frequent type leaves, so one type never crowds out the others, and the
// oldest driver error leaves; the merged list keeps the newest `max`.
class ErrorLog {
 public:
  explicit ErrorLog(std::size_t max) : max_(max) {}

  void add(Error e);
  // Removes one protocol error identical to `e`; true if there was one.
  bool remove(const Error& e);
  // A new order or update: the protocol errors go.
  void clear() noexcept { protocol_.clear(); }
  // Puts `e` back after clear() (an error whose cause outlives the order), as it
  // was; once, as add() keeps it (remove() takes one copy).
  void keep(const Error& e) {
    for (const Error& x : protocol_)
      if (same_error(x, e)) return;
    protocol_.push_back(e);
  }

  // The driver's: false if an identical one is listed already.
  bool raise(const Error& e);
  // Removes the driver's errors of `type` (with exactly these references, if given);
  // true if any went.
  bool clear_driver(const std::string& type, const std::vector<ErrorReference>& refs);

  // The state's list: the protocol's, then the driver's, the oldest cut beyond max.
  std::vector<Error> all() const;

 private:
  std::size_t max_;
  std::vector<Error> protocol_;
  std::vector<Error> driver_;
};

}  // namespace mission_adapters::vda5050::detail
