/*
 * Builds a visualization message from a header and an optional position and velocity, using the
 * same position and velocity builders as the state message, so the two agree on names and members.
 */
#include "mission_adapters/vda5050/codec/visualization.hpp"

namespace mission_adapters::vda5050 {

Json visualization_json(const Header& header, const std::optional<AgvPosition>& position,
                        const std::optional<Velocity>& velocity, ProtocolVersion version,
                        std::uint32_t referenceStateHeaderId) {
  const detail::Shape shape{nullptr, column(version), value_rules(version).batteryHealthInteger};
  const MemberColumn& nm = shape.names();
  Json j = Json::object();
  detail::write_header(j, header, shape);
  // A version without this member drops the value passed in, without an error.
  if (nm.writes(Member::referenceStateHeaderId))
    j[nm[Member::referenceStateHeaderId]] = referenceStateHeaderId;
  // The position needs both a value and a version that has the member; the velocity below depends
  // on its value alone.
  if (position && nm.writes(Member::agvPosition))
    j[nm[Member::agvPosition]] = detail::position_json(*position, nm);
  if (velocity) j[nm[Member::velocity]] = detail::velocity_json(*velocity, nm);
  return j;
}

std::string visualization_text(const Header& header, const std::optional<AgvPosition>& position,
                               const std::optional<Velocity>& velocity, ProtocolVersion version,
                               std::uint32_t referenceStateHeaderId) {
  return visualization_json(header, position, velocity, version, referenceStateHeaderId).dump();
}

}  // namespace mission_adapters::vda5050
