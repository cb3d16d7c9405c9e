// SimulatedDriver's member definitions, compiled once into mission_adapters_vda5050;
// the contracts (the worker, what the lock guards) are with the declarations in
// simulated_driver.hpp.

#include "mission_adapters/vda5050/simulated_driver.hpp"

namespace mission_adapters::vda5050 {

// Plays the robot for the vehicle without hardware. Calls change the simulated robot, and one
// worker thread advances it in time and hands its reports to the attached sink. mutex_ guards the
// robot and the counters but is released while reports are delivered. taken_ and delivered_ number
// the batches so that attach() can wait for the first readings, and epoch_ tells a worker that it
// has been detached. Destruction detaches, which waits for the worker to end.
SimulatedDriver::~SimulatedDriver() { detach(); }

// Describes the simulation as a driver would describe its robot. The type lists and the
// declarations below are separate, so a new action type has to be entered in both to be complete.
DriverCapabilities SimulatedDriver::default_capabilities() {
  DriverCapabilities caps;
  caps.actionTypes = {"pick", "drop", "waitForTrigger", "startCharging", "beep"};
  caps.interruptibleActionTypes = {"waitForTrigger", "startCharging", "beep"};
  caps.instantActionTypes = {"startCharging", "stopCharging"};
  // Builds one parameter entry for the action declarations.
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

DriverCapabilities SimulatedDriver::capabilities() const { return caps_; }

void SimulatedDriver::attach(DriverReports* sink) {
  // A null sink is the way to detach, so the vehicle needs no second call for it.
  if (sink == nullptr) return detach();
  std::unique_lock<std::mutex> lock(mutex_);
  sink_ = sink;
  // Queues the current readings while the lock is held, so that no batch can be taken between this
  // step and the number computed below.
  robot_.report_readings(Clock::now());
  // The worker's next batch holds the readings.
  const std::uint64_t batch = taken_ + 1;
  const std::uint64_t epoch = epoch_;
  // A second attach() keeps the running worker and only changes the sink. A new worker blocks on
  // mutex_ until the wait below releases it.
  if (!worker_.joinable()) worker_ = std::thread([this, epoch] { spin(epoch); });
  woken_ = true;
  wake_cv_.notify_one();
  // If four batches were taken so far, this waits for the fifth, even when the fourth is still
  // being delivered. A detach() in between changes the epoch and ends the wait. The sink's
  // handlers run during the wait, so the caller must not hold a lock they need, nor call this from
  // a handler on the worker.
  delivered_cv_.wait(lock, [&] { return delivered_ >= batch || epoch_ != epoch; });
}

void SimulatedDriver::drive(const DriveSegment& segment) {
  command([&](SimRobot& r, Clock::time_point now) { r.drive(segment, now); });
}

void SimulatedDriver::pause() {
  command([](SimRobot& r, Clock::time_point now) { r.pause(now); });
}

void SimulatedDriver::resume() {
  command([](SimRobot& r, Clock::time_point now) { r.resume(now); });
}

void SimulatedDriver::stop() {
  command([](SimRobot& r, Clock::time_point now) { r.stop(now); });
}

void SimulatedDriver::startAction(std::uint64_t run, const SegmentAction& a) {
  command([&](SimRobot& r, Clock::time_point now) { r.start_action(run, a, now); });
}

void SimulatedDriver::stopAction(std::uint64_t run, const std::string& actionId) {
  command([&](SimRobot& r, Clock::time_point now) { r.stop_action(run, actionId, now); });
}

void SimulatedDriver::pauseAction(std::uint64_t run, const std::string& actionId) {
  command([&](SimRobot& r, Clock::time_point now) { r.pause_action(run, actionId, now); });
}

void SimulatedDriver::resumeAction(std::uint64_t run, const std::string& actionId) {
  command([&](SimRobot& r, Clock::time_point now) { r.resume_action(run, actionId, now); });
}

void SimulatedDriver::instantAction(const Action& a) {
  command([&](SimRobot& r, Clock::time_point now) { r.instant_action(a, now); });
}

// Changes the robot directly and does not set woken_, so the new pose alone does not wake the
// worker.
void SimulatedDriver::setPose(const AgvPosition& p) {
  std::lock_guard<std::mutex> lock(mutex_);
  robot_.set_pose(p);
}

void SimulatedDriver::setBattery(const BatteryState& b) {
  command([&](SimRobot& r, Clock::time_point now) { r.set_battery(b, now); });
}

// Only marks the robot; the effect belongs to a later drive, so the worker need not wake.
void SimulatedDriver::failNextDrive() {
  std::lock_guard<std::mutex> lock(mutex_);
  robot_.fail_next_drive();
}

// Can be repeated: a second call finds no worker to join. It must not run on the worker thread,
// which cannot join itself.
void SimulatedDriver::detach() {
  std::thread old;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    sink_ = nullptr;
    ++epoch_;
    robot_.reset();
    // Moved out under the lock and joined after it. The worker needs mutex_ to notice the new
    // epoch, so joining inside this block would hang.
    old = std::move(worker_);
  }
  wake_cv_.notify_all();
  // Frees an attach() that is still waiting for its batch.
  delivered_cv_.notify_all();
  if (old.joinable()) old.join();
}

// The epoch is the one the worker was started with; once epoch_ differs, the thread ends at its
// next check.
void SimulatedDriver::spin(std::uint64_t epoch) {
  std::vector<SimReport> batch;
  std::unique_lock<std::mutex> lock(mutex_);
  while (true) {
    const auto ready = [&] { return woken_ || epoch_ != epoch; };
    // With a deadline the worker also wakes by itself to advance the robot; without one it sleeps
    // until a command or a detach.
    if (const auto due = robot_.next_deadline()) {
      wake_cv_.wait_until(lock, *due, ready);
    } else {
      wake_cv_.wait(lock, ready);
    }
    if (epoch_ != epoch) return;
    // Cleared under the lock before advancing, so a command that comes during delivery sets it
    // again and is not missed.
    woken_ = false;
    robot_.advance(Clock::now());
    if (!robot_.has_reports()) continue;
    robot_.take_reports(batch);
    const std::uint64_t id = ++taken_;
    DriverReports* sink = sink_;
    // Delivery runs unlocked so that a handler can send commands back to this driver. detach()
    // joins this thread, so the copied sink is not used after detach() returns.
    lock.unlock();
    if (sink != nullptr)
      for (const SimReport& r : batch) deliver(r, *sink);
    batch.clear();
    lock.lock();
    // Counted even if the sink was null, so that a waiter on this number does not wait forever.
    delivered_ = id;
    delivered_cv_.notify_all();
  }
}
}  // namespace mission_adapters::vda5050
