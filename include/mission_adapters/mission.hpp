#pragma once
// Mission records. A mission is filled once by its maker and only read afterwards,
// so it needs no lock; it travels between threads through shared handles.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "robot_geometry_msgs/pose_stamped.hpp"
#include "robot_protocol_msgs/order.hpp"

namespace mission_adapters {

enum class MissionType : std::int32_t {
  SIMPLE_GOAL = 0,    // one pose goal
  ORDER_SEGMENT = 1,  // one segment of a transport order
};

enum class ActionSource : std::int32_t {
  NODE = 0,
  EDGE = 1,
};

// An action as a mission carries it; sorted by the sequenceId of the node or
// edge it was attached to.
struct Action {
  std::int32_t sequenceId = 0;
  ActionSource source = ActionSource::NODE;
  std::int32_t actionId = 0;
  std::string actionType;
};

// nodes and edges are copies of the order's records, actions included: a segment's
// first node is the previous segment's last and keeps its own actions, which belong
// to the previous mission. Only `actions` lists what this mission must do.
struct Mission {
  std::int32_t sequenceId = 0;
  MissionType type = MissionType::SIMPLE_GOAL;
  robot_geometry_msgs::PoseStamped startPose;
  robot_geometry_msgs::PoseStamped goal;
  std::vector<robot_protocol_msgs::Node> nodes;
  std::vector<robot_protocol_msgs::Edge> edges;
  std::vector<Action> actions;
};

// Shared handle to a mission; the mission ends with its last handle.
using MissionPtr = std::shared_ptr<Mission>;
// An ordered list of missions: what adapters return, events carry and the manager queues.
using MissionList = std::vector<MissionPtr>;

}  // namespace mission_adapters
