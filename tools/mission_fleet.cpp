// mission-fleet: N vehicles on one machine, each a full Vehicle with its simulated
// driver and its own MQTT client, and a master control that sends every vehicle
// orders, order updates and instant actions and checks every state it gets back.
// Beside it, at the same N and on the same broker, the floor: a bare Paho
// publish-to-subscriber round trip. Brokers are Mosquitto processes it starts on
// 127.0.0.1 (one, or two joined by Mosquitto's bridge). Results on stdout (a
// Markdown table), a progress line per second on stderr.

#include <poll.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "child_process.hpp"
#include "fleet_floor.hpp"
#include "mission_adapters/mqtt/client.hpp"
#include "mission_adapters/vda5050/codec.hpp"
#include "mission_adapters/vda5050/simulated_driver.hpp"
#include "mission_adapters/vda5050/vehicle.hpp"
#include "mosquitto_broker.hpp"
#include "mqtt_link.hpp"
#include "mqtt_test_support.hpp"

namespace {

namespace v = mission_adapters::vda5050;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr const char* kManufacturer = "fleet";
constexpr const char* kInterface = "uagv";

struct FleetOptions {
  std::vector<std::size_t> sizes{1, 10, 100, 1000};
  std::size_t orders = 3;  // per vehicle
  long edge_ms = 250;
  bool single = true;
  bool bridged = true;
  int state_qos = 0;
  std::size_t per_process = 100;  // vehicles (or echo clients) per worker process
  std::string data_path;          // gnuplot rows
  std::string states_path;        // every state received, one per line
};

const char* const kUsage =
    "usage: mission-fleet [--vehicles N[,N...]] [--orders K] [--edge-ms MS] [--state-qos 0|1]\n"
    "                     [--config single|bridged|both] [--per-process K] [--data FILE] [--states FILE]\n"
    "Runs N simulated vehicles (each a Vehicle with its own MQTT client) and a master control\n"
    "on local Mosquitto brokers it starts itself, and prints a Markdown table of the figures.\n"
    "  --vehicles   fleet sizes, one run each (default 1,10,100,1000)\n"
    "  --orders     orders per vehicle, each with one update and one instant action (default 3)\n"
    "  --edge-ms    time the simulated driver takes per edge (default 250)\n"
    "  --state-qos  QoS of the vehicles' state messages (default 0)\n"
    "  --config     one broker, two bridged brokers, or both (default both)\n"
    "  --per-process  vehicles (and floor echo clients) per worker process (default 100)\n"
    "  --data       append one line per run for gnuplot\n"
    "  --states     write every state received, one {\"topic\": \"state\", \"payload\": ...} line each\n"
    "Exit status: 0 all checks passed, 1 a check failed or something was lost, 2 bad usage.\n";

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
  std::optional<std::size_t> last_pos;
  bool request_finished = false;
  std::uint32_t last_header = 0;
  bool seen_state = false;
  std::uint32_t order_header = 0;
  std::uint32_t actions_header = 0;
  std::size_t states = 0;
};

// Sends each vehicle its orders and checks every state.
// fleet_mutex_ guards tracks_, tally_ and the states file.
class Master {
 public:
  Master(std::vector<std::string> serials, std::size_t orders, std::string states_path) : orders_(orders) {
    for (auto& s : serials) {
      index_[s] = tracks_.size();
      Track t;
      t.serial = std::move(s);
      tracks_.push_back(std::move(t));
    }
    if (!states_path.empty()) states_.open(states_path, std::ios::app);
  }
  Master(const Master&) = delete;
  Master& operator=(const Master&) = delete;

  void set_client(mission_adapters::mqtt::Client* c) { client_ = c; }

  // The first order of vehicle i. Called from the pacing thread.
  void kick(std::size_t i) {
    std::vector<Outgoing> out;
    {
      std::lock_guard<std::mutex> lock(fleet_mutex_);
      send_order_locked(tracks_[i], false, out);
    }
    send(out);
  }

  // Paho's thread: one message from a vehicle.
  void on_message(const std::string& topic, std::string payload) {
    // uagv/v2/<manufacturer>/<serial>/<topic>
    const auto last = topic.rfind('/');
    if (last == std::string::npos || last == 0) return;
    const auto before = topic.rfind('/', last - 1);
    if (before == std::string::npos) return;
    const std::string serial = topic.substr(before + 1, last - before - 1);
    if (topic.compare(last + 1, std::string::npos, "state") != 0) return;
    std::vector<Outgoing> out;
    {
      std::lock_guard<std::mutex> lock(fleet_mutex_);
      ++tally_.states_received;
      if (states_.is_open()) states_ << "{\"topic\":\"state\",\"payload\":" << payload << "}\n";
      const auto it = index_.find(serial);
      if (it == index_.end()) {
        fail_locked("state from an unknown vehicle " + serial);
        return;
      }
      check_locked(tracks_[it->second], payload, out);
    }
    send(out);
  }

  std::size_t done() const {
    std::lock_guard<std::mutex> lock(fleet_mutex_);
    return tally_.orders_done;
  }

  // Everything the report needs, copied under the lock.
  struct Report {
    std::vector<double> accept_ms;
    std::vector<double> update_ms;
    std::map<std::string, std::size_t> failures;
    std::vector<std::string> examples;
    std::size_t states_received = 0;
    std::size_t orders_done = 0;
    std::size_t sent = 0;
  };
  Report report() const {
    std::lock_guard<std::mutex> lock(fleet_mutex_);
    return tally_;
  }

 private:
  void send(std::vector<Outgoing>& out) {
    for (auto& m : out) {
      if (!client_->publish(m.topic, std::move(m.payload), 1, false)) {
        std::lock_guard<std::mutex> lock(fleet_mutex_);
        fail_locked("master control could not publish on " + m.topic);
      }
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

    const double ms = std::chrono::duration<double, std::milli>(Clock::now() - t.sent_at).count();
    if (t.phase == Track::Phase::order_sent) {
      if (s.orderUpdateId != 0) fail_locked("orderUpdateId: " + who + " " + std::to_string(s.orderUpdateId));
      tally_.accept_ms.push_back(ms);
      t.request_finished = false;
      send_order_locked(t, true, out);
      return;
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
  mission_adapters::mqtt::Client* client_ = nullptr;
  std::map<std::string, std::size_t> index_;

  mutable std::mutex fleet_mutex_;
  std::vector<Track> tracks_;
  Report tally_;
  std::ofstream states_;
};

// ---- one vehicle --------------------------------------------------------------

struct SimVehicle {
  v::SimulatedDriver driver;
  mqtt_link::VehicleLink link;
  v::Vehicle vehicle;

  SimVehicle(const std::string& uri, const std::string& serial, const FleetOptions& o)
      : driver(std::chrono::milliseconds(o.edge_ms)),
        link(link_options(uri, serial, o)),
        vehicle(config(serial), driver, link.sink()) {}

  static mqtt_link::LinkOptions link_options(const std::string& uri, const std::string& serial,
                                             const FleetOptions& o) {
    mqtt_link::LinkOptions l;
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

// `mission-fleet --worker vehicles|echo URI FIRST COUNT EDGE_MS STATE_QOS PREFIX`:
// hosts COUNT vehicles (serials v0000 ...) or floor echo clients from FIRST, prints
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

int worker_main(int argc, char** argv) {
  if (argc != 9) return 2;
  const std::string kind = argv[2];
  const std::string uri = argv[3];
  const std::size_t first = std::strtoul(argv[4], nullptr, 10);
  const std::size_t count = std::strtoul(argv[5], nullptr, 10);
  FleetOptions o;
  o.edge_ms = std::strtol(argv[6], nullptr, 10);
  o.state_qos = static_cast<int>(std::strtol(argv[7], nullptr, 10));
  const std::string prefix = argv[8];
  try {
    if (kind == "echo") {
      fleet::EchoSet echoes(uri, prefix, first, count);
      std::cout << "ready" << std::endl;
      wait_for_end_of_input();
      return 0;
    }
    std::vector<std::unique_ptr<SimVehicle>> fleet;
    for (std::size_t i = first; i < first + count; ++i) {
      fleet.push_back(std::make_unique<SimVehicle>(uri, serial_of(i), o));
      fleet.back()->vehicle.start();
      fleet.back()->link.attach(fleet.back()->vehicle);
    }
    const auto deadline = Clock::now() + 120s;
    while (!std::all_of(fleet.begin(), fleet.end(), [](const auto& f) { return f->link.connected(); })) {
      if (Clock::now() > deadline) {
        std::cerr << "mission-fleet worker: not every vehicle connected within 120 s\n";
        return 1;
      }
      std::this_thread::sleep_for(10ms);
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

// Worker processes hosting n vehicles or echo clients, per_process each. Returns
// once every one has said "ready"; throws otherwise. Their destructor kills
// what is left by pid; end_workers() ends them cleanly first.
class Workers {
 public:
  Workers(const std::string& kind, const std::string& uri, std::size_t n, const FleetOptions& o,
          const std::string& prefix)
      : dir_("mission-fleet") {
    std::vector<std::string> env;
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
  std::size_t count() const { return procs_.size(); }

 private:
  mqtt_test::ScratchDir dir_;
  std::vector<std::unique_ptr<mqtt_test::ChildProcess>> procs_;
};

// ---- one run ------------------------------------------------------------------

struct Row {
  std::string config;
  std::size_t n = 0;
  double floor_p50 = 0, floor_p99 = 0;
  std::size_t floor_lost = 0;
  double accept_p50 = 0, accept_p99 = 0;
  double update_p50 = 0, update_p99 = 0;
  double cpu_per_vehicle = 0;  // s, the vehicles' worker processes over the run, per vehicle
  double master_cpu = 0;       // s, the master control's process over the run
  double broker_cpu = 0;       // s, all brokers of the configuration
  double rss_per_vehicle = 0;  // KiB, the vehicles' worker processes, per vehicle
  double msgs_per_s = 0;       // messages the master control sent and received, per s
  double seconds = 0;
  std::size_t states = 0;
  std::size_t orders_done = 0;
  std::size_t orders_expected = 0;
  std::size_t failures = 0;
};

bool wait_for(const std::function<bool()>& pred, std::chrono::milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  while (!pred()) {
    if (Clock::now() > deadline) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

// Waits until a message published on one broker arrives through the bridge.
void wait_for_bridge(const std::string& from, const std::string& to) {
  std::atomic<bool> arrived{false};
  mission_adapters::mqtt::Options so;
  so.server_uri = to;
  so.client_id = "bridge-probe-sub";
  so.subscriptions = {"uagv/probe"};
  mission_adapters::mqtt::Client sub(so, nullptr, [&](const std::string&, std::string) { arrived = true; });
  sub.start();
  mission_adapters::mqtt::Options po;
  po.server_uri = from;
  po.client_id = "bridge-probe-pub";
  mission_adapters::mqtt::Client pub(po, nullptr, nullptr);
  pub.start();
  const bool ok = wait_for(
      [&] {
        if (sub.connected()) pub.publish("uagv/probe", "probe", 1, false);
        return arrived.load();
      },
      20s);
  if (!ok) throw std::runtime_error("the bridge did not carry a message within 20 s");
}

Row run_once(const std::string& config, std::size_t n, const FleetOptions& o,
             const std::vector<mqtt_test::MosquittoBroker*>& brokers) {
  const std::string vehicle_uri = brokers.front()->uri();
  const std::string master_uri = brokers.back()->uri();
  const auto cycle = std::chrono::milliseconds(4 * o.edge_ms);
  const std::string tag = "[" + config + " N=" + std::to_string(n) + "] ";
  Row row;
  row.config = config;
  row.n = n;
  row.orders_expected = n * o.orders;

  {
    const std::string prefix = "floor/" + std::to_string(n);
    Workers echoes("echo", vehicle_uri, n, o, prefix);
    std::cerr << tag << "floor: " << n << " echo clients in " << echoes.count() << " processes, " << o.orders
              << " rounds of one ping each per " << cycle.count() << " ms" << std::endl;
    const auto floor = fleet::run_floor_master(master_uri, n, o.orders, cycle, prefix);
    row.floor_p50 = percentile(floor.rtt_ms, 50);
    row.floor_p99 = percentile(floor.rtt_ms, 99);
    row.floor_lost = floor.lost;
    if (!echoes.end()) ++row.failures;
  }

  std::vector<std::string> serials;
  for (std::size_t i = 0; i < n; ++i) serials.push_back(serial_of(i));
  Workers vehicles("vehicles", vehicle_uri, n, o, "");
  std::cerr << tag << n << " vehicles connected in " << vehicles.count() << " processes" << std::endl;
  row.rss_per_vehicle = vehicles.rss_kib() / static_cast<double>(n);

  Master master(serials, o.orders, o.states_path);
  mission_adapters::mqtt::Options mo;
  mo.server_uri = master_uri;
  mo.client_id = "master-control";
  mo.subscriptions = {std::string(kInterface) + "/v2/" + kManufacturer + "/+/state"};
  mo.max_in_flight = 65536;
  mission_adapters::mqtt::Client master_client(
      mo, nullptr, [&](const std::string& t, std::string p) { master.on_message(t, std::move(p)); });
  master.set_client(&master_client);
  master_client.start();
  if (!wait_for([&] { return master_client.connected(); }, 20s))
    throw std::runtime_error("master did not connect");
  std::this_thread::sleep_for(200ms);  // the retained and first states of the vehicles go by

  auto through = [&] {
    const auto st = master_client.stats();
    return st.published + st.received;
  };
  const std::uint64_t msgs0 = through();
  const double vehicles_cpu0 = vehicles.cpu_seconds();
  const double master_cpu0 = cpu_seconds_self();
  double broker0 = 0;
  for (auto* b : brokers) broker0 += cpu_seconds_of(b->pid());
  const auto start = Clock::now();

  // First orders spread evenly over one cycle; each later one follows its
  // vehicle's completed order.
  std::thread pacer([&] {
    for (std::size_t i = 0; i < n; ++i) {
      std::this_thread::sleep_until(start + cycle * static_cast<long>(i) / static_cast<long>(n));
      master.kick(i);
    }
  });
  const auto deadline = start + cycle * static_cast<long>(o.orders * 4 + 4) + 60s;
  auto next_progress = start + 1s;
  while (master.done() < row.orders_expected && Clock::now() < deadline) {
    std::this_thread::sleep_for(20ms);
    if (Clock::now() >= next_progress) {
      next_progress += 1s;
      const auto r = master.report();
      std::size_t failures = 0;
      for (const auto& f : r.failures) failures += f.second;
      std::cerr << tag << r.orders_done << "/" << row.orders_expected << " orders done, " << r.states_received
                << " states checked, " << failures << " failures" << std::endl;
    }
  }
  pacer.join();
  row.seconds = std::chrono::duration<double>(Clock::now() - start).count();
  row.cpu_per_vehicle = (vehicles.cpu_seconds() - vehicles_cpu0) / static_cast<double>(n);
  row.master_cpu = cpu_seconds_self() - master_cpu0;
  for (auto* b : brokers) row.broker_cpu += cpu_seconds_of(b->pid());
  row.broker_cpu -= broker0;
  row.msgs_per_s = static_cast<double>(through() - msgs0) / row.seconds;

  const auto r = master.report();
  row.accept_p50 = percentile(r.accept_ms, 50);
  row.accept_p99 = percentile(r.accept_ms, 99);
  row.update_p50 = percentile(r.update_ms, 50);
  row.update_p99 = percentile(r.update_ms, 99);
  row.states = r.states_received;
  row.orders_done = r.orders_done;
  for (const auto& f : r.failures) row.failures += f.second;
  for (const auto& e : r.examples) std::cerr << tag << "check failed: " << e << std::endl;

  master_client.stop();
  if (!vehicles.end()) ++row.failures;
  return row;
}

std::string fmt(double x, int digits = 1) {
  if (std::isnan(x)) return "-";
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.*f", digits, x);
  return buf;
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
    } else if (arg == "--edge-ms") {
      ok = parse_long(value, 1, 60000, o.edge_ms);
    } else if (arg == "--state-qos") {
      ok = parse_long(value, 0, 1, n);
      o.state_qos = static_cast<int>(n);
    } else if (arg == "--config") {
      ok = value == "single" || value == "bridged" || value == "both";
      o.single = value != "bridged";
      o.bridged = value != "single";
    } else if (arg == "--per-process") {
      ok = parse_long(value, 1, 10000, n);
      o.per_process = static_cast<std::size_t>(n);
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
  if (files.rlim_cur < 2 * biggest + 64) {
    std::cerr << "mission-fleet: ulimit -n is " << files.rlim_cur << ", N = " << biggest << " needs at least "
              << 2 * biggest + 64 << "\n";
    return 2;
  }
  if (!o.states_path.empty()) std::ofstream(o.states_path, std::ios::trunc);

  std::vector<Row> rows;
  try {
    for (const char* config : {"single", "bridged"}) {
      const bool bridged = std::string(config) == "bridged";
      if ((bridged && !o.bridged) || (!bridged && !o.single)) continue;
      // The vehicles' broker first; with a bridge, the master control's broker
      // carries the bridge to it, every topic both ways.
      mqtt_test::MosquittoBroker vehicles_broker;
      vehicles_broker.start();
      std::unique_ptr<mqtt_test::MosquittoBroker> master_broker;
      std::vector<mqtt_test::MosquittoBroker*> brokers{&vehicles_broker};
      if (bridged) {
        master_broker = std::make_unique<mqtt_test::MosquittoBroker>(
            mqtt_test::MosquittoBroker::bridge_to(vehicles_broker, {"uagv/#", "floor/#"}, "fleet"));
        master_broker->start();
        brokers.push_back(master_broker.get());
        wait_for_bridge(master_broker->uri(), vehicles_broker.uri());
      }
      for (std::size_t n : o.sizes) rows.push_back(run_once(config, n, o, brokers));
    }
  } catch (const std::exception& e) {
    std::cerr << "mission-fleet: " << e.what() << "\n";
    return 1;
  }

  std::cout
      << "| configuration | N | floor p50 / p99 ms | accepted p50 / p99 ms | target p99 ms"
         " | update p50 / p99 ms | vehicle CPU s each | vehicle RSS KiB each | master CPU s | broker CPU s"
         " | master msgs/s | run s | states checked | orders done | failures |\n"
      << "|---|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|\n";
  bool ok = true;
  for (const Row& r : rows) {
    std::cout << "| " << r.config << " | " << r.n << " | " << fmt(r.floor_p50) << " / " << fmt(r.floor_p99)
              << " | " << fmt(r.accept_p50) << " / " << fmt(r.accept_p99) << " | "
              << fmt(2 * r.floor_p99 + 50) << " | " << fmt(r.update_p50) << " / " << fmt(r.update_p99)
              << " | " << fmt(r.cpu_per_vehicle, 3) << " | " << fmt(r.rss_per_vehicle, 0) << " | "
              << fmt(r.master_cpu, 2) << " | " << fmt(r.broker_cpu, 2) << " | " << fmt(r.msgs_per_s, 0)
              << " | " << fmt(r.seconds, 1) << " | " << r.states << " | " << r.orders_done << "/"
              << r.orders_expected << " | " << r.failures + r.floor_lost << " |\n";
    ok = ok && r.failures == 0 && r.floor_lost == 0 && r.orders_done == r.orders_expected;
  }
  if (!o.data_path.empty()) {
    std::ofstream data(o.data_path, std::ios::app);
    for (const Row& r : rows) {
      data << r.config << ' ' << r.n << ' ' << r.floor_p50 << ' ' << r.floor_p99 << ' ' << r.accept_p50 << ' '
           << r.accept_p99 << ' ' << (2 * r.floor_p99 + 50) << '\n';
    }
  }
  std::cout << "\n"
            << o.orders << " orders per vehicle (each: order, update, stateRequest), " << o.edge_ms
            << " ms per edge, state QoS " << o.state_qos << ", " << o.per_process
            << " vehicles per worker process, " << std::thread::hardware_concurrency()
            << " hardware threads.\n";
  return ok ? 0 : 1;
}
