/*
 * Builds the JSON text of a state by appending straight to one string, object by object. The
 * column number is a template argument: each_member walks the chosen member order at compile time,
 * and each append function turns a member into a key and a value. ObjectText puts the commas in
 * and merges the extra members, and it relies on being given its keys in ascending order. Nested
 * objects and arrays write to the same string while the outer object is still open, so each must
 * be finished before the outer object's next key. A number that is not finite ends the whole
 * writing by an exception.
 */
#pragma once
// Direct text writing of a state, without the Json tree state_json builds. The text is
// what the tree's dump(-1, ' ', false, replace) gives: members in ascending order of
// their names in the shape's column (the order Json's std::map keeps, so it follows a
// renamed member), extra members merged in, dump's string escaping and its number
// layout.

#include <array>
#include <charconv>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "mission_adapters/vda5050/codec/elements.hpp"
#include "mission_adapters/vda5050/codec/names.hpp"
#include "mission_adapters/vda5050/codec/state.hpp"
#include "mission_adapters/vda5050/messages.hpp"

namespace mission_adapters::vda5050::detail {

// A string as dump writes it: '"', '\\' and control characters escaped (\b \t \n \f \r,
// the others as \u00xx), everything else as is; each ill-formed UTF-8 subsequence (a bad
// lead byte, or a lead byte and the continuation bytes that fit it) becomes one U+FFFD.
void append_string(std::string& out, std::string_view s);

void append_bool(std::string& out, bool b);

// The result code of to_chars is not looked at, because 24 characters hold any 64-bit integer: the
// longest, -9223372036854775808, takes 20.
template <typename Integer>
void append_integer(std::string& out, Integer v) {
  std::array<char, 24> buffer{};
  const auto r = std::to_chars(buffer.data(), buffer.data() + buffer.size(), v);
  out.append(buffer.data(), r.ptr);
}

// A double in dump's layout of its shortest round-trip digits d1..dk with the decimal
// point after digit n: "d1..dk[0..0].0" for k <= n <= 15, "d1.d2..dk" inside, "0.[0..0]d1..dk"
// for -3 <= n <= 0, else "d1[.d2..dk]e(+|-)XX" with at least two exponent digits.
// Not finite: throws NonFinite, for write(State) to find where and refuse the message.
struct NonFinite {};

void append_number(std::string& out, double v);

void append_json(std::string& out, const Json& v);

// One object's text. Members must be given in ascending key order; members of
// `extra` (when it is an object) come out in their place among them, except those a
// given member of the same name replaces.
class ObjectText {
 public:
  // Opens the object at once. The text is held by reference and `extra` only through two
  // iterators, so both must outlive this object, `extra` must not change meanwhile, and a
  // temporary must not be passed for it.
  explicit ObjectText(std::string& out, const Json& extra = no_members())
      : out_(out), next_(members_of(extra).begin()), end_(members_of(extra).end()) {
    out_ += '{';
  }
  // A copy would append to the same text with its own comma state and its own place in the extra
  // members, so the two would repeat members or misplace commas.
  ObjectText(const ObjectText&) = delete;
  ObjectText& operator=(const ObjectText&) = delete;

  // Writes the separator and the key; the caller appends the value to the returned text.
  std::string& key(std::string_view k) {
    while (next_ != end_ && std::string_view(next_.key()) < k) write_extra();
    // The given member wins over an extra one of the same name, which is stepped over so that the
    // key does not appear twice. With extra {"a":1,"m":2,"z":3}, key("m") first writes "a":1,
    // drops the 2 and writes the key "m"; close() then writes "z":3. The drop happens only when
    // key() is called: a member the caller leaves out lets an extra member of its name through.
    if (next_ != end_ && std::string_view(next_.key()) == k) ++next_;
    // Must come after the extra members above, since each of those writes its own comma and clears
    // first_.
    separate();
    // The key goes out without escaping, so k must be a plain name with no quote, backslash or
    // control character, as a column's member names are expected to be.
    out_ += '"';
    out_ += k;
    out_ += "\":";
    return out_;
  }

  // Writes the extra members that sort after the last given key, then the brace. There is no
  // destructor to do this, so each writer has to call it once, after its last key; without it the
  // text stays unbalanced.
  void close() {
    while (next_ != end_) write_extra();
    out_ += '}';
  }

 private:
  // A function-local static, so iterators into it stay valid for as long as any ObjectText lives.
  // It serves both as the default argument and in place of an `extra` that is not an object.
  static const Json& no_members() {
    static const Json empty = Json::object();
    return empty;
  }
  // Returns a reference so that begin() and end() in the constructor come from the same container.
  // Anything but an object is swapped for the empty one, because key() on an iterator works only
  // for objects.
  static const Json& members_of(const Json& extra) { return extra.is_object() ? extra : no_members(); }

  void separate() {
    if (!first_) out_ += ',';
    first_ = false;
  }
  // Names of extra members are data and not fixed names, so unlike the keys given to key() they go
  // through append_string.
  void write_extra() {
    separate();
    append_string(out_, next_.key());
    out_ += ':';
    append_json(out_, next_.value());
    ++next_;
  }

  std::string& out_;
  // The first extra member neither written nor dropped yet. It only moves forward, which is why a
  // key given out of ascending order would leave extra members in the wrong place or let a
  // duplicate through.
  Json::const_iterator next_;
  Json::const_iterator end_;
  // True until the first member is written, whether given or extra; an object that gets neither
  // closes as {}.
  bool first_ = true;
};

// These take the ObjectText and not the text key() returns, because key() writes at once: whether
// an optional member is written has to be settled before its key is.
void put_text(ObjectText& o, std::string_view k, const std::optional<std::string>& v);
void put_text(ObjectText& o, std::string_view k, const std::optional<double>& v);
void put_text(ObjectText& o, std::string_view k, const std::optional<bool>& v);
void put_text(ObjectText& o, std::string_view k, const std::optional<std::int32_t>& v);
void put_text(ObjectText& o, std::string_view k, const std::optional<Json>& v);

// The members of each object the state holds, and their order per column.
// clang-format off
inline constexpr auto kStateOrder = key_orders(Keys<27>{
    Member::actionStates, Member::agvPosition, Member::instantActionStates, Member::batteryState, Member::distanceSinceLastNode,
    Member::driving, Member::edgeStates, Member::errors, Member::headerId, Member::information,
    Member::lastNodeId, Member::lastNodeSequenceId, Member::loads, Member::manufacturer, Member::maps,
    Member::newBaseRequest, Member::nodeStates, Member::operatingMode, Member::orderId, Member::orderUpdateId,
    Member::paused, Member::safetyState, Member::serialNumber, Member::timestamp, Member::velocity,
    Member::version, Member::zoneSetId});
inline constexpr auto kNodeStateOrder = key_orders(Keys<5>{
    Member::nodeDescription, Member::nodeId, Member::nodePosition, Member::released, Member::sequenceId});
inline constexpr auto kNodePositionOrder = key_orders(Keys<7>{
    Member::allowedDeviationTheta, Member::allowedDeviationXY, Member::mapDescription, Member::mapId,
    Member::theta, Member::x, Member::y});
inline constexpr auto kEdgeStateOrder = key_orders(Keys<5>{
    Member::edgeDescription, Member::edgeId, Member::released, Member::sequenceId, Member::trajectory});
// agvMapDescription stands for AgvPosition's mapDescription field. It is a separate Member from
// the node position's mapDescription and from mapsMapDescription below, so a column can name or
// omit each of the three on its own.
inline constexpr auto kPositionOrder = key_orders(Keys<8>{
    Member::deviationRange, Member::localizationScore, Member::agvMapDescription, Member::mapId,
    Member::positionInitialized, Member::theta, Member::x, Member::y});
inline constexpr auto kVelocityOrder = key_orders(Keys<3>{Member::omega, Member::vx, Member::vy});
inline constexpr auto kActionStateOrder = key_orders(Keys<5>{
    Member::actionDescription, Member::actionId, Member::actionStatus, Member::actionType,
    Member::resultDescription});
// The sequence of this list is not the sequence written: a writer takes row C of the result, which
// has to be ascending in that column's names for ObjectText to work.
inline constexpr auto kBatteryOrder = key_orders(Keys<6>{
    Member::batteryCharge, Member::batteryHealth, Member::batteryVoltage, Member::charging, Member::reach,
    Member::batteryCurrent});
inline constexpr auto kErrorOrder = key_orders(Keys<5>{
    Member::errorDescription, Member::errorHint, Member::errorLevel, Member::errorReferences, Member::errorType});
inline constexpr auto kInformationOrder = key_orders(Keys<4>{
    Member::infoDescription, Member::infoLevel, Member::infoReferences, Member::infoType});
inline constexpr auto kReferenceOrder = key_orders(Keys<2>{Member::referenceKey, Member::referenceValue});
inline constexpr auto kSafetyOrder = key_orders(Keys<2>{Member::eStop, Member::fieldViolation});
inline constexpr auto kMapOrder = key_orders(Keys<4>{
    Member::mapsMapDescription, Member::mapId, Member::mapStatus, Member::mapVersion});
// clang-format on

static_assert(distinct_names(kStateOrder) && distinct_names(kNodeStateOrder) &&
                  distinct_names(kNodePositionOrder) && distinct_names(kEdgeStateOrder) &&
                  distinct_names(kPositionOrder) && distinct_names(kVelocityOrder) &&
                  distinct_names(kActionStateOrder) && distinct_names(kBatteryOrder) &&
                  distinct_names(kErrorOrder) && distinct_names(kInformationOrder) &&
                  distinct_names(kReferenceOrder) && distinct_names(kSafetyOrder) &&
                  distinct_names(kMapOrder),
              "two members of one state object share a name in some column");

// Calls each(std::integral_constant<Member, M>) for each member M of Order that column
// C writes, in the column's order. Each member is a constant at its call, so a writer
// branches on it with `if constexpr` and the text costs what fixed keys did.
template <std::size_t C, Member M, typename Each>
void member_if_written(Each& each) {
  // A member the column does not write causes no call at all, so its branch in the writer is never
  // even compiled for that column. The member travels in the argument's type, which lets the
  // writer read it back as a constant with decltype(m)::value.
  if constexpr (kMemberColumns[C].writes(M)) each(std::integral_constant<Member, M>{});
}

// The fold over the comma operator runs from left to right, so the calls come in the order of the
// row. ObjectText::key depends on that.
template <std::size_t C, const auto& Order, typename Each, std::size_t... I>
void each_member_of(Each& each, std::index_sequence<I...>) {
  (member_if_written<C, Order[C][I]>(each), ...);
}

// Order is a reference template parameter, so it must name an object with static storage, such as
// the k...Order constants above. The row's size gives the number of calls.
template <std::size_t C, const auto& Order, typename Each>
void each_member(Each each) {
  each_member_of<C, Order>(each, std::make_index_sequence<Order[C].size()>{});
}

// Passes the position's own extra members to ObjectText, so they are merged inside this object and
// not in the node state around it.
template <std::size_t C>
void append_node_position(std::string& out, const NodePosition& p) {
  // A constexpr reference into the column table, so that nm.key(M) and the column's rules can be
  // used as constants in the lambda below.
  constexpr const MemberColumn& nm = kMemberColumns[C];
  ObjectText o(out, p.extra);
  each_member<C, kNodePositionOrder>([&](auto m) {
    constexpr Member M = decltype(m)::value;
    constexpr std::string_view k = nm.key(M);
    if constexpr (M == Member::allowedDeviationTheta) put_text(o, k, p.allowedDeviationTheta);
    if constexpr (M == Member::allowedDeviationXY) {
      // Columns differ in the shape of this value: with the deviationEllipse rule it is an object
      // of a, b and theta, otherwise the single optional number.
      if constexpr (column_rules(nm).deviationEllipse) {
        // Without an ellipse key() is not called, so neither the member nor its comma is written.
        if (const std::optional<DeviationEllipse> e = deviation_ellipse(p)) {
          std::string& v = o.key(k);  // a, b, theta: the ascending order in every column
          // Written by hand because the three keys have a fixed order and there are no extra
          // members to merge. `v` is the same string as `out`, already ending in the key and its
          // colon.
          v += "{\"";
          v += nm.key(Member::a);
          v += "\":";
          append_number(v, e->a);
          v += ",\"";
          v += nm.key(Member::b);
          v += "\":";
          append_number(v, e->b);
          v += ",\"";
          v += nm.key(Member::theta);
          v += "\":";
          append_number(v, e->theta);
          v += '}';
        }
      } else {
        put_text(o, k, p.allowedDeviationXY);
      }
    }
    if constexpr (M == Member::mapDescription) put_text(o, k, p.mapDescription);
    if constexpr (M == Member::mapId) append_string(o.key(k), p.mapId);
    if constexpr (M == Member::theta) put_text(o, k, p.theta);
    if constexpr (M == Member::x) append_number(o.key(k), p.x);
    if constexpr (M == Member::y) append_number(o.key(k), p.y);
  });
  o.close();
}

// A template over the reference type so that errors and information can share it; all it needs are
// the fields referenceKey and referenceValue. An empty vector gives [].
template <std::size_t C, typename Reference>
void append_references(std::string& out, const std::vector<Reference>& refs) {
  constexpr const MemberColumn& nm = kMemberColumns[C];
  out += '[';
  for (std::size_t i = 0; i < refs.size(); ++i) {
    if (i != 0) out += ',';
    ObjectText o(out);
    each_member<C, kReferenceOrder>([&](auto m) {
      constexpr Member M = decltype(m)::value;
      constexpr std::string_view k = nm.key(M);
      if constexpr (M == Member::referenceKey) append_string(o.key(k), refs[i].referenceKey);
      if constexpr (M == Member::referenceValue) append_string(o.key(k), refs[i].referenceValue);
    });
    o.close();
  }
  out += ']';
}

// Calls each(element) for each element between '[' and ']'.
template <typename T, typename Each>
void append_array(std::string& out, const std::vector<T>& items, Each each) {
  // The callback has to append exactly one JSON value to this same string; the commas and brackets
  // are added here. Callers pass o.key(k) as `out`, which is evaluated before the body runs, so
  // the key stands ahead of the bracket.
  out += '[';
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i != 0) out += ',';
    each(items[i]);
  }
  out += ']';
}

// Needs the shape besides C, because health_json takes it at run time. The shape has to belong to
// column C, or the names and the values would follow different rules.
template <std::size_t C>
void append_battery(std::string& out, const BatteryState& b, const Shape& shape) {
  constexpr const MemberColumn& nm = kMemberColumns[C];
  ObjectText o(out);
  each_member<C, kBatteryOrder>([&](auto m) {
    constexpr Member M = decltype(m)::value;
    constexpr std::string_view k = nm.key(M);
    if constexpr (M == Member::batteryCharge) append_number(o.key(k), b.batteryCharge);
    if constexpr (M == Member::batteryHealth) {
      if (b.batteryHealth) {
        // health_json decides whether the value is written as an integer or as a double, which
        // shows in the text: 80 comes out as "80" from append_integer but as "80.0" from
        // append_number. Going through the same function keeps this text equal to the tree's.
        const Json health = health_json(*b.batteryHealth, shape);
        if (health.is_number_integer()) {
          append_integer(o.key(k), health.get<std::int64_t>());
        } else {
          append_number(o.key(k), *b.batteryHealth);
        }
      }
    }
    if constexpr (M == Member::batteryVoltage) put_text(o, k, b.batteryVoltage);
    if constexpr (M == Member::charging) append_bool(o.key(k), b.charging);
    if constexpr (M == Member::reach) put_text(o, k, b.reach);
    if constexpr (M == Member::batteryCurrent) put_text(o, k, b.batteryCurrent);
  });
  o.close();
}

// No extra members are passed here, so the object holds just the members of kPositionOrder that
// the column writes.
template <std::size_t C>
void append_position(std::string& out, const AgvPosition& a) {
  constexpr const MemberColumn& nm = kMemberColumns[C];
  ObjectText o(out);
  each_member<C, kPositionOrder>([&](auto m) {
    constexpr Member M = decltype(m)::value;
    constexpr std::string_view k = nm.key(M);
    if constexpr (M == Member::deviationRange) put_text(o, k, a.deviationRange);
    if constexpr (M == Member::localizationScore) put_text(o, k, a.localizationScore);
    if constexpr (M == Member::agvMapDescription) put_text(o, k, a.mapDescription);
    if constexpr (M == Member::mapId) append_string(o.key(k), a.mapId);
    if constexpr (M == Member::positionInitialized) append_bool(o.key(k), a.positionInitialized);
    if constexpr (M == Member::theta) append_number(o.key(k), a.theta);
    if constexpr (M == Member::x) append_number(o.key(k), a.x);
    if constexpr (M == Member::y) append_number(o.key(k), a.y);
  });
  o.close();
}

// The three speeds are optional one by one, so each goes through put_text.
template <std::size_t C>
void append_velocity(std::string& out, const Velocity& v) {
  constexpr const MemberColumn& nm = kMemberColumns[C];
  ObjectText o(out);
  each_member<C, kVelocityOrder>([&](auto m) {
    constexpr Member M = decltype(m)::value;
    constexpr std::string_view k = nm.key(M);
    if constexpr (M == Member::omega) put_text(o, k, v.omega);
    if constexpr (M == Member::vx) put_text(o, k, v.vx);
    if constexpr (M == Member::vy) put_text(o, k, v.vy);
  });
  o.close();
}

template <std::size_t C>
void append_node_state(std::string& out, const NodeState& n) {
  constexpr const MemberColumn& nm = kMemberColumns[C];
  ObjectText o(out);
  each_member<C, kNodeStateOrder>([&](auto m) {
    constexpr Member M = decltype(m)::value;
    constexpr std::string_view k = nm.key(M);
    if constexpr (M == Member::nodeDescription) put_text(o, k, n.nodeDescription);
    if constexpr (M == Member::nodeId) append_string(o.key(k), n.nodeId);
    if constexpr (M == Member::nodePosition) {
      // The position opens a second ObjectText on the same string. Each keeps its own comma state,
      // so the outer object carries on correctly once the inner one is closed.
      if (n.nodePosition) append_node_position<C>(o.key(k), *n.nodePosition);
    }
    if constexpr (M == Member::released) append_bool(o.key(k), n.released);
    if constexpr (M == Member::sequenceId) append_integer(o.key(k), n.sequenceId);
  });
  o.close();
}

template <std::size_t C>
void append_edge_state(std::string& out, const EdgeState& e) {
  constexpr const MemberColumn& nm = kMemberColumns[C];
  ObjectText o(out);
  each_member<C, kEdgeStateOrder>([&](auto m) {
    constexpr Member M = decltype(m)::value;
    constexpr std::string_view k = nm.key(M);
    if constexpr (M == Member::edgeDescription) put_text(o, k, e.edgeDescription);
    if constexpr (M == Member::edgeId) append_string(o.key(k), e.edgeId);
    if constexpr (M == Member::released) append_bool(o.key(k), e.released);
    if constexpr (M == Member::sequenceId) append_integer(o.key(k), e.sequenceId);
    // The trajectory is held as a Json value, so it is written from that tree and not member by
    // member.
    if constexpr (M == Member::trajectory) put_text(o, k, e.trajectory);
  });
  o.close();
}

// Serves both actionStates and instantActionStates, so a change here shows in both arrays.
template <std::size_t C>
void append_action_state(std::string& out, const ActionState& a) {
  constexpr const MemberColumn& nm = kMemberColumns[C];
  ObjectText o(out);
  each_member<C, kActionStateOrder>([&](auto m) {
    constexpr Member M = decltype(m)::value;
    constexpr std::string_view k = nm.key(M);
    if constexpr (M == Member::actionDescription) put_text(o, k, a.actionDescription);
    if constexpr (M == Member::actionId) append_string(o.key(k), a.actionId);
    // The status is spelled by to_string alone, the same in every column; safetyState's eStop and
    // operatingMode use `spelled`, which takes the column into account.
    if constexpr (M == Member::actionStatus) append_string(o.key(k), to_string(a.actionStatus));
    if constexpr (M == Member::actionType) put_text(o, k, a.actionType);
    if constexpr (M == Member::resultDescription) put_text(o, k, a.resultDescription);
  });
  o.close();
}

template <std::size_t C>
void append_error(std::string& out, const Error& e) {
  constexpr const MemberColumn& nm = kMemberColumns[C];
  ObjectText o(out);
  each_member<C, kErrorOrder>([&](auto m) {
    constexpr Member M = decltype(m)::value;
    constexpr std::string_view k = nm.key(M);
    if constexpr (M == Member::errorDescription) put_text(o, k, e.errorDescription);
    if constexpr (M == Member::errorHint) put_text(o, k, e.errorHint);
    if constexpr (M == Member::errorLevel) append_string(o.key(k), to_string(e.errorLevel));
    // Written even when there are no references, as []; the optional texts around it are left to
    // put_text.
    if constexpr (M == Member::errorReferences) append_references<C>(o.key(k), e.errorReferences);
    if constexpr (M == Member::errorType) append_string(o.key(k), e.errorType);
  });
  o.close();
}

template <std::size_t C>
void append_information(std::string& out, const Information& i) {
  constexpr const MemberColumn& nm = kMemberColumns[C];
  ObjectText o(out);
  each_member<C, kInformationOrder>([&](auto m) {
    constexpr Member M = decltype(m)::value;
    constexpr std::string_view k = nm.key(M);
    if constexpr (M == Member::infoDescription) put_text(o, k, i.infoDescription);
    if constexpr (M == Member::infoLevel) append_string(o.key(k), to_string(i.infoLevel));
    if constexpr (M == Member::infoReferences) append_references<C>(o.key(k), i.infoReferences);
    if constexpr (M == Member::infoType) append_string(o.key(k), i.infoType);
  });
  o.close();
}

// mapId, mapStatus and mapVersion are written for each map; only the description is optional.
template <std::size_t C>
void append_map(std::string& out, const Map& map) {
  constexpr const MemberColumn& nm = kMemberColumns[C];
  ObjectText o(out);
  each_member<C, kMapOrder>([&](auto m) {
    constexpr Member M = decltype(m)::value;
    constexpr std::string_view k = nm.key(M);
    if constexpr (M == Member::mapsMapDescription) put_text(o, k, map.mapDescription);
    if constexpr (M == Member::mapId) append_string(o.key(k), map.mapId);
    if constexpr (M == Member::mapStatus) append_string(o.key(k), to_string(map.mapStatus));
    if constexpr (M == Member::mapVersion) append_string(o.key(k), map.mapVersion);
  });
  o.close();
}

template <std::size_t C>
void append_safety(std::string& out, const SafetyState& s) {
  constexpr const MemberColumn& nm = kMemberColumns[C];
  ObjectText o(out);
  each_member<C, kSafetyOrder>([&](auto m) {
    constexpr Member M = decltype(m)::value;
    constexpr std::string_view k = nm.key(M);
    // The enum's spelling depends on the column just as the member's name does, so both are looked
    // up through nm.
    if constexpr (M == Member::eStop) append_string(o.key(k), spelled(s.eStop, nm, Member::eStop));
    if constexpr (M == Member::fieldViolation) append_bool(o.key(k), s.fieldViolation);
  });
  o.close();
}

// C must be the column `shape` stands for: names and member choice come from C at compile time,
// while the version text and the battery health rule come from `shape` at run time.
template <std::size_t C>
std::string state_text_in(const State& s, const Shape& shape) {
  constexpr const MemberColumn& nm = kMemberColumns[C];
  // A local string, so when append_number throws NonFinite halfway the partial text is dropped and
  // no caller sees it.
  std::string out;
  // A first guess that saves reallocations, not a limit. Ten nodes, nine edges and one action
  // state, without errors or information, reserve 512 + 160 * 20 = 3712 bytes; maps, loads and
  // extra members are not counted.
  out.reserve(512 + 160 * (s.nodeStates.size() + s.edgeStates.size() + s.actionStates.size() +
                           s.errors.size() + s.information.size()));
  ObjectText o(out, s.extra);
  // The order of the branches in this lambda has no effect on the text; kStateOrder's row alone
  // sets the sequence. A new member needs both an entry in that list and a branch here: with the
  // entry alone it would be silently left out.
  each_member<C, kStateOrder>([&](auto m) {
    constexpr Member M = decltype(m)::value;
    constexpr std::string_view k = nm.key(M);
    if constexpr (M == Member::actionStates) {
      // The lambda appends to `out` directly, which works because o.key(k) returns that very
      // string.
      append_array(o.key(k), s.actionStates, [&](const ActionState& a) { append_action_state<C>(out, a); });
    }
    if constexpr (M == Member::agvPosition) {
      if (s.agvPosition) append_position<C>(o.key(k), *s.agvPosition);
    }
    if constexpr (M == Member::batteryState) append_battery<C>(o.key(k), s.batteryState, shape);
    if constexpr (M == Member::distanceSinceLastNode) put_text(o, k, s.distanceSinceLastNode);
    if constexpr (M == Member::driving) append_bool(o.key(k), s.driving);
    if constexpr (M == Member::edgeStates) {
      append_array(o.key(k), s.edgeStates, [&](const EdgeState& e) { append_edge_state<C>(out, e); });
    }
    if constexpr (M == Member::errors) {
      append_array(o.key(k), s.errors, [&](const Error& e) { append_error<C>(out, e); });
    }
    if constexpr (M == Member::headerId) append_integer(o.key(k), s.header.headerId);
    if constexpr (M == Member::information) {
      // Keeps an absent list apart from an empty one: with the flag false and no elements nothing
      // is written, with the flag true an empty list gives []. Elements are written even when the
      // flag is false, so a forgotten flag loses no data.
      if (s.hasInformation || !s.information.empty()) {
        append_array(o.key(k), s.information, [&](const Information& i) { append_information<C>(out, i); });
      }
    }
    if constexpr (M == Member::lastNodeId) append_string(o.key(k), s.lastNodeId);
    if constexpr (M == Member::lastNodeSequenceId) append_integer(o.key(k), s.lastNodeSequenceId);
    if constexpr (M == Member::loads) put_text(o, k, s.loads);
    if constexpr (M == Member::manufacturer) append_string(o.key(k), s.header.manufacturer);
    if constexpr (M == Member::maps) {
      // The same rule as for information: the flag matters only when the list is empty.
      if (s.hasMaps || !s.maps.empty()) {
        append_array(o.key(k), s.maps, [&](const Map& map) { append_map<C>(out, map); });
      }
    }
    if constexpr (M == Member::newBaseRequest) put_text(o, k, s.newBaseRequest);
    if constexpr (M == Member::nodeStates) {
      append_array(o.key(k), s.nodeStates, [&](const NodeState& n) { append_node_state<C>(out, n); });
    }
    if constexpr (M == Member::operatingMode)
      append_string(o.key(k), spelled(s.operatingMode, nm, Member::operatingMode));
    if constexpr (M == Member::orderId) append_string(o.key(k), s.orderId);
    if constexpr (M == Member::orderUpdateId) append_integer(o.key(k), s.orderUpdateId);
    if constexpr (M == Member::paused) put_text(o, k, s.paused);
    if constexpr (M == Member::safetyState) append_safety<C>(o.key(k), s.safetyState);
    if constexpr (M == Member::instantActionStates) {
      // A run-time test on top of the column's own choice of members, because whether an empty
      // list is written differs between columns.
      if (writes_instant_action_states(s, nm)) {
        append_array(o.key(k), s.instantActionStates,
                     [&](const ActionState& a) { append_action_state<C>(out, a); });
      }
    }
    if constexpr (M == Member::serialNumber) append_string(o.key(k), s.header.serialNumber);
    if constexpr (M == Member::timestamp) append_string(o.key(k), s.header.timestamp);
    if constexpr (M == Member::velocity) {
      if (s.velocity) append_velocity<C>(o.key(k), *s.velocity);
    }
    if constexpr (M == Member::version) {
      // The shape's version, when it has one, overrides the header's, so a state shaped for a
      // protocol version announces that version and not the one stored in it. Both arms are views,
      // so choosing between them copies no string.
      append_string(o.key(k), shape.version != nullptr ? std::string_view(shape.version)
                                                       : std::string_view(s.header.version));
    }
    if constexpr (M == Member::zoneSetId) put_text(o, k, s.zoneSetId);
  });
  // Needed even after the last member, since extra members of the state whose names sort after it
  // are still waiting to be written.
  o.close();
  return out;
}

// The state's text; the same members as state_json writes.
std::string state_text(const State& s, const Shape& shape);

}  // namespace mission_adapters::vda5050::detail
