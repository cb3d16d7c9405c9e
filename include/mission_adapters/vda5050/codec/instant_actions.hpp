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
inline InstantActions instant_actions_from_json(const Json& j,
                                                ProtocolVersion version = ProtocolVersion::V2_0) {
  const MemberColumn& nm = member_names(version);
  const detail::Where root = detail::Where::root();
  detail::ObjectReader r(j, root);
  InstantActions m;
  m.header = detail::read_header(r, nm);
  m.actions = detail::read_actions(r, nm, true);
  m.extra = r.rest();
  return m;
}

inline InstantActions read_instant_actions(std::string_view text,
                                           ProtocolVersion version = ProtocolVersion::V2_0) {
  return instant_actions_from_json(detail::parse_text(text), version);
}

namespace detail {

inline Json instant_actions_json(const InstantActions& m, const Shape& shape) {
  const MemberColumn& nm = shape.names();
  Json j = start_object(m.extra);
  write_header(j, m.header, shape);
  j[nm[Member::actions]] = actions_to_json(m.actions, nm);
  return j;
}

}  // namespace detail

inline Json to_json(const InstantActions& m) { return detail::instant_actions_json(m, {}); }
inline Json to_json(const InstantActions& m, ProtocolVersion version) {
  return detail::instant_actions_json(m, detail::shape_of(version));
}

}  // namespace mission_adapters::vda5050
