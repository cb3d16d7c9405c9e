#pragma once
// The mission queue, the current mission and the ten-state machine of one robot.

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <utility>

#include "mission_adapters/dispatch.hpp"
#include "mission_adapters/mission.hpp"
#include "mission_adapters/mission_state.hpp"

namespace mission_adapters {

// Every operation is one indivisible step under the manager's lock, so any thread
// may call any operation at any time. No operation blocks beyond that lock, calls
// out, or reports an error: one that does not apply in the current state returns
// without effect. Only resume() lifts PAUSED and only clearEmergency() lifts
// EMERGENCY; navigation reports drop missions there, and in CLEAR_EMERGENCY, but
// keep the state, so nothing but a new submission or a resume starts work again.
// Besides, the manager counts its changes, and waitForChange() (the one operation
// that blocks by design) lets a dispatcher sleep until the next one.
// Neither copyable nor movable.
class MissionManager {
  // mutex guards state_, queue, current_mission, starts, changes_ and waiters_; changed waits on it.
 public:
  // What nextStart() returns: the mission to run (null when there is none) and the
  // number of missions taken from the queue so far, which changes exactly when a
  // new run begins, even when the same mission object is taken again.
  using Start = Dispatch;

  // One consistent view of the three fields, taken under a single hold of the lock.
  struct Snapshot {
    MissionState state = MissionState::IDLE;
    MissionPtr current_mission;
    MissionList queue;
  };

  MissionManager() = default;
  MissionManager(const MissionManager&) = delete;
  MissionManager& operator=(const MissionManager&) = delete;
  // Releases the current mission, then the waiting ones. No thread may still use it.
  ~MissionManager() = default;

  // Replaces the waiting missions with the non-null handles of `missions`, in
  // order; the current mission is untouched. A list with a mission in it moves
  // IDLE, COMPLETED, FAILED, CANCELLED and CLEAR_EMERGENCY to QUEUED; an empty list
  // (nulls only counts as empty) moves QUEUED, which never has a current mission,
  // to IDLE. Thread-safe. Does not block.
  void submit(const MissionList& missions) {
    std::deque<MissionPtr> fresh;  // built outside the lock; the old queue leaves after it
    for (const MissionPtr& m : missions)
      if (m) fresh.push_back(m);
    std::lock_guard<std::mutex> lock(mutex);
    queue.swap(fresh);
    if (!queue.empty() && accepts_new_work(state_)) state_ = MissionState::QUEUED;
    if (queue.empty() && state_ == MissionState::QUEUED) state_ = MissionState::IDLE;
    changed_locked();
  }

  // In QUEUED, RUNNING, RECOVERY and COMPLETED: returns the current mission, or
  // else makes the front waiting mission current (state RUNNING) and returns it.
  // Returns null in every other state and when nothing is waiting.
  // Thread-safe. Does not block.
  MissionPtr nextMission() {
    std::lock_guard<std::mutex> lock(mutex);
    return take_next();
  }

  // nextMission() together with the run number, under one hold of the lock.
  // Thread-safe. Does not block.
  Start nextStart() {
    std::lock_guard<std::mutex> lock(mutex);
    MissionPtr mission = take_next();
    return Start{std::move(mission), starts};
  }

  // Drops the current mission; QUEUED if missions wait, else IDLE. In PAUSED,
  // EMERGENCY and CLEAR_EMERGENCY the state is kept. Thread-safe. Does not block.
  void onNavigationDone() {
    std::lock_guard<std::mutex> lock(mutex);
    navigation_done();
    changed_locked();
  }

  // onNavigationDone() for the run numbered `run` only: applied, and true, when a
  // mission is current and its run is `run`; otherwise nothing changes and the
  // answer is false. Thread-safe. Does not block.
  bool onNavigationDone(std::uint64_t run) {
    std::lock_guard<std::mutex> lock(mutex);
    if (!is_current_run(run)) return false;
    navigation_done();
    changed_locked();
    return true;
  }

  // Drops the current mission and every waiting one; FAILED, except that PAUSED,
  // EMERGENCY and CLEAR_EMERGENCY are kept. Thread-safe. Does not block.
  void onNavigationFailed() {
    std::lock_guard<std::mutex> lock(mutex);
    navigation_failed();
    changed_locked();
  }

  // onNavigationFailed() for the run numbered `run` only, like
  // onNavigationDone(run). Thread-safe. Does not block.
  bool onNavigationFailed(std::uint64_t run) {
    std::lock_guard<std::mutex> lock(mutex);
    if (!is_current_run(run)) return false;
    navigation_failed();
    changed_locked();
    return true;
  }

  // True when a mission is current and its run number is `run`.
  // Thread-safe. Does not block.
  bool isCurrentRun(std::uint64_t run) const {
    std::lock_guard<std::mutex> lock(mutex);
    return is_current_run(run);
  }

  // Every state but EMERGENCY (whose own hold is stronger) becomes PAUSED;
  // missions are kept. Thread-safe. Does not block.
  void pause() {
    std::lock_guard<std::mutex> lock(mutex);
    if (state_ != MissionState::EMERGENCY) state_ = MissionState::PAUSED;
    changed_locked();
  }

  // From PAUSED: RUNNING with a current mission, else QUEUED with missions
  // waiting, else IDLE. Thread-safe. Does not block.
  void resume() {
    std::lock_guard<std::mutex> lock(mutex);
    if (state_ != MissionState::PAUSED) return;
    if (current_mission) {
      state_ = MissionState::RUNNING;
    } else {
      state_ = queue.empty() ? MissionState::IDLE : MissionState::QUEUED;
    }
    changed_locked();
  }

  // Drops every mission; CANCELLED, except that EMERGENCY is kept.
  // Thread-safe. Does not block.
  void cancel() {
    std::lock_guard<std::mutex> lock(mutex);
    drop_all();
    if (state_ != MissionState::EMERGENCY) state_ = MissionState::CANCELLED;
    changed_locked();
  }

  // Drops every mission; EMERGENCY. Thread-safe. Does not block.
  void emergency() {
    std::lock_guard<std::mutex> lock(mutex);
    drop_all();
    state_ = MissionState::EMERGENCY;
    changed_locked();
  }

  // EMERGENCY becomes CLEAR_EMERGENCY. Thread-safe. Does not block.
  void clearEmergency() {
    std::lock_guard<std::mutex> lock(mutex);
    if (state_ == MissionState::EMERGENCY) state_ = MissionState::CLEAR_EMERGENCY;
    changed_locked();
  }

  // The state at the moment of the call. Thread-safe. Does not block.
  MissionState state() const {
    std::lock_guard<std::mutex> lock(mutex);
    return state_;
  }

  // True when a mission is current or waiting. Thread-safe. Does not block.
  bool hasMission() const {
    std::lock_guard<std::mutex> lock(mutex);
    return current_mission != nullptr || !queue.empty();
  }

  // The current mission, without starting one. Thread-safe. Does not block.
  MissionPtr currentMission() const {
    std::lock_guard<std::mutex> lock(mutex);
    return current_mission;
  }

  // Number of waiting missions. Thread-safe. Does not block.
  std::size_t queueSize() const {
    std::lock_guard<std::mutex> lock(mutex);
    return queue.size();
  }

  // State, current mission and waiting missions as of one moment.
  // Thread-safe. Does not block.
  Snapshot snapshot() const {
    std::lock_guard<std::mutex> lock(mutex);
    return Snapshot{state_, current_mission, MissionList(queue.begin(), queue.end())};
  }

  // How many operations so far may have changed what nextStart() returns: every
  // operation above but the readers counts (whether or not it changed anything),
  // nextMission() and nextStart() only when they take a mission from the queue.
  // Thread-safe. Does not block.
  std::uint64_t changes() const {
    std::lock_guard<std::mutex> lock(mutex);
    return changes_;
  }

  // Blocks until changes() differs from `seen`, or `stop()` returns true, and then
  // returns changes(); no timeout. `stop` is called under the manager's lock, so it
  // must not block or call the manager; wakeWaiters() makes every waiter call it
  // again. Thread-safe. Blocks.
  template <typename StopFn>
  std::uint64_t waitForChange(std::uint64_t seen, StopFn stop) const {
    std::unique_lock<std::mutex> lock(mutex);
    ++waiters_;
    changed.wait(lock, [&] { return changes_ != seen || stop(); });
    --waiters_;
    return changes_;
  }

  // Wakes every waitForChange() to call its `stop` again; counts no change.
  // Thread-safe. Does not block beyond the lock.
  void wakeWaiters() const {
    std::lock_guard<std::mutex> lock(mutex);
    changed.notify_all();
  }

 private:
  static bool accepts_new_work(MissionState s) noexcept {
    return s == MissionState::IDLE || s == MissionState::COMPLETED || s == MissionState::FAILED ||
           s == MissionState::CANCELLED || s == MissionState::CLEAR_EMERGENCY;
  }

  // States that only an operator's command leaves: a navigation report drops
  // missions there but never starts the machine again.
  static bool is_operator_hold(MissionState s) noexcept {
    return s == MissionState::PAUSED || s == MissionState::EMERGENCY || s == MissionState::CLEAR_EMERGENCY;
  }

  // Caller holds mutex. Counts a change and wakes the waiters (a notify only when
  // one waits; a bare count otherwise).
  void changed_locked() {
    ++changes_;
    if (waiters_ != 0) changed.notify_all();
  }

  // Caller holds mutex.
  bool is_current_run(std::uint64_t run) const noexcept { return current_mission && run == starts; }

  // Caller holds mutex.
  void navigation_done() {
    current_mission.reset();
    if (is_operator_hold(state_)) return;
    state_ = queue.empty() ? MissionState::IDLE : MissionState::QUEUED;
  }

  // Caller holds mutex.
  void navigation_failed() {
    drop_all();
    if (is_operator_hold(state_)) return;
    state_ = MissionState::FAILED;
  }

  // Caller holds mutex.
  MissionPtr take_next() {
    switch (state_) {
      case MissionState::QUEUED:
      case MissionState::RUNNING:
      case MissionState::RECOVERY:
      case MissionState::COMPLETED: break;
      default: return nullptr;
    }
    if (current_mission) return current_mission;
    if (queue.empty()) return nullptr;
    current_mission = std::move(queue.front());
    queue.pop_front();
    ++starts;
    state_ = MissionState::RUNNING;
    changed_locked();
    return current_mission;
  }

  // Caller holds mutex. Current mission first, then the queue front to back.
  void drop_all() {
    current_mission.reset();
    queue.clear();
  }

  mutable std::mutex mutex;
  MissionState state_ = MissionState::IDLE;
  std::deque<MissionPtr> queue;
  MissionPtr current_mission;
  std::uint64_t starts = 0;          // missions taken from the queue so far
  std::uint64_t changes_ = 0;        // see changes()
  mutable std::size_t waiters_ = 0;  // threads in waitForChange
  mutable std::condition_variable changed;
};

}  // namespace mission_adapters
