#pragma once
// The parts several messages share, read and written with the member names of a
// column (names.hpp): the header, actions, node positions, trajectories, nodes,
// corridors, edges and references; and the writers' Shape.

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "mission_adapters/vda5050/codec/errors.hpp"
#include "mission_adapters/vda5050/codec/names.hpp"
#include "mission_adapters/vda5050/codec/reader.hpp"
#include "mission_adapters/vda5050/messages.hpp"
#include "mission_adapters/vda5050/version_rules.hpp"

namespace mission_adapters::vda5050::detail {

constexpr double kPi = 3.14159265359;  // the schemas' bound for angles

Header read_header(ObjectReader& r, const MemberColumn& nm);

Action read_action(const Json& j, const Where& w, const MemberColumn& nm);

std::vector<Action> read_actions(ObjectReader& r, const MemberColumn& nm, bool required);

NodePosition read_node_position(const Json& j, const Where& w, const MemberColumn& nm);

// NURBS of an edge: degree (integer), knotVector (numbers from 0 to 1), controlPoints
// ({x, y, weight >= 0}). Kept as the JSON value it was.
// Under 2.1 and 3.0 the degree is at least 1; 3.0 makes degree and knotVector optional.
Json read_trajectory(const Json& j, const Where& w, bool degree_required, const ValueRules& rules,
                     const MemberColumn& nm);

Node read_node(const Json& j, const Where& w, const MemberColumn& nm);

// 2.1's corridor; read under 2.0 too, as the one meaning the field has in major version 2.
Corridor read_corridor(const Json& j, const Where& w, const MemberColumn& nm);

Edge read_edge(const Json& j, const Where& w, const ValueRules& rules, const MemberColumn& nm);

template <typename Reference>
std::vector<Reference> read_references(ObjectReader& r, const char* key, const MemberColumn& nm) {
  std::vector<Reference> refs;
  r.array(key, false, [&](const Json& j, const Where& w) {
    ObjectReader rr(j, w);
    Reference ref;
    ref.referenceKey = rr.str(nm[Member::referenceKey]);
    ref.referenceValue = rr.str(nm[Member::referenceValue]);
    refs.push_back(std::move(ref));
  });
  return refs;
}

// Writing.

Json start_object(const Json& extra);

// How a writer shapes a message: for a protocol version (its header version, its
// member names, the members it writes, its batteryHealth type) or, by default, as the
// record is (the record's header version, 2.x names, every member).
struct Shape {
  const char* version = nullptr;       // the header's version; nullptr: the record's
  std::size_t column = kRecordColumn;  // the kMemberColumns column
  bool healthInteger = false;          // batteryHealth rounded to an integer

  constexpr const MemberColumn& names() const noexcept { return kMemberColumns[column]; }
};

constexpr Shape shape_of(ProtocolVersion v) noexcept {
  return {version_string(v), vda5050::column(v), value_rules(v).batteryHealthInteger};
}

void write_header(Json& j, const Header& h, const Shape& shape);

// An enum value as the column spells it; a value the version lacks is refused.
template <typename E>
const char* spelled(E v, const MemberColumn& nm, Member m) {
  const char* name = spelling(v, nm.column);
  if (name == nullptr) {
    throw WriteError(nm[m], std::string(to_string(v)) + " is not a value of " + nm[m] +
                                " in this protocol version, the message is not written");
  }
  return name;
}

// The member when set and the column writes it.
template <typename T>
void put(Json& j, const MemberColumn& nm, Member m, const std::optional<T>& v) {
  if (v && nm.writes(m)) j[nm[m]] = *v;
}

// batteryHealth: whole values as integers (2.0's type; 2.1 reads them alike), others
// as numbers, or rounded to an integer when the shape wants 2.0's type. Not finite:
// kept, for the writer to refuse.
Json health_json(double v, const Shape& shape);

Json corridor_to_json(const Corridor& c, const MemberColumn& nm);
// Throws WriteError at the first number in `j` that is not finite.
void refuse_non_finite(const Json& j, const Where& w);

bool has_non_finite(const Json& j);

Json action_to_json(const Action& a, const MemberColumn& nm);

Json actions_to_json(const std::vector<Action>& actions, const MemberColumn& nm);

// The deviation as 3.0's ellipse: the ellipse when set, else the 2.x radius as a circle.
std::optional<DeviationEllipse> deviation_ellipse(const NodePosition& p);

Json node_position_to_json(const NodePosition& p, const MemberColumn& nm);

template <typename Reference>
Json references_to_json(const std::vector<Reference>& refs, const MemberColumn& nm) {
  Json out = Json::array();
  for (const auto& r : refs)
    out.push_back(
        Json{{nm[Member::referenceKey], r.referenceKey}, {nm[Member::referenceValue], r.referenceValue}});
  return out;
}

}  // namespace mission_adapters::vda5050::detail
