#pragma once
// The visualization message: a header, the vehicle's position and its velocity, with
// the member names of the version it is written for.

#include <cstdint>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "mission_adapters/vda5050/codec/elements.hpp"
#include "mission_adapters/vda5050/codec/names.hpp"
#include "mission_adapters/vda5050/codec/state.hpp"
#include "mission_adapters/vda5050/messages.hpp"
#include "mission_adapters/vda5050/version_rules.hpp"

namespace mission_adapters::vda5050 {

// The message as a tree: the header as given (its version included), then the
// position and the velocity when there are any. `referenceStateHeaderId` is the
// headerId of the last state published; a version that defines the member (3.0,
// where it is required) writes it, 0 when no state was published yet.
Json visualization_json(const Header& header, const std::optional<AgvPosition>& position,
                        const std::optional<Velocity>& velocity, ProtocolVersion version,
                        std::uint32_t referenceStateHeaderId = 0);

// The tree as compact text by Json's strict dump: a string that is not UTF-8 throws
// Json's type_error, a number that is not finite is written null.
std::string visualization_text(const Header& header, const std::optional<AgvPosition>& position,
                               const std::optional<Velocity>& velocity, ProtocolVersion version,
                               std::uint32_t referenceStateHeaderId = 0);

}  // namespace mission_adapters::vda5050
