#pragma once
// JSON bridge: reads a transport order from JSON and writes missions to JSON.
// Needs nlohmann/json (target mission_adapters::json); the umbrella header
// leaves it out so that the core stays free of third-party code.
//
// Order fields: orderId (string), nodes and edges (arrays). A node has sequenceId
// and nodeId, an edge sequenceId and edgeId, each an optional actions array; an
// action has actionId (32-bit integer) and actionType (string). Unknown fields are
// ignored, so an order written with VDA 5050's field names reads as it is.
//
// Every function here is stateless: thread-safe and non-blocking.

#include <cstddef>
#include <cstdint>
#include <limits>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "mission_adapters/detail/json_syntax.hpp"
#include "mission_adapters/mission.hpp"
#include "robot_protocol_msgs/order.hpp"

namespace mission_adapters {

// The text is not well-formed JSON. line() and column() are 1-based; the column
// counts characters (UTF-8 sequences), not bytes.
class JsonSyntaxError : public std::runtime_error {
 public:
  JsonSyntaxError(std::size_t line, std::size_t column, const std::string& reason)
      : std::runtime_error("malformed JSON at line " + std::to_string(line) + ", column " +
                           std::to_string(column) + ": " + reason),
        line_(line),
        column_(column) {}
  std::size_t line() const noexcept { return line_; }
  std::size_t column() const noexcept { return column_; }

 private:
  std::size_t line_;
  std::size_t column_;
};

// The JSON is well-formed but not an order; path() names the offending value,
// e.g. "nodes[2].actions[0].actionId", and what() starts with it.
class OrderFormatError : public std::runtime_error {
 public:
  OrderFormatError(const std::string& path, const std::string& problem)
      : std::runtime_error(path + ": " + problem), path_(path) {}
  const std::string& path() const noexcept { return path_; }

 private:
  std::string path_;
};

namespace detail {

inline std::string item_path(const std::string& array_path, std::size_t index) {
  return array_path + "[" + std::to_string(index) + "]";
}

inline std::string child_path(const std::string& path, const char* key) {
  return path.empty() ? std::string(key) : path + "." + key;
}

// object[key], or nullptr when it is absent and optional.
inline const nlohmann::json* member(const nlohmann::json& object, const std::string& path, const char* key,
                                    bool required, const char* expected) {
  const auto it = object.find(key);
  if (it != object.end()) return &*it;
  if (required) throw OrderFormatError(child_path(path, key), std::string("missing, expected ") + expected);
  return nullptr;
}

inline std::string read_string(const nlohmann::json& object, const std::string& path, const char* key) {
  const nlohmann::json& value = *member(object, path, key, true, "a string");
  if (!value.is_string()) throw OrderFormatError(child_path(path, key), "expected a string");
  return value.get<std::string>();
}

inline std::int32_t read_int32(const nlohmann::json& object, const std::string& path, const char* key) {
  const nlohmann::json& value = *member(object, path, key, true, "a 32-bit integer");
  constexpr auto max = std::numeric_limits<std::int32_t>::max();
  constexpr auto min = std::numeric_limits<std::int32_t>::min();
  bool fits = false;
  if (value.is_number_unsigned()) {
    fits = value.get<std::uint64_t>() <= static_cast<std::uint64_t>(max);
  } else if (value.is_number_integer()) {
    const auto v = value.get<std::int64_t>();
    fits = v >= min && v <= max;
  }
  if (!fits) throw OrderFormatError(child_path(path, key), "expected a 32-bit integer");
  return static_cast<std::int32_t>(value.get<std::int64_t>());
}

// Calls read(element, element_path) for each element of the array at object[key];
// an absent optional array reads as empty.
template <typename Read>
void read_array(const nlohmann::json& object, const std::string& path, const char* key, bool required,
                Read read) {
  const nlohmann::json* value = member(object, path, key, required, "an array");
  if (value == nullptr) return;
  const std::string array_path = child_path(path, key);
  if (!value->is_array()) throw OrderFormatError(array_path, "expected an array");
  for (std::size_t i = 0; i < value->size(); ++i) {
    const std::string element_path = item_path(array_path, i);
    const nlohmann::json& element = (*value)[i];
    if (!element.is_object()) throw OrderFormatError(element_path, "expected an object");
    read(element, element_path);
  }
}

inline std::vector<robot_protocol_msgs::Action> read_actions(const nlohmann::json& object,
                                                             const std::string& path) {
  std::vector<robot_protocol_msgs::Action> actions;
  read_array(object, path, "actions", false, [&](const nlohmann::json& a, const std::string& p) {
    actions.push_back({read_int32(a, p, "actionId"), read_string(a, p, "actionType")});
  });
  return actions;
}

inline nlohmann::ordered_json actions_to_json(const std::vector<robot_protocol_msgs::Action>& actions) {
  nlohmann::ordered_json out = nlohmann::ordered_json::array();
  for (const auto& a : actions) out.push_back({{"actionId", a.actionId}, {"actionType", a.actionType}});
  return out;
}

inline nlohmann::ordered_json pose_to_json(const robot_geometry_msgs::PoseStamped& pose) {
  const auto& p = pose.pose.position;
  const auto& q = pose.pose.orientation;
  return {{"frame_id", pose.frame_id},
          {"position", {{"x", p.x}, {"y", p.y}, {"z", p.z}}},
          {"orientation", {{"x", q.x}, {"y", q.y}, {"z", q.z}, {"w", q.w}}}};
}

}  // namespace detail

// Reads an order from a parsed document. Throws OrderFormatError naming the first
// value that is missing or of the wrong type or range.
inline robot_protocol_msgs::Order order_from_json(const nlohmann::json& document) {
  if (!document.is_object()) throw OrderFormatError("(root)", "expected an object");
  robot_protocol_msgs::Order order;
  order.orderId = detail::read_string(document, "", "orderId");
  detail::read_array(document, "", "nodes", true, [&](const nlohmann::json& n, const std::string& p) {
    order.nodes.push_back({detail::read_int32(n, p, "sequenceId"), detail::read_string(n, p, "nodeId"),
                           detail::read_actions(n, p)});
  });
  detail::read_array(document, "", "edges", true, [&](const nlohmann::json& e, const std::string& p) {
    order.edges.push_back({detail::read_int32(e, p, "sequenceId"), detail::read_string(e, p, "edgeId"),
                           detail::read_actions(e, p)});
  });
  return order;
}

// Parses JSON text and reads an order from it. Throws JsonSyntaxError for text that
// is not JSON, OrderFormatError for JSON that is not an order.
inline robot_protocol_msgs::Order parse_order(std::string_view text) {
  const auto document = nlohmann::json::parse(text.begin(), text.end(), nullptr, /*allow_exceptions=*/false);
  if (document.is_discarded()) {
    const auto error = detail::locate_syntax_error(text);
    throw JsonSyntaxError(error.position.line, error.position.column, error.reason);
  }
  return order_from_json(document);
}

inline nlohmann::ordered_json mission_to_json(const Mission& mission) {
  nlohmann::ordered_json nodes = nlohmann::ordered_json::array();
  for (const auto& n : mission.nodes) {
    nodes.push_back({{"sequenceId", n.sequenceId},
                     {"nodeId", n.nodeId},
                     {"actions", detail::actions_to_json(n.actions)}});
  }
  nlohmann::ordered_json edges = nlohmann::ordered_json::array();
  for (const auto& e : mission.edges) {
    edges.push_back({{"sequenceId", e.sequenceId},
                     {"edgeId", e.edgeId},
                     {"actions", detail::actions_to_json(e.actions)}});
  }
  nlohmann::ordered_json actions = nlohmann::ordered_json::array();
  for (const auto& a : mission.actions) {
    actions.push_back({{"sequenceId", a.sequenceId},
                       {"source", a.source == ActionSource::NODE ? "NODE" : "EDGE"},
                       {"actionId", a.actionId},
                       {"actionType", a.actionType}});
  }
  return {{"sequenceId", mission.sequenceId},
          {"type", mission.type == MissionType::SIMPLE_GOAL ? "SIMPLE_GOAL" : "ORDER_SEGMENT"},
          {"startPose", detail::pose_to_json(mission.startPose)},
          {"goal", detail::pose_to_json(mission.goal)},
          {"nodes", std::move(nodes)},
          {"edges", std::move(edges)},
          {"actions", std::move(actions)}};
}

// An array with one object per mission, in list order. Keys keep the records' field order.
inline nlohmann::ordered_json missions_to_json(const MissionList& missions) {
  nlohmann::ordered_json out = nlohmann::ordered_json::array();
  for (const auto& m : missions) out.push_back(mission_to_json(*m));
  return out;
}

}  // namespace mission_adapters
