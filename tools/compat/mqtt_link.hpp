#pragma once
// The vehicle's MQTT link moved to the installed layer
// (mission_adapters/mqtt/vehicle_link.hpp); this name stays for mission-fleet until
// it includes that header itself.

#include "mission_adapters/mqtt/vehicle_link.hpp"

namespace mqtt_link = mission_adapters::mqtt;
