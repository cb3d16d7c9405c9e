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

const std::optional<AgvPosition> kNoPosition;
const std::vector<Map> kNoMaps;

bool listed(const VehicleView& v, const std::string& id) {
  return v.actionIndex != nullptr && v.actionIndex->count(id) != 0;
}

bool is_order_action(const VehicleView& v, const std::string& id) {
  return v.orderActions != nullptr && v.orderActions->count(id) != 0;
}

// An instant action a new order keeps in the state (it has not ended).
bool instant_under_way(const VehicleView& v, const std::string& id) {
  return listed(v, id) && !is_order_action(v, id) &&
         !terminal((*v.actionStates)[v.actionIndex->at(id)].actionStatus);
}

// An action of the order's horizon so far (an update replaces it).
bool horizon_action(const VehicleView& v, const std::string& id) {
  if (v.orderActions == nullptr) return false;
  const auto it = v.orderActions->find(id);
  return it != v.orderActions->end() && !it->second.started && it->second.sequenceId > v.baseEndSeq;
}

// A capability a FieldRule names, as the driver declares it.
bool declares(const DriverCapabilities& caps, const char* capability) {
  return capability != nullptr && std::string_view(capability) == "corridor" && caps.corridors;
}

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

// Why the robot does not stand at `n`, or nullopt: by position where both are known
// (a temporary node within the deviation counts), else by nodeId.
std::optional<std::string> not_here(const Node& n, const VehicleView& v) {
  const std::optional<AgvPosition>& position_ = v.position != nullptr ? *v.position : kNoPosition;
  const std::string& lastNodeId_ = v.lastNodeId;
  const std::string node = "the first node '" + n.nodeId + "'";
  if (n.nodePosition && position_ && position_->positionInitialized) {
    const NodePosition& p = *n.nodePosition;
    if (!p.mapId.empty() && !position_->mapId.empty() && p.mapId != position_->mapId)
      return node + " is on map '" + p.mapId + "', the vehicle on map '" + position_->mapId + "'";
    const double xy = p.allowedDeviationXY.value_or(v.config->defaultDeviationXY);
    const double off = std::hypot(p.x - position_->x, p.y - position_->y);
    if (off > xy)
      return node + " is " + figure(off) + " m from the vehicle (allowed deviation " + figure(xy) + " m)";
    if (p.theta && p.allowedDeviationTheta) {
      const double turn = angle_between(*p.theta, position_->theta);
      if (turn > *p.allowedDeviationTheta)
        return node + " asks a heading " + figure(turn) + " rad from the vehicle's (allowed deviation " +
               figure(*p.allowedDeviationTheta) + " rad)";
    }
    return std::nullopt;
  }
  if (lastNodeId_.empty() || n.nodeId == lastNodeId_) return std::nullopt;
  return node + " is not where the vehicle stands ('" + lastNodeId_ + "')";
}

// What this vehicle cannot perform, as an orderError, or nullopt. Nodes before
// `first` (the stitching node of an update) are not looked at.
std::optional<Error> unsupported(const Order& o, std::size_t first, bool update, const VehicleView& v,
                                 ProtocolVersion version) {
  const DriverCapabilities& caps_ = *v.caps;
  const bool v2_1 = version == ProtocolVersion::V2_1;
  const auto because = [&](Refusal r, std::vector<ErrorReference> refs, std::string text) {
    return refusal(r, version, std::move(refs), std::move(text));
  };
  const auto honoured = [&](const char* name) { return honours(caps_, name); };
  std::unordered_set<std::string> ids;
  const auto field_error = [&](const char* key, const std::string& id, const std::string& parameter) {
    return because(Refusal::fieldNotHonoured,
                   {ref("orderId", o.orderId), ref(key, id), ref("field", parameter)},
                   "optional field '" + parameter + "' is not honoured by this vehicle");
  };
  const auto check = [&](const std::vector<Action>& actions, const char* key,
                         const std::string& id) -> std::optional<Error> {
    for (const Action& a : actions) {
      const bool known = std::find(caps_.actionTypes.begin(), caps_.actionTypes.end(), a.actionType) !=
                             caps_.actionTypes.end() ||
                         (v2_1 && key == std::string_view("nodeId") && a.actionType == "enableMap");
      if (!known) {
        return because(Refusal::unknownAction,
                       {ref("orderId", o.orderId), ref(key, id), ref("actionId", a.actionId),
                        ref("actionType", a.actionType)},
                       "action type '" + a.actionType + "' is not supported by this vehicle");
      }
      if (!ids.insert(a.actionId).second || (update ? listed(v, a.actionId) && !horizon_action(v, a.actionId)
                                                    : instant_under_way(v, a.actionId))) {
        return because(Refusal::actionIdTwice,
                       {ref("orderId", o.orderId), ref(key, id), ref("actionId", a.actionId)},
                       "actionId '" + a.actionId + "' is used twice");
      }
    }
    return std::nullopt;
  };
  // Fields the configured version does not define: honoured only as the driver declares.
  for (const FieldUse& use : fields_outside(o, version)) {
    if (declares(caps_, use.rule->capability)) continue;
    return because(Refusal::fieldOfOtherVersion, {ref("orderId", o.orderId), ref("field", use.path)},
                   "field '" + use.path + "' is not defined by version " + version_string(version) +
                       " and not honoured by this vehicle");
  }
  for (std::size_t i = first; i < o.nodes.size(); ++i) {
    const Node& n = o.nodes[i];
    if (auto e = check(n.actions, "nodeId", n.nodeId)) return e;
    if (!n.nodePosition) continue;
    const NodePosition& p = *n.nodePosition;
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
         {v2_1 && e.corridor.has_value(), "order.edges.corridor"}}};
    for (const auto& [used, name] : fields)
      if (used && !honoured(name)) return field_error("edgeId", e.edgeId, name);
  }
  if (!takes_orders(v.mode)) {
    return because(Refusal::takesNoOrders,
                   {ref("orderId", o.orderId), ref("orderUpdateId", std::to_string(o.orderUpdateId)),
                    ref("operatingMode", to_string(v.mode))},
                   std::string("operating mode ") + to_string(v.mode) + " takes no orders");
  }
  if (v2_1) {
    if (auto e = missing_map(o, v.maps != nullptr ? *v.maps : kNoMaps)) return e;
  }
  if (v.eStop != EStop::NONE) {
    return because(Refusal::emergencyStop,
                   {ref("orderId", o.orderId), ref("orderUpdateId", std::to_string(o.orderUpdateId))},
                   "emergency stop is active");
  }
  return std::nullopt;
}

}  // namespace

bool honours(const DriverCapabilities& caps, const char* parameter) {
  return std::find(caps.optionalParameters.begin(), caps.optionalParameters.end(), parameter) !=
         caps.optionalParameters.end();
}

std::optional<Error> header_refusal(const Header& h, const char* topic, const VehicleConfig& config,
                                    ProtocolVersion version) {
  const char* field = h.manufacturer != config.manufacturer   ? "manufacturer"
                      : h.serialNumber != config.serialNumber ? "serialNumber"
                                                              : nullptr;
  if (field == nullptr && !h.version.empty() && h.version.rfind("2.", 0) != 0) {
    return refusal(
        Refusal::otherVehicle, version,
        {ref("topic", topic), ref("headerId", std::to_string(h.headerId)), ref("field", "version")},
        "header version '" + h.version + "' is not of major version 2");
  }
  if (field == nullptr) return std::nullopt;
  const std::string& value = std::string_view(field) == "manufacturer" ? h.manufacturer : h.serialNumber;
  return refusal(Refusal::otherVehicle, version,
                 {ref("topic", topic), ref("headerId", std::to_string(h.headerId)), ref("field", field)},
                 std::string("header ") + field + " '" + value + "' names another vehicle");
}

Verdict judge(const Order& o, const VehicleView& v, ProtocolVersion version) {
  const auto refuse = [&](Refusal r, std::vector<ErrorReference> refs, std::string text) {
    return Verdict{Verdict::Kind::refuse, refusal(r, version, std::move(refs), std::move(text))};
  };
  std::vector<ErrorReference> refs = {ref("orderId", o.orderId),
                                      ref("orderUpdateId", std::to_string(o.orderUpdateId))};
  try {
    check_order_rules(o);
    check_numbers(o);
  } catch (const MessageError& e) {
    return refuse(Refusal::unreadable, {ref("topic", "order"), refs[0]}, e.what());
  }
  if (auto e = header_refusal(o.header, "order", *v.config, version))
    return Verdict{Verdict::Kind::refuse, std::move(e)};
  const bool new_order = !v.hasOrder || o.orderId != v.orderId;
  if (new_order) {
    if (v.executing) {
      return refuse(Refusal::busy, refs, "order '" + v.orderId + "' is still being executed");
    }
    if (auto why = not_here(o.nodes.front(), v)) {
      refs.push_back(ref("nodeId", o.nodes.front().nodeId));
      return refuse(Refusal::notHere, std::move(refs), std::move(*why));
    }
    if (auto e = unsupported(o, 0, false, v, version)) return Verdict{Verdict::Kind::refuse, std::move(e)};
    return Verdict{Verdict::Kind::newOrder, std::nullopt};
  }
  if (o.orderUpdateId < v.orderUpdateId) {
    return refuse(Refusal::staleUpdate, refs,
                  "orderUpdateId " + std::to_string(o.orderUpdateId) + " is lower than " +
                      std::to_string(v.orderUpdateId));
  }
  if (o.orderUpdateId == v.orderUpdateId) return Verdict{Verdict::Kind::resend, std::nullopt};
  if (v.stopping || v.ended) {
    // An ended order stays over: only a new orderId moves the robot again.
    return refuse(Refusal::updateOfEnded, refs,
                  "order '" + v.orderId + (v.stopping ? "' is being ended (" : "' was ended (") + v.endedWhy +
                      "); an update of it is refused");
  }
  const bool on_the_way = v.releasedLeft > 0;
  const std::string& want_id = on_the_way ? v.baseEndId : v.lastNodeId;
  const std::uint32_t want_seq = on_the_way ? v.baseEndSeq : v.lastNodeSequenceId;
  const Node& first = o.nodes.front();
  if (first.nodeId != want_id || first.sequenceId != want_seq) {
    refs.push_back(ref("nodeId", first.nodeId));
    refs.push_back(ref("sequenceId", std::to_string(first.sequenceId)));
    return refuse(
        Refusal::updateStart, std::move(refs),
        "the update must start at node '" + want_id + "' (sequenceId " + std::to_string(want_seq) + ")");
  }
  if (auto e = unsupported(o, 1, true, v, version)) return Verdict{Verdict::Kind::refuse, std::move(e)};
  return Verdict{Verdict::Kind::update, std::nullopt};
}

}  // namespace mission_adapters::vda5050::detail

namespace mission_adapters::vda5050 {

void VehicleCore::order(const Order& o, Decisions& d) {
  d.state = true;
  detail::Verdict verdict = detail::judge(o, view(), config_.protocol);
  switch (verdict.kind) {
    case detail::Verdict::Kind::refuse: add_error(std::move(*verdict.error)); return;
    case detail::Verdict::Kind::resend: return;
    case detail::Verdict::Kind::newOrder: accept_new(o, d); return;
    case detail::Verdict::Kind::update: accept_update(o, d); return;
  }
}

detail::VehicleView VehicleCore::view() const {
  detail::VehicleView v;
  v.config = &config_;
  v.caps = &caps_;
  v.hasOrder = progress_.has_order;
  v.orderId = progress_.orderId;
  v.orderUpdateId = progress_.orderUpdateId;
  v.executing = executing();
  v.stopping = stopping_;
  v.ended = ended_;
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
  return v;
}

bool VehicleCore::header_ok(const Header& h, const char* topic) {
  auto e = detail::header_refusal(h, topic, config_, config_.protocol);
  if (!e) return true;
  add_error(std::move(*e));
  return false;
}

void VehicleCore::unreadable(const std::string& topic, const std::string& what,
                             std::vector<ErrorReference> more, Decisions& d) {
  std::vector<ErrorReference> refs = {detail::ref("topic", topic)};
  for (auto& r : more) refs.push_back(std::move(r));
  add_error(because(R::unreadable, std::move(refs), what));
  d.state = true;
}

bool VehicleCore::order_action_open() const { return actions_.order_open(); }

bool VehicleCore::order_work_left() const {
  return executing() || nav_pending_ ||
         std::any_of(progress_.plan.begin(), progress_.plan.end(),
                     [](const detail::PlanEntry& e) { return !e.dispatched; });
}

}  // namespace mission_adapters::vda5050
