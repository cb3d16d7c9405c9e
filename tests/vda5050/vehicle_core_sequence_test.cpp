// VehicleCore under seeded random sequences of every input, with the standard's
// invariants checked after every step (vehicle_core_sequence.hpp).
//
//   vda5050_vehicle_core_sequence_test [gtest flags] [--seed N] [--seconds S]
//       runs sequences for S seconds (VEHICLE_SEQ_SECONDS, default 20) from a random
//       first seed, or only seed N (VEHICLE_SEQ_SEED) with its whole trace; a failure
//       prints the seed and the shortest sequence that still fails, as replayable lines.
//   ... --record FILE [--seeds N]
//       writes every state the shell would publish after every step of N seeds
//       (default 40; even seeds 2.0, odd 2.1; then the same seeds under 3.0) as
//       {"topic":"state","payload":...} lines.
// Every seed runs under its 2.x version and under 3.0.
//   ... --faults N
//       runs N seeds and prints, per invariant broken, the shortest sequence found.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <map>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "vehicle_core_harness.hpp"

namespace {

using namespace seqtest;

std::optional<std::uint64_t> g_seed;
double g_seconds = 20.0;

std::string joined(const std::vector<std::string>& lines) {
  std::string out;
  for (const std::string& l : lines) out += "    " + l + "\n";
  return out;
}

struct Found {
  std::uint64_t seed;
  v::ProtocolVersion version;
  Violation violation;
  std::vector<Step> shortest;
  std::vector<std::string> trace;
};

// Runs one seed under its 2.x version, then under 3.0; on a violation, shrinks it.
std::optional<Found> try_seed(std::uint64_t seed, const std::set<std::string>& ignored = {}) {
  for (const v::ProtocolVersion version : versions_of_seed(seed)) {
    Harness h(version);
    h.ignored = ignored;
    h.run(generate(seed));
    if (!h.violation) continue;
    Found f{seed, version, *h.violation, {}, {}};
    f.shortest = shrink(h.concrete(), version, h.violation->invariant, ignored);
    run_steps(f.shortest, version, &f.trace, ignored);
    return f;
  }
  return std::nullopt;
}

std::string report(const Found& f) {
  return "seed " + std::to_string(f.seed) + " (" + v::version_string(f.version) +
         "): " + f.violation.invariant + "\n  " + f.violation.detail + "\n  shortest sequence (" +
         std::to_string(f.shortest.size()) + " steps), replayable as lines:\n" + joined(f.shortest) +
         "  its trace:\n" + joined(f.trace);
}

TEST(VehicleCoreSequence, RandomSequencesKeepTheInvariants) {
  if (g_seed) {
    for (const v::ProtocolVersion version : versions_of_seed(*g_seed)) {
      std::cout << "replaying seed " << *g_seed << " under " << v::version_string(version) << "\n";
      Harness h(version);
      h.run(generate(*g_seed));
      std::cout << joined(h.trace);
      if (h.violation) {
        const auto f = try_seed(*g_seed);
        ADD_FAILURE() << report(*f);
        return;
      }
    }
    return;
  }
  const std::uint64_t first = std::random_device{}() % 1000000000u;
  std::cout << "first seed " << first << ", " << g_seconds << " s (VEHICLE_SEQ_SEED replays one)\n";
  const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(g_seconds);
  std::uint64_t n = 0;
  for (std::uint64_t seed = first; std::chrono::steady_clock::now() < end; ++seed, ++n) {
    if (auto f = try_seed(seed)) {
      ADD_FAILURE() << report(*f);
      return;
    }
  }
  std::cout << n << " sequences kept every invariant\n";
}

TEST(VehicleCoreSequence, ASeedReplaysTheSameSequenceAndDecisions) {
  for (std::uint64_t seed = 0; seed < 40; ++seed) {
    SCOPED_TRACE(seed);
    const std::vector<Step> steps = generate(seed);
    EXPECT_EQ(steps, generate(seed));
    std::vector<std::string> a;
    std::vector<std::string> b;
    for (const v::ProtocolVersion version : versions_of_seed(seed)) {
      const auto va = run_steps(steps, version, &a);
      const auto vb = run_steps(steps, version, &b);
      EXPECT_EQ(a, b);
      EXPECT_EQ(va.has_value(), vb.has_value());
    }
  }
  EXPECT_NE(generate(1), generate(2));
}

// Ordinary paths break no invariant: the checks are not tripped by the usual order
// of events (a check that trips always would hide every fault).
TEST(VehicleCoreSequence, AWellBehavedRobotBreaksNoInvariant) {
  const std::vector<std::vector<Step>> cases = {
      {"order o1 0 0 A N1 N2+pick:a1/H N3", "moving 1", "pass 1 2", "arrived 1", "action 1 a1 RUNNING",
       "action 1 a1 FINISHED", "moving 2", "arrived 2"},
      {"order o1 0 0 A N1+beep:a1 N2 | N3", "moving 1", "pass 1 2", "action 1 a1 RUNNING", "arrived 1",
       "order o1 1 4 N2 N3", "moving 2", "arrived 2", "action 1 a1 FINISHED"},
      {"order o1 0 0 A N1 N2", "moving 1", "instant startPause p1", "pass 1 2", "standing 1",
       "instant stopPause r1", "moving 1", "arrived 1"},
      {"order o1 0 0 A N1 N2", "moving 1", "instant cancelOrder c1", "standing 1", "order o2 0 0 A N9",
       "moving 2", "arrived 2"},
      {"order o1 0 0 A N1 N2", "moving 1", "estop", "standing 1", "estop-clear", "order o2 0 0 A N9"},
  };
  for (const auto& steps : cases) {
    for (v::ProtocolVersion version :
         {v::ProtocolVersion::V2_0, v::ProtocolVersion::V2_1, v::ProtocolVersion::V3_0}) {
      std::vector<std::string> trace;
      const auto vio = run_steps(steps, version, &trace);
      EXPECT_FALSE(vio.has_value()) << (vio ? vio->invariant + ": " + vio->detail : "") << "\n"
                                    << joined(trace);
    }
  }
}

// 3.0: SINGLE queued while the robot drives on, a pause and a cancel that lets an
// action that may not be cancelled (the simulated pick) run to its end break no
// invariant either.
TEST(VehicleCoreSequence, A3_0RobotWithSingleAndACancelBreaksNoInvariant) {
  const std::vector<std::vector<Step>> cases = {
      {"order o1 0 0 A N1+beep:a1/1+beep:a2 N2 N3", "moving 1", "pass 1 2", "action 1 a1 RUNNING", "pass 1 4",
       "action 1 a1 FINISHED", "action 1 a2 RUNNING", "arrived 1", "action 1 a2 FINISHED"},
      {"order o1 0 0 A N1+pick:a1+beep:a2/1 N2", "moving 1", "pass 1 2", "action 1 a1 RUNNING",
       "instant startPause p1", "standing 1", "instant stopPause r1", "moving 1", "action 1 a1 FINISHED",
       "arrived 1"},
      {"order o1 0 0 A N1+pick:a1 N2 N3", "moving 1", "pass 1 2", "action 1 a1 RUNNING",
       "instant cancelOrder c1", "standing 1", "action 1 a1 FINISHED"},
  };
  for (const auto& steps : cases) {
    std::vector<std::string> trace;
    const auto vio = run_steps(steps, v::ProtocolVersion::V3_0, &trace);
    EXPECT_FALSE(vio.has_value()) << (vio ? vio->invariant + ": " + vio->detail : "") << "\n"
                                  << joined(trace);
  }
}

// A robot that never reports standing: the safety net makes the wait visible and a
// late report ends it; without the net (no confirmation timeout) the check trips.
TEST(VehicleCoreSequence, ARobotThatNeverReportsStandingIsSeenWaiting) {
  const std::vector<Step> steps = {"order o1 0 0 A N1 N2", "moving 1", "mute"};
  for (const bool net : {true, false}) {
    SCOPED_TRACE(net ? "with the safety net" : "without it");
    Harness h(v::ProtocolVersion::V2_0, std::chrono::milliseconds(net ? 5000 : 0));
    h.run(steps);
    if (net) {
      EXPECT_FALSE(h.violation) << h.violation->invariant << "\n" << joined(h.trace);
      EXPECT_NE(std::find(h.trace.begin(), h.trace.end(), "time"), h.trace.end()) << joined(h.trace);
    } else {
      ASSERT_TRUE(h.violation) << joined(h.trace);
      EXPECT_EQ(h.violation->invariant, "no wedge: a vehicle waiting for the driver says so");
    }
  }
}

int record(const std::string& file, std::uint64_t seeds) {
  std::ofstream out(file);
  if (!out) {
    std::cerr << "cannot write " << file << "\n";
    return 1;
  }
  std::uint64_t header = 0;
  std::size_t lines = 0;
  // The 2.x seeds first, as they always were written; then the same seeds under 3.0.
  for (std::uint64_t run = 0; run < 2 * seeds; ++run) {
    const std::uint64_t seed = run % seeds;
    const v::ProtocolVersion version = run < seeds ? version_of_seed(seed) : v::ProtocolVersion::V3_0;
    Harness h(version);
    h.checking = false;  // every step's state, whatever the core does
    h.onState = [&](const v::State& core_state) {
      v::State s = core_state;  // as the shell sends it: its header around the core's state
      s.header.headerId = static_cast<std::uint32_t>(++header);
      s.header.timestamp = "2024-05-01T10:00:00.00Z";
      s.header.version = v::version_string(version);
      s.header.manufacturer = "acme";
      s.header.serialNumber = "t-1";
      out << R"({"topic":"state","payload":)" << v::write(s, version) << "}\n";
      ++lines;
    };
    h.run(generate(seed));
  }
  std::cerr << lines << " states written\n";
  return out ? 0 : 1;
}

// Each round runs every seed, reports the invariant broken most often with the
// shortest sequence found for it, and leaves that invariant out of the next round,
// so rarer faults are not hidden behind frequent ones.
int faults(std::uint64_t seeds) {
  std::set<std::string> ignored;
  for (int round = 0; round < 20; ++round) {
    std::map<std::string, std::vector<std::uint64_t>> hits;
    for (std::uint64_t seed = 0; seed < seeds; ++seed) {
      for (const v::ProtocolVersion version : versions_of_seed(seed)) {
        Harness h(version);
        h.ignored = ignored;
        h.run(generate(seed));
        if (h.violation) {
          hits[h.violation->invariant].push_back(seed);
          break;
        }
      }
    }
    if (hits.empty()) {
      std::cout << "=== round " << round << ": no further invariant broken in " << seeds << " seeds\n";
      break;
    }
    const auto most = std::max_element(hits.begin(), hits.end(), [](const auto& a, const auto& b) {
      return a.second.size() < b.second.size();
    });
    std::optional<Found> best;
    for (std::size_t i = 0; i < most->second.size() && i < 12; ++i) {
      const auto f = try_seed(most->second[i], ignored);
      if (f && f->violation.invariant == most->first && (!best || f->shortest.size() < best->shortest.size()))
        best = f;
    }
    std::cout << "=== round " << round << ": " << most->second.size() << " of " << seeds << " seeds\n";
    if (best) std::cout << report(*best) << "\n";
    ignored.insert(most->first);
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  std::string record_file;
  std::uint64_t seeds = 40;
  std::optional<std::uint64_t> fault_seeds;
  try {
    if (const char* s = std::getenv("VEHICLE_SEQ_SEED")) g_seed = std::stoull(s);
    if (const char* s = std::getenv("VEHICLE_SEQ_SECONDS")) g_seconds = std::stod(s);
    for (int i = 1; i < argc; ++i) {
      const std::string a = argv[i];
      if (i + 1 >= argc) throw std::invalid_argument(a);
      const std::string value = argv[++i];
      if (a == "--seed") {
        g_seed = std::stoull(value);
      } else if (a == "--seconds") {
        g_seconds = std::stod(value);
      } else if (a == "--record") {
        record_file = value;
      } else if (a == "--seeds") {
        seeds = std::stoull(value);
      } else if (a == "--faults") {
        fault_seeds = std::stoull(value);
      } else {
        throw std::invalid_argument(a);
      }
    }
  } catch (const std::exception&) {
    std::cerr << "usage: " << argv[0] << " [gtest flags] [--seed N] [--seconds S] | --record FILE [--seeds N]"
              << " | --faults N\n";
    return 2;
  }
  if (!record_file.empty()) return record(record_file, seeds);
  if (fault_seeds) return faults(*fault_seeds);
  return RUN_ALL_TESTS();
}
