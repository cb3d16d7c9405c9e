#pragma once
// The factsheet message: its readers and writers.

#include <string_view>

#include <nlohmann/json.hpp>

#include "mission_adapters/vda5050/codec/elements.hpp"
#include "mission_adapters/vda5050/codec/names.hpp"
#include "mission_adapters/vda5050/codec/reader.hpp"
#include "mission_adapters/vda5050/messages.hpp"
#include "mission_adapters/vda5050/version_rules.hpp"

namespace mission_adapters::vda5050 {

// The factsheet's sections are checked to be objects; their contents are kept as
// given. vehicleConfig (2.1) is checked against its table: versions[] of {key, value}
// strings, network {dnsServers[], ntpServers[] strings, localIpAddress, netmask,
// defaultGateway strings}.
inline Factsheet factsheet_from_json(const Json& j, ProtocolVersion version = ProtocolVersion::V2_0) {
  const MemberColumn& nm = member_names(version);
  const detail::Where root = detail::Where::root();
  detail::ObjectReader r(j, root);
  Factsheet f;
  f.header = detail::read_header(r, nm);
  f.typeSpecification = *r.object(nm[Member::typeSpecification], true);
  f.physicalParameters = *r.object(nm[Member::physicalParameters], true);
  f.protocolLimits = *r.object(nm[Member::protocolLimits], true);
  f.protocolFeatures = *r.object(nm[Member::protocolFeatures], true);
  f.agvGeometry = *r.object(nm[Member::agvGeometry], true);
  f.loadSpecification = *r.object(nm[Member::loadSpecification], true);
  if (const Json* l = r.object(nm[Member::localizationParameters], false)) f.localizationParameters = *l;
  if (const Json* c = r.object(nm[Member::vehicleConfig], false)) {
    const detail::Where w = root.child(nm[Member::vehicleConfig]);
    detail::ObjectReader cr(*c, w);
    cr.array(nm[Member::versions], false, [&nm](const Json& v, const detail::Where& vw) {
      detail::ObjectReader vr(v, vw);
      vr.str(nm[Member::key]);
      vr.str(nm[Member::value]);
    });
    if (const Json* n = cr.object(nm[Member::network], false)) {
      detail::ObjectReader nr(*n, w.child(nm[Member::network]));
      const auto strings = [](const Json& v, const detail::Where& sw) {
        if (!v.is_string()) detail::fail(sw, "expected a string");
      };
      nr.array(nm[Member::dnsServers], false, strings);
      nr.array(nm[Member::ntpServers], false, strings);
      nr.opt_str(nm[Member::localIpAddress]);
      nr.opt_str(nm[Member::netmask]);
      nr.opt_str(nm[Member::defaultGateway]);
    }
    f.vehicleConfig = *c;
  }
  f.extra = r.rest();
  return f;
}

inline Factsheet read_factsheet(std::string_view text, ProtocolVersion version = ProtocolVersion::V2_0) {
  return factsheet_from_json(detail::parse_text(text), version);
}

namespace detail {

inline Json factsheet_json(const Factsheet& f, const Shape& shape) {
  const MemberColumn& nm = shape.names();
  Json j = start_object(f.extra);
  write_header(j, f.header, shape);
  j[nm[Member::typeSpecification]] = f.typeSpecification;
  j[nm[Member::physicalParameters]] = f.physicalParameters;
  j[nm[Member::protocolLimits]] = f.protocolLimits;
  j[nm[Member::protocolFeatures]] = f.protocolFeatures;
  if (nm.writes(Member::agvGeometry)) j[nm[Member::agvGeometry]] = f.agvGeometry;
  j[nm[Member::loadSpecification]] = f.loadSpecification;
  put(j, nm, Member::localizationParameters, f.localizationParameters);
  put(j, nm, Member::vehicleConfig, f.vehicleConfig);
  return j;
}

}  // namespace detail

inline Json to_json(const Factsheet& f) { return detail::factsheet_json(f, {}); }
inline Json to_json(const Factsheet& f, ProtocolVersion version) {
  return detail::factsheet_json(f, detail::shape_of(version));
}

}  // namespace mission_adapters::vda5050
