/*
 * Converts the pieces that messages share, such as headers, actions, node positions, edges and
 * corridors, between JSON and records. Readers receive the path of their value along with it, so a
 * failure can name the exact place, and they hand the version's name table down to nested readers.
 * Writers start from the kept extra members and set the known ones on top. Two separate walks look
 * through a finished document for NaN and infinity: one throws with the path, the other just
 * answers yes or no.
 */
#include "mission_adapters/vda5050/codec/elements.hpp"

namespace mission_adapters::vda5050::detail {

Header read_header(ObjectReader& r, const MemberColumn& nm) {
  Header h;
  h.headerId = r.u32(nm[Member::headerId]);
  h.timestamp = r.str(nm[Member::timestamp]);
  h.version = r.str(nm[Member::version]);
  // A message reads under any version of its major (version_rules.hpp): 2.x under 2.0
  // and 2.1, 3.x under 3.0; another major is refused.
  const std::string_view major = header_major(nm);
  // A prefix test, so the rest of the version text is free: if the major is "2.", then "2.1.0"
  // passes and "3.0.0" fails. A text shorter than the prefix, the empty one included, fails too.
  if (h.version.compare(0, major.size(), major) != 0)
    fail(r.where().child(nm[Member::version]), "expected a " + std::string(major) + "x version");
  h.manufacturer = r.str(nm[Member::manufacturer]);
  h.serialNumber = r.str(nm[Member::serialNumber]);
  return h;
}

Action read_action(const Json& j, const Where& w, const MemberColumn& nm) {
  ObjectReader r(j, w);
  Action a;
  a.actionType = r.str(nm[Member::actionType]);
  a.actionId = r.str(nm[Member::actionId]);
  a.actionDescription = r.opt_str(nm[Member::actionDescription]);
  a.blockingType = r.enumeration<BlockingType>(nm[Member::blockingType], nm.column);
  // Read only where the version has this member. Otherwise the field stays empty, whatever the
  // input holds under that name.
  if (nm.writes(Member::retriable)) a.retriable = r.opt_bool(nm[Member::retriable]);
  // The result is kept beside the list because an empty list alone cannot tell an empty array from
  // an absent one; action_to_json needs the difference to write the same form back.
  a.hasActionParameters = r.array(nm[Member::actionParameters], false, [&](const Json& p, const Where& pw) {
    ObjectReader pr(p, pw);
    ActionParameter param;
    param.key = pr.str(nm[Member::key]);
    // The member is asked for as required, which is why the pointer is dereferenced without a null
    // test. read_trajectory passes a flag that can be false and so has to test its pointer.
    const Json& value = *pr.find(nm[Member::value], true, "an array, boolean, number, string or object");
    // These are the JSON kinds outside the five that the message names. The accepted value is then
    // stored as it came, with no conversion.
    if (value.is_null() || value.is_binary() || value.is_discarded()) {
      fail(pw.child(nm[Member::value]), "expected an array, boolean, number, string or object");
    }
    param.value = value;
    a.actionParameters.push_back(std::move(param));
  });
  a.extra = r.rest();
  return a;
}

// Keeps the order of the array. When the array is optional, the caller cannot tell an absent one
// from an empty one.
std::vector<Action> read_actions(ObjectReader& r, const MemberColumn& nm, bool required) {
  std::vector<Action> actions;
  r.array(nm[Member::actions], required,
          [&](const Json& a, const Where& w) { actions.push_back(read_action(a, w, nm)); });
  return actions;
}

NodePosition read_node_position(const Json& j, const Where& w, const MemberColumn& nm) {
  ObjectReader r(j, w);
  NodePosition p;
  p.x = r.num(nm[Member::x]);
  p.y = r.num(nm[Member::y]);
  p.theta = r.opt_num(nm[Member::theta], -kPi, kPi);
  // One member name holds a plain number in some versions and an object in others. Only the record
  // field of the matching form is filled; deviation_ellipse joins the two again for writing.
  if (!column_rules(nm).deviationEllipse) {
    p.allowedDeviationXY = r.opt_num(nm[Member::allowedDeviationXY], 0.0);
  } else if (const Json* d = r.object(nm[Member::allowedDeviationXY], false)) {
    ObjectReader dr(*d, w.child(nm[Member::allowedDeviationXY]));
    DeviationEllipse e;
    e.a = dr.num(nm[Member::a], 0.0);
    e.b = dr.num(nm[Member::b], 0.0);
    e.theta = dr.num(nm[Member::theta]);  // the text gives no range (the schema: -pi/2 to pi/2)
    p.allowedDeviationEllipse = e;
  }
  // The upper limit is pi rounded up at the ninth decimal, so a sender that rounds pi the same way
  // is still within range.
  p.allowedDeviationTheta = r.opt_num(nm[Member::allowedDeviationTheta], 0.0, 3.141592654);
  p.mapId = r.str(nm[Member::mapId]);
  if (nm.writes(Member::mapDescription)) p.mapDescription = r.opt_str(nm[Member::mapDescription]);
  p.extra = r.rest();
  return p;
}

// Checks the trajectory but returns the input JSON itself, so the values read here are used for
// their checks alone and members unknown to this code survive. The degree is mandatory only if
// both the caller and the version's rules ask for it; a degree that is present is checked in
// either case.
Json read_trajectory(const Json& j, const Where& w, bool degree_required, const ValueRules& rules,
                     const MemberColumn& nm) {
  ObjectReader r(j, w);
  const bool shape_required = !rules.trajectoryShapeOptional;
  const Json* degree = r.find(nm[Member::degree], degree_required && shape_required, "an integer");
  if (degree != nullptr) {
    const Where dw = w.child(nm[Member::degree]);
    // The test works on doubles so that 3.0 counts as an integer, while 2.5 has a floor of 2 and
    // fails. The type check must come first, because get<double> throws the JSON library's own
    // error on a string, without the path.
    if (!degree->is_number() || std::floor(degree->get<double>()) != degree->get<double>()) {
      fail(dw, "expected an integer");
    }
    if (rules.trajectoryDegreeAtLeastOne && degree->get<double>() < 1.0) {
      fail(dw, "expected an integer of at least 1");
    }
  }
  // Each knot is checked on its own against the range 0 to 1.
  r.array(nm[Member::knotVector], shape_required,
          [](const Json& k, const Where& kw) { as_number_in(k, kw, 0.0, 1.0); });
  r.array(nm[Member::controlPoints], true, [&nm](const Json& c, const Where& cw) {
    ObjectReader cr(c, cw);
    cr.num(nm[Member::x]);
    cr.num(nm[Member::y]);
    cr.opt_num(nm[Member::weight], 0.0);
  });
  return j;
}

Node read_node(const Json& j, const Where& w, const MemberColumn& nm) {
  ObjectReader r(j, w);
  Node n;
  n.nodeId = r.str(nm[Member::nodeId]);
  n.sequenceId = r.u32(nm[Member::sequenceId]);
  n.nodeDescription = r.opt_str(nm[Member::nodeDescription]);
  n.released = r.boolean(nm[Member::released]);
  if (const Json* p = r.object(nm[Member::nodePosition], false))
    n.nodePosition = read_node_position(*p, w.child(nm[Member::nodePosition]), nm);
  // The array is required even for a node with nothing to do, which then sends an empty one.
  n.actions = read_actions(r, nm, true);
  n.extra = r.rest();
  return n;
}

Corridor read_corridor(const Json& j, const Where& w, const MemberColumn& nm) {
  ObjectReader r(j, w);
  Corridor c;
  c.leftWidth = r.num(nm[Member::leftWidth], 0.0);
  c.rightWidth = r.num(nm[Member::rightWidth], 0.0);
  c.corridorRefPoint = r.opt_enumeration<CorridorRefPoint>(nm[Member::corridorRefPoint], nm.column);
  if (nm.writes(Member::releaseRequired)) c.releaseRequired = r.opt_bool(nm[Member::releaseRequired]);
  if (nm.writes(Member::releaseLossBehavior))
    c.releaseLossBehavior =
        r.opt_enumeration<ReleaseLossBehavior>(nm[Member::releaseLossBehavior], nm.column);
  c.extra = r.rest();
  return c;
}

Edge read_edge(const Json& j, const Where& w, const ValueRules& rules, const MemberColumn& nm) {
  ObjectReader r(j, w);
  Edge e;
  e.edgeId = r.str(nm[Member::edgeId]);
  e.sequenceId = r.u32(nm[Member::sequenceId]);
  e.edgeDescription = r.opt_str(nm[Member::edgeDescription]);
  e.released = r.boolean(nm[Member::released]);
  // A version without them joins an edge's nodes by place; order_from_json fills them.
  if (nm.writes(Member::startNodeId)) e.startNodeId = r.str(nm[Member::startNodeId]);
  if (nm.writes(Member::endNodeId)) e.endNodeId = r.str(nm[Member::endNodeId]);
  e.maxSpeed = r.opt_num(nm[Member::maxSpeed]);
  e.maxHeight = r.opt_num(nm[Member::maxHeight]);
  e.minHeight = r.opt_num(nm[Member::minHeight]);
  e.orientation = r.opt_num(nm[Member::orientation], -kPi, kPi);
  e.orientationType = r.opt_enumeration<OrientationType>(nm[Member::orientationType], nm.column);
  e.direction = r.opt_str(nm[Member::direction]);
  if (nm.writes(Member::rotationAllowed)) e.rotationAllowed = r.opt_bool(nm[Member::rotationAllowed]);
  if (nm.writes(Member::reachOrientationBeforeEntering))
    e.reachOrientationBeforeEntering = r.opt_bool(nm[Member::reachOrientationBeforeEntering]);
  e.maxRotationSpeed = r.opt_num(nm[Member::maxRotationSpeed]);
  e.length = r.opt_num(nm[Member::length]);
  // The true asks for a degree, but the version's rules can still waive it inside read_trajectory.
  if (const Json* t = r.object(nm[Member::trajectory], false))
    e.trajectory = read_trajectory(*t, w.child(nm[Member::trajectory]), true, rules, nm);
  if (const Json* c = r.object(nm[Member::corridor], false))
    e.corridor = read_corridor(*c, w.child(nm[Member::corridor]), nm);
  e.actions = read_actions(r, nm, true);
  e.extra = r.rest();
  return e;
}

// Anything other than an object counts as having no extras. The writers then always begin with an
// object, so setting members by name works, and a record with nothing to write still gives {}
// rather than null.
Json start_object(const Json& extra) { return extra.is_object() ? extra : Json::object(); }

void write_header(Json& j, const Header& h, const Shape& shape) {
  const MemberColumn& nm = shape.names();
  j[nm[Member::headerId]] = h.headerId;
  j[nm[Member::timestamp]] = h.timestamp;
  // A shape that names a version stamps it over the record's own text, so a message read under one
  // version and written under another is labelled with the one it is written in. Without it the
  // header's text goes out unchanged.
  j[nm[Member::version]] = shape.version != nullptr ? std::string(shape.version) : h.version;
  j[nm[Member::manufacturer]] = h.manufacturer;
  j[nm[Member::serialNumber]] = h.serialNumber;
}

// Picks the JSON number kind for a health value. With healthInteger set, 87.6 becomes 88; without
// it, 87.6 stays as it is and 87.0 is written as the integer 87.
Json health_json(double v, const Shape& shape) {
  // Must come before the integer conversions, whose result is not defined for NaN, infinity or
  // values beyond the 64-bit range. A non-finite value stays a float, so that the walks below can
  // still find it.
  if (!std::isfinite(v) || std::fabs(v) > 1e15) return v;
  if (shape.healthInteger) return static_cast<std::int64_t>(std::llround(v));
  if (std::floor(v) == v) return static_cast<std::int64_t>(v);
  return v;
}

Json corridor_to_json(const Corridor& c, const MemberColumn& nm) {
  Json j = start_object(c.extra);
  j[nm[Member::leftWidth]] = c.leftWidth;
  j[nm[Member::rightWidth]] = c.rightWidth;
  if (c.corridorRefPoint && nm.writes(Member::corridorRefPoint))
    j[nm[Member::corridorRefPoint]] = spelled(*c.corridorRefPoint, nm, Member::corridorRefPoint);
  // Optional members go through put with the name table, while the two widths above are set
  // without a test because the record always holds them.
  put(j, nm, Member::releaseRequired, c.releaseRequired);
  if (c.releaseLossBehavior && nm.writes(Member::releaseLossBehavior))
    j[nm[Member::releaseLossBehavior]] = to_string(*c.releaseLossBehavior);
  return j;
}

// Walks depth first and throws at the first NaN or infinity, naming its path. Without this check
// the JSON library would write such a number as null, and the receiver would see a missing value
// instead of an error.
void refuse_non_finite(const Json& j, const Where& w) {
  switch (j.type()) {
    case Json::value_t::object:
      for (auto it = j.begin(); it != j.end(); ++it) refuse_non_finite(it.value(), w.child(it.key().c_str()));
      return;
    case Json::value_t::array:
      for (std::size_t i = 0; i < j.size(); ++i) refuse_non_finite(j[i], w.item(i));
      return;
    // Only the float kind can hold NaN or infinity; integers, strings and the rest fall through to
    // the default.
    case Json::value_t::number_float:
      if (!std::isfinite(j.get<double>())) {
        throw WriteError(w.str(), std::string("not a finite number (") +
                                      (std::isnan(j.get<double>()) ? "NaN" : "infinity") +
                                      "): JSON has no such value, the message is not written");
      }
      return;
    default: return;
  }
}

// The same walk as refuse_non_finite, but with no path and no exception, for callers that only
// need the answer. It stops at the first hit, and an empty object or array gives false.
bool has_non_finite(const Json& j) {
  switch (j.type()) {
    case Json::value_t::object:
    case Json::value_t::array:
      for (const Json& v : j) {
        if (has_non_finite(v)) return true;
      }
      return false;
    case Json::value_t::number_float: return !std::isfinite(j.get<double>());
    default: return false;
  }
}

Json action_to_json(const Action& a, const MemberColumn& nm) {
  Json j = start_object(a.extra);
  j[nm[Member::actionType]] = a.actionType;
  j[nm[Member::actionId]] = a.actionId;
  put(j, nm, Member::actionDescription, a.actionDescription);
  j[nm[Member::blockingType]] = to_string(a.blockingType);
  // The second test covers a record built in code, where parameters were added but the flag was
  // not set. With the flag alone an empty array is written; with neither, the member is left out.
  if (a.hasActionParameters || !a.actionParameters.empty()) {
    Json params = Json::array();
    for (const auto& p : a.actionParameters)
      params.push_back(Json{{nm[Member::key], p.key}, {nm[Member::value], p.value}});
    j[nm[Member::actionParameters]] = std::move(params);
  }
  put(j, nm, Member::retriable, a.retriable);
  return j;
}

Json actions_to_json(const std::vector<Action>& actions, const MemberColumn& nm) {
  // Starting from an array makes an empty list come out as [] and not as null, which read_actions
  // would not take as an array.
  Json out = Json::array();
  for (const auto& a : actions) out.push_back(action_to_json(a, nm));
  return out;
}

// Gives one form for both ways a record can hold the deviation. A plain distance becomes a circle:
// 0.5 gives a = 0.5, b = 0.5 and theta = 0. If both are set the ellipse wins, and if neither is,
// the result is empty.
std::optional<DeviationEllipse> deviation_ellipse(const NodePosition& p) {
  if (p.allowedDeviationEllipse) return p.allowedDeviationEllipse;
  if (p.allowedDeviationXY) return DeviationEllipse{*p.allowedDeviationXY, *p.allowedDeviationXY, 0.0};
  return std::nullopt;
}

Json node_position_to_json(const NodePosition& p, const MemberColumn& nm) {
  Json j = start_object(p.extra);
  j[nm[Member::x]] = p.x;
  j[nm[Member::y]] = p.y;
  put(j, nm, Member::theta, p.theta);
  // A version with the ellipse form gets an ellipse even when the record holds a plain distance.
  // The reverse is not done: for a version with the number form, only the plain distance is
  // written, and a record holding just an ellipse loses it.
  if (const std::optional<DeviationEllipse> e = deviation_ellipse(p);
      e && column_rules(nm).deviationEllipse) {
    j[nm[Member::allowedDeviationXY]] =
        Json{{nm[Member::a], e->a}, {nm[Member::b], e->b}, {nm[Member::theta], e->theta}};
  } else if (!column_rules(nm).deviationEllipse) {
    put(j, nm, Member::allowedDeviationXY, p.allowedDeviationXY);
  }
  put(j, nm, Member::allowedDeviationTheta, p.allowedDeviationTheta);
  j[nm[Member::mapId]] = p.mapId;
  put(j, nm, Member::mapDescription, p.mapDescription);
  return j;
}

}  // namespace mission_adapters::vda5050::detail
