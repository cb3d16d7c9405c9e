#pragma once
// Seeded random sequences for VehicleCore, the steps: a generator of everything that
// can reach the core (orders, updates, instant actions, the robot's reports, command
// outcomes), written as text lines. vehicle_core_harness.hpp runs them;
// vehicle_core_invariants.hpp holds what must hold after every step. Pure.

#include <algorithm>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "mission_adapters/vda5050/vehicle_core.hpp"

namespace seqtest {

namespace v = mission_adapters::vda5050;
using v::ActionStatus;
using v::Command;
using Kind = Command::Kind;

// splitmix64: the same numbers on every platform and standard library.
class Rng {
 public:
  explicit Rng(std::uint64_t seed) : s_(seed) {}
  std::uint64_t next() {
    std::uint64_t z = (s_ += 0x9e3779b97f4a7c15ULL);
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
    return z ^ (z >> 31);
  }
  std::uint32_t below(std::uint32_t n) { return n == 0 ? 0 : static_cast<std::uint32_t>(next() % n); }
  bool chance(std::uint32_t percent) { return below(100) < percent; }

 private:
  std::uint64_t s_;
};

// One step, as a line of words. Abstract steps are resolved against the run so far
// (the generator writes them); concrete steps name exactly what is delivered (the
// printed sequences and the regression rows use them):
//   gen-order S | gen-update KIND S | gen-instant TYPE | gen-instants K S | gen-dup | gen-collide TYPE N
//   gen-foreign N
//   gen-safety S | gen-safety-estop S | throw-gen N
//   r-move | r-advance MODE | r-brake | r-stand MODE | r-late N | r-action N STATUS MODE | r-fail
//   r-mute   (from here on the robot never reports standing; it stands silently)
// (S seeds a shape, N picks one of the candidates; the harness says what each does).
//   order ID UPD SEQ [serial=X] PATH...   (PATH as vtest::order writes it, nodes from sequenceId SEQ)
//   instant TYPE ID [serial=X] | instants TYPE:ID TYPE:ID... (one message) | estop | estop-clear
//   safety ESTOP FIELD(0|1)
//   moving RUN | pass RUN SEQ | arrived RUN | standing RUN | failed RUN | action RUN ID STATUS
//   throw KIND   (the next command of that kind throws)
//   time   (the confirmation timeout passes: overdue() for each command taken since the last)
//   mute
//   defer   (from here on a command is handed to the driver, and returns, only in a step of its own)
//   cmd     (the command inside the driver returns, or else the next one queued is handed over)
//   flush   (the one inside returns and all queued run; commands run at once again)
using Step = std::string;

inline std::vector<std::string> words(const std::string& line) {
  std::istringstream in(line);
  std::vector<std::string> w;
  for (std::string x; in >> x;) w.push_back(x);
  return w;
}

inline std::uint32_t num(const std::vector<std::string>& w, std::size_t i) {
  return i < w.size() ? static_cast<std::uint32_t>(std::stoul(w[i])) : 0u;
}

// The instant actions the vehicle performs whatever the driver (charging, which ends
// by a battery report, is left to the tables).
inline const std::vector<std::string>& instant_types() {
  static const std::vector<std::string> types = {"startPause",   "stopPause",        "cancelOrder",
                                                 "stateRequest", "factsheetRequest", "initPosition"};
  return types;
}

// A random sequence: plausible on the whole (an order early, the robot reporting more
// often than the master sends), with every kind of fault in it.
inline std::vector<Step> generate(std::uint64_t seed) {
  Rng r(seed);
  std::vector<Step> steps;
  const std::uint32_t n = 8 + r.below(50);
  steps.push_back("gen-order " + std::to_string(r.below(1u << 30)));
  struct W {
    int weight;
    std::function<Step()> make;
  };
  const auto s = [&r] { return std::to_string(r.below(1u << 30)); };
  const char* instant_types[] = {"startPause", "stopPause", "cancelOrder"};
  const std::vector<W> table = {
      {5, [&] { return "gen-order " + s(); }},
      {8, [&] { return "gen-update " + std::to_string(r.below(10)) + " " + s(); }},
      {4, [&] { return std::string("gen-instant startPause"); }},
      {4, [&] { return std::string("gen-instant stopPause"); }},
      {4, [&] { return std::string("gen-instant cancelOrder"); }},
      {1, [&] { return std::string("gen-instant stateRequest"); }},
      {1, [&] { return std::string("gen-instant factsheetRequest"); }},
      {1, [&] { return std::string("gen-instant initPosition"); }},
      {4, [&] { return "gen-instants " + std::to_string(2 + r.below(3)) + " " + s(); }},
      {3, [&] { return std::string("defer"); }},
      {16, [&] { return std::string("cmd"); }},
      {2, [&] { return std::string("flush"); }},
      {2, [&] { return std::string("gen-dup"); }},
      {2, [&] { return std::string("gen-collide ") + instant_types[r.below(3)] + " " + s(); }},
      {2, [&] { return "gen-foreign " + s(); }},
      {1, [&] { return std::string("estop"); }},
      {1, [&] { return "gen-safety-estop " + s(); }},
      {2, [&] { return std::string("estop-clear"); }},
      {1, [&] { return std::string("gen-safety ") + s(); }},
      {12, [&] { return std::string("r-move"); }},
      {18, [&] { return "r-advance " + std::to_string(r.below(8)); }},
      {3, [&] { return std::string("r-brake"); }},
      {8, [&] { return "r-stand " + std::to_string(r.below(6)); }},
      {4, [&] { return "r-late " + s(); }},
      {14,
       [&] {
         return "r-action " + s() + " " + std::to_string(r.below(4)) + " " + std::to_string(r.below(6));
       }},
      {1, [&] { return std::string("r-fail"); }},
      {3, [&] { return std::string("time"); }},
      {1, [&] { return std::string("r-mute"); }},
      {2, [&] { return "throw-gen " + std::to_string(r.below(6)); }},
  };
  int total = 0;
  for (const W& w : table) total += w.weight;
  while (steps.size() < n) {
    int pick = static_cast<int>(r.below(static_cast<std::uint32_t>(total)));
    for (const W& w : table) {
      if (pick < w.weight) {
        steps.push_back(w.make());
        break;
      }
      pick -= w.weight;
    }
  }
  return steps;
}

inline std::string render(const Command& c) {
  std::string out = "-> ";
  switch (c.kind) {
    case Kind::drive: {
      out += "drive run=" + std::to_string(c.segment.run) + " ";
      for (std::size_t i = 0; i < c.segment.nodes.size(); ++i)
        out +=
            (i ? "-" : "") + c.segment.nodes[i].nodeId + "/" + std::to_string(c.segment.nodes[i].sequenceId);
      return out;
    }
    case Kind::pause: return out + "pause" + (c.actionId.empty() ? "" : " for " + c.actionId);
    case Kind::resume: return out + "resume" + (c.actionId.empty() ? "" : " for " + c.actionId);
    case Kind::stop: return out + "stop" + (c.actionId.empty() ? "" : " for " + c.actionId);
    case Kind::startAction:
      return out + "startAction " + c.action.action.actionId + " run=" + std::to_string(c.run);
    case Kind::stopAction: return out + "stopAction " + c.actionId + " run=" + std::to_string(c.run);
    case Kind::submit: return out + "submit " + std::to_string(c.missions.size()) + " segment(s)";
    case Kind::holdPlan: return out + "holdPlan";
    case Kind::releasePlan: return out + "releasePlan";
    case Kind::cancelPlan: return out + "cancelPlan";
    case Kind::emergencyPlan: return out + "emergencyPlan";
    case Kind::clearEmergencyPlan: return out + "clearEmergencyPlan";
    case Kind::navDone: return out + "navDone run=" + std::to_string(c.run);
    case Kind::navFailed: return out + "navFailed run=" + std::to_string(c.run);
    default: return out + "command " + std::to_string(static_cast<int>(c.kind));
  }
}

inline const char* kind_name(Kind k) {
  switch (k) {
    case Kind::drive: return "drive";
    case Kind::pause: return "pause";
    case Kind::resume: return "resume";
    case Kind::stop: return "stop";
    case Kind::startAction: return "startAction";
    case Kind::stopAction: return "stopAction";
    default: return "other";
  }
}

inline std::optional<Kind> kind_of(const std::string& name) {
  for (Kind k : {Kind::drive, Kind::pause, Kind::resume, Kind::stop, Kind::startAction, Kind::stopAction})
    if (name == kind_name(k)) return k;
  return std::nullopt;
}

}  // namespace seqtest
