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
inline Connection connection_from_json(const Json& j, ProtocolVersion version = ProtocolVersion::V2_0) {
  const MemberColumn& nm = member_names(version);
  const detail::Where root = detail::Where::root();
  detail::ObjectReader r(j, root);
  Connection c;
  c.header = detail::read_header(r, nm);
  c.connectionState = r.enumeration<ConnectionState>(nm[Member::connectionState], nm.column);
  c.extra = r.rest();
  return c;
}

inline Connection read_connection(std::string_view text, ProtocolVersion version = ProtocolVersion::V2_0) {
  return connection_from_json(detail::parse_text(text), version);
}

namespace detail {

inline Json connection_json(const Connection& c, const Shape& shape) {
  const MemberColumn& nm = shape.names();
  Json j = start_object(c.extra);
  write_header(j, c.header, shape);
  j[nm[Member::connectionState]] = spelled(c.connectionState, nm, Member::connectionState);
  return j;
}

}  // namespace detail

inline Json to_json(const Connection& c) { return detail::connection_json(c, {}); }
inline Json to_json(const Connection& c, ProtocolVersion version) {
  return detail::connection_json(c, detail::shape_of(version));
}

}  // namespace mission_adapters::vda5050
