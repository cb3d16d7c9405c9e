// mission-agent --protocol 3.0 against a real Mosquitto: startHibernation on a running
// order clears it, reports FINISHED, then the retained connection is HIBERNATING and
// stays so for more than 30 s with no state (the link's self-healing leaves it),
// while orders and other instant actions go unanswered; stopHibernation brings ONLINE
// and states back. shutdown while an order runs is refused; when idle it reports
// FINISHED, leaves OFFLINE retained and the agent exits 0 with a clean disconnect.

#include <gtest/gtest.h>
#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <thread>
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

constexpr auto kDeadline = 15s;
constexpr auto V3 = v::ProtocolVersion::V3_0;

std::string topic(const char* leaf) { return std::string("uagv/v3/acme/life-1/") + leaf; }

std::string header(int id) {
  return R"({"headerId":)" + std::to_string(id) +
         R"(,"timestamp":"2027-01-01T00:00:00.000Z","version":"3.0.0","manufacturer":"acme","serialNumber":"life-1",)";
}

std::string instant(int id, const std::string& type, const std::string& actionId) {
  return header(id) + R"("actions":[{"actionType":")" + type + R"(","actionId":")" + actionId +
         R"(","blockingType":"NONE"}]})";
}

// From A over B to C, two edges.
std::string order(const std::string& orderId) {
  return header(1) + R"("orderId":")" + orderId +
         R"(","orderUpdateId":0,"nodes":[{"nodeId":"A","sequenceId":0,"released":true,"actions":[]},)"
         R"({"nodeId":"B","sequenceId":2,"released":true,"actions":[]},)"
         R"({"nodeId":"C","sequenceId":4,"released":true,"actions":[]}],)"
         R"("edges":[{"edgeId":"AB","sequenceId":1,"released":true,"actions":[]},)"
         R"({"edgeId":"BC","sequenceId":3,"released":true,"actions":[]}]})";
}

std::string status(const v::State& s, const std::string& id) {
  for (const auto* list : {&s.actionStates, &s.instantActionStates})
    for (const v::ActionState& a : *list)
      if (a.actionId == id) return v::to_string(a.actionStatus);
  return "";
}

// Index of the first message from `from` on that satisfies `pred`, or npos.
template <typename Pred>
std::size_t find(const std::vector<Received>& ms, std::size_t from, Pred pred) {
  for (std::size_t i = from; i < ms.size(); ++i)
    if (pred(ms[i])) return i;
  return std::string::npos;
}

bool connection_is(const Received& m, v::ConnectionState state) {
  return m.topic == topic("connection") && v::read_connection(m.payload, V3).connectionState == state;
}

std::optional<v::State> state_of(const Received& m) {
  if (m.topic != topic("state")) return std::nullopt;
  return v::read_state(m.payload, V3);
}

// The retained message on `t`, as a client subscribing now sees it.
std::optional<std::string> retained(const std::string& uri, const std::string& t) {
  mqtt_test::Inbox box;
  auto c = mqtt_test::make_client(uri, "retained-reader", {t}, &box);
  if (!box.wait([](const std::vector<Received>& ms) { return !ms.empty(); }, 3s)) return std::nullopt;
  return box.snapshot().front().payload;
}

struct Fixture {
  mqtt_test::MosquittoBroker broker;
  mqtt_test::Inbox inbox;
  std::unique_ptr<mission_adapters::mqtt::Client> master;
  mqtt_test::ScratchDir dir{"agent-lifecycle"};
  std::unique_ptr<mqtt_test::ChildProcess> agent;

  // An agent whose states come every 500 ms, edges of `edge_ms`.
  void start(const char* edge_ms) {
    broker.start();
    master = mqtt_test::make_client(broker.uri(), "master", {"uagv/#"}, &inbox);
    ASSERT_TRUE(mqtt_test::eventually([&] { return master->connected(); }, kDeadline));
    agent = std::make_unique<mqtt_test::ChildProcess>(
        std::vector<std::string>{MISSION_AGENT_PATH, "--broker", broker.uri(), "--manufacturer", "acme",
                                 "--serial", "life-1", "--protocol", "3.0", "--edge-ms", edge_ms,
                                 "--state-interval-ms", "500"},
        std::vector<std::string>{}, dir.path("agent.out"), dir.path("agent.err"));
    ASSERT_TRUE(inbox.wait(
        [](const std::vector<Received>& ms) {
          return find(ms, 0,
                      [](const Received& m) { return connection_is(m, v::ConnectionState::ONLINE); }) !=
                     std::string::npos &&
                 find(ms, 0, [](const Received& m) { return m.topic == topic("state"); }) !=
                     std::string::npos;
        },
        kDeadline))
        << agent->err();
  }

  void send(const char* leaf, const std::string& payload) {
    ASSERT_TRUE(master->publish(topic(leaf), payload, 1, false));
  }

  // Waits for a state from message `from` on that satisfies `pred`; its index.
  template <typename Pred>
  std::size_t wait_state(std::size_t from, Pred pred) {
    std::size_t at = std::string::npos;
    inbox.wait(
        [&](const std::vector<Received>& ms) {
          at = find(ms, from, [&](const Received& m) {
            const auto s = state_of(m);
            return s && pred(*s);
          });
          return at != std::string::npos;
        },
        kDeadline);
    return at;
  }
};

TEST(AgentLifecycle, HibernationHoldsForMoreThanThirtySecondsAndStopHibernationWakes) {
  Fixture f;
  f.start("3000");
  f.send("order", order("o1"));
  ASSERT_NE(f.wait_state(0, [](const v::State& s) { return s.orderId == "o1" && s.driving; }),
            std::string::npos)
      << f.agent->err();

  // The order is cleared, FINISHED is published, then HIBERNATING.
  const std::size_t mark = f.inbox.snapshot().size();
  f.send("instantActions", instant(2, "startHibernation", "h1"));
  const std::size_t finished =
      f.wait_state(mark, [](const v::State& s) { return status(s, "h1") == "FINISHED"; });
  ASSERT_NE(finished, std::string::npos) << f.agent->err();
  ASSERT_TRUE(f.inbox.wait(
      [&](const std::vector<Received>& ms) {
        return find(ms, finished, [](const Received& m) {
                 return connection_is(m, v::ConnectionState::HIBERNATING);
               }) != std::string::npos;
      },
      kDeadline));
  std::vector<Received> ms = f.inbox.snapshot();
  const v::State cleared = *state_of(ms[finished]);
  EXPECT_TRUE(cleared.nodeStates.empty());
  EXPECT_TRUE(cleared.edgeStates.empty());
  EXPECT_EQ(cleared.orderId, "o1");
  EXPECT_FALSE(cleared.driving);
  const std::size_t hibernating =
      find(ms, 0, [](const Received& m) { return connection_is(m, v::ConnectionState::HIBERNATING); });
  EXPECT_GT(hibernating, finished);

  // Unanswered while hibernating: an order, a factsheetRequest, a shutdown.
  f.send("order", order("o2"));
  f.send("instantActions", instant(3, "factsheetRequest", "f1"));
  f.send("instantActions", instant(4, "shutdown", "x1"));

  // More than 30 s (60 state intervals): no state, no other connection message, the
  // retained connection still HIBERNATING.
  std::this_thread::sleep_for(31s);
  ms = f.inbox.snapshot();
  for (std::size_t i = hibernating + 1; i < ms.size(); ++i)
    if (ms[i].topic != topic("order") && ms[i].topic != topic("instantActions"))  // the master's own
      ADD_FAILURE() << "while hibernating: " << ms[i].topic << " " << ms[i].payload.substr(0, 160);
  const auto held = retained(f.broker.uri(), topic("connection"));
  ASSERT_TRUE(held.has_value());
  EXPECT_EQ(v::read_connection(*held, V3).connectionState, v::ConnectionState::HIBERNATING) << *held;
  EXPECT_TRUE(f.agent->running());

  // stopHibernation: ONLINE, then states again with it FINISHED; the dropped order
  // and actions left nothing.
  f.send("instantActions", instant(5, "stopHibernation", "s1"));
  const std::size_t woke =
      f.wait_state(hibernating + 1, [](const v::State& s) { return status(s, "s1") == "FINISHED"; });
  ASSERT_NE(woke, std::string::npos) << f.agent->err();
  ms = f.inbox.snapshot();
  const std::size_t online = find(
      ms, hibernating + 1, [](const Received& m) { return connection_is(m, v::ConnectionState::ONLINE); });
  ASSERT_NE(online, std::string::npos);
  EXPECT_LT(online, woke);
  const v::State awake = *state_of(ms[woke]);
  EXPECT_EQ(awake.orderId, "o1");
  EXPECT_EQ(status(awake, "f1"), "");
  EXPECT_EQ(status(awake, "x1"), "");
  EXPECT_EQ(find(ms, hibernating + 1, [](const Received& m) { return m.topic == topic("factsheet"); }),
            std::string::npos);
  // Periodic states resume.
  EXPECT_NE(f.wait_state(woke + 1, [](const v::State&) { return true; }), std::string::npos);
  const auto back = retained(f.broker.uri(), topic("connection"));
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(v::read_connection(*back, V3).connectionState, v::ConnectionState::ONLINE);
  f.agent->signal(SIGTERM);
  EXPECT_TRUE(f.agent->wait(kDeadline));
}

TEST(AgentLifecycle, ShutdownIsRefusedWhileAnOrderRunsAndWhenIdleLeavesOfflineAndExits) {
  Fixture f;
  f.start("300");
  f.send("order", order("o1"));
  ASSERT_NE(f.wait_state(0, [](const v::State& s) { return s.orderId == "o1" && s.driving; }),
            std::string::npos)
      << f.agent->err();

  // While the order runs: FAILED with an error, the agent stays ONLINE.
  std::size_t mark = f.inbox.snapshot().size();
  f.send("instantActions", instant(2, "shutdown", "x1"));
  const std::size_t refused =
      f.wait_state(mark, [](const v::State& s) { return status(s, "x1") == "FAILED"; });
  ASSERT_NE(refused, std::string::npos) << f.agent->err();
  const v::State r = *state_of(f.inbox.snapshot()[refused]);
  EXPECT_FALSE(r.nodeStates.empty());
  EXPECT_TRUE(std::any_of(r.errors.begin(), r.errors.end(),
                          [](const v::Error& e) { return e.errorType == "INVALID_INSTANT_ACTION"; }));
  EXPECT_TRUE(f.agent->running());

  // Idle: FINISHED, then OFFLINE; the agent exits 0.
  ASSERT_NE(
      f.wait_state(refused, [](const v::State& s) { return s.lastNodeId == "C" && s.nodeStates.empty(); }),
      std::string::npos);
  mark = f.inbox.snapshot().size();
  f.send("instantActions", instant(3, "shutdown", "x2"));
  const std::size_t finished =
      f.wait_state(mark, [](const v::State& s) { return status(s, "x2") == "FINISHED"; });
  ASSERT_NE(finished, std::string::npos) << f.agent->err();
  const auto exit_status = f.agent->wait(kDeadline);
  ASSERT_TRUE(exit_status.has_value()) << f.agent->err();
  EXPECT_TRUE(WIFEXITED(*exit_status) && WEXITSTATUS(*exit_status) == 0) << f.agent->err();
  EXPECT_NE(f.agent->err().find("stopping on shutdown"), std::string::npos) << f.agent->err();

  // A clean disconnect: the OFFLINE (after the FINISHED) stays retained, no will follows.
  std::this_thread::sleep_for(1s);
  const std::vector<Received> ms = f.inbox.snapshot();
  const std::size_t offline =
      find(ms, mark, [](const Received& m) { return connection_is(m, v::ConnectionState::OFFLINE); });
  ASSERT_NE(offline, std::string::npos);
  EXPECT_GT(offline, finished);
  EXPECT_EQ(std::count_if(ms.begin() + static_cast<std::ptrdiff_t>(mark), ms.end(),
                          [](const Received& m) { return m.topic == topic("connection"); }),
            1);
  EXPECT_EQ(find(ms, offline + 1, [](const Received& m) { return m.topic == topic("state"); }),
            std::string::npos);
  const auto held = retained(f.broker.uri(), topic("connection"));
  ASSERT_TRUE(held.has_value());
  EXPECT_EQ(v::read_connection(*held, V3).connectionState, v::ConnectionState::OFFLINE) << *held;
}

}  // namespace
