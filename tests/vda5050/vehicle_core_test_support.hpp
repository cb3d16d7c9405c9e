/*
 * Feeds the vehicle core one message or driver report at a time and keeps the resulting commands
 * as text a test can compare. Each input wraps a core call in in(), whose Decisions go to take().
 * take() queues the commands and apply() carries them out in order, putting whatever they cause at
 * the end of the same queue, so everything has settled when the input returns. apply() also
 * records runs, tokens and the last drive's nodes, and later reports are built from these. Before
 * the first drive the run is therefore 0 and no node is known. The free functions build inputs or
 * turn parts of a state into short text.
 */
#pragma once
// The vehicle core's test fixture: the core with what the shell does around it
// (Core), and small builders of configurations, positions and texts of a state.

#include <gtest/gtest.h>

#include <cmath>
#include <deque>
#include <functional>
#include <limits>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "mission_adapters/vda5050/vehicle_core.hpp"
#include "vehicle_support.hpp"

namespace vcore_test {

using namespace vtest;
using v::ActionStatus;
using v::Command;

// The serial number equals the default one of instant(type, id), so an instant action is addressed
// to this vehicle unless a test passes another serial.
inline v::VehicleConfig config() {
  v::VehicleConfig c;
  c.manufacturer = "acme";
  c.serialNumber = "t-1";
  return c;
}

// Turns each key of params into one action parameter. An empty object leaves hasActionParameters
// false, as if the action had come without the field.
inline v::Action with_params(const std::string& type, const std::string& id, const v::Json& params) {
  v::Action a = action(type, id);
  for (auto it = params.begin(); it != params.end(); ++it)
    a.actionParameters.push_back({it.key(), it.value()});
  a.hasActionParameters = !a.actionParameters.empty();
  return a;
}

// The core with what the shell does around it: commands rendered as text, the
// manager's dispatch of submitted segments (one at a time, held while paused,
// dropped by a cancel), each command reported done.
class Core {
 public:
  explicit Core(v::DriverCapabilities caps = v::SimulatedDriver::default_capabilities(),
                v::VehicleConfig cfg = config())
      : core(std::move(cfg), std::move(caps)) {}

  // Every input and report goes through here with a Decisions of its own, so nothing left from an
  // earlier call can be carried out twice.
  template <typename F>
  void in(F f) {
    v::Decisions d;
    f(core, d);
    take(d);
  }

  void order(const v::Order& o) {
    in([&](v::VehicleCore& c, v::Decisions& d) { c.order(o, d); });
  }
  void instant(const v::Action& a) {
    v::InstantActions m;
    // The header's version is overwritten with the one of the configured protocol, so the same
    // helper serves cores of every version.
    m.header = header();
    m.header.version = v::version_string(core.config().protocol);
    m.actions.push_back(a);
    in([&](v::VehicleCore& c, v::Decisions& d) { c.instantActions(m, d); });
  }
  // Passing a serial other than the configured one addresses the message to another vehicle.
  void instant(const std::string& type, const std::string& id, const std::string& serial = "t-1") {
    v::InstantActions m;
    m.header = header();
    m.header.version = v::version_string(core.config().protocol);
    m.header.serialNumber = serial;
    m.actions.push_back(action(type, id));
    in([&](v::VehicleCore& c, v::Decisions& d) { c.instantActions(m, d); });
  }
  // Driver reports for the run being driven (the last drive).
  void moving() {
    in([&](v::VehicleCore& c, v::Decisions& d) { c.moving(run, d); });
  }
  // A node is named by its id but reported by its sequence number in the last drive; seq_of()
  // makes the translation.
  void pass(const std::string& node) {
    in([&](v::VehicleCore& c, v::Decisions& d) { c.nodePassed(run, seq_of(node), d); });
  }
  void arrive() {
    in([&](v::VehicleCore& c, v::Decisions& d) { c.arrived(run, d); });
  }
  void stand() {
    in([&](v::VehicleCore& c, v::Decisions& d) { c.standing(run, d); });
  }
  void fail_drive() {
    in([&](v::VehicleCore& c, v::Decisions& d) { c.failed(run, "blocked", d); });
  }
  void report(const std::string& id, ActionStatus s) {
    // An action is reported under the run it was started in, even if a newer drive has begun
    // since. One that was never started falls back to the last drive's run.
    const std::uint64_t r = started_run.count(id) ? started_run[id] : run;
    in([&](v::VehicleCore& c, v::Decisions& d) { c.actionStatus(r, id, s, "", d); });
  }
  // The map is the same "hall" that at_xy() and pose() use, so positions from the three helpers
  // lie on one map.
  void at(double x, double y, double theta = 0.0) {
    v::AgvPosition p;
    p.x = x;
    p.y = y;
    p.theta = theta;
    p.mapId = "hall";
    p.positionInitialized = true;
    in([&](v::VehicleCore& c, v::Decisions& d) { c.position(p, std::nullopt, d); });
  }

  // Runs a script of space-separated steps: "moving", "pass:B", "arrive", "stand",
  // "failed" (the drive failed), "run:x" / "finish:x" / "fail:x" (action reports), "pause", "resume",
  // "cancel", "recancel" (a second cancelOrder), "overdue:K" (the confirmation of the last drive / pause /
  // resume / stop / action K is overdue; "watch": the moving robot's next report); 3.0: "paused:x" /
  // "retriable:x" (action reports), "retry:x" / "skip:x" (retry / skipRetry naming action x), "trigger",
  // "clear" (clearInstantActions).
  void script(const std::string& steps) {
    std::istringstream in_steps(steps);
    std::string step;
    // Numbers the ids of the instant actions. All numbered steps share it, so "pause resume" sends
    // ps1 and rs2, and it starts again with each script() call: a "pause" in two scripts of one
    // Core sends ps1 twice.
    int n = 0;
    while (in_steps >> step) {
      // Only the first colon splits a step. Without one, substr(0, npos) takes the whole step as
      // the verb and the argument is empty.
      const auto colon = step.find(':');
      const std::string verb = step.substr(0, colon);
      const std::string arg = colon == std::string::npos ? "" : step.substr(colon + 1);
      if (verb == "moving")
        moving();
      else if (verb == "pass")
        pass(arg);
      else if (verb == "arrive")
        arrive();
      else if (verb == "stand")
        stand();
      else if (verb == "failed")
        fail_drive();
      else if (verb == "run")
        report(arg, ActionStatus::RUNNING);
      else if (verb == "finish")
        report(arg, ActionStatus::FINISHED);
      else if (verb == "fail")
        report(arg, ActionStatus::FAILED);
      else if (verb == "pause")
        instant("startPause", "ps" + std::to_string(++n));
      else if (verb == "resume")
        instant("stopPause", "rs" + std::to_string(++n));
      else if (verb == "cancel")
        instant("cancelOrder", "cancel");
      else if (verb == "recancel")
        instant("cancelOrder", "cancel-again");
      else if (verb == "paused")
        report(arg, ActionStatus::PAUSED);
      else if (verb == "retriable")
        report(arg, ActionStatus::RETRIABLE);
      else if (verb == "retry" || verb == "skip")
        instant(with_params(verb == "retry" ? "retry" : "skipRetry", verb + std::to_string(++n),
                            v::Json{{"actionId", arg}}));
      else if (verb == "trigger")
        instant("trigger", "tr" + std::to_string(++n));
      else if (verb == "clear")
        instant("clearInstantActions", "cl" + std::to_string(++n));
      else if (verb == "at")
        at(1.0, 2.0);
      else if (verb == "overdue") {
        // ADD_FAILURE marks the test failed but does not leave the script, so the remaining steps
        // still run.
        if (tokens.count(arg) == 0) ADD_FAILURE() << "no confirmation awaited for " << arg;
        in([&](v::VehicleCore& c, v::Decisions& d) { c.overdue(tokens[arg], d); });
      } else
        ADD_FAILURE() << "unknown step " << step;
    }
  }

  std::string driver_log() const {
    std::string out;
    for (const auto& c : log) out += (out.empty() ? "" : "; ") + c;
    return out;
  }
  // Looks in the order's action states only and gives "-" for an id that is not listed there.
  std::string status(const std::string& id) const {
    for (const auto& a : core.state().actionStates)
      if (a.actionId == id) return v::to_string(a.actionStatus);
    return "-";
  }
  std::string statuses(const std::string& ids) const {
    std::istringstream in_ids(ids);
    std::string out;
    for (std::string id; in_ids >> id;) out += (out.empty() ? "" : " ") + id + "=" + status(id);
    return out;
  }
  // The statuses of the ids an expected "id=STATUS ..." text names, in that form.
  std::string statuses_of(const std::string& expected) const {
    // Only the named actions are compared: "g1=RUNNING n2=WAITING" asks for g1 and n2, in that
    // order, and an action the text leaves out goes unchecked. The local stream hides the member
    // in() here.
    std::istringstream in(expected);
    std::string ids;
    for (std::string kv; in >> kv;) ids += kv.substr(0, kv.find('=')) + " ";
    return statuses(ids);
  }
  v::State state() const { return core.state(); }
  // Gives the newest entry of the error list as its type and references, without level or
  // description, or "" when the list is empty. Older errors do not show.
  std::string last_error() const {
    const auto s = core.state();
    if (s.errors.empty()) return "";
    std::string out = s.errors.back().errorType;
    for (const auto& r : s.errors.back().errorReferences)
      out += " " + r.referenceKey + "=" + r.referenceValue;
    return out;
  }

  v::VehicleCore core;
  std::vector<std::string> log;  // driver commands
  std::uint64_t run = 0;         // the last drive's
  // Filled when an action starts and never cleared; starting the same action again, as a retry
  // does, overwrites its run.
  std::map<std::string, std::uint64_t> started_run;
  // Taken from the Decisions of in() only; lines logged by the follow-up calls in apply() are not
  // added.
  std::vector<std::string> logged;              // Decisions::log
  // A kind stays here until the test removes it, so every later command of that kind throws too.
  std::set<Command::Kind> throws;               // commands that throw
  std::map<std::string, std::uint64_t> tokens;  // Command::confirm of the last drive, pause, stop, action id

 private:
  // If the drive visits a node twice, the first visit's number is returned. A node outside the
  // drive gives 9999, which lets a test report a node the core did not send.
  std::uint32_t seq_of(const std::string& node) const {
    for (const auto& n : current.nodes)
      if (n.nodeId == node) return n.sequenceId;
    return 9999;
  }

  void take(v::Decisions& d) {
    for (const std::string& l : d.log) logged.push_back(l);
    // With several timers in one decision the last one wins.
    for (const auto& t : d.timers) tokens["watch"] = t.first;  // the moving robot's next report
    for (Command& c : d.commands) commands.push_back(std::move(c));
    // apply() adds follow-up commands to the same deque, so they run after those already waiting,
    // and the loop ends only when no command causes another.
    while (!commands.empty()) {
      Command c = std::move(commands.front());
      commands.pop_front();
      apply(c);
    }
  }

  void apply(const Command& c) {
    using K = Command::Kind;
    // The token is noted before the throw check, so a command that throws leaves its token as
    // well. Commands other than the four named kinds are filed under their action's id.
    if (c.confirm != 0) {
      const std::string key = c.kind == K::drive    ? "drive"
                              : c.kind == K::pause  ? "pause"
                              : c.kind == K::resume ? "resume"
                              : c.kind == K::stop   ? "stop"
                                                    : c.action.action.actionId;
      tokens[key] = c.confirm;
    }
    // A throwing command returns early: it is missing from the driver log, is not reported done
    // and does not lead to a dispatch.
    if (throws.count(c.kind) != 0) {  // as the shell does when a command throws
      v::Decisions d;
      core.commandFailed(c, "boom", d);
      for (Command& more : d.commands) commands.push_back(std::move(more));
      return;
    }
    switch (c.kind) {
      case K::drive: {
        std::string nodes;
        for (const auto& n : c.segment.nodes) nodes += (nodes.empty() ? "" : "-") + n.nodeId;
        log.push_back("drive " + nodes);
        // From here on the driver reports carry this run, and pass() resolves node names against
        // this segment.
        run = c.segment.run;
        current = c.segment;
        break;
      }
      case K::pause: log.emplace_back("pause"); break;
      case K::resume: log.emplace_back("resume"); break;
      case K::stop: log.emplace_back("stop"); break;
      case K::startAction:
        log.push_back("start " + c.action.action.actionId);
        started_run[c.action.action.actionId] = c.run;
        break;
      case K::stopAction: log.push_back("stopAction " + c.actionId); break;
      case K::pauseAction: log.push_back("pauseAction " + c.actionId); break;
      case K::resumeAction: log.push_back("resumeAction " + c.actionId); break;
      // The submitted missions replace those still waiting; the active one is left alone.
      case K::submit: queue.assign(c.missions.begin(), c.missions.end()); break;
      case K::holdPlan: held = true; break;
      case K::releasePlan: held = false; break;
      case K::cancelPlan:
      case K::emergencyPlan:
        queue.clear();
        active = 0;
        break;
      case K::clearEmergencyPlan: break;
      case K::instantAction: log.push_back("instant " + c.action.action.actionType); break;
      case K::logReport: {  // as the shell does with VehicleConfig::logReport
        log.emplace_back("logReport");
        v::Decisions d;
        core.instantActionStatus(c.action.action.actionId, ActionStatus::FINISHED, "log-1.txt", d);
        break;
      }
      // A late end of a run that is no longer the active one must not free the slot the newer run
      // holds.
      case K::navDone:
        if (c.run == active) active = 0;
        break;
      case K::navFailed:  // the manager drops its missions with the failed one
        if (c.run == active) {
          active = 0;
          queue.clear();
        }
        break;
      case K::downloadMap:
        log.push_back("download " + c.mapParameters.mapId + "@" + c.mapParameters.mapVersion);
        break;
      case K::storeMaps: log.emplace_back("storeMaps"); break;
      case K::deleteMap:
        log.push_back("deleteMap " + c.mapParameters.mapId + "@" + c.mapParameters.mapVersion);
        break;
    }
    // Only driver commands that carry an action id are confirmed at once, and stopAction is not
    // among them. The others stay unconfirmed, so a test can use "overdue" on them.
    if (c.toDriver() && !c.actionId.empty() && c.kind != K::stopAction) {
      v::Decisions d;
      core.commandDone(c, d);
      for (Command& more : d.commands) commands.push_back(std::move(more));
    }
    // Checked after each applied command, since submit, releasePlan, a cancel or the end of a run
    // can each change whether a mission may go out.
    if (active == 0 && !held && !queue.empty()) {
      mission_adapters::MissionPtr m = queue.front();
      queue.pop_front();
      // Runs count from 1, which leaves 0 free to mean that no mission is active.
      active = ++runs;
      v::Decisions d;
      core.dispatched(m.get(), active, d);
      for (Command& more : d.commands) commands.push_back(std::move(more));
    }
  }

  std::deque<Command> commands;
  std::deque<mission_adapters::MissionPtr> queue;
  std::uint64_t active = 0;
  std::uint64_t runs = 0;
  bool held = false;
  v::DriveSegment current;
};

// Without dev the allowed deviation stays unset, which is not the same as a deviation of 0.
inline v::NodePosition at_xy(double x, double y, std::optional<double> dev = std::nullopt) {
  v::NodePosition p;
  p.x = x;
  p.y = y;
  p.mapId = "hall";
  p.allowedDeviationXY = dev;
  return p;
}

inline v::NodePosition on_map(v::NodePosition p, const std::string& map) {
  p.mapId = map;
  return p;
}

using Report = std::function<void(v::VehicleCore&, v::Decisions&)>;

inline v::AgvPosition pose(double x, double y, bool initialized = true, const std::string& map = "hall") {
  v::AgvPosition p;
  p.x = x;
  p.y = y;
  p.mapId = map;
  p.positionInitialized = initialized;
  return p;
}

// Uses the stream's default of six significant digits, so 1.23456789 reads "1.23457". An unset
// value reads "-", which keeps it apart from 0.
inline std::string num(const std::optional<double>& v) {
  if (!v) return "-";
  std::ostringstream out;
  out << *v;
  return out.str();
}

// Lists every error with its level and references, in the order of the state: "TYPE LEVEL
// key=value; TYPE LEVEL".
inline std::string errors_of(const v::State& s) {
  std::string out;
  for (const auto& e : s.errors) {
    out += (out.empty() ? "" : "; ") + e.errorType + " " + v::to_string(e.errorLevel);
    for (const auto& r : e.errorReferences) out += " " + r.referenceKey + "=" + r.referenceValue;
  }
  return out;
}

inline v::Error driver_error(const std::string& type, v::ErrorLevel level, const std::string& ref) {
  v::Error e;
  e.errorType = type;
  e.errorLevel = level;
  e.errorReferences.push_back(v::ErrorReference{"part", ref});
  e.errorDescription = "from the robot";
  return e;
}

// The nullptr becomes a JSON null, so a test can tell a type the factsheet does not offer from one
// it does.
inline v::Json agv_action(const v::Factsheet& f, const std::string& type) {
  for (const auto& a : f.protocolFeatures["agvActions"])
    if (a["actionType"] == type) return a;
  return nullptr;
}

inline v::VehicleConfig config_for(v::ProtocolVersion version) {
  v::VehicleConfig c = config();
  c.protocol = version;
  return c;
}

inline v::DriverCapabilities caps_with_corridors(bool corridors) {
  v::DriverCapabilities caps = v::SimulatedDriver::default_capabilities();
  caps.corridors = corridors;
  return caps;
}

inline v::Action map_action(const std::string& type, const std::string& id, const std::string& mapId,
                            const std::string& mapVersion) {
  // Only downloadMap gets a link as third parameter. Core merely logs the download command, so
  // nothing is fetched.
  v::Action a = action(type, id);
  a.actionParameters.push_back({"mapId", v::Json(mapId)});
  a.actionParameters.push_back({"mapVersion", v::Json(mapVersion)});
  if (type == "downloadMap") a.actionParameters.push_back({"mapDownloadLink", v::Json("http://127.0.0.1/m")});
  a.hasActionParameters = true;
  return a;
}

// Gives one "id@version=STATUS" per map, separated by spaces, in the order of the state.
inline std::string maps_text(const v::State& s) {
  std::string out;
  for (const v::Map& m : s.maps)
    out += (out.empty() ? "" : " ") + m.mapId + "@" + m.mapVersion + "=" + v::to_string(m.mapStatus);
  return out;
}

}  // namespace vcore_test
