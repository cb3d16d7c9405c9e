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
  ~SimulatedDriver() override { detach(); }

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
    // Its timed actions hold and resume (pauseAction); the horn sounds its time out.
    caps.pausableActionTypes = {"pick", "drop", "waitForTrigger", "startCharging"};
    // 3.0: a cancel ends what stop() ends at once; pick and drop run to their end.
    caps.cancellableActionTypes = caps.interruptibleActionTypes;
    caps.retriableActionTypes = {"pick", "drop"};  // simulatedFailures makes them fail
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

  // With a sink: reports the robot's pose and battery to it (so the first state has
  // them) and starts the worker if it is not running; returns once those two reports
  // are made. With nullptr: forgets the drive and the actions, ends and joins the
  // worker; no report is made after it returns. Thread-safe, but not from a report.
  // Blocks until the readings are reported, or (nullptr) the worker is joined.
  void attach(DriverReports* sink) override {
    if (sink == nullptr) return detach();
    std::unique_lock<std::mutex> lock(mutex_);
    sink_ = sink;
    robot_.report_readings(Clock::now());
    // The worker's next batch holds the readings.
    const std::uint64_t batch = taken_ + 1;
    const std::uint64_t epoch = epoch_;
    if (!worker_.joinable()) worker_ = std::thread([this, epoch] { spin(epoch); });
    woken_ = true;
    wake_cv_.notify_one();
    delivered_cv_.wait(lock, [&] { return delivered_ >= batch || epoch_ != epoch; });
  }

  // Commands: thread-safe; none blocks (the worker reports).
  void drive(const DriveSegment& segment) override {
    command([&](SimRobot& r, Clock::time_point now) { r.drive(segment, now); });
  }
  void pause() override {
    command([](SimRobot& r, Clock::time_point now) { r.pause(now); });
  }
  void resume() override {
    command([](SimRobot& r, Clock::time_point now) { r.resume(now); });
  }
  void stop() override {
    command([](SimRobot& r, Clock::time_point now) { r.stop(now); });
  }
  void startAction(std::uint64_t run, const SegmentAction& a) override {
    command([&](SimRobot& r, Clock::time_point now) { r.start_action(run, a, now); });
  }
  void stopAction(std::uint64_t run, const std::string& actionId) override {
    command([&](SimRobot& r, Clock::time_point now) { r.stop_action(run, actionId, now); });
  }
  void pauseAction(std::uint64_t run, const std::string& actionId) override {
    command([&](SimRobot& r, Clock::time_point now) { r.pause_action(run, actionId, now); });
  }
  void resumeAction(std::uint64_t run, const std::string& actionId) override {
    command([&](SimRobot& r, Clock::time_point now) { r.resume_action(run, actionId, now); });
  }

  // initPosition takes the pose; startCharging / stopCharging switch charging (the
  // battery report follows). Thread-safe. Does not block.
  void instantAction(const Action& a) override {
    command([&](SimRobot& r, Clock::time_point now) { r.instant_action(a, now); });
  }

  // Where the robot starts (reported at the next attach). Thread-safe. Does not block.
  void setPose(const AgvPosition& p) {
    std::lock_guard<std::mutex> lock(mutex_);
    robot_.set_pose(p);
  }

  // The battery as it is now (reported at the next attach, or with the next change).
  // Thread-safe. Does not block.
  void setBattery(const BatteryState& b) {
    command([&](SimRobot& r, Clock::time_point now) { r.set_battery(b, now); });
  }

  // The next drive fails half-way along its first edge. Thread-safe. Does not block.
  void failNextDrive() {
    std::lock_guard<std::mutex> lock(mutex_);
    robot_.fail_next_drive();
  }

 private:
  // attach(nullptr): ends the worker and joins it.
  void detach() {
    std::thread old;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      sink_ = nullptr;
      ++epoch_;
      robot_.reset();
      old = std::move(worker_);
    }
    wake_cv_.notify_all();
    delivered_cv_.notify_all();
    if (old.joinable()) old.join();
  }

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
  void spin(std::uint64_t epoch) {
    std::vector<SimReport> batch;
    std::unique_lock<std::mutex> lock(mutex_);
    while (true) {
      const auto ready = [&] { return woken_ || epoch_ != epoch; };
      if (const auto due = robot_.next_deadline()) {
        wake_cv_.wait_until(lock, *due, ready);
      } else {
        wake_cv_.wait(lock, ready);
      }
      if (epoch_ != epoch) return;
      woken_ = false;
      robot_.advance(Clock::now());
      if (!robot_.has_reports()) continue;
      robot_.take_reports(batch);
      const std::uint64_t id = ++taken_;
      DriverReports* sink = sink_;
      lock.unlock();
      if (sink != nullptr)
        for (const SimReport& r : batch) deliver(r, *sink);
      batch.clear();
      lock.lock();
      delivered_ = id;
      delivered_cv_.notify_all();
    }
  }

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
