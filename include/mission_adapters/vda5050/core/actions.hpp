#pragma once
// Action states: the life of an action, and what the core keeps of an order's action.
#include <cstdint>
#include <string>

#include "mission_adapters/vda5050/messages.hpp"

namespace mission_adapters::vda5050::detail {

inline bool terminal(ActionStatus s) noexcept {
  return s == ActionStatus::FINISHED || s == ActionStatus::FAILED;
}

// An action's life goes WAITING -> INITIALIZING -> RUNNING (<-> PAUSED) -> an end;
// 3.0: a failure the driver can retry is RETRIABLE until retry (back to
// INITIALIZING or RUNNING) or skipRetry (FAILED).
inline int stage(ActionStatus s) noexcept {
  switch (s) {
    case ActionStatus::WAITING: return 0;
    case ActionStatus::INITIALIZING: return 1;
    case ActionStatus::RUNNING:
    case ActionStatus::PAUSED:
    case ActionStatus::RETRIABLE: return 2;
    default: return 3;
  }
}

// SINGLE and HARD run alone: nothing else of the order runs beside them.
inline bool alone(const Action& a) noexcept {
  return a.blockingType == BlockingType::SINGLE || a.blockingType == BlockingType::HARD;
}

struct OrderAction {
  Action action;
  std::uint32_t sequenceId = 0;
  bool onEdge = false;
  bool started = false;
  std::uint64_t run = 0;
  std::string where;  // the nodeId or edgeId that carries it
};

}  // namespace mission_adapters::vda5050::detail
