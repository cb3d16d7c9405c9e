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
inline Json visualization_json(const Header& header, const std::optional<AgvPosition>& position,
                               const std::optional<Velocity>& velocity, ProtocolVersion version,
                               std::uint32_t referenceStateHeaderId = 0) {
  const detail::Shape shape{nullptr, column(version), value_rules(version).batteryHealthInteger};
  const MemberColumn& nm = shape.names();
  Json j = Json::object();
  detail::write_header(j, header, shape);
  if (nm.writes(Member::referenceStateHeaderId))
    j[nm[Member::referenceStateHeaderId]] = referenceStateHeaderId;
  if (position && nm.writes(Member::agvPosition))
    j[nm[Member::agvPosition]] = detail::position_json(*position, nm);
  if (velocity) j[nm[Member::velocity]] = detail::velocity_json(*velocity, nm);
  return j;
}

// The tree as compact text by Json's strict dump: a string that is not UTF-8 throws
// Json's type_error, a number that is not finite is written null.
inline std::string visualization_text(const Header& header, const std::optional<AgvPosition>& position,
                                      const std::optional<Velocity>& velocity, ProtocolVersion version,
                                      std::uint32_t referenceStateHeaderId = 0) {
  return visualization_json(header, position, velocity, version, referenceStateHeaderId).dump();
}

}  // namespace mission_adapters::vda5050
