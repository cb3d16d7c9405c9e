#pragma once
// A robot's own driver, as an integrator writes one: it drives straight from node to
// node at a fixed speed, reports its position and velocity every tick while moving,
// and performs "pick", "drop" and "beep", each taking a fixed time. A real robot
// would send the same commands to its motion controller and report what the
// controller says; the timing here stands in for it.
//
// Threads: the vehicle calls the commands from its publisher thread; one worker of
// this class moves the robot and makes every report, never while holding mutex_.

#include <algorithm>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>

#include "mission_adapters/vda5050/driver.hpp"

namespace robot {

namespace v = mission_adapters::vda5050;
using namespace std::chrono_literals;

class LineDriver : public v::Driver {
  // mutex_ guards sink_, job_, generation_, paused_, moving_ and quit_; cv_ waits on them.
 public:
  using Clock = std::chrono::steady_clock;

  explicit LineDriver(double speed = 2.0, Clock::duration action_time = 100ms, Clock::duration tick = 20ms)
      : speed_(speed), action_time_(action_time), tick_(tick) {}
  LineDriver(const LineDriver&) = delete;
  LineDriver& operator=(const LineDriver&) = delete;
  ~LineDriver() override { attach(nullptr); }

  // What this robot does: the vehicle refuses orders needing anything else and
  // lists these in the factsheet. Thread-safe. Does not block.
  v::DriverCapabilities capabilities() const override {
    v::DriverCapabilities caps;
    caps.actionTypes = {"pick", "drop", "beep"};
    caps.trajectories = false;  // straight lines only: orders with a trajectory are refused
    caps.maxSpeed = speed_;
    caps.seriesName = "example line robot";
    return caps;
  }

  // Starts the worker for a sink; nullptr ends and joins it, after which no report
  // is running. Blocks (join) when detaching. Not from a report.
  void attach(v::DriverReports* sink) override {
    std::thread old;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      sink_ = sink;
      if (sink != nullptr) {
        if (!worker_.joinable()) {
          quit_ = false;
          worker_ = std::thread([this] { work(); });
        }
        return;
      }
      quit_ = true;
      ++generation_;
      old = std::move(worker_);
    }
    cv_.notify_all();
    if (old.joinable()) old.join();
  }

  // Starts the drive and returns at once. Thread-safe.
  void drive(const v::DriveSegment& segment) override {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      job_ = segment;
      ++generation_;
      paused_ = false;
    }
    cv_.notify_all();
  }
  // Returns once the robot stands (within one tick). Thread-safe.
  void pause() override {
    std::unique_lock<std::mutex> lock(mutex_);
    paused_ = true;
    cv_.notify_all();
    cv_.wait(lock, [this] { return !moving_; });
  }
  // Goes on with the held drive; returns at once. Thread-safe.
  void resume() override {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      paused_ = false;
    }
    cv_.notify_all();
  }
  // Abandons the drive; returns once the robot stands. No report about it follows.
  void stop() override {
    std::unique_lock<std::mutex> lock(mutex_);
    job_.reset();
    ++generation_;
    paused_ = false;
    cv_.notify_all();
    cv_.wait(lock, [this] { return !moving_; });
  }

 private:
  using Lock = std::unique_lock<std::mutex>;

  bool current(std::uint64_t generation) const { return !quit_ && generation == generation_; }

  // Calls report(sink) without the lock; false once the drive is abandoned.
  template <typename Report>
  bool tell(Lock& lock, std::uint64_t generation, Report report) {
    if (!current(generation) || sink_ == nullptr) return false;
    v::DriverReports* sink = sink_;
    lock.unlock();
    report(*sink);
    lock.lock();
    return current(generation);
  }

  // Lets `span` of unpaused time pass, driving or standing; false once the drive is
  // abandoned. While paused the robot stands and the time stands still.
  bool pass(Lock& lock, std::uint64_t generation, Clock::duration span, bool driving) {
    while (span > Clock::duration::zero()) {
      if (!current(generation)) return false;
      if (paused_) {
        moving_ = false;
        cv_.notify_all();
        cv_.wait(lock, [&] { return !current(generation) || !paused_; });
        continue;
      }
      moving_ = driving;
      const Clock::time_point from = Clock::now();
      cv_.wait_for(lock, span, [&] { return !current(generation) || paused_; });
      span -= Clock::now() - from;
    }
    return current(generation);
  }

  static v::AgvPosition at(const v::NodePosition& p, double x, double y, double theta) {
    v::AgvPosition pos;
    pos.x = x;
    pos.y = y;
    pos.theta = theta;
    pos.mapId = p.mapId;
    pos.positionInitialized = true;
    return pos;
  }

  // Reports `status` for each action of the segment attached on the edge or at the
  // node with this sequenceId; a node action first runs for action_time_, standing.
  // One after the other, which every blocking type allows.
  bool act(Lock& lock, std::uint64_t generation, const v::DriveSegment& s, bool on_edge, std::uint32_t seq,
           v::ActionStatus status) {
    for (const v::SegmentAction& a : s.actions) {
      if (a.onEdge != on_edge || a.sequenceId != seq) continue;
      const std::string id = a.action.actionId;
      const auto say = [&](v::ActionStatus st) {
        return tell(lock, generation, [&](v::DriverReports& r) { r.actionStatus(s.run, id, st, ""); });
      };
      if (!on_edge && !(say(v::ActionStatus::RUNNING) && pass(lock, generation, action_time_, false)))
        return false;
      if (!say(status)) return false;
    }
    return true;
  }

  // Moves from node a to node b in ticks, reporting position and velocity.
  bool travel(Lock& lock, std::uint64_t generation, const v::Node& a, const v::Node& b) {
    if (!a.nodePosition || !b.nodePosition)
      return pass(lock, generation, 1s, true);  // no geometry: a fixed time
    const v::NodePosition& from = *a.nodePosition;
    const v::NodePosition& to = *b.nodePosition;
    const double dx = to.x - from.x;
    const double dy = to.y - from.y;
    const double length = std::hypot(dx, dy);
    const double heading = std::atan2(dy, dx);
    const double tick_s = std::chrono::duration<double>(tick_).count();
    const int ticks = std::max(1, static_cast<int>(std::ceil(length / speed_ / tick_s)));
    v::Velocity velocity;
    velocity.vx = length > 0 ? speed_ : 0.0;
    velocity.vy = 0.0;
    velocity.omega = 0.0;
    for (int k = 1; k <= ticks; ++k) {
      if (!pass(lock, generation, tick_, true)) return false;
      const double f = static_cast<double>(k) / ticks;
      const v::AgvPosition pos = at(to, from.x + f * dx, from.y + f * dy, heading);
      const std::optional<v::Velocity> vel = k < ticks ? std::optional<v::Velocity>(velocity) : std::nullopt;
      if (!tell(lock, generation, [&](v::DriverReports& r) { r.position(pos, vel); })) return false;
    }
    return true;
  }

  void run(Lock& lock, const v::DriveSegment& s, std::uint64_t generation) {
    for (std::size_t i = 0; i < s.edges.size() && i + 1 < s.nodes.size(); ++i) {
      const std::uint32_t edge_seq = s.edges[i].sequenceId;
      if (!act(lock, generation, s, true, edge_seq, v::ActionStatus::RUNNING)) return;
      if (!travel(lock, generation, s.nodes[i], s.nodes[i + 1])) return;
      if (!act(lock, generation, s, true, edge_seq, v::ActionStatus::FINISHED)) return;
      const std::uint32_t node_seq = s.nodes[i + 1].sequenceId;
      if (!tell(lock, generation, [&](v::DriverReports& r) { r.nodePassed(s.run, node_seq); })) return;
    }
    moving_ = false;
    cv_.notify_all();
    if (!act(lock, generation, s, false, s.nodes.back().sequenceId, v::ActionStatus::FINISHED)) return;
    tell(lock, generation, [&](v::DriverReports& r) { r.arrived(s.run); });
  }

  void work() {
    Lock lock(mutex_);
    while (true) {
      moving_ = false;
      cv_.notify_all();
      cv_.wait(lock, [this] { return quit_ || job_.has_value(); });
      if (quit_) return;
      const v::DriveSegment segment = std::move(*job_);
      job_.reset();
      if (!segment.nodes.empty()) run(lock, segment, generation_);
    }
  }

  const double speed_;  // m/s
  const Clock::duration action_time_;
  const Clock::duration tick_;
  std::mutex mutex_;
  std::condition_variable cv_;
  v::DriverReports* sink_ = nullptr;
  std::optional<v::DriveSegment> job_;
  std::uint64_t generation_ = 0;
  bool paused_ = false;
  bool moving_ = false;
  bool quit_ = false;
  std::thread worker_;
};

}  // namespace robot
