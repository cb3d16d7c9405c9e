#pragma once
// What a vehicle is configured with, and the action types and optional order
// fields it knows of itself.
#include <chrono>
#include <cstddef>
#include <functional>
#include <string>
#include <vector>

#include "mission_adapters/vda5050/messages.hpp"
#include "mission_adapters/vda5050/version_rules.hpp"

namespace mission_adapters::vda5050 {

struct VehicleConfig {
  std::string manufacturer = "mission_adapters";
  std::string serialNumber = "vehicle-1";
  // A state goes out at the latest this long after the previous one.
  std::chrono::milliseconds stateInterval{30000};
  OperatingMode operatingMode = OperatingMode::AUTOMATIC;
  // Errors kept in the state. Identical errors count once; when full, the oldest
  // error of the most frequent type leaves, so one type never crowds out the others.
  std::size_t maxErrors = 32;
  // Finished or failed instant actions kept in actionStates (oldest leave first);
  // the order's own actions are all kept.
  std::size_t maxInstantActionStates = 256;
  // Instant actionIds remembered across orders, so a late resend is not run again.
  std::size_t rememberedInstantActionIds = 4096;
  // A first node without allowedDeviationXY must lie this close (m) to the robot.
  double defaultDeviationXY = 0.5;
  // A drive, pause, resume, stop or action the driver has not confirmed this long after
  // the command was handed over, a moving robot silent this long, or a driver call
  // still running this long, raises driverTimeoutError (Command::confirm,
  // VehicleCore::commandStuck); a driver's commandTimeouts override it; zero: never.
  std::chrono::milliseconds confirmationTimeout{5000};

  // ---- robot readings, visualization, factsheet ----
  // agvPosition and velocity go out on the visualization topic this often; zero: never.
  std::chrono::milliseconds visualizationInterval{0};
  // The site's factsheet (the standard's layout, e.g. from load_factsheet_file); the
  // vehicle's own parts are laid over it (merge_factsheet). Null: none.
  Json siteFactsheet;
  // Writes a log report for logReport (argument: its reason) and returns the stored
  // log's name; called from the vehicle's command thread; may throw. Unset: logReport
  // is performed only by a driver that declares it.
  std::function<std::string(const std::string&)> logReport;
  // The largest message the transport takes (bytes), for the factsheet's msgLen; 0: not stated.
  std::size_t maxMessageLength = 0;
  // ---- protocol version and maps ----
  // The version written in every header and read with; messages of the same major
  // version are accepted, fields this version does not define follow the
  // optional-field rule (version_rules.hpp).
  ProtocolVersion protocol = ProtocolVersion::V2_0;
  // 2.1: the directory the shell keeps the maps in (MapStore), so a restart keeps
  // them; empty: the map list lives in memory only and downloads fail.
  std::string mapDir;
};

// The instant actions this vehicle performs.
inline const std::vector<std::string>& instant_action_types() {
  static const std::vector<std::string> types = {"startPause", "stopPause", "cancelOrder", "stateRequest",
                                                 "factsheetRequest"};
  return types;
}

// The map instant actions a 2.1 vehicle performs (enableMap also as a node action).
inline const std::vector<std::string>& map_action_types() {
  static const std::vector<std::string> types = {"downloadMap", "enableMap", "deleteMap"};
  return types;
}

// The optional order fields a driver may declare it honours, by full name.
inline const std::vector<std::string>& optional_order_parameters() {
  static const std::vector<std::string> names = {"order.nodes.nodePosition",
                                                 "order.nodes.nodePosition.theta",
                                                 "order.nodes.nodePosition.allowedDeviationXY",
                                                 "order.nodes.nodePosition.allowedDeviationTheta",
                                                 "order.edges.maxSpeed",
                                                 "order.edges.maxHeight",
                                                 "order.edges.minHeight",
                                                 "order.edges.orientation",
                                                 "order.edges.orientationType",
                                                 "order.edges.direction",
                                                 "order.edges.rotationAllowed",
                                                 "order.edges.maxRotationSpeed",
                                                 "order.edges.trajectory",
                                                 "order.edges.length"};
  return names;
}

}  // namespace mission_adapters::vda5050
