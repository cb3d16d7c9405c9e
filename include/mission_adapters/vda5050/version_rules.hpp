#pragma once
// What differs between the protocol versions 2.0 and 2.1 that this layer speaks, as
// small tables a vehicle consults: the version it is configured with, the fields
// and action types one version defines and the other does not, and the few value
// rules that differ. The records (messages.hpp) hold the fields of both versions and
// the readers fill them whatever the configured version, so a vehicle sees every
// field a message carries and applies the optional-field rule to those its version
// does not define: honoured when the driver declares the capability named here,
// otherwise the order is rejected with orderError naming the field.
//
// Everything here is constant data and pure functions: thread-safe, non-blocking.

#include <array>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "mission_adapters/vda5050/messages.hpp"

namespace mission_adapters::vda5050 {

enum class ProtocolVersion { V2_0, V2_1 };

// "2.0.0" or "2.1.0": what a header written for this version carries.
constexpr const char* version_string(ProtocolVersion v) noexcept {
  return v == ProtocolVersion::V2_1 ? "2.1.0" : "2.0.0";
}

// The command-line form: "2.0" or "2.1" (the full "2.0.0" and "2.1.0" too); false,
// out untouched, for anything else.
inline bool parse_protocol_version(std::string_view s, ProtocolVersion& out) noexcept {
  if (s == "2.0" || s == "2.0.0") {
    out = ProtocolVersion::V2_0;
    return true;
  }
  if (s == "2.1" || s == "2.1.0") {
    out = ProtocolVersion::V2_1;
    return true;
  }
  return false;
}

// The minor version a header's "version" names, when it is one this layer knows:
// "2.0.x" is 2.0, "2.1.x" is 2.1; another 2.x (same major, read alike) gives nullopt.
inline std::optional<ProtocolVersion> minor_version_of(std::string_view version) noexcept {
  const auto is = [&](std::string_view prefix) {
    return version.size() > prefix.size() && version.compare(0, prefix.size(), prefix) == 0 &&
           version[prefix.size()] == '.';
  };
  if (is("2.0") || version == "2.0") return ProtocolVersion::V2_0;
  if (is("2.1") || version == "2.1") return ProtocolVersion::V2_1;
  return std::nullopt;
}

// A field that one version defines and the other does not. `path` names it the way
// an error reference does ("edges[].corridor"); `capability` is what a driver must
// declare to honour it in an order (nullptr: nothing, the field is the vehicle's
// own output).
struct FieldRule {
  const char* message;  // order, state, factsheet
  const char* path;
  bool in_2_0;
  bool in_2_1;
  const char* capability;
};

inline constexpr std::array<FieldRule, 5> kFieldRules{{
    {"order", "edges[].corridor", false, true, "corridor"},
    {"state", "maps", false, true, nullptr},
    {"state", "errors[].errorHint", false, true, nullptr},
    {"factsheet", "vehicleConfig", false, true, nullptr},
    {"factsheet", "localizationParameters", true, false, nullptr},
}};

// An action type one version predefines and the other does not, with its scopes.
struct ActionRule {
  const char* actionType;
  bool in_2_0;
  bool in_2_1;
  bool instant;
  bool node;
  bool edge;
};

inline constexpr std::array<ActionRule, 3> kActionRules{{
    {"downloadMap", false, true, true, false, false},
    {"enableMap", false, true, true, true, false},
    {"deleteMap", false, true, true, false, false},
}};

constexpr bool defines(ProtocolVersion v, const FieldRule& r) noexcept {
  return v == ProtocolVersion::V2_1 ? r.in_2_1 : r.in_2_0;
}
constexpr bool defines(ProtocolVersion v, const ActionRule& r) noexcept {
  return v == ProtocolVersion::V2_1 ? r.in_2_1 : r.in_2_0;
}

// The rule for an action type, or nullptr when both versions treat it alike (a type
// both predefine, or a vendor's own).
inline const ActionRule* action_rule(std::string_view actionType) noexcept {
  for (const ActionRule& r : kActionRules) {
    if (actionType == r.actionType) return &r;
  }
  return nullptr;
}

// The value rules that differ between the versions, as the readers and writers apply them.
struct ValueRules {
  bool trajectoryDegreeAtLeastOne;  // 2.1: trajectory.degree >= 1 (2.0 accepts 0)
  bool batteryHealthInteger;        // 2.0: an integer; 2.1: any number, both 0 to 100
};

constexpr ValueRules value_rules(ProtocolVersion v) noexcept {
  return v == ProtocolVersion::V2_1 ? ValueRules{true, false} : ValueRules{false, true};
}

// One field a message carries that the version does not define: `path` is where it
// is ("edges[2].corridor"), `rule` the table row.
struct FieldUse {
  std::string path;
  const FieldRule* rule = nullptr;
};

namespace detail {

inline const FieldRule& field_rule(std::string_view message, std::string_view path) {
  for (const FieldRule& r : kFieldRules) {
    if (message == r.message && path == r.path) return r;
  }
  return kFieldRules[0];  // unreachable for the names used below
}

}  // namespace detail

// The fields of these records that `v` does not define, in message order.
inline std::vector<FieldUse> fields_outside(const Order& o, ProtocolVersion v) {
  std::vector<FieldUse> out;
  const FieldRule& corridor = detail::field_rule("order", "edges[].corridor");
  if (defines(v, corridor)) return out;
  for (std::size_t i = 0; i < o.edges.size(); ++i) {
    if (o.edges[i].corridor) out.push_back({"edges[" + std::to_string(i) + "].corridor", &corridor});
  }
  return out;
}

inline std::vector<FieldUse> fields_outside(const State& s, ProtocolVersion v) {
  std::vector<FieldUse> out;
  const FieldRule& maps = detail::field_rule("state", "maps");
  const FieldRule& hint = detail::field_rule("state", "errors[].errorHint");
  if (!defines(v, maps) && (s.hasMaps || !s.maps.empty())) out.push_back({"maps", &maps});
  if (!defines(v, hint)) {
    for (std::size_t i = 0; i < s.errors.size(); ++i) {
      if (s.errors[i].errorHint) out.push_back({"errors[" + std::to_string(i) + "].errorHint", &hint});
    }
  }
  return out;
}

inline std::vector<FieldUse> fields_outside(const Factsheet& f, ProtocolVersion v) {
  std::vector<FieldUse> out;
  const FieldRule& config = detail::field_rule("factsheet", "vehicleConfig");
  const FieldRule& localization = detail::field_rule("factsheet", "localizationParameters");
  if (!defines(v, config) && f.vehicleConfig) out.push_back({"vehicleConfig", &config});
  if (!defines(v, localization) && f.localizationParameters)
    out.push_back({"localizationParameters", &localization});
  return out;
}

}  // namespace mission_adapters::vda5050
