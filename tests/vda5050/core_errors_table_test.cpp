// The errors table on its own: every reason has a type, level and lifetime in every
// version's column (3.0's from its table of error types), the reasons where the
// robot's motion is unknown are FATAL, which event ends which error, and an error
// built from a reason keeps its references and text.

#include <gtest/gtest.h>

#include <cstddef>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "mission_adapters/vda5050/core/errors.hpp"
#include "vehicle_core_test_support.hpp"

namespace {

namespace v = mission_adapters::vda5050;
using R = v::detail::Refusal;
using L = v::detail::Lifetime;

// The versions whose columns the tests below walk. A version missing from this list is skipped
// without a failure, so a new protocol version has to be added here as well.
constexpr v::ProtocolVersion kVersions[] = {v::ProtocolVersion::V2_0, v::ProtocolVersion::V2_1,
                                            v::ProtocolVersion::V3_0};

TEST(CoreErrorsTable, EveryReasonHasATypeInEveryVersion) {
  // Reasons are visited by number, 0 to kReasons - 1, and cast to R. This relies on the
  // enumerators being contiguous from 0; a new reason is then covered here as soon as kReasons
  // counts it.
  for (std::size_t r = 0; r < v::detail::kReasons; ++r) {
    for (const v::ProtocolVersion version : kVersions) {
      const v::detail::RefusalRule rule = v::detail::error_rule(static_cast<R>(r), version);
      // An assertion, not an expectation: the next line builds a std::string from this pointer,
      // which is undefined for null, so the test has to end here.
      ASSERT_NE(rule.errorType, nullptr) << "reason " << r;
      const std::string type = rule.errorType;
      EXPECT_FALSE(type.empty()) << "reason " << r;
      // errorType is one word (2.x lowerCamelCase, 3.0 UPPER_SNAKE): no blank, no dot.
      EXPECT_EQ(type.find_first_of(" ."), std::string::npos) << type;
    }
  }
}

TEST(CoreErrorsTable, LevelsByReason) {
  struct Case {
    R reason;
    const char* errorType;
    v::ErrorLevel level;
  };
  // Where the robot's motion is unknown the error is FATAL; refusals are warnings.
  const Case cases[] = {
      {R::unreadable, "validationError", v::ErrorLevel::WARNING},
      {R::busy, "orderUpdateError", v::ErrorLevel::WARNING},
      {R::notHere, "noRouteError", v::ErrorLevel::WARNING},
      {R::nothingToCancel, "noOrderToCancel", v::ErrorLevel::WARNING},
      {R::driveFailed, "navigationError", v::ErrorLevel::WARNING},
      {R::stopFailed, "driverError", v::ErrorLevel::FATAL},
      {R::resumeFailed, "driverError", v::ErrorLevel::FATAL},
      {R::motionUnconfirmed, "driverTimeoutError", v::ErrorLevel::FATAL},
      {R::callStuck, "driverTimeoutError", v::ErrorLevel::FATAL},
      {R::actionUnconfirmed, "driverTimeoutError", v::ErrorLevel::WARNING},
      {R::mapDownloadFailed, "mapDownloadError", v::ErrorLevel::WARNING},
      {R::mapDuplicate, "mapDownloadError", v::ErrorLevel::WARNING},
      {R::updateAfterCancel, "orderUpdateError", v::ErrorLevel::WARNING},
  };
  // Both 2.x versions are held to the same rows, so a type or level that differs between 2.0 and
  // 2.1 fails here. 3.0 names its types differently and has its own test below.
  for (const v::ProtocolVersion version : {v::ProtocolVersion::V2_0, v::ProtocolVersion::V2_1}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.errorType) + " under " + v::version_string(version));
      const v::detail::RefusalRule rule = v::detail::error_rule(c.reason, version);
      // errorType is a C string. Turning one side into std::string makes the comparison one of
      // text; two const char* would be compared by address.
      EXPECT_EQ(std::string(rule.errorType), c.errorType);
      EXPECT_EQ(rule.level, c.level);
      EXPECT_EQ(rule.lifetime, L::acceptedOrder);  // 2.x: every error until an order is accepted
    }
  }
}

// 3.0: each reason's predefined type, level and report duration (the text's table of
// error types; the others in its style).
TEST(CoreErrorsTable, The3_0ColumnFollowsTheTableOfErrorTypes) {
  using E = v::ErrorLevel;
  struct Case {
    R reason;
    const char* errorType;
    E level;
    // Varies by row here, while under 2.x one value holds for every row: stopFailed lasts until an
    // order is accepted, motionUnconfirmed until the confirmation comes.
    L until;
  };
  const Case cases[] = {
      {R::unreadable, "VALIDATION_FAILURE", E::WARNING, L::acceptedOrder},
      {R::otherVehicle, "VALIDATION_FAILURE", E::WARNING, L::acceptedOrder},
      {R::busy, "OTHER_ORDER_ACTIVE", E::WARNING, L::acceptedOrder},
      {R::notHere, "START_NODE_OUT_OF_RANGE", E::WARNING, L::acceptedOrder},
      {R::staleUpdate, "OUTDATED_ORDER_UPDATE", E::WARNING, L::acceptedOrder},
      {R::sameUpdateId, "SAME_ORDER_UPDATE_ID", E::WARNING, L::acceptedOrder},
      {R::updateAfterCancel, "ORDER_UPDATE_FOLLOWING_CANCEL", E::WARNING, L::acceptedOrder},
      {R::noRoute, "NO_ROUTE_TO_TARGET", E::WARNING, L::acceptedOrder},
      {R::unknownMap, "UNKNOWN_MAP_ID", E::WARNING, L::acceptedOrder},
      {R::unknownAction, "INVALID_ORDER_ACTION", E::WARNING, L::acceptedOrder},
      {R::fieldNotHonoured, "UNSUPPORTED_PARAMETER", E::CRITICAL, L::acceptedOrder},
      {R::fieldOfOtherVersion, "UNSUPPORTED_PARAMETER", E::CRITICAL, L::acceptedOrder},
      {R::takesNoOrders, "MOBILE_ROBOT_NOT_AVAILABLE", E::WARNING, L::modeAllowsOrders},
      {R::nothingToCancel, "NO_ORDER_TO_CANCEL", E::WARNING, L::acceptedOrder},
      {R::instantUnknown, "INVALID_INSTANT_ACTION", E::WARNING, L::acceptedInstantAction},
      {R::instantIdTaken, "INVALID_INSTANT_ACTION", E::WARNING, L::acceptedInstantAction},
      {R::mapDuplicate, "DUPLICATE_MAP", E::WARNING, L::mapAction},
      {R::mapDownloadFailed, "MAP_DOWNLOAD_FAILED", E::WARNING, L::mapAction},
      {R::driveFailed, "NODE_UNREACHABLE", E::CRITICAL, L::acceptedOrder},
      {R::stopFailed, "DRIVER_ERROR", E::FATAL, L::acceptedOrder},
      {R::motionUnconfirmed, "DRIVER_TIMEOUT", E::FATAL, L::confirmation},
      {R::actionUnconfirmed, "DRIVER_TIMEOUT", E::WARNING, L::confirmation},
  };
  // Reasons may share a type and still differ in level: motionUnconfirmed and actionUnconfirmed
  // are both DRIVER_TIMEOUT, one FATAL and one WARNING. Their lifetime has to match, though, which
  // the next test checks for the whole column.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.errorType);
    const v::detail::RefusalRule rule = v::detail::error_rule(c.reason, v::ProtocolVersion::V3_0);
    EXPECT_EQ(std::string(rule.errorType), c.errorType);
    EXPECT_EQ(rule.level, c.level);
    EXPECT_EQ(rule.lifetime, c.until);
  }
}

// The log finds an error's lifetime by its type, so one type has one lifetime in a column.
TEST(CoreErrorsTable, ATypeHasOneLifetimePerVersion) {
  for (const v::ProtocolVersion version : kVersions) {
    // Made anew for each version, since the same type name may have another lifetime in another
    // column.
    std::map<std::string, L> seen;
    for (std::size_t r = 0; r < v::detail::kReasons; ++r) {
      const v::detail::RefusalRule rule = v::detail::error_rule(static_cast<R>(r), version);
      // emplace leaves an existing entry alone, so for a repeated type fresh is false and it
      // points to the lifetime stored first. Under 3.0 instantUnknown stores
      // INVALID_INSTANT_ACTION with acceptedInstantAction; instantIdTaken then finds that entry
      // and must have the same lifetime.
      const auto [it, fresh] = seen.emplace(rule.errorType, rule.lifetime);
      EXPECT_TRUE(fresh || it->second == rule.lifetime)
          << rule.errorType << " under " << v::version_string(version);
      // The lookup by type alone has to give the same answer as the rule reached through the
      // reason, or the log would end an error at the wrong event.
      EXPECT_EQ(v::detail::lifetime_of(rule.errorType, version), it->second);
    }
  }
}

// Which event ends which error: 2.x every protocol error at an accepted order, 3.0 each
// by its lifetime (an accepted order also ends what waits for the mode).
TEST(CoreErrorsTable, AnEventEndsTheErrorsOfItsLifetime) {
  // Under 3.0 these five have five different lifetimes, in this order: acceptedOrder,
  // modeAllowsOrders, acceptedInstantAction, mapAction, confirmation. Each event can therefore be
  // seen to take its own error and spare the others.
  const R reasons[] = {R::busy, R::takesNoOrders, R::instantUnknown, R::mapDuplicate, R::motionUnconfirmed};
  struct Case {
    v::ProtocolVersion version;
    L event;
    // The reasons that survive the event, written in the order of the array above because the
    // final comparison is ordered.
    std::vector<R> left;
  };
  const std::vector<Case> cases = {
      {v::ProtocolVersion::V2_1, L::acceptedOrder, {}},
      {v::ProtocolVersion::V2_1,
       L::acceptedInstantAction,
       {R::busy, R::takesNoOrders, R::instantUnknown, R::mapDuplicate, R::motionUnconfirmed}},
      {v::ProtocolVersion::V2_1,
       L::modeAllowsOrders,
       {R::busy, R::takesNoOrders, R::instantUnknown, R::mapDuplicate, R::motionUnconfirmed}},
      {v::ProtocolVersion::V3_0,
       L::acceptedOrder,
       {R::instantUnknown, R::mapDuplicate, R::motionUnconfirmed}},
      {v::ProtocolVersion::V3_0,
       L::acceptedInstantAction,
       {R::busy, R::takesNoOrders, R::mapDuplicate, R::motionUnconfirmed}},
      {v::ProtocolVersion::V3_0,
       L::modeAllowsOrders,
       {R::busy, R::instantUnknown, R::mapDuplicate, R::motionUnconfirmed}},
      {v::ProtocolVersion::V3_0,
       L::mapAction,
       {R::busy, R::takesNoOrders, R::instantUnknown, R::motionUnconfirmed}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(v::version_string(c.version)) + " event " +
                 std::to_string(static_cast<int>(c.event)));
    v::detail::ErrorLog log(0, c.version);
    // Each error's description is its reason's number, so the survivors can be read back as
    // reasons without going through errorType.
    for (const R r : reasons)
      log.add(v::detail::refusal(r, c.version, {}, std::to_string(static_cast<int>(r))));
    EXPECT_EQ(log.added(), 5u);
    // clear_on tells whether it removed something. With all five left it must return false, as for
    // acceptedInstantAction under 2.1; mapAction under 3.0 leaves four, so it must return true.
    EXPECT_EQ(log.clear_on(c.event), c.left.size() != 5);
    std::vector<std::string> left;
    for (const v::Error& e : log.all()) left.push_back(e.errorDescription.value_or(""));
    std::vector<std::string> want;
    for (const R r : c.left) want.push_back(std::to_string(static_cast<int>(r)));
    // Compares order as well as content: clearing must not reshuffle the errors that stay.
    EXPECT_EQ(left, want);
  }
}

// Messages to a core of `version`, their header naming it.
struct VersionedCore {
  // The core's configuration and the version written into the headers come from the same argument,
  // so a message always names the version its core was set up for.
  explicit VersionedCore(v::ProtocolVersion protocol)
      : version(protocol),
        core(v::SimulatedDriver::default_capabilities(), vcore_test::config_for(protocol)) {}
  // Starts from the shared test header and overwrites its version; without that, messages would
  // carry the shared header's version whatever the core speaks.
  v::Header header() const {
    v::Header h = vtest::header();
    h.version = v::version_string(version);
    return h;
  }
  // Sends one action per message, so each call is a separate event for the error log.
  void instant(const v::Action& a) {
    v::InstantActions m;
    m.header = header();
    m.actions.push_back(a);
    core.in([&](v::VehicleCore& k, v::Decisions& d) { k.instantActions(m, d); });
  }
  void instant(const std::string& type, const std::string& id) { instant(vtest::action(type, id)); }
  // Takes the order by value because its header is replaced before it is sent; the caller's order
  // stays as it was.
  void order(v::Order o) {
    o.header = header();
    core.order(o);
  }
  // Looks at the type alone, so it stays true as long as one error of that type is left, whichever
  // step raised it.
  bool listed(const std::string& type) const {
    for (const v::Error& e : core.core.errors())
      if (e.errorType == type) return true;
    return false;
  }
  // The action's state, in actionStates or (3.0) instantActionStates.
  std::optional<v::ActionStatus> status(const std::string& id) const {
    // Held in a local because the loop below keeps pointers to two of its lists; they must stay
    // valid until the search ends.
    const v::State s = core.core.state();
    for (const auto* list : {&s.actionStates, &s.instantActionStates})
      for (const v::ActionState& a : *list)
        if (a.actionId == id) return a.actionStatus;
    // The id is in neither list. Compared with an expected status this fails the test, so an
    // unanswered action is not mistaken for one in some state.
    return std::nullopt;
  }
  v::ProtocolVersion version;
  vcore_test::Core core;
};

// On the vehicle: an error raised by a step, and which later event ends it, under
// 2.1 (every error until an order is accepted) and 3.0 (each by its lifetime).
TEST(CoreErrorsTable, TheVehicleEndsEachErrorAtItsEvent) {
  using Step = std::function<void(VersionedCore&)>;
  // One scenario, run once per version: raise must leave the error listed, event is the single
  // step after it, and the two flags say whether the error is gone then.
  struct Case {
    const char* what;
    Step raise;          // leaves the error in the state
    const char* type21;  // its type under 2.1 and 3.0
    const char* type30;
    Step event;           // then this
    bool gone21, gone30;  // the error is no longer listed
  };
  // An order the vehicle can take when its mode allows it, which makes it the accepted order
  // event. In MANUAL mode the same step is refused and raises the error instead.
  const auto order_ab = [](VersionedCore& c) { c.order(vcore_test::order("o9", 0, "A B")); };
  // Returns a step that runs later, after this call has ended, so m is captured by value; a
  // reference to it would dangle.
  const auto mode = [](v::OperatingMode m) {
    return [=](VersionedCore& c) {
      c.core.in([&](v::VehicleCore& k, v::Decisions& d) { k.operatingMode(m, d); });
    };
  };
  // Reports map m1 version 1 as already on the vehicle, then asks to download the same map and
  // version, which is what makes it a duplicate. The map is loaded as DISABLED, so the enableMap
  // in a later row has something to enable.
  const auto with_map = [](VersionedCore& c) {
    c.core.in([](v::VehicleCore& k, v::Decisions& d) {
      k.mapsLoaded({{"m1", "1", v::MapStatus::DISABLED, {}}}, d);
    });
    c.instant(vcore_test::map_action("downloadMap", "dl1", "m1", "1"));
  };
  // Rows that raise the same error differ in the event, and together they show which one ends it.
  // Under 3.0 DUPLICATE_MAP goes at a map action taken but stays at an order or a stateRequest. A
  // second refused weld ends nothing, because it is not an accepted instant action.
  const std::vector<Case> cases = {
      {"an instant action it cannot perform, then one it takes",
       [](VersionedCore& c) { c.instant("weld", "w1"); }, "instantActionError", "INVALID_INSTANT_ACTION",
       [](VersionedCore& c) { c.instant("stateRequest", "s1"); }, false, true},
      {"an instant action it cannot perform, then an order",
       [](VersionedCore& c) { c.instant("weld", "w1"); }, "instantActionError", "INVALID_INSTANT_ACTION",
       order_ab, true, false},
      {"an instant action it cannot perform, then the same again",
       [](VersionedCore& c) { c.instant("weld", "w1"); }, "instantActionError", "INVALID_INSTANT_ACTION",
       [](VersionedCore& c) { c.instant("weld", "w1"); }, false, false},
      {"an order in a mode that takes none, then the mode allows orders",
       [=](VersionedCore& c) {
         // The mode has to change before the order comes, or the order would be accepted and no
         // error raised. The row's event then changes the mode back without a new order, so under
         // 2.1 the error stays.
         mode(v::OperatingMode::MANUAL)(c);
         order_ab(c);
       },
       "orderError", "MOBILE_ROBOT_NOT_AVAILABLE", mode(v::OperatingMode::AUTOMATIC), false, true},
      {"a map already on the vehicle, then a map action taken", with_map, "mapDownloadError", "DUPLICATE_MAP",
       [](VersionedCore& c) { c.instant(vcore_test::map_action("enableMap", "en1", "m1", "1")); }, false,
       true},
      {"a map already on the vehicle, then an order", with_map, "mapDownloadError", "DUPLICATE_MAP", order_ab,
       true, false},
      {"a map already on the vehicle, then an instant action taken", with_map, "mapDownloadError",
       "DUPLICATE_MAP", [](VersionedCore& c) { c.instant("stateRequest", "s1"); }, false, false},
      {"no order to cancel, then an instant action taken",
       [](VersionedCore& c) { c.instant("cancelOrder", "c1"); }, "noOrderToCancel", "NO_ORDER_TO_CANCEL",
       [](VersionedCore& c) { c.instant("stateRequest", "s1"); }, false, false},
      {"no order to cancel, then an order", [](VersionedCore& c) { c.instant("cancelOrder", "c1"); },
       "noOrderToCancel", "NO_ORDER_TO_CANCEL", order_ab, true, true},
  };
  for (const Case& c : cases) {
    for (const v::ProtocolVersion version : {v::ProtocolVersion::V2_1, v::ProtocolVersion::V3_0}) {
      SCOPED_TRACE(std::string(c.what) + " under " + v::version_string(version));
      const bool three = version == v::ProtocolVersion::V3_0;
      // A new core for each case and version, so no error, order or mode is carried over from an
      // earlier run.
      VersionedCore core(version);
      c.raise(core);
      const std::string type = three ? c.type30 : c.type21;
      // Checked before the event: if the error had never been raised, a row expecting it gone
      // would pass without testing anything.
      ASSERT_TRUE(core.listed(type)) << core.core.last_error();
      c.event(core);
      EXPECT_EQ(!core.listed(type), three ? c.gone30 : c.gone21) << core.core.last_error();
    }
  }
}

// 3.0's cancelOrder with an orderId: the vehicle's order is cancelled, another one
// named cancels nothing (FAILED, NO_ORDER_TO_CANCEL with its actionId); 2.1 gives
// cancelOrder no orderId and cancels.
TEST(CoreErrorsTable, ACancelOrderNamingAnotherOrderLeavesTheOrder) {
  for (const v::ProtocolVersion version : {v::ProtocolVersion::V2_1, v::ProtocolVersion::V3_0}) {
    SCOPED_TRACE(v::version_string(version));
    const bool three = version == v::ProtocolVersion::V3_0;
    VersionedCore core(version);
    core.order(vcore_test::order("o1", 0, "A B C"));
    // The robot is under way when the cancel comes, so a cancel that is taken shows as RUNNING
    // while the robot still has to stop.
    core.core.moving();
    v::Action cancel = vtest::action("cancelOrder", "c1");
    // Names o9 while the vehicle holds o1. 3.0 compares the two and refuses; 2.1 goes on to cancel
    // o1 despite the parameter.
    cancel.actionParameters.push_back({"orderId", v::Json("o9")});
    core.instant(cancel);
    EXPECT_EQ(core.status("c1"), three ? v::ActionStatus::FAILED : v::ActionStatus::RUNNING);
    // last_error gives the type followed by the reference, so this also checks that the error
    // points at c1; the empty text stands for no error.
    EXPECT_EQ(core.core.last_error(), three ? "NO_ORDER_TO_CANCEL actionId=c1" : "");
    // Under 2.1 the first cancel has already been taken, so there is no untouched order left for
    // the second part.
    if (!three) continue;
    // Uses a new actionId because c1 is already taken. That this cancel runs also shows that the
    // refused one left o1 in place.
    v::Action mine = vtest::action("cancelOrder", "c2");
    mine.actionParameters.push_back({"orderId", v::Json("o1")});
    core.instant(mine);
    EXPECT_EQ(core.status("c2"), v::ActionStatus::RUNNING);
  }
}

// URGENT and CRITICAL are 3.0's levels: a 2.x vehicle refuses a driver's error with
// one (its state could not be written), a 3.0 vehicle lists it.
TEST(CoreErrorsTable, ADriversErrorLevelIsOneOfItsVersion) {
  for (const v::ProtocolVersion version : kVersions) {
    // FATAL is the counterpart, listed under each version: it shows that a 2.x vehicle refuses the
    // level, not drivers' errors as such.
    for (const v::ErrorLevel level : {v::ErrorLevel::URGENT, v::ErrorLevel::CRITICAL, v::ErrorLevel::FATAL}) {
      SCOPED_TRACE(std::string(v::to_string(level)) + " under " + v::version_string(version));
      const bool defined = version == v::ProtocolVersion::V3_0 || level == v::ErrorLevel::FATAL;
      VersionedCore core(version);
      v::Decisions d;
      // Calls the vehicle core directly rather than through the fixture's in(), so that the
      // decisions stay in d for the check of its log.
      core.core.core.raiseError(v::detail::make_error("lowBattery", {}, "low", level), d);
      EXPECT_EQ(core.listed("lowBattery"), defined);
      // A refused error must leave a log entry and a listed one must not. For example, URGENT
      // under 2.1 is not listed and d.log is not empty; under 3.0 it is listed and d.log is empty.
      EXPECT_EQ(d.log.empty(), defined);
    }
  }
}

TEST(CoreErrorsTable, AnErrorFromAReasonKeepsItsReferencesAndText) {
  const v::Error e = v::detail::refusal(
      R::stopFailed, v::ProtocolVersion::V2_1,
      {v::detail::ref("command", "stop()"), v::detail::ref("orderId", "o1")}, "stop failed");
  EXPECT_EQ(e.errorType, "driverError");
  EXPECT_EQ(e.errorLevel, v::ErrorLevel::FATAL);
  // value_or turns a missing description into an empty text, so its loss shows as a plain mismatch
  // rather than a read of an empty optional.
  EXPECT_EQ(e.errorDescription.value_or(""), "stop failed");
  // Has to stop the test on a wrong count, since the lines below index the second element. Finding
  // orderId there shows that the references keep the order they were given in.
  ASSERT_EQ(e.errorReferences.size(), 2u);
  EXPECT_EQ(e.errorReferences[1].referenceKey, "orderId");
  EXPECT_EQ(e.errorReferences[1].referenceValue, "o1");
}

}  // namespace
