#pragma once
// Entry point for outside events: converts goals and orders on the caller's thread,
// queues every event on its own bus, and applies them to a manager on one worker.

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <thread>
#include <utility>

#include "mission_adapters/event.hpp"
#include "mission_adapters/event_bus.hpp"
#include "mission_adapters/goal_adapter.hpp"
#include "mission_adapters/logger.hpp"
#include "mission_adapters/mission_manager.hpp"
#include "mission_adapters/vda5050_adapter.hpp"
#include "robot_geometry_msgs/pose_stamped.hpp"
#include "robot_protocol_msgs/order.hpp"

namespace mission_adapters {

namespace detail {

constexpr std::uint32_t kind_bit(EventType t) noexcept { return 1u << static_cast<std::uint32_t>(t); }

// The kinds that an applied event of kind `applied` supersedes: their events pushed
// before it and still queued are discarded, so a command is never undone by an
// earlier, less urgent event that it overtook.
constexpr std::uint32_t superseded_by(std::uint32_t applied) noexcept {
  constexpr std::uint32_t work = kind_bit(EventType::SUBMIT_MISSIONS) | kind_bit(EventType::NAV_DONE) |
                                 kind_bit(EventType::NAV_FAILED) | kind_bit(EventType::PAUSE) |
                                 kind_bit(EventType::RESUME);
  switch (applied) {
    case static_cast<std::uint32_t>(EventType::EMERGENCY):
    case static_cast<std::uint32_t>(EventType::CLEAR_EMERGENCY): return work | kind_bit(EventType::CANCEL);
    case static_cast<std::uint32_t>(EventType::CANCEL): return work;
    case static_cast<std::uint32_t>(EventType::RESUME): return kind_bit(EventType::PAUSE);
    default: return 0;
  }
}

}  // namespace detail

// Thread life: the constructor starts nothing; start() restarts the bus (queued
// events are kept) and launches one worker that pops events, most urgent first, and
// applies each with one manager operation; stop() stops the bus, which wakes the
// worker, and joins it, leaving unapplied events queued for a later start(); the
// destructor calls stop() and discards what is left. The manager is borrowed and
// must outlive the processor.
// Order: the most urgent event is applied first, but an event is discarded, not
// applied, when an event pushed after it that supersedes it (detail::superseded_by)
// has already been applied; a burst thus ends as if applied in push order, while
// an emergency still takes effect first.
// Failures: an exception from a pop or from applying an event is logged in one
// line and the worker goes on; an event whose pop failed stays queued and is
// retried after POP_RETRY_DELAY.
// Neither copyable nor movable.
class EventProcessor {
  // No lock of its own (the bus's lock and the manager's are never held together):
  // discard_below is used by the worker only, and passes from one worker to the
  // next through stop()'s join and start()'s thread creation.
 public:
  static constexpr std::chrono::milliseconds POP_RETRY_DELAY{10};

  explicit EventProcessor(MissionManager& driven) : manager(driven) {}
  EventProcessor(const EventProcessor&) = delete;
  EventProcessor& operator=(const EventProcessor&) = delete;
  ~EventProcessor() { stop(); }

  // Starts the worker unless it is running. If the thread cannot be created, the
  // exception propagates and the processor stays stopped, so start() may be tried
  // again. Not thread-safe against stop(). Does not block.
  void start() {
    if (running.exchange(true)) return;
    bus.restart();
    try {
      worker = std::thread([this] { spin(); });
    } catch (...) {
      running.store(false);
      throw;
    }
  }

  // Ends the worker after the event it is applying and joins it; returns at once
  // if not running. Not thread-safe against start(). Blocks.
  void stop() {
    running.store(false);
    bus.stop();
    if (worker.joinable()) worker.join();
  }

  // Each maker returns once its event is queued, before it is applied.
  // Thread-safe, before or after start(). Does not block beyond the bus's lock.
  void goalEvent(const robot_geometry_msgs::PoseStamped& pose) {
    bus.push(Event{EventType::SUBMIT_MISSIONS, PRIORITY_MISSION, goal_adapter.convert(pose)});
  }
  // Queued even when the order converts to no missions (the submit then only
  // empties the waiting queue).
  void orderEvent(const robot_protocol_msgs::Order& order) {
    bus.push(Event{EventType::SUBMIT_MISSIONS, PRIORITY_MISSION, vda_adapter.convert(order)});
  }
  // Reports about whatever run is current when they are applied.
  void navDoneEvent() { bus.push(Event{EventType::NAV_DONE, PRIORITY_NAV, {}}); }
  void navFailedEvent() { bus.push(Event{EventType::NAV_FAILED, PRIORITY_NAV, {}}); }
  // Reports about the run numbered `run` (Dispatch::run): applied only if that run
  // is still current when the worker gets to them, else they change nothing.
  void navDoneEvent(std::uint64_t run) { bus.push(Event{EventType::NAV_DONE, PRIORITY_NAV, {}, run}); }
  void navFailedEvent(std::uint64_t run) { bus.push(Event{EventType::NAV_FAILED, PRIORITY_NAV, {}, run}); }
  void pauseEvent() { bus.push(Event{EventType::PAUSE, PRIORITY_PAUSE, {}}); }
  void resumeEvent() { bus.push(Event{EventType::RESUME, PRIORITY_RESUME, {}}); }
  void cancelEvent() { bus.push(Event{EventType::CANCEL, PRIORITY_CANCEL, {}}); }
  void emergencyEvent() { bus.push(Event{EventType::EMERGENCY, PRIORITY_EMERGENCY, {}}); }
  void clearEmergencyEvent() { bus.push(Event{EventType::CLEAR_EMERGENCY, PRIORITY_EMERGENCY, {}}); }

  // Queues an event as it is, with its own type and priority; a type outside the
  // known kinds is logged by the worker and otherwise ignored.
  // Thread-safe. Does not block beyond the bus's lock.
  void pushEvent(Event event) { bus.push(std::move(event)); }

 private:
  void spin() {
    Event event;  // reused: it holds the last applied event's missions until the next pop
    std::uint64_t seq = 0;
    while (running.load()) {
      try {
        if (!bus.pop(event, seq)) continue;
      } catch (...) {
        // The event stays queued; give the allocator a moment before the retry.
        detail::log_caught("EventProcessor: taking an event from the bus");
        std::this_thread::sleep_for(POP_RETRY_DELAY);
        continue;
      }
      const auto kind = static_cast<std::uint32_t>(event.type);
      if (kind < discard_below.size() && seq < discard_below[kind]) continue;  // superseded
      try {
        apply(event);
      } catch (...) {
        detail::log_caught("EventProcessor: applying an event");
        continue;
      }
      for (std::uint32_t k = 0; k < discard_below.size(); ++k) {
        if ((detail::superseded_by(kind) & (1u << k)) != 0 && discard_below[k] < seq) discard_below[k] = seq;
      }
    }
  }

  void apply(Event& event) {
    switch (static_cast<std::uint32_t>(event.type)) {
      case 0: manager.submit(event.missions); break;
      case 1:
        if (event.run == 0) {
          manager.onNavigationDone();
        } else {
          manager.onNavigationDone(event.run);
        }
        break;
      case 2:
        if (event.run == 0) {
          manager.onNavigationFailed();
        } else {
          manager.onNavigationFailed(event.run);
        }
        break;
      case 3: manager.pause(); break;
      case 4: manager.resume(); break;
      case 5: manager.cancel(); break;
      case 6: manager.emergency(); break;
      case 7: manager.clearEmergency(); break;
      default: robot::log_error("Unknown event type"); break;
    }
  }

  EventBus bus;
  GoalAdapter goal_adapter;
  VDA5050Adapter vda_adapter;
  MissionManager& manager;
  std::thread worker;
  std::atomic<bool> running{false};
  // Per event kind: events of that kind with a smaller push number are discarded.
  std::array<std::uint64_t, 8> discard_below{};
};

}  // namespace mission_adapters
