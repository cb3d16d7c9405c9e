// Acceptance on its own: the pure verdict for a situation of the vehicle, an order and
// a protocol version, without a VehicleCore. Each row names the verdict and, for a
// refusal, the errorType, level and reference keys (values where they carry the rule).

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "mission_adapters/vda5050/core/acceptance.hpp"
#include "vehicle_support.hpp"

namespace {

using namespace vtest;
using Kind = v::detail::Verdict::Kind;

// A vehicle that stands at node A of no order, takes orders and performs "pick".
struct Situation {
  // The view refers to the other members by pointer, and bind() sets those pointers. A Situation
  // copied or moved after bind() would carry a view that still points into the old object, so the
  // tests build one per round, fill it in place and bind it last.
  v::VehicleConfig config;
  v::DriverCapabilities caps;
  v::detail::VehicleView view;
  std::optional<v::AgvPosition> position;
  std::vector<v::Map> maps;
  std::vector<v::ActionState> actionStates;
  std::unordered_map<std::string, std::size_t> actionIndex;
  std::unordered_map<std::string, v::detail::OrderAction> orderActions;

  // The defaults that the rows build on: "A" as last node lets an order starting at A pass without
  // any position, and "pick" is the one action type taken. Nothing is said of reachable nodes,
  // optional parameters or maps, so a row that needs them has to add them.
  Situation() {
    config.manufacturer = "acme";
    config.serialNumber = "t-1";
    caps.actionTypes = {"pick"};
    view.lastNodeId = "A";
  }
  // An order o1 (update 1) under way: released up to C (sequenceId 4), robot at A.
  void under_way() {
    // Nodes carry even sequenceIds, so A, B and C are 0, 2 and 4, and the two nodes still to reach
    // are B and C. An update therefore has to start at C with sequenceId 4. The last node stays A
    // from the constructor; rows for a vehicle that has arrived change it themselves.
    view.hasOrder = true;
    view.orderId = "o1";
    view.orderUpdateId = 1;
    view.executing = true;
    view.releasedLeft = 2;
    view.baseEndId = "C";
    view.baseEndSeq = 4;
  }
  // The action `id` in the state; an order action at sequenceId `seq` unless instant.
  void listed(const std::string& id, v::ActionStatus status, bool instant, std::uint32_t seq = 0) {
    v::ActionState s;
    s.actionId = id;
    s.actionType = "pick";
    s.actionStatus = status;
    // The index is taken before the push, when the size is still the position the new state will
    // get: the first action listed gets 0, the second 1. Swapping the two lines would leave each
    // index one too high.
    actionIndex[id] = actionStates.size();
    actionStates.push_back(s);
    // An instant action gets a state but no entry here; that missing entry is all that sets it
    // apart from an order's action in this fixture. The sequenceId kept with an order action tells
    // whether it lies in the base or in the horizon.
    if (!instant) orderActions[id] = v::detail::OrderAction{action("pick", id), seq, false, false, 0, "X"};
  }
  const v::detail::VehicleView& bind() {
    // The pointers go to the members themselves, not to copies, so an empty position is seen as an
    // empty optional and later changes to the members show through. The returned reference is good
    // only as long as this Situation lives.
    view.config = &config;
    view.caps = &caps;
    view.position = &position;
    view.maps = &maps;
    view.actionStates = &actionStates;
    view.actionIndex = &actionIndex;
    view.orderActions = &orderActions;
    return view;
  }
};

// The verdict a 3.0 vehicle gives; a refusal's type, level and the event that ends it.
struct Expect3 {
  // Only the kind has to be given: a row for an accepted order writes {Kind::newOrder} and the
  // remaining members are not looked at. For a refusal the defaults describe the usual one, so
  // rows spell out level and lifetime only where 3.0 differs.
  Kind kind;
  const char* errorType = "";
  v::ErrorLevel level = v::ErrorLevel::WARNING;
  v::detail::Lifetime until = v::detail::Lifetime::acceptedOrder;
};

// A row: the verdict of 2.0 and 2.1 (WARNING, until an order is accepted) and 3.0's.
struct Row {
  const char* what;
  // Situation and order are functions rather than values, so each round under each version starts
  // from fresh objects and no row can leak a change into the next.
  std::function<void(Situation&)> situation;
  std::function<v::Order()> order;
  Kind kind;
  const char* errorType;                                  // refuse only
  // One list serves all three versions, and it is compared by position and by count. A reference
  // added, dropped or moved by the judge fails the row even if the errorType is right.
  std::vector<std::pair<const char*, const char*>> refs;  // key, value ("" any)
  Expect3 v3;
};

const v::Order& with(v::Order& o, const std::function<void(v::Order&)>& f) {
  // The argument is edited in place and the same object comes back as a const reference. Callers
  // may pass a local: their lambdas return by value, as the deduced return type drops the
  // reference, so the order is copied out before the local ends.
  f(o);
  return o;
}

// The order as a vehicle of `version` gets it: the header names that version unless
// the row set another.
v::Order in_version(v::Order o, v::ProtocolVersion version) {
  // "2.0.0" is read as the mark of a header that no row touched. A row that sets "4.0.0" keeps it,
  // but an order meant to bring 2.0.0 to a 2.1 or 3.0 vehicle would be rewritten here, so
  // TheHeaderMajorIsTheVehicles hands its orders to judge() directly.
  if (o.header.version == "2.0.0") o.header.version = v::version_string(version);
  return o;
}

std::vector<Row> rows() {
  const auto none = [](Situation&) {};
  const auto busy = [](Situation& s) { s.under_way(); };
  // The row that uses this value captures it by copy, since its lambda runs after rows() has
  // returned. The inner lambda there may capture by reference, because with() calls it at once.
  const auto nan = std::numeric_limits<double>::quiet_NaN();
  // Refusals come with two sets of references. Those for a message not meant for or not readable
  // by this vehicle name topic, headerId and field; those about the order name the orderId first
  // and then narrow down to the update, node, edge or action.
  return {
      {"a new order at the node the vehicle stands at",
       none,
       [] { return order("o1", 0, "A B"); },
       Kind::newOrder,
       "",
       {},
       {Kind::newOrder}},
      {"a new order that starts elsewhere",
       none,
       [] { return order("o1", 0, "B C"); },
       Kind::refuse,
       "noRouteError",
       {{"orderId", "o1"}, {"orderUpdateId", "0"}, {"nodeId", "B"}},
       {Kind::refuse, "START_NODE_OUT_OF_RANGE"}},
      {"a first node too far from the robot's position",
       [](Situation& s) {
         // The robot is at x = 3 while the node gets a default position at the origin, 3 away. The
         // node is called Z, not A, so the match with the last node cannot let the order in and
         // the distance has to decide.
         v::AgvPosition p;
         p.positionInitialized = true;
         p.x = 3.0;
         s.position = p;
       },
       [] {
         v::Order o = order("o1", 0, "Z B");
         v::NodePosition at;
         return with(o, [&](v::Order& x) { x.nodes[0].nodePosition = at; });
       },
       Kind::refuse,
       "noRouteError",
       {{"orderId", "o1"}, {"orderUpdateId", "0"}, {"nodeId", "Z"}},
       {Kind::refuse, "START_NODE_OUT_OF_RANGE"}},
      {"another manufacturer",
       none,
       [] {
         // The orderId is not among the references here: a header that fails is reported by topic
         // and headerId, before the content of the order plays a part in the answer.
         v::Order o = order("o1", 0, "A B");
         return with(o, [](v::Order& x) { x.header.manufacturer = "other"; });
       },
       Kind::refuse,
       "validationError",
       {{"topic", "order"}, {"headerId", "1"}, {"field", "manufacturer"}},
       {Kind::refuse, "VALIDATION_FAILURE"}},
      {"a major version no vehicle speaks",
       none,
       [] {
         v::Order o = order("o1", 0, "A B");
         return with(o, [](v::Order& x) { x.header.version = "4.0.0"; });
       },
       Kind::refuse,
       "validationError",
       {{"topic", "order"}, {"headerId", "1"}, {"field", "version"}},
       {Kind::refuse, "VALIDATION_FAILURE"}},
      {"a number that is not finite",
       none,
       [=] {
         // NaN is put in a field that the driver does not honour either, so the row also fixes
         // which refusal wins: the validation error, not the one for an unsupported field that
         // maxSpeed = 1.0 gets further down.
         v::Order o = order("o1", 0, "A B");
         return with(o, [&](v::Order& x) { x.edges[0].maxSpeed = nan; });
       },
       Kind::refuse,
       "validationError",
       {{"topic", "order"}, {"orderId", "o1"}},
       {Kind::refuse, "VALIDATION_FAILURE"}},
      {"a new order while one is executed",
       busy,
       [] { return order("o2", 0, "A B"); },
       Kind::refuse,
       "orderUpdateError",
       {{"orderId", "o2"}, {"orderUpdateId", "0"}},
       {Kind::refuse, "OTHER_ORDER_ACTIVE"}},
      {"an update from the decision point",
       busy,
       [] { return order("o1", 2, "C D", 4); },
       Kind::update,
       "",
       {},
       {Kind::update}},
      {"the same update again",
       busy,
       [] { return order("o1", 1, "C D", 4); },
       Kind::resend,
       "",
       {},
       {Kind::resend}},
      {"an older update",
       busy,
       [] { return order("o1", 0, "C D", 4); },
       Kind::refuse,
       "orderUpdateError",
       {{"orderId", "o1"}, {"orderUpdateId", "0"}},
       {Kind::refuse, "OUTDATED_ORDER_UPDATE"}},
      {"an update that does not start at the decision point",
       busy,
       [] { return order("o1", 2, "B C", 2); },
       Kind::refuse,
       "orderUpdateError",
       {{"orderId", "o1"}, {"orderUpdateId", "2"}, {"nodeId", "B"}, {"sequenceId", "2"}},
       {Kind::refuse, "INVALID_ORDER"}},
      {"an update of a cancelled order",
       [](Situation& s) {
         // The start node and the update number would both be right for an update of a running
         // order (C at 4, update 2 after 1), so only the marks of the ended order can cause this
         // refusal.
         s.under_way();
         s.view.ended = true;
         s.view.endedByCancel = true;
         s.view.endedWhy = "cancelled";
       },
       [] { return order("o1", 2, "C D", 4); },
       Kind::refuse,
       "orderUpdateError",
       {{"orderId", "o1"}, {"orderUpdateId", "2"}},
       {Kind::refuse, "ORDER_UPDATE_FOLLOWING_CANCEL"}},
      {"an update while standing: it starts at the last node",
       [](Situation& s) {
         s.under_way();
         // With nothing released left to drive, the start of the update is compared with where the
         // vehicle stands. Node C and sequenceId 4 both have to match; the A that under_way()
         // leaves as last node would not fit the order.
         s.view.releasedLeft = 0;
         s.view.lastNodeId = "C";
         s.view.lastNodeSequenceId = 4;
       },
       [] { return order("o1", 2, "C D", 4); },
       Kind::update,
       "",
       {},
       {Kind::update}},
      {"an action type the vehicle does not perform",
       none,
       [] { return order("o1", 0, "A B+weld:w1"); },
       Kind::refuse,
       "orderError",
       {{"orderId", "o1"}, {"nodeId", "B"}, {"actionId", "w1"}, {"actionType", "weld"}},
       {Kind::refuse, "INVALID_ORDER_ACTION"}},
      {"an actionId used twice in the order",
       none,
       [] { return order("o1", 0, "A+pick:p1 B+pick:p1"); },
       Kind::refuse,
       "orderError",
       {{"orderId", "o1"}, {"nodeId", "B"}, {"actionId", "p1"}},
       {Kind::refuse, "VALIDATION_FAILURE"}},
      {"an actionId of an instant action under way",
       [](Situation& s) { s.listed("p1", v::ActionStatus::RUNNING, true); },
       [] { return order("o1", 0, "A B+pick:p1"); },
       Kind::refuse,
       "orderError",
       {{"orderId", "o1"}, {"nodeId", "B"}, {"actionId", "p1"}},
       {Kind::refuse, "VALIDATION_FAILURE"}},
      {"an actionId of an instant action that ended",
       [](Situation& s) { s.listed("p1", v::ActionStatus::FINISHED, true); },
       [] { return order("o1", 0, "A B+pick:p1"); },
       Kind::newOrder,
       "",
       {},
       {Kind::newOrder}},
      {"an update reusing an action of the base",
       [](Situation& s) {
         s.under_way();
         // Sequence 2 lies at or before the end of the base, which is 4, so p1 stays part of the
         // order after the update and its id is taken.
         s.listed("p1", v::ActionStatus::WAITING, false, 2);
       },
       [] { return order("o1", 2, "C D+pick:p1", 4); },
       Kind::refuse,
       "orderError",
       {{"orderId", "o1"}, {"nodeId", "D"}, {"actionId", "p1"}},
       {Kind::refuse, "VALIDATION_FAILURE"}},
      {"an update reusing an action of the horizon it replaces",
       [](Situation& s) {
         s.under_way();
         // Sequence 8 lies beyond the base end of 4. The update throws that part away together
         // with its p1, so the id is free again, although its state is still listed as WAITING
         // when the verdict is given.
         s.listed("p1", v::ActionStatus::WAITING, false, 8);
       },
       [] { return order("o1", 2, "C D+pick:p1", 4); },
       Kind::update,
       "",
       {},
       {Kind::update}},
      {"an optional field the driver does not honour",
       none,
       [] {
         // The driver's optionalParameters are empty in this table, so a single optional field is
         // enough for a refusal. The edge is referred to as AB, the names of its two nodes joined,
         // and the field by its path without indexes.
         v::Order o = order("o1", 0, "A B");
         return with(o, [](v::Order& x) { x.edges[0].maxSpeed = 1.0; });
       },
       Kind::refuse,
       "orderError",
       {{"orderId", "o1"}, {"edgeId", "AB"}, {"field", "order.edges.maxSpeed"}},
       {Kind::refuse, "UNSUPPORTED_PARAMETER", v::ErrorLevel::CRITICAL}},
      {"an operating mode that takes no orders",
       [](Situation& s) { s.view.mode = v::OperatingMode::MANUAL; },
       [] { return order("o1", 0, "A B"); },
       Kind::refuse,
       "orderError",
       {{"orderId", "o1"}, {"orderUpdateId", "0"}, {"operatingMode", "MANUAL"}},
       {Kind::refuse, "MOBILE_ROBOT_NOT_AVAILABLE", v::ErrorLevel::WARNING,
        v::detail::Lifetime::modeAllowsOrders}},
      {"an active emergency stop",
       [](Situation& s) { s.view.eStop = v::EStop::MANUAL; },
       [] { return order("o1", 0, "A B"); },
       Kind::refuse,
       "orderError",
       {{"orderId", "o1"}, {"orderUpdateId", "0"}},
       {Kind::refuse, "MOBILE_ROBOT_NOT_AVAILABLE", v::ErrorLevel::WARNING,
        v::detail::Lifetime::modeAllowsOrders}},
  };
}

std::string refs_text(const v::Error& e) {
  std::string out;
  // Each pair is followed by a space, the last one too, so the expected strings further down end
  // in a blank that must not be trimmed.
  for (const auto& r : e.errorReferences) out += r.referenceKey + "=" + r.referenceValue + " ";
  return out;
}

TEST(CoreAcceptanceTable, SituationOrderAndVersionGiveTheVerdict) {
  // Every row runs under all three versions. The columns of the row itself hold for 2.0 and 2.1
  // alike, and v3 replaces the kind, type, level and lifetime for 3.0, while the references stay
  // the same.
  for (const v::ProtocolVersion version :
       {v::ProtocolVersion::V2_0, v::ProtocolVersion::V2_1, v::ProtocolVersion::V3_0}) {
    for (const Row& row : rows()) {
      SCOPED_TRACE(std::string(row.what) + " under " + v::version_string(version));
      Situation s;
      s.config.protocol = version;
      row.situation(s);
      const v::detail::Verdict verdict =
          v::detail::judge(in_version(row.order(), version), s.bind(), version);
      const bool three = version == v::ProtocolVersion::V3_0;
      const Kind kind = three ? row.v3.kind : row.kind;
      EXPECT_EQ(verdict.kind, kind);
      if (kind != Kind::refuse) {
        // A resend counts here as well: it is neither a new order nor an update, yet it is not an
        // error and must not carry one.
        EXPECT_FALSE(verdict.error.has_value());
        continue;
      }
      // The test has to stop here when the error is missing, since the next line dereferences the
      // optional.
      ASSERT_TRUE(verdict.error.has_value());
      const v::Error& e = *verdict.error;
      EXPECT_EQ(e.errorType, three ? row.v3.errorType : row.errorType);
      EXPECT_EQ(e.errorLevel, three ? row.v3.level : v::ErrorLevel::WARNING);
      // The lifetime is asked for by type and version alone, not by the row's situation. That
      // works because 3.0 has a type of its own for a vehicle that is not available, whereas 2.x
      // reports the same case as orderError, which lasts until an order is accepted.
      EXPECT_EQ(v::detail::lifetime_of(e.errorType, version),
                three ? row.v3.until : v::detail::Lifetime::acceptedOrder);
      EXPECT_FALSE(e.errorDescription.value_or("").empty());
      // The count is asserted before the loop indexes by the row's length; a shorter list from the
      // judge would otherwise be read past its end.
      ASSERT_EQ(e.errorReferences.size(), row.refs.size()) << refs_text(e);
      for (std::size_t i = 0; i < row.refs.size(); ++i) {
        EXPECT_EQ(e.errorReferences[i].referenceKey, row.refs[i].first) << refs_text(e);
        if (*row.refs[i].second != '\0') {
          EXPECT_EQ(e.errorReferences[i].referenceValue, row.refs[i].second);
        }
      }
    }
  }
}

// The steps 3.0's acceptance figure adds or names otherwise, per version: the verdict
// of 2.0, 2.1 and 3.0, and for a refusal its type, level and the event that ends it.
TEST(CoreAcceptanceTable, TheStepsOf3_0sFigureByVersion) {
  using L = v::detail::Lifetime;
  // This local type hides nothing of v::detail::Verdict, which is always written with its
  // namespace below: want is of this type, got is of the other. As in Expect3, a refusal that
  // gives only its type is a WARNING that lasts until an order is accepted.
  struct Verdict {
    Kind kind;
    const char* errorType = "";
    v::ErrorLevel level = v::ErrorLevel::WARNING;
    L until = L::acceptedOrder;
  };
  struct Case {
    const char* what;
    std::function<void(Situation&)> situation;
    std::function<v::Order()> order;
    // The position in the list is the version: the loop below reads entry k for versions[k], so
    // all three entries have to be there, in this order, even when they are equal.
    std::vector<Verdict> byVersion;  // 2.0, 2.1, 3.0
    const char* refs;                // of the 3.0 refusal
  };
  // The order o1 kept (update 1, from the decision point C), as accepted.
  static std::string kept;
  const auto holding = [](Situation& s) {
    s.under_way();
    // The view gets only a pointer to this text, so the string must outlive the lambda; being
    // static it does, and it needs no capture. Each run overwrites it with the content for its own
    // version, which is why the protocol has to be set before the situation is applied.
    kept = v::detail::order_content(order("o1", 1, "C D", 4), s.config.protocol);
    s.view.acceptedContent = &kept;
  };
  const auto ended = [](bool by_cancel) {
    return [=](Situation& s) {
      // Both ways of ending leave the same order, update number and decision point behind. Only
      // endedByCancel and the reason differ, and from those 3.0 picks
      // ORDER_UPDATE_FOLLOWING_CANCEL or INVALID_ORDER, where 2.x answers orderUpdateError to
      // both.
      s.under_way();
      s.view.executing = false;
      s.view.ended = true;
      s.view.endedByCancel = by_cancel;
      s.view.endedWhy = by_cancel ? "cancelled by cancelOrder 'c1'" : "emergency stop";
    };
  };
  const auto reaching = [](std::vector<std::string> nodes, bool busy) {
    return [=](Situation& s) {
      if (busy) s.under_way();
      // An empty list means that the driver does not judge routes, not that it reaches nothing:
      // with {} the update to D is taken, with {"C"} it is refused, naming D.
      s.caps.reachableNodeIds = nodes;
    };
  };
  const Verdict resend{Kind::resend};
  const Verdict fresh{Kind::newOrder};
  const Verdict update{Kind::update};
  const Verdict stale2x{Kind::refuse, "orderUpdateError"};
  // Several cases fix which rule comes first. For a cancelled order (update 1), update 1 is still
  // a resend and update 0 is outdated under 3.0; only update 2 is reported as following the
  // cancel. For equal ids 2.x looks no further and takes a resend, while 3.0 compares the content
  // too, so one more action or an added horizon node E is enough for SAME_ORDER_UPDATE_ID.
  const std::vector<Case> cases = {
      {"the same update again, another header",
       holding,
       [] {
         v::Order o = order("o1", 1, "C D", 4);
         // Only headerId and timestamp change, as they do each time a message is sent again. The
         // 3.0 comparison must leave them out, or an honest resend would be refused as other
         // content under the same ids.
         o.header.headerId = 77;
         o.header.timestamp = "2030-01-01T00:00:00.000Z";
         return o;
       },
       {resend, resend, resend},
       ""},
      {"the same ids with other content",
       holding,
       [] { return order("o1", 1, "C D+pick:p9", 4); },
       {resend, resend, {Kind::refuse, "SAME_ORDER_UPDATE_ID"}},
       "orderId=o1 orderUpdateId=1 "},
      {"the same ids with another horizon",
       holding,
       [] { return order("o1", 1, "C D | E", 4); },
       {resend, resend, {Kind::refuse, "SAME_ORDER_UPDATE_ID"}},
       "orderId=o1 orderUpdateId=1 "},
      {"a new order whose orderUpdateId is not 0",
       [](Situation&) {},
       [] { return order("o1", 3, "A B"); },
       {fresh, fresh, {Kind::refuse, "VALIDATION_FAILURE"}},
       "orderId=o1 orderUpdateId=3 "},
      {"a new order with orderUpdateId 0",
       [](Situation&) {},
       [] { return order("o1", 0, "A B"); },
       {fresh, fresh, fresh},
       ""},
      {"an update following a cancelOrder",
       ended(true),
       [] { return order("o1", 2, "C D", 4); },
       {stale2x, stale2x, {Kind::refuse, "ORDER_UPDATE_FOLLOWING_CANCEL"}},
       "orderId=o1 orderUpdateId=2 "},
      {"an update of an order an emergency stop ended",
       ended(false),
       [] { return order("o1", 2, "C D", 4); },
       {stale2x, stale2x, {Kind::refuse, "INVALID_ORDER"}},
       "orderId=o1 orderUpdateId=2 "},
      {"a resend of the cancelled order's last update",
       ended(true),
       [] { return order("o1", 1, "C D", 4); },
       {resend, resend, resend},
       ""},
      {"an older update of the cancelled order",
       ended(true),
       [] { return order("o1", 0, "C D", 4); },
       {stale2x, stale2x, {Kind::refuse, "OUTDATED_ORDER_UPDATE"}},
       "orderId=o1 orderUpdateId=0 "},
      {"a node the driver cannot reach",
       reaching({"A"}, false),
       [] { return order("o1", 0, "A B"); },
       {{Kind::refuse, "noRouteError"}, {Kind::refuse, "noRouteError"}, {Kind::refuse, "NO_ROUTE_TO_TARGET"}},
       "orderId=o1 orderUpdateId=0 nodeId=B "},
      {"nodes the driver reaches",
       reaching({"A", "B"}, false),
       [] { return order("o1", 0, "A B"); },
       {fresh, fresh, fresh},
       ""},
      {"an update with a node the driver cannot reach",
       reaching({"C"}, true),
       [] { return order("o1", 2, "C D", 4); },
       {{Kind::refuse, "noRouteError"}, {Kind::refuse, "noRouteError"}, {Kind::refuse, "NO_ROUTE_TO_TARGET"}},
       "orderId=o1 orderUpdateId=2 nodeId=D "},
      {"a driver that judges no routes",
       reaching({}, true),
       [] { return order("o1", 2, "C D", 4); },
       {update, update, update},
       ""},
      {"an operating mode that takes no orders",
       [](Situation& s) { s.view.mode = v::OperatingMode::SERVICE; },
       [] { return order("o1", 0, "A B"); },
       {{Kind::refuse, "orderError"},
        {Kind::refuse, "orderError"},
        {Kind::refuse, "MOBILE_ROBOT_NOT_AVAILABLE", v::ErrorLevel::WARNING, L::modeAllowsOrders}},
       "orderId=o1 orderUpdateId=0 operatingMode=SERVICE "},
      {"a field the driver does not honour",
       [](Situation&) {},
       [] {
         v::Order o = order("o1", 0, "A B");
         // 3.0 raises the level to CRITICAL for this refusal, whereas 2.x keeps WARNING, so the
         // level has to be spelled out in the last entry.
         o.edges[0].maxRotationSpeed = 1.0;
         return o;
       },
       {{Kind::refuse, "orderError"},
        {Kind::refuse, "orderError"},
        {Kind::refuse, "UNSUPPORTED_PARAMETER", v::ErrorLevel::CRITICAL}},
       "orderId=o1 edgeId=AB field=order.edges.maxRotationSpeed "},
  };
  // The order matches byVersion; adding a version means a further entry in each case and a higher
  // bound in the loop below.
  const v::ProtocolVersion versions[] = {v::ProtocolVersion::V2_0, v::ProtocolVersion::V2_1,
                                         v::ProtocolVersion::V3_0};
  for (const Case& c : cases) {
    for (std::size_t k = 0; k < 3; ++k) {
      const v::ProtocolVersion version = versions[k];
      SCOPED_TRACE(std::string(c.what) + " under " + v::version_string(version));
      Situation s;
      // The protocol comes first: the situations built by holding compute the accepted content for
      // the version they find in the config. Set afterwards, the kept text could belong to another
      // version than the one judged.
      s.config.protocol = version;
      c.situation(s);
      const Verdict& want = c.byVersion[k];
      const v::detail::Verdict got = v::detail::judge(in_version(c.order(), version), s.bind(), version);
      // A wrong kind prints the type and description of the error, if there is one, so an
      // unexpected refusal shows its reason in the log.
      ASSERT_EQ(got.kind, want.kind) << (got.error ? got.error->errorType + " " +
                                                         got.error->errorDescription.value_or("")
                                                   : "");
      if (want.kind != Kind::refuse) continue;
      EXPECT_EQ(got.error->errorType, want.errorType);
      EXPECT_EQ(got.error->errorLevel, want.level);
      EXPECT_EQ(v::detail::lifetime_of(got.error->errorType, version), want.until);
      EXPECT_FALSE(got.error->errorDescription.value_or("").empty());
      if (version == v::ProtocolVersion::V3_0) {
        // Comparing the joined text checks keys, values, order and count in one step. It is done
        // for 3.0 alone, as refs describes that version's refusal.
        EXPECT_EQ(refs_text(*got.error), c.refs);
      }
    }
  }
}

// cancelOrder's optional orderId (3.0): the vehicle's order, or none named, cancels it;
// another one does not. 2.x gives cancelOrder no orderId: it is not looked at.
TEST(CoreAcceptanceTable, ACancelOrderNamingAnotherOrderCancelsNothing) {
  struct Case {
    // No parameter and an empty one are different cases: nullptr leaves the parameter out and
    // cancels the order, whereas "" names an order that is not o1 and so cancels nothing under
    // 3.0.
    const char* named;  // nullptr: no orderId parameter
    bool other20, other30;
  };
  const Case cases[] = {
      {nullptr, false, false}, {"o1", false, false}, {"o2", false, true}, {"", false, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.named ? c.named : "(none)");
    v::Action a = action("cancelOrder", "c1");
    // The parameters are left untouched when no order is named, so that case tests a cancelOrder
    // without any orderId rather than one with an empty value.
    if (c.named) a.actionParameters = {{"orderId", c.named}};
    for (const v::ProtocolVersion version : {v::ProtocolVersion::V2_0, v::ProtocolVersion::V2_1}) {
      EXPECT_EQ(v::detail::cancel_names_other(a, "o1", version).has_value(), c.other20);
    }
    const auto why = v::detail::cancel_names_other(a, "o1", v::ProtocolVersion::V3_0);
    EXPECT_EQ(why.has_value(), c.other30);
    if (why) {
      // The result is a text with the reason, empty when the cancel applies. It has to quote the
      // id of the vehicle's own order, so the sender can see which order is still running.
      EXPECT_NE(why->find("'o1'"), std::string::npos) << *why;
    }
  }
}

// A corridor is a 2.1 and 3.0 field: under 2.0 it is a field of another version, under 2.1 an
// optional field; either way honoured only by a driver that declares corridors.
TEST(CoreAcceptanceTable, ACorridorFollowsTheVersionAndTheDriver) {
  struct Case {
    v::ProtocolVersion version;
    bool corridors;
    const char* errorType;  // "" accepted
    // The second reference shows which rule refused. Under 2.0 the corridor does not belong to the
    // version and the field follows the orderId directly; from 2.1 on it is a field of a certain
    // edge, so the edgeId comes first.
    const char* secondKey;  // the reference after orderId
  };
  const Case cases[] = {
      {v::ProtocolVersion::V2_0, false, "orderError", "field"},
      {v::ProtocolVersion::V2_1, false, "orderError", "edgeId"},
      {v::ProtocolVersion::V3_0, false, "UNSUPPORTED_PARAMETER", "edgeId"},
      {v::ProtocolVersion::V2_0, true, "", ""},
      {v::ProtocolVersion::V2_1, true, "", ""},
      {v::ProtocolVersion::V3_0, true, "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(v::version_string(c.version)) + (c.corridors ? " corridors" : " no corridors"));
    Situation s;
    s.config.protocol = c.version;
    s.caps.corridors = c.corridors;
    // A driver that performs corridors declares it twice, by the flag and by the parameter's path.
    // The accepted cases set both, the refused ones neither; a mix of the two is not covered here.
    if (c.corridors) s.caps.optionalParameters.emplace_back("order.edges.corridor");
    v::Order o = order("o1", 0, "A B");
    o.edges[0].corridor = v::Corridor{1.0, 1.0, std::nullopt, v::Json::object()};
    const v::detail::Verdict verdict = v::detail::judge(in_version(o, c.version), s.bind(), c.version);
    if (*c.errorType == '\0') {
      EXPECT_EQ(verdict.kind, Kind::newOrder);
      continue;
    }
    ASSERT_EQ(verdict.kind, Kind::refuse);
    EXPECT_EQ(verdict.error->errorType, c.errorType);
    // At least two references are needed before index 1 is read. The exact number is left open,
    // since the 2.0 refusal and the later ones are built differently.
    ASSERT_GE(verdict.error->errorReferences.size(), 2u);
    EXPECT_EQ(verdict.error->errorReferences[1].referenceKey, c.secondKey);
  }
}

// 2.1 and 3.0: an order naming a map the vehicle does not hold is refused.
TEST(CoreAcceptanceTable, AnUnknownMapIsRefusedFrom2_1On) {
  for (const v::ProtocolVersion version :
       {v::ProtocolVersion::V2_0, v::ProtocolVersion::V2_1, v::ProtocolVersion::V3_0}) {
    SCOPED_TRACE(v::version_string(version));
    Situation s;
    s.config.protocol = version;
    // The position field is declared as honoured, so a refusal can only come from the map. The
    // vehicle's own list of maps is left empty, which makes "hall" unknown.
    s.caps.optionalParameters = {"order.nodes.nodePosition"};
    v::Order o = order("o1", 0, "A B");
    v::NodePosition p;
    p.mapId = "hall";
    // The position is given to the second node, so the check of the start node is not involved and
    // the refusal has to name node B.
    o.nodes[1].nodePosition = p;
    const v::detail::Verdict verdict = v::detail::judge(in_version(o, version), s.bind(), version);
    if (version == v::ProtocolVersion::V2_0) {
      EXPECT_EQ(verdict.kind, Kind::newOrder);
    } else {
      ASSERT_EQ(verdict.kind, Kind::refuse);
      EXPECT_EQ(verdict.error->errorType,
                version == v::ProtocolVersion::V3_0 ? "UNKNOWN_MAP_ID" : "orderError");
      EXPECT_EQ(refs_text(*verdict.error), "orderId=o1 orderUpdateId=0 nodeId=B mapId=hall ");
    }
  }
}

// The major version a header must name is the vehicle's own.
TEST(CoreAcceptanceTable, TheHeaderMajorIsTheVehicles) {
  using V = v::ProtocolVersion;
  struct Case {
    V vehicle;
    const char* header;
    bool refused;
  };
  // Only the major number counts: a 2.1 vehicle takes 2.0.0 and a 3.0 vehicle takes 3.1.0.
  // "30.0.0" begins with a 3 as well, so it fails a check that compares just the first character.
  const Case cases[] = {
      {V::V2_0, "3.0.0", true},  {V::V2_1, "3.0.0", true},  {V::V2_1, "2.0.0", false},
      {V::V3_0, "2.1.0", true},  {V::V3_0, "2.0.0", true},  {V::V3_0, "3.0.0", false},
      {V::V3_0, "3.1.0", false}, {V::V3_0, "30.0.0", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.header) + " to a " + v::version_string(c.vehicle) + " vehicle");
    Situation s;
    s.config.protocol = c.vehicle;
    v::Order o = order("o1", 0, "A B");
    o.header.version = c.header;
    // The order skips in_version() on purpose, as that would turn "2.0.0" into the vehicle's own
    // version and the two 2.0.0 cases would no longer test anything.
    const v::detail::Verdict verdict = v::detail::judge(o, s.bind(), c.vehicle);
    if (!c.refused) {
      EXPECT_EQ(verdict.kind, Kind::newOrder);
      continue;
    }
    ASSERT_EQ(verdict.kind, Kind::refuse);
    EXPECT_EQ(verdict.error->errorType, c.vehicle == V::V3_0 ? "VALIDATION_FAILURE" : "validationError");
    ASSERT_EQ(verdict.error->errorReferences.size(), 3u);
    EXPECT_EQ(verdict.error->errorReferences[2].referenceValue, "version");
  }
}

// 3.0 rules the vehicle does not perform yet, and those it performs only as far as the
// driver does (retries, a corridor's release) where the driver does not, are refused
// under 3.0, naming the field; 2.x does not read those members, so a record holding
// them is taken as before.
TEST(CoreAcceptanceTable, A3_0RuleNotBuiltIsRefusedAtTheDoor) {
  struct Case {
    const char* what;
    std::function<void(v::Order&)> use;
    const char* key;        // the reference after orderId
    // Unlike the field paths of the earlier tables, this one carries indexes and has no leading
    // "order.", so it points at the exact action or edge.
    const char* field;      // "" accepted under 3.0 as well
    // False marks a rule that stays refused whatever the driver can do;
    // reachOrientationBeforeEntering is the one case with it.
    bool by_driver = true;  // taken from a driver that retries pick and stays on the edge
  };
  const auto corridor = [](v::Order& o) { o.edges[0].corridor = v::Corridor{1.0, 1.0, std::nullopt, {}}; };
  const Case cases[] = {
      {"a retriable node action", [](v::Order& o) { o.nodes[1].actions[0].retriable = true; }, "nodeId",
       "nodes[1].actions[0].retriable"},
      {"a node action retriable false", [](v::Order& o) { o.nodes[1].actions[0].retriable = false; }, "", ""},
      {"a retriable edge action",
       [](v::Order& o) {
         o.edges[0].actions.push_back(action("pick", "e1"));
         // The action pushed just before is the edge's first, hence index 0 here and in the
         // expected path.
         o.edges[0].actions[0].retriable = true;
       },
       "edgeId", "edges[0].actions[0].retriable"},
      {"a corridor that needs a release",
       [=](v::Order& o) {
         corridor(o);
         o.edges[0].corridor->releaseRequired = true;
       },
       "edgeId", "edges[0].corridor.releaseRequired"},
      {"a corridor without a release",
       [=](v::Order& o) {
         corridor(o);
         // An explicit false asks for nothing and is accepted like a missing value; the same holds
         // for retriable = false above. A check for mere presence of the field would refuse both.
         o.edges[0].corridor->releaseRequired = false;
       },
       "", ""},
      {"a release loss behaviour",
       [=](v::Order& o) {
         corridor(o);
         o.edges[0].corridor->releaseLossBehavior = v::ReleaseLossBehavior{};
       },
       "edgeId", "edges[0].corridor.releaseLossBehavior"},
      {"reachOrientationBeforeEntering",
       [](v::Order& o) { o.edges[0].reachOrientationBeforeEntering = true; }, "edgeId",
       "edges[0].reachOrientationBeforeEntering", false},
  };
  for (const v::ProtocolVersion version :
       {v::ProtocolVersion::V2_0, v::ProtocolVersion::V2_1, v::ProtocolVersion::V3_0}) {
    for (const Case& c : cases) {
      // Seven cases, three versions and two drivers give 42 rounds, of which 6 expect a refusal,
      // all under 3.0: the five cases with a field for the driver that is not able, and
      // reachOrientationBeforeEntering for the able one too.
      for (const bool able : {false, true}) {
        SCOPED_TRACE(std::string(c.what) + " under " + v::version_string(version) +
                     (able ? ", a driver that performs it" : ""));
        Situation s;
        s.config.protocol = version;
        s.caps.corridors = true;
        // Both drivers declare the corridor itself. Without this every corridor case would be
        // refused for the corridor, and the release rules would never be reached.
        s.caps.optionalParameters = {"order.edges.corridor"};
        // The able driver stays on the edge and also retries pick, the action type that the cases
        // use. The two abilities are switched together, so each case depends on only one of them
        // but is run with both or none.
        s.caps.leavesTrajectory = !able;
        if (able) s.caps.retriableActionTypes = {"pick"};
        v::Order o = order("o1", 0, "A B+pick:p1");
        c.use(o);
        const v::detail::Verdict verdict = v::detail::judge(in_version(o, version), s.bind(), version);
        if (version != v::ProtocolVersion::V3_0 || *c.field == '\0' || (able && c.by_driver)) {
          EXPECT_EQ(verdict.kind, Kind::newOrder)
              << (verdict.error ? verdict.error->errorDescription.value_or("") : "");
          continue;
        }
        ASSERT_EQ(verdict.kind, Kind::refuse);
        const v::Error& e = *verdict.error;
        EXPECT_EQ(e.errorType, "UNSUPPORTED_PARAMETER");
        EXPECT_EQ(e.errorLevel, v::ErrorLevel::CRITICAL);
        // The three references are the orderId, the node or edge, and the field; the indexes used
        // below rely on that count.
        ASSERT_EQ(e.errorReferences.size(), 3u) << refs_text(e);
        EXPECT_EQ(e.errorReferences[1].referenceKey, c.key);
        EXPECT_EQ(e.errorReferences[2].referenceKey, "field");
        EXPECT_EQ(e.errorReferences[2].referenceValue, c.field);
      }
    }
  }
}

// A 3.0-only action type the vehicle does not perform is refused like any other.
TEST(CoreAcceptanceTable, A3_0ActionTypeNotPerformedIsRefused) {
  // "trigger" is absent from the driver's action types, where only "pick" stands. Belonging to 3.0
  // earns it no special answer: type and references are those that "weld" gets in the table.
  Situation s;
  s.config.protocol = v::ProtocolVersion::V3_0;
  const v::detail::Verdict verdict =
      v::detail::judge(in_version(order("o1", 0, "A B+trigger:t1"), v::ProtocolVersion::V3_0), s.bind(),
                       v::ProtocolVersion::V3_0);
  ASSERT_EQ(verdict.kind, Kind::refuse);
  EXPECT_EQ(verdict.error->errorType, "INVALID_ORDER_ACTION");
  EXPECT_EQ(refs_text(*verdict.error), "orderId=o1 nodeId=B actionId=t1 actionType=trigger ");
}

// The first node's deviation under 3.0 is an ellipse: a along theta, b across it.
TEST(CoreAcceptanceTable, TheStartNodeIsCheckedAgainstTheDeviationEllipse) {
  struct Case {
    double x, y;  // the robot; the node stands at the origin
    double a, b, theta;
    bool here;
  };
  // A quarter turn, pi/2, as the angle whose cosine is 0. It swaps the long and the short axis, so
  // the same robot position changes its verdict.
  const double quarter = std::acos(0.0);
  // A point is inside when (along/a)² + (across/b)² is at most 1. For (0.5, 0.15) with 1.0 x 0.2
  // that is 0.25 + 0.5625 = 0.8125, inside; for (0.8, 0.15) it is 0.64 + 0.5625 = 1.2025, outside,
  // though each distance alone is within its axis. An ellipse of size zero still admits the robot
  // standing exactly on the node, so the formula cannot simply be divided out there.
  const Case cases[] = {
      {0.9, 0.0, 1.0, 0.2, 0.0, true},     {0.0, 0.3, 1.0, 0.2, 0.0, false},
      {0.0, 0.9, 1.0, 0.2, quarter, true}, {0.9, 0.0, 1.0, 0.2, quarter, false},
      {0.5, 0.15, 1.0, 0.2, 0.0, true},    {0.8, 0.15, 1.0, 0.2, 0.0, false},
      {0.0, 0.9, 0.2, 1.0, 0.0, true},     {0.0, 0.0, 0.0, 0.0, 0.0, true},
      {0.01, 0.0, 0.0, 0.0, 0.0, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("robot (" + std::to_string(c.x) + ", " + std::to_string(c.y) + "), ellipse " +
                 std::to_string(c.a) + " x " + std::to_string(c.b) + " at " + std::to_string(c.theta));
    Situation s;
    s.config.protocol = v::ProtocolVersion::V3_0;
    // Both fields are declared as honoured, so that only the distance can lead to a refusal.
    s.caps.optionalParameters = {"order.nodes.nodePosition", "order.nodes.nodePosition.allowedDeviationXY"};
    v::AgvPosition p;
    p.positionInitialized = true;
    p.x = c.x;
    p.y = c.y;
    p.mapId = "hall";
    s.position = p;
    v::Map hall;
    hall.mapId = "hall";
    hall.mapStatus = v::MapStatus::ENABLED;
    // The map has to be held by the vehicle, or 3.0 would answer UNKNOWN_MAP_ID. Robot and node
    // both name "hall", so their coordinates can be compared.
    s.maps.push_back(hall);
    // The start node is Z while the last node is A, so the order cannot pass by node name and the
    // ellipse decides.
    v::Order o = order("o1", 0, "Z B");
    v::NodePosition at;
    at.mapId = "hall";
    at.allowedDeviationEllipse = v::DeviationEllipse{c.a, c.b, c.theta};
    o.nodes[0].nodePosition = at;
    const v::detail::Verdict verdict =
        v::detail::judge(in_version(o, v::ProtocolVersion::V3_0), s.bind(), v::ProtocolVersion::V3_0);
    EXPECT_EQ(verdict.kind, c.here ? Kind::newOrder : Kind::refuse)
        << (verdict.error ? verdict.error->errorDescription.value_or("") : "");
    if (!c.here) {
      EXPECT_EQ(verdict.error->errorType, "START_NODE_OUT_OF_RANGE");
    }
  }
}

// Under 3.0 an instant action blocks nothing (NONE only) and is not retried yet.
TEST(CoreAcceptanceTable, InstantActionsAtTheDoorFollowTheVersion) {
  struct Case {
    v::BlockingType blocking;
    bool retriable;
    // refused20 stands for 2.0 and 2.1 together and is false in every case: neither the blocking
    // type nor retriable is a reason for 2.x to refuse an instant action.
    bool refused20, refused30;
  };
  const Case cases[] = {
      {v::BlockingType::NONE, false, false, false},
      {v::BlockingType::SOFT, false, false, true},
      {v::BlockingType::HARD, false, false, true},
      {v::BlockingType::NONE, true, false, true},
  };
  for (const Case& c : cases) {
    v::Action a = action("startPause", "i1");
    a.blockingType = c.blocking;
    // When the case says false the field is left unset, not set to false, so these rows cover an
    // action that does not mention retrying at all.
    if (c.retriable) a.retriable = true;
    SCOPED_TRACE(std::string(v::to_string(c.blocking)) + (c.retriable ? " retriable" : ""));
    EXPECT_EQ(v::detail::instant_refusal(a, v::ProtocolVersion::V2_0).has_value(), c.refused20);
    EXPECT_EQ(v::detail::instant_refusal(a, v::ProtocolVersion::V2_1).has_value(), c.refused20);
    const auto why = v::detail::instant_refusal(a, v::ProtocolVersion::V3_0);
    ASSERT_EQ(why.has_value(), c.refused30);
    if (why) {
      // The reason has to name what was wrong: "retriable" for the last case, the blocking type
      // for SOFT and HARD. No case combines the two, so which of them would be named first is not
      // fixed here.
      EXPECT_NE(why->find(c.retriable ? "retriable" : v::to_string(c.blocking)), std::string::npos) << *why;
    }
  }
}

}  // namespace
