// Acceptance of orders and updates: the header, the numbers, where the vehicle
// stands, what it performs.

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

#include "mission_adapters/vda5050/vehicle_core.hpp"

namespace mission_adapters::vda5050 {

void VehicleCore::order(const Order& o, Decisions& d) {
  d.state = true;
  std::vector<ErrorReference> refs = {detail::ref("orderId", o.orderId),
                                      detail::ref("orderUpdateId", std::to_string(o.orderUpdateId))};
  try {
    check_order_rules(o);
    check_numbers(o);
  } catch (const MessageError& e) {
    add_error(detail::refusal(R::unreadable, {detail::ref("topic", "order"), refs[0]}, e.what()));
    return;
  }
  if (!header_ok(o.header, "order")) return;
  const bool new_order = !has_order_ || o.orderId != orderId_;
  if (new_order) {
    if (executing()) {
      add_error(detail::refusal(R::busy, refs, "order '" + orderId_ + "' is still being executed"));
      return;
    }
    if (auto why = not_here(o.nodes.front())) {
      refs.push_back(detail::ref("nodeId", o.nodes.front().nodeId));
      add_error(detail::refusal(R::notHere, std::move(refs), std::move(*why)));
      return;
    }
    if (auto e = unsupported(o, 0, false)) {
      add_error(std::move(*e));
      return;
    }
    accept_new(o, d);
    return;
  }
  if (o.orderUpdateId < orderUpdateId_) {
    add_error(detail::refusal(R::staleUpdate, refs,
                              "orderUpdateId " + std::to_string(o.orderUpdateId) + " is lower than " +
                                  std::to_string(orderUpdateId_)));
    return;
  }
  if (o.orderUpdateId == orderUpdateId_) return;  // a resend
  if (stopping_ || ended_) {
    // An ended order stays over: only a new orderId moves the robot again.
    add_error(detail::refusal(R::updateOfEnded, refs,
                              "order '" + orderId_ + (stopping_ ? "' is being ended (" : "' was ended (") +
                                  ended_why_ + "); an update of it is refused"));
    return;
  }
  const bool on_the_way = released_left() > 0;
  const std::string& want_id = on_the_way ? baseEndId_ : lastNodeId_;
  const std::uint32_t want_seq = on_the_way ? baseEndSeq_ : lastNodeSequenceId_;
  const Node& first = o.nodes.front();
  if (first.nodeId != want_id || first.sequenceId != want_seq) {
    refs.push_back(detail::ref("nodeId", first.nodeId));
    refs.push_back(detail::ref("sequenceId", std::to_string(first.sequenceId)));
    add_error(detail::refusal(
        R::updateStart, std::move(refs),
        "the update must start at node '" + want_id + "' (sequenceId " + std::to_string(want_seq) + ")"));
    return;
  }
  if (auto e = unsupported(o, 1, true)) {
    add_error(std::move(*e));
    return;
  }
  accept_update(o, d);
}

void VehicleCore::unreadable(const std::string& topic, const std::string& what,
                             std::vector<ErrorReference> more, Decisions& d) {
  std::vector<ErrorReference> refs = {detail::ref("topic", topic)};
  for (auto& r : more) refs.push_back(std::move(r));
  add_error(detail::refusal(R::unreadable, std::move(refs), what));
  d.state = true;
}

bool VehicleCore::header_ok(const Header& h, const char* topic) {
  const char* field = h.manufacturer != config_.manufacturer   ? "manufacturer"
                      : h.serialNumber != config_.serialNumber ? "serialNumber"
                                                               : nullptr;
  if (field == nullptr && !h.version.empty() && h.version.rfind("2.", 0) != 0) {
    add_error(
        detail::refusal(R::otherVehicle,
                        {detail::ref("topic", topic), detail::ref("headerId", std::to_string(h.headerId)),
                         detail::ref("field", "version")},
                        "header version '" + h.version + "' is not of major version 2"));
    return false;
  }
  if (field == nullptr) return true;
  const std::string& value = std::string_view(field) == "manufacturer" ? h.manufacturer : h.serialNumber;
  add_error(detail::refusal(R::otherVehicle,
                            {detail::ref("topic", topic), detail::ref("headerId", std::to_string(h.headerId)),
                             detail::ref("field", field)},
                            std::string("header ") + field + " '" + value + "' names another vehicle"));
  return false;
}

void VehicleCore::check_numbers(const Order& o) {
  const auto bad = [](const std::string& path) { throw MessageError(path, "not a finite number"); };
  for (std::size_t i = 0; i < o.nodes.size(); ++i) {
    const auto& p = o.nodes[i].nodePosition;
    if (p && !(detail::finite(p->x) && detail::finite(p->y) && detail::finite(p->theta) &&
               detail::finite(p->allowedDeviationXY) && detail::finite(p->allowedDeviationTheta)))
      bad("nodes[" + std::to_string(i) + "].nodePosition");
  }
  for (std::size_t i = 0; i < o.edges.size(); ++i) {
    const Edge& e = o.edges[i];
    if (!(detail::finite(e.maxSpeed) && detail::finite(e.maxHeight) && detail::finite(e.minHeight) &&
          detail::finite(e.orientation) && detail::finite(e.maxRotationSpeed) && detail::finite(e.length)))
      bad("edges[" + std::to_string(i) + "]");
  }
}

std::optional<std::string> VehicleCore::not_here(const Node& n) const {
  const std::string node = "the first node '" + n.nodeId + "'";
  if (n.nodePosition && position_ && position_->positionInitialized) {
    const NodePosition& p = *n.nodePosition;
    if (!p.mapId.empty() && !position_->mapId.empty() && p.mapId != position_->mapId)
      return node + " is on map '" + p.mapId + "', the vehicle on map '" + position_->mapId + "'";
    const double xy = p.allowedDeviationXY.value_or(config_.defaultDeviationXY);
    const double off = std::hypot(p.x - position_->x, p.y - position_->y);
    if (off > xy)
      return node + " is " + detail::figure(off) + " m from the vehicle (allowed deviation " +
             detail::figure(xy) + " m)";
    if (p.theta && p.allowedDeviationTheta) {
      const double turn = detail::angle_between(*p.theta, position_->theta);
      if (turn > *p.allowedDeviationTheta)
        return node + " asks a heading " + detail::figure(turn) +
               " rad from the vehicle's (allowed deviation " + detail::figure(*p.allowedDeviationTheta) +
               " rad)";
    }
    return std::nullopt;
  }
  if (lastNodeId_.empty() || n.nodeId == lastNodeId_) return std::nullopt;
  return node + " is not where the vehicle stands ('" + lastNodeId_ + "')";
}

bool VehicleCore::honours(const char* parameter) const {
  return std::find(caps_.optionalParameters.begin(), caps_.optionalParameters.end(), parameter) !=
         caps_.optionalParameters.end();
}

std::optional<Error> VehicleCore::unsupported(const Order& o, std::size_t first, bool update) const {
  std::unordered_set<std::string> ids;
  const auto field_error = [&](const char* key, const std::string& id, const std::string& parameter) {
    return detail::refusal(
        R::fieldNotHonoured,
        {detail::ref("orderId", o.orderId), detail::ref(key, id), detail::ref("field", parameter)},
        "optional field '" + parameter + "' is not honoured by this vehicle");
  };
  const auto check = [&](const std::vector<Action>& actions, const char* key,
                         const std::string& id) -> std::optional<Error> {
    for (const Action& a : actions) {
      const bool known = std::find(caps_.actionTypes.begin(), caps_.actionTypes.end(), a.actionType) !=
                             caps_.actionTypes.end() ||
                         (v2_1() && key == std::string_view("nodeId") && a.actionType == "enableMap");
      if (!known) {
        return detail::refusal(R::unknownAction,
                               {detail::ref("orderId", o.orderId), detail::ref(key, id),
                                detail::ref("actionId", a.actionId), detail::ref("actionType", a.actionType)},
                               "action type '" + a.actionType + "' is not supported by this vehicle");
      }
      if (!ids.insert(a.actionId).second ||
          (update ? listed(a.actionId) && !horizon_action(a.actionId) : instant_under_way(a.actionId))) {
        return detail::refusal(
            R::actionIdTwice,
            {detail::ref("orderId", o.orderId), detail::ref(key, id), detail::ref("actionId", a.actionId)},
            "actionId '" + a.actionId + "' is used twice");
      }
    }
    return std::nullopt;
  };
  // Fields the configured version does not define: honoured only as the driver declares.
  for (const FieldUse& use : fields_outside(o, config_.protocol)) {
    if (declares(use.rule->capability)) continue;
    return detail::refusal(R::fieldOfOtherVersion,
                           {detail::ref("orderId", o.orderId), detail::ref("field", use.path)},
                           "field '" + use.path + "' is not defined by version " +
                               version_string(config_.protocol) + " and not honoured by this vehicle");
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
      if (used && !honours(name)) return field_error("nodeId", n.nodeId, name);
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
         {v2_1() && e.corridor.has_value(), "order.edges.corridor"}}};
    for (const auto& [used, name] : fields)
      if (used && !honours(name)) return field_error("edgeId", e.edgeId, name);
  }
  if (!detail::takes_orders(mode_)) {
    return detail::refusal(
        R::takesNoOrders,
        {detail::ref("orderId", o.orderId), detail::ref("orderUpdateId", std::to_string(o.orderUpdateId)),
         detail::ref("operatingMode", to_string(mode_))},
        std::string("operating mode ") + to_string(mode_) + " takes no orders");
  }
  if (v2_1()) {
    if (auto e = missing_map(o, maps_)) return e;
  }
  if (eStop_ != EStop::NONE) {
    return detail::refusal(
        R::emergencyStop,
        {detail::ref("orderId", o.orderId), detail::ref("orderUpdateId", std::to_string(o.orderUpdateId))},
        "emergency stop is active");
  }
  return std::nullopt;
}

bool VehicleCore::horizon_action(const std::string& id) const {
  const auto it = order_actions_.find(id);
  return it != order_actions_.end() && !it->second.started && it->second.sequenceId > baseEndSeq_;
}

bool VehicleCore::order_action_open() const {
  return std::any_of(order_actions_.begin(), order_actions_.end(),
                     [&](const auto& kv) { return !detail::terminal(status_of(kv.first)); });
}

bool VehicleCore::order_work_left() const {
  return executing() || nav_pending_ ||
         std::any_of(plan_.begin(), plan_.end(), [](const detail::PlanEntry& e) { return !e.dispatched; });
}

std::size_t VehicleCore::released_left() const {
  return static_cast<std::size_t>(
      std::count_if(nodeStates_.begin(), nodeStates_.end(), [](const NodeState& n) { return n.released; }));
}

}  // namespace mission_adapters::vda5050
