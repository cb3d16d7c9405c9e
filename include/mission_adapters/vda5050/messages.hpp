#pragma once
// VDA 5050 message records (2.0, 2.1, 3.0): the order and instant actions a vehicle
// receives, and the state, connection and factsheet it sends. The records hold the
// fields of every version under their 2.x names (a member 3.0 renamed keeps its 2.x
// field; one 3.0 added is a field of its own); version_rules.hpp says which version
// defines which field, codec/names.hpp how each version names it and spells its enum
// values (to_string and parse below are the record's own spelling). Plain values with deep
// copies; no lock, no behaviour. Field names are the standard's. Optional fields are std::optional; `extra`
// keeps members a record does not know, so a message read and written again keeps them. Nested structures the
// vehicle only passes through (trajectories, loads, factsheet geometry) are kept as JSON values.
//
// Reading and writing JSON is in codec.hpp.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace mission_adapters::vda5050 {

// The version a record's header starts with; write(message, version) writes the
// configured one instead (version_rules.hpp).
inline constexpr const char* PROTOCOL_VERSION = "2.0.0";

using Json = nlohmann::json;

// Values a later version added come after the others, so the 2.x values keep theirs
// (BlockingType's SINGLE and ActionStatus's RETRIABLE are 3.0's).
enum class BlockingType { NONE, SOFT, HARD, SINGLE };
enum class ActionStatus { WAITING, INITIALIZING, RUNNING, PAUSED, FINISHED, FAILED, RETRIABLE };
enum class OperatingMode { AUTOMATIC, SEMIAUTOMATIC, MANUAL, SERVICE, TEACHIN, STARTUP, INTERVENED };
enum class ErrorLevel { WARNING, FATAL, URGENT, CRITICAL };  // URGENT, CRITICAL: 3.0
enum class InfoLevel { INFO, DEBUG };
enum class EStop { AUTOACK, MANUAL, REMOTE, NONE };
enum class ConnectionState { ONLINE, OFFLINE, CONNECTIONBROKEN, HIBERNATING };
enum class OrientationType { GLOBAL, TANGENTIAL };
enum class CorridorRefPoint { KINEMATICCENTER, CONTOUR };  // 2.1
enum class MapStatus { ENABLED, DISABLED };                // 2.1
enum class ReleaseLossBehavior { STOP, RETURN };           // 3.0
// The factsheet's typeSpecification lists: enumerated by the 2.1 schema, example
// values in the text; writers use these names so both accept them.
enum class LocalizationType { NATURAL, REFLECTOR, RFID, DMC, SPOT, GRID };
enum class NavigationType { PHYSICAL_LINE_GUIDED, VIRTUAL_LINE_GUIDED, AUTONOMOUS };

// Every message starts with these five fields.
struct Header {
  std::uint32_t headerId = 0;
  std::string timestamp;  // ISO 8601 UTC, e.g. "2026-12-22T05:20:43.12Z"
  std::string version = PROTOCOL_VERSION;
  std::string manufacturer;
  std::string serialNumber;
};

// NOLINTNEXTLINE(bugprone-exception-escape): nlohmann::json moves are noexcept
struct ActionParameter {
  std::string key;
  Json value;  // array, boolean, number, string or object
};

struct Action {
  std::string actionType;
  std::string actionId;
  std::optional<std::string> actionDescription;
  BlockingType blockingType = BlockingType::NONE;
  std::vector<ActionParameter> actionParameters;
  bool hasActionParameters = false;  // the member was present (it is optional)
  Json extra = Json::object();
  std::optional<bool> retriable{};  // 3.0
};

// 3.0: the allowed deviation around a node as an ellipse: semi-major axis a (along
// theta) and semi-minor axis b (m), theta the major axis's angle from the map's x axis
// (rad; the text gives no range).
struct DeviationEllipse {
  double a = 0.0;
  double b = 0.0;
  double theta = 0.0;
};

struct NodePosition {
  double x = 0.0;
  double y = 0.0;
  std::optional<double> theta;
  std::optional<double> allowedDeviationXY;  // 2.x: a radius (m)
  std::optional<double> allowedDeviationTheta;
  std::string mapId;
  std::optional<std::string> mapDescription;
  Json extra = Json::object();
  std::optional<DeviationEllipse> allowedDeviationEllipse{};  // 3.0's allowedDeviationXY
};

struct Node {
  std::string nodeId;
  std::uint32_t sequenceId = 0;
  std::optional<std::string> nodeDescription;
  bool released = true;
  std::optional<NodePosition> nodePosition;
  std::vector<Action> actions;
  Json extra = Json::object();
};

// 2.1: how far the vehicle may leave the edge's trajectory to either side (m).
// Without corridorRefPoint the widths hold for the kinematic center.
struct Corridor {
  double leftWidth = 0.0;
  double rightWidth = 0.0;
  std::optional<CorridorRefPoint> corridorRefPoint;
  Json extra = Json::object();
  std::optional<bool> releaseRequired{};                     // 3.0
  std::optional<ReleaseLossBehavior> releaseLossBehavior{};  // 3.0
};

// maxSpeed, maxHeight and minHeight are 3.0's maximumSpeed, maximumMobileRobotHeight
// and minimumLoadHandlingDeviceHeight. A 3.0 edge names no nodes: reading one fills
// startNodeId and endNodeId from its neighbours in the order.
struct Edge {
  std::string edgeId;
  std::uint32_t sequenceId = 0;
  std::optional<std::string> edgeDescription;
  bool released = true;
  std::string startNodeId;
  std::string endNodeId;
  std::optional<double> maxSpeed;
  std::optional<double> maxHeight;
  std::optional<double> minHeight;
  std::optional<double> orientation;
  std::optional<OrientationType> orientationType;
  std::optional<std::string> direction;
  std::optional<bool> rotationAllowed;
  std::optional<double> maxRotationSpeed;
  std::optional<double> length;
  std::optional<Json> trajectory;  // NURBS: degree, knotVector, controlPoints
  std::vector<Action> actions;
  Json extra = Json::object();
  // Members added after 2.0 come last, with an initializer, so that brace lists
  // written for the 2.0 record stay complete.
  std::optional<Corridor> corridor{};                    // 2.1
  std::optional<bool> reachOrientationBeforeEntering{};  // 3.0
};

struct Order {
  Header header;
  std::string orderId;
  std::uint32_t orderUpdateId = 0;
  std::optional<std::string> zoneSetId;
  std::vector<Node> nodes;
  std::vector<Edge> edges;
  Json extra = Json::object();
  std::optional<std::string> orderDescription{};  // 3.0
};

struct InstantActions {
  Header header;
  std::vector<Action> actions;
  Json extra = Json::object();
};

struct NodeState {
  std::string nodeId;
  std::uint32_t sequenceId = 0;
  std::optional<std::string> nodeDescription;
  std::optional<NodePosition> nodePosition;
  bool released = true;
};

struct EdgeState {
  std::string edgeId;
  std::uint32_t sequenceId = 0;
  std::optional<std::string> edgeDescription;
  bool released = true;
  std::optional<Json> trajectory;
};

struct AgvPosition {
  double x = 0.0;
  double y = 0.0;
  double theta = 0.0;
  std::string mapId;
  std::optional<std::string> mapDescription;
  bool positionInitialized = false;  // 3.0: localized
  std::optional<double> localizationScore;
  std::optional<double> deviationRange;
};

struct Velocity {
  std::optional<double> vx;
  std::optional<double> vy;
  std::optional<double> omega;
};

struct ActionState {
  std::string actionId;
  std::optional<std::string> actionType;
  std::optional<std::string> actionDescription;
  ActionStatus actionStatus = ActionStatus::WAITING;
  std::optional<std::string> resultDescription;  // 3.0: actionResult
};

// 3.0's powerSupply: batteryCharge is its stateOfCharge, reach its range.
struct BatteryState {
  double batteryCharge = 100.0;
  std::optional<double> batteryVoltage;
  std::optional<double> batteryHealth;  // %, 0 to 100: an integer in 2.0, a number in 2.1
  bool charging = false;
  std::optional<double> reach;
  std::optional<double> batteryCurrent{};  // 3.0 (A)
};

struct ErrorReference {
  std::string referenceKey;
  std::string referenceValue;
};

struct Error {
  std::string errorType;
  std::vector<ErrorReference> errorReferences;
  std::optional<std::string> errorDescription;
  ErrorLevel errorLevel = ErrorLevel::WARNING;
  std::optional<std::string> errorHint{};  // 2.1
};

struct InfoReference {
  std::string referenceKey;
  std::string referenceValue;
};

struct Information {
  std::string infoType;
  std::vector<InfoReference> infoReferences;
  std::optional<std::string> infoDescription;
  InfoLevel infoLevel = InfoLevel::INFO;
};

// 2.1: one map version stored on the vehicle.
struct Map {
  std::string mapId;
  std::string mapVersion;
  MapStatus mapStatus = MapStatus::DISABLED;
  std::optional<std::string> mapDescription;
};

struct SafetyState {
  EStop eStop = EStop::NONE;  // 3.0: activeEmergencyStop (without AUTOACK)
  bool fieldViolation = false;
};

struct State {
  Header header;
  std::string orderId;
  std::uint32_t orderUpdateId = 0;
  std::optional<std::string> zoneSetId;
  std::string lastNodeId;
  std::uint32_t lastNodeSequenceId = 0;
  bool driving = false;
  std::optional<bool> paused;
  std::optional<bool> newBaseRequest;
  std::optional<double> distanceSinceLastNode;
  OperatingMode operatingMode = OperatingMode::AUTOMATIC;
  std::vector<NodeState> nodeStates;
  std::vector<EdgeState> edgeStates;
  std::optional<AgvPosition> agvPosition;
  std::optional<Velocity> velocity;
  std::optional<Json> loads;  // passed through as given by the driver
  std::vector<ActionState> actionStates;
  BatteryState batteryState;
  std::vector<Error> errors;
  std::vector<Information> information;
  bool hasInformation = false;  // the member was present (it is optional)
  SafetyState safetyState;
  Json extra = Json::object();
  std::vector<Map> maps{};  // 2.1
  bool hasMaps = false;     // the member was present or is to be written though empty
  // 3.0: the instant actions' states, which 2.x keeps in actionStates. Written (empty
  // too) for 3.0 only.
  std::vector<ActionState> instantActionStates{};
};

struct Connection {
  Header header;
  ConnectionState connectionState = ConnectionState::ONLINE;
  Json extra = Json::object();
};

// The factsheet's sections are kept as JSON objects with the 2.x member names (agvGeometry
// is 3.0's mobileRobotGeometry, vehicleConfig its mobileRobotConfiguration); the codec
// names the sections' members for the version it writes or reads. The vehicle fills
// them with what it supports.
struct Factsheet {
  Header header;
  Json typeSpecification = Json::object();
  Json physicalParameters = Json::object();
  Json protocolLimits = Json::object();
  Json protocolFeatures = Json::object();
  Json agvGeometry = Json::object();
  Json loadSpecification = Json::object();
  std::optional<Json> localizationParameters;  // 2.0 only
  Json extra = Json::object();
  std::optional<Json> vehicleConfig{};  // 2.1: versions[] {key, value}, network {...}
};

// Enum names as the standard spells them: to_string(v), and parse(s, out), which is
// false (out untouched) for a name outside the standard's list. Thread-safe; do not block.
namespace detail {

template <typename E>
struct EnumNames;

template <>
struct EnumNames<BlockingType> {
  static constexpr std::array<const char*, 4> names{"NONE", "SOFT", "HARD", "SINGLE"};
};
template <>
struct EnumNames<ActionStatus> {
  static constexpr std::array<const char*, 7> names{"WAITING",  "INITIALIZING", "RUNNING",  "PAUSED",
                                                    "FINISHED", "FAILED",       "RETRIABLE"};
};
template <>
struct EnumNames<OperatingMode> {
  static constexpr std::array<const char*, 7> names{"AUTOMATIC", "SEMIAUTOMATIC", "MANUAL",    "SERVICE",
                                                    "TEACHIN",   "STARTUP",       "INTERVENED"};
};
template <>
struct EnumNames<ErrorLevel> {
  static constexpr std::array<const char*, 4> names{"WARNING", "FATAL", "URGENT", "CRITICAL"};
};
template <>
struct EnumNames<InfoLevel> {
  static constexpr std::array<const char*, 2> names{"INFO", "DEBUG"};
};
template <>
struct EnumNames<EStop> {
  static constexpr std::array<const char*, 4> names{"AUTOACK", "MANUAL", "REMOTE", "NONE"};
};
template <>
struct EnumNames<ConnectionState> {
  static constexpr std::array<const char*, 4> names{"ONLINE", "OFFLINE", "CONNECTIONBROKEN", "HIBERNATING"};
};
template <>
struct EnumNames<OrientationType> {
  static constexpr std::array<const char*, 2> names{"GLOBAL", "TANGENTIAL"};
};
template <>
struct EnumNames<CorridorRefPoint> {
  static constexpr std::array<const char*, 2> names{"KINEMATICCENTER", "CONTOUR"};
};
template <>
struct EnumNames<MapStatus> {
  static constexpr std::array<const char*, 2> names{"ENABLED", "DISABLED"};
};
template <>
struct EnumNames<ReleaseLossBehavior> {
  static constexpr std::array<const char*, 2> names{"STOP", "RETURN"};
};
template <>
struct EnumNames<LocalizationType> {
  static constexpr std::array<const char*, 6> names{"NATURAL", "REFLECTOR", "RFID", "DMC", "SPOT", "GRID"};
};
template <>
struct EnumNames<NavigationType> {
  static constexpr std::array<const char*, 3> names{"PHYSICAL_LINE_GUIDED", "VIRTUAL_LINE_GUIDED",
                                                    "AUTONOMOUS"};
};

}  // namespace detail

template <typename E>
inline auto to_string(E v) noexcept -> decltype(detail::EnumNames<E>::names[0]) {
  return detail::EnumNames<E>::names[static_cast<std::size_t>(v)];
}

template <typename E>
inline auto parse(std::string_view s, E& out) noexcept -> decltype(detail::EnumNames<E>::names, true) {
  const auto& names = detail::EnumNames<E>::names;
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (s == names[i]) {
      out = static_cast<E>(i);
      return true;
    }
  }
  return false;
}

}  // namespace mission_adapters::vda5050
