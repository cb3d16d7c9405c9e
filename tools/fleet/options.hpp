#pragma once
// mission-fleet's options, its targets and the vehicles' names and versions.

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdio>
#include <sstream>
#include <string>
#include <vector>

#include "mission_adapters/vda5050/version_rules.hpp"

namespace fleet {

namespace v = mission_adapters::vda5050;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr const char* kManufacturer = "fleet";
constexpr const char* kInterface = "uagv";
constexpr const char* kMapId = "site";  // every vehicle holds it, every order's nodes are on it

// Targets, checked in the report (never in a unit test). Latency: order and update
// to accepted state within a ratio of the floor's p50 and p99 (kTargetRatioOne at
// N = 1, kTargetRatio up to kTargetMaxN on one broker, kTargetRatioSharded above it
// on sharded brokers); accepted to driving within kTargetDriveMs at p99 for one
// vehicle. Load: at most kTargetThreadsPerVehicle threads per vehicle from
// kTargetMaxN on, kTargetRssKib and kTargetCpuMsPerS per driving vehicle. Idle: at
// most kTargetIdleWakeups per second per loop thread.
constexpr std::size_t kTargetMaxN = 1000;
constexpr double kTargetRatioOne = 1.3;
constexpr double kTargetRatio = 1.5;
constexpr double kTargetRatioSharded = 2.0;
constexpr double kTargetDriveMs = 2.0;
constexpr double kTargetThreadsPerVehicle = 0.05;
constexpr double kTargetRssKib = 100.0;
constexpr double kTargetCpuMsPerS = 0.5;
constexpr double kTargetIdleWakeups = 1.0;

struct FleetOptions {
  std::vector<std::size_t> sizes{1, 100, 1000};
  std::size_t orders = 3;        // per vehicle, at least
  std::size_t min_samples = 30;  // orders over all vehicles, at least (more orders each at small N)
  long edge_ms = 250;
  std::vector<std::string> configs{"single", "bridged", "sharded", "cluster"};
  std::size_t shards = 0;           // independent brokers of the sharded configuration; 0: shards_for(N)
  std::size_t single_max_n = 5000;  // larger sizes run sharded only
  std::size_t cluster_nodes = 3;
  std::size_t cluster_max_n = 2000;  // larger sizes are not run on the cluster
  std::string cluster_script = MISSION_FLEET_CLUSTER_SCRIPT;
  int state_qos = 0;
  std::size_t per_process = 1000;  // vehicles (or echo clients) per worker process
  std::size_t host_threads = 0;    // loop threads per vehicle worker; 0: one per 250 vehicles
  std::size_t master_clients = 0;  // 0: one per 250 vehicles, 1 to 8
  long idle_seconds = 30;          // 0: no idle measurement; spans keep-alives (15 s)
  std::size_t idle_units = 100;
  bool floor_only = false;  // no vehicles: the floor alone (a broker's capacity at large N)
  // Vehicle i speaks protocols[i % size].
  std::vector<v::ProtocolVersion> protocols{v::ProtocolVersion::V2_0};
  std::string data_path;    // gnuplot rows
  std::string states_path;  // every state received, one per line
};

// Vehicles one Mosquitto of the sharded configuration carries when the count is auto.
constexpr std::size_t kVehiclesPerShard = 2500;

inline std::size_t shards_for(std::size_t n, const FleetOptions& o) {
  if (o.shards > 0) return o.shards;
  return std::max<std::size_t>(2, (n + kVehiclesPerShard - 1) / kVehiclesPerShard);
}

inline std::string serial_of(std::size_t i) {
  char name[32];
  std::snprintf(name, sizeof name, "v%04zu", i);
  return name;
}

inline v::ProtocolVersion protocol_of(std::size_t i, const std::vector<v::ProtocolVersion>& list) {
  return list[i % list.size()];
}

// "2.0,2.1,3.0" into versions; false for anything else.
inline bool parse_protocols(const std::string& text, std::vector<v::ProtocolVersion>& out) {
  out.clear();
  std::istringstream in(text);
  for (std::string item; std::getline(in, item, ',');) {
    v::ProtocolVersion p{};
    if (!v::parse_protocol_version(item, p)) return false;
    out.push_back(p);
  }
  return !out.empty();
}

inline std::string protocols_text(const std::vector<v::ProtocolVersion>& list) {
  std::string s;
  for (const auto p : list) s += (s.empty() ? "" : ",") + std::string(v::version_info(p).name);
  return s;
}

}  // namespace fleet
