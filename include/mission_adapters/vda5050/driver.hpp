#pragma once
// The seam between the vehicle's protocol logic and the robot's navigation code.
//
// The vehicle hands the driver one segment of the order's base at a time (a mission
// as the library cut it, with the order's full node, edge and action records) and
// the run number that names that drive. The driver reports progress back through
// DriverReports, naming the run; a report for a run that is no longer current
// changes nothing, so a late report after a cancel or an emergency stop is harmless.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "mission_adapters/vda5050/messages.hpp"

namespace mission_adapters::vda5050 {

// One action of a segment, in the order the library sorts them (by the sequenceId
// of the node or edge it is attached to).
struct SegmentAction {
  Action action;                 // as the order sent it: string actionId, parameters, blocking type
  std::uint32_t sequenceId = 0;  // of the node or edge that carries it
  bool onEdge = false;           // true: runs while the edge is travelled; false: at the node
};

// One drive: from nodes.front() (where the vehicle is when the drive starts) to
// nodes.back(). edges[i] joins nodes[i] and nodes[i + 1]. The records are the
// order's own (positions, edge limits, trajectories). `actions` is the work of this
// drive: the edges' actions and those of the last node; the actions listed in
// nodes.front() were the previous drive's and are not to be run again, except in a
// one-node drive, whose node's actions are its whole work.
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
  bool trajectories = false;             // follows NURBS edge trajectories
  std::optional<double> maxSpeed;        // m/s, for the factsheet
  std::string seriesName = "mission_adapters vehicle";
};

// Implemented by the vehicle. Every report is thread-safe, returns promptly, may be
// called from any thread the driver owns, and never calls back into the driver.
class DriverReports {
 public:
  virtual ~DriverReports() = default;
  // The node with this sequenceId has been reached (nodes are passed in order).
  virtual void nodePassed(std::uint64_t run, std::uint32_t sequenceId) = 0;
  // An action of the segment changed status (RUNNING, FINISHED, FAILED, ...).
  virtual void actionStatus(std::uint64_t run, const std::string& actionId, ActionStatus status,
                            const std::string& resultDescription) = 0;
  // The segment's last node is reached and its actions are done: the next drive may start.
  virtual void arrived(std::uint64_t run) = 0;
  // The drive cannot go on; the order ends.
  virtual void failed(std::uint64_t run, const std::string& description) = 0;
  // Robot's own readings; they go out with the next state.
  virtual void batteryState(const BatteryState& battery) = 0;
  virtual void position(const AgvPosition& position, const std::optional<Velocity>& velocity) = 0;
};

// Implemented by the robot's navigation code. The vehicle calls every command from
// its own worker thread, one at a time, never while holding a lock. Commands return
// promptly: they start work and report later.
class Driver {
 public:
  virtual ~Driver() = default;
  // What this driver performs. Called once, when the vehicle is made.
  virtual DriverCapabilities capabilities() const = 0;
  // Where reports go from now on; nullptr detaches. With nullptr it returns only once
  // no report is being made, so the sink may then be destroyed.
  virtual void attach(DriverReports* reports) = 0;
  // Drive this segment. Called only when no other drive is active.
  virtual void drive(const DriveSegment& segment) = 0;
  // Hold still, keeping the drive; returns once the vehicle stands.
  virtual void pause() = 0;
  // Continue the held drive.
  virtual void resume() = 0;
  // Abandon the drive (cancel, emergency stop); returns once the vehicle stands.
  // No report about the abandoned run is needed.
  virtual void stop() = 0;
};

}  // namespace mission_adapters::vda5050
