#pragma once
// One mission-fleet run: the floor, then N vehicles and the master control on one
// broker layout, and what it measured.

#include <atomic>
#include <chrono>
#include <cmath>
#include <functional>
#include <iostream>
#include <stdexcept>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "fleet/figures.hpp"
#include "fleet/master.hpp"
#include "fleet/options.hpp"
#include "fleet/workers.hpp"
#include "fleet_floor.hpp"

namespace fleet {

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
  double rss_per_vehicle = 0;      // KiB, the vehicles' worker processes, per vehicle
  double threads_per_vehicle = 0;  // all threads of the vehicles' worker processes, per vehicle
  double vehicles_cpu = 0;         // s, the vehicles' worker processes over the run
  double msgs_per_s = 0;           // messages the master control sent and received, per s
  double seconds = 0;
  std::size_t states = 0;
  std::size_t orders_done = 0;
  std::size_t orders_expected = 0;
  std::size_t failures = 0;
};

// Waits until a message published on one broker arrives through the bridge.
inline void wait_for_bridge(const std::string& from, const std::string& to) {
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

inline std::size_t master_clients_for(std::size_t n, const FleetOptions& o) {
  if (o.master_clients > 0) return o.master_clients;
  return std::min<std::size_t>(8, (n + 249) / 250);
}

// The master's clients for n vehicles: their addresses and which one serves vehicle i.
struct MasterPlan {
  std::vector<std::string> uris;
  std::function<std::size_t(std::size_t)> client_of;
};
inline MasterPlan master_plan(const Layout& l, std::size_t n, const FleetOptions& o) {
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

inline double brokers_cpu(const Layout& l) {
  double sum = 0;
  for (pid_t pid : l.broker_pids) sum += cpu_seconds_of(pid);
  return sum;
}

inline Row run_once(const Layout& layout, std::size_t n, const FleetOptions& o) {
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
  std::vector<v::ProtocolVersion> protocols;
  for (std::size_t i = 0; i < n; ++i) {
    serials.push_back(serial_of(i));
    protocols.push_back(protocol_of(i, o.protocols));
  }
  Workers vehicles("vehicles", layout.vehicle_uris, n, o, "");
  const std::size_t vehicle_threads = std::get<2>(vehicles.thread_times());
  std::cerr << tag << n << " vehicles connected in " << vehicles.count() << " processes, " << vehicle_threads
            << " threads" << std::endl;
  row.threads_per_vehicle = static_cast<double>(vehicle_threads) / static_cast<double>(n);

  Master master(serials, protocols, mp.uris, mp.client_of, orders, o.state_qos, o.states_path);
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
  row.vehicles_cpu = vehicles.cpu_seconds() - vehicles_cpu0;
  row.cpu_per_vehicle = row.vehicles_cpu / static_cast<double>(n);
  row.rss_per_vehicle = vehicles.rss_kib() / static_cast<double>(n);  // after driving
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

}  // namespace fleet
