// The cluster's faults with a fleet on it: three Aedes nodes over Redis under
// Sentinel; six simulated vehicles of one `mission-fleet --worker vehicles` process
// on nodes 1 and 2 (one address each: a vehicle of node 1 stays away while it is
// down), two mission-agent vehicles that list all three nodes; a master control on
// node 3 that drives each vehicle through two orders and resends an order not
// acknowledged within 3 s (same orderId and orderUpdateId: the vehicle must take it
// once). Node 1 is killed mid-order, and started again once the wills of its
// vehicles are in; once they are back, the Redis primary is killed mid-order, with
// orders on their way. Checked: every order acknowledged once and completed, no
// state with an error, the will of every vehicle of the dead node delivered to the master
// (which had had live messages from that node), and every vehicle's retained
// connection state ONLINE on every node at the end.

#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "aedes_cluster.hpp"
#include "child_process.hpp"
#include "cluster_support.hpp"
#include "mission_adapters/mqtt/client.hpp"
#include "mission_adapters/vda5050/codec.hpp"
#include "mqtt_test_support.hpp"

namespace {

namespace v = mission_adapters::vda5050;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using cluster_test::vehicle_topic;

double ms_since(Clock::time_point t0, Clock::time_point t) {
  return std::chrono::duration<double, std::milli>(t - t0).count();
}

struct VehicleSpec {
  std::string manufacturer;
  std::string serial;
  std::size_t node;  // the node it connects to first
  bool agent;        // mission-agent with all three nodes; else one fleet vehicle, one node
};

// One order as the master control sent it and saw it in the states.
struct OrderSeen {
  std::string id;
  std::size_t first = 0;  // its nodes N<first> ...
  std::size_t count = 0;
  int sends = 0;
  Clock::time_point sent{};
  int acknowledged = 0;  // states that turned to this orderId
  long last_sequence = -1;
  int regressions = 0;  // lastNodeSequenceId going back within the order
  bool done = false;
};

// What the master control saw of one vehicle.
struct Seen {
  std::vector<OrderSeen> orders;
  std::string current;  // the orderId of the last state
  std::size_t states = 0;
  std::vector<Clock::time_point> state_times;
  std::vector<std::pair<Clock::time_point, v::ConnectionState>> connections;
  std::vector<std::string> errors;  // errorType: errorDescription of any state's errors
};

// The master control: one client on one node, every vehicle's state and connection
// topics; what it reads goes into one record per vehicle.
// mutex_ guards seen_.
class Master {
 public:
  Master(const std::string& uri, const std::vector<VehicleSpec>& fleet) : fleet_(fleet) {
    for (const auto& f : fleet_) seen_[key(f.manufacturer, f.serial)];
    mission_adapters::mqtt::Options o;
    o.server_uri = uri;
    o.client_id = "master";
    o.subscriptions = {"uagv/v2/+/+/state", "uagv/v2/+/+/connection"};
    o.reconnect_min = 100ms;
    o.reconnect_max = 200ms;
    client_ = std::make_unique<mission_adapters::mqtt::Client>(
        o, nullptr, [this](const std::string& t, const std::string& p) { on_message(t, p); });
    client_->start();
  }

  bool connected() const { return client_->connected(); }

  // Sends order `id` (or sends it again); the next orderUpdateId is always 0.
  // Thread-safe.
  void send(const VehicleSpec& f, const std::string& id, std::size_t first, std::size_t count) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      Seen& s = seen_[key(f.manufacturer, f.serial)];
      auto o = std::find_if(s.orders.begin(), s.orders.end(), [&](const OrderSeen& x) { return x.id == id; });
      if (o == s.orders.end()) {
        s.orders.push_back({});
        o = s.orders.end() - 1;
        o->id = id;
        o->first = first;
        o->count = count;
      }
      ++o->sends;
      o->sent = Clock::now();
    }
    client_->publish(vehicle_topic(f.manufacturer, f.serial, "order"),
                     cluster_test::order_json(f.manufacturer, f.serial, id, first, count), 1, false);
  }

  // Asks for a state (a stateRequest instant action). Thread-safe.
  void request_state(const VehicleSpec& f) {
    v::InstantActions m;
    m.header.headerId = ++requests_;
    m.header.timestamp = v::iso8601_utc_now();
    m.header.manufacturer = f.manufacturer;
    m.header.serialNumber = f.serial;
    v::Action a;
    a.actionType = "stateRequest";
    a.actionId = "request-" + std::to_string(m.header.headerId);
    m.actions.push_back(std::move(a));
    client_->publish(vehicle_topic(f.manufacturer, f.serial, "instantActions"), v::write(m), 1, false);
  }
  // A copy of what was seen of one vehicle. Thread-safe.
  Seen seen(const VehicleSpec& f) const {
    std::lock_guard<std::mutex> lock(mutex_);
    return seen_.at(key(f.manufacturer, f.serial));
  }

 private:
  static std::string key(const std::string& m, const std::string& s) { return m + "/" + s; }

  // The client's thread.
  void on_message(const std::string& topic, const std::string& payload) {
    const auto now = Clock::now();
    const auto leaf = topic.rfind('/');
    const auto serial_at = topic.rfind('/', leaf - 1);
    const auto manufacturer_at = topic.rfind('/', serial_at - 1);
    const std::string k = topic.substr(manufacturer_at + 1, leaf - manufacturer_at - 1);
    std::lock_guard<std::mutex> lock(mutex_);
    const auto it = seen_.find(k);
    if (it == seen_.end()) return;
    Seen& s = it->second;
    if (topic.compare(leaf + 1, std::string::npos, "connection") == 0) {
      s.connections.emplace_back(now, v::read_connection(payload).connectionState);
      return;
    }
    const v::State st = v::read_state(payload);
    ++s.states;
    s.state_times.push_back(now);
    for (const auto& e : st.errors) s.errors.push_back(e.errorType + ": " + e.errorDescription.value_or(""));
    auto o = std::find_if(s.orders.begin(), s.orders.end(),
                          [&](const OrderSeen& x) { return x.id == st.orderId; });
    if (o == s.orders.end()) return;
    if (s.current != st.orderId) ++o->acknowledged;
    s.current = st.orderId;
    if (static_cast<long>(st.lastNodeSequenceId) < o->last_sequence) ++o->regressions;
    o->last_sequence = static_cast<long>(st.lastNodeSequenceId);
    o->done = st.lastNodeId == "N" + std::to_string(o->first + o->count - 1) && st.nodeStates.empty() &&
              st.edgeStates.empty() && !st.driving;
  }

  std::vector<VehicleSpec> fleet_;
  mutable std::mutex mutex_;
  std::map<std::string, Seen> seen_;
  std::atomic<std::uint32_t> requests_{0};
  std::unique_ptr<mission_adapters::mqtt::Client> client_;
};

// QoS 1 messages from one node to another every 20 ms, numbered, with the time
// each was sent and arrived: how long cross-node traffic stops, and what is lost.
// mutex_ guards sent_ and received_.
class Probe {
 public:
  Probe(const std::string& from, const std::string& to) {
    mission_adapters::mqtt::Options o;
    o.reconnect_min = 100ms;
    o.reconnect_max = 200ms;
    o.server_uri = to;
    o.client_id = "probe-in";
    o.subscriptions = {"probe"};
    in_ = std::make_unique<mission_adapters::mqtt::Client>(
        o, nullptr, [this](const std::string&, const std::string& p) {
          std::lock_guard<std::mutex> lock(mutex_);
          received_.emplace_back(std::stol(p), Clock::now());
        });
    o.server_uri = from;
    o.client_id = "probe-out";
    o.subscriptions.clear();
    out_ = std::make_unique<mission_adapters::mqtt::Client>(o, nullptr, nullptr);
    in_->start();
    out_->start();
    if (!mqtt_test::eventually([&] { return in_->connected() && out_->connected(); }, 10s))
      throw std::runtime_error("the probe did not connect");
    std::this_thread::sleep_for(100ms);  // the subscription made
    thread_ = std::thread([this] {
      for (long i = 0; !stop_; ++i) {
        {
          std::lock_guard<std::mutex> lock(mutex_);
          sent_.push_back(Clock::now());
        }
        out_->publish("probe", std::to_string(i), 1, false);
        std::this_thread::sleep_for(20ms);
      }
    });
  }
  Probe(const Probe&) = delete;
  Probe& operator=(const Probe&) = delete;
  ~Probe() {
    stop_ = true;
    thread_.join();
  }

  struct Figures {
    double gap_ms = 0;  // the longest time without a message arriving
    std::size_t sent = 0;
    std::size_t lost = 0;
  };
  // Over the messages sent from `from` to 1 s before now.
  Figures figures(Clock::time_point from) const {
    std::lock_guard<std::mutex> lock(mutex_);
    Figures f;
    std::vector<bool> got(sent_.size(), false);
    std::vector<Clock::time_point> arrivals;
    for (const auto& [i, t] : received_) {
      if (i >= 0 && static_cast<std::size_t>(i) < got.size()) got[static_cast<std::size_t>(i)] = true;
      if (t >= from) arrivals.push_back(t);
    }
    const auto until = Clock::now() - 1s;
    for (std::size_t i = 0; i < sent_.size(); ++i) {
      if (sent_[i] < from || sent_[i] > until) continue;
      ++f.sent;
      if (!got[i]) ++f.lost;
    }
    std::sort(arrivals.begin(), arrivals.end());
    for (std::size_t i = 1; i < arrivals.size(); ++i)
      f.gap_ms = std::max(f.gap_ms, ms_since(arrivals[i - 1], arrivals[i]));
    return f;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<Clock::time_point> sent_;
  std::vector<std::pair<long, Clock::time_point>> received_;
  std::unique_ptr<mission_adapters::mqtt::Client> in_;
  std::unique_ptr<mission_adapters::mqtt::Client> out_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// QoS 0 messages to a topic nobody reads, from one client, up to 5,000 of them
// as fast as its queue takes them.
class Chatter {
 public:
  explicit Chatter(const std::string& uri) {
    mission_adapters::mqtt::Options o;
    o.server_uri = uri;
    o.client_id = "chatter";
    client_ = std::make_unique<mission_adapters::mqtt::Client>(o, nullptr, nullptr);
    client_->start();
    thread_ = std::thread([this] {
      for (int sent = 0; !stop_ && sent < 5000;) {
        if (client_->publish("chatter", "x", 0, false))
          ++sent;
        else
          std::this_thread::sleep_for(1ms);
      }
    });
  }
  Chatter(const Chatter&) = delete;
  Chatter& operator=(const Chatter&) = delete;
  ~Chatter() {
    stop_ = true;
    thread_.join();
  }

 private:
  std::unique_ptr<mission_adapters::mqtt::Client> client_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

std::size_t count_of(const std::string& text, const std::string& what) {
  std::size_t n = 0;
  for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

TEST(ClusterFaults, NodeThenRedisPrimaryKilledMidOrder) {
#ifndef MISSION_FLEET_PATH
  GTEST_SKIP() << "mission-fleet is not built here (it needs libmosquitto's headers)";
#else
  ASSERT_TRUE(std::filesystem::exists(std::string(CLUSTER_DIR) + "/node_modules/aedes-cli"))
      << "run 'npm ci' in " << CLUSTER_DIR;
  constexpr long kEdgeMs = 250;
  constexpr auto kResendAfter = 3s;
  mqtt_test::ScratchDir dir("cluster-faults");
  cluster_test::AedesCluster cluster(3);

  std::vector<VehicleSpec> fleet;
  for (std::size_t i = 0; i < 6; ++i) {
    char serial[16];
    std::snprintf(serial, sizeof serial, "v%04zu", i);
    fleet.push_back({"fleet", serial, i % 2, false});  // the worker puts vehicle i on node i % 2
  }
  fleet.push_back({"acme", "a1", 0, true});
  fleet.push_back({"acme", "a2", 1, true});

  Master master(cluster.uri(2), fleet);
  ASSERT_TRUE(mqtt_test::eventually([&] { return master.connected(); }, 10s));
  Probe probe(cluster.uri(1), cluster.uri(2));
  // Node 1 the busiest until it dies, as a node with many vehicles is: its message
  // counter ahead of the others'. A will republished under node 1's id with a
  // survivor's lower counter is then a duplicate to every client that had
  // anything from node 1 (the master here), and is dropped.
  auto chatter = std::make_unique<Chatter>(cluster.uri(0));

  mqtt_test::ChildProcess worker(
      {MISSION_FLEET_PATH, "--worker", "vehicles", cluster.uri(0) + "," + cluster.uri(1), "0", "6",
       std::to_string(kEdgeMs), "1", "fleet"},
      {}, dir.path("worker.out"), dir.path("worker.err"));
  std::map<std::string, std::unique_ptr<mqtt_test::ChildProcess>> agents;
  for (const auto& f : fleet) {
    if (!f.agent) continue;
    std::string brokers = cluster.uri(f.node);
    for (std::size_t n = 0; n < 3; ++n)
      if (n != f.node) brokers += "," + cluster.uri(n);
    agents[f.serial] = std::make_unique<mqtt_test::ChildProcess>(
        std::vector<std::string>{MISSION_AGENT_PATH, "--broker", brokers, "--manufacturer", f.manufacturer,
                                 "--serial", f.serial, "--edge-ms", std::to_string(kEdgeMs), "--state-qos",
                                 "1"},
        std::vector<std::string>{}, dir.path(f.serial + ".out"), dir.path(f.serial + ".err"));
  }
  // Every vehicle connected, and its first state at the master.
  ASSERT_TRUE(mqtt_test::eventually([&] { return worker.out().find("ready") != std::string::npos; }, 20s))
      << worker.err();
  for (const auto& f : fleet)
    ASSERT_TRUE(mqtt_test::eventually([&] { return master.seen(f).states > 0; }, 10s)) << f.serial;

  // Order A over N0..N7, order B from there over N7..N14: 1.75 s each.
  for (const auto& f : fleet) master.send(f, "A-" + f.serial, 0, 8);
  const auto order = [&](const VehicleSpec& f, const std::string& id) -> std::optional<OrderSeen> {
    const Seen s = master.seen(f);
    for (const auto& o : s.orders)
      if (o.id == id) return o;
    return std::nullopt;
  };
  const auto on_dead_node = [](const VehicleSpec& f) { return !f.agent && f.node == 0; };

  std::optional<Clock::time_point> node_killed, node_back, redis_killed;
  std::map<std::string, double> will_ms;              // the first CONNECTIONBROKEN after the node kill
  std::map<std::string, Clock::time_point> asked_at;  // the last stateRequest
  int requested_after_redis_kill = 0;
  int redis_primary_before = 0;
  const auto start = Clock::now();
  bool all_done = false;
  while (!all_done && Clock::now() - start < 60s) {
    const auto now = Clock::now();
    all_done = true;
    std::size_t a_under_way_on_node1 = 0, b_under_way = 0, a_acknowledged = 0;
    // Every fleet vehicle shows A done: those of node 1 are back.
    const bool fleet_back = std::all_of(fleet.begin(), fleet.end(), [&](const VehicleSpec& f) {
      const auto a = order(f, "A-" + f.serial);
      return f.agent || (a && a->done);
    });
    for (const auto& f : fleet) {
      const auto a = order(f, "A-" + f.serial);
      const auto b = order(f, "B-" + f.serial);
      all_done = all_done && b && b->done;
      a_acknowledged += a && a->acknowledged > 0;
      if (f.node == 0) a_under_way_on_node1 += a && a->acknowledged > 0 && a->last_sequence >= 2 && !a->done;
      b_under_way += b && b->acknowledged > 0 && !b->done;
      // An order not acknowledged in time goes again, alike. A vehicle silent for as
      // long under an order not done is asked for its state (a state lost in the
      // Redis failover is otherwise repeated only after the vehicle's 30 s).
      for (const auto* o : {&a, &b}) {
        if (*o && (*o)->acknowledged == 0 && now - (*o)->sent > kResendAfter)
          master.send(f, (*o)->id, (*o)->first, (*o)->count);
        if (*o && (*o)->acknowledged > 0 && !(*o)->done) {
          const auto times = master.seen(f).state_times;
          auto& asked = asked_at[f.serial];
          if (!times.empty() && now - times.back() > kResendAfter && now - asked > kResendAfter) {
            master.request_state(f);
            asked = now;
            requested_after_redis_kill += redis_killed ? 1 : 0;
          }
        }
      }
      // Order B to the fleet vehicles once node 1 is back and all of them show A
      // done (together, so that they are under way when the Redis primary is
      // killed); to the agents once it is killed, so that theirs are on the way then.
      if (!b && node_back && a && a->done && (f.agent ? redis_killed.has_value() : fleet_back))
        master.send(f, "B-" + f.serial, 7, 8);
      if (node_killed && on_dead_node(f) && !will_ms.count(f.serial)) {
        for (const auto& [t, c] : master.seen(f).connections)
          if (t > *node_killed && c == v::ConnectionState::CONNECTIONBROKEN) {
            will_ms[f.serial] = ms_since(*node_killed, t);
            break;
          }
      }
    }
    // Node 1 killed once every order A is acknowledged and node 1's vehicles are
    // under way; the Redis primary once most fleet vehicles are under way with B.
    if (!node_killed && a_acknowledged == fleet.size() && a_under_way_on_node1 == 4) {
      chatter.reset();
      node_killed = Clock::now();
      cluster.kill(0);
    }
    if (node_killed && !node_back && (will_ms.size() == 3 || now - *node_killed > 12s)) {
      cluster.start(0);
      node_back = Clock::now();
    }
    if (node_back && !redis_killed && b_under_way >= 4) {
      redis_primary_before = cluster.redis_primary();
      redis_killed = Clock::now();
      ASSERT_EQ(cluster.kill_redis_primary(), redis_primary_before);
    }
    std::this_thread::sleep_for(20ms);
  }
  const auto ended = Clock::now();
  ASSERT_TRUE(node_killed) << "the orders did not get under way";
  ASSERT_TRUE(redis_killed) << "orders B did not get under way";

  // The sentinels promoted another server; how long the cluster took to carry
  // messages across nodes again.
  EXPECT_TRUE(mqtt_test::eventually(
      [&] {
        const int p = cluster.redis_primary();
        return p != 0 && p != redis_primary_before && cluster.sentinels_agree_on(p);
      },
      10s));
  const auto probe_figures = probe.figures(*redis_killed - 500ms);

  // The wills of the dead node's vehicles, delivered to the master; when they were
  // back (their first state after the kill).
  double back_ms = 0;
  for (const auto& f : fleet) {
    if (!on_dead_node(f)) continue;
    for (const auto& t : master.seen(f).state_times)
      if (t > *node_killed) {
        back_ms = std::max(back_ms, ms_since(*node_killed, t));
        break;
      }
  }
  std::size_t dead = 0;
  double will_min = 0, will_max = 0;
  std::size_t wills_total = 0;
  for (const auto& f : fleet) {
    if (!on_dead_node(f)) continue;
    ++dead;
    SCOPED_TRACE(f.serial);
    EXPECT_TRUE(will_ms.count(f.serial)) << "its will did not reach the master";
    if (!will_ms.count(f.serial)) continue;
    will_min = will_min == 0 ? will_ms[f.serial] : std::min(will_min, will_ms[f.serial]);
    will_max = std::max(will_max, will_ms[f.serial]);
    for (const auto& [t, c] : master.seen(f).connections)
      wills_total += t > *node_killed && t < *node_back && c == v::ConnectionState::CONNECTIONBROKEN;
  }

  // Every order acknowledged once, driven forward only, completed; no errors.
  int resends = 0;
  for (const auto& f : fleet) {
    SCOPED_TRACE(f.serial);
    const Seen s = master.seen(f);
    EXPECT_EQ(s.orders.size(), 2u);
    for (const auto& o : s.orders) {
      SCOPED_TRACE(o.id);
      EXPECT_EQ(o.acknowledged, 1);
      EXPECT_EQ(o.regressions, 0);
      EXPECT_TRUE(o.done);
      resends += o.sends - 1;
    }
    EXPECT_TRUE(s.errors.empty()) << s.errors.front();
  }

  // Every vehicle ONLINE in the retained state of every node (a vehicle that reads
  // a will of an old link back publishes ONLINE again: give it the time).
  for (const auto& f : fleet) {
    for (std::size_t n = 0; n < 3; ++n) {
      SCOPED_TRACE(f.serial + " on node " + std::to_string(n + 1));
      EXPECT_TRUE(mqtt_test::eventually(
          [&] {
            return cluster_test::retained_connection(cluster.uri(n),
                                                     vehicle_topic(f.manufacturer, f.serial, "connection")) ==
                   v::ConnectionState::ONLINE;
          },
          5s));
    }
  }
  // The agent of node 1 moved to another node; the will of its old link landed
  // after its new ONLINE and it published ONLINE again.
  const std::string a1 = agents.at("a1")->err();
  EXPECT_GE(count_of(a1, "info: connected to"), 2u) << a1;
  std::printf(
      "[ figure ] node 1 killed: wills of its %zu vehicles at the master %zu of %zu (%zu messages), "
      "%.0f-%.0f ms after the kill (0-0: none); node 1 started again %.0f ms after the kill, its vehicles "
      "back by %.0f ms; the agent that moved published ONLINE again %zu times\n",
      dead, will_ms.size(), dead, wills_total, will_min, will_max, ms_since(*node_killed, *node_back),
      back_ms, count_of(a1, "publishing ONLINE again"));
  std::printf(
      "[ figure ] Redis primary killed: cross-node probe stopped %.0f ms, %zu of %zu QoS 1 messages lost; "
      "orders resent (not acknowledged within 3 s) %d of %zu, states requested after it (none for 3 s) %d; "
      "run %.1f s\n",
      probe_figures.gap_ms, probe_figures.lost, probe_figures.sent, resends, 2 * fleet.size(),
      requested_after_redis_kill, ms_since(start, ended) / 1000);

  for (auto& [serial, a] : agents) {
    a->signal(SIGTERM);
    EXPECT_TRUE(a->wait(10s)) << serial;
  }
  // By its pid: the end of its input would not come, since the processes started
  // after it (node 1 again) hold the pipe's other end as well.
  worker.signal(SIGTERM);
  EXPECT_TRUE(worker.wait(10s));
#endif
}

}  // namespace
