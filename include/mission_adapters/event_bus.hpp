#pragma once
// Blocking priority queue of events, shared between producer and consumer threads.

#include <algorithm>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <utility>
#include <vector>

#include "mission_adapters/event.hpp"

namespace mission_adapters {

namespace detail {

// What the heap orders: a queued event's priority, its push number and the slot
// that holds the event. Keys are small and trivially copied, so heap steps never
// move events (and their mission lists) around.
// Built in place (emplace_back with this constructor): a temporary copied into the
// vector stalled each push on store-to-load forwarding of its mixed-width fields.
struct QueuedKey {
  QueuedKey(std::int32_t p, std::uint64_t s, std::size_t i) noexcept : priority(p), seq(s), slot(i) {}
  std::int32_t priority;
  std::uint64_t seq;  // push counter: first-in-first-out among equal priorities
  std::size_t slot;   // index into EventBus::slots
};

// Max-heap ordering: the top is the smallest priority, oldest first among equals.
struct QueuedKeyCompare {
  bool operator()(const QueuedKey& a, const QueuedKey& b) const noexcept {
    if (a.priority != b.priority) return a.priority > b.priority;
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
//  - Destruction wakes nobody: stop the bus, join its consumers and let every push
//    return first.
// Neither copyable nor movable.
class EventBus {
  // mutex guards keys, slots, free_slots, next_seq, stopped and waiters; cv waits on them.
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
  // untouched, once the bus is stopped. Should it throw (out of memory), the event
  // stays queued as before. Thread-safe. Blocks while empty and running.
  bool pop(Event& out) {
    std::uint64_t seq = 0;
    return pop(out, seq);
  }

  // pop(out), also giving the event's push number in `seq` (pushes are numbered
  // from 0 in the order they were made, across stop, restart and clear), so a
  // consumer can tell which of two events was pushed first.
  // Thread-safe. Blocks while empty and running.
  bool pop(Event& out, std::uint64_t& seq) {
    std::unique_lock<std::mutex> lock(mutex);
    if (!stopped && keys.empty()) {
      ++waiters;
      cv.wait(lock, [this] { return stopped || !keys.empty(); });
      --waiters;
    }
    if (stopped) return false;
    // A single event is its own top: no heap step needed.
    if (keys.size() > 1) std::pop_heap(keys.begin(), keys.end(), detail::QueuedKeyCompare{});
    const std::size_t slot = keys.back().slot;
    const std::uint64_t number = keys.back().seq;
    try {
      free_slots.push_back(slot);
    } catch (...) {
      std::push_heap(keys.begin(), keys.end(), detail::QueuedKeyCompare{});  // queue as before
      throw;
    }
    keys.pop_back();
    out = std::move(slots[slot]);
    seq = number;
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
    return keys.empty();
  }

  // Number of queued events. Thread-safe. Does not block.
  std::size_t size() const {
    std::lock_guard<std::mutex> lock(mutex);
    return keys.size();
  }

  // Drops every queued event (and its mission handles); wakes nobody.
  // Thread-safe. Does not block.
  void clear() {
    std::lock_guard<std::mutex> lock(mutex);
    keys.clear();
    free_slots.clear();
    slots.clear();
  }

 private:
  // Notifies only when a pop is waiting, and after unlocking, so the woken consumer
  // does not block again on the mutex the producer still holds. A pop that starts
  // waiting later sees the event under the lock, so no wake-up is lost.
  void emplace(Event&& e) {
    bool wake = false;
    {
      std::lock_guard<std::mutex> lock(mutex);
      const bool reuse = !free_slots.empty();
      const std::size_t slot = reuse ? free_slots.back() : slots.size();
      keys.emplace_back(e.priority, next_seq, slot);  // may throw: nothing changed yet
      if (reuse) {
        slots[slot] = std::move(e);
        free_slots.pop_back();
      } else {
        try {
          slots.push_back(std::move(e));
        } catch (...) {
          keys.pop_back();
          throw;
        }
      }
      ++next_seq;
      if (keys.size() > 1) std::push_heap(keys.begin(), keys.end(), detail::QueuedKeyCompare{});
      wake = waiters > 0;
    }
    if (wake) cv.notify_one();
  }

  mutable std::mutex mutex;
  std::vector<detail::QueuedKey> keys;  // the heap, top at index 0
  std::vector<Event> slots;             // queued events, and emptied ones to reuse
  std::vector<std::size_t> free_slots;  // slots not holding a queued event
  std::uint64_t next_seq = 0;
  std::condition_variable cv;
  bool stopped = false;
  std::size_t waiters = 0;  // pops blocked in cv.wait
};

}  // namespace mission_adapters
