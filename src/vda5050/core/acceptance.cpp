// Acceptance: the pure verdict on an order (core/acceptance.hpp), and the core
// acting on it.

#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <utility>
#include <vector>

#include "mission_adapters/vda5050/codec.hpp"
#include "mission_adapters/vda5050/core/acceptance.hpp"
#include "mission_adapters/vda5050/core/errors.hpp"
#include "mission_adapters/vda5050/core/numbers.hpp"
#include "mission_adapters/vda5050/core/readings.hpp"
#include "mission_adapters/vda5050/maps.hpp"
#include "mission_adapters/vda5050/vehicle_core.hpp"

namespace mission_adapters::vda5050::detail {

namespace {

// Used where the view holds a null pointer, so the code below can bind a reference without a copy
// or a special case.
const std::optional<AgvPosition> kNoPosition;
const std::vector<Map> kNoMaps;

// A view without an index counts as one without actions.
bool listed(const VehicleView& v, const std::string& id) {
  return v.actionIndex != nullptr && v.actionIndex->count(id) != 0;
}

// A null orderActions means that no action belongs to an order, so a listed action then counts as
// an instant one.
bool is_order_action(const VehicleView& v, const std::string& id) {
  return v.orderActions != nullptr && v.orderActions->count(id) != 0;
}

// An instant action a new order keeps in the state (it has not ended).
bool instant_under_way(const VehicleView& v, const std::string& id) {
  // listed must be asked first: it makes sure that the index exists and has the id, which at() and
  // the access to actionStates rely on. The index gives the position of the id in that vector.
  return listed(v, id) && !is_order_action(v, id) &&
         !terminal((*v.actionStates)[v.actionIndex->at(id)].actionStatus);
}

// An action of the order's horizon so far (an update replaces it).
bool horizon_action(const VehicleView& v, const std::string& id) {
  if (v.orderActions == nullptr) return false;
  const auto it = v.orderActions->find(id);
  // With a base that ends at sequenceId 4, an action on node 6 that has not started is horizon and
  // may come again in an update. One on node 4 belongs to the base and may not.
  return it != v.orderActions->end() && !it->second.started && it->second.sequenceId > v.baseEndSeq;
}

// A capability a FieldRule names, as the driver declares it.
bool declares(const DriverCapabilities& caps, const char* capability) {
  // Corridors are the one capability known here. A null or other name yields false, which leads
  // unsupported to refuse the field. The null test must come before the string_view is made.
  return capability != nullptr && std::string_view(capability) == "corridor" && caps.corridors;
}

// NaN makes comparisons false, so a test like off > xy would let it pass. Throwing here keeps such
// values out of the geometry, and judge turns the exception into an unreadable refusal.
void check_numbers(const Order& o) {
  const auto bad = [](const std::string& path) { throw MessageError(path, "not a finite number"); };
  for (std::size_t i = 0; i < o.nodes.size(); ++i) {
    const auto& p = o.nodes[i].nodePosition;
    if (p && !(finite(p->x) && finite(p->y) && finite(p->theta) && finite(p->allowedDeviationXY) &&
               finite(p->allowedDeviationTheta)))
      bad("nodes[" + std::to_string(i) + "].nodePosition");
  }
  for (std::size_t i = 0; i < o.edges.size(); ++i) {
    const Edge& e = o.edges[i];
    if (!(finite(e.maxSpeed) && finite(e.maxHeight) && finite(e.minHeight) && finite(e.orientation) &&
          finite(e.maxRotationSpeed) && finite(e.length)))
      bad("edges[" + std::to_string(i) + "]");
  }
}

// Whether the offset (dx, dy) from a node lies in its deviation ellipse: semi-axis a
// along theta, b across it (which one is longer does not matter).
bool within(const DeviationEllipse& e, double dx, double dy) {
  // Turns the offset into the axes of the ellipse. With theta 0, along is dx and across is dy. For
  // a 2 and b 1, the offset (1, 0.5) sums to 0.25 + 0.25 and lies inside, while (2, 0.5) sums to
  // 1.25 and lies outside.
  const double along = dx * std::cos(e.theta) + dy * std::sin(e.theta);
  const double across = -dx * std::sin(e.theta) + dy * std::cos(e.theta);
  const auto part = [](double d, double axis) {
    if (axis > 0.0) return (d / axis) * (d / axis);
    // 2.0 alone is over the limit of 1, so an offset along a zero axis decides the result whatever
    // the other axis adds.
    return std::fabs(d) <= 1e-9 ? 0.0 : 2.0;  // a degenerate axis admits no offset along it
  };
  // The small slack keeps a point on the edge from falling out through rounding.
  return part(along, e.a) + part(across, e.b) <= 1.0 + 1e-12;
}

// Why the robot does not stand at `n`, or nullopt: by position where both are known
// (a temporary node within the deviation counts), else by nodeId.
std::optional<std::string> not_here(const Node& n, const VehicleView& v) {
  const std::optional<AgvPosition>& position_ = v.position != nullptr ? *v.position : kNoPosition;
  const std::string& lastNodeId_ = v.lastNodeId;
  const std::string node = "the first node '" + n.nodeId + "'";
  // Position decides only when the node has one and the vehicle is localized. Otherwise the nodeId
  // comparison at the end is the only test.
  if (n.nodePosition && position_ && position_->positionInitialized) {
    const NodePosition& p = *n.nodePosition;
    // Compared before the distance, because coordinates on two maps have no common origin. If
    // either side leaves the map out, they are taken to be on the same one.
    if (!p.mapId.empty() && !position_->mapId.empty() && p.mapId != position_->mapId)
      return node + " is on map '" + p.mapId + "', the vehicle on map '" + position_->mapId + "'";
    const double off = std::hypot(p.x - position_->x, p.y - position_->y);
    // An ellipse takes the place of allowedDeviationXY; the two are not combined. The distance off
    // then serves only the message.
    if (p.allowedDeviationEllipse) {
      const DeviationEllipse& e = *p.allowedDeviationEllipse;
      // The offset is vehicle minus node, as within expects it seen from the node.
      if (!within(e, position_->x - p.x, position_->y - p.y))
        return node + " is " + figure(off) + " m from the vehicle, outside its allowed deviation (a " +
               figure(e.a) + " m, b " + figure(e.b) + " m, theta " + figure(e.theta) + " rad)";
    } else {
      // A node without its own deviation gets the configured default. A distance equal to the
      // limit is still accepted.
      const double xy = p.allowedDeviationXY.value_or(v.config->defaultDeviationXY);
      if (off > xy)
        return node + " is " + figure(off) + " m from the vehicle (allowed deviation " + figure(xy) + " m)";
    }
    // Heading is judged only when the node gives both the angle and its tolerance; unlike the
    // distance, it has no default to fall back on.
    if (p.theta && p.allowedDeviationTheta) {
      const double turn = angle_between(*p.theta, position_->theta);
      if (turn > *p.allowedDeviationTheta)
        return node + " asks a heading " + figure(turn) + " rad from the vehicle's (allowed deviation " +
               figure(*p.allowedDeviationTheta) + " rad)";
    }
    // Reached with a fitting position, whatever the nodeId is. This is how an order may start at a
    // temporary node the vehicle never passed.
    return std::nullopt;
  }
  // A vehicle that has no last node yet cannot contradict the order, so the first node is
  // accepted.
  if (lastNodeId_.empty() || n.nodeId == lastNodeId_) return std::nullopt;
  return node + " is not where the vehicle stands ('" + lastNodeId_ + "')";
}

// A rule a version defines that this vehicle does not perform yet: the field's row
// and whether a record uses it. An order using one is refused, never half done.
struct Unbuilt {
  // Must match the row exactly, since not_built hands it to field_rule and uses compares it as
  // text.
  const char* path;  // the row of kFieldRules, "edges[].corridor.releaseRequired"
  // Starts the refusal's sentence, which goes on with the indexed field and 'is not performed by
  // this vehicle yet'.
  const char* what;
};

// A new row for an edge field also needs its branch in uses, which answers false for a path it
// does not know; without the branch the row would refuse nothing.
constexpr std::array<Unbuilt, 1> kUnbuilt{{
    {"edges[].reachOrientationBeforeEntering", "reaching the orientation before entering an edge"},
}};

// Rules the vehicle performs as far as its driver does (DriverCapabilities): an order
// using one where the driver does not is refused the same way.
constexpr std::array<Unbuilt, 4> kByDriver{{
    {"nodes[].actions[].retriable", "a retriable action"},
    {"edges[].actions[].retriable", "a retriable action"},
    {"edges[].corridor.releaseRequired", "a corridor that needs a release"},
    {"edges[].corridor.releaseLossBehavior", "a corridor's release loss behaviour"},
}};

// The driver retries this action type; it stays on the edge's trajectory, so a
// corridor's release is never needed.
bool performs(const DriverCapabilities& caps, const Action* a) {
  // The pointer tells the two kinds of rule apart: with an action the question is its type,
  // without one it is the corridor rules of an edge.
  if (a != nullptr)
    return std::find(caps.retriableActionTypes.begin(), caps.retriableActionTypes.end(), a->actionType) !=
           caps.retriableActionTypes.end();
  return !caps.leavesTrajectory;
}

// not_built passes either an action or an edge, the other being null. The action branch returns
// first, so an edge path never matches an action.
bool uses(const Unbuilt& u, const Action* a, const Edge* e) {
  const std::string_view path = u.path;
  // Matches the rows for nodes and for edges alike; the walk in not_built decides which actions
  // are shown to which row. An unset retriable counts as false.
  if (a != nullptr)
    return path.find("actions[].retriable") != std::string_view::npos && a->retriable.value_or(false);
  if (e == nullptr) return false;
  if (path == "edges[].corridor.releaseRequired")
    return e->corridor && e->corridor->releaseRequired.value_or(false);
  // Being present is enough here, while releaseRequired above has to be true to count as used.
  if (path == "edges[].corridor.releaseLossBehavior")
    return e->corridor && e->corridor->releaseLossBehavior.has_value();
  if (path == "edges[].reachOrientationBeforeEntering")
    return e->reachOrientationBeforeEntering.value_or(false);
  return false;
}

// "edges[].corridor.releaseRequired" with the indices: "edges[2].corridor.releaseRequired".
std::string indexed(std::string_view path, std::size_t outer, std::size_t inner) {
  std::string out;
  std::size_t n = 0;
  for (std::size_t i = 0; i < path.size(); ++i) {
    out += path[i];
    // The number goes in after the bracket, and the closing bracket follows on the next turn. The
    // first empty pair gets outer and later ones inner: nodes[].actions[].retriable with 1 and 3
    // gives nodes[1].actions[3].retriable.
    if (path[i] == '[' && i + 1 < path.size() && path[i + 1] == ']')
      out += std::to_string(n++ == 0 ? outer : inner);
  }
  return out;
}

// The first use in `o` (nodes from `first`) of a rule `version` defines and this
// vehicle does not perform yet, as an orderError naming the field.
std::optional<Error> not_built(const Order& o, std::size_t first, ProtocolVersion version,
                               const DriverCapabilities& caps) {
  const auto first_use = [&](const Unbuilt& u, bool by_driver) -> std::optional<Error> {
    const std::string_view path = u.path;
    const bool node = path.rfind("nodes[]", 0) == 0;
    // Rows the version does not define are passed over here; unsupported handles such fields
    // through fields_outside.
    if (!defines(version, field_rule("order", u.path))) return std::nullopt;
    const auto refuse = [&](const char* key, const std::string& id, const std::string& field) {
      return refusal(Refusal::fieldNotHonoured, version,
                     {ref("orderId", o.orderId), ref(key, id), ref("field", field)},
                     std::string(u.what) + " ('" + field + "') is not performed by this " +
                         (by_driver ? "driver" : "vehicle yet"));
    };
    // A row from kByDriver counts only where the driver does not perform it; a row from kUnbuilt
    // counts whenever it is used.
    const auto used = [&](const Action* a, const Edge* e) {
      return uses(u, a, e) && !(by_driver && performs(caps, a));
    };
    if (node) {
      for (std::size_t i = first; i < o.nodes.size(); ++i)
        for (std::size_t k = 0; k < o.nodes[i].actions.size(); ++k)
          if (used(&o.nodes[i].actions[k], nullptr))
            return refuse("nodeId", o.nodes[i].nodeId, indexed(path, i, k));
      return std::nullopt;
    }
    // Edges are walked from the start even for an update, since the stitching node that first
    // skips is a node and has no edge of its own before it.
    for (std::size_t i = 0; i < o.edges.size(); ++i) {
      const Edge& e = o.edges[i];
      const bool in_actions = path.find("actions[]") != std::string_view::npos;
      // An edge field has one empty pair of brackets, so the inner index 0 is never written.
      if (!in_actions && used(nullptr, &e)) return refuse("edgeId", e.edgeId, indexed(path, i, 0));
      if (in_actions)
        for (std::size_t k = 0; k < e.actions.size(); ++k)
          if (used(&e.actions[k], nullptr)) return refuse("edgeId", e.edgeId, indexed(path, i, k));
    }
    return std::nullopt;
  };
  // The first hit ends the search, so an order that breaks several rows is told of the one that
  // comes first in these tables, the driver's before the vehicle's.
  for (const Unbuilt& u : kByDriver)
    if (auto e = first_use(u, true)) return e;
  for (const Unbuilt& u : kUnbuilt)
    if (auto e = first_use(u, false)) return e;
  return std::nullopt;
}

// What this vehicle cannot perform, as an orderError, or nullopt. Nodes before
// `first` (the stitching node of an update) are not looked at.
std::optional<Error> unsupported(const Order& o, std::size_t first, bool update, const VehicleView& v,
                                 ProtocolVersion version) {
  // The checks below run in a fixed order and the first hit is the answer: rules not performed,
  // fields of other versions, nodes, edges, operating mode, maps, emergency stop. Moving one
  // changes which error an order with several problems gets.
  const DriverCapabilities& caps_ = *v.caps;
  const bool map_actions = defines(version, *action_rule("enableMap"));
  const bool corridors = defines(version, field_rule("order", "edges[].corridor"));
  const auto because = [&](Refusal r, std::vector<ErrorReference> refs, std::string text) {
    return refusal(r, version, std::move(refs), std::move(text));
  };
  const auto honoured = [&](const char* name) { return honours(caps_, name); };
  // One set for the nodes and edges together, so an actionId repeated on a node and an edge is
  // found too.
  std::unordered_set<std::string> ids;
  const auto field_error = [&](const char* key, const std::string& id, const std::string& parameter) {
    return because(Refusal::fieldNotHonoured,
                   {ref("orderId", o.orderId), ref(key, id), ref("field", parameter)},
                   "optional field '" + parameter + "' is not honoured by this vehicle");
  };
  const auto check = [&](const std::vector<Action>& actions, const char* key,
                         const std::string& id) -> std::optional<Error> {
    for (const Action& a : actions) {
      // enableMap and initializePosition need no entry in the driver's list, but only on nodes and
      // only if the version defines them. The key is compared as a string_view, since comparing
      // two char pointers would compare addresses.
      const bool known = std::find(caps_.actionTypes.begin(), caps_.actionTypes.end(), a.actionType) !=
                             caps_.actionTypes.end() ||
                         (map_actions && key == std::string_view("nodeId") && a.actionType == "enableMap") ||
                         (key == std::string_view("nodeId") && a.actionType == "initializePosition" &&
                          defines(version, *action_rule("initializePosition")));
      if (!known) {
        return because(Refusal::unknownAction,
                       {ref("orderId", o.orderId), ref(key, id), ref("actionId", a.actionId),
                        ref("actionType", a.actionType)},
                       "action type '" + a.actionType + "' is not supported by this vehicle");
      }
      // The insert must run for each action because it also records the id, so it stands first. An
      // update may repeat the id of a horizon action it replaces, but no other listed one. A new
      // order collides only with instant actions still running, so ids of a finished order can be
      // used again.
      if (!ids.insert(a.actionId).second || (update ? listed(v, a.actionId) && !horizon_action(v, a.actionId)
                                                    : instant_under_way(v, a.actionId))) {
        return because(Refusal::actionIdTwice,
                       {ref("orderId", o.orderId), ref(key, id), ref("actionId", a.actionId)},
                       "actionId '" + a.actionId + "' is used twice");
      }
    }
    return std::nullopt;
  };
  // Runs before the per-field checks, so a rule named in the tables gets its own message and not
  // the general one.
  if (auto e = not_built(o, first, version, caps_)) return e;
  // Fields the configured version does not define: honoured only as the driver declares.
  for (const FieldUse& use : fields_outside(o, version)) {
    // The one way past this loop is a declared capability: a driver with corridors may take them
    // in a version that does not define them.
    if (declares(caps_, use.rule->capability)) continue;
    return because(Refusal::fieldOfOtherVersion, {ref("orderId", o.orderId), ref("field", use.path)},
                   "field '" + use.path + "' is not defined by version " + version_string(version) +
                       " and not honoured by this vehicle");
  }
  for (std::size_t i = first; i < o.nodes.size(); ++i) {
    const Node& n = o.nodes[i];
    if (auto e = check(n.actions, "nodeId", n.nodeId)) return e;
    // Without a position none of the fields below can be set.
    if (!n.nodePosition) continue;
    const NodePosition& p = *n.nodePosition;
    // The first entry is true because this line is reached only with a position, which itself has
    // to be in the driver's list. The others count only when the order sets them.
    const std::array<std::pair<bool, const char*>, 4> fields = {
        {{true, "order.nodes.nodePosition"},
         {p.theta.has_value(), "order.nodes.nodePosition.theta"},
         {p.allowedDeviationXY.has_value(), "order.nodes.nodePosition.allowedDeviationXY"},
         {p.allowedDeviationTheta.has_value(), "order.nodes.nodePosition.allowedDeviationTheta"}}};
    for (const auto& [used, name] : fields)
      if (used && !honoured(name)) return field_error("nodeId", n.nodeId, name);
  }
  for (const Edge& e : o.edges) {
    if (auto err = check(e.actions, "edgeId", e.edgeId)) return err;
    // The corridor is tested here only where the version defines it. For other versions the loop
    // over fields_outside has already decided, and asking for the name again would refuse what
    // declares let through.
    const std::array<std::pair<bool, const char*>, 11> fields = {
        {{e.maxSpeed.has_value(), "order.edges.maxSpeed"},
         {e.maxHeight.has_value(), "order.edges.maxHeight"},
         {e.minHeight.has_value(), "order.edges.minHeight"},
         {e.orientation.has_value(), "order.edges.orientation"},
         {e.orientationType.has_value(), "order.edges.orientationType"},
         {e.direction.has_value(), "order.edges.direction"},
         {e.rotationAllowed.has_value(), "order.edges.rotationAllowed"},
         {e.maxRotationSpeed.has_value(), "order.edges.maxRotationSpeed"},
         {e.trajectory.has_value(), "order.edges.trajectory"},
         {e.length.has_value(), "order.edges.length"},
         {corridors && e.corridor.has_value(), "order.edges.corridor"}}};
    for (const auto& [used, name] : fields)
      if (used && !honoured(name)) return field_error("edgeId", e.edgeId, name);
  }
  // From here on the checks concern the state of the vehicle more than the order, so an order it
  // could not perform anyway is told so first.
  if (!mode_rule(v.mode, version).takesOrders) {
    return because(Refusal::takesNoOrders,
                   {ref("orderId", o.orderId), ref("orderUpdateId", std::to_string(o.orderUpdateId)),
                    ref("operatingMode", to_string(v.mode))},
                   std::string("operating mode ") + to_string(v.mode) + " takes no orders");
  }
  // A null map list is read as an empty one. missing_map finds the problem, and retyped gives its
  // error the type this version uses.
  if (defines(version, field_rule("state", "maps"))) {
    if (auto e = missing_map(o, v.maps != nullptr ? *v.maps : kNoMaps))
      return retyped(std::move(*e), Refusal::unknownMap, version);
  }
  // Last of all, so the stop is reported only for an order that has passed every check above.
  if (v.eStop != EStop::NONE) {
    return because(Refusal::emergencyStop,
                   {ref("orderId", o.orderId), ref("orderUpdateId", std::to_string(o.orderUpdateId))},
                   "emergency stop is active");
  }
  return std::nullopt;
}

// The first node of `o` from `first` on that the driver says it cannot reach, as the
// error; nullopt when it judges no routes or reaches them all.
std::optional<Error> no_route(const Order& o, std::size_t first, const VehicleView& v,
                              ProtocolVersion version) {
  const std::vector<std::string>& reachable = v.caps->reachableNodeIds;
  // An empty list means that the driver gives no judgement, so a driver has no way to say here
  // that it can reach nothing.
  if (reachable.empty()) return std::nullopt;
  for (std::size_t i = first; i < o.nodes.size(); ++i) {
    const Node& n = o.nodes[i];
    // The nodeId alone decides; the position of the node plays no part in this test.
    if (std::find(reachable.begin(), reachable.end(), n.nodeId) != reachable.end()) continue;
    return refusal(Refusal::noRoute, version,
                   {ref("orderId", o.orderId), ref("orderUpdateId", std::to_string(o.orderUpdateId)),
                    ref("nodeId", n.nodeId)},
                   "node '" + n.nodeId + "' cannot be reached by this vehicle");
  }
  return std::nullopt;
}

}  // namespace

std::string order_content(const Order& o, ProtocolVersion version) {
  Order bare = o;
  // The header is emptied before writing, so a resend with another headerId still gives equal
  // text. Both sides of the comparison must be written for the same version, as names and members
  // depend on it.
  bare.header = Header{};
  return write(bare, version);
}

std::optional<std::string> cancel_names_other(const Action& a, const std::string& orderId,
                                              ProtocolVersion version) {
  // Where the version does not let a cancel name its order, the parameter is not looked at and the
  // cancel stands.
  if (!acceptance_steps(version).cancelNamesOrder) return std::nullopt;
  for (const ActionParameter& p : a.actionParameters) {
    if (p.key != "orderId") continue;
    // A string is taken without its quotes, which dump would add. Other values go through dump, so
    // the number 42 matches the order '42'.
    const std::string named = p.value.is_string() ? p.value.get<std::string>() : p.value.dump();
    // The first orderId parameter settles the matter; a later one is not read. Without one the
    // cancel applies to whatever order the vehicle has.
    if (named == orderId) return std::nullopt;
    std::string why = "cancelOrder names order '" + named + "'; the vehicle's order is '";
    why += orderId;
    why += "'";
    return why;
  }
  return std::nullopt;
}

std::optional<std::string> instant_refusal(const Action& a, ProtocolVersion version) {
  // Compared with false on purpose: only a plain no from the version refuses the action.
  if (enum_defines(version, "instantActions", "actions[].blockingType", to_string(a.blockingType)) == false)
    return "instant action '" + a.actionType + "' with blockingType " + to_string(a.blockingType) +
           " is refused: version " + version_string(version) + " runs instant actions with NONE only";
  // The field is looked up under the order's node actions, so a version that has retriable there
  // is also held to it for instant actions.
  if (a.retriable.value_or(false) && defines(version, field_rule("order", "nodes[].actions[].retriable")))
    return "instant action '" + a.actionType + "': a retriable action is not performed by this vehicle yet";
  return std::nullopt;
}

bool honours(const DriverCapabilities& caps, const char* parameter) {
  // Names must match in full, for example order.edges.maxSpeed, the form that unsupported passes
  // in.
  return std::find(caps.optionalParameters.begin(), caps.optionalParameters.end(), parameter) !=
         caps.optionalParameters.end();
}

std::optional<Error> header_refusal(const Header& h, const char* topic, const VehicleConfig& config,
                                    ProtocolVersion version) {
  // Manufacturer comes before serial number, and both before the version: a message for another
  // vehicle is reported as that, whatever version it has.
  const char* field = h.manufacturer != config.manufacturer   ? "manufacturer"
                      : h.serialNumber != config.serialNumber ? "serialNumber"
                                                              : nullptr;
  const std::string_view name = version_info(version).name;  // "2.1": its major is "2"
  // The dot is kept so that only the whole major number matches: with 2. the version 2.0.0 passes,
  // while 20.1 and 3.0 do not. An empty header version is not judged.
  const std::string major(name.substr(0, name.find('.') + 1));
  if (field == nullptr && !h.version.empty() && h.version.rfind(major, 0) != 0) {
    return refusal(
        Refusal::otherVehicle, version,
        {ref("topic", topic), ref("headerId", std::to_string(h.headerId)), ref("field", "version")},
        "header version '" + h.version + "' is not of major version " + major.substr(0, major.size() - 1));
  }
  if (field == nullptr) return std::nullopt;
  const std::string& value = std::string_view(field) == "manufacturer" ? h.manufacturer : h.serialNumber;
  return refusal(Refusal::otherVehicle, version,
                 {ref("topic", topic), ref("headerId", std::to_string(h.headerId)), ref("field", field)},
                 std::string("header ") + field + " '" + value + "' names another vehicle");
}

// Decides without changing anything, so the caller has to act on the verdict. A refusal carries
// its error; the other kinds carry none. Checks go from the order itself to its header, then split
// into new order and update, and the first that fails gives the answer.
Verdict judge(const Order& o, const VehicleView& v, ProtocolVersion version) {
  const auto refuse = [&](Refusal r, std::vector<ErrorReference> refs, std::string text) {
    return Verdict{Verdict::Kind::refuse, refusal(r, version, std::move(refs), std::move(text))};
  };
  // Common to most refusals below. They take a copy, except where a nodeId is added just before
  // returning and the list can be moved.
  std::vector<ErrorReference> refs = {ref("orderId", o.orderId),
                                      ref("orderUpdateId", std::to_string(o.orderUpdateId))};
  try {
    // Has to run first: the steps below take the first node and do arithmetic on the numbers
    // without testing them again.
    check_order_rules(o);
    check_numbers(o);
  } catch (const MessageError& e) {
    return refuse(Refusal::unreadable, {ref("topic", "order"), refs[0]}, e.what());
  }
  if (auto e = header_refusal(o.header, "order", *v.config, version))
    return Verdict{Verdict::Kind::refuse, std::move(e)};
  const AcceptanceSteps& steps = acceptance_steps(version);
  // A vehicle that never had an order treats any orderId as new, even one equal to the empty or
  // old id in the view.
  const bool new_order = !v.hasOrder || o.orderId != v.orderId;
  if (new_order) {
    // A different order never replaces a running one; the order at work goes on.
    if (v.executing) {
      return refuse(Refusal::busy, refs, "order '" + v.orderId + "' is still being executed");
    }
    if (steps.newOrderAtZero && o.orderUpdateId != 0) {
      return refuse(Refusal::newOrderNotZero, refs,
                    "a new order starts with orderUpdateId 0, not " + std::to_string(o.orderUpdateId));
    }
    // Where the robot stands is settled before routes and capabilities, since an order that starts
    // elsewhere cannot be begun whatever it asks.
    if (auto why = not_here(o.nodes.front(), v)) {
      refs.push_back(ref("nodeId", o.nodes.front().nodeId));
      return refuse(Refusal::notHere, std::move(refs), std::move(*why));
    }
    // Starts at index 0: all nodes of a new order are judged, including the first.
    if (auto e = no_route(o, 0, v, version)) return Verdict{Verdict::Kind::refuse, std::move(e)};
    if (auto e = unsupported(o, 0, false, v, version)) return Verdict{Verdict::Kind::refuse, std::move(e)};
    return Verdict{Verdict::Kind::newOrder, std::nullopt};
  }
  // With 5 accepted, 3 is stale, 5 is a resend or a conflict, and 6 goes on to the update checks.
  if (o.orderUpdateId < v.orderUpdateId) {
    return refuse(Refusal::staleUpdate, refs,
                  "orderUpdateId " + std::to_string(o.orderUpdateId) + " is lower than " +
                      std::to_string(v.orderUpdateId));
  }
  // Tested before the ended check, so sending an ended order once more still counts as a resend
  // and raises no error. A null acceptedContent also counts as a resend, as there is nothing to
  // compare.
  if (o.orderUpdateId == v.orderUpdateId) {
    // The same content again is a resend; where the version compares, other content
    // under the same ids is refused (the order kept runs on).
    if (!steps.resendByContent || v.acceptedContent == nullptr ||
        *v.acceptedContent == order_content(o, version))
      return Verdict{Verdict::Kind::resend, std::nullopt};
    return refuse(Refusal::sameUpdateId, refs,
                  "orderUpdateId " + std::to_string(o.orderUpdateId) + " of order '" + o.orderId +
                      "' was accepted with other content");
  }
  if (v.stopping || v.ended) {
    // An ended order stays over: only a new orderId moves the robot again.
    return refuse(v.endedByCancel ? Refusal::updateAfterCancel : Refusal::updateOfEnded, refs,
                  "order '" + v.orderId + (v.stopping ? "' is being ended (" : "' was ended (") + v.endedWhy +
                      "); an update of it is refused");
  }
  // While released nodes are left, the update joins at the end of the base; with none left it
  // joins at the node last reached. With a base that ends at node n3, sequenceId 4, the update has
  // to begin with n3 and 4.
  const bool on_the_way = v.releasedLeft > 0;
  const std::string& want_id = on_the_way ? v.baseEndId : v.lastNodeId;
  const std::uint32_t want_seq = on_the_way ? v.baseEndSeq : v.lastNodeSequenceId;
  const Node& first = o.nodes.front();
  // Both must agree, since a route may visit the same nodeId twice and only the sequenceId tells
  // the visits apart.
  if (first.nodeId != want_id || first.sequenceId != want_seq) {
    refs.push_back(ref("nodeId", first.nodeId));
    refs.push_back(ref("sequenceId", std::to_string(first.sequenceId)));
    return refuse(
        Refusal::updateStart, std::move(refs),
        "the update must start at node '" + want_id + "' (sequenceId " + std::to_string(want_seq) + ")");
  }
  // Starts at index 1, because the stitching node is already part of the accepted order. Looking
  // at it again in unsupported would find its actionIds listed and refuse them as used twice.
  if (auto e = no_route(o, 1, v, version)) return Verdict{Verdict::Kind::refuse, std::move(e)};
  if (auto e = unsupported(o, 1, true, v, version)) return Verdict{Verdict::Kind::refuse, std::move(e)};
  return Verdict{Verdict::Kind::update, std::nullopt};
}

}  // namespace mission_adapters::vda5050::detail

namespace mission_adapters::vda5050 {

void VehicleCore::order(const Order& o, Decisions& d) {
  // Leaves before anything is touched, so a dropped order raises no error and does not mark the
  // state.
  if (lifecycle_drops_order()) return;
  // Set before the verdict, so a refusal and a plain resend mark the state just as an accepted
  // order does.
  d.state = true;
  detail::Verdict verdict = detail::judge(o, view(), config_.protocol);
  switch (verdict.kind) {
    // judge fills the error for each refusal, which makes the dereference valid. Nothing but the
    // error list changes, and the order the vehicle has stays.
    case detail::Verdict::Kind::refuse: add_error(std::move(*verdict.error)); return;
    case detail::Verdict::Kind::resend: return;
    case detail::Verdict::Kind::newOrder: accept_new(o, d); return;
    case detail::Verdict::Kind::update: accept_update(o, d); return;
  }
}

// Gathers what judge needs from the core's parts. Several fields point into the core's own
// members, so the view must not outlive the core; order uses it only within the call to judge.
detail::VehicleView VehicleCore::view() const {
  detail::VehicleView v;
  v.config = &config_;
  v.caps = &caps_;
  v.hasOrder = progress_.has_order;
  v.orderId = progress_.orderId;
  v.orderUpdateId = progress_.orderUpdateId;
  // Progress is asked of the core now and stored as plain values, so judge itself calls nothing on
  // the core.
  v.executing = executing();
  v.stopping = stopping_;
  v.ended = ended_;
  v.endedByCancel = ended_by_cancel_;
  v.endedWhy = ended_why_;
  v.releasedLeft = released_left();
  v.baseEndId = progress_.baseEndId;
  v.baseEndSeq = progress_.baseEndSeq;
  v.lastNodeId = progress_.lastNodeId;
  v.lastNodeSequenceId = progress_.lastNodeSequenceId;
  v.position = &readings_.position;
  v.mode = readings_.mode;
  v.eStop = eStop_;
  v.maps = &maps_;
  v.actionStates = &actions_.states();
  v.actionIndex = &actions_.index();
  v.orderActions = &actions_.order_actions();
  // Left null for a version that does not compare content, which judge takes as a resend.
  if (detail::acceptance_steps(config_.protocol).resendByContent)
    v.acceptedContent = &progress_.acceptedContent;
  return v;
}

// Adds the error itself, so a caller that gets false has only to stop.
bool VehicleCore::header_ok(const Header& h, const char* topic) {
  auto e = detail::header_refusal(h, topic, config_, config_.protocol);
  if (!e) return true;
  add_error(std::move(*e));
  return false;
}

void VehicleCore::unreadable(const std::string& topic, const std::string& what,
                             std::vector<ErrorReference> more, Decisions& d) {
  // The topic comes first and the caller's own references follow in their order.
  std::vector<ErrorReference> refs = {detail::ref("topic", topic)};
  for (auto& r : more) refs.push_back(std::move(r));
  add_error(because(R::unreadable, std::move(refs), what));
  d.state = true;
}

bool VehicleCore::order_action_open() const { return actions_.order_open(); }

// Work remains in any of three cases: the order is executing, a navigation is pending, or the plan
// holds an entry not yet dispatched. The last one covers steps that are waiting while nothing
// moves.
bool VehicleCore::order_work_left() const {
  return executing() || nav_pending_ ||
         std::any_of(progress_.plan.begin(), progress_.plan.end(),
                     [](const detail::PlanEntry& e) { return !e.dispatched; });
}

}  // namespace mission_adapters::vda5050
