#pragma once
// The simulated robot as a state machine: no thread, no lock, no clock. Time comes in
// with every input, the next instant it needs to act at goes out as next_deadline(),
// and what the robot does goes out as report records, one per DriverReports call, in
// a buffer the caller takes. SimulatedDriver runs one on a thread; a single-threaded
// host can run many from one loop and one timer structure.

#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "mission_adapters/vda5050/driver.hpp"

namespace mission_adapters::vda5050 {

struct SimulatedTiming {
  std::chrono::milliseconds edge{1000};   // per edge at full speed
  std::chrono::milliseconds braking{50};  // from a pause or stop until the robot stands
  std::chrono::milliseconds action{0};    // per action, RUNNING to FINISHED
  // While driving, the position is reported this often (and at each node).
  std::chrono::milliseconds report{100};
  double drainPerSecond = 0.1;   // battery %, while driving
  double chargePerSecond = 2.0;  // battery %, while charging (startCharging)
  // The step of the robot's charge reading, battery %: the charge is reported rounded
  // to it, whenever that reading changes (down to 0 and up to 100). 0: every change.
  double chargeResolution = 1.0;
};

// What the robot reports: one record per DriverReports call, with its arguments.
namespace sim {
struct NodePassed {
  std::uint64_t run = 0;
  std::uint32_t sequenceId = 0;
};
struct ActionStatusChanged {
  std::uint64_t run = 0;
  std::string actionId;
  ActionStatus status = ActionStatus::WAITING;
  std::string resultDescription;
};
struct Arrived {
  std::uint64_t run = 0;
};
struct Failed {
  std::uint64_t run = 0;
  std::string description;
};
struct Standing {
  std::uint64_t run = 0;
};
struct Moving {
  std::uint64_t run = 0;
};
struct Battery {
  BatteryState battery;
};
struct Position {
  AgvPosition position;
  std::optional<Velocity> velocity;
};
}  // namespace sim

using SimReport = std::variant<sim::NodePassed, sim::ActionStatusChanged, sim::Arrived, sim::Failed,
                               sim::Standing, sim::Moving, sim::Battery, sim::Position>;

// Makes the DriverReports call a record stands for. Calls out: never hold a lock the
// sink may take.
inline void deliver(const SimReport& report, DriverReports& sink) {
  struct Call {
    DriverReports& to;
    void operator()(const sim::NodePassed& r) const { to.nodePassed(r.run, r.sequenceId); }
    void operator()(const sim::ActionStatusChanged& r) const {
      to.actionStatus(r.run, r.actionId, r.status, r.resultDescription);
    }
    void operator()(const sim::Arrived& r) const { to.arrived(r.run); }
    void operator()(const sim::Failed& r) const { to.failed(r.run, r.description); }
    void operator()(const sim::Standing& r) const { to.standing(r.run); }
    void operator()(const sim::Moving& r) const { to.moving(r.run); }
    void operator()(const sim::Battery& r) const { to.batteryState(r.battery); }
    void operator()(const sim::Position& r) const { to.position(r.position, r.velocity); }
  };
  std::visit(Call{sink}, report);
}

namespace detail {

// A point of a NURBS curve in the order's layout (degree, knotVector, controlPoints
// [{x, y, weight}]) at parameter u in [0, 1] of its knot range, by de Boor's
// algorithm; nullopt when the curve is not well formed. Pure.
inline std::optional<std::pair<double, double>> nurbs_point(const Json& t, double u) {
  if (!t.is_object() || !t.contains("degree") || !t.contains("knotVector") || !t.contains("controlPoints"))
    return std::nullopt;
  const Json& kv = t["knotVector"];
  const Json& cp = t["controlPoints"];
  if (!t["degree"].is_number_integer() || !kv.is_array() || !cp.is_array()) return std::nullopt;
  const long p = t["degree"].get<long>();
  const std::size_t n = cp.size();
  if (p < 1 || n < static_cast<std::size_t>(p) + 1 || kv.size() != n + static_cast<std::size_t>(p) + 1)
    return std::nullopt;
  std::vector<double> knots;
  for (const Json& k : kv) {
    if (!k.is_number()) return std::nullopt;
    knots.push_back(k.get<double>());
  }
  std::vector<std::array<double, 3>> pts;  // x*w, y*w, w
  for (const Json& c : cp) {
    if (!c.is_object() || !c.contains("x") || !c.contains("y") || !c["x"].is_number() || !c["y"].is_number())
      return std::nullopt;
    const double w = c.contains("weight") && c["weight"].is_number() ? c["weight"].get<double>() : 1.0;
    if (!(w > 0.0)) return std::nullopt;
    pts.push_back({c["x"].get<double>() * w, c["y"].get<double>() * w, w});
  }
  const auto deg = static_cast<std::size_t>(p);
  const double lo = knots[deg];
  const double hi = knots[n];
  if (!(hi > lo)) return std::nullopt;
  const double x = lo + std::clamp(u, 0.0, 1.0) * (hi - lo);
  std::size_t k = deg;
  while (k + 1 < n && x >= knots[k + 1]) ++k;
  std::vector<std::array<double, 3>> d(pts.begin() + static_cast<std::ptrdiff_t>(k - deg),
                                       pts.begin() + static_cast<std::ptrdiff_t>(k + 1));
  for (std::size_t r = 1; r <= deg; ++r) {
    for (std::size_t j = deg; j >= r; --j) {
      const std::size_t i = j + k - deg;
      const double den = knots[i + deg - r + 1] - knots[i];
      const double a = den > 0.0 ? (x - knots[i]) / den : 0.0;
      for (std::size_t c = 0; c < 3; ++c) d[j][c] = (1.0 - a) * d[j - 1][c] + a * d[j][c];
    }
  }
  if (!(d[deg][2] > 0.0)) return std::nullopt;
  return std::make_pair(d[deg][0] / d[deg][2], d[deg][1] / d[deg][2]);
}

inline double seconds(std::chrono::steady_clock::duration d) {
  return std::chrono::duration<double>(d).count();
}

// At a node: its position, its theta when it gives one, else `heading` (the
// direction the robot arrived in). Pure.
inline AgvPosition position_of(const NodePosition& p, double heading) {
  AgvPosition pos;
  pos.x = p.x;
  pos.y = p.y;
  pos.theta = p.theta.value_or(heading);
  pos.mapId = p.mapId;
  pos.positionInitialized = true;
  return pos;
}

// How long edge e takes: `edge` at full speed, longer by speedMax / maxSpeed when the
// edge's maxSpeed is below the robot's. Pure.
inline std::chrono::steady_clock::duration edge_time(const Edge& e, std::chrono::milliseconds edge,
                                                     const std::optional<double>& speed_max) {
  std::chrono::steady_clock::duration t = edge;
  if (e.maxSpeed && speed_max && *e.maxSpeed > 0.0 && *e.maxSpeed < *speed_max)
    t = std::chrono::duration_cast<std::chrono::steady_clock::duration>(t * (*speed_max / *e.maxSpeed));
  return t;
}

// The pose a fraction f of the way along edge e from a to b: straight between the
// node positions, or on the edge's NURBS when `follow` (trajectories are followed);
// `last` (the pose before) when a node has no position. Pure.
inline AgvPosition along(const Node& a, const Node& b, const Edge& e, double f, bool follow,
                         const AgvPosition& last) {
  AgvPosition p = last;
  if (!a.nodePosition || !b.nodePosition) return p;
  const NodePosition& pa = *a.nodePosition;
  const NodePosition& pb = *b.nodePosition;
  f = std::clamp(f, 0.0, 1.0);
  double x = pa.x + f * (pb.x - pa.x);
  double y = pa.y + f * (pb.y - pa.y);
  // Along the edge, facing its end; on the spot the heading stays.
  double heading = pa.x == pb.x && pa.y == pb.y ? last.theta : std::atan2(pb.y - pa.y, pb.x - pa.x);
  if (follow && e.trajectory) {
    const auto q = nurbs_point(*e.trajectory, f);
    const auto ahead = nurbs_point(*e.trajectory, std::min(1.0, f + 0.01));
    const auto behind = nurbs_point(*e.trajectory, std::max(0.0, f - 0.01));
    if (q) {
      x = q->first;
      y = q->second;
      if (ahead && behind && (ahead->first != behind->first || ahead->second != behind->second))
        heading = std::atan2(ahead->second - behind->second, ahead->first - behind->first);
    }
  }
  p.x = x;
  p.y = y;
  p.theta = heading;
  p.mapId = pb.mapId;
  p.positionInitialized = true;
  return p;
}

// Length (m) of edge e: its length member, else along its NURBS (when `follow`) or
// straight; 0 when a node has no position. Pure.
inline double edge_length(const Node& a, const Node& b, const Edge& e, bool follow) {
  if (e.length && *e.length > 0.0) return *e.length;
  if (!a.nodePosition || !b.nodePosition) return 0.0;
  if (follow && e.trajectory && nurbs_point(*e.trajectory, 0.0)) {
    double len = 0.0;
    auto last = nurbs_point(*e.trajectory, 0.0);
    for (int k = 1; k <= 32; ++k) {
      const auto q = nurbs_point(*e.trajectory, k / 32.0);
      if (!q) break;
      len += std::hypot(q->first - last->first, q->second - last->second);
      last = q;
    }
    return len;
  }
  return std::hypot(b.nodePosition->x - a.nodePosition->x, b.nodePosition->y - a.nodePosition->y);
}

}  // namespace detail

// One simulated robot. Each edge takes a fixed time (longer where the edge's maxSpeed
// is below the robot's), stopping takes a braking time, each action a fixed time.
//
// A drive: the robot reports where it stands (when nodes[0] has a position) and
// moving; along each edge its position every `report`; at each node its position
// (the node's theta, else its heading) and nodePassed; at the last node arrived.
// pause() and stop() take effect at once: the robot brakes for `braking` (still
// advancing, so it may pass the next node), then reports standing; after stop() the
// drive is over, after pause() resume() continues it (moving). A resume() while it
// brakes lets it drive on without standing. A drive() replaces the one in progress
// without a word about the old run. fail_next_drive(): the next drive fails half-way
// along its first edge (at once for a one-node drive).
//
// Actions: start_action reports INITIALIZING and RUNNING at once and FINISHED after
// `action`; stop_action ends one at once (FINISHED for an edge action, FAILED
// otherwise, "stopped"). pause_action holds one (PAUSED, its time stands still) until
// resume_action (RUNNING); pause() alone holds only the motion. An action with an
// integer parameter simulatedFailures N fails on its first N runs: RETRIABLE when the
// order made it retriable (a start_action again is its retry), else FAILED. The battery drains while the
// robot rolls and charges between startCharging and stopCharging; its charge is reported as the robot reads
// it (rounded to chargeResolution), whenever that reading changes.
//
// Time: every input takes `now`; an instant before the latest one seen counts as
// that one. advance(now) does everything due up to now, in the order it falls due,
// each at its own instant, so one late call reports the same as many punctual ones.
// After any call, next_deadline() is later than now, or nullopt while only an input
// can change anything. Reports go to a buffer that take_reports() empties.
//
// Not thread-safe: one caller at a time. Copyable and movable; calls nothing.
class SimRobot {
 public:
  using Clock = std::chrono::steady_clock;
  using TimePoint = Clock::time_point;
  using Duration = Clock::duration;

  // Keeps of `caps` only maxSpeed (edges slower than it take longer) and
  // trajectories (NURBS edges are followed).
  SimRobot(const SimulatedTiming& timing, const DriverCapabilities& caps)
      : timing_(timing), speed_max_(caps.maxSpeed), follow_(caps.trajectories) {}

  // ---- commands (Driver's, with the instant they come at) ----

  void drive(const DriveSegment& segment, TimePoint now) {
    advance(now);
    const bool fail = fail_next_;
    fail_next_ = false;
    paused_ = false;
    stop_wanted_ = false;
    drive_.reset();
    if (segment.nodes.empty()) return;
    drive_ = Drive{};
    Drive& d = *drive_;
    d.segment = segment;
    d.fail = fail;
    reach(segment.nodes.front(), false);
    if (fail && segment.edges.empty()) {
      finish(sim::Failed{d.segment.run, "simulated drive failure"});
    } else if (segment.edges.empty() || segment.nodes.size() < 2) {
      finish(sim::Arrived{d.segment.run});
    } else {
      start_leg(d);
    }
    settle(now_);
  }
  void pause(TimePoint now) {
    advance(now);
    if (!drive_) return;
    paused_ = true;
    settle(now_);
  }
  void resume(TimePoint now) {
    advance(now);
    paused_ = false;
    settle(now_);
  }
  void stop(TimePoint now) {
    advance(now);
    if (drive_) stop_wanted_ = true;
    paused_ = false;
    settle(now_);
  }
  void start_action(std::uint64_t run, const SegmentAction& a, TimePoint now) {
    advance(now);
    Running r{run, a.action.actionId, a.onEdge, now_ + timing_.action, false, false};
    // A retriable action with simulatedFailures N fails retriably on its first N runs.
    r.retriable = a.action.retriable.value_or(false);
    for (const ActionParameter& p : a.action.actionParameters)
      if (p.key == "simulatedFailures" && p.value.is_number_integer())
        r.fails = attempts_[a.action.actionId]++ < p.value.get<long>();
    actions_.push_back(std::move(r));
    settle(now_);
  }
  // Holds a running action (PAUSED) until resume_action (RUNNING); its time stands still.
  void pause_action(std::uint64_t run, const std::string& actionId, TimePoint now) {
    advance(now);
    for (Running& r : actions_) {
      if (r.run != run || r.id != actionId || r.paused || r.stopped || !r.announced) continue;
      r.paused = true;
      r.left = r.until - now_;
      emit(sim::ActionStatusChanged{run, actionId, ActionStatus::PAUSED, ""});
    }
    settle(now_);
  }
  void resume_action(std::uint64_t run, const std::string& actionId, TimePoint now) {
    advance(now);
    for (Running& r : actions_) {
      if (r.run != run || r.id != actionId || !r.paused) continue;
      r.paused = false;
      r.until = now_ + r.left;
      emit(sim::ActionStatusChanged{run, actionId, ActionStatus::RUNNING, ""});
    }
    settle(now_);
  }
  void stop_action(std::uint64_t run, const std::string& actionId, TimePoint now) {
    advance(now);
    for (Running& r : actions_)
      if (r.run == run && r.id == actionId) r.stopped = true;
    settle(now_);
  }
  // initPosition takes the pose (no report: the vehicle took it); startCharging and
  // stopCharging switch charging and report the battery. Others change nothing.
  void instant_action(const Action& a, TimePoint now) {
    advance(now);
    const auto param = [&](const char* key) -> const Json* {
      for (const ActionParameter& p : a.actionParameters)
        if (p.key == key) return &p.value;
      return nullptr;
    };
    if (a.actionType == "initPosition") {
      const Json* x = param("x");
      const Json* y = param("y");
      const Json* theta = param("theta");
      const Json* map = param("mapId");
      if (x && y && theta && map && x->is_number() && y->is_number() && theta->is_number() &&
          map->is_string()) {
        pose_.x = x->get<double>();
        pose_.y = y->get<double>();
        pose_.theta = theta->get<double>();
        pose_.mapId = map->get<std::string>();
        pose_.positionInitialized = true;
      }
    } else if (a.actionType == "startCharging" || a.actionType == "stopCharging") {
      if (a.actionType == "stopCharging" && charge_tick_) accrue(now_);
      battery_.charging = a.actionType == "startCharging";
      battery_dirty_ = true;
      if (!battery_.charging) charge_tick_.reset();
      keep_charging(now_);
    }
    settle(now_);
  }

  // ---- the robot's readings ----

  // Reports the pose (velocity zero) and the battery as they are, e.g. for a new sink.
  void report_readings(TimePoint now) {
    advance(now);
    reports_.emplace_back(sim::Position{pose_, Velocity{0.0, 0.0, 0.0}});
    reports_.emplace_back(sim::Battery{reading()});
    battery_dirty_ = false;
  }
  // Where the robot stands (reported with the next report_readings). No report.
  void set_pose(const AgvPosition& p) { pose_ = p; }
  // The battery as it is now (reported with the next change or report_readings).
  void set_battery(const BatteryState& b, TimePoint now) {
    advance(now);
    battery_ = b;
    charge_tick_.reset();
    keep_charging(now_);
  }
  // The next drive fails half-way along its first edge.
  void fail_next_drive() { fail_next_ = true; }
  // Forgets the drive, the actions and the reports not taken; keeps the pose, the
  // battery and a pending failure.
  void reset() {
    drive_.reset();
    actions_.clear();
    reports_.clear();
    paused_ = false;
    stop_wanted_ = false;
  }

  // ---- time and outputs ----

  // Does everything due up to `now`, each at its own instant.
  void advance(TimePoint now) {
    now = std::max(now, now_);
    while (const auto due = next_deadline()) {
      if (*due > now) break;
      settle(*due);
    }
    now_ = now;
  }
  // The earliest instant something is due, or nullopt when only an input changes anything.
  std::optional<TimePoint> next_deadline() const {
    std::optional<TimePoint> due;
    const auto consider = [&](TimePoint t) {
      if (!due || t < *due) due = t;
    };
    if (drive_ && (drive_->wait == Wait::rolling || drive_->wait == Wait::braking)) consider(drive_->until);
    for (const Running& r : actions_)
      if (!r.paused) consider(r.until);
    if (charge_tick_) consider(*charge_tick_);
    return due;
  }
  // Appends the reports made so far to `out`, oldest first, and forgets them.
  void take_reports(std::vector<SimReport>& out) {
    if (out.empty()) {
      out.swap(reports_);
    } else {
      out.insert(out.end(), std::make_move_iterator(reports_.begin()),
                 std::make_move_iterator(reports_.end()));
    }
    reports_.clear();
  }
  bool has_reports() const { return !reports_.empty(); }

  // ---- what it is doing ----

  const AgvPosition& pose() const { return pose_; }
  const BatteryState& battery() const { return battery_; }
  // The run being driven (also while held by a pause), or nullopt.
  std::optional<std::uint64_t> run() const {
    return drive_ ? std::optional<std::uint64_t>(drive_->segment.run) : std::nullopt;
  }

 private:
  // What a drive waits for: nothing (it acts at once), the end of a stretch of
  // rolling, the end of braking, or resume() / stop() while held by a pause.
  enum class Wait { none, rolling, braking, held };

  struct Drive {
    DriveSegment segment;
    bool fail = false;
    std::size_t edge = 0;  // the edge being travelled
    Duration full{};       // its time at its speed
    Duration leg{};        // how much of it this drive travels (half when it fails)
    Duration remaining{};  // of the leg
    bool standing = true;  // the robot stands: at the start, and after braking
    bool held = false;     // its standing was reported
    bool passed = false;   // the leg's end was reached while braking
    Wait wait = Wait::none;
    TimePoint from;    // rolling: since when
    TimePoint until;   // rolling or braking: till when
    Duration brake{};  // braking: how much of the leg it takes
  };

  struct Running {
    std::uint64_t run;
    std::string id;
    bool onEdge;
    TimePoint until;
    bool stopped;
    bool announced;
    bool paused = false;
    Duration left{};         // paused: the time still to run
    bool retriable = false;  // the order lets it fail retriably
    bool fails = false;      // this run fails (simulatedFailures)
  };

  template <typename R>
  void emit(R&& r) {
    reports_.emplace_back(std::forward<R>(r));
  }

  // Everything due at instant t (the drive, then the battery, then the actions).
  void settle(TimePoint t) {
    now_ = std::max(now_, t);
    run_drive(t);
    if (charge_tick_ && *charge_tick_ <= t) {
      accrue(t);
      if (battery_.batteryCharge < 100.0) {
        charge_tick_ = t + std::max<Duration>(timing_.report, std::chrono::milliseconds(10));
      } else {
        charge_tick_.reset();
      }
    }
    if (battery_dirty_) {
      battery_dirty_ = false;
      emit(sim::Battery{reading()});
    }
    run_actions(t);
  }

  void start_leg(Drive& d) {
    const Edge& e = d.segment.edges[d.edge];
    d.full = detail::edge_time(e, timing_.edge, speed_max_);
    d.leg = d.fail ? d.full / 2 : d.full;
    d.remaining = d.leg;
    d.passed = false;
    d.wait = Wait::none;
  }

  void finish(SimReport last) {
    emit(std::move(last));
    drive_.reset();
    stop_wanted_ = false;
  }

  // Reaches `node` (arriving with `heading`, or keeping the pose's) and reports its
  // position, and with `pass` nodePassed.
  void reach(const Node& node, bool pass, std::optional<double> heading = std::nullopt) {
    if (node.nodePosition) {
      pose_ = detail::position_of(*node.nodePosition, heading.value_or(pose_.theta));
      emit(sim::Position{pose_, Velocity{0.0, 0.0, 0.0}});
    }
    if (pass) emit(sim::NodePassed{drive_->segment.run, node.sequenceId});
  }

  // The end of the leg is reached: a failing drive's half-way point passes nothing.
  void pass_end(const Drive& d) {
    if (d.fail) return;
    const Node& a = d.segment.nodes[d.edge];
    const Node& b = d.segment.nodes[d.edge + 1];
    const AgvPosition end = detail::along(a, b, d.segment.edges[d.edge], 1.0, follow_, pose_);
    reach(b, true, end.theta);
  }

  // The position on the current edge, `moving` or standing.
  void report_along(const Drive& d, bool moving) {
    const Node& a = d.segment.nodes[d.edge];
    const Node& b = d.segment.nodes[d.edge + 1];
    const Edge& e = d.segment.edges[d.edge];
    const double full = std::max(1e-9, detail::seconds(d.full));
    const double f = 1.0 - detail::seconds(d.remaining + (d.full - d.leg)) / full;
    pose_ = detail::along(a, b, e, f, follow_, pose_);
    if (!pose_.positionInitialized) return;
    const double v = moving ? detail::edge_length(a, b, e, follow_) / full : 0.0;
    emit(sim::Position{pose_, Velocity{v, 0.0, 0.0}});
  }

  // The leg's end is behind: the next edge, or the drive's end.
  void next_leg() {
    Drive& d = *drive_;
    if (d.fail) return finish(sim::Failed{d.segment.run, "simulated drive failure"});
    ++d.edge;
    if (d.edge < d.segment.edges.size() && d.edge + 1 < d.segment.nodes.size()) return start_leg(d);
    finish(sim::Arrived{d.segment.run});
  }

  // Runs the drive at instant t until it waits for a later instant or an input.
  void run_drive(TimePoint t) {
    const Duration zero = Duration::zero();
    while (drive_) {
      Drive& d = *drive_;
      const bool halt = stop_wanted_ || paused_;
      switch (d.wait) {
        case Wait::rolling: {
          if (!halt && t < d.until) return;
          const TimePoint end = std::min(t, d.until);
          const Duration spent = end - d.from;
          d.remaining -= spent;
          d.wait = Wait::none;
          drain(spent, end);
          if (!halt && d.remaining > zero) report_along(d, true);
          continue;
        }
        case Wait::braking:
          if (t < d.until) return;
          d.remaining -= d.brake;
          d.standing = true;
          d.wait = Wait::none;
          if (d.remaining <= zero && !d.passed) {
            d.passed = true;
            pass_end(d);
          }
          continue;
        case Wait::held:
          if (!halt || stop_wanted_) {
            d.wait = Wait::none;
            continue;
          }
          return;
        case Wait::none: break;
      }
      if (halt) {
        if (!d.standing) {
          d.brake = std::clamp<Duration>(timing_.braking, zero, std::max(d.remaining, zero));
          d.until = t + d.brake;
          d.wait = Wait::braking;
          continue;
        }
        // Every stop() is confirmed, also one that comes while held by a pause.
        if (!d.held || stop_wanted_) {
          if (!d.held && !d.passed) report_along(d, false);
          d.held = true;
          if (stop_wanted_) return finish(sim::Standing{d.segment.run});
          emit(sim::Standing{d.segment.run});
          continue;
        }
        d.wait = Wait::held;
        return;
      }
      if (d.held || d.standing) {
        d.held = false;
        d.standing = false;
        emit(sim::Moving{d.segment.run});
        continue;
      }
      if (d.remaining <= zero) {
        if (!d.passed) pass_end(d);
        next_leg();
        continue;
      }
      d.from = t;
      d.until = t + (timing_.report > zero ? std::min<Duration>(d.remaining, timing_.report) : d.remaining);
      d.wait = Wait::rolling;
    }
  }

  // The charge as the robot reads it: rounded to the resolution, within 0 to 100.
  double read_charge(double charge) const {
    const double step = timing_.chargeResolution;
    double c = charge;
    // Divided by the steps per percent, so 0.1 steps read 0.3, not 0.30000000000000004.
    if (step > 0.0 && std::isfinite(step)) c = std::round(charge / step) / (1.0 / step);
    return std::clamp(c, 0.0, 100.0);
  }
  BatteryState reading() const {
    BatteryState b = battery_;
    b.batteryCharge = read_charge(battery_.batteryCharge);
    return b;
  }

  // Rolling uses the battery; a report follows when the reading changes.
  void drain(Duration spent, TimePoint t) {
    const double before = battery_.batteryCharge;
    battery_.batteryCharge = std::max(0.0, before - timing_.drainPerSecond * detail::seconds(spent));
    if (read_charge(battery_.batteryCharge) != read_charge(before)) battery_dirty_ = true;
    keep_charging(t);
  }

  // Charging ticks (at the report interval, 10 ms at least) while it is below full.
  void keep_charging(TimePoint t) {
    if (!battery_.charging || charge_tick_ || !(battery_.batteryCharge < 100.0)) return;
    charged_at_ = t;
    charge_tick_ = t + std::max<Duration>(timing_.report, std::chrono::milliseconds(10));
  }
  void accrue(TimePoint t) {
    const double before = battery_.batteryCharge;
    battery_.batteryCharge =
        std::min(100.0, before + timing_.chargePerSecond * detail::seconds(t - charged_at_));
    charged_at_ = t;
    if (read_charge(battery_.batteryCharge) != read_charge(before)) battery_dirty_ = true;
  }

  // Announces started actions and ends those due or stopped, in list order.
  void run_actions(TimePoint t) {
    while (true) {
      const auto due = std::find_if(actions_.begin(), actions_.end(), [&](const Running& r) {
        return !r.announced || r.stopped || (!r.paused && r.until <= t);
      });
      if (due == actions_.end()) return;
      if (!due->announced) {
        due->announced = true;
        emit(sim::ActionStatusChanged{due->run, due->id, ActionStatus::INITIALIZING, ""});
        emit(sim::ActionStatusChanged{due->run, due->id, ActionStatus::RUNNING, ""});
        continue;
      }
      const bool ok = !due->stopped || due->onEdge;
      if (!due->stopped && due->fails) {
        emit(sim::ActionStatusChanged{due->run, due->id,
                                      due->retriable ? ActionStatus::RETRIABLE : ActionStatus::FAILED,
                                      "simulated failure"});
      } else {
        emit(sim::ActionStatusChanged{due->run, due->id, ok ? ActionStatus::FINISHED : ActionStatus::FAILED,
                                      due->stopped ? "stopped" : ""});
      }
      actions_.erase(due);
    }
  }

  SimulatedTiming timing_;
  std::optional<double> speed_max_;
  bool follow_ = false;
  TimePoint now_{};
  std::optional<Drive> drive_;
  bool paused_ = false;
  bool stop_wanted_ = false;
  bool fail_next_ = false;
  std::vector<Running> actions_;
  std::map<std::string, long> attempts_;  // runs of each actionId with simulatedFailures
  AgvPosition pose_;                      // not initialised until a node with a position is reached
  BatteryState battery_;
  bool battery_dirty_ = false;            // a battery report is due
  std::optional<TimePoint> charge_tick_;  // charging below full: the next accrual
  TimePoint charged_at_{};                // charged up to here
  std::vector<SimReport> reports_;
};

}  // namespace mission_adapters::vda5050
