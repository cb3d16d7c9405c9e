#pragma once
// Entry point for outside events: converts goals and orders on the caller's thread,
// queues every event on its own bus, and applies them to a manager on one worker.

#include <atomic>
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

// Thread life: the constructor starts nothing; start() restarts the bus (queued
// events are kept) and launches one worker that pops events, most urgent first, and
// applies each with one manager operation; stop() stops the bus, which wakes the
// worker, and joins it, leaving unapplied events queued for a later start(); the
// destructor calls stop() and discards what is left. The manager is borrowed and
// must outlive the processor. The processor has no lock of its own: the bus's lock
// and the manager's are never held together. Neither copyable nor movable.
class EventProcessor {
 public:
  explicit EventProcessor(MissionManager& driven) : manager(driven) {}
  EventProcessor(const EventProcessor&) = delete;
  EventProcessor& operator=(const EventProcessor&) = delete;
  ~EventProcessor() { stop(); }

  // Starts the worker unless it is running. Not thread-safe against stop().
  // Does not block.
  void start() {
    if (running.exchange(true)) return;
    bus.restart();
    worker = std::thread([this] { spin(); });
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
  void navDoneEvent() { bus.push(Event{EventType::NAV_DONE, PRIORITY_NAV, {}}); }
  void navFailedEvent() { bus.push(Event{EventType::NAV_FAILED, PRIORITY_NAV, {}}); }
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
    while (running.load()) {
      if (!bus.pop(event)) continue;
      apply(event);
    }
  }

  void apply(Event& event) {
    switch (static_cast<std::uint32_t>(event.type)) {
      case 0: manager.submit(event.missions); break;
      case 1: manager.onNavigationDone(); break;
      case 2: manager.onNavigationFailed(); break;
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
};

}  // namespace mission_adapters
