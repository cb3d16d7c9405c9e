#pragma once
// The order's base cut into drive segments for the library's manager.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "mission_adapters/mission.hpp"
#include "mission_adapters/vda5050/driver.hpp"
#include "mission_adapters/vda5050/messages.hpp"

namespace mission_adapters::vda5050::detail {

inline std::size_t released_prefix(const Order& o) {
  std::size_t n = 0;
  while (n < o.nodes.size() && o.nodes[n].released) ++n;
  return n;
}

inline bool holds(const Action& a) noexcept { return a.blockingType != BlockingType::NONE; }

// One segment of the base as the library cut it, with what the driver needs.
struct PlanEntry {
  MissionPtr mission;
  DriveSegment segment;  // run filled in at dispatch
  bool dispatched = false;
  std::uint64_t run = 0;
};

// Cuts nodes [0, base) of `o` into drive segments with VDA5050Adapter, which cuts at
// every node carrying actions: it is given only the SOFT and HARD actions (and, for
// a new order, every action of node 0, so they run before the robot leaves), so
// NONE actions and edge actions travel with the segment. A node whose next edge has
// SOFT or HARD actions is cut too: they run before that segment is driven. With
// strip_first, node 0's actions are left out (they belong to the stretch before). Pure.
std::vector<PlanEntry> cut_base(const Order& o, std::size_t base, bool strip_first);

}  // namespace mission_adapters::vda5050::detail
