#pragma once
// A confirmation the core awaits from the driver; the shell times it.
#include <cstdint>
#include <optional>
#include <string>

#include "mission_adapters/vda5050/core/decisions.hpp"
#include "mission_adapters/vda5050/messages.hpp"

namespace mission_adapters::vda5050::detail {

// A confirmation the core awaits from the driver (Command::confirm).
struct Await {
  std::uint64_t token = 0;
  Command::Kind kind = Command::Kind::drive;  // drive, pause, resume, stop, startAction, instantAction
  std::uint64_t run = 0;                      // drive, pause, resume, stop
  std::string actionId;                       // startAction, instantAction
  std::optional<Error> raised;                // what overdue() added to the state
  bool watch = false;  // a moving robot's next report (drive): re-armed while it is heard
  bool heard = false;  // a report came since the timer was set
};

}  // namespace mission_adapters::vda5050::detail
