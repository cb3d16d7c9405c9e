#pragma once
// The connection message: its readers and writers.

#include <string_view>

#include <nlohmann/json.hpp>

#include "mission_adapters/vda5050/codec/elements.hpp"
#include "mission_adapters/vda5050/codec/names.hpp"
#include "mission_adapters/vda5050/codec/reader.hpp"
#include "mission_adapters/vda5050/messages.hpp"
#include "mission_adapters/vda5050/version_rules.hpp"

namespace mission_adapters::vda5050 {

// Reads a connection message from a parsed value with `version`'s member names;
// throws MessageError.
Connection connection_from_json(const Json& j, ProtocolVersion version = ProtocolVersion::V2_0);

Connection read_connection(std::string_view text, ProtocolVersion version = ProtocolVersion::V2_0);

namespace detail {

Json connection_json(const Connection& c, const Shape& shape);

}  // namespace detail

Json to_json(const Connection& c);
Json to_json(const Connection& c, ProtocolVersion version);

}  // namespace mission_adapters::vda5050
