#pragma once
// Inbound: what the master sends, from (topic, payload) to an input of the core and
// the operator events it gives. No thread, no lock, no I/O. A shell reads a message
// with read_inbound() where it likes (it is the costly part and touches no core),
// applies it with apply_inbound() under whatever guards its core, and hands the
// events out afterwards. Every function here is thread-safe on distinct arguments
// and does not block.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "mission_adapters/vda5050/codec/errors.hpp"
#include "mission_adapters/vda5050/codec/instant_actions.hpp"
#include "mission_adapters/vda5050/codec/order.hpp"
#include "mission_adapters/vda5050/messages.hpp"
#include "mission_adapters/vda5050/transport.hpp"
#include "mission_adapters/vda5050/vehicle_core.hpp"
#include "mission_adapters/vda5050/version_rules.hpp"

namespace mission_adapters::vda5050 {

// One event an operator wants to hear of. Ids are the message's own (outside
// input); no payload body.
struct VehicleEvent {
  enum class Kind { orderAccepted, orderRejected, instantAction, emergencyStop, emergencyCleared };
  Kind kind = Kind::orderAccepted;
  std::string orderId;                         // orderAccepted, orderRejected (may be empty when unreadable)
  std::optional<std::uint32_t> orderUpdateId;  // orderAccepted, orderRejected (unless unreadable)
  std::string errorType;                       // orderRejected: the error the state shows for it
  std::string actionType;                      // instantAction
  std::string actionId;                        // instantAction
};
using VehicleEventFn = std::function<void(const VehicleEvent&)>;

// Input that did not make a message; the core shows it as an error in the state.
struct Unreadable {
  std::string topic;                  // "order", "instantActions", or "input" (no message at all)
  std::string what;                   // the reader's description
  std::vector<ErrorReference> refs;   // what could be read of it: orderId, headerId
  std::optional<VehicleEvent> event;  // an order's: orderRejected, validationError
};

// One inbound message as read, before the core saw it.
using Inbound = std::variant<Order, InstantActions, Unreadable>;

// A transport's input it could not make into a message at all.
inline Unreadable input_error(std::string description) {
  return Unreadable{"input", std::move(description), {}, std::nullopt};
}

namespace detail {

// Names the order when at least that much of an unreadable text can be read.
inline Unreadable unreadable_text(const char* topic, std::string_view payload, std::string what) {
  Unreadable u{topic, std::move(what), {}, std::nullopt};
  const Json j = Json::parse(payload.begin(), payload.end(), nullptr, false);
  if (j.is_object()) {
    const auto it = j.find("orderId");
    if (it != j.end() && it->is_string()) u.refs.push_back({"orderId", it->get<std::string>()});
    const auto h = j.find("headerId");
    if (h != j.end() && h->is_number_unsigned())
      u.refs.push_back({"headerId", std::to_string(h->get<std::uint64_t>())});
  }
  if (std::string_view(topic) != "order") return u;
  VehicleEvent e;
  e.kind = VehicleEvent::Kind::orderRejected;
  e.errorType = "validationError";
  if (!u.refs.empty() && u.refs.front().referenceKey == "orderId") e.orderId = u.refs.front().referenceValue;
  if (j.is_object()) {
    const auto n = j.find("orderUpdateId");
    if (n != j.end() && n->is_number_unsigned() && n->get<std::uint64_t>() <= 0xFFFFFFFFu)
      e.orderUpdateId = static_cast<std::uint32_t>(n->get<std::uint64_t>());
  }
  u.event = std::move(e);
  return u;
}

// What the core holds of the current order, before and after it took one.
struct OrderView {
  std::string orderId;
  std::uint32_t orderUpdateId = 0;
  std::vector<Error> errors;

  static OrderView of(const VehicleCore& c) { return {c.orderId(), c.orderUpdateId(), c.errors()}; }
};

// What receiving `o` did, from the core's view before and after: accepted (it is now
// the current order and update), nothing (a resend of the current one) or rejected
// with the error it added (or, identical errors counting once, the newest naming its
// orderId).
inline std::optional<VehicleEvent> order_event(const Order& o, const OrderView& before,
                                               const OrderView& after) {
  const auto current = [&](const OrderView& v) {
    return v.orderId == o.orderId && v.orderUpdateId == o.orderUpdateId;
  };
  if (current(before)) return std::nullopt;
  VehicleEvent e;
  e.orderId = o.orderId;
  e.orderUpdateId = o.orderUpdateId;
  if (current(after)) return e;
  e.kind = VehicleEvent::Kind::orderRejected;
  for (const Error& x : after.errors) {
    bool known = false;
    for (const Error& y : before.errors) known = known || same_error(x, y);
    if (!known) e.errorType = x.errorType;
  }
  for (auto it = after.errors.rbegin(); e.errorType.empty() && it != after.errors.rend(); ++it)
    for (const ErrorReference& r : it->errorReferences)
      if (r.referenceKey == "orderId" && r.referenceValue == o.orderId) e.errorType = it->errorType;
  return e;
}

}  // namespace detail

// The message `payload` on `topic` as `version` reads it. A text the reader refuses
// (MessageError), and any topic a vehicle does not take, is Unreadable; other
// exceptions (memory) propagate.
inline Inbound read_inbound(Topic topic, std::string_view payload, ProtocolVersion version) {
  if (topic == Topic::order) {
    try {
      return read_order(payload, version);
    } catch (const MessageError& e) {
      return detail::unreadable_text("order", payload, e.what());
    }
  }
  if (topic == Topic::instantActions) {
    try {
      return read_instant_actions(payload, version);
    } catch (const MessageError& e) {
      return detail::unreadable_text("instantActions", payload, e.what());
    }
  }
  return input_error(std::string("a vehicle takes no messages on topic ") + topic_name(topic));
}

// The core takes `order`. With `events`, also what it did for the operator (the
// core's errors are compared before and after; without, nothing is copied).
inline std::optional<VehicleEvent> apply_order(VehicleCore& core, const Order& order, Decisions& d,
                                               bool events) {
  if (!events) {
    core.order(order, d);
    return std::nullopt;
  }
  const detail::OrderView before = detail::OrderView::of(core);
  core.order(order, d);
  return detail::order_event(order, before, detail::OrderView::of(core));
}

// The core takes `message`; with `events`, one instantAction event per action in it,
// taken or not.
inline std::vector<VehicleEvent> apply_instant_actions(VehicleCore& core, const InstantActions& message,
                                                       Decisions& d, bool events) {
  core.instantActions(message, d);
  std::vector<VehicleEvent> out;
  if (!events) return out;
  for (const Action& a : message.actions) {
    VehicleEvent e;
    e.kind = VehicleEvent::Kind::instantAction;
    e.actionType = a.actionType;
    e.actionId = a.actionId;
    out.push_back(std::move(e));
  }
  return out;
}

// The core shows `u` as an error; an unreadable order's rejection is the event.
inline std::optional<VehicleEvent> apply_unreadable(VehicleCore& core, Unreadable u, Decisions& d,
                                                    bool events) {
  core.unreadable(u.topic, u.what, std::move(u.refs), d);
  if (!events) return std::nullopt;
  return std::move(u.event);
}

// Any inbound message; the events in the order an operator hears them.
inline std::vector<VehicleEvent> apply_inbound(VehicleCore& core, Inbound in, Decisions& d, bool events) {
  std::vector<VehicleEvent> out;
  if (auto* o = std::get_if<Order>(&in)) {
    if (auto e = apply_order(core, *o, d, events)) out.push_back(std::move(*e));
  } else if (auto* m = std::get_if<InstantActions>(&in)) {
    out = apply_instant_actions(core, *m, d, events);
  } else if (auto e = apply_unreadable(core, std::get<Unreadable>(std::move(in)), d, events)) {
    out.push_back(std::move(*e));
  }
  return out;
}

}  // namespace mission_adapters::vda5050
