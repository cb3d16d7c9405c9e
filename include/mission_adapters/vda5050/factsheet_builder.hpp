#pragma once
// The factsheet a vehicle publishes, built from what the vehicle enforces, what its
// driver declares and the site's file (factsheet_config.hpp). Pure functions.

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <initializer_list>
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
  std::size_t maxMessageLength = 0;  // 0: not stated
  bool logReport = false;            // the vehicle performs logReport itself
  const Json* siteFactsheet = nullptr;  // the site's file; null or a null value: none
  std::vector<std::string> ownInstantActions;  // the instant actions the vehicle performs itself
  std::vector<std::string> mapActions;         // 2.1: the map actions (enableMap also on nodes)
};

// The limits the vehicle enforces. Thread-safe; does not block.
inline Json factsheet_protocol_limits(const FactsheetInputs& in) {
  const double interval_s = static_cast<double>(in.stateInterval.count()) / 1000.0;
  Json limits =
      Json{{"maxStringLens", Json::object()},
           {"maxArrayLens", {{"state.errors", in.maxErrors}}},
           {"timing", {{"minOrderInterval", 0.0}, {"minStateInterval", 0.0}, {"defaultStateInterval", interval_s}}}};
  // Order actions are all kept; instant actions only up to the bound.
  limits["maxArrayLens"]["state.actionStates.instantActions"] = in.maxInstantActionStates;
  if (in.maxMessageLength != 0) limits["maxStringLens"]["msgLen"] = in.maxMessageLength;
  if (in.visualizationInterval.count() > 0)
    limits["timing"]["visualizationInterval"] = static_cast<double>(in.visualizationInterval.count()) / 1000.0;
  return limits;
}

// The optional order fields honoured and the actions performed: the driver's node
// and edge actions, the vehicle's instant actions and the driver's, with the
// driver's declarations (parameters, blocking types) where it gives them.
// Thread-safe; does not block.
inline Json factsheet_protocol_features(const FactsheetInputs& in, const DriverCapabilities& caps) {
  const bool v2_1 = in.protocol == ProtocolVersion::V2_1;
  Json optional = Json::array();
  for (const std::string& p : caps.optionalParameters) {
    if (!v2_1 && p == "order.edges.corridor") continue;  // 2.0 has no corridors
    optional.push_back({{"parameter", p}, {"support", "SUPPORTED"}});
  }
  std::vector<std::pair<std::string, std::vector<std::string>>> types;  // in listing order
  const auto add = [&](const std::string& t, std::initializer_list<const char*> scopes) {
    auto it = std::find_if(types.begin(), types.end(), [&](const auto& x) { return x.first == t; });
    if (it == types.end()) it = types.insert(types.end(), {t, {}});
    for (const char* sc : scopes)
      if (std::find(it->second.begin(), it->second.end(), sc) == it->second.end()) it->second.emplace_back(sc);
  };
  for (const std::string& t : caps.actionTypes) add(t, {"NODE", "EDGE"});
  for (const std::string& t : in.ownInstantActions) add(t, {"INSTANT"});
  add("initPosition", {"INSTANT"});
  if (in.logReport) add("logReport", {"INSTANT"});
  for (const std::string& t : caps.instantActionTypes) add(t, {"INSTANT"});
  if (v2_1) {
    for (const std::string& t : in.mapActions) {
      const ActionRule* r = action_rule(t);
      add(t, {"INSTANT"});
      if (r != nullptr && r->node) add(t, {"NODE"});
    }
  }
  const auto param = [](const char* key, const char* type, const char* what) {
    return Json{{"key", key}, {"valueDataType", type}, {"description", what}, {"isOptional", false}};
  };
  const Json own = Json::array(
      {{{"actionType", "initPosition"},
        {"actionDescription", "Resets the pose; refused while driving or executing an order."},
        {"actionParameters",
         {param("x", "FLOAT", "m"), param("y", "FLOAT", "m"), param("theta", "FLOAT", "rad"),
          param("mapId", "STRING", "map of the pose"), param("lastNodeId", "STRING", "node the vehicle is at")}}},
       {{"actionType", "logReport"},
        {"actionDescription", "Stores a log report; its name is the action's resultDescription."},
        {"actionParameters", {param("reason", "STRING", "why the report is wanted")}}}});
  Json actions = Json::array();
  for (const auto& [type, scopes] : types) {
    Json a = {{"actionType", type}};
    for (const Json& decl : caps.actionDeclarations)
      if (decl.is_object() && decl.value("actionType", "") == type) a = decl;
    for (const Json& decl : own)
      if (decl["actionType"] == type && !a.contains("actionParameters")) a.update(decl);
    if (!a.contains("actionScopes")) a["actionScopes"] = scopes;
    actions.push_back(std::move(a));
  }
  return Json{{"optionalParameters", optional}, {"agvActions", actions}};
}

// The factsheet without its header: the site's file with what the vehicle
// determines laid over it, or without a file a description from the driver's
// capabilities. Throws FactsheetError for a bad site file. Thread-safe; does not block.
inline Factsheet build_factsheet(const FactsheetInputs& in, const DriverCapabilities& caps) {
  const Json own = {{"protocolLimits", factsheet_protocol_limits(in)},
                    {"protocolFeatures", factsheet_protocol_features(in, caps)}};
  if (in.siteFactsheet != nullptr && in.siteFactsheet->is_object()) {
    Json merged = merge_factsheet(*in.siteFactsheet, own);
    // The header is the shell's; these fill its place for reading the record.
    merged.update(Json{{"headerId", 0u},
                       {"timestamp", "1970-01-01T00:00:00.00Z"},
                       {"version", version_string(in.protocol)},
                       {"manufacturer", in.manufacturer},
                       {"serialNumber", in.serialNumber}});
    return factsheet_from_json(merged);
  }
  Factsheet f;
  f.typeSpecification = Json{{"seriesName", caps.seriesName},
                             {"agvKinematic", "DIFF"},
                             {"agvClass", "CARRIER"},
                             {"maxLoadMass", 0},
                             {"localizationTypes", Json::array({"NATURAL"})},
                             {"navigationTypes", Json::array({"VIRTUAL_LINE_GUIDED"})}};
  f.physicalParameters = Json{{"speedMin", 0.0},
                              {"speedMax", caps.maxSpeed.value_or(1.0)},
                              {"accelerationMax", 0.5},
                              {"decelerationMax", 0.5},
                              {"heightMin", 0.0},
                              {"heightMax", caps.heightMax.value_or(0.0)},
                              {"width", caps.width.value_or(0.0)},
                              {"length", caps.length.value_or(0.0)}};
  f.protocolLimits = own["protocolLimits"];
  f.protocolFeatures = own["protocolFeatures"];
  return f;
}

}  // namespace mission_adapters::vda5050
