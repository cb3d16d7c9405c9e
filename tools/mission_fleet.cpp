// mission-fleet: N simulated vehicles on one machine, hosted by the fleet host
// (a few loop threads per worker process, each vehicle with its own MQTT session),
// and a master control that sends every vehicle orders, order updates and instant
// actions in the vehicle's version and checks every state it gets back. The master
// control is spread over several libmosquitto clients, each with its own network
// thread and its own share of the vehicles. Beside it, at the same N and on the same
// brokers, the floor: a bare libmosquitto publish-to-subscriber round trip, closed
// loop and after an idle link. Also the cost of idle vehicles against idle clients.
// Brokers are Mosquitto processes it starts on 127.0.0.1 (one, two joined by
// Mosquitto's bridge, or independent shards). Results on stdout (Markdown tables), a
// progress line per second on stderr.
//
// By concern: fleet/options.hpp (options, targets, names), fleet/figures.hpp (/proc
// figures), fleet/master.hpp (the master control and its checks), fleet/workers.hpp
// (the worker processes), fleet/cluster.hpp (Aedes over Redis), fleet/run.hpp (one
// run), fleet/report.hpp (the tables); fleet_floor.hpp (the floor's clients).

#include <sys/resource.h>

#include <algorithm>
#include <exception>
#include <fstream>
#include <iostream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "fleet/cluster.hpp"
#include "fleet/options.hpp"
#include "fleet/report.hpp"
#include "fleet/run.hpp"
#include "fleet/workers.hpp"
#include "mosquitto_broker.hpp"

namespace {

const char* const kUsage =
    "usage: mission-fleet [--vehicles N[,N...]] [--orders K] [--min-samples S] [--edge-ms MS]\n"
    "                     [--state-qos 0|1] [--protocols LIST] [--config LIST] [--shards S|auto]\n"
    "                     [--single-max-n N] [--cluster-script PATH] [--cluster-nodes K]\n"
    "                     [--cluster-max-n N] [--per-process K] [--host-threads K]\n"
    "                     [--master-clients M] [--idle-seconds S] [--idle-units K] [--floor-only yes|no]\n"
    "                     [--data FILE] [--states FILE]\n"
    "Runs N simulated vehicles (on the fleet host, each with its own MQTT session) and a master\n"
    "control on local Mosquitto brokers it starts itself, and prints Markdown tables of the figures.\n"
    "  --vehicles     fleet sizes, one run each (default 1,100,1000)\n"
    "  --orders       orders per vehicle, each with one update and one instant action (default 3)\n"
    "  --min-samples  at least this many orders over all vehicles: more each at small N (default 30)\n"
    "  --edge-ms      time the simulated robot takes per edge (default 250)\n"
    "  --state-qos    QoS of the vehicles' state messages (default 0)\n"
    "  --protocols    comma-separated versions, vehicle i speaks the (i mod count)th: 2.0, 2.1, 3.0\n"
    "                 (default 2.0; 2.0,2.1,3.0 is a mixed fleet)\n"
    "  --config       comma-separated: single (one broker), bridged (two, the master control on the\n"
    "                 second), sharded (vehicles split by serial over independent brokers); both:\n"
    "                 single,bridged; cluster (vehicles and master control spread over the nodes of a\n"
    "                 clustered broker; skipped with a note when it cannot start) (default all four)\n"
    "  --shards       independent brokers of the sharded configuration, or auto: one per 2500\n"
    "                 vehicles, at least 2 (default auto)\n"
    "  --single-max-n  sizes above this run sharded only (default 5000)\n"
    "  --cluster-script  starts and stops the cluster configuration's Aedes nodes over Redis\n"
    "                 (default the project's tests/cluster/start-cluster.sh)\n"
    "  --cluster-nodes  nodes of the cluster (default 3)\n"
    "  --cluster-max-n  sizes above this are not run on the cluster (default 2000)\n"
    "  --per-process  vehicles per worker process (default 1000); echo and idle clients at most 100\n"
    "  --host-threads  loop threads per vehicle worker process, 0: one per 250 vehicles (default 0)\n"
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

}  // namespace

int main(int argc, char** argv) {
  using namespace fleet;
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
      ok = value == "auto" || parse_long(value, 2, 64, n);
      o.shards = value == "auto" ? 0 : static_cast<std::size_t>(n);
    } else if (arg == "--single-max-n") {
      ok = parse_long(value, 1, 100000, n);
      o.single_max_n = static_cast<std::size_t>(n);
    } else if (arg == "--protocols") {
      ok = parse_protocols(value, o.protocols);
    } else if (arg == "--host-threads") {
      ok = parse_long(value, 0, 256, n);
      o.host_threads = static_cast<std::size_t>(n);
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
  // A hosted vehicle holds three descriptors (its socket and libmosquitto's internal pair).
  const std::size_t fit = (static_cast<std::size_t>(files.rlim_cur) - 64) / 3;
  if (o.per_process > fit) {
    std::cerr << "mission-fleet: ulimit -n is " << files.rlim_cur << ": " << fit
              << " vehicles per worker process, not " << o.per_process << "\n";
    o.per_process = fit;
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
      idle.push_back(measure_idle("vehicles", "idle hosted vehicle (fleet host, its own MQTT session)",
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
      if (config == "sharded") {
        // Brokers for each size: as many as asked, or one per kVehiclesPerShard.
        for (std::size_t n : o.sizes) {
          std::vector<std::unique_ptr<mqtt_test::MosquittoBroker>> shards;
          Layout l;
          l.config = config;
          l.placement = Layout::Placement::same;
          for (std::size_t b = 0; b < shards_for(n, o); ++b) {
            shards.push_back(std::make_unique<mqtt_test::MosquittoBroker>());
            shards.back()->start();
            l.vehicle_uris.push_back(shards.back()->uri());
            l.broker_pids.push_back(shards.back()->pid());
          }
          l.master_uris = l.vehicle_uris;
          run_size(l, n);
        }
        continue;
      }
      brokers.push_back(std::make_unique<mqtt_test::MosquittoBroker>());
      brokers.back()->start();
      layout.vehicle_uris.push_back(brokers.back()->uri());
      layout.master_uris = layout.vehicle_uris;
      if (config == "bridged") {
        brokers.push_back(std::make_unique<mqtt_test::MosquittoBroker>(
            mqtt_test::MosquittoBroker::bridge_to(*brokers.front(), {"uagv/#", "floor/#"}, "fleet")));
        brokers.back()->start();
        layout.master_uris = {brokers.back()->uri()};
        wait_for_bridge(brokers.back()->uri(), brokers.front()->uri());
      }
      for (const auto& b : brokers) layout.broker_pids.push_back(b->pid());
      for (std::size_t n : o.sizes) {
        if (n <= o.single_max_n) {
          run_size(layout, n);
        } else {
          notes.push_back(config + " N = " + std::to_string(n) + " not run: above --single-max-n " +
                          std::to_string(o.single_max_n) +
                          " (one broker; the sharded configuration runs it)");
        }
      }
    }
  } catch (const std::exception& e) {
    std::cerr << "mission-fleet: " << e.what() << "\n";
    return 1;
  }

  std::size_t missed = 0;
  const bool ok = print_report(rows, idle, notes, o, missed);
  if (missed > 0) std::cerr << "mission-fleet: " << missed << " target(s) missed (flagged in the tables)\n";
  return ok && all_ran ? 0 : 1;
}
