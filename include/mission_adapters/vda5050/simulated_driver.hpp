#pragma once
// A driver without a robot: SimRobot (each edge takes a fixed time, stopping takes a
// short braking time, each action a fixed time) run on one thread of its own. For
// examples, tools and tests.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "mission_adapters/vda5050/driver.hpp"
#include "mission_adapters/vda5050/sim_robot.hpp"

namespace mission_adapters::vda5050 {

// What the robot does is SimRobot's: see sim_robot.hpp. Commands take effect at the
// instant they are called; failNextDrive() makes the next drive fail half-way along
// its first edge (or at once for a one-node drive).
//
// Thread life: attach(sink) starts one worker, which sleeps until the robot's next
// deadline or a command, advances the robot to the time it wakes at and hands the
// reports to the sink with the lock released; attach(nullptr) and the destructor end
// and join it. Only the worker calls the sink, so reports come in the order the
// robot made them. Neither copyable nor movable.
class SimulatedDriver : public Driver {
  // mutex_ guards robot_, sink_, woken_, epoch_, taken_ and delivered_; wake_cv_ (the
  // worker) and delivered_cv_ (attach) wait on them.
 public:
  using Clock = std::chrono::steady_clock;

  explicit SimulatedDriver(std::chrono::milliseconds edge_time = std::chrono::milliseconds(1000),
                           DriverCapabilities caps = default_capabilities())
      : SimulatedDriver(
            SimulatedTiming{edge_time, std::chrono::milliseconds(50), std::chrono::milliseconds(0)},
            std::move(caps)) {}
  SimulatedDriver(SimulatedTiming timing, DriverCapabilities caps)
      : caps_(std::move(caps)), robot_(timing, caps_) {}
  SimulatedDriver(const SimulatedDriver&) = delete;
  SimulatedDriver& operator=(const SimulatedDriver&) = delete;
  // Detaches: blocks until the worker is joined. Not from a report.
  ~SimulatedDriver() override;

  // What the simulation performs: the action types, the optional order fields it
  // honours (node positions with theta, allowedDeviationXY and
  // allowedDeviationTheta: it reaches each node exactly; edge maxSpeed: it slows
  // down; NURBS trajectories: it follows them; corridors: it stays on the edge),
  // which actions stop() ends at once, and what the simulated robot is.
  static DriverCapabilities default_capabilities();

  // Thread-safe. Does not block.
  DriverCapabilities capabilities() const override;

  // With a sink: reports the robot's pose and battery to it (so the first state has
  // them) and starts the worker if it is not running; returns once those two reports
  // are made. With nullptr: forgets the drive and the actions, ends and joins the
  // worker; no report is made after it returns. Thread-safe, but not from a report.
  // Blocks until the readings are reported, or (nullptr) the worker is joined.
  void attach(DriverReports* sink) override;

  // Commands: thread-safe; none blocks (the worker reports).
  void drive(const DriveSegment& segment) override;
  void pause() override;
  void resume() override;
  void stop() override;
  void startAction(std::uint64_t run, const SegmentAction& a) override;
  void stopAction(std::uint64_t run, const std::string& actionId) override;
  void pauseAction(std::uint64_t run, const std::string& actionId) override;
  void resumeAction(std::uint64_t run, const std::string& actionId) override;

  // initPosition takes the pose; startCharging / stopCharging switch charging (the
  // battery report follows). Thread-safe. Does not block.
  void instantAction(const Action& a) override;

  // Where the robot starts (reported at the next attach). Thread-safe. Does not block.
  void setPose(const AgvPosition& p);

  // The battery as it is now (reported at the next attach, or with the next change).
  // Thread-safe. Does not block.
  void setBattery(const BatteryState& b);

  // The next drive fails half-way along its first edge. Thread-safe. Does not block.
  void failNextDrive();

 private:
  // attach(nullptr): ends the worker and joins it.
  void detach();

  // Applies one input at the time it comes (read under the lock, so the robot sees
  // time go forward) and wakes the worker to report.
  template <typename Fn>
  void command(Fn&& fn) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      fn(robot_, Clock::now());
      woken_ = true;
    }
    wake_cv_.notify_one();
  }

  // The worker of attach epoch `epoch`: it ends once a detach moves the epoch on.
  void spin(std::uint64_t epoch);

  const DriverCapabilities caps_;
  std::mutex mutex_;
  std::condition_variable wake_cv_;
  std::condition_variable delivered_cv_;
  SimRobot robot_;
  DriverReports* sink_ = nullptr;
  bool woken_ = false;           // a command came: advance and report
  std::uint64_t epoch_ = 0;      // moved on by each detach; a worker of an older one ends
  std::uint64_t taken_ = 0;      // batches the worker took from the robot
  std::uint64_t delivered_ = 0;  // the last batch it reported in full
  std::thread worker_;
};

}  // namespace mission_adapters::vda5050
