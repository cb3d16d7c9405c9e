// The shell's pieces on their own, without a thread: inbound (topic and payload to a
// core input and operator events), outbound (header counters, the state compared
// and patched, the texts of a publish turn) and the inline plan (the manager applied
// in decision order, each new run dispatched at once).
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "mission_adapters/vda5050/shell/inbound.hpp"
#include "mission_adapters/vda5050/shell/inline_plan.hpp"
#include "mission_adapters/vda5050/shell/outbound.hpp"
#include "vehicle_support.hpp"

namespace {

using namespace vtest;
using v::Command;
using v::Topic;
using Kind = v::VehicleEvent::Kind;
using mission_adapters::MissionState;

// The identity set here is what later tests read back from written headers, so "acme" and "t-1"
// must stay in step with those checks.
v::VehicleConfig config(v::ProtocolVersion version = v::ProtocolVersion::V2_0) {
  v::VehicleConfig c;
  c.manufacturer = "acme";
  c.serialNumber = "t-1";
  c.protocol = version;
  return c;
}

// Each call builds a fresh core that has taken no order. Several tests therefore use
// make_core().state() as a ready idle state, and two such states compare equal apart from what the
// test changes.
v::VehicleCore make_core(v::ProtocolVersion version = v::ProtocolVersion::V2_0) {
  return v::VehicleCore(config(version), v::SimulatedDriver::default_capabilities());
}

// Joins the references as key=value with one space between them, keeping their order, so a
// comparison with this text also checks the order. No references give an empty string.
std::string refs_text(const std::vector<v::ErrorReference>& refs) {
  std::string out;
  for (const auto& r : refs) out += (out.empty() ? "" : " ") + r.referenceKey + "=" + r.referenceValue;
  return out;
}

// ---- inbound ----

std::string with_degree0_trajectory() {
  // Two control points at degree 1 need 2 + 1 + 1 = 4 knots, which is what is given, so the degree
  // is the odd member out. The same text is read under 2.0 and under 2.1 to show that the version
  // decides.
  v::Order o = order("o1", 0, "A N1");
  o.edges[0].trajectory =
      v::Json::parse(R"({"degree":0,"knotVector":[0,0,1,1],"controlPoints":[{"x":0,"y":0},{"x":1,"y":0}]})");
  return v::write(o);
}

// The read column chooses which checks a row gets. "Order" and "InstantActions" rows look at the
// parsed message alone, and any other value is taken as the topic an Unreadable must name, with
// its references and its event compared too.
TEST(ShellInbound, ReadsEachTopicIntoACoreInputOrWhatCouldBeReadOfIt) {
  struct Case {
    const char* name;
    Topic topic;
    std::string payload;
    v::ProtocolVersion version;
    const char* read;  // "Order", "InstantActions", or the topic an Unreadable names
    std::string refs;  // Unreadable: its references
    bool event;        // Unreadable: an orderRejected event, validationError
    std::string eventOrderId;
    // Empty when the payload holds no update id that fits. 4294967296 is one more than 32 bits can
    // hold, so that row expects no id here while orderId and headerId are still reported.
    std::optional<std::uint32_t> eventUpdateId;
  };
  const auto V20 = v::ProtocolVersion::V2_0;
  const auto V21 = v::ProtocolVersion::V2_1;
  const std::vector<Case> cases = {
      {"an order", Topic::order, v::write(order("o1", 0, "A N1")), V20, "Order", "", false, "", {}},
      {"instant actions",
       Topic::instantActions,
       instant({action("startPause", "p1")}),
       V20,
       "InstantActions",
       "",
       false,
       "",
       {}},
      {"not JSON", Topic::order, "{nope", V20, "order", "", true, "", {}},
      {"an order without nodes names what can be read", Topic::order,
       R"({"headerId":7,"orderId":"o9","orderUpdateId":3})", V20, "order", "orderId=o9 headerId=7", true,
       "o9", 3},
      {"an orderUpdateId beyond 32 bits is left out",
       Topic::order,
       R"({"headerId":7,"orderId":"o9","orderUpdateId":4294967296})",
       V20,
       "order",
       "orderId=o9 headerId=7",
       true,
       "o9",
       {}},
      {"ids of the wrong type are left out",
       Topic::order,
       R"({"headerId":-1,"orderId":5,"orderUpdateId":"3"})",
       V20,
       "order",
       "",
       true,
       "",
       {}},
      {"unreadable instant actions give no event",
       Topic::instantActions,
       R"({"headerId":4,"actions":7})",
       V20,
       "instantActions",
       "headerId=4",
       false,
       "",
       {}},
      {"a topic a vehicle does not take", Topic::state, "{}", V20, "input", "", false, "", {}},
      {"a trajectory of degree 0 under 2.0",
       Topic::order,
       with_degree0_trajectory(),
       V20,
       "Order",
       "",
       false,
       "",
       {}},
      {"a trajectory of degree 0 under 2.1", Topic::order, with_degree0_trajectory(), V21, "order",
       "orderId=o1 headerId=1", true, "o1", 0},
  };
  // A failed ASSERT leaves the whole test and not just its row, so rows after it are not run. A
  // failed EXPECT lets the loop go on.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const v::Inbound in = v::read_inbound(c.topic, c.payload, c.version);
    const std::string read = c.read;
    if (read == "Order") {
      ASSERT_TRUE(std::holds_alternative<v::Order>(in));
      EXPECT_EQ(std::get<v::Order>(in).orderId, "o1");
      // The remaining columns describe an Unreadable, so a row that was read is finished here.
      continue;
    }
    if (read == "InstantActions") {
      ASSERT_TRUE(std::holds_alternative<v::InstantActions>(in));
      EXPECT_EQ(std::get<v::InstantActions>(in).actions.at(0).actionId, "p1");
      continue;
    }
    const auto* u = std::get_if<v::Unreadable>(&in);
    ASSERT_NE(u, nullptr);
    EXPECT_EQ(u->topic, read);
    EXPECT_FALSE(u->what.empty());
    EXPECT_EQ(refs_text(u->refs), c.refs);
    // Checked with ASSERT because the lines below dereference the event. A row that expects none
    // stops after this.
    ASSERT_EQ(u->event.has_value(), c.event);
    if (!c.event) continue;
    EXPECT_EQ(u->event->kind, Kind::orderRejected);
    EXPECT_EQ(u->event->errorType, "validationError");
    EXPECT_EQ(u->event->orderId, c.eventOrderId);
    EXPECT_EQ(u->event->orderUpdateId, c.eventUpdateId);
  }
  // A second topic outside the two a vehicle takes, here for the exact wording. The table checks
  // just that the text is not empty.
  const v::Inbound wrong = v::read_inbound(Topic::connection, "{}", V20);
  ASSERT_TRUE(std::holds_alternative<v::Unreadable>(wrong));
  EXPECT_EQ(std::get<v::Unreadable>(wrong).what, "a vehicle takes no messages on topic connection");
}

// What an operator hears of an order: accepted, nothing for a resend, or rejected
// with the error the state shows for it, also when that error is already listed.
TEST(ShellInbound, AnOrderGivesTheEventOfWhatTheCoreDidWithIt) {
  struct Case {
    const char* name;
    std::vector<v::Order> before;  // taken first
    v::Order order;
    bool event;
    // Given as {} in the row without an event, where the loop moves on before comparing it.
    Kind kind;
    std::string errorType;
    std::size_t added;  // errors the order added to the state
  };
  // Differs from the order o1 in the serial number alone. The core under test is "t-1", so "r9"
  // makes the order one for somebody else.
  v::Order foreign = order("o1", 0, "A N1");
  foreign.header.serialNumber = "r9";
  const v::Order o1 = order("o1", 0, "A N1");
  const v::Order o2 = order("o2", 0, "A N9");
  const std::vector<Case> cases = {
      {"a new order", {}, o1, true, Kind::orderAccepted, "", 0},
      {"the current order resent", {o1}, o1, false, {}, "", 0},
      {"an update",
       {order("o1", 0, "A N1 | N2")},
       order("o1", 1, "N1 N2", 2),
       true,
       Kind::orderAccepted,
       "",
       0},
      {"a new order while one runs", {o1}, o2, true, Kind::orderRejected, "orderUpdateError", 1},
      {"refused twice: its error is listed once",
       {o1, o2},
       o2,
       true,
       Kind::orderRejected,
       "orderUpdateError",
       0},
      {"for another vehicle", {}, foreign, true, Kind::orderRejected, "validationError", 1},
      {"an action the vehicle does not perform",
       {},
       order("o1", 0, "A+dance:x1 N1"),
       true,
       Kind::orderRejected,
       "orderError",
       1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    v::VehicleCore core = make_core();
    v::Decisions d;
    // The earlier orders set the scene. Their events are not asked for, and they share the
    // decisions with the order under test.
    for (const v::Order& o : c.before) v::apply_order(core, o, d, false);
    // Counted after the earlier orders, so added measures the tested order alone. In the row
    // refused twice, o1 is taken and o2 leaves one error. The second o2 still gives its rejection
    // event, but the count stays at one and added is 0.
    const std::size_t errors_before = core.errors().size();
    const std::optional<v::VehicleEvent> e = v::apply_order(core, c.order, d, true);
    EXPECT_EQ(core.errors().size(), errors_before + c.added);
    ASSERT_EQ(e.has_value(), c.event);
    if (!e) continue;
    EXPECT_EQ(e->kind, c.kind);
    EXPECT_EQ(e->orderId, c.order.orderId);
    EXPECT_EQ(e->orderUpdateId, c.order.orderUpdateId);
    EXPECT_EQ(e->errorType, c.errorType);
    // The core must hold exactly this order and update id when it was accepted, and must not when
    // it was rejected. The resend row cannot be judged this way, since the core holds its order
    // without any event, and it has already left the loop body above.
    EXPECT_EQ(core.orderId() == c.order.orderId && core.orderUpdateId() == c.order.orderUpdateId,
              c.kind == Kind::orderAccepted);
  }
}

// The same inputs run twice, with and without events. The event counts differ between the passes,
// while the checks on the core's order and errors are the same in both, so an operator's listening
// cannot change what the vehicle does.
TEST(ShellInbound, ApplyingGivesTheEventsOnlyWhenAskedAndTheCoreTakesItEither) {
  for (const bool events : {true, false}) {
    SCOPED_TRACE(events);
    v::VehicleCore core = make_core();
    v::Decisions d;
    EXPECT_EQ(v::apply_inbound(core, order("o1", 0, "A N1"), d, events).size(), events ? 1u : 0u);
    EXPECT_EQ(core.orderId(), "o1");

    v::InstantActions m;
    m.header = header();
    // The message yields one event for each of its two actions, in message order, and the refused
    // one is not dropped.
    m.actions = {action("startPause", "p1"), action("dance", "x1")};  // the second one is refused
    const std::vector<v::VehicleEvent> got = v::apply_inbound(core, m, d, events);
    ASSERT_EQ(got.size(), events ? 2u : 0u);
    if (events) {
      EXPECT_EQ(got[0].kind, Kind::instantAction);
      EXPECT_EQ(got[0].actionType + "/" + got[0].actionId, "startPause/p1");
      EXPECT_EQ(got[1].actionType + "/" + got[1].actionId, "dance/x1");
    }

    // The payload has no nodes, so reading gives an Unreadable, and applying it puts an error on
    // the core whether or not an event is wanted.
    const std::vector<v::VehicleEvent> bad = v::apply_inbound(
        core, v::read_inbound(Topic::order, R"({"headerId":7,"orderId":"o9"})", v::ProtocolVersion::V2_0), d,
        events);
    ASSERT_EQ(bad.size(), events ? 1u : 0u);
    const v::Error shown = core.errors().back();
    EXPECT_EQ(shown.errorType, "validationError");
    // Applying puts the topic in front of the references found while reading. The reading test
    // sees the same kind of payload as "orderId=o9 headerId=7" without it.
    EXPECT_EQ(refs_text(shown.errorReferences), "topic=order orderId=o9 headerId=7");

    // An input error carries no event, so the result is empty even when events are asked for. It
    // still reaches the core as an error under the topic "input".
    EXPECT_TRUE(v::apply_inbound(core, v::input_error("a line that is not JSON"), d, events).empty());
    EXPECT_EQ(refs_text(core.errors().back().errorReferences), "topic=input");
    EXPECT_EQ(core.errors().back().errorDescription, "a line that is not JSON");
    // The decisions are shared by every input of this pass, so this shows that at least one of
    // them asked for a state, not which one.
    EXPECT_TRUE(d.state);
  }
}

// ---- outbound ----

// An outbound piece with a clock that counts: each header's timestamp names its turn.
struct Out {
  // The clock captures this, so an Out has to stay where it was built. A copy or a move would
  // leave the clock pointing at the old object. The count is taken modulo 10 to keep the seconds
  // at two digits, so the eleventh stamp reads the same as the first.
  explicit Out(v::ProtocolVersion version = v::ProtocolVersion::V2_0)
      : out(config(version),
            [this] { return "2024-05-01T10:00:0" + std::to_string(stamps++ % 10) + ".00Z"; }) {}
  // Declared before out because members are initialised in this order, and the clock handed to out
  // uses the count.
  int stamps = 0;
  v::Outbound out;
};

// The topics are mixed on purpose. Connection messages get 0, 1 and, after a factsheet, a
// visualization and a state, 2, which a single shared counter could not give.
TEST(ShellOutbound, EachTopicCountsItsOwnHeaderIds) {
  Out o(v::ProtocolVersion::V2_1);
  const v::Connection online = v::read_connection(o.out.connection(v::ConnectionState::ONLINE));
  EXPECT_EQ(online.header.headerId, 0u);
  EXPECT_EQ(online.connectionState, v::ConnectionState::ONLINE);
  EXPECT_EQ(online.header.version, "2.1.0");
  EXPECT_EQ(online.header.serialNumber, "t-1");
  EXPECT_EQ(online.header.timestamp, "2024-05-01T10:00:00.00Z");
  EXPECT_EQ(v::read_connection(o.out.connection(v::ConnectionState::OFFLINE)).header.headerId, 1u);
  // Making a header takes an id even though nothing is written with it, which is why the factsheet
  // that follows carries 1.
  EXPECT_EQ(o.out.header(Topic::factsheet).headerId, 0u);
  const v::Factsheet f =
      v::read_factsheet(o.out.factsheet(make_core().factsheet()), v::ProtocolVersion::V2_1);
  EXPECT_EQ(f.header.headerId, 1u);
  EXPECT_EQ(f.header.manufacturer, "acme");
  const v::Json vis = v::Json::parse(*o.out.visualization(std::nullopt, std::nullopt));
  EXPECT_EQ(vis["headerId"], 0);
  // With no position given the member is absent, not written empty.
  EXPECT_FALSE(vis.contains("agvPosition"));
  EXPECT_EQ(v::read_state(*o.out.state(make_core().state(), false)).header.headerId, 0u);
  EXPECT_EQ(v::read_connection(o.out.connection(v::ConnectionState::ONLINE)).header.headerId, 2u);
}

// Under 3.0 a visualization names the last state sent (0 before the first); a state
// held back as unchanged does not move it. 2.x has no such member.
TEST(ShellOutbound, AVisualizationNamesTheLastStateSentWhereTheVersionHasIt) {
  // The lambda writes a real visualization at each call, so it also uses up a visualization id.
  // Three calls take 0, 1 and 2, and that is why the one written directly further down expects
  // headerId 3.
  Out o(v::ProtocolVersion::V3_0);
  const auto reference = [&] {
    return v::Json::parse(*o.out.visualization(std::nullopt, std::nullopt))["referenceStateHeaderId"];
  };
  EXPECT_EQ(reference(), 0);
  v::State s = make_core().state();
  // These two sends take state ids 0 and 1. The second is equal to the first and goes out because
  // it is forced, moving the reference to 1.
  ASSERT_TRUE(o.out.state(s, false));
  ASSERT_TRUE(o.out.state(s, true));
  EXPECT_EQ(reference(), 1);
  EXPECT_FALSE(o.out.state(s, false));  // unchanged: not sent
  EXPECT_EQ(reference(), 1);
  const v::Json vis = v::Json::parse(*o.out.visualization(std::nullopt, std::nullopt));
  EXPECT_EQ(vis["version"], "3.0.0");
  EXPECT_EQ(vis["headerId"], 3);
  // A state is sent first so that the absence of the member comes from the version and not from
  // there being no state to name.
  Out two(v::ProtocolVersion::V2_1);
  ASSERT_TRUE(two.out.state(s, false));
  EXPECT_FALSE(
      v::Json::parse(*two.out.visualization(std::nullopt, std::nullopt)).contains("referenceStateHeaderId"));
}

// A state goes out when it changed or is forced; its headerId is taken only then.
TEST(ShellOutbound, AStateEqualToTheLastOneSentIsHeldBackUnlessForced) {
  struct Step {
    const char* name;
    const char* orderId;
    bool forced;
    std::optional<std::uint32_t> headerId;  // nullopt: not sent
  };
  // The steps share one outbound piece and depend on their order. The comparison is with the last
  // state sent, not with all earlier ones, so changing back to an empty orderId counts as a change
  // and takes id 3. The two held-back steps leave no gap in the ids.
  const std::vector<Step> steps = {
      {"the first", "", false, 0u},        {"the same again", "", false, std::nullopt},
      {"the same, forced", "", true, 1u},  {"changed", "o1", false, 2u},
      {"the same again", "o1", false, {}}, {"changed back", "", false, 3u},
  };
  Out o;
  for (const Step& s : steps) {
    SCOPED_TRACE(s.name);
    // A new record for each step, so two states are equal by their contents and not by being the
    // same object.
    v::State state = make_core().state();
    state.orderId = s.orderId;
    state.header.headerId = 99;  // whatever the record says: the counter decides
    const std::optional<std::string> text = o.out.state(state, s.forced);
    ASSERT_EQ(text.has_value(), s.headerId.has_value());
    if (!text) continue;
    const v::State back = v::read_state(*text);
    EXPECT_EQ(back.header.headerId, *s.headerId);
    EXPECT_EQ(back.orderId, s.orderId);
    EXPECT_EQ(back.header.serialNumber, "t-1");
    EXPECT_FALSE(back.header.timestamp.empty());
  }
}

// The headerId and timestamp are put into the text of the header alone, also when a
// string inside the state reads like them.
TEST(ShellOutbound, OnlyTheHeaderIsPatchedAndAnUnwritableStateTakesNoId) {
  // Both strings hold text that looks like an unpatched header member. A plain search and replace
  // over the whole state could change them, so they must come back exactly as they went in.
  Out o;
  v::State s = make_core().state();
  v::Error e;
  e.errorType = "vendorError";
  e.errorDescription = R"(saw "headerId":0 and "timestamp":"" in a line)";
  s.errors.push_back(e);
  s.orderId = R"("headerId":0)";
  const v::State back = v::read_state(*o.out.state(s, false));
  EXPECT_EQ(back.header.headerId, 0u);
  EXPECT_EQ(back.header.timestamp, "2024-05-01T10:00:00.00Z");
  EXPECT_EQ(back.errors.at(0).errorDescription, e.errorDescription);
  EXPECT_EQ(back.orderId, s.orderId);

  // JSON has no way to write NaN, so this state cannot be turned into text. It is forced so that
  // the empty result cannot be put down to an unchanged state.
  v::State bad = s;
  bad.batteryState.batteryCharge = std::numeric_limits<double>::quiet_NaN();
  EXPECT_FALSE(o.out.state(bad, true).has_value());
  // Changed so that the state differs from the last one sent and is not held back. It gets id 1,
  // the next after the first state's 0, which shows that the unwritable one took none.
  s.orderId = "o2";
  EXPECT_EQ(v::read_state(*o.out.state(s, false)).header.headerId, 1u);
}

// The core gets a position and a velocity first, so each visualization in the table has values to
// show.
TEST(ShellOutbound, APublishTurnSendsVisualizationFactsheetStateInThatOrder) {
  v::VehicleCore core = make_core();
  v::Decisions pos;
  v::AgvPosition p;
  p.x = 1.5;
  p.mapId = "hall";
  p.positionInitialized = true;
  core.position(p, v::Velocity{0.5, 0.0, 0.0}, pos);

  struct Case {
    const char* name;
    v::Decisions decisions;
    // The visualization is not part of the wants. It is asked for separately when the snapshot is
    // made, so the row with a visualization alone has nothing wanted and still sends one.
    bool wanted;  // by the decisions
    bool visualization;
    std::vector<Topic> sent;
  };
  v::Decisions state;
  state.state = true;
  v::Decisions forced;
  forced.forceState = true;
  // Starts as a copy of forced, so its state goes out through forceState although its state flag
  // is not set.
  v::Decisions all = forced;
  all.factsheet = true;
  const std::vector<Case> cases = {
      {"nothing wanted", {}, false, false, {}},
      {"a state", state, true, false, {Topic::state}},
      {"the state unchanged", state, true, false, {}},
      {"the state forced", forced, true, false, {Topic::state}},
      {"a visualization alone", {}, false, true, {Topic::visualization}},
      {"everything", all, true, true, {Topic::visualization, Topic::factsheet, Topic::state}},
  };
  // One outbound piece serves all rows, so they must keep their order. The row with the state
  // unchanged sends nothing because the row before it already sent that same state.
  Out o;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    v::PublishWants wants;
    wants.add(c.decisions);
    EXPECT_EQ(wants.any(), c.wanted);
    // Taking hands over what was wanted and leaves the collector empty, so one wish is not
    // published in two turns.
    const v::PublishWants taken = wants.take();
    EXPECT_FALSE(wants.any());
    std::vector<Topic> sent;
    for (const v::OutboundMessage& m : o.out.messages(v::publish_snapshot(core, taken, c.visualization))) {
      sent.push_back(m.topic);
      if (m.topic == Topic::visualization) {
        const v::Json j = v::Json::parse(m.payload);
        EXPECT_EQ(j["agvPosition"]["x"], 1.5);
        EXPECT_EQ(j["velocity"]["vx"], 0.5);
      }
    }
    EXPECT_EQ(sent, c.sent);
  }
}

// A message that cannot be written is left out of its turn; its topic's id is taken
// (the visualization's), as the header was made first.
TEST(ShellOutbound, AnUnwritableVisualizationIsLeftOutAndTheRestGoes) {
  // The snapshot is filled by hand to get a bad string into the position. The visualization comes
  // before the state in a turn, so the state arriving shows that the failure did not end the turn.
  Out o;
  v::PublishSnapshot s;
  s.visualization = true;
  v::AgvPosition p;
  p.mapId = "\xff";  // not UTF-8: the tree's dump refuses it
  s.position = p;
  s.state = make_core().state();
  const std::vector<v::OutboundMessage> sent = o.out.messages(s);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].topic, Topic::state);
  // Id 0 went to the visualization that could not be written. This differs from a state, whose id
  // is taken once the text exists.
  EXPECT_EQ(v::Json::parse(*o.out.visualization(std::nullopt, std::nullopt))["headerId"], 1);
}

// ---- the inline plan ----

mission_adapters::MissionList one_mission() { return {std::make_shared<mission_adapters::Mission>()}; }

// The run matters to navDone and navFailed in these tests and stays 0 elsewhere. A submit gets one
// mission so that the plan has something to queue.
Command command(Command::Kind k, std::uint64_t run = 0) {
  Command c;
  c.kind = k;
  c.run = run;
  if (k == Command::Kind::submit) c.missions = one_mission();
  return c;
}

// One plan goes through all the steps, so each expected state rests on the steps before it. For
// each command is_plan and the result of apply must agree, and a command that is not for the plan
// leaves its state as it was.
TEST(ShellInlinePlan, EachPlanCommandReachesTheManagerAndNoOtherDoes) {
  using K = Command::Kind;
  struct Step {
    Command command;
    bool plan;
    MissionState after;
  };
  // Runs are numbered as they are dispatched. Of the four submits the first two are dropped before
  // any dispatch and use no number, so the third becomes run 1 and the fourth run 2, the numbers
  // navDone and navFailed name below.
  const std::vector<Step> steps = {
      {command(K::drive), false, MissionState::IDLE},
      {command(K::submit), true, MissionState::QUEUED},
      {command(K::holdPlan), true, MissionState::PAUSED},
      {command(K::startAction), false, MissionState::PAUSED},
      {command(K::releasePlan), true, MissionState::QUEUED},
      {command(K::emergencyPlan), true, MissionState::EMERGENCY},
      {command(K::clearEmergencyPlan), true, MissionState::CLEAR_EMERGENCY},
      {command(K::submit), true, MissionState::QUEUED},
      {command(K::cancelPlan), true, MissionState::CANCELLED},
      {command(K::submit), true, MissionState::RUNNING},      // started below
      {command(K::navDone, 9), true, MissionState::RUNNING},  // not the current run
      {command(K::navDone, 1), true, MissionState::IDLE},     // the first run: earlier ones were dropped
      {command(K::submit), true, MissionState::RUNNING},
      {command(K::navFailed, 2), true, MissionState::FAILED},
      {command(K::instantAction), false, MissionState::FAILED},
      {command(K::logReport), false, MissionState::FAILED},
  };
  v::VehicleCore core = make_core();  // hears of starts it has no plan entry for, and ignores them
  v::InlinePlan plan;
  for (std::size_t i = 0; i < steps.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(v::InlinePlan::is_plan(steps[i].command.kind), steps[i].plan);
    EXPECT_EQ(plan.apply(steps[i].command), steps[i].plan);
    v::Decisions d;
    // A submit alone leaves the plan QUEUED, and this dispatch is what makes it RUNNING. The
    // exception is step 10, the navDone for run 9, where run 1 is still under way and there is
    // nothing new to dispatch. The index has to be moved if steps are added above it.
    if (steps[i].after == MissionState::RUNNING) {
      EXPECT_EQ(plan.dispatch_next(core, d), i != 10);
    }
    EXPECT_EQ(plan.state(), steps[i].after);
  }
}

// What the driver is handed, in the order it is handed it.
struct Handed {
  std::vector<std::string> lines;
  void operator()(const Command& c, v::Decisions&) {
    // A drive carries its run inside the segment, the other commands carry it themselves.
    const std::uint64_t run = c.kind == Command::Kind::drive ? c.segment.run : c.run;
    lines.push_back(std::string(v::detail::command_name(c.kind)) + " " + std::to_string(run));
  }
};

// The start of a run is dispatched as soon as the plan has it: an order's first drive
// within the input that took it, the next segment's within the report that ended the
// last, each once.
TEST(ShellInlinePlan, TheNextRunIsDrivenWithinTheInputThatLetItStart) {
  v::VehicleCore core = make_core();
  v::InlinePlan plan;
  Handed handed;
  // Plays one input through: the core decides, then drain applies and hands on the commands. The
  // lines are cleared first so that each check sees this input alone, and drain must leave no
  // command behind, including those added while it ran.
  const auto in = [&](auto f) {
    handed.lines.clear();
    v::Decisions d;
    f(core, d);
    plan.drain(core, d, handed);
    EXPECT_TRUE(d.commands.empty());
    return d;
  };
  const v::Decisions taken =
      in([](v::VehicleCore& c, v::Decisions& d) { c.order(order("o1", 0, "A N1+pick:a1/H N2"), d); });
  EXPECT_EQ(handed.lines, (std::vector<std::string>{"drive 1"}));
  EXPECT_TRUE(taken.state);
  EXPECT_EQ(plan.state(), MissionState::RUNNING);
  v::Decisions again;
  // Run 1 was already dispatched by drain, so asking again finds nothing and it is not driven
  // twice.
  EXPECT_FALSE(plan.dispatch_next(core, again));

  in([](v::VehicleCore& c, v::Decisions& d) { c.moving(1, d); });
  EXPECT_TRUE(handed.lines.empty());
  // Arriving starts the action but does not end run 1 for the plan, so no drive follows yet.
  in([](v::VehicleCore& c, v::Decisions& d) { c.arrived(1, d); });
  EXPECT_EQ(handed.lines, (std::vector<std::string>{"startAction 1"}));
  in([](v::VehicleCore& c, v::Decisions& d) { c.actionStatus(1, "a1", v::ActionStatus::FINISHED, "", d); });
  EXPECT_EQ(handed.lines, (std::vector<std::string>{"drive 2"}));  // navDone, then run 2 at once
  in([](v::VehicleCore& c, v::Decisions& d) { c.arrived(2, d); });
  EXPECT_TRUE(core.baseDone());
  EXPECT_EQ(plan.state(), MissionState::IDLE);
}

// The action sits on the first node, so its start is the first command handed over. The exception
// must not escape drain. It becomes a log line and a failed action, so the state does not show the
// action as still going.
TEST(ShellInlinePlan, ACommandThatThrowsIsReportedFailedAndLogged) {
  v::VehicleCore core = make_core();
  v::InlinePlan plan;
  v::Decisions d;
  core.order(order("o1", 0, "A+pick:a1 N1"), d);
  std::vector<std::string> handed;
  plan.drain(core, d, [&](const Command& c, v::Decisions&) {
    // Recorded before the throw, so the failing command is in the list too.
    handed.push_back(v::detail::command_name(c.kind));
    if (c.kind == Command::Kind::startAction) throw std::runtime_error("gripper jammed");
  });
  ASSERT_FALSE(handed.empty());
  EXPECT_EQ(handed.front(), "startAction");
  ASSERT_FALSE(d.log.empty());
  EXPECT_EQ(d.log.front(), "a command to the driver or the processor failed: gripper jammed");
  const v::State state = core.state();  // kept: the action state points into it
  const v::ActionState* a = action_state(state, "a1");
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(a->actionStatus, v::ActionStatus::FAILED);
}

}  // namespace
