#pragma once
// The order message: its graph rules (check_order_rules), its readers and its writers.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

#include <nlohmann/json.hpp>

#include "mission_adapters/vda5050/codec/elements.hpp"
#include "mission_adapters/vda5050/codec/names.hpp"
#include "mission_adapters/vda5050/codec/reader.hpp"
#include "mission_adapters/vda5050/messages.hpp"
#include "mission_adapters/vda5050/version_rules.hpp"

namespace mission_adapters::vda5050 {

// Order rules: at least one node; edges = nodes - 1; edge i joins node i and node i+1
// by nodeId; the first node is released; nothing released after an unreleased
// element; a released edge only between released nodes; sequenceId strictly
// increasing along node 0, edge 0, node 1, ... Throws MessageError with the path of
// the first offending value in that walk.
void check_order_rules(const Order& order);

// Reads an order from a parsed value under `version`'s rules and member names, then
// checks its graph rules; throws MessageError.
Order order_from_json(const Json& j, ProtocolVersion version = ProtocolVersion::V2_0);

// From text: malformed JSON first (MessageError with syntax() true), then as order_from_json.
Order read_order(std::string_view text, ProtocolVersion version = ProtocolVersion::V2_0);

namespace detail {

Json order_json(const Order& o, const Shape& shape);

}  // namespace detail

// The order as a JSON tree, as the record is, or shaped for `version` (its header
// version, its names, the record fields it does not define left out). The tree may
// hold a number that is not finite; write refuses those.
Json to_json(const Order& o);
Json to_json(const Order& o, ProtocolVersion version);

}  // namespace mission_adapters::vda5050
