/*
 * Carries instant actions between JSON and their record: a header, one required list of actions,
 * and the leftover members. The list goes through the same helpers as the actions on an order's
 * nodes and edges, so a change to those helpers changes this message as well. An empty list is
 * written as an empty array.
 */
#include "mission_adapters/vda5050/codec/instant_actions.hpp"

namespace mission_adapters::vda5050 {

InstantActions instant_actions_from_json(const Json& j, ProtocolVersion version) {
  const MemberColumn& nm = member_names(version);
  const detail::Where root = detail::Where::root();
  detail::ObjectReader r(j, root);
  InstantActions m;
  m.header = detail::read_header(r, nm);
  m.actions = detail::read_actions(r, nm, true);
  m.extra = r.rest();
  return m;
}

InstantActions read_instant_actions(std::string_view text, ProtocolVersion version) {
  return instant_actions_from_json(detail::parse_text(text), version);
}

namespace detail {

Json instant_actions_json(const InstantActions& m, const Shape& shape) {
  const MemberColumn& nm = shape.names();
  Json j = start_object(m.extra);
  write_header(j, m.header, shape);
  j[nm[Member::actions]] = actions_to_json(m.actions, nm);
  return j;
}

}  // namespace detail

Json to_json(const InstantActions& m) { return detail::instant_actions_json(m, {}); }

Json to_json(const InstantActions& m, ProtocolVersion version) {
  return detail::instant_actions_json(m, detail::shape_of(version));
}

}  // namespace mission_adapters::vda5050
