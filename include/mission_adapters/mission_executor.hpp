#pragma once
// Dispatcher: hands each newly started mission, once, to a callback; polls its
// manager every period, or, when told to, whenever the manager changes.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>

#include "mission_adapters/dispatch.hpp"
#include "mission_adapters/logger.hpp"
#include "mission_adapters/mission.hpp"
#include "mission_adapters/mission_manager.hpp"

namespace mission_adapters {

// Called on the executor's worker thread, with no lock of the executor held, so it
// may call the manager, setCallback, setDispatchCallback and stop(). May be empty.
using MissionCallback = std::function<void(const MissionPtr&)>;
// The same, also told the run number, which the run-naming reports
// (MissionManager::onNavigationDone(run), EventProcessor::navDoneEvent(run)) take.
using DispatchCallback = std::function<void(const Dispatch&)>;

class MissionExecutor;

namespace detail {

// The executor whose worker runs on this thread, if any; lets stop() tell a call
// from its own callback without reading the worker's thread handle.
inline const MissionExecutor*& executor_on_this_thread() noexcept {
  thread_local const MissionExecutor* executor = nullptr;
  return executor;
}

}  // namespace detail

// Thread life: the constructor starts nothing; start() launches one worker that
// polls manager.nextStart() every POLL_PERIOD (or, after setWake(Wake::on_change),
// each time the manager counts a change, and never otherwise) and dispatches each
// mission it has not dispatched before; stop() wakes the worker from its sleep and joins it; the
// destructor calls stop(). It may be started again after a stop; the record of the
// last dispatched mission survives, so a mission still current is not redispatched.
// Just before the callback is called, the manager is asked whether the run is still
// current, so a mission dropped after the poll (an emergency, a cancel) is never
// handed out. An exception from the callback or from a poll is logged in one line
// and the worker goes on. The manager is borrowed and must outlive the executor.
// Neither copyable nor movable.
class MissionExecutor {
  // mutex guards active_mission, last_dispatched, last_run and callback; wake sleeps on it.
 public:
  static constexpr std::chrono::milliseconds POLL_PERIOD{50};

  // When the worker polls the manager again after a poll.
  enum class Wake {
    every_period,  // after POLL_PERIOD (the default)
    on_change,     // when the manager has counted a change since the poll began
                   // (MissionManager::changes()): a submission, a report, a resume,
                   // a clear...; no timeout, so an idle worker never wakes
  };

  explicit MissionExecutor(MissionManager& polled) : manager(polled) {}
  MissionExecutor(const MissionExecutor&) = delete;
  MissionExecutor& operator=(const MissionExecutor&) = delete;
  // Not from inside the callback.
  ~MissionExecutor() { stop(); }

  // Installs the callback for missions dispatched from now on, replacing either
  // kind; the latest one set is called. Each dispatch calls the same callable
  // object, so a callable's own state carries from one call to the next. The
  // replaced callable is released after the lock (or after a call in progress).
  // Thread-safe, also from inside the callback. Does not block beyond the lock.
  void setCallback(MissionCallback cb) {
    std::shared_ptr<const DispatchCallback> held;
    if (cb)
      held =
          std::make_shared<const DispatchCallback>([f = std::move(cb)](const Dispatch& d) { f(d.mission); });
    install(std::move(held));
  }

  // As setCallback, for a callback that also learns the run number.
  // Thread-safe, also from inside the callback. Does not block beyond the lock.
  void setDispatchCallback(DispatchCallback cb) {
    std::shared_ptr<const DispatchCallback> held;
    if (cb) held = std::make_shared<const DispatchCallback>(std::move(cb));
    install(std::move(held));
  }

  // Starts the worker unless it is running. If the thread cannot be created, the
  // exception propagates and the executor stays stopped, so start() may be tried
  // again. Not thread-safe against stop(). Blocks only to join a worker that was
  // told to end from its own callback.
  void start() {
    if (running.load()) return;
    if (worker.joinable()) worker.join();
    running.store(true);
    try {
      worker = std::thread([this] { spin(); });
    } catch (...) {
      running.store(false);
      throw;
    }
  }

  // Chooses how the worker waits, from its current wait on. Thread-safe, also from
  // inside the callback. Does not block beyond the executor's, then the manager's lock.
  void setWake(Wake w) {
    {
      std::lock_guard<std::mutex> lock(mutex);
      wake_mode.store(w);
    }
    wake.notify_all();
    manager.wakeWaiters();
  }

  // The way the worker waits. Thread-safe. Does not block.
  Wake wakeMode() const { return wake_mode.load(); }

  // Ends the worker and joins it; returns at once if not running. Waits for a
  // poll or callback in progress, never for the rest of a sleep. Called from the
  // callback, it only tells the worker to end after this pass and returns; the
  // owner's stop(), start() or the destructor joins it. Not thread-safe against
  // start(). Blocks, except from the callback.
  void stop() {
    {
      std::lock_guard<std::mutex> lock(mutex);
      running.store(false);
    }
    wake.notify_all();
    manager.wakeWaiters();
    if (detail::executor_on_this_thread() == this) return;
    if (worker.joinable()) worker.join();
  }

 private:
  static bool clears_marker(MissionState s) noexcept {
    return s == MissionState::IDLE || s == MissionState::FAILED || s == MissionState::CANCELLED ||
           s == MissionState::EMERGENCY;
  }

  void install(std::shared_ptr<const DispatchCallback> held) {
    std::lock_guard<std::mutex> lock(mutex);
    callback.swap(held);
  }

  void spin() {
    detail::executor_on_this_thread() = this;
    while (running.load()) {
      const Wake mode = wake_mode.load();
      // Counted before the poll, so a change during it means one more poll.
      const std::uint64_t seen = mode == Wake::on_change ? manager.changes() : 0;
      try {
        poll();
      } catch (...) {
        detail::log_caught("MissionExecutor: polling the manager");
      }
      if (mode == Wake::on_change) {
        manager.waitForChange(seen,
                              [this] { return !running.load() || wake_mode.load() != Wake::on_change; });
      } else {
        // Sleeps a full period unless stop() or setWake() intervenes.
        std::unique_lock<std::mutex> lock(mutex);
        wake.wait_for(lock, POLL_PERIOD,
                      [this] { return !running.load() || wake_mode.load() != Wake::every_period; });
      }
    }
    detail::executor_on_this_thread() = nullptr;
  }

  void poll() {
    const Dispatch start = manager.nextStart();
    const MissionPtr& m = start.mission;
    if (!m) {
      if (clears_marker(manager.state())) {
        std::lock_guard<std::mutex> lock(mutex);
        last_dispatched.reset();
      }
      return;
    }
    std::shared_ptr<const DispatchCallback> cb;  // a share of the one callable, not a copy
    {
      std::lock_guard<std::mutex> lock(mutex);
      // A new address, or the same mission object taken from the queue again.
      if (m.get() == last_dispatched.get() && start.run == last_run) return;
      last_dispatched = m;
      last_run = start.run;
      active_mission = m;
      cb = callback;
    }
    if (!cb || !manager.isCurrentRun(start.run)) return;
    try {
      (*cb)(start);
    } catch (...) {
      detail::log_caught("MissionExecutor: the mission callback");
    }
  }

  MissionPtr active_mission;   // keeps the latest dispatched mission alive
  MissionPtr last_dispatched;  // compared by address with each poll result
  std::uint64_t last_run = 0;  // run number of last_dispatched
  std::shared_ptr<const DispatchCallback> callback;
  MissionManager& manager;
  std::mutex mutex;
  std::condition_variable wake;
  std::thread worker;
  std::atomic<bool> running{false};
  std::atomic<Wake> wake_mode{Wake::every_period};
};

}  // namespace mission_adapters
