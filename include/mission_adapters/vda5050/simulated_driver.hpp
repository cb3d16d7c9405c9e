#pragma once
// A driver without a robot: each edge takes a fixed time, stopping takes a short
// braking time, each action takes a fixed time. For examples, tools and tests.

#include <algorithm>
#include <chrono>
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
};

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
  // job_mutex guards reports, pending, job_generation, busy, paused, stop_wanted, fail_next, actions and
  // quit; job_cv waits on them.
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
  // honours (node positions with theta and allowedDeviationXY: it reaches each node
  // exactly; edge maxSpeed: it slows down), and which actions stop() ends at once.
  static DriverCapabilities default_capabilities() {
    DriverCapabilities caps;
    caps.actionTypes = {"pick", "drop", "wait", "charge", "beep"};
    caps.interruptibleActionTypes = {"wait", "charge", "beep"};
    caps.optionalParameters = {"order.nodes.nodePosition", "order.nodes.nodePosition.theta",
                               "order.nodes.nodePosition.allowedDeviationXY", "order.edges.maxSpeed"};
    caps.maxSpeed = 2.0;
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
    {
      std::lock_guard<std::mutex> lock(job_mutex);
      reports = sink;
      if (sink != nullptr && !drive_worker.joinable()) {
        quit = false;
        drive_worker = std::thread([this] { spin(); });
        action_worker = std::thread([this] { spin_actions(); });
        return;
      }
      if (sink != nullptr) return;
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

  static AgvPosition position_of(const NodePosition& p) {
    AgvPosition pos;
    pos.x = p.x;
    pos.y = p.y;
    pos.theta = p.theta.value_or(0.0);
    pos.mapId = p.mapId;
    pos.positionInitialized = true;
    return pos;
  }

  bool reach(Lock& lock, std::uint64_t generation, std::uint64_t run, const Node& node, bool pass) {
    if (node.nodePosition) {
      const AgvPosition pos = position_of(*node.nodePosition);
      if (!report(lock, generation, [&](DriverReports& r) { r.position(pos, std::nullopt); })) return false;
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

  enum class Leg { reached, stopped, gone };

  // Travels one edge of `remaining` time; a pause or stop makes it brake (still
  // advancing) and report standing; `passed` tells whether the edge's end was reached
  // while braking (the caller then reports the node before going on).
  Leg travel(Lock& lock, std::uint64_t generation, std::uint64_t run, Clock::duration remaining,
             bool& standing, bool& held, const std::function<bool()>& pass_end) {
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
        if (!held) {
          held = true;
          if (!report(lock, generation, [&](DriverReports& r) { r.standing(run); })) return Leg::gone;
        }
        if (stop_wanted) return Leg::stopped;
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
      job_cv.wait_for(lock, remaining, [&] { return !current(generation) || paused || stop_wanted; });
      remaining -= Clock::now() - from;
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
      if (fail) {
        const Leg leg =
            travel(lock, generation, run_id, edge_time(s.edges[i]) / 2, standing, held, [] { return true; });
        if (leg == Leg::reached)
          report(lock, generation, [&](DriverReports& r) { r.failed(run_id, "simulated drive failure"); });
        return;
      }
      const Leg leg = travel(lock, generation, run_id, edge_time(s.edges[i]), standing, held,
                             [&] { return reach(lock, generation, run_id, next, true); });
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
    while (!quit) {
      const Clock::time_point now = Clock::now();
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
        return quit || std::any_of(actions.begin(), actions.end(),
                                   [&](const Running& r) { return !r.announced || r.stopped; });
      };
      if (actions.empty()) {
        job_cv.wait(lock, wake);
      } else {
        // A copy: the list may grow (and move) while this waits.
        const Clock::time_point next =
            std::min_element(actions.begin(), actions.end(), [](const Running& x, const Running& y) {
              return x.until < y.until;
            })->until;
        job_cv.wait_until(lock, next, wake);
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
  std::thread drive_worker;
  std::thread action_worker;
};

}  // namespace mission_adapters::vda5050
