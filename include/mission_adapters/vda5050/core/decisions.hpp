#pragma once
// The core's output vocabulary: the commands one input decided and what is due.
// Every shell reads it; new kinds of output are appended.
#include <chrono>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "mission_adapters/mission.hpp"
#include "mission_adapters/vda5050/driver.hpp"
#include "mission_adapters/vda5050/maps.hpp"
#include "mission_adapters/vda5050/messages.hpp"

namespace mission_adapters::vda5050 {

// One call the shell makes for the core, in the order decided.
struct Command {
  enum class Kind {
    // to the driver
    drive,        // segment
    pause,        // actionId: the startPause it serves ("" none)
    resume,       // actionId: the stopPause it serves ("" none)
    stop,         // actionId: the cancelOrder it serves ("" none)
    startAction,  // run, action
    stopAction,   // run, actionId
    // to the library's processor
    submit,  // missions
    holdPlan,
    releasePlan,
    cancelPlan,
    emergencyPlan,
    clearEmergencyPlan,
    navDone,    // run
    navFailed,  // run
    // to the driver: an instant action it performs (action.action)
    instantAction,
    // to the shell: VehicleConfig::logReport for action.action, then instantActionStatus
    logReport,
    // to the shell's maps (2.1)
    downloadMap,  // action, mapParameters: start the download (its steps come back as mapDownload)
    storeMaps,    // maps: the statuses to keep (enableMap)
    deleteMap,    // mapParameters: remove the map and its file
    // to the driver (3.0): a running action of a pausable type, on startPause and stopPause
    pauseAction,   // run, actionId
    resumeAction,  // run, actionId
  };
  Kind kind = Kind::drive;
  DriveSegment segment;
  SegmentAction action;
  std::uint64_t run = 0;
  std::string actionId;
  MissionList missions;
  MapActionParameters mapParameters;  // downloadMap, deleteMap
  std::vector<Map> maps;              // storeMaps
  // Nonzero: the core awaits the driver's confirmation of this command (the first
  // report of a drive or action, moving after a resume, standing after a pause or
  // stop). From the moment the shell hands it to the driver (not when the call
  // returns), it calls VehicleCore::overdue(confirm) after VehicleCore::timeoutFor(*this);
  // a confirmation that came meanwhile makes that call do nothing.
  std::uint64_t confirm = 0;

  bool toDriver() const noexcept {
    return kind <= Kind::stopAction || kind == Kind::instantAction || kind == Kind::pauseAction ||
           kind == Kind::resumeAction;
  }
};

// A step of the connection's life the shell carries out after the state this input
// made due (so an action reported FINISHED goes out before the connection changes):
// every shell's outbound side (shell/outbound.hpp) takes them in this order.
struct ConnectionStep {
  enum class Kind {
    publishConnection,  // connectionState: publish it now; a reconnect announces it again
    suspendStates,      // no state or visualization goes out until resumeStates
    resumeStates,       // states go out again, a full one first
    disconnect,         // end the connection cleanly once the messages before went out
  };
  Kind kind = Kind::publishConnection;
  ConnectionState connectionState = ConnectionState::ONLINE;
};

// What one input decided.
struct Decisions {
  std::vector<Command> commands;
  bool state = false;            // a state is due (coalesced with others)
  bool forceState = false;       // even if it equals the previous one (stateRequest, connect)
  bool factsheet = false;        // the factsheet is due
  std::vector<std::string> log;  // refused inputs, for the shell's log
  // Confirmations awaited from now on that no command carries (a moving robot's next
  // report): the shell calls VehicleCore::overdue(token) once this long from now.
  std::vector<std::pair<std::uint64_t, std::chrono::milliseconds>> timers;
  // The connection's steps, in order (3.0 hibernation and shutdown).
  std::vector<ConnectionStep> connection;

  void add(Command::Kind k) {
    Command c;
    c.kind = k;
    commands.push_back(std::move(c));
  }
};

namespace detail {

// A driver command as errors and DriverCapabilities::commandTimeouts name it ("" for
// the processor's).
inline const char* command_name(Command::Kind k) noexcept {
  using K = Command::Kind;
  switch (k) {
    case K::drive: return "drive";
    case K::pause: return "pause";
    case K::resume: return "resume";
    case K::stop: return "stop";
    case K::startAction: return "startAction";
    case K::stopAction: return "stopAction";
    case K::instantAction: return "instantAction";
    case K::logReport: return "logReport";
    case K::pauseAction: return "pauseAction";
    case K::resumeAction: return "resumeAction";
    default: return "";
  }
}

}  // namespace detail

}  // namespace mission_adapters::vda5050
