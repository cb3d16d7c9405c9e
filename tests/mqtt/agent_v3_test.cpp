// mission-agent --protocol 3.0 against a real Mosquitto: ONLINE, a state and the
// factsheet on the v3 topics (connection and factsheet retained), nothing on v2;
// an order written with 3.0 member names driven to its end; the will a killed
// agent leaves is CONNECTION_BROKEN.

#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "child_process.hpp"
#include "mission_adapters/mqtt/client.hpp"
#include "mission_adapters/vda5050/codec.hpp"
#include "mosquitto_broker.hpp"
#include "mqtt_test_support.hpp"

namespace {

namespace v = mission_adapters::vda5050;
using mqtt_test::Received;
using namespace std::chrono_literals;

// Limit for the waits on the broker connection, the agent's messages and its exit; retained() uses
// its own 3 s.
constexpr auto kDeadline = 15s;
constexpr auto V3 = v::ProtocolVersion::V3_0;

// The acme and v3-1 segments must match the --manufacturer and --serial given to the agent and the
// ids inside order_3_0(); topic("state") gives uagv/v3/acme/v3-1/state.
std::string topic(const char* leaf) { return std::string("uagv/v3/acme/v3-1/") + leaf; }

// A 3.0 order from A over B to C: no node ids on edges, descriptors, maximumSpeed,
// a corridor by its 3.0 names, a HARD action at B and a NONE one on an edge.
std::string order_3_0() {
  // Sequence ids interleave along the route: nodes take 0, 2, 4 and edges 1, 3, so AB (1) lies
  // between A (0) and B (2). The test later looks up order o1, node C and actions p1 and e1, so
  // change them together.
  return R"({"headerId":1,"timestamp":"2027-01-01T00:00:00.000Z","version":"3.0.0","manufacturer":"acme",)"
         R"("serialNumber":"v3-1","orderId":"o1","orderUpdateId":0,"orderDescription":"to C",)"
         R"("nodes":[{"nodeId":"A","sequenceId":0,"released":true,"nodeDescriptor":"start","actions":[]},)"
         R"({"nodeId":"B","sequenceId":2,"released":true,"actions":[{"actionType":"pick","actionId":"p1",)"
         R"("blockingType":"HARD","actionDescriptor":"pick","retriable":false}]},)"
         R"({"nodeId":"C","sequenceId":4,"released":true,"actions":[]}],)"
         R"("edges":[{"edgeId":"AB","sequenceId":1,"released":true,"edgeDescriptor":"aisle","maximumSpeed":1.0,)"
         R"("reachOrientationBeforeEntering":false,"corridor":{"leftWidth":0.5,"rightWidth":0.5,)"
         R"("corridorReferencePoint":"KINEMATIC_CENTER"},"actions":[]},)"
         R"({"edgeId":"BC","sequenceId":3,"released":true,"actions":[{"actionType":"beep","actionId":"e1",)"
         R"("blockingType":"NONE"}]}]})";
}

std::optional<v::State> last_state(const std::vector<Received>& ms) {
  // Searched from the newest message back, so only the latest state is decoded; other topics in
  // the inbox are skipped.
  for (auto it = ms.rbegin(); it != ms.rend(); ++it)
    if (it->topic == topic("state")) return v::read_state(it->payload, V3);
  return std::nullopt;
}

std::string status(const v::State& s, const std::string& id) {
  for (const v::ActionState& a : s.actionStates)
    if (a.actionId == id) return v::to_string(a.actionStatus);
  // An action the state does not list gives an empty string, so comparing it with "FINISHED" is
  // simply false and a wait goes on.
  return "";
}

// The retained message on `t`, as a client subscribing now sees it.
std::optional<std::string> retained(const std::string& uri, const std::string& t) {
  // Declared before the client that is handed its address, so it is destroyed after that client.
  mqtt_test::Inbox box;
  auto c = mqtt_test::make_client(uri, "retained-reader", {t}, &box);
  if (!box.wait([](const std::vector<Received>& ms) { return !ms.empty(); }, 3s)) return std::nullopt;
  return box.snapshot().front().payload;
}

TEST(AgentV3, SpeaksThreeOnV3TopicsDrivesAnOrderAndLeavesConnectionBroken) {
  mqtt_test::MosquittoBroker broker;
  broker.start();
  mqtt_test::Inbox inbox;
  auto master = mqtt_test::make_client(broker.uri(), "master", {"uagv/#"}, &inbox);
  // The master is connected before the agent starts, so the inbox can follow the agent from its
  // first messages; the uagv/# filter also takes in other protocol versions' topics.
  ASSERT_TRUE(mqtt_test::eventually([&] { return master->connected(); }, kDeadline));
  mqtt_test::ScratchDir dir{"agent-v3"};
  auto agent = std::make_unique<mqtt_test::ChildProcess>(
      std::vector<std::string>{MISSION_AGENT_PATH, "--broker", broker.uri(), "--manufacturer", "acme",
                               "--serial", "v3-1", "--protocol", "3.0", "--edge-ms", "50", "--action-ms",
                               "20"},
      std::vector<std::string>{}, dir.path("agent.out"), dir.path("agent.err"));

  // ONLINE, a state and a factsheet, each read as 3.0.
  ASSERT_TRUE(inbox.wait(
      [](const std::vector<Received>& ms) {
        // Looks through everything received so far, so the three messages may arrive in any order.
        const auto has = [&](const char* leaf) {
          return std::any_of(ms.begin(), ms.end(), [&](const Received& m) { return m.topic == topic(leaf); });
        };
        return has("connection") && has("state") && has("factsheet");
      },
      kDeadline))
      << agent->err();
  for (const Received& m : inbox.snapshot()) {
    // rfind with position 0 can match only at the start, making this a prefix test: a message
    // under uagv/v2/ fails here.
    EXPECT_EQ(m.topic.rfind("uagv/v3/acme/v3-1/", 0), 0u) << m.topic;
    EXPECT_EQ(v::Json::parse(m.payload)["version"], "3.0.0") << m.topic;
  }
  // The inbox saw this message live, which says nothing about retention; a new subscriber gets it
  // only if the broker kept it.
  const auto online = retained(broker.uri(), topic("connection"));
  ASSERT_TRUE(online.has_value());
  EXPECT_EQ(v::read_connection(*online, V3).connectionState, v::ConnectionState::ONLINE);
  const auto factsheet = retained(broker.uri(), topic("factsheet"));
  ASSERT_TRUE(factsheet.has_value());
  EXPECT_NO_THROW(v::read_factsheet(*factsheet, V3)) << *factsheet;
  EXPECT_TRUE(v::Json::parse(*factsheet).contains("mobileRobotGeometry"));

  // The 3.0 order runs to its end.
  ASSERT_TRUE(master->publish(topic("order"), order_3_0(), 1, false));
  ASSERT_TRUE(inbox.wait(
      [](const std::vector<Received>& ms) {
        const auto s = last_state(ms);
        // All conditions must hold in one state. The orderId test keeps a state from before the
        // order from passing, and both actions are checked because reaching C does not by itself
        // show that they finished.
        return s && s->orderId == "o1" && s->lastNodeId == "C" && s->nodeStates.empty() && !s->driving &&
               status(*s, "p1") == "FINISHED" && status(*s, "e1") == "FINISHED";
      },
      kDeadline))
      << agent->err();
  // The wait above succeeded only with a state present, so the optional holds a value.
  const v::State done = *last_state(inbox.snapshot());
  EXPECT_TRUE(done.errors.empty());
  // Parsed from the raw text so that the member names on the wire are checked, not the decoded
  // struct. The loop overwrites text on each match and so ends with the newest state.
  const v::Json raw = v::Json::parse([&] {
    std::string text;
    for (const Received& m : inbox.snapshot())
      if (m.topic == topic("state")) text = m.payload;
    return text;
  }());
  EXPECT_TRUE(raw.contains("instantActionStates"));
  EXPECT_TRUE(raw.contains("powerSupply"));

  // Killed, the broker publishes the will: CONNECTION_BROKEN, retained.
  agent->signal(SIGKILL);
  // This also reaps the child and records its status, after which the destructor sends no further
  // signal to that pid.
  ASSERT_TRUE(agent->wait(kDeadline));
  ASSERT_TRUE(inbox.wait(
      [](const std::vector<Received>& ms) {
        // The earlier ONLINE message is still in the list, so any connection message with the
        // quoted value counts.
        return !ms.empty() && std::any_of(ms.begin(), ms.end(), [](const Received& m) {
          return m.topic == topic("connection") &&
                 m.payload.find("\"CONNECTION_BROKEN\"") != std::string::npos;
        });
      },
      kDeadline));
  // A fresh subscriber must now get the will in place of the retained ONLINE.
  const auto will = retained(broker.uri(), topic("connection"));
  ASSERT_TRUE(will.has_value());
  EXPECT_EQ(v::read_connection(*will, V3).connectionState, v::ConnectionState::CONNECTIONBROKEN);
  // Checks the literal wire spelling, with its underscore, which the CONNECTIONBROKEN enumerator
  // compared above does not show.
  EXPECT_EQ(v::Json::parse(*will)["connectionState"], "CONNECTION_BROKEN");
}

}  // namespace
