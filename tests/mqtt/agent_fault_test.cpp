// mission-agent --broker against a real Mosquitto, one fault each: kill -9 (the
// retained will), the broker stopped for 5 s mid-order (reconnect, ONLINE, the order
// completes node by node), a duplicated update and a burst of instant actions,
// a master control that sends garbage, 5 MiB and another vehicle's order, and
// SIGTERM while driving. Also the start-up refusals and the credentials' way in.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <memory>
#include <optional>
#include <set>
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
using mqtt_test::MosquittoBroker;
using mqtt_test::Received;
using namespace std::chrono_literals;

// Upper limit for one wait, not a pause. The two waits that cover a long drive to its last node,
// and one for a short one, pass 30s instead.
constexpr auto kDeadline = 15s;
constexpr const char* kManufacturer = "acme";

// Gives, for example, uagv/v2/acme/k9/state. The same string is used to publish, to subscribe and
// to filter the inbox, and start_agent passes the same manufacturer on the command line, so both
// sides meet on one topic.
std::string topic(const std::string& serial, const char* leaf) {
  return std::string("uagv/v2/") + kManufacturer + "/" + serial + "/" + leaf;
}

// Nodes N0 .. N<count-1>; the first `released` of them (and the edges between
// those) are the base, the rest the horizon. `first` skips the leading nodes
// (an update starts at its stitching node).
std::string order_json(const std::string& serial, const std::string& id, std::uint32_t update,
                       std::size_t count, std::size_t released, std::size_t first = 0) {
  v::Order o;
  o.header.headerId = update;
  o.header.timestamp = v::iso8601_utc_now();
  o.header.manufacturer = kManufacturer;
  o.header.serialNumber = serial;
  o.orderId = id;
  o.orderUpdateId = update;
  // With count 5, released 3 and first 2 this yields N2 (sequence 4, released), N3 (6) and N4 (8),
  // joined by E2 (5) and E3 (7), none of these last four released.
  for (std::size_t j = first; j < count; ++j) {
    v::Node n;
    n.nodeId = "N" + std::to_string(j);
    // Nodes take even numbers and edges the odd ones between them. They derive from the absolute
    // index j, not from the position in this message, so N2 is 4 both in the first order and in an
    // update that starts there.
    n.sequenceId = static_cast<std::uint32_t>(2 * j);
    n.released = j < released;
    o.nodes.push_back(n);
    if (j + 1 < count) {
      v::Edge e;
      e.edgeId = "E" + std::to_string(j);
      e.sequenceId = static_cast<std::uint32_t>(2 * j + 1);
      // An edge belongs to the base only if its end node does: with released 3, E1 (N1 to N2) is
      // released and E2 (N2 to N3) is not.
      e.released = j + 1 < released;
      e.startNodeId = "N" + std::to_string(j);
      e.endNodeId = "N" + std::to_string(j + 1);
      o.edges.push_back(e);
    }
  }
  return v::write(o);
}

// Builds a message with a single action. The id is what the burst test later looks up in
// actionStates, so it has to be unique among the actions sent to one vehicle.
std::string instant_json(const std::string& serial, std::uint32_t header, const std::string& type,
                         const std::string& id) {
  v::InstantActions m;
  m.header.headerId = header;
  m.header.timestamp = v::iso8601_utc_now();
  m.header.manufacturer = kManufacturer;
  m.header.serialNumber = serial;
  v::Action a;
  a.actionType = type;
  a.actionId = id;
  m.actions.push_back(a);
  return v::write(m);
}

// Keeps the inbox order, so back() is the state received last. Every call parses the whole history
// again, and messages of other vehicles are dropped by comparing the full topic.
std::vector<v::State> states_of(const std::vector<Received>& ms, const std::string& serial) {
  std::vector<v::State> out;
  for (const auto& m : ms) {
    if (m.topic == topic(serial, "state")) out.push_back(v::read_state(m.payload));
  }
  return out;
}

// Turns the states into text so that they can be counted and compared with plain strings. Whatever
// is neither ONLINE nor OFFLINE is reported as CONNECTIONBROKEN.
std::vector<std::string> connections_of(const std::vector<Received>& ms, const std::string& serial) {
  std::vector<std::string> out;
  for (const auto& m : ms) {
    if (m.topic != topic(serial, "connection")) continue;
    const auto c = v::read_connection(m.payload);
    out.push_back(c.connectionState == v::ConnectionState::ONLINE    ? "ONLINE"
                  : c.connectionState == v::ConnectionState::OFFLINE ? "OFFLINE"
                                                                     : "CONNECTIONBROKEN");
  }
  return out;
}

// An empty text matches any description, even an absent one, because find("") succeeds at position
// 0; callers pass "" to ask about the error type alone.
bool has_error(const v::State& s, const std::string& type, const std::string& text) {
  return std::any_of(s.errors.begin(), s.errors.end(), [&](const v::Error& e) {
    return e.errorType == type && e.errorDescription.value_or("").find(text) != std::string::npos;
  });
}

// A broker, a master control subscribed to everything under uagv/, and agents.
class AgentFault : public ::testing::Test {
 protected:
  // The broker has to run before a client can connect to it. A failed assertion here keeps the
  // test body from running, so tests may use master_ without checking it.
  void SetUp() override {
    broker_.start();
    master_ = make_client("master", {"uagv/#"}, &inbox_);
    ASSERT_TRUE(mqtt_test::eventually([&] { return master_->connected(); }, kDeadline));
  }

  // The callback keeps the raw inbox pointer, so the inbox must outlive the returned client. With
  // a null inbox the messages are discarded.
  std::unique_ptr<mission_adapters::mqtt::Client> make_client(const std::string& id,
                                                              std::vector<std::string> subs,
                                                              mqtt_test::Inbox* inbox) {
    mission_adapters::mqtt::Options o;
    o.server_uri = broker_.uri();
    o.client_id = id;
    o.subscriptions = std::move(subs);
    // Much shorter than the agent's own back-off, which begins at 1 s, so after a broker restart
    // the master is normally back first and can watch the agent return.
    o.reconnect_min = 100ms;
    o.reconnect_max = 200ms;
    auto c = std::make_unique<mission_adapters::mqtt::Client>(o, nullptr,
                                                              [inbox](const std::string& t, std::string p) {
                                                                if (inbox != nullptr)
                                                                  inbox->add(t, std::move(p));
                                                              });
    c->start();
    return c;
  }

  // Extra arguments go after the standard ones. The output files are named after the serial, so
  // two agents in one test need different serials to keep their logs apart.
  std::unique_ptr<mqtt_test::ChildProcess> start_agent(const std::string& serial, long edge_ms,
                                                       std::vector<std::string> extra = {},
                                                       std::vector<std::string> env = {}) {
    std::vector<std::string> argv = {MISSION_AGENT_PATH,     "--broker", broker_.uri(), "--manufacturer",
                                     kManufacturer,          "--serial", serial,        "--edge-ms",
                                     std::to_string(edge_ms)};
    argv.insert(argv.end(), extra.begin(), extra.end());
    return std::make_unique<mqtt_test::ChildProcess>(argv, env, dir_.path(serial + ".out"),
                                                     dir_.path(serial + ".err"));
  }

  // Counts over the whole inbox, not from the moment of the call. After a reconnect the caller
  // must ask for 2, since 1 would already be met by the first start.
  bool wait_online(const std::string& serial, std::size_t times = 1) {
    return inbox_.wait(
        [&](const std::vector<Received>& ms) {
          const auto c = connections_of(ms, serial);
          return static_cast<std::size_t>(std::count(c.begin(), c.end(), "ONLINE")) >= times;
        },
        kDeadline);
  }

  // The predicate sees just the newest state at each check. A condition that holds briefly can be
  // missed when another state follows at once, so wait for something that lasts, or allow for it
  // in the predicate.
  bool wait_state(const std::string& serial, const std::function<bool(const v::State&)>& pred,
                  std::chrono::milliseconds timeout = kDeadline) {
    return inbox_.wait(
        [&](const std::vector<Received>& ms) {
          const auto ss = states_of(ms, serial);
          return !ss.empty() && pred(ss.back());
        },
        timeout);
  }

  // A failed assertion inside this helper ends the helper, not the test that called it: the
  // failure is recorded and the test goes on to its next wait.
  void publish(const std::string& t, std::string payload) {
    ASSERT_TRUE(master_->publish(t, std::move(payload), 1, false));
  }

  // The retained message on a topic, as a client that subscribes now sees it.
  std::optional<std::string> retained(const std::string& t) {
    // The box is declared before the client so that it is destroyed after it. The client id is
    // fixed, and an MQTT broker drops an older connection with the same id, so two of these
    // readers must not overlap.
    mqtt_test::Inbox box;
    auto c = make_client("retained-reader", {t}, &box);
    // A topic without a retained message stays silent, which can be told only by waiting; after 3
    // s the answer is nullopt.
    if (!box.wait([](const std::vector<Received>& ms) { return !ms.empty(); }, 3s)) return std::nullopt;
    return box.snapshot().front().payload;
  }

  // Members are destroyed in reverse order: the master client goes first, then the inbox its
  // callback writes to, then the directory, and the broker last.
  MosquittoBroker broker_;
  mqtt_test::ScratchDir dir_{"agent-fault"};
  mqtt_test::Inbox inbox_;
  std::unique_ptr<mission_adapters::mqtt::Client> master_;
};

// SIGKILL cannot be caught, so the agent has no chance to announce its end and the message must
// come from the broker. It is checked twice: as delivered to a live subscriber, and as kept for
// one that subscribes later.
TEST_F(AgentFault, KillNineLeavesTheRetainedConnectionBroken) {
  auto agent = start_agent("k9", 100);
  ASSERT_TRUE(wait_online("k9")) << agent->err();
  agent->signal(SIGKILL);
  ASSERT_TRUE(agent->wait(kDeadline));
  ASSERT_TRUE(inbox_.wait(
      [](auto& ms) {
        const auto c = connections_of(ms, "k9");
        return !c.empty() && c.back() == "CONNECTIONBROKEN";
      },
      kDeadline));
  const auto kept = retained(topic("k9", "connection"));
  ASSERT_TRUE(kept.has_value());
  EXPECT_EQ(v::read_connection(*kept).connectionState, v::ConnectionState::CONNECTIONBROKEN);
}

// The drive takes 24 x 0.5 = 12 s. The stop comes at about N1, and the agent is back some 7 s
// later, near N15 if it kept driving, which leaves several nodes to be seen one by one.
TEST_F(AgentFault, BrokerDownFiveSecondsMidOrderThenReconnectAndFinishNodeByNode) {
  constexpr std::size_t kNodes = 25;  // 24 edges of 500 ms: still driving well after the reconnect
  auto agent = start_agent("rb", 500);
  ASSERT_TRUE(wait_online("rb")) << agent->err();
  publish(topic("rb", "order"), order_json("rb", "long", 0, kNodes, kNodes));
  ASSERT_TRUE(
      wait_state("rb", [](const v::State& s) { return s.orderId == "long" && s.lastNodeId == "N1"; }));

  broker_.stop();
  // With retries about 1, 3 and 7 s after the stop, an outage of 5 s makes the first two fail and
  // the third succeed, so the growing back-off is exercised as well.
  std::this_thread::sleep_for(5s);
  broker_.start();
  // The master is the observer, so it has to be connected again before the agent's return is
  // judged. The ONLINE from the start is still in the inbox, hence the 2 in the next wait.
  ASSERT_TRUE(mqtt_test::eventually([&] { return master_->connected(); }, kDeadline));
  // Back-off 1, 2, 4 s: the agent is back within about 7 s of the stop.
  ASSERT_TRUE(wait_online("rb", 2)) << agent->err();
  ASSERT_TRUE(wait_state(
      "rb", [](const v::State& s) { return s.lastNodeId == "N" + std::to_string(kNodes - 1) && !s.driving; },
      30s));

  const auto all = inbox_.snapshot();
  // After the second ONLINE a full state follows.
  std::size_t online = 0;
  // Relies on inbox order: the counter is raised before the topic test, so a state counts once the
  // second ONLINE has gone by, and states from before the outage do not.
  bool state_after_reconnect = false;
  for (const auto& m : all) {
    if (m.topic == topic("rb", "connection") &&
        v::read_connection(m.payload).connectionState == v::ConnectionState::ONLINE)
      ++online;
    if (online == 2 && m.topic == topic("rb", "state")) state_after_reconnect = true;
  }
  EXPECT_TRUE(state_after_reconnect);
  // lastNodeId only moves forward; after the reconnect one node at a time to the end.
  std::vector<int> seen;
  for (const auto& s : states_of(all, "rb")) {
    // States from before the order was accepted, or before a first node was reached, carry no node
    // number to parse.
    if (s.orderId != "long" || s.lastNodeId.empty()) continue;
    const int n = std::stoi(s.lastNodeId.substr(1));
    EXPECT_EQ(s.lastNodeSequenceId, static_cast<std::uint32_t>(2 * n));
    // Several states can report the same node, so runs of equal values shrink to one entry. A node
    // that comes back after another one is still added, and the check for increasing order below
    // then fails.
    if (seen.empty() || seen.back() != n) seen.push_back(n);
  }
  ASSERT_FALSE(seen.empty());
  std::size_t jumps = 0;
  // For 0, 1, 2, 15, 16 the step from 2 to 15 is the one jump allowed; a second gap would mean
  // that a state was lost while the connection was up.
  for (std::size_t i = 1; i < seen.size(); ++i) {
    EXPECT_GT(seen[i], seen[i - 1]) << "lastNodeId went back or repeated";
    if (seen[i] > seen[i - 1] + 1) ++jumps;
  }
  EXPECT_LE(jumps, 1u) << "only the outage may hide nodes";
  EXPECT_EQ(seen.back(), static_cast<int>(kNodes - 1));
  const auto last = states_of(all, "rb").back();
  EXPECT_TRUE(last.errors.empty());
  EXPECT_TRUE(last.nodeStates.empty());
  agent->signal(SIGTERM);
  EXPECT_TRUE(agent->wait(kDeadline));
}

// The first order has N0 to N2 as its base and N3 and N4 as horizon. The vehicle can reach N4 only
// if the update, which releases the rest, is accepted.
TEST_F(AgentFault, UpdateSentTwiceAppliedOnceAndEveryInstantActionOfABurstEnds) {
  auto agent = start_agent("dup", 200);
  ASSERT_TRUE(wait_online("dup")) << agent->err();
  publish(topic("dup", "order"), order_json("dup", "o", 0, 5, 3));
  ASSERT_TRUE(wait_state("dup", [](const v::State& s) { return s.orderId == "o"; }));
  // Starts at N2, the last released node of the first order, with the same sequence number 4. The
  // identical string is published twice, so the second copy has the same orderUpdateId and
  // content.
  const std::string update = order_json("dup", "o", 1, 5, 5, 2);
  publish(topic("dup", "order"), update);
  publish(topic("dup", "order"), update);

  constexpr int kBurst = 200;
  const char* types[] = {"stateRequest", "factsheetRequest", "noSuchAction"};
  // The three types take turns, so of 200 actions 134 are of the two known types and 66 (i = 2, 5,
  // ... 197) are unknown.
  for (int i = 0; i < kBurst; ++i) {
    publish(topic("dup", "instantActions"),
            instant_json("dup", static_cast<std::uint32_t>(i), types[i % 3], "ia-" + std::to_string(i)));
  }
  // Waits for both the burst and the drive, because the checks below read one final state. Only
  // FINISHED and FAILED count, as an action may still pass through other statuses before it ends.
  ASSERT_TRUE(wait_state(
      "dup",
      [&](const v::State& s) {
        int ended = 0;
        for (const auto& a : s.actionStates) {
          if (a.actionId.rfind("ia-", 0) == 0 &&
              (a.actionStatus == v::ActionStatus::FINISHED || a.actionStatus == v::ActionStatus::FAILED))
            ++ended;
        }
        return ended == kBurst && s.lastNodeId == "N4" && !s.driving;
      },
      30s));
  const auto states = states_of(inbox_.snapshot(), "dup");
  const auto& last = states.back();
  EXPECT_EQ(last.orderUpdateId, 1u);
  std::set<std::string> ids;
  for (const auto& a : last.actionStates) {
    EXPECT_TRUE(ids.insert(a.actionId).second) << a.actionId << " listed twice";
    // The orders built here carry no actions, so each listed id is one of the burst's: "ia-17"
    // gives 17, and 17 % 3 == 2 means FAILED.
    const int i = std::stoi(a.actionId.substr(3));
    EXPECT_EQ(a.actionStatus, i % 3 == 2 ? v::ActionStatus::FAILED : v::ActionStatus::FINISHED) << a.actionId;
  }
  // Applied once: the update's nodes were appended once, no error about it, and
  // the vehicle passed N2, N3 and N4 each once.
  for (const auto& s : states) {
    std::set<std::uint32_t> seqs;
    for (const auto& n : s.nodeStates) EXPECT_TRUE(seqs.insert(n.sequenceId).second) << "node state twice";
    EXPECT_FALSE(has_error(s, "orderUpdateError", ""));
  }
  // An unknown instant action is FAILED with an error that names it.
  EXPECT_TRUE(std::any_of(last.errors.begin(), last.errors.end(), [](const v::Error& e) {
    return e.errorDescription.value_or("").find("noSuchAction") != std::string::npos;
  }));
  agent->signal(SIGTERM);
  EXPECT_TRUE(agent->wait(kDeadline));
}

// Bad input is sent while a good order is being driven, so the test can show both that each bad
// message is reported and that the order goes on. The eight nodes give 7 x 0.3 = 2.1 s of driving.
TEST_F(AgentFault, GarbageHugePayloadAndAnotherVehiclesOrderChangeNothing) {
  auto agent = start_agent("g1", 300);
  ASSERT_TRUE(wait_online("g1")) << agent->err();
  publish(topic("g1", "order"), order_json("g1", "kept", 0, 8, 8));
  ASSERT_TRUE(wait_state("g1", [](const v::State& s) { return s.orderId == "kept" && s.driving; }));

  publish(topic("g1", "order"), "this is not JSON {");
  publish(topic("g1", "instantActions"), "[1, 2, 3]");
  // 5 << 20 is 5242880 bytes, five times the limit of 1048576 that the expected error text quotes.
  // The broker itself has to pass such a message on for the agent to report it.
  publish(topic("g1", "order"), std::string(5u << 20, 'x'));
  publish(topic("other", "order"), order_json("other", "stolen", 0, 3, 3));

  // The oversized message was published after the two malformed ones on the same connection, so
  // waiting for its error gives the others time to be recorded too.
  ASSERT_TRUE(wait_state("g1", [](const v::State& s) {
    return has_error(s, "validationError", "5242880 bytes exceeds the limit of 1048576");
  })) << agent->err();
  const auto mid = states_of(inbox_.snapshot(), "g1").back();
  EXPECT_TRUE(has_error(mid, "validationError", ""));
  EXPECT_GE(mid.errors.size(), 3u) << "garbage order, garbage instant actions and the size";
  EXPECT_EQ(mid.orderId, "kept");
  // The order it executes goes on to its end; nothing of "stolen" ever shows.
  ASSERT_TRUE(wait_state(
      "g1", [](const v::State& s) { return s.lastNodeId == "N7" && !s.driving; }, 30s));
  // Searches every state received, not just the last, so an order taken over briefly and then
  // dropped would also be found.
  for (const auto& s : states_of(inbox_.snapshot(), "g1")) EXPECT_NE(s.orderId, "stolen");
  EXPECT_TRUE(agent->running());

  // Standard input: bad lines become errors, the robot's own emergency stop works.
  ASSERT_TRUE(agent->write_line("not json"));
  ASSERT_TRUE(agent->write_line(R"({"topic": "local", "payload": {}})"));
  ASSERT_TRUE(agent->write_line(R"({"topic": "order", "payload": {}})"));
  ASSERT_TRUE(
      wait_state("g1", [](const v::State& s) { return has_error(s, "validationError", "input line 3"); }));
  EXPECT_TRUE(agent->running());
  ASSERT_TRUE(agent->write_line(R"({"topic": "local", "payload": {"command": "emergencyStop"}})"));
  EXPECT_TRUE(wait_state("g1", [](const v::State& s) { return s.safetyState.eStop == v::EStop::MANUAL; }));
  agent->signal(SIGTERM);
  EXPECT_TRUE(agent->wait(kDeadline));
}

// Nine edges of 500 ms make 4.5 s of driving, so a signal sent when driving is first seen arrives
// mid-order. An orderly MQTT disconnect makes the broker discard the will, so OFFLINE must stay
// the last word.
TEST_F(AgentFault, SigtermWhileDrivingEndsOfflineAndExitZero) {
  auto agent = start_agent("st", 500);
  ASSERT_TRUE(wait_online("st")) << agent->err();
  publish(topic("st", "order"), order_json("st", "o", 0, 10, 10));
  ASSERT_TRUE(wait_state("st", [](const v::State& s) { return s.orderId == "o" && s.driving; }));
  agent->signal(SIGTERM);
  const auto status = agent->wait(kDeadline);
  ASSERT_TRUE(status.has_value());
  // The exit status has a meaning only if the process ended by itself; death by the signal would
  // fail here.
  EXPECT_TRUE(WIFEXITED(*status));
  EXPECT_EQ(WEXITSTATUS(*status), 0) << agent->err();
  // Give a will every chance to show up after OFFLINE: it must not.
  std::this_thread::sleep_for(500ms);
  const auto c = connections_of(inbox_.snapshot(), "st");
  ASSERT_FALSE(c.empty());
  EXPECT_EQ(c.back(), "OFFLINE");
  const auto kept = retained(topic("st", "connection"));
  ASSERT_TRUE(kept.has_value());
  EXPECT_EQ(v::read_connection(*kept).connectionState, v::ConnectionState::OFFLINE);
}

TEST_F(AgentFault, RefusedAtStartWithExitTwo) {
  struct Case {
    std::vector<std::string> args;
    std::string said;
  };
  // Apart from the case about the address itself, each passes the URI of a running broker, so the
  // refusal comes from the option under test. The characters / + # structure MQTT topics.
  // MISSION_AGENT_PATH serves as a certificate path simply because that file exists, which leaves
  // the pairing rule as the reason to refuse.
  const Case cases[] = {
      {{"--broker", broker_.uri(), "--serial", "a/b"}, "--serial"},
      {{"--broker", broker_.uri(), "--serial", "s+1"}, "--serial"},
      {{"--broker", broker_.uri(), "--manufacturer", "ac me"}, "--manufacturer"},
      {{"--broker", broker_.uri(), "--interface", "u#"}, "--interface"},
      {{"--broker", "localhost:1883"}, "--broker"},
      {{"--broker", broker_.uri(), "--state-qos", "2"}, "--state-qos"},
      {{"--broker", broker_.uri(), "--max-inbound-bytes", "0"}, "--max-inbound-bytes"},
      {{"--broker", broker_.uri(), "--password", "hunter2"}, "unknown option"},
      {{"--broker", broker_.uri(), "--password-file", "/nonexistent/file"}, "--password-file"},
      {{"--broker", broker_.uri(), "--tls-ca", MISSION_AGENT_PATH, "--tls-cert", MISSION_AGENT_PATH},
       "--tls-cert and --tls-key go together"},
      {{"--broker", broker_.uri(), "--tls-cert", MISSION_AGENT_PATH, "--tls-key", MISSION_AGENT_PATH},
       "--tls-cert needs --tls-ca"},
  };
  for (const Case& c : cases) {
    std::vector<std::string> argv = {MISSION_AGENT_PATH};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    mqtt_test::ChildProcess p(argv, {}, dir_.path("refused.out"), dir_.path("refused.err"));
    const auto status = p.wait(kDeadline);
    ASSERT_TRUE(status.has_value());
    EXPECT_EQ(WEXITSTATUS(*status), 2) << c.args.back();
    EXPECT_NE(p.err().find(c.said), std::string::npos) << p.err();
    // One case puts a password on the command line; the message may name the option but must not
    // repeat its value.
    EXPECT_EQ(p.err().find("hunter2"), std::string::npos) << "a secret echoed";
  }
}

TEST_F(AgentFault, CredentialsFromTheEnvironmentOrAFileNeverOnTheCommandLine) {
  const std::string passwd = dir_.path("passwd");
  ASSERT_EQ(std::system(("mosquitto_passwd -b -c '" + passwd + "' robot s3cret-pw >/dev/null 2>&1").c_str()),
            0);
  // A second broker beside the fixture's own: this one refuses anonymous clients, so a connection
  // message proves that the agent logged in. Its password file has to exist before it starts.
  MosquittoBroker secured({"allow_anonymous false", "password_file " + passwd});
  secured.start();
  // The trailing newline is deliberate: the file case connects only if the agent leaves it out of
  // the password. The temporary stream closes at the end of the statement, so the file is complete
  // before an agent reads it.
  std::ofstream(dir_.path("pw")) << "s3cret-pw\n";
  struct Case {
    const char* serial;
    std::vector<std::string> extra;
    std::vector<std::string> env;
    bool connects;
  };
  const Case cases[] = {
      {"env", {}, {"MISSION_AGENT_USERNAME=robot", "MISSION_AGENT_PASSWORD=s3cret-pw"}, true},
      {"file", {"--password-file", dir_.path("pw")}, {"MISSION_AGENT_USERNAME=robot"}, true},
      {"wrong", {}, {"MISSION_AGENT_USERNAME=robot", "MISSION_AGENT_PASSWORD=nope"}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.serial);
    mqtt_test::Inbox box;
    mission_adapters::mqtt::Options o;
    o.server_uri = secured.uri();
    o.client_id = std::string("watch-") + c.serial;
    o.username = "robot";
    o.password = "s3cret-pw";
    // The watcher logs in with the right credentials and follows a single serial. Silence is then
    // the agent's doing, and a message retained from an earlier case cannot be taken for this one.
    o.subscriptions = {topic(c.serial, "connection")};
    mission_adapters::mqtt::Client watch(
        o, nullptr, [&](const std::string& t, std::string p) { box.add(t, std::move(p)); });
    watch.start();
    ASSERT_TRUE(mqtt_test::eventually([&] { return watch.connected(); }, kDeadline));
    std::vector<std::string> argv = {MISSION_AGENT_PATH, "--broker", secured.uri(), "--manufacturer",
                                     kManufacturer,      "--serial", c.serial};
    argv.insert(argv.end(), c.extra.begin(), c.extra.end());
    mqtt_test::ChildProcess agent(argv, c.env, dir_.path("cred.out"), dir_.path("cred.err"));
    // Success ends the wait early, but a refusal can be seen only as silence, so the failing case
    // waits a fixed 3 s rather than the full deadline.
    const bool online = box.wait([](auto& ms) { return !ms.empty(); }, c.connects ? kDeadline : 3s);
    EXPECT_EQ(online, c.connects) << agent.err();
    agent.signal(SIGTERM);
    ASSERT_TRUE(agent.wait(kDeadline));
    EXPECT_EQ(agent.err().find("s3cret-pw"), std::string::npos);
    EXPECT_EQ(agent.out().find("s3cret-pw"), std::string::npos);
  }
}

// Whether the kernel would write a core file of `pid`. A process made non-dumpable
// has the files under its /proc entry owned by root; seen from a process of another user only,
// so the agent runs as nobody when the test is root. Not root, the agent's environ
// becomes unreadable instead (ptrace rules).
bool dumpable(pid_t pid) {
  struct stat st {};
  // For a process that is gone stat fails and the answer is false, so call this while the agent is
  // known to be running. The other branch merely tries to open the file and does not read it.
  if (::geteuid() == 0)
    return ::stat(("/proc/" + std::to_string(pid) + "/status").c_str(), &st) == 0 && st.st_uid != 0;
  return std::ifstream("/proc/" + std::to_string(pid) + "/environ").good();
}

// MISSION_AGENT_PASSWORD is gone from the agent's environment once read (what
// /proc/PID/environ shows, and what a child would inherit), yet the agent logs in
// with it; the process is not dumpable unless --allow-core-dumps.
TEST_F(AgentFault, PasswordLeavesTheEnvironmentAndCoreDumpsAreOffUnlessAsked) {
  const std::string passwd = dir_.path("passwd");
  ASSERT_EQ(std::system(("mosquitto_passwd -b -c '" + passwd + "' robot s3cret-pw >/dev/null 2>&1").c_str()),
            0);
  MosquittoBroker secured({"allow_anonymous false", "password_file " + passwd});
  secured.start();
  // setpriv replaces itself with the program it starts, so the pid of the child is that of the
  // agent, and the /proc lookups below look at the right process.
  const std::vector<std::string> as_nobody = {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534",
                                              "--clear-groups"};
  if (::geteuid() == 0 && ::access(as_nobody[0].c_str(), X_OK) != 0) GTEST_SKIP() << "no setpriv";
#if defined(__has_feature)
#if __has_feature(thread_sanitizer)
  // The agent run as nobody cannot read the sanitizer's suppressions in a private checkout.
  if (::geteuid() == 0) GTEST_SKIP() << "as nobody under ThreadSanitizer";
#endif
#endif
  struct Case {
    const char* serial;
    bool allow;
  };
  for (const Case& c : {Case{"dumps-off", false}, Case{"dumps-on", true}}) {
    SCOPED_TRACE(c.serial);
    mqtt_test::Inbox box;
    mission_adapters::mqtt::Options o;
    o.server_uri = secured.uri();
    o.client_id = std::string("watch-") + c.serial;
    o.username = "robot";
    o.password = "s3cret-pw";
    o.subscriptions = {topic(c.serial, "connection")};
    mission_adapters::mqtt::Client watch(
        o, nullptr, [&](const std::string& t, std::string p) { box.add(t, std::move(p)); });
    watch.start();
    ASSERT_TRUE(mqtt_test::eventually([&] { return watch.connected(); }, kDeadline));
    std::vector<std::string> argv;
    if (::geteuid() == 0) argv = as_nobody;
    argv.insert(argv.end(), {MISSION_AGENT_PATH, "--broker", secured.uri(), "--manufacturer", kManufacturer,
                             "--serial", c.serial});
    if (c.allow) argv.push_back("--allow-core-dumps");
    mqtt_test::ChildProcess agent(argv, {"MISSION_AGENT_USERNAME=robot", "MISSION_AGENT_PASSWORD=s3cret-pw"},
                                  dir_.path("dump.out"), dir_.path("dump.err"));
    // A connection message means the agent has logged in, and so has already read its password.
    // Looking at the environment earlier would race with its removal.
    ASSERT_TRUE(box.wait([](auto& ms) { return !ms.empty(); }, kDeadline)) << agent.err();
    std::ifstream environ_file("/proc/" + std::to_string(agent.pid()) + "/environ", std::ios::binary);
    const std::string environ_text((std::istreambuf_iterator<char>(environ_file)),
                                   std::istreambuf_iterator<char>());
    // Readable when dumpable, and to root always: then it holds the user name, not
    // the password.
    if (c.allow || ::geteuid() == 0) {
      EXPECT_NE(environ_text.find("MISSION_AGENT_USERNAME=robot"), std::string::npos);
    }
    // An unreadable file leaves the text empty and this check passes without proof; the user name
    // looked for above shows, where the file can be read, that the real environment was searched.
    EXPECT_EQ(environ_text.find("s3cret-pw"), std::string::npos);
    EXPECT_EQ(dumpable(agent.pid()), c.allow);
    agent.signal(SIGTERM);
    ASSERT_TRUE(agent.wait(kDeadline));
  }
}

// A broker that authenticates vehicles by certificate lets the agent in with
// --tls-cert/--tls-key; without them the refusal is named in the log.
TEST_F(AgentFault, MutualTlsWithTheVehiclesCertificate) {
  // The certificates must be on disk before the broker and the clients that name them start.
  mqtt_test::make_test_certificates(dir_.path());
  MosquittoBroker tls_broker(mqtt_test::tls_listener(dir_.path(), "server.crt", true));
  tls_broker.start();
  mqtt_test::Inbox box;
  mission_adapters::mqtt::Options o;
  o.server_uri = tls_broker.uri();
  o.client_id = "watch-mtls";
  o.tls_ca_file = dir_.path("ca.crt");
  o.tls_cert_file = dir_.path("client.crt");
  o.tls_key_file = dir_.path("client.key");
  o.subscriptions = {"uagv/#"};
  // The watcher presents the client certificate itself, so once it is connected the broker and the
  // files are known to work, and a refusal further down is due to the agent's missing certificate.
  // Its wildcard covers both serials.
  mission_adapters::mqtt::Client watch(
      o, nullptr, [&](const std::string& t, std::string p) { box.add(t, std::move(p)); });
  watch.start();
  ASSERT_TRUE(mqtt_test::eventually([&] { return watch.connected(); }, kDeadline));
  for (const bool with_certificate : {false, true}) {
    const std::string serial = with_certificate ? "mtls" : "no-cert";
    SCOPED_TRACE(serial);
    std::vector<std::string> argv = {MISSION_AGENT_PATH, "--broker", tls_broker.uri(), "--manufacturer",
                                     kManufacturer,      "--serial", serial,           "--tls-ca",
                                     dir_.path("ca.crt")};
    if (with_certificate) {
      argv.insert(argv.end(), {"--tls-cert", dir_.path("client.crt"), "--tls-key", dir_.path("client.key")});
    }
    mqtt_test::ChildProcess agent(argv, {}, dir_.path(serial + ".out"), dir_.path(serial + ".err"));
    if (with_certificate) {
      EXPECT_TRUE(box.wait([&](auto& ms) { return !connections_of(ms, serial).empty(); }, kDeadline))
          << agent.err();
    } else {
      // A refused agent publishes nothing to wait for, so its error log is polled for the reason.
      // The inbox is checked after that, when the attempt is known to have failed.
      EXPECT_TRUE(mqtt_test::eventually(
          [&] {
            return agent.err().find("TLS handshake failed: the broker refused it") != std::string::npos;
          },
          kDeadline))
          << agent.err();
      EXPECT_TRUE(connections_of(box.snapshot(), serial).empty());
    }
    agent.signal(SIGTERM);
    ASSERT_TRUE(agent.wait(kDeadline));
  }
}

}  // namespace
