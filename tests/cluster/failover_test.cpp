// mission-agent on a clustered broker (three Aedes nodes over Redis under Sentinel): the
// vehicle lists all three nodes, a master control on node 3 drives it, node 1 (the
// vehicle's) is killed mid-order; the vehicle is ONLINE again through another node,
// the order completes, every state validates against the schema, and the retained
// connection state on every node ends ONLINE. Then the takeover race: the vehicle's
// side of its link is cut while the node still holds it open, 40 times; the old
// link's will must never be the last word.

#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "aedes_cluster.hpp"
#include "child_process.hpp"
#include "cluster_support.hpp"
#include "cut_proxy.hpp"
#include "mission_adapters/mqtt/client.hpp"
#include "mission_adapters/vda5050/codec.hpp"
#include "mqtt_test_support.hpp"

namespace {

namespace v = mission_adapters::vda5050;
using mqtt_test::Received;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr auto kDeadline = 15s;

std::string topic(const std::string& serial, const char* leaf) {
  return "uagv/v2/acme/" + serial + "/" + leaf;
}

std::string order_json(const std::string& serial, const std::string& id, std::size_t count) {
  return cluster_test::order_json("acme", serial, id, 0, count);
}

// Connection states on the topic, in arrival order.
std::vector<v::ConnectionState> connections(const std::vector<Received>& ms, const std::string& serial) {
  std::vector<v::ConnectionState> out;
  for (const auto& m : ms)
    if (m.topic == topic(serial, "connection")) out.push_back(v::read_connection(m.payload).connectionState);
  return out;
}

std::string schemas_dir() {
  std::vector<std::string> candidates;
  if (const char* env = std::getenv("VDA5050_SCHEMAS")) candidates.emplace_back(env);
  candidates.push_back(std::string(SOURCE_DIR) + "/../shared/vda5050/schemas");
  candidates.emplace_back("/work/shared/vda5050/schemas");
  for (const auto& c : candidates)
    if (std::filesystem::exists(c + "/2.0.0/state.schema")) return c + "/2.0.0";
  return "";
}

// The retained connection state on one node, as a client subscribing now sees it.
std::optional<v::ConnectionState> retained_connection(const std::string& uri, const std::string& serial) {
  return cluster_test::retained_connection(uri, topic(serial, "connection"));
}

class ClusterFailover : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(std::filesystem::exists(std::string(CLUSTER_DIR) + "/node_modules/.bin/aedes"))
        << "run 'npm ci' in " << CLUSTER_DIR;
    cluster_ = std::make_unique<cluster_test::AedesCluster>(3);
    master_ = mqtt_test::make_client(cluster_->uri(2), "master", {"uagv/#"}, &inbox_);
    ASSERT_TRUE(mqtt_test::eventually([&] { return master_->connected(); }, kDeadline));
  }

  std::unique_ptr<mqtt_test::ChildProcess> agent(const std::string& serial, const std::string& brokers,
                                                 long edge_ms) {
    return std::make_unique<mqtt_test::ChildProcess>(
        std::vector<std::string>{MISSION_AGENT_PATH, "--broker", brokers, "--manufacturer", "acme",
                                 "--serial", serial, "--edge-ms", std::to_string(edge_ms), "--state-qos",
                                 "1"},
        std::vector<std::string>{}, dir_.path(serial + ".out"), dir_.path(serial + ".err"));
  }

  std::size_t state_count(const std::string& serial) {
    const auto ms = inbox_.snapshot();
    return static_cast<std::size_t>(std::count_if(
        ms.begin(), ms.end(), [&](const Received& m) { return m.topic == topic(serial, "state"); }));
  }
  // Connects the agent logged so far (Aedes does not always deliver a retained
  // message live, so the master's view of ONLINE is checked through retained reads).
  static std::size_t connects_logged(mqtt_test::ChildProcess& p) {
    const std::string err = p.err();
    std::size_t n = 0;
    for (auto at = err.find("info: connected to"); at != std::string::npos;
         at = err.find("info: connected to", at + 1))
      ++n;
    return n;
  }

  mqtt_test::ScratchDir dir_{"cluster-failover"};
  std::unique_ptr<cluster_test::AedesCluster> cluster_;
  mqtt_test::Inbox inbox_;
  std::unique_ptr<mission_adapters::mqtt::Client> master_;
};

TEST_F(ClusterFailover, NodeKilledMidOrderVehicleMovesOnOrderCompletes) {
  const std::string schemas = schemas_dir();
  ASSERT_FALSE(schemas.empty()) << "set VDA5050_SCHEMAS";
  auto a = agent("fo", cluster_->uri(0) + "," + cluster_->uri(1) + "," + cluster_->uri(2), 300);
  ASSERT_TRUE(mqtt_test::eventually([&] { return state_count("fo") >= 1; }, kDeadline)) << a->err();
  constexpr std::size_t kNodes = 12;
  ASSERT_TRUE(master_->publish(topic("fo", "order"), order_json("fo", "trip", kNodes), 1, false));
  const auto last_node = [&](const std::string& id) {
    return inbox_.wait(
        [&](auto& ms) {
          for (auto it = ms.rbegin(); it != ms.rend(); ++it) {
            if (it->topic != topic("fo", "state")) continue;
            const auto s = v::read_state(it->payload);
            return s.orderId == "trip" && s.lastNodeId == id;
          }
          return false;
        },
        kDeadline);
  };
  ASSERT_TRUE(last_node("N2")) << a->err();

  const std::size_t states_before = state_count("fo");
  const auto killed = Clock::now();
  cluster_->kill(0);
  ASSERT_TRUE(mqtt_test::eventually([&] { return connects_logged(*a) >= 2; }, kDeadline)) << a->err();
  const auto connected_ms = std::chrono::duration<double, std::milli>(Clock::now() - killed).count();
  // The full state that follows ONLINE on the new link reaches the master on node 3.
  ASSERT_TRUE(mqtt_test::eventually([&] { return state_count("fo") > states_before; }, kDeadline));
  const auto state_ms = std::chrono::duration<double, std::milli>(Clock::now() - killed).count();
  std::printf(
      "[ figure ] node killed -> connected through another node %.1f ms, -> a state at the master %.1f ms\n",
      connected_ms, state_ms);
  EXPECT_LT(state_ms, 2000.0);
  EXPECT_NE(a->err().find("connected to " + cluster_->uri(1)), std::string::npos) << a->err();

  ASSERT_TRUE(inbox_.wait(
      [&](auto& ms) {
        for (auto it = ms.rbegin(); it != ms.rend(); ++it) {
          if (it->topic != topic("fo", "state")) continue;
          const auto s = v::read_state(it->payload);
          return s.lastNodeId == "N" + std::to_string(kNodes - 1) && !s.driving && s.nodeStates.empty();
        }
        return false;
      },
      30s))
      << a->err();

  // Every state the master saw validates against the 2.0.0 schema.
  const std::string states = dir_.path("states.jsonl");
  std::size_t count = 0;
  {
    std::ofstream out(states);
    for (const auto& m : inbox_.snapshot()) {
      if (m.topic != topic("fo", "state") && m.topic != topic("fo", "connection")) continue;
      const char* leaf = m.topic == topic("fo", "state") ? "state" : "connection";
      out << "{\"topic\": \"" << leaf << "\", \"payload\": " << m.payload << "}\n";
      ++count;
    }
  }
  EXPECT_GT(count, kNodes);
  const std::string cmd = "python3 '" + std::string(VALIDATE_PATH) + "' --schemas '" + schemas + "' '" +
                          states + "' > '" + dir_.path("validate.out") + "' 2>&1";
  EXPECT_EQ(std::system(cmd.c_str()), 0) << mqtt_test::detail::read_file(dir_.path("validate.out"));

  // Node 1 back on its port: every node holds ONLINE retained. The will of the
  // vehicle's link to node 1 goes out 3 to 7 s after the kill, after the vehicle's
  // ONLINE on node 2, unless node 1 is back first; the vehicle reads it and
  // publishes ONLINE again, so ONLINE is what every node must end with.
  cluster_->start(0);
  for (std::size_t i = 0; i < 3; ++i) {
    SCOPED_TRACE("node " + std::to_string(i + 1));
    EXPECT_TRUE(mqtt_test::eventually(
        [&] { return retained_connection(cluster_->uri(i), "fo") == v::ConnectionState::ONLINE; }, 5s));
  }
  a->signal(SIGTERM);
  EXPECT_TRUE(a->wait(kDeadline));
}

TEST_F(ClusterFailover, TakeoverRaceHealsEveryTime) {
  std::vector<std::unique_ptr<cluster_test::CutProxy>> proxies;
  std::string brokers;
  for (std::size_t i = 0; i < 3; ++i) {
    proxies.push_back(std::make_unique<cluster_test::CutProxy>(cluster_->port(i)));
    brokers += (i ? "," : "") + std::string("tcp://127.0.0.1:") + std::to_string(proxies.back()->port());
  }
  auto a = agent("race", brokers, 100);
  ASSERT_TRUE(mqtt_test::eventually([&] { return connects_logged(*a) >= 1; }, kDeadline)) << a->err();
  constexpr int kRuns = 40;
  int will_seen = 0;  // runs where the master saw the old link's CONNECTIONBROKEN
  double worst_heal_ms = 0;
  for (int run = 0; run < kRuns; ++run) {
    SCOPED_TRACE("run " + std::to_string(run));
    cluster_test::CutProxy* on = nullptr;
    ASSERT_TRUE(mqtt_test::eventually(
        [&] {
          for (auto& p : proxies)
            if (p->clients() > 0) on = p.get();
          return on != nullptr;
        },
        kDeadline));
    const std::size_t seen = inbox_.snapshot().size();
    const std::size_t online = connects_logged(*a);
    const auto cut = Clock::now();
    on->cut_clients();  // the node still holds the old link
    ASSERT_TRUE(mqtt_test::eventually([&] { return connects_logged(*a) > online; }, kDeadline)) << a->err();
    // The node closes the old link once the takeover reaches it, or we do after 300 ms.
    if (!mqtt_test::eventually([&] { return on->upstreams() == 0; }, 300ms)) on->close_upstreams();
    // Healed: the retained connection state ends ONLINE and stays so.
    ASSERT_TRUE(mqtt_test::eventually(
        [&] { return retained_connection(cluster_->uri(2), "race") == v::ConnectionState::ONLINE; },
        kDeadline));
    const auto all = inbox_.snapshot();
    std::vector<Received> after(all.begin() + static_cast<std::ptrdiff_t>(seen), all.end());
    const auto c = connections(after, "race");
    if (std::find(c.begin(), c.end(), v::ConnectionState::CONNECTIONBROKEN) != c.end()) {
      ++will_seen;
      worst_heal_ms =
          std::max(worst_heal_ms, std::chrono::duration<double, std::milli>(Clock::now() - cut).count());
    }
    std::this_thread::sleep_for(150ms);
    EXPECT_EQ(retained_connection(cluster_->uri(2), "race"), v::ConnectionState::ONLINE);
  }
  const std::string err = a->err();
  std::size_t heals = 0;
  for (auto at = err.find("publishing ONLINE again"); at != std::string::npos;
       at = err.find("publishing ONLINE again", at + 1))
    ++heals;
  std::printf(
      "[ figure ] takeover runs: %d; the master saw the old link's will in %d, the vehicle healed %zu "
      "times; retained ONLINE after every run (worst cut -> healed %.1f ms)\n",
      kRuns, will_seen, heals, worst_heal_ms);
  for (std::size_t i = 0; i < 3; ++i)
    EXPECT_EQ(retained_connection(cluster_->uri(i), "race"), v::ConnectionState::ONLINE) << "node " << i + 1;
  EXPECT_GT(heals, 0u) << "the race never showed in 40 runs";
  a->signal(SIGTERM);
  EXPECT_TRUE(a->wait(kDeadline));
}

}  // namespace
