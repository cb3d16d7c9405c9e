#pragma once
// Pause bookkeeping: a stopPause waiting for its resume() to be taken.
#include <string>
#include <vector>

namespace mission_adapters::vda5050::detail {

// A stopPause whose resume() the driver has not taken yet, with the startPause
// actions it ends once taken; held: a pause was wanted when it came.
struct Resume {
  std::string id;
  std::vector<std::string> pauses;
  bool held = false;
};

}  // namespace mission_adapters::vda5050::detail
