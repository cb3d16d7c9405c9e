#pragma once
// mission-fleet's worker processes: `mission-fleet --worker KIND ...` runs vehicles on
// the fleet host, floor echo clients or idle MQTT clients; Workers starts and ends them.

#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <iostream>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "child_process.hpp"
#include "fleet/figures.hpp"
#include "fleet/options.hpp"
#include "fleet_floor.hpp"
#include "mission_adapters/mqtt/client.hpp"
#include "mission_adapters/vda5050/host/fleet_host.hpp"
#include "mission_adapters/vda5050/simulated_driver.hpp"
#include "mqtt_test_support.hpp"

namespace fleet {

inline void wait_for_end_of_input() {
  char buf[256];
  for (;;) {
    const ssize_t n = ::read(0, buf, sizeof buf);
    if (n == 0 || (n < 0 && errno != EINTR)) return;
  }
}

inline bool wait_for(const std::function<bool()>& pred, std::chrono::milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  while (!pred()) {
    if (Clock::now() > deadline) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

// Loop threads for `count` hosted vehicles: as asked, else one per 250 vehicles, at
// most one per hardware thread.
inline std::size_t host_threads_for(std::size_t count, std::size_t asked) {
  if (asked > 0) return asked;
  const std::size_t cores = std::max(1u, std::thread::hardware_concurrency());
  return std::clamp<std::size_t>((count + 249) / 250, 1, cores);
}

// COUNT vehicles from FIRST on the fleet host, vehicle i on uris[i % size] in
// protocols[i % size]; "ready" once all are connected; a clean stop at the end of input.
inline int run_vehicles(const std::vector<std::string>& uris, std::size_t first, std::size_t count,
                        const FleetOptions& o) {
  v::FleetHostSettings settings;
  settings.threads = host_threads_for(count, o.host_threads);
  v::FleetHost host(settings);
  for (std::size_t i = first; i < first + count; ++i) {
    v::HostedVehicleSetup setup;
    setup.config.manufacturer = kManufacturer;
    setup.config.serialNumber = serial_of(i);
    setup.config.protocol = protocol_of(i, o.protocols);
    setup.timing.edge = std::chrono::milliseconds(o.edge_ms);
    setup.capabilities = v::SimulatedDriver::default_capabilities();
    setup.maps = {v::Map{kMapId, "1", v::MapStatus::ENABLED, std::nullopt}};
    setup.brokers = {uris[i % uris.size()]};
    setup.interface_name = kInterface;
    setup.state_qos = o.state_qos;
    host.add(setup);
  }
  host.start();
  if (!wait_for([&] { return host.connected() == count; }, 120s)) {
    std::cerr << "mission-fleet worker: " << host.connected() << " of " << count
              << " vehicles connected within 120 s\n";
    return 1;
  }
  std::cout << "ready" << std::endl;
  wait_for_end_of_input();
  host.stop();
  return host.fault().empty() ? 0 : 1;
}

// `mission-fleet --worker vehicles|echo|client URI FIRST COUNT EDGE_MS STATE_QOS PREFIX
// [--protocols LIST] [--threads K]`: hosts COUNT vehicles (serials v0000 ...) on the
// fleet host, floor echo clients, or bare project MQTT clients subscribed as a vehicle
// is (the idle comparison) from FIRST, prints "ready" once all are connected, and ends
// them cleanly at the end of its input. URI is a comma-separated list: unit i on the
// (i mod size)th.
inline int worker_main(int argc, char** argv) {
  if (argc < 9 || (argc - 9) % 2 != 0) return 2;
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
  for (int i = 9; i + 1 < argc; i += 2) {
    const std::string key = argv[i], value = argv[i + 1];
    if (key == "--protocols") {
      if (!parse_protocols(value, o.protocols)) return 2;
    } else if (key == "--threads") {
      o.host_threads = std::strtoul(value.c_str(), nullptr, 10);
    } else {
      return 2;
    }
  }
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
    if (kind == "vehicles") return run_vehicles(uris, first, count, o);
    return 2;
  } catch (const std::exception& e) {
    std::cerr << "mission-fleet worker: " << e.what() << "\n";
    return 1;
  }
}

constexpr std::size_t kClientsPerProcess = 100;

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
    // Echo and idle clients run libmosquitto's own loop (select(): descriptors below
    // 1024, three per client): at most kClientsPerProcess each.
    const std::size_t per = kind == "vehicles" ? o.per_process : std::min(o.per_process, kClientsPerProcess);
    for (std::size_t first = 0; first < n; first += per) {
      const std::size_t count = std::min(per, n - first);
      const std::string tag = kind + std::to_string(first);
      procs_.push_back(std::make_unique<mqtt_test::ChildProcess>(
          std::vector<std::string>{"/proc/self/exe", "--worker", kind, uri, std::to_string(first),
                                   std::to_string(count), std::to_string(o.edge_ms),
                                   std::to_string(o.state_qos), prefix, "--protocols",
                                   protocols_text(o.protocols), "--threads", std::to_string(o.host_threads)},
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
  double threads = 0;             // per unit, the worker's main thread left out
  double wakeups = 0;             // context switches per second per unit
  double wakeups_per_thread = 0;  // context switches per second per thread, the main thread left out
  double cpu_us = 0;              // CPU microseconds per second per unit
  bool ended_ok = true;
};

// `units` of one kind connected and left alone: settled for 2 s, then measured for
// `seconds`.
inline IdleRow measure_idle(const std::string& kind, const std::string& what, const std::string& uri,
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
  row.wakeups_per_thread =
      static_cast<double>(switches1 - switches0) / secs / static_cast<double>(threads1 - w.count());
  row.cpu_us = static_cast<double>(ns1 - ns0) / 1e3 / secs / units;
  row.ended_ok = w.end();
  return row;
}
}  // namespace fleet
