#pragma once
// The state message: its reader and its tree writer (state_text.hpp writes the same
// text without the tree).

#include <cmath>
#include <cstddef>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "mission_adapters/vda5050/codec/elements.hpp"
#include "mission_adapters/vda5050/codec/names.hpp"
#include "mission_adapters/vda5050/codec/reader.hpp"
#include "mission_adapters/vda5050/messages.hpp"
#include "mission_adapters/vda5050/version_rules.hpp"

namespace mission_adapters::vda5050 {

// Reads a state from a parsed value under `version`'s rules and member names; throws
// MessageError.
State state_from_json(const Json& j, ProtocolVersion version = ProtocolVersion::V2_0);

State read_state(std::string_view text, ProtocolVersion version = ProtocolVersion::V2_0);

namespace detail {

// A version that has them always writes the instant actions' states (the member is
// required); the record's own column only when there are any.
bool writes_instant_action_states(const State& s, const MemberColumn& nm) noexcept;

// The state's agvPosition and velocity; the visualization message has them too.
Json position_json(const AgvPosition& a, const MemberColumn& nm);

Json velocity_json(const Velocity& v, const MemberColumn& nm);

Json state_json(const State& s, const Shape& shape);

}  // namespace detail

Json to_json(const State& s);
Json to_json(const State& s, ProtocolVersion version);

}  // namespace mission_adapters::vda5050
