#pragma once
// The whole mission layer in one include.

#include "mission_adapters/dispatch.hpp"
#include "mission_adapters/event.hpp"
#include "mission_adapters/event_bus.hpp"
#include "mission_adapters/event_processor.hpp"
#include "mission_adapters/goal_adapter.hpp"
#include "mission_adapters/logger.hpp"
#include "mission_adapters/mission.hpp"
#include "mission_adapters/mission_executor.hpp"
#include "mission_adapters/mission_manager.hpp"
#include "mission_adapters/mission_state.hpp"
#include "mission_adapters/vda5050_adapter.hpp"
#include "robot_geometry_msgs/pose_stamped.hpp"
#include "robot_protocol_msgs/order.hpp"
