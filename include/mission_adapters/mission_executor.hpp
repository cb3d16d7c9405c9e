#pragma once
// Polling dispatcher: hands each newly started mission, once, to a callback.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <thread>
#include <utility>

#include "mission_adapters/mission.hpp"
#include "mission_adapters/mission_manager.hpp"

namespace mission_adapters {

// Called on the executor's worker thread, with no lock of the executor held, so it
// may call the manager and setCallback. May be empty.
using MissionCallback = std::function<void(const MissionPtr&)>;

// Thread life: the constructor starts nothing; start() launches one worker that
// polls manager.nextStart() every POLL_PERIOD and dispatches each mission it has
// not dispatched before; stop() wakes the worker from its sleep and joins it; the
// destructor calls stop(). It may be started again after a stop; the record of the
// last dispatched mission survives, so a mission still current is not redispatched.
// The manager is borrowed and must outlive the executor. Neither copyable nor movable.
class MissionExecutor {
  // mutex guards active_mission, last_dispatched, last_run and callback; wake sleeps on it.
 public:
  static constexpr std::chrono::milliseconds POLL_PERIOD{50};

  explicit MissionExecutor(MissionManager& polled) : manager(polled) {}
  MissionExecutor(const MissionExecutor&) = delete;
  MissionExecutor& operator=(const MissionExecutor&) = delete;
  ~MissionExecutor() { stop(); }

  // Installs the callback for missions dispatched from now on. The replaced
  // callable is destroyed after the lock is released. Thread-safe, also from inside
  // the callback. Does not block beyond the executor's lock.
  void setCallback(MissionCallback cb) {
    {
      std::lock_guard<std::mutex> lock(mutex);
      callback.swap(cb);
    }
  }

  // Starts the worker unless it is running. Not thread-safe against stop().
  // Does not block.
  void start() {
    if (running.exchange(true)) return;
    worker = std::thread([this] { spin(); });
  }

  // Ends the worker and joins it; returns at once if not running. Waits for a
  // poll or callback in progress, never for the rest of a sleep. Not thread-safe
  // against start(); must not be called from the callback. Blocks.
  void stop() {
    {
      std::lock_guard<std::mutex> lock(mutex);
      running.store(false);
    }
    wake.notify_all();
    if (worker.joinable()) worker.join();
  }

 private:
  static bool clears_marker(MissionState s) noexcept {
    return s == MissionState::IDLE || s == MissionState::FAILED || s == MissionState::CANCELLED ||
           s == MissionState::EMERGENCY;
  }

  void spin() {
    while (running.load()) {
      const MissionManager::Start start = manager.nextStart();
      const MissionPtr& m = start.mission;
      if (m) {
        MissionCallback cb;
        bool fresh = false;
        {
          std::lock_guard<std::mutex> lock(mutex);
          // A new address, or the same mission object taken from the queue again.
          if (m.get() != last_dispatched.get() || start.run != last_run) {
            last_dispatched = m;
            last_run = start.run;
            active_mission = m;
            cb = callback;
            fresh = true;
          }
        }
        if (fresh && cb) cb(m);
      } else if (clears_marker(manager.state())) {
        std::lock_guard<std::mutex> lock(mutex);
        last_dispatched.reset();
      }
      // Sleeps a full period unless stop() intervenes.
      std::unique_lock<std::mutex> lock(mutex);
      wake.wait_for(lock, POLL_PERIOD, [this] { return !running.load(); });
    }
  }

  MissionPtr active_mission;   // keeps the latest dispatched mission alive
  MissionPtr last_dispatched;  // compared by address with each poll result
  std::uint64_t last_run = 0;  // run number of last_dispatched
  MissionCallback callback;
  MissionManager& manager;
  std::mutex mutex;
  std::condition_variable wake;
  std::thread worker;
  std::atomic<bool> running{false};
};

}  // namespace mission_adapters
