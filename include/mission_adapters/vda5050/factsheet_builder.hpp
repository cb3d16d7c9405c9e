#pragma once
// The factsheet a vehicle publishes, built from what the vehicle enforces, what its
// driver declares and the site's file (factsheet_config.hpp). Pure functions.

#include <algorithm>
#include <array>
#include <chrono>
#include <cstddef>
#include <initializer_list>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "mission_adapters/vda5050/codec.hpp"
#include "mission_adapters/vda5050/driver.hpp"
#include "mission_adapters/vda5050/factsheet_config.hpp"
#include "mission_adapters/vda5050/messages.hpp"
#include "mission_adapters/vda5050/version_rules.hpp"

namespace mission_adapters::vda5050 {

// The vehicle's settings a factsheet states (a view of VehicleConfig).
struct FactsheetInputs {
  std::string manufacturer;
  std::string serialNumber;
  ProtocolVersion protocol = ProtocolVersion::V2_0;
  std::chrono::milliseconds stateInterval{30000};
  std::chrono::milliseconds visualizationInterval{0};
  std::size_t maxErrors = 0;
  std::size_t maxInstantActionStates = 0;
  std::size_t maxMessageLength = 0;            // 0: not stated
  bool logReport = false;                      // the vehicle performs logReport itself
  const Json* siteFactsheet = nullptr;         // the site's file; null or a null value: none
  std::vector<std::string> ownInstantActions;  // the instant actions the vehicle performs itself
  std::vector<std::string> mapActions;         // 2.1: the map actions (enableMap also on nodes)
};

// A line for the log at start about the published factsheet.
struct FactsheetNote {
  enum class Level { info, warning };
  Level level = Level::info;
  std::string text;
};

namespace detail {

// What the driver declares of the robot, in the factsheet's layout (the two
// sections, with only the declared members).
inline Json declared_description(const DriverCapabilities& c) {
  Json type = Json::object();
  Json physical = Json::object();
  const auto number = [](Json& into, const char* key, const std::optional<double>& v) {
    if (v) into[key] = *v;
  };
  if (c.agvKinematic) type["agvKinematic"] = *c.agvKinematic;
  if (c.agvClass) type["agvClass"] = *c.agvClass;
  number(type, "maxLoadMass", c.maxLoadMass);
  if (c.localizationTypes) type["localizationTypes"] = *c.localizationTypes;
  if (c.navigationTypes) type["navigationTypes"] = *c.navigationTypes;
  number(physical, "speedMin", c.speedMin);
  number(physical, "speedMax", c.maxSpeed);
  number(physical, "accelerationMax", c.accelerationMax);
  number(physical, "decelerationMax", c.decelerationMax);
  number(physical, "heightMin", c.heightMin);
  number(physical, "heightMax", c.heightMax);
  number(physical, "width", c.width);
  number(physical, "length", c.length);
  return Json{{"typeSpecification", type}, {"physicalParameters", physical}};
}

// A member of the two description sections the layout requires, and the neutral
// value published when neither the driver nor a site file gives it.
struct RequiredMember {
  const char* section;
  const char* key;
  Json neutral;
  Columns in;  // the versions that require it
};

inline bool required_in(const RequiredMember& m, ProtocolVersion v) { return defines(v, m.in); }

inline const std::vector<RequiredMember>& required_description_members() {
  static const std::vector<RequiredMember> members = {
      {"typeSpecification", "agvKinematic", "DIFF", {true, true, true}},
      {"typeSpecification", "agvClass", "CARRIER", {true, true, true}},
      {"typeSpecification", "maxLoadMass", 0.0, {true, true, true}},
      {"typeSpecification", "localizationTypes", Json::array(), {true, true, true}},
      {"typeSpecification", "navigationTypes", Json::array(), {true, true, true}},
      {"physicalParameters", "speedMin", 0.0, {true, true, true}},
      {"physicalParameters", "speedMax", 1.0, {true, true, true}},
      {"physicalParameters", "accelerationMax", 0.5, {true, true, true}},
      {"physicalParameters", "decelerationMax", 0.5, {true, true, true}},
      {"physicalParameters", "heightMin", 0.0, {true, false, true}},
      {"physicalParameters", "heightMax", 0.0, {true, true, true}},
      {"physicalParameters", "width", 0.0, {true, true, true}},
      {"physicalParameters", "length", 0.0, {true, true, true}}};
  return members;
}

inline bool same_value(const Json& a, const Json& b) {
  if (a.is_number() && b.is_number()) return a.get<double>() == b.get<double>();
  return a == b;
}

// An optional order field ("order.edges.maxSpeed") as `v` names it
// ("order.edges.maximumSpeed" for 3.0), or nullopt when `v` does not define it.
inline std::optional<std::string> optional_parameter_in(const std::string& parameter, ProtocolVersion v) {
  const auto dotted = [](const char* path) {
    std::string s = std::string("order.") + path;
    for (std::size_t at = s.find("[]"); at != std::string::npos; at = s.find("[]")) s.erase(at, 2);
    return s;
  };
  for (const FieldRule& r : kFieldRules) {
    if (!same(r.message, "order") || dotted(r.path) != parameter || defines(v, r)) continue;
    for (const FieldRule& next : kFieldRules) {
      if (same(next.message, "order") && same(next.former, r.path) && defines(v, next))
        return dotted(next.path);
    }
    return std::nullopt;
  }
  return parameter;
}

// A predefined action type as `v` names it: the type itself, or the one taking its
// place in `v` (an ActionRule `v` lacks whose successor it has).
inline std::string action_type_in(const std::string& type, ProtocolVersion v) {
  const ActionRule* r = action_rule(type);
  if (r == nullptr || defines(v, *r)) return type;
  // The version tables pair initPosition with 3.0's initializePosition.
  static constexpr std::array<std::pair<const char*, const char*>, 1> kRenamed{
      {{"initPosition", "initializePosition"}}};
  for (const auto& [from, to] : kRenamed) {
    const ActionRule* next = action_rule(to);
    if (type == from && next != nullptr && defines(v, *next)) return to;
  }
  return type;
}

// The layout a site's factsheet file is written in, per version: its own for 2.0 and
// 2.1, 2.1's for 3.0 (the 3.0 writer renames it).
inline constexpr std::array<ProtocolVersion, kVersionCount> kSiteLayout{
    {ProtocolVersion::V2_0, ProtocolVersion::V2_1, ProtocolVersion::V2_1}};

// The value rules a site's file (in the records' names) is merged under: 2.0's for
// 2.x as before, 3.0's for 3.0 (its open kinematics and class, its minimum height).
inline constexpr std::array<FactsheetVersion, kVersionCount> kSiteChecks{
    {FactsheetVersion::v2_0, FactsheetVersion::v2_0, FactsheetVersion::v3_0}};

inline bool has_site(const FactsheetInputs& in) {
  return in.siteFactsheet != nullptr && in.siteFactsheet->is_object();
}

// Without a site file: the driver's declarations, the neutral values where the
// layout requires a member nobody declared.
inline Json description_without_site(const FactsheetInputs& in, const DriverCapabilities& caps) {
  Json out = declared_description(caps);
  out["typeSpecification"]["seriesName"] = caps.seriesName;
  for (const RequiredMember& m : required_description_members()) {
    if (!required_in(m, in.protocol)) continue;
    if (!out[m.section].contains(m.key)) out[m.section][m.key] = m.neutral;
  }
  if (defines(in.protocol, field_rule("factsheet", "typeSpecification.supportedZones")))
    out["typeSpecification"]["supportedZones"] = Json::array();  // no zones are honoured yet
  return out;
}

}  // namespace detail

// What to log at start about the factsheet `build_factsheet` makes: with a site file,
// a warning for each member where the driver's declaration (which is published)
// differs from the file's; without one, each member the layout requires that was
// published with its neutral value because nobody declared it. Thread-safe; does not block.
inline std::vector<FactsheetNote> factsheet_notes(const FactsheetInputs& in, const DriverCapabilities& caps) {
  std::vector<FactsheetNote> notes;
  const Json declared = detail::declared_description(caps);
  // A member as the site file names it (3.0: its 3.0 name).
  const auto named = [&](const std::string& path) {
    return in.protocol == ProtocolVersion::V3_0 ? detail::path_in_3_0(path) : path;
  };
  if (detail::has_site(in)) {
    const Json& site = *in.siteFactsheet;
    for (const char* section : {"typeSpecification", "physicalParameters"}) {
      if (!site.contains(section) || !site[section].is_object()) continue;
      for (auto it = declared[section].begin(); it != declared[section].end(); ++it) {
        const Json& file = site[section];
        if (!file.contains(it.key()) || detail::same_value(file[it.key()], it.value())) continue;
        notes.push_back({FactsheetNote::Level::warning,
                         named(std::string(section) + "." + it.key()) + ": the driver declares " +
                             it.value().dump() + ", the site file states " + file[it.key()].dump() +
                             "; the driver's value is published"});
      }
    }
    return notes;
  }
  for (const detail::RequiredMember& m : detail::required_description_members()) {
    if (!detail::required_in(m, in.protocol)) continue;
    if (declared[m.section].contains(m.key)) continue;
    notes.push_back({FactsheetNote::Level::info, named(std::string(m.section) + "." + m.key) +
                                                     ": declared by neither the driver nor a site file; "
                                                     "published as the default " +
                                                     m.neutral.dump()});
  }
  return notes;
}

// The limits the vehicle enforces. Thread-safe; does not block.
inline Json factsheet_protocol_limits(const FactsheetInputs& in) {
  const double interval_s = static_cast<double>(in.stateInterval.count()) / 1000.0;
  Json limits =
      Json{{"maxStringLens", Json::object()},
           {"maxArrayLens", {{"state.errors", in.maxErrors}}},
           {"timing",
            {{"minOrderInterval", 0.0}, {"minStateInterval", 0.0}, {"defaultStateInterval", interval_s}}}};
  // Order actions are all kept; instant actions only up to the bound (3.0 keeps them
  // in instantActionStates).
  const bool own_list = defines(in.protocol, detail::field_rule("state", "instantActionStates"));
  limits["maxArrayLens"][own_list ? "state.instantActionStates" : "state.actionStates.instantActions"] =
      in.maxInstantActionStates;
  if (in.maxMessageLength != 0) limits["maxStringLens"]["msgLen"] = in.maxMessageLength;
  if (in.visualizationInterval.count() > 0)
    limits["timing"]["visualizationInterval"] =
        static_cast<double>(in.visualizationInterval.count()) / 1000.0;
  return limits;
}

// The optional order fields honoured and the actions performed: the driver's node
// and edge actions, the vehicle's instant actions and the driver's, with the
// driver's declarations (parameters, blocking types) where it gives them.
// Thread-safe; does not block.
inline Json factsheet_protocol_features(const FactsheetInputs& in, const DriverCapabilities& caps) {
  Json optional = Json::array();
  for (const std::string& p : caps.optionalParameters) {
    const std::optional<std::string> named = detail::optional_parameter_in(p, in.protocol);
    if (named) optional.push_back({{"parameter", *named}, {"support", "SUPPORTED"}});
  }
  // The vehicle's own initPosition under the version's name (3.0: initializePosition).
  const std::string init = detail::action_type_in("initPosition", in.protocol);
  std::vector<std::pair<std::string, std::vector<std::string>>> types;  // in listing order
  const auto add = [&](const std::string& t, std::initializer_list<const char*> scopes) {
    auto it = std::find_if(types.begin(), types.end(), [&](const auto& x) { return x.first == t; });
    if (it == types.end()) it = types.insert(types.end(), {t, {}});
    for (const char* sc : scopes)
      if (std::find(it->second.begin(), it->second.end(), sc) == it->second.end())
        it->second.emplace_back(sc);
  };
  for (const std::string& t : caps.actionTypes) add(t, {"NODE", "EDGE"});
  for (const std::string& t : in.ownInstantActions) add(t, {"INSTANT"});
  add(init, {"INSTANT"});
  if (in.logReport) add("logReport", {"INSTANT"});
  for (const std::string& t : caps.instantActionTypes) add(t, {"INSTANT"});
  for (const std::string& t : in.mapActions) {
    const ActionRule* r = action_rule(t);
    if (r == nullptr || !defines(in.protocol, *r)) continue;  // 2.0 has no map actions
    add(t, {"INSTANT"});
    if (r->node) add(t, {"NODE"});
  }
  // A real number's valueDataType: 2.x's FLOAT, which 3.0 calls NUMBER.
  static constexpr std::array<const char*, kVersionCount> kNumberType{{"FLOAT", "FLOAT", "NUMBER"}};
  const char* number = kNumberType[column(in.protocol)];
  const auto param = [](const char* key, const char* type, const char* what) {
    return Json{{"key", key}, {"valueDataType", type}, {"description", what}, {"isOptional", false}};
  };
  const Json own =
      Json::array({{{"actionType", init},
                    {"actionDescription", "Resets the pose; refused while driving or executing an order."},
                    {"actionParameters",
                     {param("x", number, "m"), param("y", number, "m"), param("theta", number, "rad"),
                      param("mapId", "STRING", "map of the pose"),
                      param("lastNodeId", "STRING", "node the vehicle is at")}}},
                   {{"actionType", "logReport"},
                    {"actionDescription", "Stores a log report; its name is the action's resultDescription."},
                    {"actionParameters", {param("reason", "STRING", "why the report is wanted")}}}});
  const bool pause_and_cancel = defines(
      in.protocol, detail::field_rule("factsheet", "protocolFeatures.mobileRobotActions[].pauseAllowed"));
  Json actions = Json::array();
  for (const auto& [type, scopes] : types) {
    Json a = {{"actionType", type}};
    for (const Json& decl : caps.actionDeclarations)
      if (decl.is_object() && decl.value("actionType", "") == type) a = decl;
    for (const Json& decl : own)
      if (decl["actionType"] == type && !a.contains("actionParameters")) a.update(decl);
    if (!a.contains("actionScopes")) a["actionScopes"] = scopes;
    if (pause_and_cancel) {
      const auto listed = [](const std::vector<std::string>& of, const std::string& t) {
        return std::find(of.begin(), of.end(), t) != of.end();
      };
      a["pauseAllowed"] = listed(caps.pausableActionTypes, type);
      a["cancelAllowed"] = listed(caps.cancellableActionTypes, type);
    }
    actions.push_back(std::move(a));
  }
  return Json{{"optionalParameters", optional}, {"agvActions", actions}};
}

// The factsheet without its header: the site's file with what the vehicle
// determines and what the driver declares laid over it, or without a file the
// driver's declarations (neutral values where the layout requires a member nobody
// declared, see factsheet_notes). Throws FactsheetError for a bad site file.
// Thread-safe; does not block.
inline Factsheet build_factsheet(const FactsheetInputs& in, const DriverCapabilities& caps) {
  Json own = {{"protocolLimits", factsheet_protocol_limits(in)},
              {"protocolFeatures", factsheet_protocol_features(in, caps)}};
  if (detail::has_site(in)) {
    own.update(detail::declared_description(caps));
    Json merged = merge_factsheet(*in.siteFactsheet, own, detail::kSiteChecks[column(in.protocol)]);
    // The header is the shell's; these fill its place for reading the record. The
    // file and the record have the 2.x layout; the writer names it for 3.0.
    const ProtocolVersion layout = detail::kSiteLayout[column(in.protocol)];
    merged.update(Json{{"headerId", 0u},
                       {"timestamp", "1970-01-01T00:00:00.00Z"},
                       {"version", version_string(layout)},
                       {"manufacturer", in.manufacturer},
                       {"serialNumber", in.serialNumber}});
    return factsheet_from_json(merged, layout);
  }
  Json description = detail::description_without_site(in, caps);
  Factsheet f;
  f.typeSpecification = std::move(description["typeSpecification"]);
  f.physicalParameters = std::move(description["physicalParameters"]);
  f.protocolLimits = own["protocolLimits"];
  f.protocolFeatures = own["protocolFeatures"];
  return f;
}

}  // namespace mission_adapters::vda5050
