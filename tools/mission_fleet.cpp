// mission-fleet: N vehicles on one machine, each a full Vehicle with its simulated
// driver and its own MQTT client, and a master control that sends every vehicle
// orders, order updates and instant actions and checks every state it gets back.
// The master control is spread over several libmosquitto clients, each with its
// own network thread and its own share of the vehicles. Beside it, at the same N
// and on the same broker, the floor: a bare libmosquitto publish-to-subscriber
// round trip, closed loop and after an idle link. Also the cost of an idle vehicle
// against an idle client. Brokers are Mosquitto processes it starts on 127.0.0.1
// (one, or two joined by Mosquitto's bridge). Results on stdout (Markdown tables),
// a progress line per second on stderr.

#include <poll.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <tuple>
#include <unordered_map>
#include <utility>
#include <vector>

#include "child_process.hpp"
#include "fleet_floor.hpp"
#include "mission_adapters/mqtt/client.hpp"
#include "mission_adapters/mqtt/vehicle_link.hpp"
#include "mission_adapters/vda5050/codec.hpp"
#include "mission_adapters/vda5050/simulated_driver.hpp"
#include "mission_adapters/vda5050/vehicle.hpp"
#include "mosquitto_broker.hpp"
#include "mqtt_test_support.hpp"

namespace {

namespace v = mission_adapters::vda5050;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr const char* kManufacturer = "fleet";
constexpr const char* kInterface = "uagv";

// Targets, checked in the report (never in a unit test): up to kTargetMaxN
// vehicles, order and update to accepted state within kTargetRatio times the
// floor's p50 and p99; accepted to driving within kTargetDriveMs at p99 for one
// vehicle; an idle vehicle at most kTargetIdleWakeups per second and within
// kTargetIdleCpuRatio times an idle client's CPU.
constexpr std::size_t kTargetMaxN = 1000;
constexpr double kTargetRatio = 1.5;
constexpr double kTargetDriveMs = 2.0;
constexpr double kTargetIdleWakeups = 1.0;
constexpr double kTargetIdleCpuRatio = 2.0;

struct FleetOptions {
  std::vector<std::size_t> sizes{1, 100, 1000, 2000, 5000};
  std::size_t orders = 3;        // per vehicle, at least
  std::size_t min_samples = 30;  // orders over all vehicles, at least (more orders each at small N)
  long edge_ms = 250;
  std::vector<std::string> configs{"single", "bridged", "sharded", "cluster"};
  std::size_t shards = 2;  // independent brokers of the sharded configuration
  std::size_t cluster_nodes = 3;
  std::size_t cluster_max_n = 2000;  // larger sizes are not run on the cluster
  std::string cluster_script = MISSION_FLEET_CLUSTER_SCRIPT;
  int state_qos = 0;
  std::size_t per_process = 100;   // vehicles (or echo clients) per worker process
  std::size_t master_clients = 0;  // 0: one per 250 vehicles, 1 to 8
  long idle_seconds = 30;          // 0: no idle measurement; spans keep-alives (15 s)
  std::size_t idle_units = 100;
  bool floor_only = false;  // no vehicles: the floor alone (a broker's capacity at large N)
  std::string data_path;    // gnuplot rows
  std::string states_path;  // every state received, one per line
};

const char* const kUsage =
    "usage: mission-fleet [--vehicles N[,N...]] [--orders K] [--min-samples S] [--edge-ms MS]\n"
    "                     [--state-qos 0|1] [--config LIST] [--shards S] [--cluster-script PATH]\n"
    "                     [--cluster-nodes K] [--cluster-max-n N] [--per-process K]\n"
    "                     [--master-clients M] [--idle-seconds S] [--idle-units K] [--floor-only yes|no]\n"
    "                     [--data FILE] [--states FILE]\n"
    "Runs N simulated vehicles (each a Vehicle with its own MQTT client) and a master control\n"
    "on local Mosquitto brokers it starts itself, and prints Markdown tables of the figures.\n"
    "  --vehicles     fleet sizes, one run each (default 1,100,1000,2000,5000)\n"
    "  --orders       orders per vehicle, each with one update and one instant action (default 3)\n"
    "  --min-samples  at least this many orders over all vehicles: more each at small N (default 30)\n"
    "  --edge-ms      time the simulated driver takes per edge (default 250)\n"
    "  --state-qos    QoS of the vehicles' state messages (default 0)\n"
    "  --config       comma-separated: single (one broker), bridged (two, the master control on the\n"
    "                 second), sharded (vehicles split over independent brokers); both: single,bridged\n"
    "                 cluster (vehicles and master control spread over the nodes of a clustered\n"
    "                 broker; skipped with a note when it cannot start) (default all four)\n"
    "  --shards       independent brokers of the sharded configuration (default 2)\n"
    "  --cluster-script  starts and stops the cluster configuration's Aedes nodes over Redis\n"
    "                 (default the project's tests/cluster/start-cluster.sh)\n"
    "  --cluster-nodes  nodes of the cluster (default 3)\n"
    "  --cluster-max-n  sizes above this are not run on the cluster (default 2000)\n"
    "  --per-process  vehicles (and floor echo clients) per worker process (default 100)\n"
    "  --master-clients  MQTT clients of the master control, 0: one per 250 vehicles, 1 to 8 (default 0)\n"
    "  --idle-seconds  measure idle vehicles and idle clients this long, 0: not at all (default 30,\n"
    "                 two keep-alive intervals)\n"
    "  --idle-units   idle vehicles (and idle clients) measured (default 100)\n"
    "  --floor-only   yes: the floor alone, no vehicles (default no)\n"
    "  --data         append one line per run for gnuplot\n"
    "  --states       write every state received, one {\"topic\": \"state\", \"payload\": ...} line each\n"
    "Exit status: 0 all checks passed, 1 a check failed, something was lost or a size could not\n"
    "run, 2 bad usage.\n"
    "A missed target is flagged in the tables; it does not change the exit status.\n";

// ---- figures ----------------------------------------------------------------

double percentile(std::vector<double> xs, double p) {
  if (xs.empty()) return std::nan("");
  std::sort(xs.begin(), xs.end());
  const double rank = p / 100.0 * static_cast<double>(xs.size() - 1);
  const auto lo = static_cast<std::size_t>(std::floor(rank));
  const auto hi = static_cast<std::size_t>(std::ceil(rank));
  return xs[lo] + (xs[hi] - xs[lo]) * (rank - static_cast<double>(lo));
}

double cpu_seconds_self() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

double cpu_seconds_of(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const auto close = text.rfind(')');
  if (close == std::string::npos) return 0;
  std::istringstream rest(text.substr(close + 2));
  std::string field;
  double utime = 0, stime = 0;
  for (int i = 3; i <= 15 && rest >> field; ++i) {
    if (i == 14) utime = std::stod(field);
    if (i == 15) stime = std::stod(field);
  }
  return (utime + stime) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

double rss_kib_of(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/statm");
  long size = 0, resident = 0;
  in >> size >> resident;
  return static_cast<double>(resident) * static_cast<double>(sysconf(_SC_PAGESIZE)) / 1024.0;
}

// Per thread of a process: context switches (each one a thread going to sleep or
// being put off the CPU, so about one per wake-up) and CPU time in nanoseconds
// (schedstat, finer than the clock ticks of /proc/PID/stat).
struct ThreadTimes {
  std::map<long, std::uint64_t> cpu_ns;  // by thread id
  std::uint64_t switches = 0;
  std::uint64_t total_ns() const {
    std::uint64_t sum = 0;
    for (const auto& t : cpu_ns) sum += t.second;
    return sum;
  }
};
ThreadTimes thread_times_of(const std::string& pid) {
  ThreadTimes s;
  std::error_code ec;
  for (const auto& task : std::filesystem::directory_iterator("/proc/" + pid + "/task", ec)) {
    const long tid = std::strtol(task.path().filename().c_str(), nullptr, 10);
    std::ifstream sched(task.path() / "schedstat");
    std::uint64_t ns = 0;
    sched >> ns;
    s.cpu_ns[tid] = ns;
    std::ifstream in(task.path() / "status");
    std::string line;
    while (std::getline(in, line)) {
      if (line.rfind("voluntary_ctxt_switches:", 0) == 0 || line.rfind("nonvoluntary_ctxt_switches:", 0) == 0)
        s.switches += std::strtoull(line.c_str() + line.find(':') + 1, nullptr, 10);
    }
  }
  return s;
}

// The largest CPU time any one thread spent between two snapshots, in seconds.
double busiest_thread_seconds(const ThreadTimes& before, const ThreadTimes& after) {
  std::uint64_t most = 0;
  for (const auto& [tid, ns] : after.cpu_ns) {
    const auto it = before.cpu_ns.find(tid);
    most = std::max(most, ns - (it == before.cpu_ns.end() ? 0 : std::min(ns, it->second)));
  }
  return static_cast<double>(most) / 1e9;
}

// ---- the master control -----------------------------------------------------

std::string node_id(std::size_t position) { return "P" + std::to_string(position); }

// Nodes P(4k) .. P(4k+4) of order k; the first three released, or, for the update,
// the stitching node P(4k+2) and the two after it, all released.
v::Order make_order(const std::string& serial, std::size_t k, bool update, std::uint32_t header_id) {
  v::Order o;
  o.header.headerId = header_id;
  o.header.timestamp = v::iso8601_utc_now();
  o.header.manufacturer = kManufacturer;
  o.header.serialNumber = serial;
  o.orderId = serial + "-order-" + std::to_string(k);
  o.orderUpdateId = update ? 1 : 0;
  const std::size_t base = 4 * k;
  const std::size_t first = update ? 2 : 0;
  for (std::size_t j = first; j <= 4; ++j) {
    v::Node n;
    n.nodeId = node_id(base + j);
    n.sequenceId = static_cast<std::uint32_t>(2 * j);
    n.released = update || j <= 2;
    v::NodePosition pos;
    pos.x = static_cast<double>(base + j);
    pos.y = 0.0;
    pos.mapId = "site";
    n.nodePosition = pos;
    o.nodes.push_back(std::move(n));
    if (j < 4) {
      v::Edge e;
      e.edgeId = "E" + std::to_string(base + j);
      e.sequenceId = static_cast<std::uint32_t>(2 * j + 1);
      e.released = update || j < 2;
      e.startNodeId = node_id(base + j);
      e.endNodeId = node_id(base + j + 1);
      o.edges.push_back(std::move(e));
    }
  }
  return o;
}

v::InstantActions make_state_request(const std::string& serial, std::size_t k, std::uint32_t header_id) {
  v::InstantActions m;
  m.header.headerId = header_id;
  m.header.timestamp = v::iso8601_utc_now();
  m.header.manufacturer = kManufacturer;
  m.header.serialNumber = serial;
  v::Action a;
  a.actionType = "stateRequest";
  a.actionId = serial + "-request-" + std::to_string(k);
  a.blockingType = v::BlockingType::NONE;
  m.actions.push_back(std::move(a));
  return m;
}

struct Outgoing {
  std::string topic;
  std::string payload;
};

struct Track {
  enum class Phase { waiting, order_sent, update_sent, driving, done };
  std::string serial;
  Phase phase = Phase::waiting;
  std::size_t k = 0;  // current order
  Clock::time_point sent_at;
  Clock::time_point accepted_at;
  bool awaiting_drive = false;  // accepted, no state with driving: true yet
  std::optional<std::size_t> last_pos;
  bool request_finished = false;
  std::uint32_t last_header = 0;
  bool seen_state = false;
  std::uint32_t order_header = 0;
  std::uint32_t actions_header = 0;
  std::size_t states = 0;
};

// What the master control counted, per shard and merged for the report.
struct Tally {
  std::vector<double> accept_ms;
  std::vector<double> update_ms;
  std::vector<double> drive_ms;  // accepted state to the first state with driving: true
  std::map<std::string, std::size_t> failures;
  std::vector<std::string> examples;
  std::size_t states_received = 0;
  std::size_t orders_done = 0;
  std::size_t sent = 0;

  void merge(const Tally& o) {
    accept_ms.insert(accept_ms.end(), o.accept_ms.begin(), o.accept_ms.end());
    update_ms.insert(update_ms.end(), o.update_ms.begin(), o.update_ms.end());
    drive_ms.insert(drive_ms.end(), o.drive_ms.begin(), o.drive_ms.end());
    for (const auto& f : o.failures) failures[f.first] += f.second;
    for (const auto& e : o.examples)
      if (examples.size() < 10) examples.push_back(e);
    states_received += o.states_received;
    orders_done += o.orders_done;
    sent += o.sent;
  }
};

// The vehicles one master client serves: their tracks and what was counted.
// Thread-safe; its network thread and the pacing thread call in.
// shard_mutex_ guards tracks_, tally_.
class Shard {
 public:
  Shard(std::size_t orders, std::vector<std::string> serials) : orders_(orders) {
    for (auto& s : serials) {
      Track t;
      t.serial = std::move(s);
      tracks_.push_back(std::move(t));
    }
  }
  Shard(const Shard&) = delete;
  Shard& operator=(const Shard&) = delete;

  // Not thread-safe: once, before the first kick.
  void set_client(fleet::MosqClient* c) { client_ = c; }

  // The first order of local vehicle i. Does not block on the network.
  void kick(std::size_t i) {
    std::vector<Outgoing> out;
    {
      std::lock_guard<std::mutex> lock(shard_mutex_);
      send_order_locked(tracks_[i], false, out);
    }
    send(out);
  }

  // The client's network thread: a state of local vehicle i.
  void on_state(std::size_t i, const std::string& payload) {
    std::vector<Outgoing> out;
    {
      std::lock_guard<std::mutex> lock(shard_mutex_);
      ++tally_.states_received;
      check_locked(tracks_[i], payload, out);
    }
    send(out);
  }

  void fail(const std::string& what) {
    std::lock_guard<std::mutex> lock(shard_mutex_);
    fail_locked(what);
  }

  std::size_t done() const {
    std::lock_guard<std::mutex> lock(shard_mutex_);
    return tally_.orders_done;
  }
  Tally tally() const {
    std::lock_guard<std::mutex> lock(shard_mutex_);
    return tally_;
  }

 private:
  void send(std::vector<Outgoing>& out) {
    for (auto& m : out) {
      if (!client_->publish(m.topic, m.payload, 1)) fail("master control could not publish on " + m.topic);
    }
  }

  static std::string path(const std::string& serial, const char* topic) {
    return std::string(kInterface) + "/v2/" + kManufacturer + "/" + serial + "/" + topic;
  }

  void fail_locked(const std::string& what) {
    const std::string kind = what.substr(0, what.find(':'));
    if (tally_.failures[kind]++ == 0 || tally_.examples.size() < 10) tally_.examples.push_back(what);
  }

  void send_order_locked(Track& t, bool update, std::vector<Outgoing>& out) {
    out.push_back({path(t.serial, "order"), v::write(make_order(t.serial, t.k, update, t.order_header++))});
    t.phase = update ? Track::Phase::update_sent : Track::Phase::order_sent;
    t.sent_at = Clock::now();
    ++tally_.sent;
  }

  void check_locked(Track& t, const std::string& payload, std::vector<Outgoing>& out) {
    const auto now = Clock::now();
    v::State s;
    try {
      s = v::read_state(payload);
    } catch (const std::exception& e) {
      fail_locked("unreadable state: " + t.serial + ": " + e.what());
      return;
    }
    ++t.states;
    const std::string who = t.serial + " (order " + std::to_string(t.k) + ")";
    if (s.header.serialNumber != t.serial || s.header.manufacturer != kManufacturer) {
      fail_locked("wrong header: " + who + " says " + s.header.manufacturer + "/" + s.header.serialNumber);
    }
    if (t.seen_state && s.header.headerId <= t.last_header) {
      fail_locked("headerId not increasing: " + who + " " + std::to_string(s.header.headerId) + " after " +
                  std::to_string(t.last_header));
    }
    t.seen_state = true;
    t.last_header = s.header.headerId;
    if (!s.errors.empty()) {
      fail_locked("error in state: " + who + ": " + s.errors.front().errorType + " " +
                  s.errors.front().errorDescription.value_or(""));
    }
    if (t.phase == Track::Phase::waiting || t.phase == Track::Phase::done) return;

    const std::string current = t.serial + "-order-" + std::to_string(t.k);
    const bool is_current = s.orderId == current;
    if (!is_current) {
      // Until the order is accepted the state may still name the previous one.
      const std::string previous = t.k == 0 ? "" : t.serial + "-order-" + std::to_string(t.k - 1);
      if (t.phase != Track::Phase::order_sent || s.orderId != previous) {
        fail_locked("wrong orderId: " + who + " state has '" + s.orderId + "'");
      }
      return;
    }
    const std::size_t base = 4 * t.k;
    // Nodes passed in order: lastNodeId moves forward one node at a time. A new
    // vehicle has no last node until it passes the first one; at the first node of
    // a later order the previous order's sequence id may still stand.
    std::optional<std::size_t> pos;
    if (!s.lastNodeId.empty() && s.lastNodeId[0] == 'P')
      pos = std::strtoul(s.lastNodeId.c_str() + 1, nullptr, 10);
    if (!pos && !(s.lastNodeId.empty() && t.k == 0 && !t.last_pos)) {
      fail_locked("lastNodeId outside the order: " + who + " '" + s.lastNodeId + "'");
      return;
    }
    if (pos && (*pos < base || *pos > base + 4)) {
      fail_locked("lastNodeId outside the order: " + who + " '" + s.lastNodeId + "'");
      return;
    }
    if (pos) {
      const bool seq_ok =
          s.lastNodeSequenceId == 2 * (*pos - base) || (*pos == base && t.k > 0 && s.lastNodeSequenceId == 8);
      if (!seq_ok) {
        fail_locked("lastNodeSequenceId: " + who + " " + std::to_string(s.lastNodeSequenceId) + " at " +
                    s.lastNodeId);
      }
      if (t.last_pos && (*pos < *t.last_pos || *pos > *t.last_pos + 1)) {
        fail_locked("node skipped or repeated: " + who + " " + node_id(*t.last_pos) + " then " +
                    s.lastNodeId);
      }
      t.last_pos = pos;
    }

    const double ms = std::chrono::duration<double, std::milli>(now - t.sent_at).count();
    if (t.phase == Track::Phase::order_sent) {
      if (s.orderUpdateId != 0) fail_locked("orderUpdateId: " + who + " " + std::to_string(s.orderUpdateId));
      tally_.accept_ms.push_back(ms);
      t.accepted_at = now;
      t.awaiting_drive = !s.driving;
      if (s.driving) tally_.drive_ms.push_back(0.0);
      t.request_finished = false;
      send_order_locked(t, true, out);
      return;
    }
    if (t.awaiting_drive && s.driving) {
      tally_.drive_ms.push_back(std::chrono::duration<double, std::milli>(now - t.accepted_at).count());
      t.awaiting_drive = false;
    }
    if (t.phase == Track::Phase::update_sent) {
      if (s.orderUpdateId == 0) return;  // states before the update was applied
      if (s.orderUpdateId != 1) fail_locked("orderUpdateId: " + who + " " + std::to_string(s.orderUpdateId));
      tally_.update_ms.push_back(ms);
      t.phase = Track::Phase::driving;
      out.push_back({path(t.serial, "instantActions"),
                     v::write(make_state_request(t.serial, t.k, t.actions_header++))});
      ++tally_.sent;
    } else if (s.orderUpdateId != 1) {
      fail_locked("orderUpdateId: " + who + " " + std::to_string(s.orderUpdateId) + " after the update");
    }
    const std::string request = t.serial + "-request-" + std::to_string(t.k);
    for (const auto& a : s.actionStates) {
      if (a.actionId != request) continue;
      if (a.actionStatus == v::ActionStatus::FAILED) fail_locked("instant action failed: " + who);
      if (a.actionStatus == v::ActionStatus::FINISHED) t.request_finished = true;
    }
    if (pos && *pos == base + 4 && s.nodeStates.empty() && s.edgeStates.empty() && !s.driving &&
        t.request_finished) {
      if (t.awaiting_drive) fail_locked("order done without a state that shows it driving: " + who);
      t.awaiting_drive = false;
      ++tally_.orders_done;
      ++t.k;
      t.last_pos.reset();
      if (t.k == orders_) {
        t.phase = Track::Phase::done;
      } else {
        send_order_locked(t, false, out);
      }
    }
  }

  const std::size_t orders_;
  fleet::MosqClient* client_ = nullptr;

  mutable std::mutex shard_mutex_;
  std::vector<Track> tracks_;
  Tally tally_;
};

// The master control: vehicle i is served by shard i % M, each shard by its own
// libmosquitto client (own connection, own network thread) subscribed to the
// states of its vehicles only, so a vehicle's states arrive in order on one thread.
// states_mutex_ guards states_.
class Master {
 public:
  // Client j connects to client_uris[j] and serves vehicles i with client_of(i) == j.
  // Throws std::runtime_error when a client cannot connect or subscribe.
  Master(const std::vector<std::string>& serials, const std::vector<std::string>& client_uris,
         const std::function<std::size_t(std::size_t)>& client_of, std::size_t orders, int state_qos,
         const std::string& states_path) {
    const std::size_t m = client_uris.size();
    std::vector<std::vector<std::string>> split(m);
    for (std::size_t i = 0; i < serials.size(); ++i) {
      const std::size_t j = client_of(i);
      index_[serials[i]] = {j, split[j].size()};
      local_[i] = {j, split[j].size()};
      split[j].push_back(serials[i]);
    }
    if (!states_path.empty()) states_.open(states_path, std::ios::app);
    write_states_ = states_.is_open();
    for (std::size_t j = 0; j < m; ++j) shards_.push_back(std::make_unique<Shard>(orders, split[j]));
    for (std::size_t j = 0; j < m; ++j) {
      clients_.push_back(std::make_unique<fleet::MosqClient>(
          client_uris[j], "master-control-" + std::to_string(j),
          [this](const std::string& topic, const char* payload, std::size_t size) {
            on_message(topic, std::string(payload, size));
          }));
      shards_[j]->set_client(clients_.back().get());
      std::vector<std::string> filters;
      for (const auto& s : split[j]) filters.push_back(path(s, "state"));
      clients_.back()->subscribe(filters, state_qos);
    }
  }
  Master(const Master&) = delete;
  Master& operator=(const Master&) = delete;
  // The clients (and their threads) go before the shards they call.
  ~Master() { clients_.clear(); }

  // The first order of vehicle i (global index). Thread-safe.
  void kick(std::size_t i) {
    const auto& [j, local] = local_.at(i);
    shards_[j]->kick(local);
  }

  std::size_t done() const {
    std::size_t sum = 0;
    for (const auto& s : shards_) sum += s->done();
    return sum;
  }
  Tally tally() const {
    Tally all;
    for (const auto& s : shards_) all.merge(s->tally());
    std::uint64_t drops = 0;
    for (const auto& c : clients_) drops += c->drops();
    if (drops > 0) all.failures["master control lost its link"] += drops;
    return all;
  }

 private:
  static std::string path(const std::string& serial, const char* topic) {
    return std::string(kInterface) + "/v2/" + kManufacturer + "/" + serial + "/" + topic;
  }

  // A client's network thread: uagv/v2/<manufacturer>/<serial>/state.
  void on_message(const std::string& topic, std::string payload) {
    const auto last = topic.rfind('/');
    const auto before =
        last == std::string::npos || last == 0 ? std::string::npos : topic.rfind('/', last - 1);
    if (before == std::string::npos || topic.compare(last + 1, std::string::npos, "state") != 0) return;
    if (write_states_) {
      std::lock_guard<std::mutex> lock(states_mutex_);
      states_ << "{\"topic\":\"state\",\"payload\":" << payload << "}\n";
    }
    const auto it = index_.find(topic.substr(before + 1, last - before - 1));
    if (it == index_.end()) {
      shards_.front()->fail("state from an unknown vehicle: " + topic);
      return;
    }
    shards_[it->second.first]->on_state(it->second.second, payload);
  }

  std::unordered_map<std::string, std::pair<std::size_t, std::size_t>> index_;  // serial: shard, local
  std::map<std::size_t, std::pair<std::size_t, std::size_t>> local_;            // vehicle: shard, local
  std::vector<std::unique_ptr<Shard>> shards_;
  std::mutex states_mutex_;
  std::ofstream states_;
  bool write_states_ = false;  // set before the clients start
  std::vector<std::unique_ptr<fleet::MosqClient>> clients_;
};

// ---- one vehicle --------------------------------------------------------------

struct SimVehicle {
  v::SimulatedDriver driver;
  mission_adapters::mqtt::VehicleLink link;
  v::Vehicle vehicle;

  SimVehicle(const std::string& uri, const std::string& serial, const FleetOptions& o)
      : driver(std::chrono::milliseconds(o.edge_ms)),
        link(link_options(uri, serial, o)),
        vehicle(config(serial), driver, link.sink()) {}

  static mission_adapters::mqtt::LinkOptions link_options(const std::string& uri, const std::string& serial,
                                                          const FleetOptions& o) {
    mission_adapters::mqtt::LinkOptions l;
    l.broker = uri;
    l.interface_name = kInterface;
    l.manufacturer = kManufacturer;
    l.serial = serial;
    l.state_qos = o.state_qos;
    return l;
  }
  static v::VehicleConfig config(const std::string& serial) {
    v::VehicleConfig c;
    c.manufacturer = kManufacturer;
    c.serialNumber = serial;
    return c;
  }
};

// ---- worker processes -----------------------------------------------------------

// `mission-fleet --worker vehicles|echo|client URI FIRST COUNT EDGE_MS STATE_QOS PREFIX`:
// hosts COUNT vehicles (serials v0000 ...), floor echo clients, or bare project
// MQTT clients subscribed as a vehicle is (the idle comparison) from FIRST, prints
// "ready" once all are connected, and ends them cleanly at the end of its input.
std::string serial_of(std::size_t i) {
  char name[32];
  std::snprintf(name, sizeof name, "v%04zu", i);
  return name;
}

void wait_for_end_of_input() {
  char buf[256];
  for (;;) {
    const ssize_t n = ::read(0, buf, sizeof buf);
    if (n == 0 || (n < 0 && errno != EINTR)) return;
  }
}

bool wait_for(const std::function<bool()>& pred, std::chrono::milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  while (!pred()) {
    if (Clock::now() > deadline) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

int worker_main(int argc, char** argv) {
  if (argc != 9) return 2;
  const std::string kind = argv[2];
  std::vector<std::string> uris;  // unit i on uris[i % size]
  {
    std::istringstream list(argv[3]);
    for (std::string u; std::getline(list, u, ',');) uris.push_back(u);
  }
  if (uris.empty()) return 2;
  const auto uri_of = [&uris](std::size_t i) -> const std::string& { return uris[i % uris.size()]; };
  const std::size_t first = std::strtoul(argv[4], nullptr, 10);
  const std::size_t count = std::strtoul(argv[5], nullptr, 10);
  FleetOptions o;
  o.edge_ms = std::strtol(argv[6], nullptr, 10);
  o.state_qos = static_cast<int>(std::strtol(argv[7], nullptr, 10));
  const std::string prefix = argv[8];
  try {
    if (kind == "echo") {
      fleet::EchoSet echoes(uris, prefix, first, count);
      std::cout << "ready" << std::endl;
      wait_for_end_of_input();
      return echoes.drops() == 0 ? 0 : 1;
    }
    if (kind == "client") {
      std::vector<std::unique_ptr<mission_adapters::mqtt::Client>> clients;
      for (std::size_t i = first; i < first + count; ++i) {
        const std::string base = std::string(kInterface) + "/v2/" + prefix + "/" + serial_of(i) + "/";
        mission_adapters::mqtt::Options co;
        co.server_uri = uri_of(i);
        co.client_id = prefix + "/" + serial_of(i);
        co.will = mission_adapters::mqtt::Message{base + "connection", "{}", 1, true};
        co.subscriptions = {base + "order", base + "instantActions"};
        clients.push_back(std::make_unique<mission_adapters::mqtt::Client>(
            co, nullptr, [](const std::string&, std::string) {}));
        clients.back()->start();
      }
      if (!wait_for(
              [&] {
                return std::all_of(clients.begin(), clients.end(),
                                   [](const auto& c) { return c->connected(); });
              },
              120s)) {
        std::cerr << "mission-fleet worker: not every client connected within 120 s\n";
        return 1;
      }
      std::cout << "ready" << std::endl;
      wait_for_end_of_input();
      for (auto& c : clients) c->stop();
      return 0;
    }
    std::vector<std::unique_ptr<SimVehicle>> fleet;
    for (std::size_t i = first; i < first + count; ++i) {
      fleet.push_back(std::make_unique<SimVehicle>(uri_of(i), serial_of(i), o));
      fleet.back()->vehicle.start();
      fleet.back()->link.attach(fleet.back()->vehicle);
    }
    if (!wait_for(
            [&] {
              return std::all_of(fleet.begin(), fleet.end(),
                                 [](const auto& f) { return f->link.connected(); });
            },
            120s)) {
      std::cerr << "mission-fleet worker: not every vehicle connected within 120 s\n";
      return 1;
    }
    std::cout << "ready" << std::endl;
    wait_for_end_of_input();
    for (auto& f : fleet) f->vehicle.stop();
    for (auto& f : fleet) f->link.detach();
  } catch (const std::exception& e) {
    std::cerr << "mission-fleet worker: " << e.what() << "\n";
    return 1;
  }
  return 0;
}

// Worker processes hosting n vehicles, echo clients or idle clients, per_process
// each. Returns once every one has said "ready"; throws otherwise. Their
// destructor kills what is left by pid; end() ends them cleanly first.
class Workers {
 public:
  // Unit i connects to uris[i % uris.size()].
  Workers(const std::string& kind, const std::vector<std::string>& uris, std::size_t n, const FleetOptions& o,
          const std::string& prefix)
      : dir_("mission-fleet") {
    std::vector<std::string> env;
    std::string uri;
    for (const auto& u : uris) uri += (uri.empty() ? "" : ",") + u;
    for (std::size_t first = 0; first < n; first += o.per_process) {
      const std::size_t count = std::min(o.per_process, n - first);
      const std::string tag = kind + std::to_string(first);
      procs_.push_back(std::make_unique<mqtt_test::ChildProcess>(
          std::vector<std::string>{"/proc/self/exe", "--worker", kind, uri, std::to_string(first),
                                   std::to_string(count), std::to_string(o.edge_ms),
                                   std::to_string(o.state_qos), prefix},
          env, dir_.path(tag + ".out"), dir_.path(tag + ".err")));
    }
    const auto deadline = Clock::now() + 180s;
    for (auto& p : procs_) {
      while (p->out().find("ready") == std::string::npos) {
        if (!p->running() || Clock::now() > deadline)
          throw std::runtime_error("a " + kind + " worker did not get ready: " + p->err());
        std::this_thread::sleep_for(20ms);
      }
    }
  }
  Workers(const Workers&) = delete;
  Workers& operator=(const Workers&) = delete;

  // Closes their input (a clean end) and reaps them; true when all exited 0.
  bool end() {
    for (auto& p : procs_) p->close_stdin();
    bool ok = true;
    for (auto& p : procs_) {
      const auto status = p->wait(60s);
      if (!status || !WIFEXITED(*status) || WEXITSTATUS(*status) != 0) {
        std::cerr << "mission-fleet: a worker did not end cleanly: " << p->err() << "\n";
        ok = false;
      }
    }
    return ok;
  }

  double cpu_seconds() const {
    double sum = 0;
    for (const auto& p : procs_) sum += cpu_seconds_of(p->pid());
    return sum;
  }
  double rss_kib() const {
    double sum = 0;
    for (const auto& p : procs_) sum += rss_kib_of(p->pid());
    return sum;
  }
  // Summed over the processes: switches, CPU ns, threads.
  std::tuple<std::uint64_t, std::uint64_t, std::size_t> thread_times() const {
    std::uint64_t switches = 0, ns = 0;
    std::size_t threads = 0;
    for (const auto& p : procs_) {
      const ThreadTimes t = thread_times_of(std::to_string(p->pid()));
      switches += t.switches;
      ns += t.total_ns();
      threads += t.cpu_ns.size();
    }
    return {switches, ns, threads};
  }
  std::size_t count() const { return procs_.size(); }

 private:
  mqtt_test::ScratchDir dir_;
  std::vector<std::unique_ptr<mqtt_test::ChildProcess>> procs_;
};

// ---- idle cost ------------------------------------------------------------------

struct IdleRow {
  std::string what;
  std::size_t units = 0;
  double threads = 0;  // per unit, the worker's main thread left out
  double wakeups = 0;  // context switches per second per unit
  double cpu_us = 0;   // CPU microseconds per second per unit
  bool ended_ok = true;
};

// `units` of one kind connected and left alone: settled for 2 s, then measured for
// `seconds`.
IdleRow measure_idle(const std::string& kind, const std::string& what, const std::string& uri,
                     const FleetOptions& o) {
  IdleRow row;
  row.what = what;
  row.units = o.idle_units;
  Workers w(kind, {uri}, o.idle_units, o, kind == "vehicles" ? "" : "idle-" + kind);
  std::this_thread::sleep_for(2s);
  const auto [switches0, ns0, threads0] = w.thread_times();
  const auto t0 = Clock::now();
  std::this_thread::sleep_for(std::chrono::seconds(o.idle_seconds));
  const auto [switches1, ns1, threads1] = w.thread_times();
  const double secs = std::chrono::duration<double>(Clock::now() - t0).count();
  const auto units = static_cast<double>(o.idle_units);
  row.threads = static_cast<double>(threads1 - w.count()) / units;
  row.wakeups = static_cast<double>(switches1 - switches0) / secs / units;
  row.cpu_us = static_cast<double>(ns1 - ns0) / 1e3 / secs / units;
  row.ended_ok = w.end();
  return row;
}

// ---- a clustered broker ----------------------------------------------------------

// Aedes nodes over one Redis, started and stopped by the project's script
// (`SCRIPT N DIR` prints one address per node once all accept connections, writes
// their pids to DIR/nodes and Redis's to DIR/redis.pid; `SCRIPT stop DIR` stops each
// by its pid). Throws std::runtime_error with the script's output when it fails.
class Cluster {
 public:
  Cluster(const std::string& script, std::size_t nodes) : script_(script), dir_("mission-fleet-cluster") {
    mqtt_test::ChildProcess start({"/bin/bash", script_, std::to_string(nodes), dir_.path("cluster")}, {},
                                  dir_.path("start.out"), dir_.path("start.err"));
    start.close_stdin();
    const auto status = start.wait(120s);
    if (!status || !WIFEXITED(*status) || WEXITSTATUS(*status) != 0)
      throw std::runtime_error("the cluster did not start: " + start.err());
    std::istringstream out(start.out());
    for (std::string line; std::getline(out, line);)
      if (line.rfind("tcp://", 0) == 0) uris_.push_back(line);
    std::ifstream list(dir_.path("cluster/nodes"));
    long port = 0, pid = 0;
    while (list >> port >> pid) pids_.push_back(static_cast<pid_t>(pid));
    std::ifstream redis(dir_.path("cluster/redis.pid"));
    if (redis >> pid) pids_.push_back(static_cast<pid_t>(pid));
    if (uris_.size() != nodes)
      throw std::runtime_error("the cluster script named " + std::to_string(uris_.size()) + " nodes");
  }
  Cluster(const Cluster&) = delete;
  Cluster& operator=(const Cluster&) = delete;
  ~Cluster() {
    mqtt_test::ChildProcess stop({"/bin/bash", script_, "stop", dir_.path("cluster")}, {},
                                 dir_.path("stop.out"), dir_.path("stop.err"));
    stop.close_stdin();
    stop.wait(60s);
  }

  const std::vector<std::string>& uris() const { return uris_; }
  // The nodes' and Redis's.
  const std::vector<pid_t>& pids() const { return pids_; }

 private:
  std::string script_;
  mqtt_test::ScratchDir dir_;
  std::vector<std::string> uris_;
  std::vector<pid_t> pids_;
};

// ---- one run ------------------------------------------------------------------

struct Row {
  std::string config;
  std::size_t n = 0;
  std::size_t master_clients = 0;
  std::size_t orders_each = 0;
  double floor_closed_p50 = 0, floor_closed_p99 = 0;
  double floor_idle_p50 = 0, floor_idle_p99 = 0;
  std::size_t floor_lost = 0;
  double accept_p50 = 0, accept_p99 = 0;
  double update_p50 = 0, update_p99 = 0;
  double drive_p50 = 0, drive_p99 = 0;
  double cpu_per_vehicle = 0;  // s, the vehicles' worker processes over the run, per vehicle
  double master_cpu = 0;       // s, the master control's process over the run
  double master_busiest = 0;   // share of the run its busiest thread was on a CPU
  double broker_cpu = 0;       // s, all brokers of the configuration
  std::size_t brokers = 1;
  double rss_per_vehicle = 0;  // KiB, the vehicles' worker processes, per vehicle
  double msgs_per_s = 0;       // messages the master control sent and received, per s
  double seconds = 0;
  std::size_t states = 0;
  std::size_t orders_done = 0;
  std::size_t orders_expected = 0;
  std::size_t failures = 0;
};

// Waits until a message published on one broker arrives through the bridge.
void wait_for_bridge(const std::string& from, const std::string& to) {
  std::atomic<bool> arrived{false};
  fleet::MosqClient sub(to, "bridge-probe-sub",
                        [&](const std::string&, const char*, std::size_t) { arrived = true; });
  sub.subscribe({"uagv/probe"}, 1);
  fleet::MosqClient pub(from, "bridge-probe-pub", nullptr);
  const bool ok = wait_for(
      [&] {
        pub.publish("uagv/probe", "probe", 1);
        return arrived.load();
      },
      20s);
  if (!ok) throw std::runtime_error("the bridge did not carry a message within 20 s");
}

// Where a configuration's vehicles (and echo clients) and master clients connect.
struct Layout {
  std::string config;
  std::vector<std::string> vehicle_uris;  // vehicle (and echo client) i on vehicle_uris[i % size]
  std::vector<std::string> master_uris;   // master client j on master_uris[j % size] (any)
  // Which broker serves a vehicle's master client: any (master_uris), its own
  // (independent brokers), or another node than its own (a cluster, so that every
  // message crosses the cluster).
  enum class Placement { any, same, other } placement = Placement::any;
  std::vector<pid_t> broker_pids;  // for their CPU
};

std::size_t master_clients_for(std::size_t n, const FleetOptions& o) {
  if (o.master_clients > 0) return o.master_clients;
  return std::min<std::size_t>(8, (n + 249) / 250);
}

// The master's clients for n vehicles: their addresses and which one serves vehicle i.
struct MasterPlan {
  std::vector<std::string> uris;
  std::function<std::size_t(std::size_t)> client_of;
};
MasterPlan master_plan(const Layout& l, std::size_t n, const FleetOptions& o) {
  MasterPlan p;
  std::size_t m = master_clients_for(n, o);
  const std::size_t b = l.vehicle_uris.size();
  // With a placement, m is a multiple of b: client j % b == vehicle i % b.
  if (l.placement != Layout::Placement::any) m = b * ((m + b - 1) / b);
  p.client_of = [m](std::size_t i) { return i % m; };
  for (std::size_t j = 0; j < m; ++j) {
    switch (l.placement) {
      case Layout::Placement::any: p.uris.push_back(l.master_uris[j % l.master_uris.size()]); break;
      case Layout::Placement::same: p.uris.push_back(l.vehicle_uris[j % b]); break;
      case Layout::Placement::other: p.uris.push_back(l.vehicle_uris[(j + 1) % b]); break;
    }
  }
  return p;
}

double brokers_cpu(const Layout& l) {
  double sum = 0;
  for (pid_t pid : l.broker_pids) sum += cpu_seconds_of(pid);
  return sum;
}

Row run_once(const Layout& layout, std::size_t n, const FleetOptions& o) {
  const auto cycle = std::chrono::milliseconds(4 * o.edge_ms);
  const std::string tag = "[" + layout.config + " N=" + std::to_string(n) + "] ";
  const std::size_t orders = std::max(o.orders, (o.min_samples + n - 1) / n);
  const MasterPlan mp = master_plan(layout, n, o);
  Row row;
  row.config = layout.config;
  row.n = n;
  row.master_clients = mp.uris.size();
  row.orders_each = orders;
  row.orders_expected = n * orders;
  row.brokers = layout.broker_pids.size();

  {
    const std::string prefix = "floor/" + std::to_string(n);
    Workers echoes("echo", layout.vehicle_uris, n, o, prefix);
    std::cerr << tag << "floor: " << n << " echo clients in " << echoes.count() << " processes, " << orders
              << " chains of 3 pings each, " << cycle.count() << " ms idle before each" << std::endl;
    fleet::FloorPlan plan;
    plan.n = n;
    plan.rounds = orders;
    plan.chain = 3;  // order, update, instant action
    plan.idle = cycle;
    plan.client_uris = mp.uris;
    plan.client_of = mp.client_of;
    const double floor_broker0 = brokers_cpu(layout);
    const auto floor = fleet::run_floor_master(plan, prefix);
    if (o.floor_only) {
      row.broker_cpu = brokers_cpu(layout) - floor_broker0;
      row.seconds = floor.seconds;
      row.msgs_per_s = 2.0 * static_cast<double>(floor.sent) / floor.seconds;
    }
    row.floor_closed_p50 = percentile(floor.closed_ms, 50);
    row.floor_closed_p99 = percentile(floor.closed_ms, 99);
    row.floor_idle_p50 = percentile(floor.idle_ms, 50);
    row.floor_idle_p99 = percentile(floor.idle_ms, 99);
    row.floor_lost = floor.lost;
    if (!echoes.end()) ++row.failures;
  }
  if (o.floor_only) {
    row.orders_expected = 0;
    for (double* x :
         {&row.accept_p50, &row.accept_p99, &row.update_p50, &row.update_p99, &row.drive_p50, &row.drive_p99,
          &row.cpu_per_vehicle, &row.rss_per_vehicle, &row.master_cpu, &row.master_busiest})
      *x = std::nan("");
    return row;
  }

  std::vector<std::string> serials;
  for (std::size_t i = 0; i < n; ++i) serials.push_back(serial_of(i));
  Workers vehicles("vehicles", layout.vehicle_uris, n, o, "");
  std::cerr << tag << n << " vehicles connected in " << vehicles.count() << " processes" << std::endl;
  row.rss_per_vehicle = vehicles.rss_kib() / static_cast<double>(n);

  Master master(serials, mp.uris, mp.client_of, orders, o.state_qos, o.states_path);
  std::this_thread::sleep_for(200ms);  // the vehicles' first states go by

  const std::size_t msgs0 = [&] {
    const Tally t = master.tally();
    return t.sent + t.states_received;
  }();
  const double vehicles_cpu0 = vehicles.cpu_seconds();
  const double master_cpu0 = cpu_seconds_self();
  const ThreadTimes master_threads0 = thread_times_of("self");
  const double broker0 = brokers_cpu(layout);
  const auto start = Clock::now();

  // First orders spread evenly over one cycle; each later one follows its
  // vehicle's completed order.
  std::thread pacer([&] {
    for (std::size_t i = 0; i < n; ++i) {
      std::this_thread::sleep_until(start + cycle * static_cast<long>(i) / static_cast<long>(n));
      master.kick(i);
    }
  });
  const auto deadline = start + cycle * static_cast<long>(orders * 4 + 4) + 60s;
  auto next_progress = start + 1s;
  while (master.done() < row.orders_expected && Clock::now() < deadline) {
    std::this_thread::sleep_for(20ms);
    if (Clock::now() >= next_progress) {
      next_progress += 1s;
      const Tally t = master.tally();
      std::size_t failures = 0;
      for (const auto& f : t.failures) failures += f.second;
      std::cerr << tag << t.orders_done << "/" << row.orders_expected << " orders done, " << t.states_received
                << " states checked, " << failures << " failures" << std::endl;
    }
  }
  pacer.join();
  row.seconds = std::chrono::duration<double>(Clock::now() - start).count();
  row.cpu_per_vehicle = (vehicles.cpu_seconds() - vehicles_cpu0) / static_cast<double>(n);
  row.master_cpu = cpu_seconds_self() - master_cpu0;
  row.master_busiest = busiest_thread_seconds(master_threads0, thread_times_of("self")) / row.seconds;
  row.broker_cpu = brokers_cpu(layout) - broker0;

  const Tally t = master.tally();
  row.msgs_per_s = static_cast<double>(t.sent + t.states_received - msgs0) / row.seconds;
  row.accept_p50 = percentile(t.accept_ms, 50);
  row.accept_p99 = percentile(t.accept_ms, 99);
  row.update_p50 = percentile(t.update_ms, 50);
  row.update_p99 = percentile(t.update_ms, 99);
  row.drive_p50 = percentile(t.drive_ms, 50);
  row.drive_p99 = percentile(t.drive_ms, 99);
  row.states = t.states_received;
  row.orders_done = t.orders_done;
  for (const auto& f : t.failures) row.failures += f.second;
  for (const auto& e : t.examples) std::cerr << tag << "check failed: " << e << std::endl;

  if (!vehicles.end()) ++row.failures;
  return row;
}

// ---- the report ---------------------------------------------------------------

std::string fmt(double x, int digits = 1) {
  if (!std::isfinite(x)) return "-";
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.*f", digits, x);
  return buf;
}

// "a / b" with " **missed**" when a target applies and either ratio is above it.
std::string ratio_cell(double p50, double floor50, double p99, double floor99, bool applies,
                       std::size_t& missed) {
  const double r50 = p50 / floor50, r99 = p99 / floor99;
  std::string cell = fmt(r50, 2) + " / " + fmt(r99, 2);
  if (!applies || !std::isfinite(r50) || !std::isfinite(r99)) return cell;
  if (!(r50 <= kTargetRatio && r99 <= kTargetRatio)) {
    ++missed;
    return cell + " **missed**";
  }
  return cell + " met";
}

bool parse_sizes(const std::string& text, std::vector<std::size_t>& out) {
  out.clear();
  std::istringstream in(text);
  std::string item;
  while (std::getline(in, item, ',')) {
    char* end = nullptr;
    const unsigned long n = std::strtoul(item.c_str(), &end, 10);
    if (item.empty() || *end != '\0' || n == 0 || n > 100000) return false;
    out.push_back(n);
  }
  return !out.empty();
}

bool parse_long(const std::string& text, long min, long max, long& out) {
  char* end = nullptr;
  const long n = std::strtol(text.c_str(), &end, 10);
  if (text.empty() || *end != '\0' || n < min || n > max) return false;
  out = n;
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1 && std::string(argv[1]) == "--worker") return worker_main(argc, argv);
  FleetOptions o;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--help" || arg == "-h") {
      std::cout << kUsage;
      return 0;
    }
    if (i + 1 >= argc) {
      std::cerr << "mission-fleet: " << arg << " needs a value (or is unknown)\n" << kUsage;
      return 2;
    }
    const std::string value = argv[++i];
    long n = 0;
    bool ok = true;
    if (arg == "--vehicles") {
      ok = parse_sizes(value, o.sizes);
    } else if (arg == "--orders") {
      ok = parse_long(value, 1, 1000, n);
      o.orders = static_cast<std::size_t>(n);
    } else if (arg == "--min-samples") {
      ok = parse_long(value, 1, 100000, n);
      o.min_samples = static_cast<std::size_t>(n);
    } else if (arg == "--edge-ms") {
      ok = parse_long(value, 1, 60000, o.edge_ms);
    } else if (arg == "--state-qos") {
      ok = parse_long(value, 0, 1, n);
      o.state_qos = static_cast<int>(n);
    } else if (arg == "--config") {
      o.configs.clear();
      std::istringstream in(value == "both" ? std::string("single,bridged") : value);
      std::string c;
      while (ok && std::getline(in, c, ',')) {
        ok = c == "single" || c == "bridged" || c == "sharded" || c == "cluster";
        o.configs.push_back(c);
      }
      ok = ok && !o.configs.empty();
    } else if (arg == "--cluster-script") {
      o.cluster_script = value;
    } else if (arg == "--cluster-nodes") {
      ok = parse_long(value, 1, 9, n);
      o.cluster_nodes = static_cast<std::size_t>(n);
    } else if (arg == "--cluster-max-n") {
      ok = parse_long(value, 1, 100000, n);
      o.cluster_max_n = static_cast<std::size_t>(n);
    } else if (arg == "--shards") {
      ok = parse_long(value, 2, 64, n);
      o.shards = static_cast<std::size_t>(n);
    } else if (arg == "--per-process") {
      ok = parse_long(value, 1, 10000, n);
      o.per_process = static_cast<std::size_t>(n);
    } else if (arg == "--master-clients") {
      ok = parse_long(value, 0, 64, n);
      o.master_clients = static_cast<std::size_t>(n);
    } else if (arg == "--idle-seconds") {
      ok = parse_long(value, 0, 3600, o.idle_seconds);
    } else if (arg == "--idle-units") {
      ok = parse_long(value, 1, 10000, n);
      o.idle_units = static_cast<std::size_t>(n);
    } else if (arg == "--floor-only") {
      ok = value == "yes" || value == "no";
      o.floor_only = value == "yes";
    } else if (arg == "--data") {
      o.data_path = value;
    } else if (arg == "--states") {
      o.states_path = value;
    } else {
      std::cerr << "mission-fleet: unknown option " << arg << "\n" << kUsage;
      return 2;
    }
    if (!ok) {
      std::cerr << "mission-fleet: bad value for " << arg << ": " << value << "\n" << kUsage;
      return 2;
    }
  }

  // Every vehicle, echo client and broker connection is a descriptor.
  rlimit files{};
  if (getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur < files.rlim_max) {
    files.rlim_cur = files.rlim_max;
    setrlimit(RLIMIT_NOFILE, &files);
  }
  getrlimit(RLIMIT_NOFILE, &files);
  const std::size_t biggest = *std::max_element(o.sizes.begin(), o.sizes.end());
  if (files.rlim_cur < biggest + 64) {  // the broker holds one per vehicle
    std::cerr << "mission-fleet: ulimit -n is " << files.rlim_cur << ", N = " << biggest << " needs at least "
              << biggest + 64 << "\n";
    return 2;
  }
  if (!o.states_path.empty()) std::ofstream(o.states_path, std::ios::trunc);

  std::vector<Row> rows;
  std::vector<IdleRow> idle;
  std::vector<std::string> notes;  // configurations and sizes not run, and why
  bool all_ran = true;
  // One size; one that cannot run (a worker that cannot start its threads, say) is
  // noted, and the others still run.
  const auto run_size = [&](const Layout& layout, std::size_t n) {
    try {
      rows.push_back(run_once(layout, n, o));
    } catch (const std::exception& e) {
      all_ran = false;
      notes.push_back(layout.config + " N = " + std::to_string(n) + " not run: " + e.what());
      std::cerr << "mission-fleet: " << notes.back() << std::endl;
    }
  };
  try {
    if (o.idle_seconds > 0) {
      mqtt_test::MosquittoBroker broker;
      broker.start();
      std::cerr << "[idle] " << o.idle_units << " of each, " << o.idle_seconds << " s" << std::endl;
      idle.push_back(measure_idle("vehicles", "idle vehicle (Vehicle, simulated driver, its MQTT client)",
                                  broker.uri(), o));
      idle.push_back(measure_idle("client", "idle client (the vehicle's MQTT client alone, subscribed)",
                                  broker.uri(), o));
      idle.push_back(measure_idle("echo", "idle bare libmosquitto client (floor echo)", broker.uri(), o));
    }
    for (const std::string& config : o.configs) {
      // single: vehicles and master control on one broker. bridged: the master
      // control's broker carries a bridge to the vehicles' one, every topic both
      // ways. sharded: vehicles split by worker process over independent brokers,
      // each served by master clients of its own.
      std::vector<std::unique_ptr<mqtt_test::MosquittoBroker>> brokers;
      Layout layout;
      layout.config = config;
      if (config == "cluster") {
        // cluster: vehicles, echo clients and master clients spread over the nodes,
        // a vehicle's master client mostly on another node than the vehicle.
        std::unique_ptr<Cluster> cluster;
        try {
          cluster = std::make_unique<Cluster>(o.cluster_script, o.cluster_nodes);
        } catch (const std::exception& e) {
          notes.push_back("cluster configuration not run: " + std::string(e.what()));
          std::cerr << "mission-fleet: " << notes.back() << std::endl;
          continue;
        }
        layout.vehicle_uris = cluster->uris();
        layout.master_uris = cluster->uris();
        layout.broker_pids = cluster->pids();
        layout.placement = Layout::Placement::other;
        for (std::size_t n : o.sizes) {
          if (n <= o.cluster_max_n) run_size(layout, n);
        }
        continue;
      }
      const std::size_t count = config == "sharded" ? o.shards : 1;
      for (std::size_t b = 0; b < count; ++b) {
        brokers.push_back(std::make_unique<mqtt_test::MosquittoBroker>());
        brokers.back()->start();
        layout.vehicle_uris.push_back(brokers.back()->uri());
      }
      layout.master_uris = layout.vehicle_uris;
      if (config == "sharded") layout.placement = Layout::Placement::same;
      if (config == "bridged") {
        brokers.push_back(std::make_unique<mqtt_test::MosquittoBroker>(
            mqtt_test::MosquittoBroker::bridge_to(*brokers.front(), {"uagv/#", "floor/#"}, "fleet")));
        brokers.back()->start();
        layout.master_uris = {brokers.back()->uri()};
        wait_for_bridge(brokers.back()->uri(), brokers.front()->uri());
      }
      for (const auto& b : brokers) layout.broker_pids.push_back(b->pid());
      for (std::size_t n : o.sizes) run_size(layout, n);
    }
  } catch (const std::exception& e) {
    std::cerr << "mission-fleet: " << e.what() << "\n";
    return 1;
  }

  std::size_t missed = 0;
  std::cout << "Latency, ms. Ratios are to the floor measured in the same run: accepted to the idle-link\n"
               "floor, update to the closed-loop floor. Target: ratio <= "
            << fmt(kTargetRatio, 1) << " at p50 and p99 up to N = " << kTargetMaxN
            << "; accepted -> driving p99 <= " << fmt(kTargetDriveMs, 1) << " ms at N = 1.\n\n"
            << "| configuration | N | master clients | floor closed p50 / p99 | floor idle p50 / p99"
               " | accepted p50 / p99 | accepted / idle floor | update p50 / p99 | update / closed floor"
               " | accepted → driving p50 / p99 | orders |\n"
            << "|---|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|\n";
  bool ok = true;
  for (const Row& r : rows) {
    const bool applies = r.n <= kTargetMaxN;
    std::string drive = fmt(r.drive_p50, 2) + " / " + fmt(r.drive_p99, 2);
    if (r.n == 1 && std::isfinite(r.drive_p99)) {
      const bool met = r.drive_p99 <= kTargetDriveMs;
      if (!met) ++missed;
      drive += met ? " met" : " **missed**";
    }
    std::cout << "| " << r.config << " | " << r.n << " | " << r.master_clients << " | "
              << fmt(r.floor_closed_p50, 2) << " / " << fmt(r.floor_closed_p99, 2) << " | "
              << fmt(r.floor_idle_p50, 2) << " / " << fmt(r.floor_idle_p99, 2) << " | "
              << fmt(r.accept_p50, 2) << " / " << fmt(r.accept_p99, 2) << " | "
              << ratio_cell(r.accept_p50, r.floor_idle_p50, r.accept_p99, r.floor_idle_p99, applies, missed)
              << " | " << fmt(r.update_p50, 2) << " / " << fmt(r.update_p99, 2) << " | "
              << ratio_cell(r.update_p50, r.floor_closed_p50, r.update_p99, r.floor_closed_p99, applies,
                            missed)
              << " | " << drive << " | " << r.orders_expected << " |\n";
    ok = ok && r.failures == 0 && r.floor_lost == 0 && r.orders_done == r.orders_expected;
  }
  std::cout
      << "\nLoad.\n\n"
      << "| configuration | N | vehicle CPU s each | vehicle RSS KiB each | master CPU s | broker CPU s"
         " | master busiest thread % | broker busy % | master msgs/s | run s | states checked | orders done"
         " | floor lost | failures |\n"
      << "|---|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|\n";
  for (const Row& r : rows) {
    std::cout << "| " << r.config << " | " << r.n << " | " << fmt(r.cpu_per_vehicle, 3) << " | "
              << fmt(r.rss_per_vehicle, 0) << " | " << fmt(r.master_cpu, 2) << " | " << fmt(r.broker_cpu, 2)
              << " | " << fmt(100 * r.master_busiest, 0) << " | "
              << fmt(100 * r.broker_cpu / r.seconds / static_cast<double>(r.brokers), 0) << " | "
              << fmt(r.msgs_per_s, 0) << " | " << fmt(r.seconds, 1) << " | " << r.states << " | "
              << r.orders_done << "/" << r.orders_expected << " | " << r.floor_lost << " | " << r.failures
              << " |\n";
  }
  if (!idle.empty()) {
    const double client_cpu = idle.size() > 1 ? idle[1].cpu_us : std::nan("");
    std::cout << "\nIdle, per unit, " << o.idle_units << " units, " << o.idle_seconds
              << " s. Target for the vehicle: <= " << fmt(kTargetIdleWakeups, 1)
              << " wake-up/s and CPU <= " << fmt(kTargetIdleCpuRatio, 1) << " x the idle client.\n\n"
              << "| what | threads each | wake-ups/s each | CPU µs/s each | CPU / idle client | target |\n"
              << "|---|---:|---:|---:|---:|---|\n";
    for (std::size_t i = 0; i < idle.size(); ++i) {
      const IdleRow& r = idle[i];
      std::string target = "-";
      if (i == 0) {
        const bool met = r.wakeups <= kTargetIdleWakeups && r.cpu_us <= kTargetIdleCpuRatio * client_cpu;
        if (!met) ++missed;
        target = met ? "met" : "**missed**";
      }
      std::cout << "| " << r.what << " | " << fmt(r.threads, 2) << " | " << fmt(r.wakeups, 2) << " | "
                << fmt(r.cpu_us, 1) << " | " << fmt(r.cpu_us / client_cpu, 2) << " | " << target << " |\n";
      ok = ok && r.ended_ok;
    }
  }
  if (!o.data_path.empty()) {
    std::ofstream data(o.data_path, std::ios::app);
    for (const Row& r : rows) {
      data << r.config << ' ' << r.n << ' ' << r.floor_closed_p50 << ' ' << r.floor_closed_p99 << ' '
           << r.floor_idle_p50 << ' ' << r.floor_idle_p99 << ' ' << r.accept_p50 << ' ' << r.accept_p99 << ' '
           << r.update_p50 << ' ' << r.update_p99 << ' ' << r.drive_p50 << ' ' << r.drive_p99 << '\n';
    }
  }
  for (const auto& note : notes) std::cout << "\n" << note << "\n";
  std::cout << "\nEach order: order, update, stateRequest; at least " << o.orders << " per vehicle and "
            << o.min_samples << " in all; " << o.edge_ms << " ms per edge, state QoS " << o.state_qos << ", "
            << o.per_process << " vehicles per worker process, " << std::thread::hardware_concurrency()
            << " hardware threads, load average at the end " <<
      [] {
        std::ifstream in("/proc/loadavg");
        std::string a, b, c;
        in >> a >> b >> c;
        return a + " " + b + " " + c;
      }()
            << ". Targets missed: " << missed << ".\n";
  if (missed > 0) std::cerr << "mission-fleet: " << missed << " target(s) missed (flagged in the tables)\n";
  return ok && all_ran ? 0 : 1;
}
