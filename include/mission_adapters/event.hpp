#pragma once
// Event record, its kinds and priorities.

#include <cstdint>

#include "mission_adapters/mission.hpp"

namespace mission_adapters {

enum class EventType : std::int32_t {
  SUBMIT_MISSIONS = 0,
  NAV_DONE = 1,
  NAV_FAILED = 2,
  PAUSE = 3,
  RESUME = 4,
  CANCEL = 5,
  EMERGENCY = 6,
  CLEAR_EMERGENCY = 7,
};

// Smaller number = served sooner.
inline constexpr std::int32_t PRIORITY_EMERGENCY = 0;
inline constexpr std::int32_t PRIORITY_CANCEL = 1;
inline constexpr std::int32_t PRIORITY_RESUME = 2;
inline constexpr std::int32_t PRIORITY_PAUSE = 3;
inline constexpr std::int32_t PRIORITY_NAV = 4;
inline constexpr std::int32_t PRIORITY_MISSION = 5;

// Made as Event{type, priority, missions} or Event{type, priority, {}, run}. Only
// SUBMIT_MISSIONS carries missions. The priority is the maker's choice; the bus
// never derives it from the type. `run` matters only to NAV_DONE and NAV_FAILED:
// 0 means whatever run is current, any other value names the run the report is
// about, and a report about a run that is no longer current changes nothing.
struct Event {
  EventType type = EventType::SUBMIT_MISSIONS;
  std::int32_t priority = 0;
  MissionList missions;
  std::uint64_t run = 0;
};

// Heap ordering: true when a is less urgent than b, so the top of a max-heap
// built with it is an event with the smallest priority number.
struct EventCompare {
  bool operator()(const Event& a, const Event& b) const noexcept { return a.priority > b.priority; }
};

}  // namespace mission_adapters
