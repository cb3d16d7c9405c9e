#pragma once
// mission-agent's parts shared by its transports: the options, the session a
// transport runs (the vehicle and its simulated driver) and the robot's own local
// commands. Each transport lives in its own source file and is chosen in main.

#include <memory>
#include <string>
#include <string_view>

#include "agent_mqtt.hpp"
#include "mission_adapters/vda5050/simulated_driver.hpp"
#include "mission_adapters/vda5050/transport.hpp"
#include "mission_adapters/vda5050/vehicle.hpp"

namespace mission_agent {

struct Options {
  std::string transport;  // "stdio" or "broker"
  BrokerOptions broker;   // --broker and the options only it takes (agent_mqtt.hpp)
  std::string manufacturer = "mission_adapters";
  std::string serial = "agent-1";
  long edge_ms = 1000;
  long state_interval_ms = 30000;
  bool exit_on_eof = false;
};

// What a transport drives. The vehicle is not started yet when run() is called.
struct Session {
  mission_adapters::vda5050::Vehicle& vehicle;
  mission_adapters::vda5050::SimulatedDriver& driver;
  const Options& options;
};

// One way of carrying messages. sink() is asked for first (the vehicle is built
// with it), then run() is called once and returns the exit status.
class Transport {
 public:
  virtual ~Transport() = default;
  virtual mission_adapters::vda5050::PublishFn sink() = 0;
  virtual int run(Session& session) = 0;
};

// Applies a robot's own input ("emergencyStop", "clearEmergency", "failNextDrive");
// false for any other command, which changes nothing.
inline bool apply_local_command(Session& session, std::string_view command) {
  if (command == "emergencyStop") {
    session.vehicle.emergencyStop();
  } else if (command == "clearEmergency") {
    session.vehicle.clearEmergency();
  } else if (command == "failNextDrive") {
    session.driver.failNextDrive();
  } else {
    return false;
  }
  return true;
}

// Standard input and output, one JSON message per line (agent_stdio.cpp).
std::unique_ptr<Transport> make_stdio_transport();

}  // namespace mission_agent
