#pragma once
// The seam between the vehicle and a transport (standard streams, MQTT, a test).
// A transport carries whole serialised messages and maps a Topic to its own
// addressing, QoS and retain flag; it holds no protocol logic.

#include <algorithm>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "mission_adapters/vda5050/version_rules.hpp"

namespace mission_adapters::vda5050 {

enum class Topic { order, instantActions, state, connection, factsheet, visualization };

// The topic's last level, as the standard names it. Thread-safe. Does not block.
inline const char* topic_name(Topic t) noexcept {
  switch (t) {
    case Topic::order: return "order";
    case Topic::instantActions: return "instantActions";
    case Topic::state: return "state";
    case Topic::connection: return "connection";
    case Topic::factsheet: return "factsheet";
    case Topic::visualization: return "visualization";
  }
  return "";
}

// The topic named s, or nullopt. Thread-safe. Does not block.
inline std::optional<Topic> topic_from_name(std::string_view s) noexcept {
  for (Topic t : {Topic::order, Topic::instantActions, Topic::state, Topic::connection, Topic::factsheet,
                  Topic::visualization}) {
    if (s == topic_name(t)) return t;
  }
  return std::nullopt;
}

// Sink the vehicle calls with one whole message. Called from the vehicle's threads,
// never while the vehicle holds its own lock; it should not block for long.
using PublishFn = std::function<void(Topic, std::string payload)>;

// True for a non-empty topic level of A-Z a-z 0-9 _ . : - only (no '/', '$', '+',
// '#' or spaces), as the standard allows for serial numbers. Thread-safe. Does not block.
inline bool valid_topic_level(std::string_view s) noexcept {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' ||
           c == '.' || c == ':' || c == '-';
  });
}

// "interface/v2/manufacturer/serial/topic": the major level is the version's
// (kVersions: v2 for 2.0 and 2.1, v3 for 3.0). The caller has checked each level with
// valid_topic_level. Thread-safe. Does not block.
inline std::string topic_path(const std::string& interface_name, const std::string& manufacturer,
                              const std::string& serial, Topic t,
                              ProtocolVersion version = ProtocolVersion::V2_0) {
  const char* major = version_info(version).major;
  std::string path;
  path.reserve(interface_name.size() + manufacturer.size() + serial.size() + 20);
  path.append(interface_name).append("/").append(major).append("/");
  path.append(manufacturer).append("/").append(serial).append("/");
  path.append(topic_name(t));
  return path;
}

}  // namespace mission_adapters::vda5050
