#pragma once
// What the manager hands out when a mission starts, and what the executor passes on.

#include <cstdint>

#include "mission_adapters/mission.hpp"

namespace mission_adapters {

// A started mission together with its run number. The run number counts the
// missions taken from the queue, so it names one run even when the same mission
// object is taken again; a navigation report that names it can be told from a
// late report about an earlier run. A null mission means nothing was started.
struct Dispatch {
  MissionPtr mission;
  std::uint64_t run = 0;
};

}  // namespace mission_adapters
