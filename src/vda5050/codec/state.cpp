/*
 * Converts a State between JSON and the struct for a given protocol version. Reading goes from
 * text through parse_text to state_from_json, which fills the struct member by member and throws
 * when a value breaks a rule. Writing goes through state_json, which both to_json overloads call
 * with the Shape to follow. Both directions take the member names from a MemberColumn, so one body
 * of code serves the versions. Flags such as hasMaps carry over from reading to writing, so that
 * an optional array can appear even when it is empty.
 */
#include "mission_adapters/vda5050/codec/state.hpp"

namespace mission_adapters::vda5050 {

// The order of the reads decides which problem is reported when several members are wrong: a
// failure throws, and the partly filled State is lost.
State state_from_json(const Json& j, ProtocolVersion version) {
  const ValueRules rules = value_rules(version);
  const MemberColumn& nm = member_names(version);
  using detail::ObjectReader;
  using detail::Where;
  const Where root = Where::root();
  ObjectReader r(j, root);
  State s;
  s.header = detail::read_header(r, nm);
  s.orderId = r.str(nm[Member::orderId]);
  s.orderUpdateId = r.u32(nm[Member::orderUpdateId]);
  // The member is asked for only where the version's column has it; elsewhere zoneSetId stays
  // unset.
  if (nm.writes(Member::zoneSetId)) s.zoneSetId = r.opt_str(nm[Member::zoneSetId]);
  s.lastNodeId = r.str(nm[Member::lastNodeId]);
  s.lastNodeSequenceId = r.u32(nm[Member::lastNodeSequenceId]);
  s.driving = r.boolean(nm[Member::driving]);
  s.paused = r.opt_bool(nm[Member::paused]);
  s.newBaseRequest = r.opt_bool(nm[Member::newBaseRequest]);
  s.distanceSinceLastNode = r.opt_num(nm[Member::distanceSinceLastNode]);
  s.operatingMode = r.enumeration<OperatingMode>(nm[Member::operatingMode], nm.column);
  // The lambda gets one element and the Where of that element, so an error inside a node state
  // names the place within the array.
  r.array(nm[Member::nodeStates], true, [&](const Json& n, const Where& w) {
    ObjectReader nr(n, w);
    NodeState ns;
    ns.nodeId = nr.str(nm[Member::nodeId]);
    ns.sequenceId = nr.u32(nm[Member::sequenceId]);
    ns.nodeDescription = nr.opt_str(nm[Member::nodeDescription]);
    if (const Json* p = nr.object(nm[Member::nodePosition], false)) {
      // The Where is extended by the member name, so that read_node_position reports its problems
      // below this node and not at the node itself.
      ns.nodePosition = detail::read_node_position(*p, w.child(nm[Member::nodePosition]), nm);
    }
    ns.released = nr.boolean(nm[Member::released]);
    s.nodeStates.push_back(std::move(ns));
  });
  r.array(nm[Member::edgeStates], true, [&](const Json& e, const Where& w) {
    ObjectReader er(e, w);
    EdgeState es;
    es.edgeId = er.str(nm[Member::edgeId]);
    es.sequenceId = er.u32(nm[Member::sequenceId]);
    es.edgeDescription = er.opt_str(nm[Member::edgeDescription]);
    es.released = er.boolean(nm[Member::released]);
    if (const Json* t = er.object(nm[Member::trajectory], false)) {
      // Besides the names, a trajectory needs the version's value rules, which is why rules is
      // passed here and not to read_node_position.
      es.trajectory = detail::read_trajectory(*t, w.child(nm[Member::trajectory]), false, rules, nm);
    }
    s.edgeStates.push_back(std::move(es));
  });
  // An absent position leaves s.agvPosition unset. A present one is filled in a local and moved
  // over only after its last member was read.
  if (const Json* p = r.object(nm[Member::agvPosition], false)) {
    const Where w = root.child(nm[Member::agvPosition]);
    ObjectReader pr(*p, w);
    AgvPosition a;
    a.x = pr.num(nm[Member::x]);
    a.y = pr.num(nm[Member::y]);
    a.theta = pr.num(nm[Member::theta]);
    a.mapId = pr.str(nm[Member::mapId]);
    // The description of the position and that of a listed map are two Members, agvMapDescription
    // and mapsMapDescription, though both fill a field called mapDescription. Using one for the
    // other would take the name and the version check from the wrong row.
    if (nm.writes(Member::agvMapDescription)) a.mapDescription = pr.opt_str(nm[Member::agvMapDescription]);
    a.positionInitialized = pr.boolean(nm[Member::positionInitialized]);
    a.localizationScore = pr.opt_num(nm[Member::localizationScore], 0.0, 1.0);
    a.deviationRange = pr.opt_num(nm[Member::deviationRange]);
    s.agvPosition = std::move(a);
  }
  if (const Json* v = r.object(nm[Member::velocity], false)) {
    const Where w = root.child(nm[Member::velocity]);
    ObjectReader vr(*v, w);
    Velocity vel;
    vel.vx = vr.opt_num(nm[Member::vx]);
    vel.vy = vr.opt_num(nm[Member::vy]);
    vel.omega = vr.opt_num(nm[Member::omega]);
    s.velocity = vel;
  }
  // Loads are kept as raw Json, not as a struct. Only the outer form is checked, an array whose
  // items are objects; what the objects hold passes through to state_json as it came.
  if (const Json* loads = r.find(nm[Member::loads], false, "an array")) {
    const Where w = root.child(nm[Member::loads]);
    if (!loads->is_array()) detail::fail(w, "expected an array");
    for (std::size_t i = 0; i < loads->size(); ++i) {
      if (!(*loads)[i].is_object()) detail::fail(w.item(i), "expected an object");
    }
    s.loads = *loads;
  }
  // Makes the element reader for one target vector, so order and instant action states follow the
  // same rules and differ only in the vector they fill.
  const auto action_state = [&](std::vector<ActionState>& into) {
    return [&](const Json& a, const Where& w) {
      ObjectReader ar(a, w);
      ActionState as;
      as.actionId = ar.str(nm[Member::actionId]);
      as.actionType = ar.opt_str(nm[Member::actionType]);
      as.actionDescription = ar.opt_str(nm[Member::actionDescription]);
      as.actionStatus = ar.enumeration<ActionStatus>(nm[Member::actionStatus], nm.column);
      as.resultDescription = ar.opt_str(nm[Member::resultDescription]);
      into.push_back(std::move(as));
    };
  };
  r.array(nm[Member::actionStates], true, action_state(s.actionStates));
  // For a version without this member the array is not asked for, and s.instantActionStates stays
  // empty.
  if (nm.writes(Member::instantActionStates))
    r.array(nm[Member::instantActionStates], true, action_state(s.instantActionStates));
  {
    // The battery state is required, and the pointer is used below without a null test. It depends
    // on the true passed here; with false an absent member would have to be handled first. The
    // safety state further down works the same way.
    const Json* b = r.object(nm[Member::batteryState], true);
    const Where w = root.child(nm[Member::batteryState]);
    ObjectReader br(*b, w);
    s.batteryState.batteryCharge = br.num(nm[Member::batteryCharge]);
    s.batteryState.batteryVoltage = br.opt_num(nm[Member::batteryVoltage]);
    if (const Json* h = br.find(nm[Member::batteryHealth], false, "a number")) {
      const Where hw = w.child(nm[Member::batteryHealth]);
      // Versions differ on health: one kind takes only whole percentages, the other any number
      // from 0 to 100. With the integer rule 80.0 passes and 80.5 fails; without it both pass.
      if (rules.batteryHealthInteger) {
        // A value that is no number becomes -1, which is out of range, so it ends in the same
        // message as a wrong number. The negated range test also catches NaN, for which every
        // comparison is false.
        const double health = h->is_number() ? h->get<double>() : -1.0;
        if (!(health >= 0.0 && health <= 100.0) || std::floor(health) != health)
          detail::fail(hw, "expected an integer from 0 to 100");
        s.batteryState.batteryHealth = health;
      } else {
        s.batteryState.batteryHealth = detail::as_number_in(*h, hw, 0.0, 100.0);
      }
    }
    s.batteryState.charging = br.boolean(nm[Member::charging]);
    s.batteryState.reach = br.opt_num(nm[Member::reach], 0.0);
    // Read only where the version has the member, in the same way as zoneSetId above.
    if (nm.writes(Member::batteryCurrent))
      s.batteryState.batteryCurrent = br.opt_num(nm[Member::batteryCurrent]);
  }
  r.array(nm[Member::errors], true, [&](const Json& e, const Where& w) {
    ObjectReader er(e, w);
    Error err;
    err.errorType = er.str(nm[Member::errorType]);
    err.errorReferences = detail::read_references<ErrorReference>(er, nm[Member::errorReferences], nm);
    err.errorDescription = er.opt_str(nm[Member::errorDescription]);
    err.errorLevel = er.enumeration<ErrorLevel>(nm[Member::errorLevel], nm.column);
    err.errorHint = er.opt_str(nm[Member::errorHint]);
    s.errors.push_back(std::move(err));
  });
  // The flag is kept beside the vector because an empty vector alone cannot tell an empty array
  // from an absent one. state_json writes the array when the flag is set, even with no entries.
  s.hasInformation = r.array(nm[Member::information], false, [&](const Json& e, const Where& w) {
    ObjectReader ir(e, w);
    Information info;
    info.infoType = ir.str(nm[Member::infoType]);
    info.infoReferences = detail::read_references<InfoReference>(ir, nm[Member::infoReferences], nm);
    info.infoDescription = ir.opt_str(nm[Member::infoDescription]);
    info.infoLevel = ir.enumeration<InfoLevel>(nm[Member::infoLevel], nm.column);
    s.information.push_back(std::move(info));
  });
  {
    const Json* safety = r.object(nm[Member::safetyState], true);
    ObjectReader sr(*safety, root.child(nm[Member::safetyState]));
    s.safetyState.eStop = sr.enumeration<EStop>(nm[Member::eStop], nm.column);
    s.safetyState.fieldViolation = sr.boolean(nm[Member::fieldViolation]);
  }
  // As with information, the flag keeps an empty map list apart from none at all.
  s.hasMaps = r.array(nm[Member::maps], false, [&](const Json& m, const Where& w) {
    ObjectReader mr(m, w);
    Map map;
    map.mapId = mr.str(nm[Member::mapId]);
    map.mapVersion = mr.str(nm[Member::mapVersion]);
    map.mapStatus = mr.enumeration<MapStatus>(nm[Member::mapStatus], nm.column);
    map.mapDescription = mr.opt_str(nm[Member::mapsMapDescription]);
    s.maps.push_back(std::move(map));
  });
  // Taken last, after the reads above have asked for their members. state_json starts its object
  // from s.extra, so what is collected here finds its way back into written messages.
  s.extra = r.rest();
  return s;
}

State read_state(std::string_view text, ProtocolVersion version) {
  return state_from_json(detail::parse_text(text), version);
}

namespace detail {

// A version column that has the member writes it even when the vector is empty. The record column
// writes it only with entries, so a record without instant actions shows no empty array.
bool writes_instant_action_states(const State& s, const MemberColumn& nm) noexcept {
  return nm.writes(Member::instantActionStates) &&
         (nm.column != kRecordColumn || !s.instantActionStates.empty());
}

// Required members are assigned directly, while the optional ones go through put together with
// their Member, which lets the column have a say. The same split runs through state_json.
Json position_json(const AgvPosition& a, const MemberColumn& nm) {
  Json p = Json::object();
  p[nm[Member::x]] = a.x;
  p[nm[Member::y]] = a.y;
  p[nm[Member::theta]] = a.theta;
  p[nm[Member::mapId]] = a.mapId;
  put(p, nm, Member::agvMapDescription, a.mapDescription);
  p[nm[Member::positionInitialized]] = a.positionInitialized;
  put(p, nm, Member::localizationScore, a.localizationScore);
  put(p, nm, Member::deviationRange, a.deviationRange);
  return p;
}

// The three parts are optional, so a velocity with none of them set has nothing to give but an
// object.
Json velocity_json(const Velocity& v, const MemberColumn& nm) {
  Json j = Json::object();
  put(j, nm, Member::vx, v.vx);
  put(j, nm, Member::vy, v.vy);
  put(j, nm, Member::omega, v.omega);
  return j;
}

// Builds the whole tree for one Shape. The Shape gives the member names and the rules that change
// values, such as how health is written.
Json state_json(const State& s, const Shape& shape) {
  const MemberColumn& nm = shape.names();
  // The extra members go in first. The assignments below use operator[], so a member of the State
  // replaces an extra one of the same name.
  Json j = start_object(s.extra);
  write_header(j, s.header, shape);
  j[nm[Member::orderId]] = s.orderId;
  j[nm[Member::orderUpdateId]] = s.orderUpdateId;
  put(j, nm, Member::zoneSetId, s.zoneSetId);
  j[nm[Member::lastNodeId]] = s.lastNodeId;
  j[nm[Member::lastNodeSequenceId]] = s.lastNodeSequenceId;
  j[nm[Member::driving]] = s.driving;
  put(j, nm, Member::paused, s.paused);
  put(j, nm, Member::newBaseRequest, s.newBaseRequest);
  put(j, nm, Member::distanceSinceLastNode, s.distanceSinceLastNode);
  // The spelling of this enum value is looked up by column, as is that of eStop. The other enums
  // here go through to_string, which takes no column.
  j[nm[Member::operatingMode]] = spelled(s.operatingMode, nm, Member::operatingMode);
  Json nodes = Json::array();
  for (const auto& n : s.nodeStates) {
    Json nj = Json::object();
    nj[nm[Member::nodeId]] = n.nodeId;
    nj[nm[Member::sequenceId]] = n.sequenceId;
    put(nj, nm, Member::nodeDescription, n.nodeDescription);
    if (n.nodePosition) nj[nm[Member::nodePosition]] = node_position_to_json(*n.nodePosition, nm);
    nj[nm[Member::released]] = n.released;
    nodes.push_back(std::move(nj));
  }
  // Assigned even when there are no nodes, because state_from_json requires the array. The same
  // holds for edgeStates, actionStates and errors.
  j[nm[Member::nodeStates]] = std::move(nodes);
  Json edges = Json::array();
  for (const auto& e : s.edgeStates) {
    Json ej = Json::object();
    ej[nm[Member::edgeId]] = e.edgeId;
    ej[nm[Member::sequenceId]] = e.sequenceId;
    put(ej, nm, Member::edgeDescription, e.edgeDescription);
    ej[nm[Member::released]] = e.released;
    put(ej, nm, Member::trajectory, e.trajectory);
    edges.push_back(std::move(ej));
  }
  j[nm[Member::edgeStates]] = std::move(edges);
  if (s.agvPosition) j[nm[Member::agvPosition]] = position_json(*s.agvPosition, nm);
  if (s.velocity) j[nm[Member::velocity]] = velocity_json(*s.velocity, nm);
  put(j, nm, Member::loads, s.loads);
  // Shared by the order's and the instant action states, the counterpart of the action_state
  // lambda in state_from_json.
  const auto action_states = [&nm](const std::vector<ActionState>& states) {
    Json actions = Json::array();
    for (const auto& a : states) {
      Json aj = Json::object();
      aj[nm[Member::actionId]] = a.actionId;
      put(aj, nm, Member::actionType, a.actionType);
      put(aj, nm, Member::actionDescription, a.actionDescription);
      aj[nm[Member::actionStatus]] = to_string(a.actionStatus);
      put(aj, nm, Member::resultDescription, a.resultDescription);
      actions.push_back(std::move(aj));
    }
    return actions;
  };
  j[nm[Member::actionStates]] = action_states(s.actionStates);
  if (writes_instant_action_states(s, nm))
    j[nm[Member::instantActionStates]] = action_states(s.instantActionStates);
  {
    const BatteryState& b = s.batteryState;
    Json bj = Json::object();
    bj[nm[Member::batteryCharge]] = b.batteryCharge;
    put(bj, nm, Member::batteryVoltage, b.batteryVoltage);
    // health_json gets the Shape and not just the names, because the integer rule for health is
    // part of the Shape.
    if (b.batteryHealth) bj[nm[Member::batteryHealth]] = health_json(*b.batteryHealth, shape);
    bj[nm[Member::charging]] = b.charging;
    put(bj, nm, Member::reach, b.reach);
    put(bj, nm, Member::batteryCurrent, b.batteryCurrent);
    j[nm[Member::batteryState]] = std::move(bj);
  }
  Json errors = Json::array();
  for (const auto& e : s.errors) {
    Json ej = Json::object();
    ej[nm[Member::errorType]] = e.errorType;
    // Written without a test, so an error without references still goes through
    // references_to_json.
    ej[nm[Member::errorReferences]] = references_to_json(e.errorReferences, nm);
    put(ej, nm, Member::errorDescription, e.errorDescription);
    ej[nm[Member::errorLevel]] = to_string(e.errorLevel);
    put(ej, nm, Member::errorHint, e.errorHint);
    errors.push_back(std::move(ej));
  }
  j[nm[Member::errors]] = std::move(errors);
  // A filled vector is written even if the flag was never set, so code that builds a State by hand
  // need not set hasInformation.
  if (s.hasInformation || !s.information.empty()) {
    Json info = Json::array();
    for (const auto& i : s.information) {
      Json ij = Json::object();
      ij[nm[Member::infoType]] = i.infoType;
      ij[nm[Member::infoReferences]] = references_to_json(i.infoReferences, nm);
      put(ij, nm, Member::infoDescription, i.infoDescription);
      ij[nm[Member::infoLevel]] = to_string(i.infoLevel);
      info.push_back(std::move(ij));
    }
    j[nm[Member::information]] = std::move(info);
  }
  j[nm[Member::safetyState]] = Json{{nm[Member::eStop], spelled(s.safetyState.eStop, nm, Member::eStop)},
                                    {nm[Member::fieldViolation], s.safetyState.fieldViolation}};
  // Same rule as for information, but here the column can also veto: maps held in the State are
  // left out for a version without that member.
  if ((s.hasMaps || !s.maps.empty()) && nm.writes(Member::maps)) {
    Json maps = Json::array();
    for (const Map& m : s.maps) {
      Json mj = Json::object();
      mj[nm[Member::mapId]] = m.mapId;
      mj[nm[Member::mapVersion]] = m.mapVersion;
      put(mj, nm, Member::mapsMapDescription, m.mapDescription);
      mj[nm[Member::mapStatus]] = to_string(m.mapStatus);
      maps.push_back(std::move(mj));
    }
    j[nm[Member::maps]] = std::move(maps);
  }
  return j;
}

}  // namespace detail

// Without a version the default Shape decides the names and rules.
Json to_json(const State& s) { return detail::state_json(s, {}); }

Json to_json(const State& s, ProtocolVersion version) {
  return detail::state_json(s, detail::shape_of(version));
}

}  // namespace mission_adapters::vda5050
