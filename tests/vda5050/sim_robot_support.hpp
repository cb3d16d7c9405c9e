/*
 * Builds the inputs for the simulated robot's tests and turns its reports into strings, so that a
 * whole run can be compared with a list of expected lines. The builders fit together: node makes
 * the ends of the edges that line strings up, and timing says how long such an edge takes.
 * Instants are counted from one fixed start, kT0, which keeps the wall clock out of the results.
 * On the way back, is_motion picks reports by their kind and describe words them.
 */
#pragma once
// The simulated robot's tests: segments along a line, timings, and reports in words.

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "mission_adapters/vda5050/sim_robot.hpp"

namespace simtest {

namespace v = mission_adapters::vda5050;
namespace sim = v::sim;
using v::ActionStatus;
using v::SimReport;
using v::SimRobot;
using TimePoint = SimRobot::TimePoint;
using Duration = SimRobot::Duration;
using ms = std::chrono::milliseconds;

inline const TimePoint kT0 = TimePoint{} + std::chrono::hours(1);
inline constexpr double kPi = 3.14159265358979323846;

inline v::DriverCapabilities robot_caps(bool trajectories = true) {
  v::DriverCapabilities caps;
  // The limits given to line() count against this value: on an edge of 1000 ms a maxSpeed of 1.0
  // makes 1000 * 2.0 / 1.0 = 2000 ms.
  caps.maxSpeed = 2.0;
  caps.trajectories = trajectories;
  return caps;
}

inline v::SimulatedTiming timing(int edge_ms, int braking_ms = 50, int action_ms = 0, int report_ms = 100) {
  v::SimulatedTiming t;
  t.edge = ms(edge_ms);
  t.braking = ms(braking_ms);
  t.action = ms(action_ms);
  t.report = ms(report_ms);
  return t;
}

inline v::Node node(std::uint32_t seq, std::optional<std::pair<double, double>> at) {
  v::Node n;
  n.nodeId = "n" + std::to_string(seq);
  n.sequenceId = seq;
  if (at) {
    v::NodePosition p;
    p.x = at->first;
    p.y = at->second;
    p.mapId = "m";
    n.nodePosition = p;
  }
  return n;
}

// A drive along the x axis, one metre per edge, from x = 0: nodes 0, 2, 4, ... and
// edges 1, 3, ...; maxSpeed per edge (nullopt: none).
inline v::DriveSegment line(std::uint64_t run, std::vector<std::optional<double>> speeds) {
  v::DriveSegment s;
  s.run = run;
  // Goes in before the loop, since each pass takes its edge's start from nodes.back(). With no
  // speeds the segment is this one node and no edge.
  s.nodes.push_back(node(0, std::make_pair(0.0, 0.0)));
  for (std::size_t i = 0; i < speeds.size(); ++i) {
    v::Edge e;
    e.sequenceId = static_cast<std::uint32_t>(2 * i + 1);
    e.maxSpeed = speeds[i];
    e.startNodeId = s.nodes.back().nodeId;
    // Appended between the two id reads, so back() is the start node above and the end node below:
    // i = 0 gives edge 1 from n0 to n2, named n0n2, with n2 at x = 1.
    s.nodes.push_back(
        node(static_cast<std::uint32_t>(2 * i + 2), std::make_pair(static_cast<double>(i + 1), 0.0)));
    e.endNodeId = s.nodes.back().nodeId;
    e.edgeId = e.startNodeId + e.endNodeId;
    s.edges.push_back(e);
  }
  return s;
}

inline v::SegmentAction segment_action(const std::string& id, bool on_edge) {
  v::SegmentAction a;
  a.action.actionType = "beep";
  a.action.actionId = id;
  // Decides how a stopped action ends: FINISHED on an edge, FAILED at a node.
  a.onEdge = on_edge;
  return a;
}

inline v::Action instant(const std::string& type) {
  v::Action a;
  a.actionType = type;
  a.actionId = type + "-1";
  return a;
}

inline const char* status_name(ActionStatus s) {
  switch (s) {
    case ActionStatus::WAITING: return "WAITING";
    case ActionStatus::INITIALIZING: return "INITIALIZING";
    case ActionStatus::RUNNING: return "RUNNING";
    case ActionStatus::PAUSED: return "PAUSED";
    case ActionStatus::FINISHED: return "FINISHED";
    case ActionStatus::FAILED: return "FAILED";
    case ActionStatus::RETRIABLE: return "RETRIABLE";
  }
  return "?";
}

// A report in words; numbers in full, so two transcripts compare exactly.
inline std::string describe(const SimReport& r) {
  char buf[160];
  if (const auto* p = std::get_if<sim::NodePassed>(&r))
    return "nodePassed " + std::to_string(p->run) + " " + std::to_string(p->sequenceId);
  if (const auto* a = std::get_if<sim::ActionStatusChanged>(&r))
    return "action " + a->actionId + " " + status_name(a->status) +
           (a->resultDescription.empty() ? "" : " " + a->resultDescription);
  if (const auto* p = std::get_if<sim::Arrived>(&r)) return "arrived " + std::to_string(p->run);
  if (const auto* p = std::get_if<sim::Failed>(&r)) return "failed " + std::to_string(p->run);
  if (const auto* p = std::get_if<sim::Standing>(&r)) return "standing " + std::to_string(p->run);
  if (const auto* p = std::get_if<sim::Moving>(&r)) return "moving " + std::to_string(p->run);
  if (const auto* b = std::get_if<sim::Battery>(&r)) {
    std::snprintf(buf, sizeof buf, "battery %.17g%s", b->battery.batteryCharge,
                  b->battery.charging ? " charging" : "");
    return buf;
  }
  // Position is what remains after the tests above; a kind of report added to the variant needs
  // its own branch before this, or std::get throws.
  const auto& p = std::get<sim::Position>(r);
  // A report without a velocity reads as "v 0", the same as one from a standing robot.
  std::snprintf(buf, sizeof buf, "position %.17g %.17g %.17g %s v %.17g", p.position.x, p.position.y,
                p.position.theta, p.position.positionInitialized ? "known" : "unknown",
                p.velocity ? p.velocity->vx.value_or(0.0) : 0.0);
  return buf;
}

inline bool is_motion(const SimReport& r) {
  return std::holds_alternative<sim::NodePassed>(r) || std::holds_alternative<sim::Arrived>(r) ||
         std::holds_alternative<sim::Failed>(r) || std::holds_alternative<sim::Standing>(r) ||
         std::holds_alternative<sim::Moving>(r);
}

inline v::Json curve(const char* text) { return v::Json::parse(text); }

}  // namespace simtest
