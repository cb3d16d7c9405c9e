/*
 * Reads and writes the factsheet, whose sections are held as JSON and not as typed fields. A
 * section read from a message is wrapped under its record name, has its members renamed from the
 * version's names to the record's, and is unwrapped again; the writer takes the opposite way for
 * the sections in its loop. Both directions use the same rule table through
 * rename_factsheet_members, so changing a row affects reading and writing together.
 */
#include "mission_adapters/vda5050/codec/factsheet.hpp"

namespace mission_adapters::vda5050 {

namespace detail {

// Splits a rule path at its dots and flags the segments that stand for arrays: "a.b[].c" gives a,
// b with the flag set, and c. The loop also runs when start equals the length, so an empty path
// gives one empty segment.
std::vector<std::pair<std::string, bool>> path_segments(std::string_view path) {
  std::vector<std::pair<std::string, bool>> out;
  std::size_t start = 0;
  while (start <= path.size()) {
    // find returns npos for the last segment, and the minimum turns that into the end of the path.
    const std::size_t dot = std::min(path.find('.', start), path.size());
    std::string_view seg = path.substr(start, dot - start);
    const bool array = seg.size() >= 2 && seg.substr(seg.size() - 2) == "[]";
    if (array) seg.remove_suffix(2);
    out.emplace_back(std::string(seg), array);
    start = dot + 1;
  }
  return out;
}

// Follows the names in from down to the last one and gives that member its name from to. The index
// i serves both paths, so they must be equally long; a different length, a missing member or a
// value that is not an object leaves j as it is.
void move_member(Json& j, const std::vector<std::pair<std::string, bool>>& from,
                 const std::vector<std::pair<std::string, bool>>& to, std::size_t i) {
  if (!j.is_object() || i >= from.size() || from.size() != to.size()) return;
  const auto it = j.find(from[i].first);
  if (it == j.end()) return;
  if (i + 1 == from.size()) {
    // The value is taken out and erased before the new name is set. If both names are equal, the
    // member is thus removed and put back, not lost.
    Json value = std::move(*it);
    j.erase(it);
    Json& target = j[to[i].first];
    // If an object already stands under the new name, the two are merged and the moved members win
    // on a clash. In other cases the moved value replaces what was there.
    if (target.is_object() && value.is_object()) {
      target.update(value);
    } else {
      target = std::move(value);
    }
    return;
  }
  Json& child = *it;
  // An array segment applies the rest of the path to each element. If the value there is not an
  // array, nothing below it is renamed.
  if (from[i].second && child.is_array()) {
    for (Json& element : child) move_member(element, from, to, i + 1);
  } else if (!from[i].second) {
    move_member(child, from, to, i + 1);
  }
}

void rename_factsheet_members(Json& j, std::size_t column, bool to_record) {
  // Guards the reads of r.in[column] below; a column outside the table renames nothing.
  if (column >= kVersionCount) return;
  std::vector<const FieldRule*> rows;
  for (const FieldRule& r : kFieldRules) {
    if (!same(r.message, "factsheet") || r.former == nullptr || !r.in[column]) continue;
    if (std::string_view(r.path).find('.') == std::string_view::npos) continue;  // a section
    const FieldRule* former = find_field_rule("factsheet", r.former);
    // The version has both names as members of their own, so this is not a rename there, and
    // moving one would overwrite the other.
    if (former != nullptr && former->in[column]) continue;
    rows.push_back(&r);
  }
  const auto depth = [](const FieldRule* r) {
    return std::count(r->path, r->path + std::strlen(r->path), '.');
  };
  // Deepest paths go first. If a parent were renamed before its children, the longer paths would
  // no longer find it under the name they start with. The stable sort keeps the table's order
  // among rows of equal depth.
  std::stable_sort(rows.begin(), rows.end(),
                   [&](const FieldRule* a, const FieldRule* b) { return depth(a) > depth(b); });
  for (const FieldRule* r : rows) {
    auto from = path_segments(to_record ? r->path : r->former);
    auto to = path_segments(to_record ? r->former : r->path);
    for (std::size_t k = 0; k + 1 < from.size(); ++k) to[k] = from[k];
    move_member(j, from, to);
  }
}

}  // namespace detail

Factsheet factsheet_from_json(const Json& j, ProtocolVersion version) {
  const MemberColumn& nm = member_names(version);
  const detail::Where root = detail::Where::root();
  detail::ObjectReader r(j, root);
  Factsheet f;
  f.header = detail::read_header(r, nm);
  // Rule paths begin with the section's name, so the section is wrapped in an object with that
  // single member before renaming, and the inner value is returned. An absent optional section
  // gives an empty result.
  const auto section = [&](Member m, bool required) -> std::optional<Json> {
    const Json* v = r.object(nm[m], required);
    if (v == nullptr) return std::nullopt;
    Json out = Json{{record_names()[m], *v}};
    detail::rename_factsheet_members(out, nm.column, true);
    return out.begin().value();
  };
  f.typeSpecification = *section(Member::typeSpecification, true);
  f.physicalParameters = *section(Member::physicalParameters, true);
  f.protocolLimits = *section(Member::protocolLimits, true);
  f.protocolFeatures = *section(Member::protocolFeatures, true);
  f.agvGeometry = *section(Member::agvGeometry, true);
  f.loadSpecification = *section(Member::loadSpecification, true);
  if (const Json* l = r.object(nm[Member::localizationParameters], false)) f.localizationParameters = *l;
  if (const Json* c = r.object(nm[Member::vehicleConfig], false)) {
    const detail::Where w = root.child(nm[Member::vehicleConfig]);
    detail::ObjectReader cr(*c, w);
    // The readers in this block are used for their checks alone; the section is stored below
    // exactly as it arrived.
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

Factsheet read_factsheet(std::string_view text, ProtocolVersion version) {
  return factsheet_from_json(detail::parse_text(text), version);
}

namespace detail {

Json factsheet_json(const Factsheet& f, const Shape& shape) {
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
  // Sections named by the version: their members renamed under the record's names.
  for (const Member m : {Member::typeSpecification, Member::physicalParameters, Member::protocolLimits,
                         Member::protocolFeatures, Member::loadSpecification}) {
    // The section is copied into the wrapper, renamed towards the version's names, and put back in
    // place of the one written above.
    Json section = Json{{record_names()[m], j[nm[m]]}};
    rename_factsheet_members(section, nm.column, false);
    j[nm[m]] = std::move(section.begin().value());
  }
  return j;
}

}  // namespace detail

Json to_json(const Factsheet& f) { return detail::factsheet_json(f, {}); }

Json to_json(const Factsheet& f, ProtocolVersion version) {
  return detail::factsheet_json(f, detail::shape_of(version));
}

}  // namespace mission_adapters::vda5050
