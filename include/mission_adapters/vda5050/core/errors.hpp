#pragma once
// Errors the vehicle reports: building them, and the table of their types, levels
// and lifetimes by reason and protocol version.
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
// gives its errorType, level and lifetime per protocol version, so a version that
// names them otherwise changes only its column of the table.
enum class Refusal : std::uint8_t {
  unreadable,           // not a message of its topic, or a number that is not finite
  otherVehicle,         // the header names another vehicle or major version
  busy,                 // a new order while the last one is executed
  notHere,              // the first node is not where the vehicle stands
  staleUpdate,          // an orderUpdateId lower than the current one
  updateOfEnded,        // an update of an order ended by a failure or an emergency stop
  updateStart,          // an update that does not start at the decision point
  unknownAction,        // an action type the vehicle does not perform
  actionIdTwice,        // an actionId used twice
  fieldNotHonoured,     // an optional field the driver does not honour
  fieldOfOtherVersion,  // a field the configured version does not define
  takesNoOrders,        // the operating mode
  emergencyStop,        // an emergency stop is active
  instantIdTaken,       // an instant action whose actionId names an order action or another instant one
  instantUnknown,       // an instant action the vehicle cannot perform now or at all
  nothingToCancel,      // a cancelOrder without an order, or naming another order
  sameUpdateId,         // the current orderId and orderUpdateId with other content
  updateAfterCancel,    // an update of an order a cancelOrder ended
  newOrderNotZero,      // a new orderId whose orderUpdateId is not 0
  noRoute,              // a node the driver says it cannot reach
  unknownMap,           // a node on a map the vehicle does not have
  mapParameters,        // a map action without its parameters
  mapDuplicate,         // downloadMap of a map (mapId and mapVersion) already on the vehicle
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

// Until which event an error is reported (the "report duration" of the predefined
// error types). 2.x reports every error until an order is accepted.
enum class Lifetime : std::uint8_t {
  acceptedOrder,          // an order or an update is accepted
  acceptedInstantAction,  // an instant action is accepted
  modeAllowsOrders,       // the operating mode allows orders (or an order is accepted, which needs it)
  mapAction,              // a map instant action is accepted
  confirmation,           // the driver's confirmation comes (the safety net removes it); kept over orders
};

struct RefusalRule {
  const char* errorType;
  ErrorLevel level;
  Lifetime lifetime = Lifetime::acceptedOrder;
};

// One column per protocol version (ProtocolVersion's order: 2.0, 2.1, 3.0).
inline constexpr std::size_t kVersionColumns = 3;

struct ReasonRow {
  std::array<RefusalRule, kVersionColumns> byVersion;
};

// The table: a row per reason, in Refusal's order. 2.x: today's types, every error
// until an order is accepted. 3.0: the predefined error types of its table of error
// types with their level and report duration; a reason that table does not name has
// a type in its style (ACTION_FAILED, DRIVER_TIMEOUT, MAP_DOWNLOAD_FAILED, ...).
inline const std::array<ReasonRow, kReasons>& error_table() {
  constexpr ErrorLevel W = ErrorLevel::WARNING;
  constexpr ErrorLevel C = ErrorLevel::CRITICAL;
  constexpr ErrorLevel F = ErrorLevel::FATAL;
  constexpr Lifetime order = Lifetime::acceptedOrder;
  constexpr Lifetime instant = Lifetime::acceptedInstantAction;
  constexpr Lifetime mode = Lifetime::modeAllowsOrders;
  constexpr Lifetime map = Lifetime::mapAction;
  constexpr Lifetime confirmed = Lifetime::confirmation;
  // clang-format off
  //        2.0                          2.1                          3.0
  static constexpr std::array<ReasonRow, kReasons> rows = {{
      {{{{"validationError", W},      {"validationError", W},      {"VALIDATION_FAILURE", W, order}}}},             // unreadable
      {{{{"validationError", W},      {"validationError", W},      {"VALIDATION_FAILURE", W, order}}}},             // otherVehicle
      {{{{"orderUpdateError", W},     {"orderUpdateError", W},     {"OTHER_ORDER_ACTIVE", W, order}}}},             // busy
      {{{{"noRouteError", W},         {"noRouteError", W},         {"START_NODE_OUT_OF_RANGE", W, order}}}},        // notHere
      {{{{"orderUpdateError", W},     {"orderUpdateError", W},     {"OUTDATED_ORDER_UPDATE", W, order}}}},          // staleUpdate
      {{{{"orderUpdateError", W},     {"orderUpdateError", W},     {"INVALID_ORDER", W, order}}}},                  // updateOfEnded
      {{{{"orderUpdateError", W},     {"orderUpdateError", W},     {"INVALID_ORDER", W, order}}}},                  // updateStart
      {{{{"orderError", W},           {"orderError", W},           {"INVALID_ORDER_ACTION", W, order}}}},           // unknownAction
      {{{{"orderError", W},           {"orderError", W},           {"VALIDATION_FAILURE", W, order}}}},             // actionIdTwice
      {{{{"orderError", W},           {"orderError", W},           {"UNSUPPORTED_PARAMETER", C, order}}}},          // fieldNotHonoured
      {{{{"orderError", W},           {"orderError", W},           {"UNSUPPORTED_PARAMETER", C, order}}}},          // fieldOfOtherVersion
      {{{{"orderError", W},           {"orderError", W},           {"MOBILE_ROBOT_NOT_AVAILABLE", W, mode}}}},      // takesNoOrders
      {{{{"orderError", W},           {"orderError", W},           {"MOBILE_ROBOT_NOT_AVAILABLE", W, mode}}}},      // emergencyStop
      {{{{"instantActionError", W},   {"instantActionError", W},   {"INVALID_INSTANT_ACTION", W, instant}}}},       // instantIdTaken
      {{{{"instantActionError", W},   {"instantActionError", W},   {"INVALID_INSTANT_ACTION", W, instant}}}},       // instantUnknown
      {{{{"noOrderToCancel", W},      {"noOrderToCancel", W},      {"NO_ORDER_TO_CANCEL", W, order}}}},             // nothingToCancel
      {{{{"orderUpdateError", W},     {"orderUpdateError", W},     {"SAME_ORDER_UPDATE_ID", W, order}}}},           // sameUpdateId
      {{{{"orderUpdateError", W},     {"orderUpdateError", W},     {"ORDER_UPDATE_FOLLOWING_CANCEL", W, order}}}},  // updateAfterCancel
      {{{{"orderUpdateError", W},     {"orderUpdateError", W},     {"VALIDATION_FAILURE", W, order}}}},             // newOrderNotZero
      {{{{"noRouteError", W},         {"noRouteError", W},         {"NO_ROUTE_TO_TARGET", W, order}}}},             // noRoute
      {{{{"orderError", W},           {"orderError", W},           {"UNKNOWN_MAP_ID", W, order}}}},                 // unknownMap
      {{{{"validationError", W},      {"validationError", W},      {"INVALID_INSTANT_ACTION", W, instant}}}},       // mapParameters
      {{{{"mapDownloadError", W},     {"mapDownloadError", W},     {"DUPLICATE_MAP", W, map}}}},                    // mapDuplicate
      {{{{"navigationError", W},      {"navigationError", W},      {"NODE_UNREACHABLE", C, order}}}},               // driveFailed
      {{{{"actionError", W},          {"actionError", W},          {"ACTION_FAILED", W, order}}}},                  // actionFailed
      {{{{"instantActionError", W},   {"instantActionError", W},   {"INSTANT_ACTION_FAILED", W, instant}}}},        // instantFailed
      {{{{"driverError", F},          {"driverError", F},          {"DRIVER_ERROR", F, order}}}},                   // resumeFailed
      {{{{"driverError", F},          {"driverError", F},          {"DRIVER_ERROR", F, order}}}},                   // stopFailed
      {{{{"driverTimeoutError", F},   {"driverTimeoutError", F},   {"DRIVER_TIMEOUT", F, confirmed}}}},             // motionUnconfirmed
      {{{{"driverTimeoutError", W},   {"driverTimeoutError", W},   {"DRIVER_TIMEOUT", W, confirmed}}}},             // actionUnconfirmed
      {{{{"driverTimeoutError", F},   {"driverTimeoutError", F},   {"DRIVER_TIMEOUT", F, confirmed}}}},             // callStuck
      {{{{"mapDownloadError", W},     {"mapDownloadError", W},     {"MAP_DOWNLOAD_FAILED", W, map}}}},              // mapDownloadFailed
      {{{{"mapEnableError", W},       {"mapEnableError", W},       {"MAP_ENABLE_FAILED", W, map}}}},                // mapEnableFailed
      {{{{"mapDeleteError", W},       {"mapDeleteError", W},       {"MAP_DELETE_FAILED", W, map}}}},                // mapDeleteFailed
       {{{{"instantActionError", W},   {"instantActionError", W},   {"INSTANT_ACTION_STATES_FULL", W, instant}}}},   // instantStatesFull
       {{{{"instantActionError", W},   {"instantActionError", W},   {"INVALID_INSTANT_ACTION", W, instant}}}},       // instantBlocking
       {{{{"instantActionError", W},   {"instantActionError", W},   {"INVALID_INSTANT_ACTION", W, instant}}}},       // retryRefused
  }};
  // clang-format on
  return rows;
}

inline RefusalRule error_rule(Refusal r, ProtocolVersion v) {
  static_assert(kVersionColumns == static_cast<std::size_t>(ProtocolVersion::V3_0) + 1,
                "one column per version");
  return error_table()[static_cast<std::size_t>(r)].byVersion[static_cast<std::size_t>(v)];
}

// Whether a failed drive ends the order, per version. 2.x ends it; 3.0 keeps it
// (an error never ends the order there, whatever its level): the robot stands, the
// node and edge states stay, and a cancelOrder or an update decides.
inline constexpr std::array<bool, kVersionColumns> kFailedDriveEndsOrder{{true, true, false}};

inline bool failed_drive_ends_order(ProtocolVersion v) {
  return kFailedDriveEndsOrder[static_cast<std::size_t>(v)];
}

// The lifetime of an error of `type` under `v`: that of the reasons of its type (the
// table gives one type one lifetime per column); a type the table does not list is
// reported until an order is accepted.
inline Lifetime lifetime_of(const std::string& type, ProtocolVersion v) {
  for (const ReasonRow& row : error_table()) {
    const RefusalRule& rule = row.byVersion[static_cast<std::size_t>(v)];
    if (type == rule.errorType) return rule.lifetime;
  }
  return Lifetime::acceptedOrder;
}

// `e` as reason `r` gives it under `v`: its errorType and level from the table, its
// references and description kept.
inline Error retyped(Error e, Refusal r, ProtocolVersion v) {
  const RefusalRule rule = error_rule(r, v);
  e.errorType = rule.errorType;
  e.errorLevel = rule.level;
  return e;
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
//
// Each protocol error is reported until the event its type's lifetime names under
// the log's version (lifetime_of): clear_on(event) removes those it ends.
class ErrorLog {
 public:
  explicit ErrorLog(std::size_t max, ProtocolVersion version = ProtocolVersion::V2_0)
      : max_(max), version_(version) {}

  void add(Error e);
  // Removes one protocol error identical to `e`; true if there was one.
  bool remove(const Error& e);
  // The protocol errors `event` ends go (an accepted order also ends those waiting
  // for the mode to allow orders); true if any went.
  bool clear_on(Lifetime event);
  // Puts `e` back after clear_on() (an error whose cause outlives the order), as it
  // was; once, as add() keeps it (remove() takes one copy).
  void keep(const Error& e) {
    for (const Error& x : protocol_)
      if (same_error(x, e)) return;
    protocol_.push_back(e);
  }
  // How many errors were added so far, identical ones included.
  std::uint64_t added() const noexcept { return added_; }

  // The driver's: false if an identical one is listed already.
  bool raise(const Error& e);
  // Removes the driver's errors of `type` (with exactly these references, if given);
  // true if any went.
  bool clear_driver(const std::string& type, const std::vector<ErrorReference>& refs);

  // The state's list: the protocol's, then the driver's, the oldest cut beyond max.
  std::vector<Error> all() const;

 private:
  std::size_t max_;
  ProtocolVersion version_;
  std::uint64_t added_ = 0;
  std::vector<Error> protocol_;
  std::vector<Error> driver_;
};

}  // namespace mission_adapters::vda5050::detail
