#pragma once
// The seam between the vehicle's protocol logic and the robot's navigation code.
//
// Who does what. The vehicle enforces the actions' blocking types: it cuts the base
// into drive segments that end at nodes carrying SOFT or HARD actions (and at the end
// of the base), and it tells the driver when each action starts. The driver moves
// the robot, performs the actions it is told to start, and reports what the robot
// actually does. Commands return at once (they start work and never wait for the
// robot); everything the robot then does comes back as a report naming the run.
//
// The run number names one drive. A report for a run that is no longer current
// changes nothing, so a late report after a cancel or an emergency stop is harmless.
//
// Actions (each keeps the order's record: actionId, parameters, blocking type):
// - NONE node actions start when their node is passed; the robot keeps driving.
// - SOFT node actions: the robot stands while they run; others may run beside them.
// - HARD node actions: the robot stands and nothing else runs beside them.
// - Edge actions start when their edge is entered and end when it is left: the
//   vehicle then calls stopAction and shows them FINISHED unless the driver already
//   reported FINISHED or FAILED. A SOFT or HARD one holds the robot like a node's: the
//   vehicle holds the drive at the edge's start until it has ended, then drives.
// - The driver reports each action's steps: INITIALIZING (optional), RUNNING, then
//   FINISHED or FAILED. Until the first report an action shows WAITING.
// - 3.0: SINGLE actions run alone while the robot drives (the vehicle starts nothing
//   beside them); pauseAction/resumeAction, cancel and retry follow the types declared
//   in DriverCapabilities (docs/driver.md, "What changes under 3.0").

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "mission_adapters/vda5050/messages.hpp"

namespace mission_adapters::vda5050 {

// One action of a segment, in travel order (by the sequenceId of the node or edge it
// is attached to, then list order).
struct SegmentAction {
  Action action;                 // as the order sent it: string actionId, parameters, blocking type
  std::uint32_t sequenceId = 0;  // of the node or edge that carries it
  bool onEdge = false;           // true: runs while the edge is travelled; false: at the node
};

// One drive: from nodes.front() (where the vehicle is when the drive starts) to
// nodes.back(), where the robot stops. edges[i] joins nodes[i] and nodes[i + 1]. The
// records are the order's own (positions, edge limits, trajectories). `actions` lists
// what the vehicle will start during this drive (for the driver to prepare); each one
// runs only once startAction names it.
struct DriveSegment {
  std::uint64_t run = 0;
  std::string orderId;
  std::uint32_t orderUpdateId = 0;
  std::vector<Node> nodes;
  std::vector<Edge> edges;
  std::vector<SegmentAction> actions;
};

// What a driver can do; the vehicle rejects orders that need anything else and
// lists it in the factsheet.
struct DriverCapabilities {
  std::vector<std::string> actionTypes;  // node and edge actions it performs
  // Action types whose run stopAction ends at once (FAILED on a cancel); the others
  // run to their own end after a cancel.
  std::vector<std::string> interruptibleActionTypes;
  // Action types the driver can pause (startPause holds them, stopPause resumes) and
  // those it can cancel: the 3.0 factsheet's pauseAllowed and cancelAllowed.
  // 3.0: startPause pauses the running actions of the pausable types (pauseAction,
  // resumeAction after stopPause) and leaves the others running; cancelOrder ends the
  // cancellable ones (stopAction, FAILED) and lets the others run to their end.
  std::vector<std::string> pausableActionTypes{};
  std::vector<std::string> cancellableActionTypes{};
  // 3.0: action types whose failure the driver can retry. Such an action of an order
  // that asks for it (retriable) may be reported RETRIABLE: it then waits for retry
  // (startAction of the same action again) or skipRetry (stopAction, FAILED). An order
  // asking retriable for another type is refused (UNSUPPORTED_PARAMETER).
  std::vector<std::string> retriableActionTypes{};
  // 3.0: the driver would leave an edge's trajectory within a corridor that needs a
  // release (releaseRequired) and so needs the request and response exchange, which
  // the vehicle does not perform: such an order is refused naming the field. A driver
  // that never leaves the trajectory (corridors true, this false) honours
  // releaseRequired and releaseLossBehavior by staying on the edge.
  bool leavesTrajectory = false;
  // Optional order fields the driver honours, by their full name, e.g.
  // "order.nodes.nodePosition.theta", "order.edges.maxSpeed". An order using any
  // other optional field is rejected with orderError; the factsheet lists exactly these.
  std::vector<std::string> optionalParameters;
  bool trajectories = false;       // follows NURBS edge trajectories ("order.edges.trajectory")
  std::optional<double> maxSpeed;  // m/s: the factsheet's physicalParameters.speedMax
  // The factsheet's typeSpecification.seriesName when there is no site file (a site
  // file's own name is kept).
  std::string seriesName = "mission_adapters vehicle";
  // Keeps the robot inside edges' corridors (2.1 "order.edges.corridor"); without it
  // an order with a corridor is rejected naming the field.
  bool corridors = false;
  // The nodes the robot can reach, for a driver that knows its routes (a line-guided
  // robot's tags, say): an order naming another node is refused with NO_ROUTE_TO_TARGET
  // (2.x: noRouteError). Empty: the driver does not judge routes, every node is taken.
  std::vector<std::string> reachableNodeIds{};
  // How long a command of this driver may take, by its name ("drive", "pause",
  // "resume", "stop", "startAction", "stopAction", "instantAction"): the call to
  // return and the report that confirms it (e.g. standing after a stop from full
  // speed) to come, each timed from when the vehicle hands the command over. A
  // command not listed takes VehicleConfig::confirmationTimeout; zero: not timed.
  std::map<std::string, std::chrono::milliseconds> commandTimeouts;

  // ---- robot readings and instant actions ----
  // Instant actions the driver performs besides the vehicle's own (startPause,
  // stopPause, cancelOrder, stateRequest, factsheetRequest, initPosition): the
  // vehicle hands each to Driver::instantAction with its parameters. startCharging,
  // stopCharging and logReport are performed only when listed here (logReport also
  // when the vehicle has a log writer); any other type stays instantActionError.
  std::vector<std::string> instantActionTypes;
  // How the factsheet describes an action type (node, edge or instant), in the
  // factsheet's agvActions layout: actionDescription, actionScopes, actionParameters
  // [{key, valueDataType, description, isOptional}], resultDescription, blockingTypes.
  // A type without an entry is listed with its scopes only.
  std::vector<Json> actionDeclarations;
  // ---- what the robot is, for the factsheet (unset: not declared) ----
  // A declared value is published, also over a site file's value for the same member
  // (logged as a warning at start where they differ). A member the factsheet layout
  // requires that neither declares nor the site file gives is published with a
  // neutral value and logged as defaulted at start (factsheet_notes).
  std::optional<double> length;                               // m, physicalParameters
  std::optional<double> width;                                // m
  std::optional<double> heightMax;                            // m
  std::optional<double> heightMin;                            // m
  std::optional<double> speedMin;                             // m/s (speedMax is maxSpeed)
  std::optional<double> accelerationMax;                      // m/s², with the maximum load
  std::optional<double> decelerationMax;                      // m/s², with the maximum load
  std::optional<std::string> agvKinematic;                    // typeSpecification: DIFF, OMNI or THREEWHEEL
  std::optional<std::string> agvClass;                        // FORKLIFT, CONVEYOR, TUGGER or CARRIER
  std::optional<double> maxLoadMass;                          // kg
  std::optional<std::vector<std::string>> localizationTypes;  // NATURAL, REFLECTOR, RFID, DMC, SPOT, GRID
  std::optional<std::vector<std::string>>
      navigationTypes;  // PHYSICAL_LINE_GUIDED, VIRTUAL_LINE_GUIDED, AUTONOMOUS
};

// Implemented by the vehicle. Every report is thread-safe, returns promptly, may be
// called from any thread the driver owns, and never calls back into the driver.
// Numbers in reports must be finite; a report with NaN or infinity is refused.
class DriverReports {
 public:
  virtual ~DriverReports() = default;
  // The node with this sequenceId has been passed (nodes are passed in order).
  // Report it also for nodes passed while braking after pause() or stop().
  virtual void nodePassed(std::uint64_t run, std::uint32_t sequenceId) = 0;
  // An action changed status (INITIALIZING, RUNNING, FINISHED, FAILED).
  virtual void actionStatus(std::uint64_t run, const std::string& actionId, ActionStatus status,
                            const std::string& resultDescription) = 0;
  // The robot stands at the segment's last node.
  virtual void arrived(std::uint64_t run) = 0;
  // The drive cannot go on; the robot stands; the order ends.
  virtual void failed(std::uint64_t run, const std::string& description) = 0;
  // The robot stands still after pause() or stop() (also when it already stood).
  virtual void standing(std::uint64_t run) = 0;
  // The robot moves along the run's segment (at its start and after resume()).
  virtual void moving(std::uint64_t run) = 0;
  // Robot's own readings; they go out with the next state.
  virtual void batteryState(const BatteryState& battery) = 0;
  virtual void position(const AgvPosition& position, const std::optional<Velocity>& velocity) = 0;

  // ---- further robot readings (each change goes out in a state) ----
  // The mode the robot is in. MANUAL, SERVICE and TEACHIN take no orders: entering
  // one ends the order as a cancel does, and orders are refused while it lasts.
  virtual void operatingMode(OperatingMode) {}
  // The robot's safety circuit: an eStop other than NONE ends the order as an
  // emergency stop does and refuses orders until it is NONE again.
  virtual void safetyState(const SafetyState&) {}
  // The loads on the robot, an array in the state's loads layout (nullopt: unknown).
  virtual void loads(const std::optional<Json>&) {}
  // Information for display and debugging; replaces the previous list.
  virtual void information(const std::vector<Information>&) {}
  // The robot's own error: shown until clearError names its errorType (and, if given,
  // its references). Raising an equal error again changes nothing.
  virtual void raiseError(const Error&) {}
  virtual void clearError(const std::string& /*errorType*/,
                          const std::vector<ErrorReference>& /*refs*/ = {}) {}
  // A vendor-specific top-level state member; a null value removes it. Names the
  // state itself uses are refused.
  virtual void vendorField(const std::string& /*name*/, const Json& /*value*/) {}
  // A step of an instant action handed to Driver::instantAction (INITIALIZING,
  // RUNNING, FINISHED, FAILED); logReport's FINISHED names the stored log in
  // resultDescription.
  virtual void instantActionStatus(const std::string& /*actionId*/, ActionStatus /*status*/,
                                   const std::string& /*resultDescription*/) {}
};

// Implemented by the robot's navigation code. The vehicle calls every command from
// its own command thread, one at a time, in the order it decided them, never while
// holding a lock and never waiting for a state to be published. Every command
// returns at once: it starts work and the driver reports later. A command that
// throws is taken as failed (its action ends FAILED with an error in the state).
class Driver {
 public:
  virtual ~Driver() = default;
  // What this driver performs. Called once, when the vehicle is made.
  virtual DriverCapabilities capabilities() const = 0;
  // Where reports go from now on; nullptr detaches. With nullptr it returns only once
  // no report is being made, so the sink may then be destroyed.
  virtual void attach(DriverReports* reports) = 0;
  // Drive this segment: report moving, each node passed, then arrived (or failed).
  // Called only when no other drive is active.
  virtual void drive(const DriveSegment& segment) = 0;
  // Hold still, keeping the drive; report standing(run) once the robot stands.
  virtual void pause() = 0;
  // Continue the held drive (report moving).
  virtual void resume() = 0;
  // Abandon the drive (cancel, emergency stop): brake, report the nodes passed while
  // braking, then standing(run). After that nothing more about the run is needed.
  virtual void stop() = 0;
  // Perform this action of run `run`; report its steps.
  virtual void startAction(std::uint64_t run, const SegmentAction& action) = 0;
  // End this running action (its edge was left, a cancel for an interruptible
  // type, skipRetry, a trigger ending a waitForTrigger); report FAILED or FINISHED,
  // or nothing.
  virtual void stopAction(std::uint64_t run, const std::string& actionId) = 0;
  // 3.0: hold this running action of a type declared in pausableActionTypes (report
  // PAUSED), and go on with it (report RUNNING). Called only for those types; pause()
  // must not pause any other action. The defaults do nothing.
  virtual void pauseAction(std::uint64_t /*run*/, const std::string& /*actionId*/) {}
  virtual void resumeAction(std::uint64_t /*run*/, const std::string& /*actionId*/) {}

  // ---- instant actions ----
  // An instant action for the robot: initPosition (after the vehicle took the pose;
  // reset the localisation) and the types listed in instantActionTypes.
  // startCharging and stopCharging end once batteryState reports charging as asked;
  // the others end with instantActionStatus. Returns at once. The default does nothing.
  virtual void instantAction(const Action&) {}
};

}  // namespace mission_adapters::vda5050
