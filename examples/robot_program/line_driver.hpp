#pragma once
// A robot's own driver, as an integrator writes one: it drives straight from node to
// node at a fixed speed, reports its position and velocity every tick while moving,
// and performs "pick", "drop" and "beep", each taking a fixed time. A real robot
// would send the same commands to its motion controller and report what the
// controller says; the timing here stands in for it.
//
// Threads: the vehicle calls the commands from its command thread and each returns
// at once; one worker of this class moves the robot, a second performs the actions
// the vehicle starts; both report, never while holding mutex_. The vehicle decides
// when an action runs (blocking types); this driver only performs it.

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
#include <vector>

#include "mission_adapters/vda5050/driver.hpp"

namespace robot {

namespace v = mission_adapters::vda5050;
using namespace std::chrono_literals;

class LineDriver : public v::Driver {
  // mutex_ guards sink_, job_, generation_, paused_, stop_, moving_, held_, actions_ and quit_; cv_ waits on
  // them.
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
    caps.interruptibleActionTypes = {"beep"};
    // It reaches each node exactly, turned to its theta, and keeps an edge's maxSpeed.
    caps.optionalParameters = {"order.nodes.nodePosition", "order.nodes.nodePosition.theta",
                               "order.nodes.nodePosition.allowedDeviationXY", "order.edges.maxSpeed"};
    caps.trajectories = false;  // straight lines only: orders with a trajectory are refused
    caps.maxSpeed = speed_;
    caps.seriesName = "example line robot";
    return caps;
  }

  // Starts the workers for a sink; nullptr ends and joins them, after which no report
  // is running. Blocks (join) when detaching. Not from a report.
  void attach(v::DriverReports* sink) override {
    std::thread old;
    std::thread old_actor;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      sink_ = sink;
      if (sink != nullptr) {
        if (!worker_.joinable()) {
          quit_ = false;
          worker_ = std::thread([this] { work(); });
          actor_ = std::thread([this] { perform(); });
        }
        return;
      }
      quit_ = true;
      ++generation_;
      actions_.clear();
      old = std::move(worker_);
      old_actor = std::move(actor_);
    }
    cv_.notify_all();
    if (old.joinable()) old.join();
    if (old_actor.joinable()) old_actor.join();
  }

  // Every command returns at once; the robot's answer comes as a report. Thread-safe.
  void drive(const v::DriveSegment& segment) override {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      job_ = segment;
      ++generation_;
      paused_ = false;
      stop_ = false;
    }
    cv_.notify_all();
  }
  // The robot stops within one tick, then reports standing.
  void pause() override {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      paused_ = true;
    }
    cv_.notify_all();
  }
  void resume() override {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      paused_ = false;
    }
    cv_.notify_all();
  }
  // Abandons the drive: the robot stops within one tick and reports standing.
  void stop() override {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (busy_ || job_) stop_ = true;
      paused_ = false;
    }
    cv_.notify_all();
  }
  // An action runs for action_time_ (RUNNING, then FINISHED).
  void startAction(std::uint64_t run, const v::SegmentAction& a) override {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      actions_.push_back(Doing{run, a.action.actionId, Clock::now() + action_time_, false, false});
    }
    cv_.notify_all();
  }
  void stopAction(std::uint64_t run, const std::string& actionId) override {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      for (Doing& d : actions_)
        if (d.run == run && d.id == actionId) d.stopped = true;
    }
    cv_.notify_all();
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

  // Lets `span` of unpaused time pass while driving; false once the drive is
  // abandoned or stopped. A pause or stop is seen at once: the robot stands and
  // reports standing (once per pause, and again for a stop), on a stop the drive
  // ends, after a pause it goes on.
  bool pass(Lock& lock, std::uint64_t generation, std::uint64_t run, Clock::duration span) {
    while (span > Clock::duration::zero()) {
      if (!current(generation)) return false;
      if (stop_) {
        // A stop is confirmed with standing, also when a pause already held the robot.
        moving_ = false;
        held_ = true;
        tell(lock, generation, [&](v::DriverReports& r) { r.standing(run); });
        return false;
      }
      if (paused_) {
        moving_ = false;
        if (!held_) {
          held_ = true;
          if (!tell(lock, generation, [&](v::DriverReports& r) { r.standing(run); })) return false;
        }
        cv_.wait(lock, [&] { return !current(generation) || !paused_ || stop_; });
        continue;
      }
      if (!moving_) {
        moving_ = true;
        held_ = false;
        if (!tell(lock, generation, [&](v::DriverReports& r) { r.moving(run); })) return false;
        continue;
      }
      const Clock::time_point from = Clock::now();
      cv_.wait_for(lock, span, [&] { return !current(generation) || paused_ || stop_; });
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

  // Moves from node a to node b in ticks, reporting position and velocity.
  bool travel(Lock& lock, std::uint64_t generation, std::uint64_t run, const v::Node& a, const v::Node& b) {
    if (!a.nodePosition || !b.nodePosition)
      return pass(lock, generation, run, 1s);  // no geometry: a fixed time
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
      if (!pass(lock, generation, run, tick_)) return false;
      const double f = static_cast<double>(k) / ticks;
      const v::AgvPosition pos = at(to, from.x + f * dx, from.y + f * dy, heading);
      const std::optional<v::Velocity> vel = k < ticks ? std::optional<v::Velocity>(velocity) : std::nullopt;
      if (!tell(lock, generation, [&](v::DriverReports& r) { r.position(pos, vel); })) return false;
    }
    return true;
  }

  void run(Lock& lock, const v::DriveSegment& s, std::uint64_t generation) {
    for (std::size_t i = 0; i < s.edges.size() && i + 1 < s.nodes.size(); ++i) {
      if (!travel(lock, generation, s.run, s.nodes[i], s.nodes[i + 1])) {
        if (stop_ && current(generation) && !held_)
          tell(lock, generation, [&](v::DriverReports& r) { r.standing(s.run); });
        return;
      }
      const std::uint32_t node_seq = s.nodes[i + 1].sequenceId;
      if (!tell(lock, generation, [&](v::DriverReports& r) { r.nodePassed(s.run, node_seq); })) return;
    }
    moving_ = false;
    if (stop_) {
      tell(lock, generation, [&](v::DriverReports& r) { r.standing(s.run); });
      return;
    }
    tell(lock, generation, [&](v::DriverReports& r) { r.arrived(s.run); });
  }

  void work() {
    Lock lock(mutex_);
    while (true) {
      moving_ = false;
      cv_.wait(lock, [this] { return quit_ || job_.has_value(); });
      if (quit_) return;
      const v::DriveSegment segment = std::move(*job_);
      job_.reset();
      busy_ = true;
      held_ = false;
      const std::uint64_t generation = generation_;
      if (!segment.nodes.empty()) run(lock, segment, generation);
      busy_ = false;
      if (generation == generation_) stop_ = false;
    }
  }

  // The action worker: RUNNING when started, FINISHED when its time is up (FAILED
  // when stopped before), one report at a time.
  void perform() {
    Lock lock(mutex_);
    while (!quit_) {
      const Clock::time_point now = Clock::now();
      const auto due = std::find_if(actions_.begin(), actions_.end(), [&](const Doing& d) {
        return !d.announced || d.stopped || d.until <= now;
      });
      if (due != actions_.end()) {
        const Doing d = *due;
        if (!d.announced) {
          due->announced = true;
        } else {
          actions_.erase(due);
        }
        v::DriverReports* sink = sink_;
        if (sink == nullptr) continue;
        lock.unlock();
        if (!d.announced) {
          sink->actionStatus(d.run, d.id, v::ActionStatus::RUNNING, "");
        } else {
          sink->actionStatus(d.run, d.id, d.stopped ? v::ActionStatus::FAILED : v::ActionStatus::FINISHED,
                             "");
        }
        lock.lock();
        continue;
      }
      const auto wake = [&] {
        return quit_ || std::any_of(actions_.begin(), actions_.end(),
                                    [](const Doing& d) { return !d.announced || d.stopped; });
      };
      if (actions_.empty()) {
        cv_.wait(lock, wake);
      } else {
        const Clock::time_point next =
            std::min_element(actions_.begin(), actions_.end(), [](const Doing& x, const Doing& y) {
              return x.until < y.until;
            })->until;
        cv_.wait_until(lock, next, wake);
      }
    }
  }

  struct Doing {
    std::uint64_t run;
    std::string id;
    Clock::time_point until;
    bool stopped;
    bool announced;
  };

  const double speed_;  // m/s
  const Clock::duration action_time_;
  const Clock::duration tick_;
  std::mutex mutex_;
  std::condition_variable cv_;
  v::DriverReports* sink_ = nullptr;
  std::optional<v::DriveSegment> job_;
  std::uint64_t generation_ = 0;
  bool paused_ = false;
  bool stop_ = false;
  bool busy_ = false;
  bool moving_ = false;
  bool held_ = false;
  bool quit_ = false;
  std::vector<Doing> actions_;
  std::thread worker_;
  std::thread actor_;
};

}  // namespace robot
