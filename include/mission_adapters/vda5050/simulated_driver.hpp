#pragma once
// A driver without a robot: each edge takes a fixed time, stopping takes a short
// braking time, each action takes a fixed time. For examples, tools and tests.

#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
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
};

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

}  // namespace detail

// Timeline of one drive: it stands at nodes[0] (its position is reported when the
// node has one) and reports moving; each edge takes `edge` (longer when the edge's
// maxSpeed is below the vehicle's: time scales with speedMax / maxSpeed), then the
// next node is passed (position with the node's theta, nodePassed); at the last node
// it reports arrived. pause() and stop() are seen at once: the robot brakes for
// `braking` (still advancing, so it may pass the next node), then reports standing;
// after stop() the drive is over, after pause() resume() continues it (moving).
// failNextDrive() makes the next drive fail half-way along its first edge (or at
// once for a one-node drive).
//
// Actions run on their own worker: startAction reports INITIALIZING and RUNNING,
// then FINISHED after `action`; stopAction ends one at once (FINISHED for an edge
// action, FAILED otherwise).
//
// Thread life: attach(sink) starts the two workers, which sleep on a condition
// variable while there is nothing to do; attach(nullptr) and the destructor end
// and join them. Neither copyable nor movable.
class SimulatedDriver : public Driver {
  // job_mutex guards reports, pending, job_generation, busy, paused, stop_wanted, fail_next, actions,
  // pose, battery, battery_dirty and quit; job_cv waits on them.
 public:
  using Clock = std::chrono::steady_clock;

  explicit SimulatedDriver(std::chrono::milliseconds edge_time = std::chrono::milliseconds(1000),
                           DriverCapabilities caps = default_capabilities())
      : SimulatedDriver(
            SimulatedTiming{edge_time, std::chrono::milliseconds(50), std::chrono::milliseconds(0)},
            std::move(caps)) {}
  SimulatedDriver(SimulatedTiming timing, DriverCapabilities caps)
      : timing_(timing), caps_(std::move(caps)) {}
  SimulatedDriver(const SimulatedDriver&) = delete;
  SimulatedDriver& operator=(const SimulatedDriver&) = delete;
  ~SimulatedDriver() override { attach(nullptr); }

  // What the simulation performs: the action types, the optional order fields it
  // honours (node positions with theta, allowedDeviationXY and
  // allowedDeviationTheta: it reaches each node exactly; edge maxSpeed: it slows
  // down; NURBS trajectories: it follows them; corridors: it stays on the edge),
  // which actions stop() ends at once, and what the simulated robot is.
  static DriverCapabilities default_capabilities() {
    DriverCapabilities caps;
    caps.actionTypes = {"pick", "drop", "waitForTrigger", "startCharging", "beep"};
    caps.interruptibleActionTypes = {"waitForTrigger", "startCharging", "beep"};
    caps.instantActionTypes = {"startCharging", "stopCharging"};
    const auto param = [](const char* key, const char* type, const char* what, bool optional) {
      return Json{{"key", key}, {"valueDataType", type}, {"description", what}, {"isOptional", optional}};
    };
    caps.actionDeclarations = {
        {{"actionType", "pick"},
         {"actionDescription", "Lifts the load at the node."},
         {"actionScopes", {"NODE"}},
         {"actionParameters", {param("loadType", "STRING", "Type of the load.", true)}},
         {"blockingTypes", {"SOFT", "HARD"}}},
        {{"actionType", "drop"},
         {"actionDescription", "Sets the load down at the node."},
         {"actionScopes", {"NODE"}},
         {"actionParameters", {param("loadType", "STRING", "Type of the load.", true)}},
         {"blockingTypes", {"SOFT", "HARD"}}},
        {{"actionType", "waitForTrigger"},
         {"actionDescription", "Waits a fixed time (the simulation's trigger)."},
         {"actionScopes", {"NODE"}},
         {"actionParameters", {param("triggerType", "STRING", "Ignored by the simulation.", true)}},
         {"blockingTypes", {"HARD"}}},
        {{"actionType", "startCharging"},
         {"actionDescription", "Charges the battery."},
         {"actionScopes", {"INSTANT", "NODE"}},
         {"blockingTypes", {"HARD"}}},
        {{"actionType", "stopCharging"},
         {"actionDescription", "Stops charging."},
         {"actionScopes", {"INSTANT"}},
         {"blockingTypes", {"HARD"}}},
        {{"actionType", "beep"},
         {"actionDescription", "Sounds the horn."},
         {"actionScopes", {"NODE", "EDGE"}},
         {"blockingTypes", {"NONE", "SOFT", "HARD"}}}};
    caps.optionalParameters = {"order.nodes.nodePosition", "order.nodes.nodePosition.theta",
                               "order.nodes.nodePosition.allowedDeviationXY",
                               "order.nodes.nodePosition.allowedDeviationTheta", "order.edges.maxSpeed"};
    caps.trajectories = true;
    caps.corridors = true;  // it stays on the edge, so any corridor holds
    caps.length = 1.2;
    caps.width = 0.8;
    caps.heightMin = 0.5;  // no lift: pick and drop are only timed
    caps.heightMax = 0.5;
    caps.speedMin = 0.0;
    caps.maxSpeed = 2.0;
    caps.accelerationMax = 0.5;
    caps.decelerationMax = 0.5;
    caps.agvKinematic = "DIFF";
    caps.agvClass = "CARRIER";
    caps.maxLoadMass = 100.0;
    caps.localizationTypes = std::vector<std::string>{"NATURAL"};
    caps.navigationTypes = std::vector<std::string>{"VIRTUAL_LINE_GUIDED"};
    caps.seriesName = "mission_adapters simulated vehicle";
    return caps;
  }

  // Thread-safe. Does not block.
  DriverCapabilities capabilities() const override { return caps_; }

  // Starts the workers for a sink, or with nullptr ends and joins them. Thread-safe,
  // but not from a report. Blocks (join) when detaching.
  void attach(DriverReports* sink) override {
    std::thread old_drive;
    std::thread old_actions;
    AgvPosition first_pose;
    BatteryState first_battery;
    {
      std::lock_guard<std::mutex> lock(job_mutex);
      reports = sink;
      if (sink != nullptr && !drive_worker.joinable()) {
        quit = false;
        drive_worker = std::thread([this] { spin(); });
        action_worker = std::thread([this] { spin_actions(); });
      }
      if (sink != nullptr) {
        first_pose = pose;
        first_battery = battery;
        battery_dirty = false;
      }
    }
    if (sink != nullptr) {
      // The robot's readings from the start, so the first state has them.
      sink->position(first_pose, Velocity{0.0, 0.0, 0.0});
      sink->batteryState(first_battery);
      job_cv.notify_all();
      return;
    }
    {
      std::lock_guard<std::mutex> lock(job_mutex);
      quit = true;
      ++job_generation;
      pending.reset();
      actions.clear();
      old_drive = std::move(drive_worker);
      old_actions = std::move(action_worker);
    }
    job_cv.notify_all();
    if (old_drive.joinable()) old_drive.join();
    if (old_actions.joinable()) old_actions.join();
  }

  // Commands: thread-safe; none blocks.
  void drive(const DriveSegment& segment) override {
    {
      std::lock_guard<std::mutex> lock(job_mutex);
      pending = segment;
      ++job_generation;
      paused = false;
      stop_wanted = false;
    }
    job_cv.notify_all();
  }
  void pause() override {
    {
      std::lock_guard<std::mutex> lock(job_mutex);
      paused = true;
    }
    job_cv.notify_all();  // the worker sees it within its current edge
  }
  void resume() override {
    {
      std::lock_guard<std::mutex> lock(job_mutex);
      paused = false;
    }
    job_cv.notify_all();
  }
  void stop() override {
    {
      std::lock_guard<std::mutex> lock(job_mutex);
      if (busy || pending) stop_wanted = true;
      paused = false;
    }
    job_cv.notify_all();
  }
  void startAction(std::uint64_t run, const SegmentAction& a) override {
    {
      std::lock_guard<std::mutex> lock(job_mutex);
      actions.push_back(Running{run, a.action.actionId, a.onEdge, Clock::now() + timing_.action, false});
    }
    job_cv.notify_all();
  }
  void stopAction(std::uint64_t run, const std::string& actionId) override {
    {
      std::lock_guard<std::mutex> lock(job_mutex);
      for (Running& r : actions)
        if (r.run == run && r.id == actionId) r.stopped = true;
    }
    job_cv.notify_all();
  }

  // initPosition takes the pose; startCharging / stopCharging switch charging (the
  // battery report follows from the action worker). Thread-safe. Does not block.
  void instantAction(const Action& a) override {
    {
      std::lock_guard<std::mutex> lock(job_mutex);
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
          pose.x = x->get<double>();
          pose.y = y->get<double>();
          pose.theta = theta->get<double>();
          pose.mapId = map->get<std::string>();
          pose.positionInitialized = true;
        }
      } else if (a.actionType == "startCharging" || a.actionType == "stopCharging") {
        battery.charging = a.actionType == "startCharging";
        battery_dirty = true;
      }
    }
    job_cv.notify_all();
  }

  // Where the robot starts (reported at the next attach). Thread-safe. Does not block.
  void setPose(const AgvPosition& p) {
    std::lock_guard<std::mutex> lock(job_mutex);
    pose = p;
  }

  // The battery as it is now (reported at the next attach, or with the next change).
  // Thread-safe. Does not block.
  void setBattery(const BatteryState& b) {
    std::lock_guard<std::mutex> lock(job_mutex);
    battery = b;
  }

  // The next drive fails half-way along its first edge. Thread-safe. Does not block.
  void failNextDrive() {
    std::lock_guard<std::mutex> lock(job_mutex);
    fail_next = true;
  }

 private:
  using Lock = std::unique_lock<std::mutex>;

  struct Running {
    std::uint64_t run;
    std::string id;
    bool onEdge;
    Clock::time_point until;
    bool stopped;
    bool announced = false;
  };

  void spin() {
    Lock lock(job_mutex);
    while (true) {
      job_cv.wait(lock, [this] { return quit || pending.has_value(); });
      if (quit) return;
      DriveSegment segment = std::move(*pending);
      pending.reset();
      const std::uint64_t generation = job_generation;
      const bool fail = fail_next;
      fail_next = false;
      busy = true;
      run(lock, segment, generation, fail);
      busy = false;
      if (generation == job_generation) stop_wanted = false;
    }
  }

  bool current(std::uint64_t generation) const { return !quit && generation == job_generation; }

  // Calls `fn(sink)` with the lock released; false if the drive was abandoned meanwhile.
  template <typename Fn>
  bool report(Lock& lock, std::uint64_t generation, Fn fn) {
    if (!current(generation) || reports == nullptr) return false;
    DriverReports* sink = reports;
    lock.unlock();
    fn(*sink);
    lock.lock();
    return current(generation);
  }

  // At a node: its position, its theta when it gives one, else `heading` (the
  // direction the robot arrived in).
  static AgvPosition position_of(const NodePosition& p, double heading) {
    AgvPosition pos;
    pos.x = p.x;
    pos.y = p.y;
    pos.theta = p.theta.value_or(heading);
    pos.mapId = p.mapId;
    pos.positionInitialized = true;
    return pos;
  }

  // Reaches `node` (arriving with `heading`, or keeping the pose's when nullopt) and
  // reports its position, and with `pass` nodePassed. Holding job_mutex.
  bool reach(Lock& lock, std::uint64_t generation, std::uint64_t run, const Node& node, bool pass,
             std::optional<double> heading = std::nullopt) {
    if (node.nodePosition) {
      pose = position_of(*node.nodePosition, heading.value_or(pose.theta));
      const AgvPosition pos = pose;
      if (!report(lock, generation, [&](DriverReports& r) { r.position(pos, Velocity{0.0, 0.0, 0.0}); }))
        return false;
    }
    if (!pass) return true;
    const std::uint32_t seq = node.sequenceId;
    return report(lock, generation, [&](DriverReports& r) { r.nodePassed(run, seq); });
  }

  Clock::duration edge_time(const Edge& e) const {
    Clock::duration t = timing_.edge;
    if (e.maxSpeed && caps_.maxSpeed && *e.maxSpeed > 0.0 && *e.maxSpeed < *caps_.maxSpeed)
      t = std::chrono::duration_cast<Clock::duration>(t * (*caps_.maxSpeed / *e.maxSpeed));
    return t;
  }

  // The robot's pose a fraction f of the way along edge e from a to b: straight
  // between the node positions, or on the edge's NURBS when trajectories are
  // followed; the last pose when a node has no position. Holding job_mutex.
  AgvPosition along(const Node& a, const Node& b, const Edge& e, double f) const {
    AgvPosition p = pose;
    if (!a.nodePosition || !b.nodePosition) return p;
    const NodePosition& pa = *a.nodePosition;
    const NodePosition& pb = *b.nodePosition;
    f = std::clamp(f, 0.0, 1.0);
    double x = pa.x + f * (pb.x - pa.x);
    double y = pa.y + f * (pb.y - pa.y);
    // Along the edge, facing its end; on the spot the heading stays.
    double heading = pa.x == pb.x && pa.y == pb.y ? pose.theta : std::atan2(pb.y - pa.y, pb.x - pa.x);
    if (caps_.trajectories && e.trajectory) {
      const auto q = detail::nurbs_point(*e.trajectory, f);
      const auto ahead = detail::nurbs_point(*e.trajectory, std::min(1.0, f + 0.01));
      const auto behind = detail::nurbs_point(*e.trajectory, std::max(0.0, f - 0.01));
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

  // Length (m) of edge e: its length member, else along its NURBS or straight.
  double edge_length(const Node& a, const Node& b, const Edge& e) const {
    if (e.length && *e.length > 0.0) return *e.length;
    if (!a.nodePosition || !b.nodePosition) return 0.0;
    if (caps_.trajectories && e.trajectory && detail::nurbs_point(*e.trajectory, 0.0)) {
      double len = 0.0;
      auto last = detail::nurbs_point(*e.trajectory, 0.0);
      for (int k = 1; k <= 32; ++k) {
        const auto q = detail::nurbs_point(*e.trajectory, k / 32.0);
        if (!q) break;
        len += std::hypot(q->first - last->first, q->second - last->second);
        last = q;
      }
      return len;
    }
    return std::hypot(b.nodePosition->x - a.nodePosition->x, b.nodePosition->y - a.nodePosition->y);
  }

  // Driving uses the battery; a report follows for each whole percent. Holding job_mutex.
  void drain(Clock::duration spent) {
    const double before = battery.batteryCharge;
    battery.batteryCharge =
        std::max(0.0, before - timing_.drainPerSecond * std::chrono::duration<double>(spent).count());
    if (std::floor(battery.batteryCharge) != std::floor(before)) battery_dirty = true;
    if (battery_dirty) job_cv.notify_all();
  }

  enum class Leg { reached, stopped, gone };

  // Travels one edge of `remaining` time; a pause or stop makes it brake (still
  // advancing) and report standing; `passed` tells whether the edge's end was reached
  // while braking (the caller then reports the node before going on).
  // `at(remaining)` reports the robot's pose while it moves (false: abandoned).
  Leg travel(Lock& lock, std::uint64_t generation, std::uint64_t run, Clock::duration remaining,
             bool& standing, bool& held, const std::function<bool()>& pass_end,
             const std::function<bool(Clock::duration, bool)>& at = {}) {
    bool passed = false;
    while (true) {
      if (!current(generation)) return Leg::gone;
      if (stop_wanted || paused) {
        if (!standing) {
          const Clock::duration brake = std::min<Clock::duration>(timing_.braking, remaining);
          const Clock::time_point until = Clock::now() + brake;
          job_cv.wait_until(lock, until, [&] { return !current(generation); });
          if (!current(generation)) return Leg::gone;
          remaining -= brake;
          standing = true;
          if (remaining <= Clock::duration::zero() && !passed) {
            passed = true;
            if (!pass_end()) return Leg::gone;
          }
        }
        // A stop while held by a pause is confirmed too: every stop() gets its standing,
        // also one that came while the pause's standing was being reported (the lock is
        // released for each report).
        if (!held || stop_wanted) {
          const bool first = !held;
          held = true;
          if (first && at && !passed && !at(remaining, false)) return Leg::gone;
          const bool for_stop = stop_wanted;
          if (!report(lock, generation, [&](DriverReports& r) { r.standing(run); })) return Leg::gone;
          if (for_stop) return Leg::stopped;
          continue;
        }
        job_cv.wait(lock, [&] { return !current(generation) || !paused || stop_wanted; });
        continue;
      }
      if (held || standing) {
        held = false;
        standing = false;
        if (!report(lock, generation, [&](DriverReports& r) { r.moving(run); })) return Leg::gone;
        continue;
      }
      if (remaining <= Clock::duration::zero()) {
        if (!passed && !pass_end()) return Leg::gone;
        return Leg::reached;
      }
      const Clock::time_point from = Clock::now();
      const Clock::duration chunk = timing_.report > Clock::duration::zero()
                                        ? std::min<Clock::duration>(remaining, timing_.report)
                                        : remaining;
      job_cv.wait_for(lock, chunk, [&] { return !current(generation) || paused || stop_wanted; });
      const Clock::duration spent = Clock::now() - from;
      remaining -= spent;
      drain(spent);
      if (at && remaining > Clock::duration::zero() && current(generation) && !paused && !stop_wanted &&
          !at(remaining, true))
        return Leg::gone;
    }
  }

  void run(Lock& lock, const DriveSegment& s, std::uint64_t generation, bool fail) {
    if (s.nodes.empty()) return;
    const auto run_id = s.run;
    if (!reach(lock, generation, run_id, s.nodes.front(), false)) return;
    bool standing = true;
    bool held = false;
    if (fail && s.edges.empty()) {
      report(lock, generation, [&](DriverReports& r) { r.failed(run_id, "simulated drive failure"); });
      return;
    }
    for (std::size_t i = 0; i < s.edges.size() && i + 1 < s.nodes.size(); ++i) {
      const Node& next = s.nodes[i + 1];
      const Clock::duration full = edge_time(s.edges[i]);
      const auto at = [&, i](Clock::duration remaining, bool moving) {
        const double f = 1.0 - std::chrono::duration<double>(remaining).count() /
                                   std::max(1e-9, std::chrono::duration<double>(full).count());
        const AgvPosition p = along(s.nodes[i], next, s.edges[i], f);
        const bool known = p.positionInitialized;
        pose = p;
        const double len = edge_length(s.nodes[i], next, s.edges[i]);
        const double v = moving ? len / std::max(1e-9, std::chrono::duration<double>(full).count()) : 0.0;
        if (!known) return current(generation);
        return report(lock, generation, [&](DriverReports& r) { r.position(p, Velocity{v, 0.0, 0.0}); });
      };
      if (fail) {
        const Leg leg = travel(
            lock, generation, run_id, full / 2, standing, held, [] { return true; }, at);
        if (leg == Leg::reached)
          report(lock, generation, [&](DriverReports& r) { r.failed(run_id, "simulated drive failure"); });
        return;
      }
      const Leg leg = travel(
          lock, generation, run_id, full, standing, held,
          [&, i] {
            const AgvPosition end = along(s.nodes[i], next, s.edges[i], 1.0);
            return reach(lock, generation, run_id, next, true, end.theta);
          },
          at);
      if (leg != Leg::reached) return;
    }
    // A pause or stop that came while the last node was reached still holds here.
    if (stop_wanted || paused) {
      const Leg leg =
          travel(lock, generation, run_id, Clock::duration::zero(), standing, held, [] { return true; });
      if (leg != Leg::reached) return;
    }
    report(lock, generation, [&](DriverReports& r) { r.arrived(run_id); });
  }

  // Action worker: announces started actions, finishes them when due or stopped;
  // one report at a time, with the lock released, then it looks again.
  void spin_actions() {
    Lock lock(job_mutex);
    Clock::time_point charged_at = Clock::now();
    while (!quit) {
      const Clock::time_point now = Clock::now();
      if (battery.charging) {
        const double before = battery.batteryCharge;
        battery.batteryCharge =
            std::min(100.0, before + timing_.chargePerSecond *
                                         std::chrono::duration<double>(now - charged_at).count());
        if (std::floor(battery.batteryCharge) != std::floor(before)) battery_dirty = true;
      }
      charged_at = now;
      if (battery_dirty && reports != nullptr) {
        battery_dirty = false;
        const BatteryState b = battery;
        DriverReports* sink = reports;
        lock.unlock();
        sink->batteryState(b);
        lock.lock();
        continue;
      }
      const auto due = std::find_if(actions.begin(), actions.end(), [&](const Running& r) {
        return !r.announced || r.stopped || r.until <= now;
      });
      if (due != actions.end()) {
        Running r = *due;
        DriverReports* sink = reports;
        if (!r.announced) {
          due->announced = true;
        } else {
          actions.erase(due);
        }
        if (sink == nullptr) continue;
        lock.unlock();
        if (!r.announced) {
          sink->actionStatus(r.run, r.id, ActionStatus::INITIALIZING, "");
          sink->actionStatus(r.run, r.id, ActionStatus::RUNNING, "");
        } else {
          const bool ok = !r.stopped || r.onEdge;
          sink->actionStatus(r.run, r.id, ok ? ActionStatus::FINISHED : ActionStatus::FAILED,
                             r.stopped ? "stopped" : "");
        }
        lock.lock();
        continue;
      }
      const auto wake = [&] {
        return quit || battery_dirty || std::any_of(actions.begin(), actions.end(), [&](const Running& r) {
                 return !r.announced || r.stopped;
               });
      };
      const Clock::time_point tick =
          Clock::now() + std::max<Clock::duration>(timing_.report, std::chrono::milliseconds(10));
      if (actions.empty() && !battery.charging) {
        job_cv.wait(lock, wake);
      } else if (actions.empty()) {
        job_cv.wait_until(lock, tick, wake);
      } else {
        // A copy: the list may grow (and move) while this waits.
        const Clock::time_point next =
            std::min_element(actions.begin(), actions.end(), [](const Running& x, const Running& y) {
              return x.until < y.until;
            })->until;
        job_cv.wait_until(lock, battery.charging ? std::min(next, tick) : next, wake);
      }
    }
  }

  const SimulatedTiming timing_;
  const DriverCapabilities caps_;
  std::mutex job_mutex;
  std::condition_variable job_cv;
  DriverReports* reports = nullptr;
  std::optional<DriveSegment> pending;
  std::uint64_t job_generation = 0;
  bool busy = false;
  bool paused = false;
  bool stop_wanted = false;
  bool fail_next = false;
  bool quit = false;
  std::vector<Running> actions;
  AgvPosition pose;  // where the robot is; not initialised until a node with a position is reached
  BatteryState battery;
  bool battery_dirty = false;  // a battery report is due (the action worker makes it)
  std::thread drive_worker;
  std::thread action_worker;
};

}  // namespace mission_adapters::vda5050
