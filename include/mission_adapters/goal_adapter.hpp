#pragma once
// Turns one navigation goal into one SIMPLE_GOAL mission.

#include <memory>
#include <utility>

#include "mission_adapters/mission.hpp"
#include "robot_geometry_msgs/pose_stamped.hpp"

namespace mission_adapters {

// Stateless. Thread-safe.
class GoalAdapter {
 public:
  // One fresh mission whose goal is a copy of pose; the pose is not validated.
  // Thread-safe. Does not block.
  MissionList convert(const robot_geometry_msgs::PoseStamped& pose) const {
    auto mission = std::make_shared<Mission>();
    mission->goal = pose;
    MissionList out;
    out.reserve(1);
    out.push_back(std::move(mission));
    return out;
  }
};

}  // namespace mission_adapters
