#pragma once
// Blocking priority queue of events, shared between producer and consumer threads.

#include <algorithm>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <utility>
#include <vector>

#include "mission_adapters/event.hpp"

namespace mission_adapters {

namespace detail {

struct QueuedEvent {
  Event event;
  std::uint64_t seq;  // push counter: first-in-first-out among equal priorities
};

// Max-heap ordering: the top is the smallest priority, oldest first among equals.
struct QueuedEventCompare {
  bool operator()(const QueuedEvent& a, const QueuedEvent& b) const noexcept {
    if (a.event.priority != b.event.priority) return a.event.priority > b.event.priority;
    return a.seq > b.seq;
  }
};

}  // namespace detail

// Contract:
//  - push (both forms) never blocks beyond the lock, is accepted even while the bus
//    is stopped, and wakes one waiting pop.
//  - pop blocks while the bus is empty and not stopped; a push or stop() wakes it.
//    It returns true with the most urgent event (smallest priority number, first
//    pushed among equals), or false as soon as the bus is stopped, even with events
//    queued, leaving `out` untouched.
//  - stop() releases every waiting and future pop until restart(); queued events stay.
//  - Destruction wakes nobody: stop the bus and join its consumers first.
// Neither copyable nor movable.
class EventBus {
  // mutex guards queue, next_seq and stopped; cv waits on them.
 public:
  EventBus() = default;
  EventBus(const EventBus&) = delete;
  EventBus& operator=(const EventBus&) = delete;
  ~EventBus() = default;

  // Queues a copy of e and wakes one waiting pop. Thread-safe. Does not block.
  void push(const Event& e) { emplace(Event(e)); }

  // Queues e, taking over its mission list, and wakes one waiting pop.
  // Thread-safe. Does not block.
  void push(Event&& e) { emplace(std::move(e)); }

  // Moves the most urgent event into out and returns true; returns false, with out
  // untouched, once the bus is stopped. Thread-safe. Blocks while empty and running.
  bool pop(Event& out) {
    std::unique_lock<std::mutex> lock(mutex);
    cv.wait(lock, [this] { return stopped || !queue.empty(); });
    if (stopped) return false;
    std::pop_heap(queue.begin(), queue.end(), detail::QueuedEventCompare{});
    out = std::move(queue.back().event);
    queue.pop_back();
    return true;
  }

  // Sets the stopped flag and wakes every waiting pop. Thread-safe. Does not block.
  void stop() {
    {
      std::lock_guard<std::mutex> lock(mutex);
      stopped = true;
    }
    cv.notify_all();
  }

  // Clears the stopped flag; queued events are kept and wakes nobody.
  // Thread-safe. Does not block.
  void restart() {
    std::lock_guard<std::mutex> lock(mutex);
    stopped = false;
  }

  // True when no event is queued. Thread-safe. Does not block.
  bool empty() const {
    std::lock_guard<std::mutex> lock(mutex);
    return queue.empty();
  }

  // Number of queued events. Thread-safe. Does not block.
  std::size_t size() const {
    std::lock_guard<std::mutex> lock(mutex);
    return queue.size();
  }

  // Drops every queued event (and its mission handles); wakes nobody.
  // Thread-safe. Does not block.
  void clear() {
    std::lock_guard<std::mutex> lock(mutex);
    queue.clear();
  }

 private:
  void emplace(Event&& e) {
    std::lock_guard<std::mutex> lock(mutex);
    queue.push_back(detail::QueuedEvent{std::move(e), next_seq++});
    std::push_heap(queue.begin(), queue.end(), detail::QueuedEventCompare{});
    cv.notify_one();
  }

  mutable std::mutex mutex;
  std::vector<detail::QueuedEvent> queue;
  std::uint64_t next_seq = 0;
  std::condition_variable cv;
  bool stopped = false;
};

}  // namespace mission_adapters
