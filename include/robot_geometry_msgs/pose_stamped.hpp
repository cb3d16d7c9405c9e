#pragma once
// Stamped pose records: plain values, copied member-wise.

#include <string>

namespace robot_geometry_msgs {

struct Point {
  double x = 0.0;
  double y = 0.0;
  double z = 0.0;
};

// Defaults to the identity rotation.
struct Quaternion {
  double x = 0.0;
  double y = 0.0;
  double z = 0.0;
  double w = 1.0;
};

struct Pose {
  Point position;
  Quaternion orientation;
};

// Defaults to the origin of frame "map" with the identity orientation.
struct PoseStamped {
  std::string frame_id = "map";
  Pose pose;
};

}  // namespace robot_geometry_msgs
