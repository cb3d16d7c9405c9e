/*
 * Carries the connection message between JSON text and its record. Reading parses the text, then
 * takes the header, the state and whatever members are left; writing starts from those leftover
 * members and sets the header and state over them, so a known member wins over an extra of the
 * same name. The version's name table supplies the member names in both directions.
 */
#include "mission_adapters/vda5050/codec/connection.hpp"

namespace mission_adapters::vda5050 {

Connection connection_from_json(const Json& j, ProtocolVersion version) {
  const MemberColumn& nm = member_names(version);
  const detail::Where root = detail::Where::root();
  detail::ObjectReader r(j, root);
  Connection c;
  c.header = detail::read_header(r, nm);
  c.connectionState = r.enumeration<ConnectionState>(nm[Member::connectionState], nm.column);
  c.extra = r.rest();
  return c;
}

Connection read_connection(std::string_view text, ProtocolVersion version) {
  return connection_from_json(detail::parse_text(text), version);
}

namespace detail {

Json connection_json(const Connection& c, const Shape& shape) {
  const MemberColumn& nm = shape.names();
  Json j = start_object(c.extra);
  write_header(j, c.header, shape);
  j[nm[Member::connectionState]] = spelled(c.connectionState, nm, Member::connectionState);
  return j;
}

}  // namespace detail

Json to_json(const Connection& c) { return detail::connection_json(c, {}); }

Json to_json(const Connection& c, ProtocolVersion version) {
  return detail::connection_json(c, detail::shape_of(version));
}

}  // namespace mission_adapters::vda5050
