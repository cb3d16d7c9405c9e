// The connection's life as instant actions, on the core alone: the vehicle's
// situation x startHibernation / stopHibernation / shutdown x version -> the action's
// status, the connection's steps, what the driver is told and whether it hibernates
// after. 3.0 defines them; 2.0 and 2.1 refuse them as any unknown instant action.

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "vehicle_core_test_support.hpp"

namespace {
namespace core_lifecycle {

using namespace vcore_test;
using V = v::ProtocolVersion;
using K = v::ConnectionStep::Kind;

std::string steps_text(const std::vector<v::ConnectionStep>& steps) {
  std::string out;
  for (const v::ConnectionStep& s : steps) {
    out += out.empty() ? "" : " ";
    switch (s.kind) {
      case K::publishConnection: out += v::to_string(s.connectionState); break;
      case K::suspendStates: out += "suspend"; break;
      case K::resumeStates: out += "resume"; break;
      case K::disconnect: out += "disconnect"; break;
    }
  }
  return out;
}

v::Action act(const std::string& type, const std::string& id) {
  v::Action a;
  a.actionType = type;
  a.actionId = id;
  return a;
}

// An instant action's status under any version ("-": not in the state).
std::string status(const Core& c, const std::string& id) {
  const v::State s = c.state();
  for (const auto* list : {&s.actionStates, &s.instantActionStates})
    for (const v::ActionState& a : *list)
      if (a.actionId == id) return v::to_string(a.actionStatus);
  return "-";
}

std::string statuses(const Core& c, const std::vector<std::string>& ids) {
  std::string out;
  for (const std::string& id : ids) out += (out.empty() ? "" : " ") + id + "=" + status(c, id);
  return out;
}

v::InstantActions message(V version, const std::vector<v::Action>& actions) {
  v::InstantActions m;
  m.header = header();
  m.header.version = v::version_string(version);
  m.actions = actions;
  return m;
}

// What the core decided on one input, captured before the fixture runs its commands.
struct Seen {
  v::Decisions d;
  std::string driver;  // commands the driver got for it
};

Seen instant(Core& c, V version, const std::string& type, const std::string& id) {
  Seen s;
  const std::size_t before = c.log.size();
  const v::InstantActions m = message(version, {act(type, id)});
  c.in([&](v::VehicleCore& k, v::Decisions& d) {
    k.instantActions(m, d);
    s.d = d;
  });
  for (std::size_t i = before; i < c.log.size(); ++i) s.driver += (s.driver.empty() ? "" : "; ") + c.log[i];
  return s;
}

// The situations a lifecycle action meets.
enum class Situation {
  idle,         // no order
  driving,      // on order o1, between A and B
  actionOpen,   // standing at B, its HARD pick (not interruptible) running
  hibernating,  // after a startHibernation
  shutDown,     // after a shutdown
};

const char* name(Situation s) {
  switch (s) {
    case Situation::idle: return "idle";
    case Situation::driving: return "driving";
    case Situation::actionOpen: return "pick running";
    case Situation::hibernating: return "hibernating";
    case Situation::shutDown: return "shut down";
  }
  return "?";
}

void bring(Core& c, V version, Situation s) {
  if (s == Situation::driving || s == Situation::actionOpen) {
    v::Order o = order("o1", 0, "A B+pick:p1/H C");
    o.header.version = v::version_string(version);
    c.order(o);
    ASSERT_EQ(c.last_error(), "");
    c.script(s == Situation::driving ? "moving" : "moving pass:B arrive run:p1");
  } else if (s == Situation::hibernating) {
    ASSERT_EQ(steps_text(instant(c, version, "startHibernation", "h0").d.connection), "HIBERNATING suspend");
  } else if (s == Situation::shutDown) {
    ASSERT_EQ(steps_text(instant(c, version, "shutdown", "x0").d.connection), "OFFLINE disconnect");
  }
}

TEST(CoreLifecycleTable, EachSituationByLifecycleActionAndVersion) {
  struct Row {
    V version;
    Situation situation;
    const char* type;
    const char* status;  // of the action after it ("-": not answered at all)
    const char* steps;
    const char* driver;  // commands for it
    bool stateDue;
    bool hibernatingAfter;
    const char* error;  // the last error's type after it ("" none)
  };
  const std::vector<Row> rows = {
      // 3.0, idle: at once
      {V::V3_0, Situation::idle, "startHibernation", "FINISHED", "HIBERNATING suspend", "", true, true, ""},
      {V::V3_0, Situation::idle, "stopHibernation", "FINISHED", "", "", true, false, ""},
      {V::V3_0, Situation::idle, "shutdown", "FINISHED", "OFFLINE disconnect", "", true, false, ""},
      // 3.0, an order: hibernation clears it first (the robot is stopped); shutdown is refused
      {V::V3_0, Situation::driving, "startHibernation", "RUNNING", "", "stop", true, false, ""},
      {V::V3_0, Situation::actionOpen, "startHibernation", "RUNNING", "", "stop", true, false, ""},
      {V::V3_0, Situation::driving, "shutdown", "FAILED", "", "", true, false, "INVALID_INSTANT_ACTION"},
      {V::V3_0, Situation::actionOpen, "shutdown", "FAILED", "", "", true, false, "INVALID_INSTANT_ACTION"},
      {V::V3_0, Situation::driving, "stopHibernation", "FINISHED", "", "", true, false, ""},
      // 3.0, hibernating: only stopHibernation is answered
      {V::V3_0, Situation::hibernating, "stopHibernation", "FINISHED", "ONLINE resume", "", true, false, ""},
      {V::V3_0, Situation::hibernating, "startHibernation", "-", "", "", false, true, ""},
      {V::V3_0, Situation::hibernating, "shutdown", "-", "", "", false, true, ""},
      {V::V3_0, Situation::hibernating, "factsheetRequest", "-", "", "", false, true, ""},
      {V::V3_0, Situation::hibernating, "cancelOrder", "-", "", "", false, true, ""},
      // 3.0, shut down: nothing is answered
      {V::V3_0, Situation::shutDown, "stopHibernation", "-", "", "", false, false, ""},
      {V::V3_0, Situation::shutDown, "stateRequest", "-", "", "", false, false, ""},
      // 2.0 and 2.1 do not define them: refused as unknown, no step
      {V::V2_0, Situation::idle, "startHibernation", "FAILED", "", "", true, false, "instantActionError"},
      {V::V2_0, Situation::idle, "shutdown", "FAILED", "", "", true, false, "instantActionError"},
      {V::V2_1, Situation::idle, "stopHibernation", "FAILED", "", "", true, false, "instantActionError"},
      {V::V2_1, Situation::driving, "startHibernation", "FAILED", "", "", true, false, "instantActionError"},
      {V::V2_1, Situation::idle, "shutdown", "FAILED", "", "", true, false, "instantActionError"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(std::string(r.type) + " while " + name(r.situation) + " under " +
                 v::version_string(r.version));
    Core c(v::SimulatedDriver::default_capabilities(), config_for(r.version));
    bring(c, r.version, r.situation);
    const std::size_t errors_before = c.state().errors.size();
    const Seen s = instant(c, r.version, r.type, "a1");
    EXPECT_EQ(status(c, "a1"), r.status);
    EXPECT_EQ(steps_text(s.d.connection), r.steps);
    EXPECT_EQ(s.driver, r.driver);
    EXPECT_EQ(s.d.state || s.d.forceState, r.stateDue);
    EXPECT_EQ(c.core.hibernating(), r.hibernatingAfter);
    if (*r.error == '\0')
      EXPECT_EQ(c.state().errors.size(), errors_before) << c.last_error();
    else
      EXPECT_EQ(c.last_error().substr(0, c.last_error().find(' ')), r.error);
  }
}

// startHibernation on an order: the order is cleared as a cancel clears it (nodeStates
// and edgeStates empty, orderId and lastNodeId kept, an interruptible action failed,
// one that cannot be interrupted runs to its end); only then is it FINISHED and the
// vehicle hibernates.
TEST(CoreLifecycleTable, HibernationClearsTheOrderFirst) {
  struct Case {
    const char* situation;
    const char* path;
    const char* script;        // to where the startHibernation comes
    const char* untilStopped;  // robot reports until the order's end ("" at once)
    const char* lastNodeId;
    const char* pick;  // its status once hibernating
  };
  const std::vector<Case> cases = {
      {"driving to B", "A B+pick:p1/H C", "moving", "stand", "A", "FAILED"},
      {"picking at B", "A B+pick:p1/H C", "moving pass:B arrive run:p1", "finish:p1", "B", "FINISHED"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.situation);
    Core c(v::SimulatedDriver::default_capabilities(), config_for(V::V3_0));
    v::Order o = order("o1", 0, k.path);
    o.header.version = "3.0.0";
    c.order(o);
    c.script(k.script);
    const Seen s = instant(c, V::V3_0, "startHibernation", "h1");
    EXPECT_EQ(status(c, "h1"), "RUNNING");
    EXPECT_FALSE(c.core.hibernating());
    std::vector<v::ConnectionStep> later;
    c.in([&](v::VehicleCore& core, v::Decisions& d) {
      if (std::string(k.untilStopped) == "stand")
        core.standing(c.run, d);
      else
        core.actionStatus(c.started_run["p1"], "p1", ActionStatus::FINISHED, "", d);
      later = d.connection;
    });
    EXPECT_EQ(status(c, "h1"), "FINISHED");
    EXPECT_EQ(steps_text(later), "HIBERNATING suspend");
    EXPECT_TRUE(c.core.hibernating());
    const v::State st = c.state();
    EXPECT_TRUE(st.nodeStates.empty());
    EXPECT_TRUE(st.edgeStates.empty());
    EXPECT_EQ(st.orderId, "o1");
    EXPECT_EQ(st.lastNodeId, k.lastNodeId);
    EXPECT_EQ(c.status("p1"), k.pick);
    EXPECT_TRUE(s.d.connection.empty());
  }
}

// While hibernating an order is not answered: not taken, no error, no state due; after
// stopHibernation the same order is judged as usual. A message holding stopHibernation
// among others answers it and what follows it; startHibernation ends a message.
TEST(CoreLifecycleTable, WhileHibernatingOnlyStopHibernationIsAnswered) {
  Core c(v::SimulatedDriver::default_capabilities(), config_for(V::V3_0));
  instant(c, V::V3_0, "startHibernation", "h1");
  ASSERT_TRUE(c.core.hibernating());
  v::Order o = order("o1", 0, "A B");
  o.header.version = "3.0.0";
  v::Decisions seen;
  c.in([&](v::VehicleCore& k, v::Decisions& d) {
    k.order(o, d);
    seen = d;
  });
  EXPECT_FALSE(seen.state);
  EXPECT_TRUE(seen.commands.empty());
  EXPECT_EQ(c.state().orderId, "");
  EXPECT_TRUE(c.state().errors.empty());

  const v::InstantActions m = message(
      V::V3_0, {act("factsheetRequest", "f1"), act("stopHibernation", "s1"), act("factsheetRequest", "f2"),
                act("startHibernation", "h2"), act("stateRequest", "r1")});
  c.in([&](v::VehicleCore& k, v::Decisions& d) {
    k.instantActions(m, d);
    seen = d;
  });
  EXPECT_EQ(statuses(c, {"f1", "s1", "f2", "h2", "r1"}), "f1=- s1=FINISHED f2=FINISHED h2=FINISHED r1=-");
  EXPECT_EQ(steps_text(seen.connection), "ONLINE resume HIBERNATING suspend");
  EXPECT_TRUE(c.core.hibernating());

  instant(c, V::V3_0, "stopHibernation", "s2");
  c.order(o);
  EXPECT_EQ(c.state().orderId, "o1");
  EXPECT_EQ(c.last_error(), "");
}

// A stopHibernation while a startHibernation still clears the order withdraws it.
TEST(CoreLifecycleTable, StopHibernationBeforeTheOrderIsClearedWithdrawsIt) {
  Core c(v::SimulatedDriver::default_capabilities(), config_for(V::V3_0));
  v::Order o = order("o1", 0, "A B C");
  o.header.version = "3.0.0";
  c.order(o);
  c.script("moving");
  instant(c, V::V3_0, "startHibernation", "h1");
  const Seen s = instant(c, V::V3_0, "stopHibernation", "s1");
  EXPECT_EQ(statuses(c, {"h1", "s1"}), "h1=FAILED s1=FINISHED");
  EXPECT_TRUE(s.d.connection.empty());
  std::vector<v::ConnectionStep> later;
  c.in([&](v::VehicleCore& k, v::Decisions& d) {
    k.standing(c.run, d);
    later = d.connection;
  });
  EXPECT_TRUE(later.empty());
  EXPECT_FALSE(c.core.hibernating());
  EXPECT_TRUE(c.state().nodeStates.empty());
}

// The factsheet lists the three as instant actions where the version defines them.
TEST(CoreLifecycleTable, TheFactsheetListsThemUnderThreeOnly) {
  for (const V version : {V::V2_0, V::V2_1, V::V3_0}) {
    SCOPED_TRACE(v::version_string(version));
    const std::vector<std::string> own =
        v::VehicleCore::factsheet_inputs(config_for(version)).ownInstantActions;
    for (const char* t : {"startHibernation", "stopHibernation", "shutdown"})
      EXPECT_EQ(std::count(own.begin(), own.end(), t), version == V::V3_0 ? 1 : 0) << t;
  }
}

}  // namespace core_lifecycle
}  // namespace
