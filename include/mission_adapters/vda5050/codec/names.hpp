#pragma once
// The member names the readers and writers use, one column per protocol version.
//
// Each member the codec knows is a row: its 2.x name and, where version_rules.hpp
// lists the field, the (message, path) of that field's row. A version's name of the
// member is the last segment of the row that takes its place in that version (the
// row whose `former` it is), else the 2.x name; whether a version writes the member
// comes from the same rows. A member renamed in a later version is thus a row of
// kFieldRules, not an edit of every reader and writer.
//
// Besides the version columns there is the record's own column: 2.x names, every
// member written (what to_json(record) and write(record) give).
//
// Everything here is constant data: thread-safe, non-blocking.

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "mission_adapters/vda5050/version_rules.hpp"

namespace mission_adapters::vda5050 {

// Members by the record part that holds them; a name the standard uses in two places
// alike is one member (x, y, mapId, sequenceId, ...).
// clang-format off
enum class Member : std::uint8_t {
  // header
  headerId, timestamp, version, manufacturer, serialNumber,
  // order, state
  orderId, orderUpdateId, zoneSetId, nodes, edges,
  // nodes, nodeStates
  nodeId, sequenceId, nodeDescription, released, nodePosition, actions,
  // nodePosition, agvPosition, controlPoints
  x, y, theta, allowedDeviationXY, allowedDeviationTheta, mapId, mapDescription,
  // actions, actionParameters, versions
  actionType, actionId, actionDescription, blockingType, actionParameters, key, value,
  // edges, edgeStates
  edgeId, edgeDescription, startNodeId, endNodeId, maxSpeed, maxHeight, minHeight, orientation,
  orientationType, direction, rotationAllowed, maxRotationSpeed, length, trajectory, corridor,
  // trajectory
  degree, knotVector, controlPoints, weight,
  // corridor
  leftWidth, rightWidth, corridorRefPoint,
  // state
  lastNodeId, lastNodeSequenceId, driving, paused, newBaseRequest, distanceSinceLastNode, operatingMode,
  nodeStates, edgeStates, agvPosition, velocity, loads, actionStates, batteryState, errors, information,
  safetyState, maps,
  // agvPosition
  agvMapDescription, positionInitialized, localizationScore, deviationRange,
  // velocity
  vx, vy, omega,
  // actionStates
  actionStatus, resultDescription,
  // batteryState
  batteryCharge, batteryVoltage, batteryHealth, charging, reach,
  // errors, information
  errorType, errorReferences, errorDescription, errorLevel, errorHint, referenceKey, referenceValue,
  infoType, infoReferences, infoDescription, infoLevel,
  // safetyState
  eStop, fieldViolation,
  // maps
  mapVersion, mapStatus, mapsMapDescription,
  // connection
  connectionState,
  // factsheet
  typeSpecification, physicalParameters, protocolLimits, protocolFeatures, agvGeometry, loadSpecification,
  localizationParameters, vehicleConfig, versions, network, dnsServers, ntpServers, localIpAddress, netmask,
  defaultGateway,
  // added by 3.0: order, allowedDeviationXY's ellipse, actions, edges, corridor, state, visualization
  orderDescription, a, b, retriable, reachOrientationBeforeEntering, releaseRequired, releaseLossBehavior,
  batteryCurrent, instantActionStates, referenceStateHeaderId,
};
// clang-format on

inline constexpr std::size_t kMemberCount = static_cast<std::size_t>(Member::referenceStateHeaderId) + 1;

constexpr std::size_t index(Member m) noexcept { return static_cast<std::size_t>(m); }

// One member: its 2.x name and the field row that decides it per version (nullptr:
// every version names and writes it alike).
struct MemberRow {
  Member member;
  const char* name;
  const char* message;
  const char* path;
};

// clang-format off
inline constexpr std::array<MemberRow, kMemberCount> kMemberRows{{
    {Member::headerId, "headerId", nullptr, nullptr},
    {Member::timestamp, "timestamp", nullptr, nullptr},
    {Member::version, "version", nullptr, nullptr},
    {Member::manufacturer, "manufacturer", nullptr, nullptr},
    {Member::serialNumber, "serialNumber", nullptr, nullptr},
    {Member::orderId, "orderId", nullptr, nullptr},
    {Member::orderUpdateId, "orderUpdateId", nullptr, nullptr},
    {Member::zoneSetId, "zoneSetId", "order", "zoneSetId"},
    {Member::nodes, "nodes", nullptr, nullptr},
    {Member::edges, "edges", nullptr, nullptr},
    {Member::nodeId, "nodeId", nullptr, nullptr},
    {Member::sequenceId, "sequenceId", nullptr, nullptr},
    {Member::nodeDescription, "nodeDescription", "order", "nodes[].nodeDescription"},
    {Member::released, "released", nullptr, nullptr},
    {Member::nodePosition, "nodePosition", nullptr, nullptr},
    {Member::actions, "actions", nullptr, nullptr},
    {Member::x, "x", nullptr, nullptr},
    {Member::y, "y", nullptr, nullptr},
    {Member::theta, "theta", nullptr, nullptr},
    {Member::allowedDeviationXY, "allowedDeviationXY", nullptr, nullptr},
    {Member::allowedDeviationTheta, "allowedDeviationTheta", nullptr, nullptr},
    {Member::mapId, "mapId", nullptr, nullptr},
    {Member::mapDescription, "mapDescription", "order", "nodes[].nodePosition.mapDescription"},
    {Member::actionType, "actionType", nullptr, nullptr},
    {Member::actionId, "actionId", nullptr, nullptr},
    {Member::actionDescription, "actionDescription", "order", "nodes[].actions[].actionDescription"},
    {Member::blockingType, "blockingType", nullptr, nullptr},
    {Member::actionParameters, "actionParameters", nullptr, nullptr},
    {Member::key, "key", nullptr, nullptr},
    {Member::value, "value", nullptr, nullptr},
    {Member::edgeId, "edgeId", nullptr, nullptr},
    {Member::edgeDescription, "edgeDescription", "order", "edges[].edgeDescription"},
    {Member::startNodeId, "startNodeId", "order", "edges[].startNodeId"},
    {Member::endNodeId, "endNodeId", "order", "edges[].endNodeId"},
    {Member::maxSpeed, "maxSpeed", "order", "edges[].maxSpeed"},
    {Member::maxHeight, "maxHeight", "order", "edges[].maxHeight"},
    {Member::minHeight, "minHeight", "order", "edges[].minHeight"},
    {Member::orientation, "orientation", nullptr, nullptr},
    {Member::orientationType, "orientationType", nullptr, nullptr},
    {Member::direction, "direction", nullptr, nullptr},
    {Member::rotationAllowed, "rotationAllowed", "order", "edges[].rotationAllowed"},
    {Member::maxRotationSpeed, "maxRotationSpeed", nullptr, nullptr},
    {Member::length, "length", nullptr, nullptr},
    {Member::trajectory, "trajectory", nullptr, nullptr},
    {Member::corridor, "corridor", "order", "edges[].corridor"},
    {Member::degree, "degree", nullptr, nullptr},
    {Member::knotVector, "knotVector", nullptr, nullptr},
    {Member::controlPoints, "controlPoints", nullptr, nullptr},
    {Member::weight, "weight", nullptr, nullptr},
    {Member::leftWidth, "leftWidth", nullptr, nullptr},
    {Member::rightWidth, "rightWidth", nullptr, nullptr},
    {Member::corridorRefPoint, "corridorRefPoint", "order", "edges[].corridor.corridorRefPoint"},
    {Member::lastNodeId, "lastNodeId", nullptr, nullptr},
    {Member::lastNodeSequenceId, "lastNodeSequenceId", nullptr, nullptr},
    {Member::driving, "driving", nullptr, nullptr},
    {Member::paused, "paused", nullptr, nullptr},
    {Member::newBaseRequest, "newBaseRequest", nullptr, nullptr},
    {Member::distanceSinceLastNode, "distanceSinceLastNode", nullptr, nullptr},
    {Member::operatingMode, "operatingMode", nullptr, nullptr},
    {Member::nodeStates, "nodeStates", nullptr, nullptr},
    {Member::edgeStates, "edgeStates", nullptr, nullptr},
    {Member::agvPosition, "agvPosition", "state", "agvPosition"},
    {Member::velocity, "velocity", nullptr, nullptr},
    {Member::loads, "loads", nullptr, nullptr},
    {Member::actionStates, "actionStates", nullptr, nullptr},
    {Member::batteryState, "batteryState", "state", "batteryState"},
    {Member::errors, "errors", nullptr, nullptr},
    {Member::information, "information", nullptr, nullptr},
    {Member::safetyState, "safetyState", nullptr, nullptr},
    {Member::maps, "maps", "state", "maps"},
    {Member::agvMapDescription, "mapDescription", "state", "agvPosition.mapDescription"},
    {Member::positionInitialized, "positionInitialized", "state", "agvPosition.positionInitialized"},
    {Member::localizationScore, "localizationScore", nullptr, nullptr},
    {Member::deviationRange, "deviationRange", nullptr, nullptr},
    {Member::vx, "vx", nullptr, nullptr},
    {Member::vy, "vy", nullptr, nullptr},
    {Member::omega, "omega", nullptr, nullptr},
    {Member::actionStatus, "actionStatus", nullptr, nullptr},
    {Member::resultDescription, "resultDescription", "state", "actionStates[].resultDescription"},
    {Member::batteryCharge, "batteryCharge", "state", "batteryState.batteryCharge"},
    {Member::batteryVoltage, "batteryVoltage", nullptr, nullptr},
    {Member::batteryHealth, "batteryHealth", nullptr, nullptr},
    {Member::charging, "charging", nullptr, nullptr},
    {Member::reach, "reach", "state", "batteryState.reach"},
    {Member::errorType, "errorType", nullptr, nullptr},
    {Member::errorReferences, "errorReferences", nullptr, nullptr},
    {Member::errorDescription, "errorDescription", nullptr, nullptr},
    {Member::errorLevel, "errorLevel", nullptr, nullptr},
    {Member::errorHint, "errorHint", "state", "errors[].errorHint"},
    {Member::referenceKey, "referenceKey", nullptr, nullptr},
    {Member::referenceValue, "referenceValue", nullptr, nullptr},
    {Member::infoType, "infoType", nullptr, nullptr},
    {Member::infoReferences, "infoReferences", nullptr, nullptr},
    {Member::infoDescription, "infoDescription", "state", "information[].infoDescription"},
    {Member::infoLevel, "infoLevel", nullptr, nullptr},
    {Member::eStop, "eStop", "state", "safetyState.eStop"},
    {Member::fieldViolation, "fieldViolation", nullptr, nullptr},
    {Member::mapVersion, "mapVersion", nullptr, nullptr},
    {Member::mapStatus, "mapStatus", nullptr, nullptr},
    {Member::mapsMapDescription, "mapDescription", "state", "maps[].mapDescription"},
    {Member::connectionState, "connectionState", nullptr, nullptr},
    {Member::typeSpecification, "typeSpecification", nullptr, nullptr},
    {Member::physicalParameters, "physicalParameters", nullptr, nullptr},
    {Member::protocolLimits, "protocolLimits", nullptr, nullptr},
    {Member::protocolFeatures, "protocolFeatures", nullptr, nullptr},
    {Member::agvGeometry, "agvGeometry", "factsheet", "agvGeometry"},
    {Member::loadSpecification, "loadSpecification", nullptr, nullptr},
    {Member::localizationParameters, "localizationParameters", "factsheet", "localizationParameters"},
    {Member::vehicleConfig, "vehicleConfig", "factsheet", "vehicleConfig"},
    {Member::versions, "versions", nullptr, nullptr},
    {Member::network, "network", nullptr, nullptr},
    {Member::dnsServers, "dnsServers", nullptr, nullptr},
    {Member::ntpServers, "ntpServers", nullptr, nullptr},
    {Member::localIpAddress, "localIpAddress", nullptr, nullptr},
    {Member::netmask, "netmask", nullptr, nullptr},
    {Member::defaultGateway, "defaultGateway", nullptr, nullptr},
    {Member::orderDescription, "orderDescription", "order", "orderDescription"},
    {Member::a, "a", "order", "nodes[].nodePosition.allowedDeviationXY.a"},
    {Member::b, "b", "order", "nodes[].nodePosition.allowedDeviationXY.b"},
    {Member::retriable, "retriable", "order", "nodes[].actions[].retriable"},
    {Member::reachOrientationBeforeEntering, "reachOrientationBeforeEntering", "order", "edges[].reachOrientationBeforeEntering"},
    {Member::releaseRequired, "releaseRequired", "order", "edges[].corridor.releaseRequired"},
    {Member::releaseLossBehavior, "releaseLossBehavior", "order", "edges[].corridor.releaseLossBehavior"},
    {Member::batteryCurrent, "batteryCurrent", "state", "powerSupply.batteryCurrent"},
    {Member::instantActionStates, "instantActionStates", "state", "instantActionStates"},
    {Member::referenceStateHeaderId, "referenceStateHeaderId", "visualization", "referenceStateHeaderId"},
}};
// clang-format on

// The columns: one per ProtocolVersion, then the record's own.
inline constexpr std::size_t kRecordColumn = kVersionCount;
inline constexpr std::size_t kColumnCount = kVersionCount + 1;

// One column: each member's name (with its length, for the text writer) and whether
// it is written; `column` is its place in kMemberColumns (it picks the enum spellings
// and the value rules).
struct MemberColumn {
  std::size_t column = kRecordColumn;
  std::array<const char*, kMemberCount> name{};
  std::array<std::size_t, kMemberCount> size{};
  std::array<bool, kMemberCount> written{};

  constexpr const char* operator[](Member m) const noexcept { return name[index(m)]; }
  constexpr std::string_view key(Member m) const noexcept { return {name[index(m)], size[index(m)]}; }
  constexpr bool writes(Member m) const noexcept { return written[index(m)]; }
};

namespace detail {

// The text after the last '.' of a path: the member's own name.
constexpr const char* last_segment(const char* path) noexcept {
  const char* last = path;
  for (const char* p = path; *p != '\0'; ++p) {
    if (*p == '.') last = p + 1;
  }
  return last;
}

constexpr MemberColumn version_column(ProtocolVersion v) noexcept {
  MemberColumn c;
  c.column = vda5050::column(v);
  for (const MemberRow& row : kMemberRows) {
    const std::size_t i = index(row.member);
    c.name[i] = row.name;
    c.written[i] = true;
    if (row.path == nullptr) continue;
    if (const FieldRule* next = successor_in(v, row.message, row.path)) {
      c.name[i] = last_segment(next->path);
    } else if (const FieldRule* own = find_field_rule(row.message, row.path)) {
      c.written[i] = defines(v, *own);
    }
  }
  return c;
}

constexpr MemberColumn record_column() noexcept {
  MemberColumn c;
  for (const MemberRow& row : kMemberRows) {
    c.name[index(row.member)] = row.name;
    c.written[index(row.member)] = true;
  }
  return c;
}

constexpr MemberColumn with_sizes(MemberColumn c) noexcept {
  for (std::size_t i = 0; i < kMemberCount; ++i) c.size[i] = std::char_traits<char>::length(c.name[i]);
  return c;
}

// Rows in Member order, each path a row of kFieldRules.
constexpr bool member_rows_well_formed() noexcept {
  for (std::size_t i = 0; i < kMemberRows.size(); ++i) {
    const MemberRow& row = kMemberRows[i];
    if (index(row.member) != i || row.name == nullptr) return false;
    if ((row.message == nullptr) != (row.path == nullptr)) return false;
    if (row.path != nullptr && find_field_rule(row.message, row.path) == nullptr) return false;
  }
  return true;
}

// Bytewise, as std::string orders keys (and so Json's objects).
constexpr bool name_less(const char* a, const char* b) noexcept {
  while (*a != '\0' && *a == *b) {
    ++a;
    ++b;
  }
  return static_cast<unsigned char>(*a) < static_cast<unsigned char>(*b);
}

}  // namespace detail

static_assert(detail::member_rows_well_formed(), "kMemberRows: out of Member order, or a path without a row");

inline constexpr std::array<MemberColumn, kColumnCount> kMemberColumns{{
    detail::with_sizes(detail::version_column(ProtocolVersion::V2_0)),
    detail::with_sizes(detail::version_column(ProtocolVersion::V2_1)),
    detail::with_sizes(detail::version_column(ProtocolVersion::V3_0)),
    detail::with_sizes(detail::record_column()),
}};

constexpr const MemberColumn& member_names(ProtocolVersion v) noexcept { return kMemberColumns[column(v)]; }
constexpr const MemberColumn& record_names() noexcept { return kMemberColumns[kRecordColumn]; }

// The value rules of a column; the record's own column follows 2.0's.
constexpr ValueRules column_rules(const MemberColumn& nm) noexcept {
  return kValueRules[nm.column < kVersionCount ? nm.column : 0];
}

// The major version a column's header names ("2." or "3."), from kVersions; the
// record's own column is major 2.
constexpr std::string_view header_major(const MemberColumn& nm) noexcept {
  const std::string_view header = kVersions[nm.column < kVersionCount ? nm.column : 0].header;
  return header.substr(0, header.find('.') + 1);
}

// Enum values each version spells its own way, one row per value in the enum's
// order, one spelling per version column (nullptr: the version lacks the value).
// An enum without rows here is spelled as to_string() does in every column. Each
// spelling is one kEnumRules lists for that column (codec_names_test checks it).
template <typename E>
struct VersionSpellings {
  static constexpr bool listed = false;
};

using Spellings = std::array<const char*, kVersionCount>;

// clang-format off
template <>
struct VersionSpellings<OperatingMode> {
  static constexpr bool listed = true;
  static constexpr std::array<Spellings, 7> names{{
      {"AUTOMATIC", "AUTOMATIC", "AUTOMATIC"},
      {"SEMIAUTOMATIC", "SEMIAUTOMATIC", "SEMIAUTOMATIC"},
      {"MANUAL", "MANUAL", "MANUAL"},
      {"SERVICE", "SERVICE", "SERVICE"},
      {"TEACHIN", "TEACHIN", "TEACH_IN"},
      {nullptr, nullptr, "STARTUP"},
      {nullptr, nullptr, "INTERVENED"},
  }};
};
template <>
struct VersionSpellings<ErrorLevel> {
  static constexpr bool listed = true;
  static constexpr std::array<Spellings, 4> names{{
      {"WARNING", "WARNING", "WARNING"},
      {"FATAL", "FATAL", "FATAL"},
      {nullptr, nullptr, "URGENT"},
      {nullptr, nullptr, "CRITICAL"},
  }};
};
template <>
struct VersionSpellings<ConnectionState> {
  static constexpr bool listed = true;
  static constexpr std::array<Spellings, 4> names{{
      {"ONLINE", "ONLINE", "ONLINE"},
      {"OFFLINE", "OFFLINE", "OFFLINE"},
      {"CONNECTIONBROKEN", "CONNECTIONBROKEN", "CONNECTION_BROKEN"},
      {nullptr, nullptr, "HIBERNATING"},
  }};
};
template <>
struct VersionSpellings<EStop> {
  static constexpr bool listed = true;
  static constexpr std::array<Spellings, 4> names{{
      {"AUTOACK", "AUTOACK", nullptr},
      {"MANUAL", "MANUAL", "MANUAL"},
      {"REMOTE", "REMOTE", "REMOTE"},
      {"NONE", "NONE", "NONE"},
  }};
};
template <>
struct VersionSpellings<CorridorRefPoint> {
  static constexpr bool listed = true;
  static constexpr std::array<Spellings, 2> names{{
      {"KINEMATICCENTER", "KINEMATICCENTER", "KINEMATIC_CENTER"},
      {"CONTOUR", "CONTOUR", "CONTOUR"},
  }};
};
template <>
struct VersionSpellings<BlockingType> {
  static constexpr bool listed = true;
  static constexpr std::array<Spellings, 4> names{{
      {"NONE", "NONE", "NONE"},
      {"SOFT", "SOFT", "SOFT"},
      {"HARD", "HARD", "HARD"},
      {nullptr, nullptr, "SINGLE"},
  }};
};
template <>
struct VersionSpellings<ActionStatus> {
  static constexpr bool listed = true;
  static constexpr std::array<Spellings, 7> names{{
      {"WAITING", "WAITING", "WAITING"},
      {"INITIALIZING", "INITIALIZING", "INITIALIZING"},
      {"RUNNING", "RUNNING", "RUNNING"},
      {"PAUSED", "PAUSED", "PAUSED"},
      {"FINISHED", "FINISHED", "FINISHED"},
      {"FAILED", "FAILED", "FAILED"},
      {nullptr, nullptr, "RETRIABLE"},
  }};
};
// clang-format on

// The value's spelling in a column, or nullptr when that version lacks it.
template <typename E>
constexpr const char* spelling(E v, std::size_t column) noexcept {
  const auto i = static_cast<std::size_t>(v);
  if constexpr (VersionSpellings<E>::listed) {
    static_assert(VersionSpellings<E>::names.size() == detail::EnumNames<E>::names.size(),
                  "a spelling row per enum value");
    if (column < kVersionCount) return VersionSpellings<E>::names[i][column];
  }
  return detail::EnumNames<E>::names[i];
}

// The value a column spells `s`; false, out untouched, for a spelling it lacks.
template <typename E>
constexpr bool parse_in(std::string_view s, std::size_t column, E& out) noexcept {
  for (std::size_t i = 0; i < detail::EnumNames<E>::names.size(); ++i) {
    const char* name = spelling(static_cast<E>(i), column);
    if (name != nullptr && s == name) {
      out = static_cast<E>(i);
      return true;
    }
  }
  return false;
}

// The members of one object in the ascending order of their names, per column: the
// order the direct text writer gives them in.
template <std::size_t N>
using Keys = std::array<Member, N>;

template <std::size_t N>
constexpr std::array<Keys<N>, kColumnCount> key_orders(const Keys<N>& keys) noexcept {
  std::array<Keys<N>, kColumnCount> out{};
  for (std::size_t c = 0; c < kColumnCount; ++c) {
    Keys<N> k = keys;
    const MemberColumn& names = kMemberColumns[c];
    for (std::size_t i = 1; i < N; ++i) {
      for (std::size_t j = i; j > 0 && detail::name_less(names[k[j]], names[k[j - 1]]); --j) {
        const Member t = k[j];
        k[j] = k[j - 1];
        k[j - 1] = t;
      }
    }
    out[c] = k;
  }
  return out;
}

// Whether every column gives the keys distinct names, so an order is strict.
template <std::size_t N>
constexpr bool distinct_names(const std::array<Keys<N>, kColumnCount>& orders) noexcept {
  for (std::size_t c = 0; c < kColumnCount; ++c) {
    for (std::size_t i = 1; i < N; ++i) {
      if (!detail::name_less(kMemberColumns[c][orders[c][i - 1]], kMemberColumns[c][orders[c][i]]))
        return false;
    }
  }
  return true;
}

}  // namespace mission_adapters::vda5050
