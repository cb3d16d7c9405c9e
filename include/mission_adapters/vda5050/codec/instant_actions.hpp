#pragma once
// The instantActions message: its readers and writers.

#include <string_view>

#include <nlohmann/json.hpp>

#include "mission_adapters/vda5050/codec/elements.hpp"
#include "mission_adapters/vda5050/codec/names.hpp"
#include "mission_adapters/vda5050/codec/reader.hpp"
#include "mission_adapters/vda5050/messages.hpp"
#include "mission_adapters/vda5050/version_rules.hpp"

namespace mission_adapters::vda5050 {

// Reads instant actions from a parsed value with `version`'s member names; throws MessageError.
InstantActions instant_actions_from_json(const Json& j, ProtocolVersion version = ProtocolVersion::V2_0);

InstantActions read_instant_actions(std::string_view text, ProtocolVersion version = ProtocolVersion::V2_0);

namespace detail {

Json instant_actions_json(const InstantActions& m, const Shape& shape);

}  // namespace detail

Json to_json(const InstantActions& m);
Json to_json(const InstantActions& m, ProtocolVersion version);

}  // namespace mission_adapters::vda5050
