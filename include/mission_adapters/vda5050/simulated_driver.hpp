#pragma once
// A driver without a robot: each edge takes a fixed time, nodes are passed one by
// one, actions finish at once. For examples, tools and tests.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>

#include "mission_adapters/vda5050/driver.hpp"

namespace mission_adapters::vda5050 {

// Timeline of one drive: at the start it stands at nodes[0] (its position is
// reported when the node has one); for each edge, the edge's actions are reported
// FINISHED, then the edge takes edge_time (held while paused), then the next node
// is passed; at the last node its actions are reported FINISHED, then arrival.
// stop() and a new drive abandon the current one without a report. failNextDrive()
// makes the next drive fail half-way along its first edge (or at once for a
// one-node drive).
//
// Thread life: attach(sink) starts one worker, which sleeps on a condition variable
// while there is nothing to drive; attach(nullptr) and the destructor abandon the
// drive and join it. Neither copyable nor movable.
class SimulatedDriver : public Driver {
  // job_mutex guards reports, pending, job_generation, paused, fail_next and quit; job_cv waits on them.
 public:
  using Clock = std::chrono::steady_clock;

  explicit SimulatedDriver(std::chrono::milliseconds edge_time = std::chrono::milliseconds(1000),
                           DriverCapabilities caps = default_capabilities())
      : edge_time_(edge_time), caps_(std::move(caps)) {}
  SimulatedDriver(const SimulatedDriver&) = delete;
  SimulatedDriver& operator=(const SimulatedDriver&) = delete;
  ~SimulatedDriver() override { attach(nullptr); }

  // Action types the simulation "performs" (they all finish at once).
  static DriverCapabilities default_capabilities() {
    DriverCapabilities caps;
    caps.actionTypes = {"pick", "drop", "wait", "charge", "beep"};
    caps.seriesName = "mission_adapters simulated vehicle";
    return caps;
  }

  // Thread-safe. Does not block.
  DriverCapabilities capabilities() const override { return caps_; }

  // Starts the worker for a sink, or with nullptr ends and joins it. Thread-safe,
  // but not from a report. Blocks (join) when detaching.
  void attach(DriverReports* sink) override {
    std::thread old;
    {
      std::lock_guard<std::mutex> lock(job_mutex);
      reports = sink;
      if (sink != nullptr && !worker.joinable()) {
        quit = false;
        worker = std::thread([this] { spin(); });
        return;
      }
      if (sink != nullptr) return;
      quit = true;
      ++job_generation;
      pending.reset();
      old = std::move(worker);
    }
    job_cv.notify_all();
    if (old.joinable()) old.join();
  }

  // Thread-safe. Do not block.
  void drive(const DriveSegment& segment) override {
    {
      std::lock_guard<std::mutex> lock(job_mutex);
      pending = segment;
      ++job_generation;
      paused = false;
    }
    job_cv.notify_all();
  }
  void pause() override {
    std::lock_guard<std::mutex> lock(job_mutex);
    paused = true;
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
      pending.reset();
      ++job_generation;
      paused = false;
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
      run(lock, segment, generation, fail);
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

  // Waits `span` of unpaused time; false if the drive was abandoned.
  bool travel(Lock& lock, std::uint64_t generation, Clock::duration span) {
    while (span > Clock::duration::zero()) {
      if (!current(generation)) return false;
      if (paused) {
        job_cv.wait(lock, [&] { return !current(generation) || !paused; });
        continue;
      }
      const Clock::time_point from = Clock::now();
      job_cv.wait_for(lock, span, [&] { return !current(generation) || paused; });
      span -= Clock::now() - from;
    }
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

  bool finish_actions(Lock& lock, std::uint64_t generation, const DriveSegment& s, bool on_edge,
                      std::uint32_t sequenceId) {
    for (const SegmentAction& a : s.actions) {
      if (a.onEdge != on_edge || a.sequenceId != sequenceId) continue;
      const std::string id = a.action.actionId;
      if (!report(lock, generation,
                  [&](DriverReports& r) { r.actionStatus(s.run, id, ActionStatus::FINISHED, ""); }))
        return false;
    }
    return true;
  }

  bool reach(Lock& lock, std::uint64_t generation, const Node& node) {
    if (node.nodePosition) {
      const AgvPosition pos = position_of(*node.nodePosition);
      if (!report(lock, generation, [&](DriverReports& r) { r.position(pos, std::nullopt); })) return false;
    }
    return true;
  }

  void run(Lock& lock, const DriveSegment& s, std::uint64_t generation, bool fail) {
    if (s.nodes.empty()) return;
    if (!reach(lock, generation, s.nodes.front())) return;
    const auto run_id = s.run;
    if (fail && s.edges.empty()) {
      report(lock, generation, [&](DriverReports& r) { r.failed(run_id, "simulated drive failure"); });
      return;
    }
    for (std::size_t i = 0; i < s.edges.size() && i + 1 < s.nodes.size(); ++i) {
      if (!finish_actions(lock, generation, s, true, s.edges[i].sequenceId)) return;
      if (fail) {
        if (!travel(lock, generation, edge_time_ / 2)) return;
        report(lock, generation, [&](DriverReports& r) { r.failed(run_id, "simulated drive failure"); });
        return;
      }
      if (!travel(lock, generation, edge_time_)) return;
      const Node& node = s.nodes[i + 1];
      const std::uint32_t seq = node.sequenceId;
      if (!reach(lock, generation, node)) return;
      if (!report(lock, generation, [&](DriverReports& r) { r.nodePassed(run_id, seq); })) return;
    }
    if (!finish_actions(lock, generation, s, false, s.nodes.back().sequenceId)) return;
    report(lock, generation, [&](DriverReports& r) { r.arrived(run_id); });
  }

  const Clock::duration edge_time_;
  const DriverCapabilities caps_;
  std::mutex job_mutex;
  std::condition_variable job_cv;
  DriverReports* reports = nullptr;
  std::optional<DriveSegment> pending;
  std::uint64_t job_generation = 0;
  bool paused = false;
  bool fail_next = false;
  bool quit = false;
  std::thread worker;
};

}  // namespace mission_adapters::vda5050
