#pragma once
// What differs between the protocol versions this layer knows (2.0, 2.1, 3.0), as
// tables with one column per version that a vehicle, the readers and the writers
// consult: the fields, enum values, action types and messages one version defines
// and another does not, and the few value rules that differ. A field every version
// defines alike is not listed. The records (messages.hpp) hold the fields of every
// version under their 2.x names; the 2.x readers fill the 2.0 and 2.1 fields whatever
// the configured 2.x version, so a vehicle sees
// every field a message carries and applies the optional-field rule to those its
// version does not define: honoured when the driver declares the capability named
// here, otherwise the order is rejected with orderError naming the field.
//
// Adding a version adds an enumerator, a kVersions row and a column to each table.
// A vehicle speaks each `selectable` row; 3.0 behaviour not built yet is refused at
// the door (core/acceptance.hpp).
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

// The column order of every table below.
enum class ProtocolVersion { V2_0, V2_1, V3_0 };

inline constexpr std::size_t kVersionCount = 3;

constexpr std::size_t column(ProtocolVersion v) noexcept { return static_cast<std::size_t>(v); }

// One row per version: its names and whether this layer speaks it yet.
struct VersionInfo {
  ProtocolVersion version;
  const char* name;    // "2.1": the command-line form and the minor a header names
  const char* header;  // "2.1.0": what a header written for it carries
  const char* major;   // "v2": the topic level
  bool selectable;     // parse_protocol_version and minor_version_of return it
};

inline constexpr std::array<VersionInfo, kVersionCount> kVersions{{
    {ProtocolVersion::V2_0, "2.0", "2.0.0", "v2", true},
    {ProtocolVersion::V2_1, "2.1", "2.1.0", "v2", true},
    {ProtocolVersion::V3_0, "3.0", "3.0.0", "v3", true},
}};

constexpr const VersionInfo& version_info(ProtocolVersion v) noexcept { return kVersions[column(v)]; }

// "2.0.0", "2.1.0" or "3.0.0": what a header written for this version carries.
constexpr const char* version_string(ProtocolVersion v) noexcept { return version_info(v).header; }

// The command-line form of a selectable version: "2.0", "2.1" or "3.0" (the full
// "2.0.0" and so on too); false, out untouched, for anything else.
inline bool parse_protocol_version(std::string_view s, ProtocolVersion& out) noexcept {
  for (const VersionInfo& info : kVersions) {
    if (info.selectable && (s == info.name || s == info.header)) {
      out = info.version;
      return true;
    }
  }
  return false;
}

// The selectable version a header's "version" names: "2.0.x" is 2.0, "2.1.x" is 2.1;
// another minor (read alike within its major) gives nullopt.
inline std::optional<ProtocolVersion> minor_version_of(std::string_view version) noexcept {
  for (const VersionInfo& info : kVersions) {
    const std::string_view name = info.name;
    if (!info.selectable || version.compare(0, name.size(), name) != 0) continue;
    if (version.size() == name.size() || version[name.size()] == '.') return info.version;
  }
  return std::nullopt;
}

// Which versions define a row: one flag per version, in ProtocolVersion order.
using Columns = std::array<bool, kVersionCount>;

// A message (a topic) that not every version has.
struct MessageRule {
  const char* message;
  Columns in;
};

// clang-format off
inline constexpr std::array<MessageRule, 2> kMessageRules{{
    {"responses", {false, false, true}},
    {"zoneSet", {false, false, true}},
}};
// clang-format on

// A field that one version defines and another does not. `path` names it the way an
// error reference does ("edges[].corridor"); `capability` is what a driver must
// declare to honour it in an order (nullptr: none, e.g. the vehicle's own output);
// `former` is the path of the field it takes the place of in earlier versions
// (nullptr: new).
struct FieldRule {
  const char* message;  // order, instantActions, state, factsheet, visualization
  const char* path;
  Columns in;
  const char* capability;
  const char* former;
};

// The first five rows are those fields_outside checks the records against.
// clang-format off
inline constexpr std::array<FieldRule, 148> kFieldRules{{
    // message, path, {2.0, 2.1, 3.0}, capability, former
    {"order", "edges[].corridor", {false, true, true}, "corridor", nullptr},
    {"state", "maps", {false, true, true}, nullptr, nullptr},
    {"state", "errors[].errorHint", {false, true, true}, nullptr, nullptr},
    {"factsheet", "vehicleConfig", {false, true, false}, nullptr, nullptr},
    {"factsheet", "localizationParameters", {true, false, false}, nullptr, nullptr},
    // order
    {"order", "zoneSetId", {true, true, false}, nullptr, nullptr},
    {"order", "orderDescription", {false, false, true}, nullptr, nullptr},
    {"order", "nodes[].nodeDescription", {true, true, false}, nullptr, nullptr},
    {"order", "nodes[].nodeDescriptor", {false, false, true}, nullptr, "nodes[].nodeDescription"},
    {"order", "nodes[].nodePosition.mapDescription", {true, true, false}, nullptr, nullptr},
    {"order", "nodes[].nodePosition.allowedDeviationXY.a", {false, false, true}, nullptr, nullptr},
    {"order", "nodes[].nodePosition.allowedDeviationXY.b", {false, false, true}, nullptr, nullptr},
    {"order", "nodes[].nodePosition.allowedDeviationXY.theta", {false, false, true}, nullptr, nullptr},
    {"order", "nodes[].actions[].actionDescription", {true, true, false}, nullptr, nullptr},
    {"order", "nodes[].actions[].actionDescriptor", {false, false, true}, nullptr, "nodes[].actions[].actionDescription"},
    {"order", "nodes[].actions[].retriable", {false, false, true}, nullptr, nullptr},
    {"order", "edges[].edgeDescription", {true, true, false}, nullptr, nullptr},
    {"order", "edges[].edgeDescriptor", {false, false, true}, nullptr, "edges[].edgeDescription"},
    {"order", "edges[].startNodeId", {true, true, false}, nullptr, nullptr},
    {"order", "edges[].endNodeId", {true, true, false}, nullptr, nullptr},
    {"order", "edges[].maxSpeed", {true, true, false}, nullptr, nullptr},
    {"order", "edges[].maximumSpeed", {false, false, true}, nullptr, "edges[].maxSpeed"},
    {"order", "edges[].maxHeight", {true, true, false}, nullptr, nullptr},
    {"order", "edges[].maximumMobileRobotHeight", {false, false, true}, nullptr, "edges[].maxHeight"},
    {"order", "edges[].minHeight", {true, true, false}, nullptr, nullptr},
    {"order", "edges[].minimumLoadHandlingDeviceHeight", {false, false, true}, nullptr, "edges[].minHeight"},
    {"order", "edges[].rotationAllowed", {true, true, false}, nullptr, nullptr},
    {"order", "edges[].reachOrientationBeforeEntering", {false, false, true}, nullptr, nullptr},
    {"order", "edges[].corridor.corridorRefPoint", {false, true, false}, nullptr, nullptr},
    {"order", "edges[].corridor.corridorReferencePoint", {false, false, true}, nullptr, "edges[].corridor.corridorRefPoint"},
    {"order", "edges[].corridor.releaseRequired", {false, false, true}, nullptr, nullptr},
    {"order", "edges[].corridor.releaseLossBehavior", {false, false, true}, nullptr, nullptr},
    {"order", "edges[].actions[].actionDescription", {true, true, false}, nullptr, nullptr},
    {"order", "edges[].actions[].actionDescriptor", {false, false, true}, nullptr, "edges[].actions[].actionDescription"},
    {"order", "edges[].actions[].retriable", {false, false, true}, nullptr, nullptr},
    // instantActions
    {"instantActions", "actions[].actionDescription", {true, true, false}, nullptr, nullptr},
    {"instantActions", "actions[].actionDescriptor", {false, false, true}, nullptr, "actions[].actionDescription"},
    // state
    {"state", "maps[].mapDescription", {false, true, false}, nullptr, nullptr},
    {"state", "maps[].mapDescriptor", {false, false, true}, nullptr, "maps[].mapDescription"},
    {"state", "zoneSetId", {true, true, false}, nullptr, nullptr},
    {"state", "zoneSets", {false, false, true}, nullptr, nullptr},
    {"state", "nodeStates[].nodeDescription", {true, true, false}, nullptr, nullptr},
    {"state", "nodeStates[].nodeDescriptor", {false, false, true}, nullptr, "nodeStates[].nodeDescription"},
    {"state", "nodeStates[].nodePosition.allowedDeviationXY", {true, false, false}, nullptr, nullptr},
    {"state", "nodeStates[].nodePosition.allowedDeviationTheta", {true, false, false}, nullptr, nullptr},
    {"state", "nodeStates[].nodePosition.mapDescription", {true, false, false}, nullptr, nullptr},
    {"state", "edgeStates[].edgeDescription", {true, true, false}, nullptr, nullptr},
    {"state", "edgeStates[].edgeDescriptor", {false, false, true}, nullptr, "edgeStates[].edgeDescription"},
    {"state", "agvPosition", {true, true, false}, nullptr, nullptr},
    {"state", "agvPosition.positionInitialized", {true, true, false}, nullptr, nullptr},
    {"state", "agvPosition.mapDescription", {true, true, false}, nullptr, nullptr},
    {"state", "mobileRobotPosition", {false, false, true}, nullptr, "agvPosition"},
    {"state", "mobileRobotPosition.localized", {false, false, true}, nullptr, "agvPosition.positionInitialized"},
    {"state", "plannedPath", {false, false, true}, nullptr, nullptr},
    {"state", "intermediatePath", {false, false, true}, nullptr, nullptr},
    {"state", "zoneRequests", {false, false, true}, nullptr, nullptr},
    {"state", "edgeRequests", {false, false, true}, nullptr, nullptr},
    {"state", "actionStates[].actionDescription", {true, true, false}, nullptr, nullptr},
    {"state", "actionStates[].actionDescriptor", {false, false, true}, nullptr, "actionStates[].actionDescription"},
    {"state", "actionStates[].resultDescription", {true, true, false}, nullptr, nullptr},
    {"state", "actionStates[].actionResult", {false, false, true}, nullptr, "actionStates[].resultDescription"},
    {"state", "instantActionStates", {false, false, true}, nullptr, nullptr},
    {"state", "zoneActionStates", {false, false, true}, nullptr, nullptr},
    {"state", "batteryState", {true, true, false}, nullptr, nullptr},
    {"state", "batteryState.batteryCharge", {true, true, false}, nullptr, nullptr},
    {"state", "batteryState.reach", {true, true, false}, nullptr, nullptr},
    {"state", "powerSupply", {false, false, true}, nullptr, "batteryState"},
    {"state", "powerSupply.stateOfCharge", {false, false, true}, nullptr, "batteryState.batteryCharge"},
    {"state", "powerSupply.range", {false, false, true}, nullptr, "batteryState.reach"},
    {"state", "powerSupply.batteryCurrent", {false, false, true}, nullptr, nullptr},
    {"state", "errors[].errorDescriptionTranslations", {false, false, true}, nullptr, nullptr},
    {"state", "errors[].errorHintTranslations", {false, false, true}, nullptr, nullptr},
    {"state", "information[].infoDescription", {true, true, false}, nullptr, nullptr},
    {"state", "information[].infoDescriptor", {false, false, true}, nullptr, "information[].infoDescription"},
    {"state", "safetyState.eStop", {true, true, false}, nullptr, nullptr},
    {"state", "safetyState.activeEmergencyStop", {false, false, true}, nullptr, "safetyState.eStop"},
    // factsheet
    {"factsheet", "mobileRobotConfiguration", {false, false, true}, nullptr, "vehicleConfig"},
    {"factsheet", "agvGeometry", {true, true, false}, nullptr, nullptr},
    {"factsheet", "mobileRobotGeometry", {false, false, true}, nullptr, "agvGeometry"},
    {"factsheet", "typeSpecification.supportedZones", {false, false, true}, nullptr, nullptr},
    {"factsheet", "protocolFeatures.agvActions", {true, true, false}, nullptr, nullptr},
    {"factsheet", "protocolFeatures.mobileRobotActions", {false, false, true}, nullptr, "protocolFeatures.agvActions"},
    {"factsheet", "protocolFeatures.mobileRobotActions[].pauseAllowed", {false, false, true}, nullptr, nullptr},
    {"factsheet", "protocolFeatures.mobileRobotActions[].cancelAllowed", {false, false, true}, nullptr, nullptr},
    {"factsheet", "typeSpecification.agvKinematic", {true, true, false}, nullptr, nullptr},
    {"factsheet", "typeSpecification.mobileRobotKinematics", {false, false, true}, nullptr, "typeSpecification.agvKinematic"},
    {"factsheet", "typeSpecification.agvClass", {true, true, false}, nullptr, nullptr},
    {"factsheet", "typeSpecification.mobileRobotClass", {false, false, true}, nullptr, "typeSpecification.agvClass"},
    {"factsheet", "typeSpecification.maxLoadMass", {true, true, false}, nullptr, nullptr},
    {"factsheet", "typeSpecification.maximumLoadMass", {false, false, true}, nullptr, "typeSpecification.maxLoadMass"},
    {"factsheet", "physicalParameters.speedMin", {true, true, false}, nullptr, nullptr},
    {"factsheet", "physicalParameters.minimumSpeed", {false, false, true}, nullptr, "physicalParameters.speedMin"},
    {"factsheet", "physicalParameters.speedMax", {true, true, false}, nullptr, nullptr},
    {"factsheet", "physicalParameters.maximumSpeed", {false, false, true}, nullptr, "physicalParameters.speedMax"},
    {"factsheet", "physicalParameters.accelerationMax", {true, true, false}, nullptr, nullptr},
    {"factsheet", "physicalParameters.maximumAcceleration", {false, false, true}, nullptr, "physicalParameters.accelerationMax"},
    {"factsheet", "physicalParameters.decelerationMax", {true, true, false}, nullptr, nullptr},
    {"factsheet", "physicalParameters.maximumDeceleration", {false, false, true}, nullptr, "physicalParameters.decelerationMax"},
    {"factsheet", "physicalParameters.heightMin", {true, true, false}, nullptr, nullptr},
    {"factsheet", "physicalParameters.minimumHeight", {false, false, true}, nullptr, "physicalParameters.heightMin"},
    {"factsheet", "physicalParameters.heightMax", {true, true, false}, nullptr, nullptr},
    {"factsheet", "physicalParameters.maximumHeight", {false, false, true}, nullptr, "physicalParameters.heightMax"},
    {"factsheet", "protocolLimits.maxStringLens", {true, true, false}, nullptr, nullptr},
    {"factsheet", "protocolLimits.maxStringLens.msgLen", {true, true, false}, nullptr, nullptr},
    {"factsheet", "protocolLimits.maximumStringLengths.maximumMessageLength", {false, false, true}, nullptr, "protocolLimits.maxStringLens.msgLen"},
    {"factsheet", "protocolLimits.maxStringLens.topicSerialLen", {true, true, false}, nullptr, nullptr},
    {"factsheet", "protocolLimits.maximumStringLengths.maximumTopicSerialLength", {false, false, true}, nullptr, "protocolLimits.maxStringLens.topicSerialLen"},
    {"factsheet", "protocolLimits.maxStringLens.topicElemLen", {true, true, false}, nullptr, nullptr},
    {"factsheet", "protocolLimits.maximumStringLengths.maximumTopicElementLength", {false, false, true}, nullptr, "protocolLimits.maxStringLens.topicElemLen"},
    {"factsheet", "protocolLimits.maxStringLens.idLen", {true, true, false}, nullptr, nullptr},
    {"factsheet", "protocolLimits.maximumStringLengths.maximumIdLength", {false, false, true}, nullptr, "protocolLimits.maxStringLens.idLen"},
    {"factsheet", "protocolLimits.maxStringLens.enumLen", {true, true, false}, nullptr, nullptr},
    {"factsheet", "protocolLimits.maxStringLens.loadIdLen", {true, true, false}, nullptr, nullptr},
    {"factsheet", "protocolLimits.maximumStringLengths.maximumLoadIdLength", {false, false, true}, nullptr, "protocolLimits.maxStringLens.loadIdLen"},
    {"factsheet", "protocolLimits.maximumStringLengths", {false, false, true}, nullptr, "protocolLimits.maxStringLens"},
    {"factsheet", "protocolLimits.maxArrayLens", {true, true, false}, nullptr, nullptr},
    {"factsheet", "protocolLimits.maximumArrayLengths", {false, false, true}, nullptr, "protocolLimits.maxArrayLens"},
    {"factsheet", "protocolLimits.timing.minOrderInterval", {true, true, false}, nullptr, nullptr},
    {"factsheet", "protocolLimits.timing.minimumOrderInterval", {false, false, true}, nullptr, "protocolLimits.timing.minOrderInterval"},
    {"factsheet", "protocolLimits.timing.minStateInterval", {true, true, false}, nullptr, nullptr},
    {"factsheet", "protocolLimits.timing.minimumStateInterval", {false, false, true}, nullptr, "protocolLimits.timing.minStateInterval"},
    {"factsheet", "loadSpecification.loadSets[].maxWeight", {true, true, false}, nullptr, nullptr},
    {"factsheet", "loadSpecification.loadSets[].maximumWeight", {false, false, true}, nullptr, "loadSpecification.loadSets[].maxWeight"},
    {"factsheet", "loadSpecification.loadSets[].minLoadhandlingHeight", {true, true, false}, nullptr, nullptr},
    {"factsheet", "loadSpecification.loadSets[].minimumLoadhandlingHeight", {false, false, true}, nullptr, "loadSpecification.loadSets[].minLoadhandlingHeight"},
    {"factsheet", "loadSpecification.loadSets[].maxLoadhandlingHeight", {true, true, false}, nullptr, nullptr},
    {"factsheet", "loadSpecification.loadSets[].maximumLoadhandlingHeight", {false, false, true}, nullptr, "loadSpecification.loadSets[].maxLoadhandlingHeight"},
    {"factsheet", "loadSpecification.loadSets[].minLoadhandlingDepth", {true, true, false}, nullptr, nullptr},
    {"factsheet", "loadSpecification.loadSets[].minimumLoadhandlingDepth", {false, false, true}, nullptr, "loadSpecification.loadSets[].minLoadhandlingDepth"},
    {"factsheet", "loadSpecification.loadSets[].maxLoadhandlingDepth", {true, true, false}, nullptr, nullptr},
    {"factsheet", "loadSpecification.loadSets[].maximumLoadhandlingDepth", {false, false, true}, nullptr, "loadSpecification.loadSets[].maxLoadhandlingDepth"},
    {"factsheet", "loadSpecification.loadSets[].minLoadhandlingTilt", {true, true, false}, nullptr, nullptr},
    {"factsheet", "loadSpecification.loadSets[].minimumLoadhandlingTilt", {false, false, true}, nullptr, "loadSpecification.loadSets[].minLoadhandlingTilt"},
    {"factsheet", "loadSpecification.loadSets[].maxLoadhandlingTilt", {true, true, false}, nullptr, nullptr},
    {"factsheet", "loadSpecification.loadSets[].maximumLoadhandlingTilt", {false, false, true}, nullptr, "loadSpecification.loadSets[].maxLoadhandlingTilt"},
    {"factsheet", "loadSpecification.loadSets[].agvSpeedLimit", {true, true, false}, nullptr, nullptr},
    {"factsheet", "loadSpecification.loadSets[].maximumSpeed", {false, false, true}, nullptr, "loadSpecification.loadSets[].agvSpeedLimit"},
    {"factsheet", "loadSpecification.loadSets[].agvAccelerationLimit", {true, true, false}, nullptr, nullptr},
    {"factsheet", "loadSpecification.loadSets[].maximumAcceleration", {false, false, true}, nullptr, "loadSpecification.loadSets[].agvAccelerationLimit"},
    {"factsheet", "loadSpecification.loadSets[].agvDecelerationLimit", {true, true, false}, nullptr, nullptr},
    {"factsheet", "loadSpecification.loadSets[].maximumDeceleration", {false, false, true}, nullptr, "loadSpecification.loadSets[].agvDecelerationLimit"},
    {"factsheet", "physicalParameters.minimumAngularSpeed", {false, false, true}, nullptr, nullptr},
    {"factsheet", "physicalParameters.maximumAngularSpeed", {false, false, true}, nullptr, nullptr},
    // visualization
    {"visualization", "agvPosition", {true, true, false}, nullptr, nullptr},
    {"visualization", "mobileRobotPosition", {false, false, true}, nullptr, "agvPosition"},
    {"visualization", "referenceStateHeaderId", {false, false, true}, nullptr, nullptr},
    {"visualization", "plannedPath", {false, false, true}, nullptr, nullptr},
    {"visualization", "intermediatePath", {false, false, true}, nullptr, nullptr},
}};
// clang-format on

// One value of an enumerated field, and the versions whose text lists it. Every value
// of each path listed is here, also those all versions share, so a column reads as
// that version's whole enumeration. Where a schema and its text disagree the column
// follows the text (docs/vda5050.md lists the cases).
struct EnumRule {
  const char* message;
  const char* path;
  const char* value;
  Columns in;
};

// clang-format off
inline constexpr std::array<EnumRule, 56> kEnumRules{{
    {"order", "nodes[].actions[].blockingType", "NONE", {true, true, true}},
    {"order", "nodes[].actions[].blockingType", "SOFT", {true, true, true}},
    {"order", "nodes[].actions[].blockingType", "SINGLE", {false, false, true}},
    {"order", "nodes[].actions[].blockingType", "HARD", {true, true, true}},
    {"order", "edges[].actions[].blockingType", "NONE", {true, true, true}},
    {"order", "edges[].actions[].blockingType", "SOFT", {true, true, true}},
    {"order", "edges[].actions[].blockingType", "SINGLE", {false, false, true}},
    {"order", "edges[].actions[].blockingType", "HARD", {true, true, true}},
    {"order", "edges[].orientationType", "GLOBAL", {true, true, true}},
    {"order", "edges[].orientationType", "TANGENTIAL", {true, true, true}},
    {"order", "edges[].corridor.corridorRefPoint", "KINEMATICCENTER", {false, true, false}},
    {"order", "edges[].corridor.corridorRefPoint", "CONTOUR", {false, true, false}},
    {"order", "edges[].corridor.corridorReferencePoint", "KINEMATIC_CENTER", {false, false, true}},
    {"order", "edges[].corridor.corridorReferencePoint", "CONTOUR", {false, false, true}},
    {"order", "edges[].corridor.releaseLossBehavior", "STOP", {false, false, true}},
    {"order", "edges[].corridor.releaseLossBehavior", "RETURN", {false, false, true}},
    {"instantActions", "actions[].blockingType", "NONE", {true, true, true}},
    {"instantActions", "actions[].blockingType", "SOFT", {true, true, false}},
    {"instantActions", "actions[].blockingType", "HARD", {true, true, false}},
    {"state", "operatingMode", "STARTUP", {false, false, true}},
    {"state", "operatingMode", "AUTOMATIC", {true, true, true}},
    {"state", "operatingMode", "SEMIAUTOMATIC", {true, true, true}},
    {"state", "operatingMode", "INTERVENED", {false, false, true}},
    {"state", "operatingMode", "MANUAL", {true, true, true}},
    {"state", "operatingMode", "SERVICE", {true, true, true}},
    {"state", "operatingMode", "TEACHIN", {true, true, false}},
    {"state", "operatingMode", "TEACH_IN", {false, false, true}},
    {"state", "actionStates[].actionStatus", "WAITING", {true, true, true}},
    {"state", "actionStates[].actionStatus", "INITIALIZING", {true, true, true}},
    {"state", "actionStates[].actionStatus", "RUNNING", {true, true, true}},
    {"state", "actionStates[].actionStatus", "PAUSED", {true, true, true}},
    {"state", "actionStates[].actionStatus", "RETRIABLE", {false, false, true}},
    {"state", "actionStates[].actionStatus", "FINISHED", {true, true, true}},
    {"state", "actionStates[].actionStatus", "FAILED", {true, true, true}},
    {"state", "errors[].errorLevel", "WARNING", {true, true, true}},
    {"state", "errors[].errorLevel", "URGENT", {false, false, true}},
    {"state", "errors[].errorLevel", "CRITICAL", {false, false, true}},
    {"state", "errors[].errorLevel", "FATAL", {true, true, true}},
    {"state", "safetyState.eStop", "AUTOACK", {true, true, false}},
    {"state", "safetyState.eStop", "MANUAL", {true, true, false}},
    {"state", "safetyState.eStop", "REMOTE", {true, true, false}},
    {"state", "safetyState.eStop", "NONE", {true, true, false}},
    {"state", "safetyState.activeEmergencyStop", "MANUAL", {false, false, true}},
    {"state", "safetyState.activeEmergencyStop", "REMOTE", {false, false, true}},
    {"state", "safetyState.activeEmergencyStop", "NONE", {false, false, true}},
    {"state", "maps[].mapStatus", "ENABLED", {false, true, true}},
    {"state", "maps[].mapStatus", "DISABLED", {false, true, true}},
    {"connection", "connectionState", "ONLINE", {true, true, true}},
    {"connection", "connectionState", "OFFLINE", {true, true, true}},
    {"connection", "connectionState", "CONNECTIONBROKEN", {true, true, false}},
    {"connection", "connectionState", "CONNECTION_BROKEN", {false, false, true}},
    {"connection", "connectionState", "HIBERNATING", {false, false, true}},
    {"responses", "responses[].grantType", "GRANTED", {false, false, true}},
    {"responses", "responses[].grantType", "QUEUED", {false, false, true}},
    {"responses", "responses[].grantType", "REVOKED", {false, false, true}},
    {"responses", "responses[].grantType", "REJECTED", {false, false, true}},
}};
// clang-format on

// An action type one version predefines and another does not, with its scopes (the
// same in each version that has it).
struct ActionRule {
  const char* actionType;
  Columns in;
  bool instant;
  bool node;
  bool edge;
};

// clang-format off
inline constexpr std::array<ActionRule, 17> kActionRules{{
    {"downloadMap", {false, true, true}, true, false, false},
    {"enableMap", {false, true, true}, true, true, false},
    {"deleteMap", {false, true, true}, true, false, false},
    {"initPosition", {true, true, false}, true, true, false},
    {"initializePosition", {false, false, true}, true, true, false},
    {"startHibernation", {false, false, true}, true, false, false},
    {"stopHibernation", {false, false, true}, true, false, false},
    {"shutdown", {false, false, true}, true, false, false},
    {"downloadZoneSet", {false, false, true}, true, false, false},
    {"enableZoneSet", {false, false, true}, true, true, false},
    {"deleteZoneSet", {false, false, true}, true, false, false},
    {"clearInstantActions", {false, false, true}, true, true, false},
    {"clearZoneActions", {false, false, true}, true, true, false},
    {"trigger", {false, false, true}, true, false, false},
    {"retry", {false, false, true}, true, false, false},
    {"skipRetry", {false, false, true}, true, false, false},
    {"updateCertificate", {false, false, true}, true, false, false},
}};
// clang-format on

namespace detail {

constexpr bool same(const char* a, const char* b) noexcept {
  if (a == nullptr || b == nullptr) return a == b;
  while (*a != '\0' && *a == *b) {
    ++a;
    ++b;
  }
  return *a == *b;
}

// Every row filled (a std::array zero-fills rows left out), and every `former` names
// a row of the same message that no version defines together with its successor.
constexpr bool field_rules_well_formed() noexcept {
  for (const FieldRule& r : kFieldRules) {
    if (r.message == nullptr || r.path == nullptr) return false;
    if (r.former == nullptr) continue;
    bool found = false;
    for (const FieldRule& f : kFieldRules) {
      if (!same(f.message, r.message) || !same(f.path, r.former)) continue;
      found = true;
      for (std::size_t c = 0; c < kVersionCount; ++c) {
        if (f.in[c] && r.in[c]) return false;
      }
    }
    if (!found) return false;
  }
  return true;
}

constexpr bool enum_rules_well_formed() noexcept {
  std::size_t filled = 0;
  for (const EnumRule& r : kEnumRules)
    filled += r.message != nullptr && r.path != nullptr && r.value != nullptr;
  return filled == kEnumRules.size();
}

constexpr bool action_rules_well_formed() noexcept {
  std::size_t filled = 0;
  for (const ActionRule& r : kActionRules) filled += r.actionType != nullptr;
  return filled == kActionRules.size();
}

}  // namespace detail

static_assert(detail::field_rules_well_formed(), "kFieldRules: an empty row or a bad former path");
static_assert(detail::enum_rules_well_formed(), "kEnumRules: an empty row");
static_assert(detail::action_rules_well_formed(), "kActionRules: an empty row");

// Whether the version defines a row.
constexpr bool defines(ProtocolVersion v, const Columns& in) noexcept { return in[column(v)]; }
constexpr bool defines(ProtocolVersion v, const MessageRule& r) noexcept { return defines(v, r.in); }
constexpr bool defines(ProtocolVersion v, const FieldRule& r) noexcept { return defines(v, r.in); }
constexpr bool defines(ProtocolVersion v, const EnumRule& r) noexcept { return defines(v, r.in); }
constexpr bool defines(ProtocolVersion v, const ActionRule& r) noexcept { return defines(v, r.in); }

// The row of `path` in `message`, or nullptr when no row lists it (every version
// defines the field alike).
constexpr const FieldRule* find_field_rule(const char* message, const char* path) noexcept {
  for (const FieldRule& r : kFieldRules) {
    if (detail::same(r.message, message) && detail::same(r.path, path)) return &r;
  }
  return nullptr;
}

// The row `v` defines in the place of the field at `path` of `message` (the row whose
// `former` it is), or nullptr when `v` keeps the field as it is or drops it.
constexpr const FieldRule* successor_in(ProtocolVersion v, const char* message, const char* path) noexcept {
  for (const FieldRule& r : kFieldRules) {
    if (r.former != nullptr && defines(v, r) && detail::same(r.message, message) &&
        detail::same(r.former, path))
      return &r;
  }
  return nullptr;
}

// The rule for an action type, or nullptr when every version treats it alike (a type
// all predefine, or a vendor's own).
inline const ActionRule* action_rule(std::string_view actionType) noexcept {
  for (const ActionRule& r : kActionRules) {
    if (actionType == r.actionType) return &r;
  }
  return nullptr;
}

// Whether `v` lists `value` for the enumerated field at `path` of `message`; nullopt
// when the table does not list that path (every version has the same values, or the
// field is not enumerated).
inline std::optional<bool> enum_defines(ProtocolVersion v, std::string_view message, std::string_view path,
                                        std::string_view value) noexcept {
  bool listed = false;
  for (const EnumRule& r : kEnumRules) {
    if (message != r.message || path != r.path) continue;
    listed = true;
    if (value == r.value) return defines(v, r);
  }
  if (listed) return false;
  return std::nullopt;
}

// The value rules that differ between the versions, as the readers and writers apply them.
struct ValueRules {
  bool trajectoryDegreeAtLeastOne;  // 2.1, 3.0: trajectory.degree >= 1 (2.0 accepts 0)
  bool batteryHealthInteger;        // 2.0: an integer; 2.1, 3.0: any number, all 0 to 100
  bool deviationEllipse;            // 3.0: allowedDeviationXY is {a, b, theta}, 2.x: a radius
  bool trajectoryShapeOptional;     // 3.0: an order's trajectory may leave out degree and knotVector
  int timestampFractionDigits;      // 2.x: "...:ss.ssZ"; 3.0: "...:ss.sssZ"
};

// clang-format off
inline constexpr std::array<ValueRules, kVersionCount> kValueRules{{
    {false, true, false, false, 2},
    {true, false, false, false, 2},
    {true, false, true, true, 3},
}};
// clang-format on

constexpr ValueRules value_rules(ProtocolVersion v) noexcept { return kValueRules[column(v)]; }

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
