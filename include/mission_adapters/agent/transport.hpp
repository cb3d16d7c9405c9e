#pragma once
// The agent's parts shared by its transports: the session a transport runs (the
// vehicle, its driver and the robot's local commands) and the transport interface.
// Each transport lives in its own source file (src/agent/) and is chosen by
// run_agent.

#include <memory>
#include <string>
#include <string_view>

#include "mission_adapters/agent/log.hpp"
#include "mission_adapters/agent/run_agent.hpp"
#include "mission_adapters/vda5050/driver.hpp"
#include "mission_adapters/vda5050/transport.hpp"
#include "mission_adapters/vda5050/vehicle.hpp"

namespace mission_adapters::agent {

// What a transport drives. The vehicle is not started yet when run() is called.
struct Session {
  vda5050::Vehicle& vehicle;
  vda5050::Driver& driver;
  const Options& options;
  LocalCommandFn local_command = {};  // the robot's own; may be empty
};

// One way of carrying messages. sink() is asked for first (the vehicle is built
// with it), then run() is called once and returns the exit status.
class Transport {
 public:
  virtual ~Transport() = default;
  virtual vda5050::PublishFn sink() = 0;
  virtual int run(Session& session) = 0;
};

// Applies a local command: "emergencyStop" and "clearEmergency", else the robot's
// own through session.local_command; false for a command nobody knows, which
// changes nothing. Thread-safe as the vehicle is.
inline bool apply_local_command(Session& session, std::string_view command) {
  if (command == "emergencyStop") {
    session.vehicle.emergencyStop();  // the vehicle's event logs it
  } else if (command == "clearEmergency") {
    session.vehicle.clearEmergency();
  } else if (!session.local_command || !session.local_command(command)) {
    return false;
  }
  logger().debug("local command '" + std::string(command) + "'");
  return true;
}

namespace detail {

// Standard input and output, one JSON message per line (src/agent/stdio.cpp).
std::unique_ptr<Transport> make_stdio_transport();

}  // namespace detail
}  // namespace mission_adapters::agent
