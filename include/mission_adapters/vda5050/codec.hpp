#pragma once
// VDA 5050 2.0 and 2.1 messages to and from JSON, with the standard's member names.
//
// Readers check what the standard's schemas state (required members, types, enum
// lists, the numeric ranges the schemas give; where a 2.1 schema and the 2.1 text
// differ, the text, see docs/vda5050.md) and throw MessageError naming the first
// offending value. Each reader takes the ProtocolVersion it reads for (default 2.0):
// a message of major version 2 reads under either; the version picks the value rules
// that differ (version_rules.hpp). The 2.1 fields (edges[].corridor, maps,
// errors[].errorHint, vehicleConfig) are read into their record fields under both,
// so a vehicle can tell a field its version does not define (fields_outside).
// Members a record does not know go to the record's `extra`. read_order also checks
// the order's graph rules (check_order_rules). Text nested deeper than 64 levels is
// refused.
//
// Round trip: orders, instant actions, connections and factsheets keep every member
// they had. A state keeps its unknown top-level members; unknown members inside its
// nested objects (nodeStates, actionStates, errors, ...) are dropped, as their
// records have no room for them. Integer fields written as 2.0 read as 2 and are
// written back as 2.
//
// Writers give the members of the record; `extra` members come out unchanged unless a
// record field of the same name overrides them. Strings that are not UTF-8 are
// written with U+FFFD in place of the bad bytes. write(message) keeps the record's
// header version; write(message, version) writes that version in the header and
// leaves out the record fields the version does not define (2.0: corridor, maps,
// errorHint, vehicleConfig, batteryHealth as an integer; 2.1: localizationParameters).
// A number that is not finite (NaN, infinity) has no JSON form: write refuses it
// with WriteError naming where it is, instead of writing null.
//
// Every function here is stateless: thread-safe and non-blocking.

#include <array>
#include <charconv>
#include <chrono>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <ctime>
#include <limits>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "mission_adapters/detail/json_syntax.hpp"
#include "mission_adapters/vda5050/messages.hpp"
#include "mission_adapters/vda5050/version_rules.hpp"

namespace mission_adapters::vda5050 {

// Thrown by every reader. what() is "<path>: <problem>", the root shown as "(root)",
// or "malformed JSON at line L, column C: <reason>" for text that is not JSON.
class MessageError : public std::runtime_error {
 public:
  // A well-formed value that is not a valid message; path "" is the root.
  MessageError(const std::string& path, const std::string& problem)
      : std::runtime_error((path.empty() ? std::string("(root)") : path) + ": " + problem), path_(path) {}

  // Text that is not JSON; line and column are 1-based, the column counts characters.
  static MessageError malformed(std::size_t line, std::size_t column, const std::string& reason) {
    return {line, column, reason};
  }

  const std::string& path() const noexcept { return path_; }
  bool syntax() const noexcept { return syntax_; }
  std::size_t line() const noexcept { return line_; }
  std::size_t column() const noexcept { return column_; }

 private:
  MessageError(std::size_t line, std::size_t column, const std::string& reason)
      : std::runtime_error("malformed JSON at line " + std::to_string(line) + ", column " +
                           std::to_string(column) + ": " + reason),
        syntax_(true),
        line_(line),
        column_(column) {}

  std::string path_;
  bool syntax_ = false;
  std::size_t line_ = 0;
  std::size_t column_ = 0;
};

// Thrown by write: the message holds a number that is not finite. path() is where,
// as MessageError writes paths ("" is the root).
class WriteError : public std::invalid_argument {
 public:
  WriteError(const std::string& path, const std::string& problem)
      : std::invalid_argument((path.empty() ? std::string("(root)") : path) + ": " + problem), path_(path) {}
  const std::string& path() const noexcept { return path_; }

 private:
  std::string path_;
};

namespace detail {

// A JSON path built only when an error is thrown: each level lives on the reader's stack.
struct Where {
  const Where* parent = nullptr;
  const char* key = nullptr;  // nullptr: an array element at `index`, or the root
  std::size_t index = 0;

  static Where root() { return {}; }
  Where child(const char* k) const { return {this, k, 0}; }
  Where item(std::size_t i) const { return {this, nullptr, i}; }

  std::string str() const {
    if (parent == nullptr) return {};
    std::string s = parent->str();
    if (key != nullptr) {
      if (!s.empty()) s += '.';
      s += key;
    } else {
      s += '[';
      s += std::to_string(index);
      s += ']';
    }
    return s;
  }
};

[[noreturn]] inline void fail(const Where& w, const std::string& problem) {
  throw MessageError(w.str(), problem);
}

inline std::uint32_t as_uint32(const Json& v, const Where& w) {
  if (v.is_number_unsigned()) {
    const auto u = v.get<std::uint64_t>();
    if (u <= std::numeric_limits<std::uint32_t>::max()) return static_cast<std::uint32_t>(u);
  } else if (v.is_number_float()) {
    // JSON Schema counts 2.0 as an integer.
    const double d = v.get<double>();
    if (d >= 0.0 && d <= 4294967295.0 && std::floor(d) == d) return static_cast<std::uint32_t>(d);
  }
  fail(w, "expected an integer from 0 to 4294967295");
}

inline double as_number(const Json& v, const Where& w) {
  if (!v.is_number()) fail(w, "expected a number");
  return v.get<double>();
}

inline std::string range_text(double v) {
  std::string s = Json(v).dump();
  if (s.size() > 2 && s.compare(s.size() - 2, 2, ".0") == 0) s.resize(s.size() - 2);
  return s;
}

inline double as_number_in(const Json& v, const Where& w, double min, double max) {
  const double d = as_number(v, w);
  if (d < min || d > max) {
    if (max == std::numeric_limits<double>::infinity())
      fail(w, "expected a number of at least " + range_text(min));
    fail(w, "expected a number from " + range_text(min) + " to " + range_text(max));
  }
  return d;
}

constexpr double kNoMax = std::numeric_limits<double>::infinity();
constexpr double kNoMin = -std::numeric_limits<double>::infinity();

// "NONE, SOFT, HARD": the standard's names of E, for error messages.
template <typename E>
const char* enum_list() {
  static const std::string list = [] {
    std::string text;
    for (const char* name : EnumNames<E>::names) {
      if (!text.empty()) text += ", ";
      text += name;
    }
    return text;
  }();
  return list.c_str();
}

template <typename E>
E as_enum(const Json& v, const Where& w) {
  E out{};
  if (v.is_string() && parse(v.get_ref<const std::string&>(), out)) return out;
  fail(w, std::string("expected one of ") + enum_list<E>());
}

// Reads the members of one JSON object. Remembers which members it was asked for,
// so that rest() can return the others.
class ObjectReader {
 public:
  ObjectReader(const Json& object, const Where& where) : object_(object), where_(where) {
    if (!object.is_object()) fail(where, "expected an object");
  }

  const Where& where() const { return where_; }

  // The member, or nullptr when absent and optional.
  const Json* find(const char* key, bool required, const char* expected) {
    if (asked_ < kMaxKeys) keys_[asked_] = key;
    ++asked_;
    const auto it = object_.find(key);
    if (it == object_.end()) {
      if (required) fail(where_.child(key), std::string("missing, expected ") + expected);
      return nullptr;
    }
    ++found_;
    return &*it;
  }

  std::string str(const char* key) {
    const Json& v = *find(key, true, "a string");
    if (!v.is_string()) fail(where_.child(key), "expected a string");
    return v.get<std::string>();
  }
  std::optional<std::string> opt_str(const char* key) {
    const Json* v = find(key, false, "a string");
    if (v == nullptr) return std::nullopt;
    if (!v->is_string()) fail(where_.child(key), "expected a string");
    return v->get<std::string>();
  }
  std::uint32_t u32(const char* key) { return as_uint32(*find(key, true, "an integer"), where_.child(key)); }
  double num(const char* key, double min = kNoMin, double max = kNoMax) {
    return as_number_in(*find(key, true, "a number"), where_.child(key), min, max);
  }
  std::optional<double> opt_num(const char* key, double min = kNoMin, double max = kNoMax) {
    const Json* v = find(key, false, "a number");
    if (v == nullptr) return std::nullopt;
    return as_number_in(*v, where_.child(key), min, max);
  }
  bool boolean(const char* key) {
    const Json& v = *find(key, true, "a boolean");
    if (!v.is_boolean()) fail(where_.child(key), "expected a boolean");
    return v.get<bool>();
  }
  std::optional<bool> opt_bool(const char* key) {
    const Json* v = find(key, false, "a boolean");
    if (v == nullptr) return std::nullopt;
    if (!v->is_boolean()) fail(where_.child(key), "expected a boolean");
    return v->get<bool>();
  }
  template <typename E>
  E enumeration(const char* key) {
    const Json* v = find(key, true, (std::string("one of ") + enum_list<E>()).c_str());
    return as_enum<E>(*v, where_.child(key));
  }
  template <typename E>
  std::optional<E> opt_enumeration(const char* key) {
    const Json* v = find(key, false, "");
    if (v == nullptr) return std::nullopt;
    return as_enum<E>(*v, where_.child(key));
  }
  // The member as it is, checked to be an object.
  const Json* object(const char* key, bool required) {
    const Json* v = find(key, required, "an object");
    if (v != nullptr && !v->is_object()) fail(where_.child(key), "expected an object");
    return v;
  }
  // Calls read(element, element_where) for each element of the array member; false
  // when it is absent and optional.
  template <typename Read>
  bool array(const char* key, bool required, Read read) {
    const Json* v = find(key, required, "an array");
    if (v == nullptr) return false;
    const Where w = where_.child(key);
    if (!v->is_array()) fail(w, "expected an array");
    for (std::size_t i = 0; i < v->size(); ++i) read((*v)[i], w.item(i));
    return true;
  }

  // The members that were not asked for.
  Json rest() const {
    Json extra = Json::object();
    if (found_ == object_.size()) return extra;
    for (auto it = object_.begin(); it != object_.end(); ++it) {
      if (!asked(it.key())) extra[it.key()] = it.value();
    }
    return extra;
  }

 private:
  static constexpr std::size_t kMaxKeys = 32;

  bool asked(const std::string& key) const {
    for (std::size_t i = 0; i < asked_ && i < kMaxKeys; ++i) {
      if (key == keys_[i]) return true;
    }
    return false;
  }

  const Json& object_;
  Where where_;
  std::array<const char*, kMaxKeys> keys_{};
  std::size_t asked_ = 0;
  std::size_t found_ = 0;
};

constexpr double kPi = 3.14159265359;  // the schemas' bound for angles

inline Header read_header(ObjectReader& r) {
  Header h;
  h.headerId = r.u32("headerId");
  h.timestamp = r.str("timestamp");
  h.version = r.str("version");
  // Any major version 2 message reads under either version (version_rules.hpp).
  if (h.version.rfind("2.", 0) != 0) fail(r.where().child("version"), "expected a 2.x version");
  h.manufacturer = r.str("manufacturer");
  h.serialNumber = r.str("serialNumber");
  return h;
}

inline Action read_action(const Json& j, const Where& w) {
  ObjectReader r(j, w);
  Action a;
  a.actionType = r.str("actionType");
  a.actionId = r.str("actionId");
  a.actionDescription = r.opt_str("actionDescription");
  a.blockingType = r.enumeration<BlockingType>("blockingType");
  a.hasActionParameters = r.array("actionParameters", false, [&](const Json& p, const Where& pw) {
    ObjectReader pr(p, pw);
    ActionParameter param;
    param.key = pr.str("key");
    const Json& value = *pr.find("value", true, "an array, boolean, number, string or object");
    if (value.is_null() || value.is_binary() || value.is_discarded()) {
      fail(pw.child("value"), "expected an array, boolean, number, string or object");
    }
    param.value = value;
    a.actionParameters.push_back(std::move(param));
  });
  a.extra = r.rest();
  return a;
}

inline std::vector<Action> read_actions(ObjectReader& r, const char* key, bool required) {
  std::vector<Action> actions;
  r.array(key, required, [&](const Json& a, const Where& w) { actions.push_back(read_action(a, w)); });
  return actions;
}

inline NodePosition read_node_position(const Json& j, const Where& w) {
  ObjectReader r(j, w);
  NodePosition p;
  p.x = r.num("x");
  p.y = r.num("y");
  p.theta = r.opt_num("theta", -kPi, kPi);
  p.allowedDeviationXY = r.opt_num("allowedDeviationXY", 0.0);
  p.allowedDeviationTheta = r.opt_num("allowedDeviationTheta", 0.0, 3.141592654);
  p.mapId = r.str("mapId");
  p.mapDescription = r.opt_str("mapDescription");
  p.extra = r.rest();
  return p;
}

// NURBS of an edge: degree (integer), knotVector (numbers from 0 to 1), controlPoints
// ({x, y, weight >= 0}). Kept as the JSON value it was.
// Under 2.1 the degree is at least 1.
inline Json read_trajectory(const Json& j, const Where& w, bool degree_required, const ValueRules& rules) {
  ObjectReader r(j, w);
  const Json* degree = r.find("degree", degree_required, "an integer");
  if (degree != nullptr) {
    const Where dw = w.child("degree");
    if (!degree->is_number() || std::floor(degree->get<double>()) != degree->get<double>()) {
      fail(dw, "expected an integer");
    }
    if (rules.trajectoryDegreeAtLeastOne && degree->get<double>() < 1.0) {
      fail(dw, "expected an integer of at least 1");
    }
  }
  r.array("knotVector", true, [](const Json& k, const Where& kw) { as_number_in(k, kw, 0.0, 1.0); });
  r.array("controlPoints", true, [](const Json& c, const Where& cw) {
    ObjectReader cr(c, cw);
    cr.num("x");
    cr.num("y");
    cr.opt_num("weight", 0.0);
  });
  return j;
}

inline Node read_node(const Json& j, const Where& w) {
  ObjectReader r(j, w);
  Node n;
  n.nodeId = r.str("nodeId");
  n.sequenceId = r.u32("sequenceId");
  n.nodeDescription = r.opt_str("nodeDescription");
  n.released = r.boolean("released");
  if (const Json* p = r.object("nodePosition", false))
    n.nodePosition = read_node_position(*p, w.child("nodePosition"));
  n.actions = read_actions(r, "actions", true);
  n.extra = r.rest();
  return n;
}

// 2.1's corridor; read under 2.0 too, as the one meaning the field has in major version 2.
inline Corridor read_corridor(const Json& j, const Where& w) {
  ObjectReader r(j, w);
  Corridor c;
  c.leftWidth = r.num("leftWidth", 0.0);
  c.rightWidth = r.num("rightWidth", 0.0);
  c.corridorRefPoint = r.opt_enumeration<CorridorRefPoint>("corridorRefPoint");
  c.extra = r.rest();
  return c;
}

inline Edge read_edge(const Json& j, const Where& w, const ValueRules& rules) {
  ObjectReader r(j, w);
  Edge e;
  e.edgeId = r.str("edgeId");
  e.sequenceId = r.u32("sequenceId");
  e.edgeDescription = r.opt_str("edgeDescription");
  e.released = r.boolean("released");
  e.startNodeId = r.str("startNodeId");
  e.endNodeId = r.str("endNodeId");
  e.maxSpeed = r.opt_num("maxSpeed");
  e.maxHeight = r.opt_num("maxHeight");
  e.minHeight = r.opt_num("minHeight");
  e.orientation = r.opt_num("orientation", -kPi, kPi);
  e.orientationType = r.opt_enumeration<OrientationType>("orientationType");
  e.direction = r.opt_str("direction");
  e.rotationAllowed = r.opt_bool("rotationAllowed");
  e.maxRotationSpeed = r.opt_num("maxRotationSpeed");
  e.length = r.opt_num("length");
  if (const Json* t = r.object("trajectory", false))
    e.trajectory = read_trajectory(*t, w.child("trajectory"), true, rules);
  if (const Json* c = r.object("corridor", false)) e.corridor = read_corridor(*c, w.child("corridor"));
  e.actions = read_actions(r, "actions", true);
  e.extra = r.rest();
  return e;
}

template <typename Reference>
std::vector<Reference> read_references(ObjectReader& r, const char* key) {
  std::vector<Reference> refs;
  r.array(key, false, [&](const Json& j, const Where& w) {
    ObjectReader rr(j, w);
    Reference ref;
    ref.referenceKey = rr.str("referenceKey");
    ref.referenceValue = rr.str("referenceValue");
    refs.push_back(std::move(ref));
  });
  return refs;
}

// Deepest nesting a message may have. Parsing and destroying a value are iterative,
// but copying and writing one recurse, so a deeper payload is refused before either.
constexpr std::size_t kMaxDepth = 64;

// Byte offset of the bracket that opens level kMaxDepth + 1 in well-formed JSON text, or npos.
inline std::size_t too_deep_at(std::string_view text) {
  std::size_t depth = 0;
  bool in_string = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (in_string) {
      if (c == '\\') {
        ++i;
      } else if (c == '"') {
        in_string = false;
      }
    } else if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      if (++depth > kMaxDepth) return i;
    } else if (c == ']' || c == '}') {
      --depth;
    }
  }
  return std::string_view::npos;
}

inline Json parse_text(std::string_view text) {
  Json document = Json::parse(text.begin(), text.end(), nullptr, /*allow_exceptions=*/false);
  if (document.is_discarded()) {
    const auto error = mission_adapters::detail::locate_syntax_error(text);
    throw MessageError::malformed(error.position.line, error.position.column, error.reason);
  }
  const std::size_t deep = too_deep_at(text);
  if (deep != std::string_view::npos) {
    const auto pos = mission_adapters::detail::text_position(text, deep);
    throw MessageError("", "nested deeper than " + std::to_string(kMaxDepth) + " levels at line " +
                               std::to_string(pos.line) + ", column " + std::to_string(pos.column));
  }
  return document;
}

// Writing.

inline Json start_object(const Json& extra) { return extra.is_object() ? extra : Json::object(); }

// How a writer shapes a message for a protocol version; the default keeps the record as it is.
struct Shape {
  const char* version = nullptr;  // the header's version; nullptr: the record's
  bool v2_0 = false;              // leave out what 2.0 does not define, batteryHealth an integer
  bool v2_1 = false;              // leave out what 2.1 does not define
};

constexpr Shape shape_of(ProtocolVersion v) noexcept {
  return {version_string(v), v == ProtocolVersion::V2_0, v == ProtocolVersion::V2_1};
}

inline void write_header(Json& j, const Header& h, const Shape& shape) {
  j["headerId"] = h.headerId;
  j["timestamp"] = h.timestamp;
  j["version"] = shape.version != nullptr ? std::string(shape.version) : h.version;
  j["manufacturer"] = h.manufacturer;
  j["serialNumber"] = h.serialNumber;
}

template <typename T>
void put(Json& j, const char* key, const std::optional<T>& v) {
  if (v) j[key] = *v;
}

// batteryHealth: whole values as integers (2.0's type; 2.1 reads them alike), others
// as numbers, or rounded to an integer when the shape wants 2.0. Not finite: kept, for
// the writer to refuse.
inline Json health_json(double v, const Shape& shape) {
  if (!std::isfinite(v) || std::fabs(v) > 1e15) return v;
  if (shape.v2_0) return static_cast<std::int64_t>(std::llround(v));
  if (std::floor(v) == v) return static_cast<std::int64_t>(v);
  return v;
}

inline Json corridor_to_json(const Corridor& c) {
  Json j = start_object(c.extra);
  j["leftWidth"] = c.leftWidth;
  j["rightWidth"] = c.rightWidth;
  if (c.corridorRefPoint) j["corridorRefPoint"] = to_string(*c.corridorRefPoint);
  return j;
}

// Throws WriteError at the first number in `j` that is not finite.
inline void refuse_non_finite(const Json& j, const Where& w) {
  switch (j.type()) {
    case Json::value_t::object:
      for (auto it = j.begin(); it != j.end(); ++it) refuse_non_finite(it.value(), w.child(it.key().c_str()));
      return;
    case Json::value_t::array:
      for (std::size_t i = 0; i < j.size(); ++i) refuse_non_finite(j[i], w.item(i));
      return;
    case Json::value_t::number_float:
      if (!std::isfinite(j.get<double>())) {
        throw WriteError(w.str(), std::string("not a finite number (") +
                                      (std::isnan(j.get<double>()) ? "NaN" : "infinity") +
                                      "): JSON has no such value, the message is not written");
      }
      return;
    default: return;
  }
}

inline bool has_non_finite(const Json& j) {
  switch (j.type()) {
    case Json::value_t::object:
    case Json::value_t::array:
      for (const Json& v : j) {
        if (has_non_finite(v)) return true;
      }
      return false;
    case Json::value_t::number_float: return !std::isfinite(j.get<double>());
    default: return false;
  }
}

inline Json action_to_json(const Action& a) {
  Json j = start_object(a.extra);
  j["actionType"] = a.actionType;
  j["actionId"] = a.actionId;
  put(j, "actionDescription", a.actionDescription);
  j["blockingType"] = to_string(a.blockingType);
  if (a.hasActionParameters || !a.actionParameters.empty()) {
    Json params = Json::array();
    for (const auto& p : a.actionParameters) params.push_back(Json{{"key", p.key}, {"value", p.value}});
    j["actionParameters"] = std::move(params);
  }
  return j;
}

inline Json actions_to_json(const std::vector<Action>& actions) {
  Json out = Json::array();
  for (const auto& a : actions) out.push_back(action_to_json(a));
  return out;
}

inline Json node_position_to_json(const NodePosition& p) {
  Json j = start_object(p.extra);
  j["x"] = p.x;
  j["y"] = p.y;
  put(j, "theta", p.theta);
  put(j, "allowedDeviationXY", p.allowedDeviationXY);
  put(j, "allowedDeviationTheta", p.allowedDeviationTheta);
  j["mapId"] = p.mapId;
  put(j, "mapDescription", p.mapDescription);
  return j;
}

template <typename Reference>
Json references_to_json(const std::vector<Reference>& refs) {
  Json out = Json::array();
  for (const auto& r : refs)
    out.push_back(Json{{"referenceKey", r.referenceKey}, {"referenceValue", r.referenceValue}});
  return out;
}

}  // namespace detail

// Order rules: at least one node; edges = nodes - 1; edge i joins node i and node i+1
// by nodeId; the first node is released; nothing released after an unreleased
// element; a released edge only between released nodes; sequenceId strictly
// increasing along node 0, edge 0, node 1, ... Throws MessageError with the path of
// the first offending value in that walk.
inline void check_order_rules(const Order& order) {
  using detail::Where;
  const Where root = Where::root();
  const Where nodes = root.child("nodes");
  const Where edges = root.child("edges");
  if (order.nodes.empty()) detail::fail(nodes, "an order needs at least one node");
  if (order.edges.size() != order.nodes.size() - 1) {
    detail::fail(edges, "expected " + std::to_string(order.nodes.size() - 1) + " edge(s) for " +
                            std::to_string(order.nodes.size()) + " node(s), got " +
                            std::to_string(order.edges.size()));
  }
  if (!order.nodes[0].released) {
    detail::fail(nodes.item(0).child("released"), "the first node must be released (it starts the base)");
  }
  // Elements in walk order: 2i is nodes[i], 2i+1 is edges[i]; paths are built only for an error.
  const auto element_path = [](std::size_t k) {
    return (k % 2 == 0 ? "nodes[" : "edges[") + std::to_string(k / 2) + "]";
  };
  const auto element_where = [&](std::size_t k) {
    return k % 2 == 0 ? nodes.item(k / 2) : edges.item(k / 2);
  };
  std::size_t first_unreleased = 0;  // 0: none seen yet (node 0 is released)
  std::uint32_t previous_sequence = order.nodes[0].sequenceId;
  for (std::size_t k = 1; k < 2 * order.nodes.size() - 1; ++k) {
    const std::size_t i = k / 2;
    const bool is_edge = k % 2 == 1;
    const bool released = is_edge ? order.edges[i].released : order.nodes[i].released;
    const std::uint32_t sequence_id = is_edge ? order.edges[i].sequenceId : order.nodes[i].sequenceId;
    const Where w = element_where(k);
    if (sequence_id <= previous_sequence) {
      detail::fail(w.child("sequenceId"), "expected greater than " + std::to_string(previous_sequence) +
                                              " (" + element_path(k - 1) + ".sequenceId)");
    }
    if (released && first_unreleased != 0) {
      detail::fail(w.child("released"), "released after the unreleased " + element_path(first_unreleased));
    }
    if (!released && first_unreleased == 0) first_unreleased = k;
    previous_sequence = sequence_id;
    if (!is_edge) continue;
    const Edge& e = order.edges[i];
    const Node& from = order.nodes[i];
    const Node& to = order.nodes[i + 1];
    if (e.startNodeId != from.nodeId) {
      detail::fail(w.child("startNodeId"),
                   "expected \"" + from.nodeId + "\" (nodes[" + std::to_string(i) + "].nodeId)");
    }
    if (e.endNodeId != to.nodeId) {
      detail::fail(w.child("endNodeId"),
                   "expected \"" + to.nodeId + "\" (nodes[" + std::to_string(i + 1) + "].nodeId)");
    }
    if (e.released && !to.released) {
      detail::fail(w.child("released"), "a released edge must end at a released node (nodes[" +
                                            std::to_string(i + 1) + "] is not)");
    }
  }
}

// Readers from a parsed value; they throw MessageError.

inline Order order_from_json(const Json& j, ProtocolVersion version = ProtocolVersion::V2_0) {
  const ValueRules rules = value_rules(version);
  const detail::Where root = detail::Where::root();
  detail::ObjectReader r(j, root);
  Order o;
  o.header = detail::read_header(r);
  o.orderId = r.str("orderId");
  o.orderUpdateId = r.u32("orderUpdateId");
  o.zoneSetId = r.opt_str("zoneSetId");
  r.array("nodes", true,
          [&](const Json& n, const detail::Where& w) { o.nodes.push_back(detail::read_node(n, w)); });
  r.array("edges", true,
          [&](const Json& e, const detail::Where& w) { o.edges.push_back(detail::read_edge(e, w, rules)); });
  o.extra = r.rest();
  check_order_rules(o);
  return o;
}

inline InstantActions instant_actions_from_json(const Json& j,
                                                ProtocolVersion /*version*/ = ProtocolVersion::V2_0) {
  const detail::Where root = detail::Where::root();
  detail::ObjectReader r(j, root);
  InstantActions m;
  m.header = detail::read_header(r);
  m.actions = detail::read_actions(r, "actions", true);
  m.extra = r.rest();
  return m;
}

inline State state_from_json(const Json& j, ProtocolVersion version = ProtocolVersion::V2_0) {
  const ValueRules rules = value_rules(version);
  using detail::ObjectReader;
  using detail::Where;
  const Where root = Where::root();
  ObjectReader r(j, root);
  State s;
  s.header = detail::read_header(r);
  s.orderId = r.str("orderId");
  s.orderUpdateId = r.u32("orderUpdateId");
  s.zoneSetId = r.opt_str("zoneSetId");
  s.lastNodeId = r.str("lastNodeId");
  s.lastNodeSequenceId = r.u32("lastNodeSequenceId");
  s.driving = r.boolean("driving");
  s.paused = r.opt_bool("paused");
  s.newBaseRequest = r.opt_bool("newBaseRequest");
  s.distanceSinceLastNode = r.opt_num("distanceSinceLastNode");
  s.operatingMode = r.enumeration<OperatingMode>("operatingMode");
  r.array("nodeStates", true, [&](const Json& n, const Where& w) {
    ObjectReader nr(n, w);
    NodeState ns;
    ns.nodeId = nr.str("nodeId");
    ns.sequenceId = nr.u32("sequenceId");
    ns.nodeDescription = nr.opt_str("nodeDescription");
    if (const Json* p = nr.object("nodePosition", false)) {
      ns.nodePosition = detail::read_node_position(*p, w.child("nodePosition"));
    }
    ns.released = nr.boolean("released");
    s.nodeStates.push_back(std::move(ns));
  });
  r.array("edgeStates", true, [&](const Json& e, const Where& w) {
    ObjectReader er(e, w);
    EdgeState es;
    es.edgeId = er.str("edgeId");
    es.sequenceId = er.u32("sequenceId");
    es.edgeDescription = er.opt_str("edgeDescription");
    es.released = er.boolean("released");
    if (const Json* t = er.object("trajectory", false)) {
      es.trajectory = detail::read_trajectory(*t, w.child("trajectory"), false, rules);
    }
    s.edgeStates.push_back(std::move(es));
  });
  if (const Json* p = r.object("agvPosition", false)) {
    const Where w = root.child("agvPosition");
    ObjectReader pr(*p, w);
    AgvPosition a;
    a.x = pr.num("x");
    a.y = pr.num("y");
    a.theta = pr.num("theta");
    a.mapId = pr.str("mapId");
    a.mapDescription = pr.opt_str("mapDescription");
    a.positionInitialized = pr.boolean("positionInitialized");
    a.localizationScore = pr.opt_num("localizationScore", 0.0, 1.0);
    a.deviationRange = pr.opt_num("deviationRange");
    s.agvPosition = std::move(a);
  }
  if (const Json* v = r.object("velocity", false)) {
    const Where w = root.child("velocity");
    ObjectReader vr(*v, w);
    Velocity vel;
    vel.vx = vr.opt_num("vx");
    vel.vy = vr.opt_num("vy");
    vel.omega = vr.opt_num("omega");
    s.velocity = vel;
  }
  if (const Json* loads = r.find("loads", false, "an array")) {
    const Where w = root.child("loads");
    if (!loads->is_array()) detail::fail(w, "expected an array");
    for (std::size_t i = 0; i < loads->size(); ++i) {
      if (!(*loads)[i].is_object()) detail::fail(w.item(i), "expected an object");
    }
    s.loads = *loads;
  }
  r.array("actionStates", true, [&](const Json& a, const Where& w) {
    ObjectReader ar(a, w);
    ActionState as;
    as.actionId = ar.str("actionId");
    as.actionType = ar.opt_str("actionType");
    as.actionDescription = ar.opt_str("actionDescription");
    as.actionStatus = ar.enumeration<ActionStatus>("actionStatus");
    as.resultDescription = ar.opt_str("resultDescription");
    s.actionStates.push_back(std::move(as));
  });
  {
    const Json* b = r.object("batteryState", true);
    const Where w = root.child("batteryState");
    ObjectReader br(*b, w);
    s.batteryState.batteryCharge = br.num("batteryCharge");
    s.batteryState.batteryVoltage = br.opt_num("batteryVoltage");
    if (const Json* h = br.find("batteryHealth", false, "a number")) {
      const Where hw = w.child("batteryHealth");
      if (rules.batteryHealthInteger) {
        const double health = h->is_number() ? h->get<double>() : -1.0;
        if (!(health >= 0.0 && health <= 100.0) || std::floor(health) != health)
          detail::fail(hw, "expected an integer from 0 to 100");
        s.batteryState.batteryHealth = health;
      } else {
        s.batteryState.batteryHealth = detail::as_number_in(*h, hw, 0.0, 100.0);
      }
    }
    s.batteryState.charging = br.boolean("charging");
    s.batteryState.reach = br.opt_num("reach", 0.0);
  }
  r.array("errors", true, [&](const Json& e, const Where& w) {
    ObjectReader er(e, w);
    Error err;
    err.errorType = er.str("errorType");
    err.errorReferences = detail::read_references<ErrorReference>(er, "errorReferences");
    err.errorDescription = er.opt_str("errorDescription");
    err.errorLevel = er.enumeration<ErrorLevel>("errorLevel");
    err.errorHint = er.opt_str("errorHint");
    s.errors.push_back(std::move(err));
  });
  s.hasInformation = r.array("information", false, [&](const Json& e, const Where& w) {
    ObjectReader ir(e, w);
    Information info;
    info.infoType = ir.str("infoType");
    info.infoReferences = detail::read_references<InfoReference>(ir, "infoReferences");
    info.infoDescription = ir.opt_str("infoDescription");
    info.infoLevel = ir.enumeration<InfoLevel>("infoLevel");
    s.information.push_back(std::move(info));
  });
  {
    const Json* safety = r.object("safetyState", true);
    ObjectReader sr(*safety, root.child("safetyState"));
    s.safetyState.eStop = sr.enumeration<EStop>("eStop");
    s.safetyState.fieldViolation = sr.boolean("fieldViolation");
  }
  s.hasMaps = r.array("maps", false, [&](const Json& m, const Where& w) {
    ObjectReader mr(m, w);
    Map map;
    map.mapId = mr.str("mapId");
    map.mapVersion = mr.str("mapVersion");
    map.mapStatus = mr.enumeration<MapStatus>("mapStatus");
    map.mapDescription = mr.opt_str("mapDescription");
    s.maps.push_back(std::move(map));
  });
  s.extra = r.rest();
  return s;
}

inline Connection connection_from_json(const Json& j, ProtocolVersion /*version*/ = ProtocolVersion::V2_0) {
  const detail::Where root = detail::Where::root();
  detail::ObjectReader r(j, root);
  Connection c;
  c.header = detail::read_header(r);
  c.connectionState = r.enumeration<ConnectionState>("connectionState");
  c.extra = r.rest();
  return c;
}

// The factsheet's sections are checked to be objects; their contents are kept as
// given. vehicleConfig (2.1) is checked against its table: versions[] of {key, value}
// strings, network {dnsServers[], ntpServers[] strings, localIpAddress, netmask,
// defaultGateway strings}.
inline Factsheet factsheet_from_json(const Json& j, ProtocolVersion /*version*/ = ProtocolVersion::V2_0) {
  const detail::Where root = detail::Where::root();
  detail::ObjectReader r(j, root);
  Factsheet f;
  f.header = detail::read_header(r);
  f.typeSpecification = *r.object("typeSpecification", true);
  f.physicalParameters = *r.object("physicalParameters", true);
  f.protocolLimits = *r.object("protocolLimits", true);
  f.protocolFeatures = *r.object("protocolFeatures", true);
  f.agvGeometry = *r.object("agvGeometry", true);
  f.loadSpecification = *r.object("loadSpecification", true);
  if (const Json* l = r.object("localizationParameters", false)) f.localizationParameters = *l;
  if (const Json* c = r.object("vehicleConfig", false)) {
    const detail::Where w = root.child("vehicleConfig");
    detail::ObjectReader cr(*c, w);
    cr.array("versions", false, [](const Json& v, const detail::Where& vw) {
      detail::ObjectReader vr(v, vw);
      vr.str("key");
      vr.str("value");
    });
    if (const Json* n = cr.object("network", false)) {
      detail::ObjectReader nr(*n, w.child("network"));
      const auto strings = [](const Json& v, const detail::Where& sw) {
        if (!v.is_string()) detail::fail(sw, "expected a string");
      };
      nr.array("dnsServers", false, strings);
      nr.array("ntpServers", false, strings);
      nr.opt_str("localIpAddress");
      nr.opt_str("netmask");
      nr.opt_str("defaultGateway");
    }
    f.vehicleConfig = *c;
  }
  f.extra = r.rest();
  return f;
}

// Readers from text: malformed JSON first (MessageError with syntax() true), then
// the checks of the *_from_json readers.

inline Order read_order(std::string_view text, ProtocolVersion version = ProtocolVersion::V2_0) {
  return order_from_json(detail::parse_text(text), version);
}
inline InstantActions read_instant_actions(std::string_view text,
                                           ProtocolVersion version = ProtocolVersion::V2_0) {
  return instant_actions_from_json(detail::parse_text(text), version);
}
inline State read_state(std::string_view text, ProtocolVersion version = ProtocolVersion::V2_0) {
  return state_from_json(detail::parse_text(text), version);
}
inline Connection read_connection(std::string_view text, ProtocolVersion version = ProtocolVersion::V2_0) {
  return connection_from_json(detail::parse_text(text), version);
}
inline Factsheet read_factsheet(std::string_view text, ProtocolVersion version = ProtocolVersion::V2_0) {
  return factsheet_from_json(detail::parse_text(text), version);
}

// Writers: the trees, shaped for a version or kept as the record is.

namespace detail {

inline Json order_json(const Order& o, const Shape& shape) {
  Json j = detail::start_object(o.extra);
  detail::write_header(j, o.header, shape);
  j["orderId"] = o.orderId;
  j["orderUpdateId"] = o.orderUpdateId;
  detail::put(j, "zoneSetId", o.zoneSetId);
  Json nodes = Json::array();
  for (const auto& n : o.nodes) {
    Json nj = detail::start_object(n.extra);
    nj["nodeId"] = n.nodeId;
    nj["sequenceId"] = n.sequenceId;
    detail::put(nj, "nodeDescription", n.nodeDescription);
    nj["released"] = n.released;
    if (n.nodePosition) nj["nodePosition"] = detail::node_position_to_json(*n.nodePosition);
    nj["actions"] = detail::actions_to_json(n.actions);
    nodes.push_back(std::move(nj));
  }
  j["nodes"] = std::move(nodes);
  Json edges = Json::array();
  for (const auto& e : o.edges) {
    Json ej = detail::start_object(e.extra);
    ej["edgeId"] = e.edgeId;
    ej["sequenceId"] = e.sequenceId;
    detail::put(ej, "edgeDescription", e.edgeDescription);
    ej["released"] = e.released;
    ej["startNodeId"] = e.startNodeId;
    ej["endNodeId"] = e.endNodeId;
    detail::put(ej, "maxSpeed", e.maxSpeed);
    detail::put(ej, "maxHeight", e.maxHeight);
    detail::put(ej, "minHeight", e.minHeight);
    detail::put(ej, "orientation", e.orientation);
    if (e.orientationType) ej["orientationType"] = to_string(*e.orientationType);
    detail::put(ej, "direction", e.direction);
    detail::put(ej, "rotationAllowed", e.rotationAllowed);
    detail::put(ej, "maxRotationSpeed", e.maxRotationSpeed);
    detail::put(ej, "length", e.length);
    detail::put(ej, "trajectory", e.trajectory);
    if (e.corridor && !shape.v2_0) ej["corridor"] = detail::corridor_to_json(*e.corridor);
    ej["actions"] = detail::actions_to_json(e.actions);
    edges.push_back(std::move(ej));
  }
  j["edges"] = std::move(edges);
  return j;
}

inline Json instant_actions_json(const InstantActions& m, const Shape& shape) {
  Json j = detail::start_object(m.extra);
  detail::write_header(j, m.header, shape);
  j["actions"] = detail::actions_to_json(m.actions);
  return j;
}

inline Json state_json(const State& s, const Shape& shape) {
  Json j = detail::start_object(s.extra);
  detail::write_header(j, s.header, shape);
  j["orderId"] = s.orderId;
  j["orderUpdateId"] = s.orderUpdateId;
  detail::put(j, "zoneSetId", s.zoneSetId);
  j["lastNodeId"] = s.lastNodeId;
  j["lastNodeSequenceId"] = s.lastNodeSequenceId;
  j["driving"] = s.driving;
  detail::put(j, "paused", s.paused);
  detail::put(j, "newBaseRequest", s.newBaseRequest);
  detail::put(j, "distanceSinceLastNode", s.distanceSinceLastNode);
  j["operatingMode"] = to_string(s.operatingMode);
  Json nodes = Json::array();
  for (const auto& n : s.nodeStates) {
    Json nj = Json::object();
    nj["nodeId"] = n.nodeId;
    nj["sequenceId"] = n.sequenceId;
    detail::put(nj, "nodeDescription", n.nodeDescription);
    if (n.nodePosition) nj["nodePosition"] = detail::node_position_to_json(*n.nodePosition);
    nj["released"] = n.released;
    nodes.push_back(std::move(nj));
  }
  j["nodeStates"] = std::move(nodes);
  Json edges = Json::array();
  for (const auto& e : s.edgeStates) {
    Json ej = Json::object();
    ej["edgeId"] = e.edgeId;
    ej["sequenceId"] = e.sequenceId;
    detail::put(ej, "edgeDescription", e.edgeDescription);
    ej["released"] = e.released;
    detail::put(ej, "trajectory", e.trajectory);
    edges.push_back(std::move(ej));
  }
  j["edgeStates"] = std::move(edges);
  if (s.agvPosition) {
    const AgvPosition& a = *s.agvPosition;
    Json p = Json::object();
    p["x"] = a.x;
    p["y"] = a.y;
    p["theta"] = a.theta;
    p["mapId"] = a.mapId;
    detail::put(p, "mapDescription", a.mapDescription);
    p["positionInitialized"] = a.positionInitialized;
    detail::put(p, "localizationScore", a.localizationScore);
    detail::put(p, "deviationRange", a.deviationRange);
    j["agvPosition"] = std::move(p);
  }
  if (s.velocity) {
    Json v = Json::object();
    detail::put(v, "vx", s.velocity->vx);
    detail::put(v, "vy", s.velocity->vy);
    detail::put(v, "omega", s.velocity->omega);
    j["velocity"] = std::move(v);
  }
  detail::put(j, "loads", s.loads);
  Json actions = Json::array();
  for (const auto& a : s.actionStates) {
    Json aj = Json::object();
    aj["actionId"] = a.actionId;
    detail::put(aj, "actionType", a.actionType);
    detail::put(aj, "actionDescription", a.actionDescription);
    aj["actionStatus"] = to_string(a.actionStatus);
    detail::put(aj, "resultDescription", a.resultDescription);
    actions.push_back(std::move(aj));
  }
  j["actionStates"] = std::move(actions);
  {
    const BatteryState& b = s.batteryState;
    Json bj = Json::object();
    bj["batteryCharge"] = b.batteryCharge;
    detail::put(bj, "batteryVoltage", b.batteryVoltage);
    if (b.batteryHealth) bj["batteryHealth"] = detail::health_json(*b.batteryHealth, shape);
    bj["charging"] = b.charging;
    detail::put(bj, "reach", b.reach);
    j["batteryState"] = std::move(bj);
  }
  Json errors = Json::array();
  for (const auto& e : s.errors) {
    Json ej = Json::object();
    ej["errorType"] = e.errorType;
    ej["errorReferences"] = detail::references_to_json(e.errorReferences);
    detail::put(ej, "errorDescription", e.errorDescription);
    ej["errorLevel"] = to_string(e.errorLevel);
    if (!shape.v2_0) detail::put(ej, "errorHint", e.errorHint);
    errors.push_back(std::move(ej));
  }
  j["errors"] = std::move(errors);
  if (s.hasInformation || !s.information.empty()) {
    Json info = Json::array();
    for (const auto& i : s.information) {
      Json ij = Json::object();
      ij["infoType"] = i.infoType;
      ij["infoReferences"] = detail::references_to_json(i.infoReferences);
      detail::put(ij, "infoDescription", i.infoDescription);
      ij["infoLevel"] = to_string(i.infoLevel);
      info.push_back(std::move(ij));
    }
    j["information"] = std::move(info);
  }
  j["safetyState"] =
      Json{{"eStop", to_string(s.safetyState.eStop)}, {"fieldViolation", s.safetyState.fieldViolation}};
  if ((s.hasMaps || !s.maps.empty()) && !shape.v2_0) {
    Json maps = Json::array();
    for (const Map& m : s.maps) {
      Json mj = Json::object();
      mj["mapId"] = m.mapId;
      mj["mapVersion"] = m.mapVersion;
      detail::put(mj, "mapDescription", m.mapDescription);
      mj["mapStatus"] = to_string(m.mapStatus);
      maps.push_back(std::move(mj));
    }
    j["maps"] = std::move(maps);
  }
  return j;
}

inline Json connection_json(const Connection& c, const Shape& shape) {
  Json j = detail::start_object(c.extra);
  detail::write_header(j, c.header, shape);
  j["connectionState"] = to_string(c.connectionState);
  return j;
}

inline Json factsheet_json(const Factsheet& f, const Shape& shape) {
  Json j = detail::start_object(f.extra);
  detail::write_header(j, f.header, shape);
  j["typeSpecification"] = f.typeSpecification;
  j["physicalParameters"] = f.physicalParameters;
  j["protocolLimits"] = f.protocolLimits;
  j["protocolFeatures"] = f.protocolFeatures;
  j["agvGeometry"] = f.agvGeometry;
  j["loadSpecification"] = f.loadSpecification;
  if (!shape.v2_1) detail::put(j, "localizationParameters", f.localizationParameters);
  if (!shape.v2_0) detail::put(j, "vehicleConfig", f.vehicleConfig);
  return j;
}

}  // namespace detail

// The message as a JSON tree, as the record is. The tree may hold a number that is
// not finite; write refuses those, a caller dumping the tree itself must check.
inline Json to_json(const Order& o) { return detail::order_json(o, {}); }
inline Json to_json(const InstantActions& m) { return detail::instant_actions_json(m, {}); }
inline Json to_json(const State& s) { return detail::state_json(s, {}); }
inline Json to_json(const Connection& c) { return detail::connection_json(c, {}); }
inline Json to_json(const Factsheet& f) { return detail::factsheet_json(f, {}); }

// The tree for `version`: its version string in the header, the record fields it does
// not define left out.
inline Json to_json(const Order& o, ProtocolVersion version) {
  return detail::order_json(o, detail::shape_of(version));
}
inline Json to_json(const InstantActions& m, ProtocolVersion version) {
  return detail::instant_actions_json(m, detail::shape_of(version));
}
inline Json to_json(const State& s, ProtocolVersion version) {
  return detail::state_json(s, detail::shape_of(version));
}
inline Json to_json(const Connection& c, ProtocolVersion version) {
  return detail::connection_json(c, detail::shape_of(version));
}
inline Json to_json(const Factsheet& f, ProtocolVersion version) {
  return detail::factsheet_json(f, detail::shape_of(version));
}

namespace detail {

// Direct text writing of a state, without the Json tree to_json builds. The text is
// what to_json(state).dump(-1, ' ', false, replace) gives: members in ascending key
// order (the order Json's std::map keeps), extra members merged in, dump's string
// escaping and its number layout.

// A string as dump writes it: '"', '\\' and control characters escaped (\b \t \n \f \r,
// the others as \u00xx), everything else as is; each ill-formed UTF-8 subsequence (a bad
// lead byte, or a lead byte and the continuation bytes that fit it) becomes one U+FFFD.
inline void append_string(std::string& out, std::string_view s) {
  static constexpr std::array<char, 16> kHex{'0', '1', '2', '3', '4', '5', '6', '7',
                                             '8', '9', 'a', 'b', 'c', 'd', 'e', 'f'};
  const auto byte = [&s](std::size_t i) { return static_cast<unsigned char>(s[i]); };
  out += '"';
  std::size_t copied = 0;  // s[copied, i) is plain text not yet appended
  std::size_t i = 0;
  while (i < s.size()) {
    const unsigned char c = byte(i);
    if (c >= 0x20 && c < 0x80 && c != '"' && c != '\\') {
      ++i;
      continue;
    }
    if (c < 0x80) {
      out.append(s.data() + copied, i - copied);
      out += '\\';
      switch (c) {
        case '"': out += '"'; break;
        case '\\': out += '\\'; break;
        case '\b': out += 'b'; break;
        case '\t': out += 't'; break;
        case '\n': out += 'n'; break;
        case '\f': out += 'f'; break;
        case '\r': out += 'r'; break;
        default:
          out += "u00";
          out += kHex[static_cast<std::size_t>(c >> 4U)];
          out += kHex[c & 0xFU];
      }
      copied = ++i;
      continue;
    }
    // The well-formed sequences: the second byte's range depends on the lead byte.
    std::size_t length = 0;
    unsigned char low = 0x80;
    unsigned char high = 0xBF;
    if (c >= 0xC2 && c <= 0xDF) {
      length = 2;
    } else if (c >= 0xE0 && c <= 0xEF) {
      length = 3;
      if (c == 0xE0) low = 0xA0;
      if (c == 0xED) high = 0x9F;
    } else if (c >= 0xF0 && c <= 0xF4) {
      length = 4;
      if (c == 0xF0) low = 0x90;
      if (c == 0xF4) high = 0x8F;
    }
    std::size_t fit = 1;  // the lead byte and the continuation bytes that fit it
    while (fit < length && i + fit < s.size() && byte(i + fit) >= low && byte(i + fit) <= high) {
      ++fit;
      low = 0x80;
      high = 0xBF;
    }
    if (fit == length) {
      i += length;
      continue;
    }
    out.append(s.data() + copied, i - copied);
    out += "\xEF\xBF\xBD";
    i += fit;  // the byte that did not fit starts the next sequence
    copied = i;
  }
  out.append(s.data() + copied, i - copied);
  out += '"';
}

inline void append_bool(std::string& out, bool b) { out += b ? "true" : "false"; }

template <typename Integer>
void append_integer(std::string& out, Integer v) {
  std::array<char, 24> buffer{};
  const auto r = std::to_chars(buffer.data(), buffer.data() + buffer.size(), v);
  out.append(buffer.data(), r.ptr);
}

// A double in dump's layout of its shortest round-trip digits d1..dk with the decimal
// point after digit n: "d1..dk[0..0].0" for k <= n <= 15, "d1.d2..dk" inside, "0.[0..0]d1..dk"
// for -3 <= n <= 0, else "d1[.d2..dk]e(+|-)XX" with at least two exponent digits.
// Not finite: throws NonFinite, for write(State) to find where and refuse the message.
struct NonFinite {};

inline void append_number(std::string& out, double v) {
  if (!std::isfinite(v)) throw NonFinite{};
  if (std::signbit(v)) out += '-';
  v = std::fabs(v);
  if (v == 0.0) {
    out += "0.0";
    return;
  }
  std::array<char, 32> sci{};  // "d[.ddd]e(+|-)x..."
  const char* const end =
      std::to_chars(sci.data(), sci.data() + sci.size(), v, std::chars_format::scientific).ptr;
  std::array<char, 20> digits{};
  int k = 0;
  const char* p = sci.data();
  for (; p != end && *p != 'e'; ++p) {
    if (*p != '.') digits[static_cast<std::size_t>(k++)] = *p;
  }
  ++p;  // 'e'
  const bool negative_exponent = *p == '-';
  int exponent = 0;
  for (++p; p < end; ++p) exponent = exponent * 10 + (*p - '0');
  const int n = (negative_exponent ? -exponent : exponent) + 1;
  const auto put_digits = [&](int from, int to) {
    out.append(digits.data() + from, static_cast<std::size_t>(to - from));
  };
  if (k <= n && n <= 15) {
    put_digits(0, k);
    out.append(static_cast<std::size_t>(n - k), '0');
    out += ".0";
  } else if (0 < n && n <= 15) {
    put_digits(0, n);
    out += '.';
    put_digits(n, k);
  } else if (-4 < n && n <= 0) {
    out += "0.";
    out.append(static_cast<std::size_t>(-n), '0');
    put_digits(0, k);
  } else {
    put_digits(0, 1);
    if (k > 1) {
      out += '.';
      put_digits(1, k);
    }
    const int e = n - 1;
    out += e < 0 ? "e-" : "e+";
    const int magnitude = e < 0 ? -e : e;
    if (magnitude < 10) out += '0';
    append_integer(out, magnitude);
  }
}

inline void append_json(std::string& out, const Json& v) {
  if (has_non_finite(v)) throw NonFinite{};
  out += v.dump(-1, ' ', false, Json::error_handler_t::replace);
}

// One object's text. Members must be given in ascending key order; members of
// `extra` (when it is an object) come out in their place among them, except those a
// given member of the same name replaces.
class ObjectText {
 public:
  explicit ObjectText(std::string& out, const Json& extra = no_members())
      : out_(out), next_(members_of(extra).begin()), end_(members_of(extra).end()) {
    out_ += '{';
  }
  ObjectText(const ObjectText&) = delete;
  ObjectText& operator=(const ObjectText&) = delete;

  // Writes the separator and the key; the caller appends the value to the returned text.
  std::string& key(std::string_view k) {
    while (next_ != end_ && std::string_view(next_.key()) < k) write_extra();
    if (next_ != end_ && std::string_view(next_.key()) == k) ++next_;
    separate();
    out_ += '"';
    out_ += k;
    out_ += "\":";
    return out_;
  }

  void close() {
    while (next_ != end_) write_extra();
    out_ += '}';
  }

 private:
  static const Json& no_members() {
    static const Json empty = Json::object();
    return empty;
  }
  static const Json& members_of(const Json& extra) { return extra.is_object() ? extra : no_members(); }

  void separate() {
    if (!first_) out_ += ',';
    first_ = false;
  }
  void write_extra() {
    separate();
    append_string(out_, next_.key());
    out_ += ':';
    append_json(out_, next_.value());
    ++next_;
  }

  std::string& out_;
  Json::const_iterator next_;
  Json::const_iterator end_;
  bool first_ = true;
};

inline void put_text(ObjectText& o, std::string_view k, const std::optional<std::string>& v) {
  if (v) append_string(o.key(k), *v);
}
inline void put_text(ObjectText& o, std::string_view k, const std::optional<double>& v) {
  if (v) append_number(o.key(k), *v);
}
inline void put_text(ObjectText& o, std::string_view k, const std::optional<bool>& v) {
  if (v) append_bool(o.key(k), *v);
}
inline void put_text(ObjectText& o, std::string_view k, const std::optional<std::int32_t>& v) {
  if (v) append_integer(o.key(k), *v);
}
inline void put_text(ObjectText& o, std::string_view k, const std::optional<Json>& v) {
  if (v) append_json(o.key(k), *v);
}

inline void append_node_position(std::string& out, const NodePosition& p) {
  ObjectText o(out, p.extra);
  put_text(o, "allowedDeviationTheta", p.allowedDeviationTheta);
  put_text(o, "allowedDeviationXY", p.allowedDeviationXY);
  put_text(o, "mapDescription", p.mapDescription);
  append_string(o.key("mapId"), p.mapId);
  put_text(o, "theta", p.theta);
  append_number(o.key("x"), p.x);
  append_number(o.key("y"), p.y);
  o.close();
}

template <typename Reference>
void append_references(std::string& out, const std::vector<Reference>& refs) {
  out += '[';
  for (std::size_t i = 0; i < refs.size(); ++i) {
    if (i != 0) out += ',';
    ObjectText o(out);
    append_string(o.key("referenceKey"), refs[i].referenceKey);
    append_string(o.key("referenceValue"), refs[i].referenceValue);
    o.close();
  }
  out += ']';
}

// Calls each(element) for each element between '[' and ']'.
template <typename T, typename Each>
void append_array(std::string& out, const std::vector<T>& items, Each each) {
  out += '[';
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i != 0) out += ',';
    each(items[i]);
  }
  out += ']';
}

// Keys in ascending order, each group as state_json has its members.
inline std::string state_text(const State& s, const Shape& shape) {
  std::string out;
  out.reserve(512 + 160 * (s.nodeStates.size() + s.edgeStates.size() + s.actionStates.size() +
                           s.errors.size() + s.information.size()));
  ObjectText o(out, s.extra);
  append_array(o.key("actionStates"), s.actionStates, [&out](const ActionState& a) {
    ObjectText ao(out);
    put_text(ao, "actionDescription", a.actionDescription);
    append_string(ao.key("actionId"), a.actionId);
    append_string(ao.key("actionStatus"), to_string(a.actionStatus));
    put_text(ao, "actionType", a.actionType);
    put_text(ao, "resultDescription", a.resultDescription);
    ao.close();
  });
  if (s.agvPosition) {
    const AgvPosition& a = *s.agvPosition;
    ObjectText po(o.key("agvPosition"));
    put_text(po, "deviationRange", a.deviationRange);
    put_text(po, "localizationScore", a.localizationScore);
    put_text(po, "mapDescription", a.mapDescription);
    append_string(po.key("mapId"), a.mapId);
    append_bool(po.key("positionInitialized"), a.positionInitialized);
    append_number(po.key("theta"), a.theta);
    append_number(po.key("x"), a.x);
    append_number(po.key("y"), a.y);
    po.close();
  }
  {
    const BatteryState& b = s.batteryState;
    ObjectText bo(o.key("batteryState"));
    append_number(bo.key("batteryCharge"), b.batteryCharge);
    if (b.batteryHealth) {
      const Json health = health_json(*b.batteryHealth, shape);
      if (health.is_number_integer()) {
        append_integer(bo.key("batteryHealth"), health.get<std::int64_t>());
      } else {
        append_number(bo.key("batteryHealth"), *b.batteryHealth);
      }
    }
    put_text(bo, "batteryVoltage", b.batteryVoltage);
    append_bool(bo.key("charging"), b.charging);
    put_text(bo, "reach", b.reach);
    bo.close();
  }
  put_text(o, "distanceSinceLastNode", s.distanceSinceLastNode);
  append_bool(o.key("driving"), s.driving);
  append_array(o.key("edgeStates"), s.edgeStates, [&out](const EdgeState& e) {
    ObjectText eo(out);
    put_text(eo, "edgeDescription", e.edgeDescription);
    append_string(eo.key("edgeId"), e.edgeId);
    append_bool(eo.key("released"), e.released);
    append_integer(eo.key("sequenceId"), e.sequenceId);
    put_text(eo, "trajectory", e.trajectory);
    eo.close();
  });
  append_array(o.key("errors"), s.errors, [&out, &shape](const Error& e) {
    ObjectText eo(out);
    put_text(eo, "errorDescription", e.errorDescription);
    if (!shape.v2_0) put_text(eo, "errorHint", e.errorHint);
    append_string(eo.key("errorLevel"), to_string(e.errorLevel));
    append_references(eo.key("errorReferences"), e.errorReferences);
    append_string(eo.key("errorType"), e.errorType);
    eo.close();
  });
  append_integer(o.key("headerId"), s.header.headerId);
  if (s.hasInformation || !s.information.empty()) {
    append_array(o.key("information"), s.information, [&out](const Information& i) {
      ObjectText io(out);
      put_text(io, "infoDescription", i.infoDescription);
      append_string(io.key("infoLevel"), to_string(i.infoLevel));
      append_references(io.key("infoReferences"), i.infoReferences);
      append_string(io.key("infoType"), i.infoType);
      io.close();
    });
  }
  append_string(o.key("lastNodeId"), s.lastNodeId);
  append_integer(o.key("lastNodeSequenceId"), s.lastNodeSequenceId);
  put_text(o, "loads", s.loads);
  append_string(o.key("manufacturer"), s.header.manufacturer);
  if ((s.hasMaps || !s.maps.empty()) && !shape.v2_0) {
    append_array(o.key("maps"), s.maps, [&out](const Map& m) {
      ObjectText mo(out);
      put_text(mo, "mapDescription", m.mapDescription);
      append_string(mo.key("mapId"), m.mapId);
      append_string(mo.key("mapStatus"), to_string(m.mapStatus));
      append_string(mo.key("mapVersion"), m.mapVersion);
      mo.close();
    });
  }
  put_text(o, "newBaseRequest", s.newBaseRequest);
  append_array(o.key("nodeStates"), s.nodeStates, [&out](const NodeState& n) {
    ObjectText no(out);
    put_text(no, "nodeDescription", n.nodeDescription);
    append_string(no.key("nodeId"), n.nodeId);
    if (n.nodePosition) append_node_position(no.key("nodePosition"), *n.nodePosition);
    append_bool(no.key("released"), n.released);
    append_integer(no.key("sequenceId"), n.sequenceId);
    no.close();
  });
  append_string(o.key("operatingMode"), to_string(s.operatingMode));
  append_string(o.key("orderId"), s.orderId);
  append_integer(o.key("orderUpdateId"), s.orderUpdateId);
  put_text(o, "paused", s.paused);
  {
    ObjectText so(o.key("safetyState"));
    append_string(so.key("eStop"), to_string(s.safetyState.eStop));
    append_bool(so.key("fieldViolation"), s.safetyState.fieldViolation);
    so.close();
  }
  append_string(o.key("serialNumber"), s.header.serialNumber);
  append_string(o.key("timestamp"), s.header.timestamp);
  if (s.velocity) {
    ObjectText vo(o.key("velocity"));
    put_text(vo, "omega", s.velocity->omega);
    put_text(vo, "vx", s.velocity->vx);
    put_text(vo, "vy", s.velocity->vy);
    vo.close();
  }
  if (shape.version != nullptr) {
    append_string(o.key("version"), shape.version);
  } else {
    append_string(o.key("version"), s.header.version);
  }
  put_text(o, "zoneSetId", s.zoneSetId);
  o.close();
  return out;
}

}  // namespace detail

namespace detail {

inline std::string dump_checked(const Json& j) {
  refuse_non_finite(j, Where::root());
  return j.dump(-1, ' ', false, Json::error_handler_t::replace);
}

// A state, the most frequent message, is written straight to text without the tree;
// the text is the same. Only a refused message builds the tree, to name the place.
inline std::string state_written(const State& state, const Shape& shape) {
  try {
    return state_text(state, shape);
  } catch (const NonFinite&) {
    refuse_non_finite(state_json(state, shape), Where::root());
    throw WriteError("", "not a finite number: JSON has no such value, the message is not written");
  }
}

}  // namespace detail

// to_json(x) as compact text; bytes that are not UTF-8 become U+FFFD. Throws
// WriteError for a number that is not finite.
template <typename T>
std::string write(const T& message) {
  return detail::dump_checked(to_json(message));
}

// to_json(x, version) as compact text, as write(x) otherwise.
template <typename T>
std::string write(const T& message, ProtocolVersion version) {
  return detail::dump_checked(to_json(message, version));
}

inline std::string write(const State& state) { return detail::state_written(state, {}); }
inline std::string write(const State& state, ProtocolVersion version) {
  return detail::state_written(state, detail::shape_of(version));
}

// The current time as the header's timestamp, "YYYY-MM-DDTHH:mm:ss.ssZ" (UTC).
inline std::string iso8601_utc_now() {
  const auto now = std::chrono::system_clock::now();
  const auto since_epoch = now.time_since_epoch();
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(since_epoch);
  const auto hundredths =
      std::chrono::duration_cast<std::chrono::milliseconds>(since_epoch - seconds).count() / 10;
  const auto t = static_cast<std::time_t>(seconds.count());
  std::tm utc{};
  gmtime_r(&t, &utc);
  std::array<char, 40> buffer{};
  const std::size_t n = std::strftime(buffer.data(), buffer.size(), "%Y-%m-%dT%H:%M:%S", &utc);
  std::string out(buffer.data(), n);
  out += '.';
  out += static_cast<char>('0' + hundredths / 10);
  out += static_cast<char>('0' + hundredths % 10);
  out += 'Z';
  return out;
}

}  // namespace mission_adapters::vda5050
