#pragma once
// The manager's ten states and their text form.

#include <cstdint>

namespace mission_adapters {

enum class MissionState : std::int32_t {
  IDLE = 0,
  QUEUED = 1,
  RUNNING = 2,
  PAUSED = 3,
  RECOVERY = 4,   // never entered by an operation
  COMPLETED = 5,  // never entered by an operation
  FAILED = 6,
  CANCELLED = 7,
  EMERGENCY = 8,
  CLEAR_EMERGENCY = 9,
};

// The enumerator's name, or "UNKNOWN" for any value outside 0..9. Never null;
// the text has static lifetime. Thread-safe.
inline const char* to_string(MissionState state) noexcept {
  switch (static_cast<std::uint32_t>(state)) {
    case 0: return "IDLE";
    case 1: return "QUEUED";
    case 2: return "RUNNING";
    case 3: return "PAUSED";
    case 4: return "RECOVERY";
    case 5: return "COMPLETED";
    case 6: return "FAILED";
    case 7: return "CANCELLED";
    case 8: return "EMERGENCY";
    case 9: return "CLEAR_EMERGENCY";
    default: return "UNKNOWN";
  }
}

}  // namespace mission_adapters
