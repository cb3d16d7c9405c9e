#pragma once
// Broken drivers for the driver check's tests: the simulated robot with one fault
// laid over its commands or reports, and a record of every command the check gave
// while the robot drove (the check must never start a SOFT or HARD action then).

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "mission_adapters/vda5050/driver.hpp"
#include "mission_adapters/vda5050/simulated_driver.hpp"

namespace driver_check_test {

namespace v = mission_adapters::vda5050;

enum class Fault {
  none,
  noStandingAfterStopWhilePaused,  // what the simulated robot did before
  noMovingAfterResume,
  pauseBlocks,               // pause() takes 300 ms to return
  statusAfterTheEnd,         // RUNNING again after FINISHED
  blockingActionsFail,       // every SOFT or HARD action ends FAILED at once
  lateNodePassed,            // nodePassed held back until the robot stands (it only learns "goal reached")
  noNodePassedWhileBraking,  // a node crossed after pause() or stop() is never reported
  stopIgnoredWhileDriving,   // stop() stops only a robot that a pause already holds
  speedWhileStanding,        // the velocity stays at its last driving value once the robot stands
  stopBlocks,                // a stop() while driving blocks until release() (or block_for)
  actionsNeverEnd,           // no action reports FINISHED or FAILED, not even after stopAction
  pausesEveryAction,  // pause() also pauses the running actions, pausable or not (resume() resumes them)
};

// The simulated robot's timing for the check: edges of 150 ms, a braking of 40 ms
// (long enough for the check to pause just before a node and cross it braking).
inline v::SimulatedTiming fast() {
  v::SimulatedTiming t;
  t.edge = std::chrono::milliseconds(150);
  t.braking = std::chrono::milliseconds(40);
  t.action = std::chrono::milliseconds(30);
  t.report = std::chrono::milliseconds(20);
  return t;
}

// The simulated robot with one fault. Commands come from one thread at a time
// (the check's command thread), reports from the simulation's threads.
// mutex guards sink, paused, braking, drop_standing, drop_moving, held_nodes,
// refused, last_speed, driving, run_now, open_blocking, started, unsafe, released and inside;
// cv waits on released and inside.
class FaultyDriver : public v::Driver, private v::DriverReports {
 public:
  explicit FaultyDriver(Fault f, bool with_pose = false) : fault(f) {
    if (with_pose) {
      v::AgvPosition p;
      p.x = 2.0;
      p.y = -1.0;
      p.theta = 0.5;
      p.mapId = "hall";
      p.positionInitialized = true;
      sim.setPose(p);
    }
  }
  ~FaultyDriver() override { sim.attach(nullptr); }

  // How long a blocking stop() blocks unless released first (default: until release()).
  std::optional<std::chrono::milliseconds> block_for;

  // Lets a blocked command return. Thread-safe; does not block.
  void release() {
    {
      std::lock_guard<std::mutex> lock(mutex);
      released = true;
    }
    cv.notify_all();
  }
  // Waits until no command is inside the driver. Blocks; from the test's thread.
  void wait_idle() {
    std::unique_lock<std::mutex> lock(mutex);
    cv.wait(lock, [&] { return inside == 0; });
  }
  // What the check did that the vehicle never does: a SOFT or HARD action started
  // while a drive was under way, a drive while such an action was open. Thread-safe.
  std::vector<std::string> unsafe_commands() const {
    std::lock_guard<std::mutex> lock(mutex);
    return unsafe;
  }

  v::DriverCapabilities capabilities() const override { return sim.capabilities(); }
  void attach(v::DriverReports* r) override {
    if (r == nullptr) sim.attach(nullptr);  // joins: no report after this
    {
      std::lock_guard<std::mutex> lock(mutex);
      sink = r;
    }
    if (r != nullptr) sim.attach(this);
  }
  void drive(const v::DriveSegment& s) override {
    {
      std::lock_guard<std::mutex> lock(mutex);
      paused = false;
      braking = false;
      drop_standing = false;
      drop_moving = false;
      held_nodes.clear();
      if (!open_blocking.empty())
        unsafe.push_back("drive(run " + std::to_string(s.run) + ") beside " + *open_blocking.begin());
      driving = s.edges.empty() ? std::optional<std::uint64_t>() : s.run;
      run_now = driving;
    }
    sim.drive(s);
  }
  void pause() override {
    {
      std::lock_guard<std::mutex> lock(mutex);
      paused = true;
      braking = true;
    }
    sim.pause();
    if (fault == Fault::pauseBlocks) std::this_thread::sleep_for(std::chrono::milliseconds(300));
    if (fault == Fault::pausesEveryAction)
      for (const auto& [run, id] : started_actions()) sim.pauseAction(run, id);
  }
  void resume() override {
    {
      std::lock_guard<std::mutex> lock(mutex);
      paused = false;
      braking = false;
      drop_moving = fault == Fault::noMovingAfterResume;
      driving = run_now;
    }
    sim.resume();
    if (fault == Fault::pausesEveryAction)
      for (const auto& [run, id] : started_actions()) sim.resumeAction(run, id);
  }
  void stop() override {
    const Inside in(*this);
    {
      std::unique_lock<std::mutex> lock(mutex);
      if (fault == Fault::stopIgnoredWhileDriving && !paused) return;
      if (fault == Fault::stopBlocks && !paused && driving) {
        const auto open = [&] { return released; };
        if (block_for) {
          cv.wait_for(lock, *block_for, open);
        } else {
          cv.wait(lock, open);
        }
      }
      drop_standing = fault == Fault::noStandingAfterStopWhilePaused && paused;
      braking = true;
    }
    sim.stop();
  }
  void startAction(std::uint64_t run, const v::SegmentAction& a) override {
    {
      std::lock_guard<std::mutex> lock(mutex);
      const bool holds = a.action.blockingType != v::BlockingType::NONE;
      if (holds && driving)
        unsafe.push_back(std::string(a.action.blockingType == v::BlockingType::SOFT ? "SOFT" : "HARD") + " " +
                         a.action.actionType + " started while run " + std::to_string(*driving) + " drove");
      if (holds) open_blocking.insert(a.action.actionId);
      if (holds && fault == Fault::blockingActionsFail) refused.insert(a.action.actionId);
      started.emplace_back(run, a.action.actionId);
    }
    sim.startAction(run, a);
  }
  void pauseAction(std::uint64_t run, const std::string& id) override { sim.pauseAction(run, id); }
  void resumeAction(std::uint64_t run, const std::string& id) override { sim.resumeAction(run, id); }
  void stopAction(std::uint64_t run, const std::string& id) override { sim.stopAction(run, id); }

 private:
  // Counts a command inside the driver for wait_idle().
  struct Inside {
    explicit Inside(FaultyDriver& owner) : d(owner) {
      std::lock_guard<std::mutex> lock(d.mutex);
      ++d.inside;
    }
    // Notifies under the lock: once wait_idle() sees none inside, the driver may go.
    ~Inside() {
      std::lock_guard<std::mutex> lock(d.mutex);
      --d.inside;
      d.cv.notify_all();
    }
    FaultyDriver& d;
  };

  v::DriverReports* target() {
    std::lock_guard<std::mutex> lock(mutex);
    return sink;
  }
  std::vector<std::pair<std::uint64_t, std::string>> started_actions() {
    std::lock_guard<std::mutex> lock(mutex);
    return started;
  }
  // The robot stands at the end of `run`: it no longer drives, and the nodes a
  // late driver held back go out now, just before the report that says so.
  std::vector<std::uint32_t> stands(std::uint64_t run) {
    std::lock_guard<std::mutex> lock(mutex);
    if (driving == run) driving.reset();
    if (run_now == run && !paused) run_now.reset();
    braking = false;
    return std::exchange(held_nodes, {});
  }
  void flush(std::uint64_t run, const std::vector<std::uint32_t>& nodes) {
    for (std::uint32_t seq : nodes) target()->nodePassed(run, seq);
  }

  void nodePassed(std::uint64_t run, std::uint32_t seq) override {
    {
      std::lock_guard<std::mutex> lock(mutex);
      if (fault == Fault::lateNodePassed) {
        held_nodes.push_back(seq);
        return;
      }
      if (fault == Fault::noNodePassedWhileBraking && braking) return;
    }
    target()->nodePassed(run, seq);
  }
  void actionStatus(std::uint64_t run, const std::string& id, v::ActionStatus status,
                    const std::string& result) override {
    bool refuse = false;
    bool drop = false;
    {
      std::lock_guard<std::mutex> lock(mutex);
      const bool ends = status == v::ActionStatus::FINISHED || status == v::ActionStatus::FAILED;
      if (ends && fault != Fault::actionsNeverEnd) open_blocking.erase(id);
      if (refused.count(id) != 0) {
        refuse = status == v::ActionStatus::INITIALIZING;
        drop = !refuse;
      }
    }
    if (refuse) return target()->actionStatus(run, id, v::ActionStatus::FAILED, "refused");
    if (drop) return;
    if (fault == Fault::actionsNeverEnd &&
        (status == v::ActionStatus::FINISHED || status == v::ActionStatus::FAILED))
      return;
    target()->actionStatus(run, id, status, result);
    if (fault == Fault::statusAfterTheEnd && status == v::ActionStatus::FINISHED)
      target()->actionStatus(run, id, v::ActionStatus::RUNNING, "");
  }
  void arrived(std::uint64_t run) override {
    flush(run, stands(run));
    target()->arrived(run);
  }
  void failed(std::uint64_t run, const std::string& d) override {
    flush(run, stands(run));
    target()->failed(run, d);
  }
  void standing(std::uint64_t run) override {
    const std::vector<std::uint32_t> held = stands(run);
    {
      std::lock_guard<std::mutex> lock(mutex);
      if (drop_standing) return;
    }
    flush(run, held);
    target()->standing(run);
  }
  void moving(std::uint64_t run) override {
    {
      std::lock_guard<std::mutex> lock(mutex);
      if (drop_moving) return;
    }
    target()->moving(run);
  }
  void batteryState(const v::BatteryState& b) override { target()->batteryState(b); }
  void position(const v::AgvPosition& p, const std::optional<v::Velocity>& vel) override {
    std::optional<v::Velocity> shown = vel;
    {
      std::lock_guard<std::mutex> lock(mutex);
      if (fault == Fault::speedWhileStanding && vel) {
        if (vel->vx && *vel->vx != 0.0) {
          last_speed = *vel->vx;
        } else {
          shown->vx = last_speed;
        }
      }
    }
    target()->position(p, shown);
  }

  const Fault fault;
  v::SimulatedDriver sim{fast(), v::SimulatedDriver::default_capabilities()};
  mutable std::mutex mutex;
  std::condition_variable cv;
  v::DriverReports* sink = nullptr;
  bool paused = false;
  bool braking = false;  // pause() or stop() came and the robot has not stood yet
  bool drop_standing = false;
  bool drop_moving = false;
  std::vector<std::uint32_t> held_nodes;
  std::set<std::string> refused;
  double last_speed = 0.0;
  std::optional<std::uint64_t> driving;  // the run under way, from drive() until the robot stands
  std::optional<std::uint64_t> run_now;  // the run a resume() drives on
  std::set<std::string> open_blocking;   // SOFT and HARD actions started and not ended
  std::vector<std::pair<std::uint64_t, std::string>> started;  // every action started: run, actionId
  std::vector<std::string> unsafe;
  bool released = false;
  int inside = 0;
};

}  // namespace driver_check_test
