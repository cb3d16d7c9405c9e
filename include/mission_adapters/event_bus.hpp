#pragma once
// Blocking priority queue of events, shared between producer and consumer threads.

#include <algorithm>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "mission_adapters/event.hpp"

namespace mission_adapters {

namespace detail {

// A queued event and its push number.
struct QueuedEvent {
  Event event;
  std::uint64_t seq = 0;
};

// Fills a free slot (whose list is empty) from e; e is left with an empty list.
// Swapping the lists, not move-assigning them, frees nothing and calls nothing.
inline void fill_slot(QueuedEvent& slot, Event& e, std::uint64_t seq) noexcept {
  slot.event.type = e.type;
  slot.event.priority = e.priority;
  slot.event.run = e.run;
  slot.event.missions.swap(e.missions);
  slot.seq = seq;
}

// Moves a queued event into out and leaves the slot with an empty list. out's
// previous list, unless it holds no memory, goes to `old`, for the caller to
// release after unlocking.
inline void empty_slot(QueuedEvent& slot, Event& out, std::uint64_t& seq,
                       std::optional<MissionList>& old) noexcept {
  out.type = slot.event.type;
  out.priority = slot.event.priority;
  out.run = slot.event.run;
  if (out.missions.capacity() != 0) out.missions.swap(old.emplace());
  out.missions.swap(slot.event.missions);
  seq = slot.seq;
}

// First-in-first-out ring of the events of one priority. Its capacity is zero or a
// power of two; it doubles when full and never shrinks. Free slots hold empty lists.
// Not thread-safe: the bus's mutex guards it.
class EventRing {
 public:
  bool empty() const noexcept { return head == tail; }
  std::size_t size() const noexcept { return tail - head; }

  // On a throw (out of memory while growing) nothing has changed.
  void push(Event& e, std::uint64_t seq) {
    if (tail - head == capacity) grow();
    fill_slot(slots[tail & (capacity - 1)], e, seq);
    ++tail;
  }

  // The oldest event; the ring must not be empty.
  QueuedEvent& front() noexcept { return slots[head & (capacity - 1)]; }

  // Forgets the oldest event, whose slot empty_slot has already emptied.
  void drop_front() noexcept { ++head; }

  // Releases every queued event's list; keeps the capacity.
  void clear() noexcept {
    for (; head != tail; ++head) MissionList().swap(front().event.missions);
  }

 private:
  // Out of line: runs once per doubling, and keeps push small enough to inline.
  __attribute__((noinline)) void grow() {
    const std::size_t bigger = capacity == 0 ? 8 : 2 * capacity;
    // NOLINTNEXTLINE(modernize-avoid-c-arrays): see slots
    std::unique_ptr<QueuedEvent[]> moved(new QueuedEvent[bigger]);  // may throw: nothing changed yet
    const std::size_t count = tail - head;
    for (std::size_t k = 0; k < count; ++k) std::swap(moved[k], slots[(head + k) & (capacity - 1)]);
    slots = std::move(moved);
    capacity = bigger;
    head = 0;
    tail = count;
  }

  // A plain block and its capacity: with a vector, push+pop measured about 15 per
  // cent slower (its size is a division, and each ring half as large again).
  std::unique_ptr<QueuedEvent[]> slots;  // NOLINT(modernize-avoid-c-arrays)
  std::size_t capacity = 0;
  // Pushes and pops counted since the last growth; the n-th sits in slot n & (capacity - 1).
  std::size_t head = 0;
  std::size_t tail = 0;
};

// Max-heap ordering of the events outside the rings: the top is the smallest
// priority, oldest first among equals.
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
//  - Destruction wakes nobody: stop the bus, join its consumers and let every push
//    return first.
// Neither copyable nor movable.
//
// Priorities 0 to RING_PRIORITIES - 1 (every priority the library's makers use) each
// have a first-in-first-out ring, and a bit in `nonempty` says which rings hold
// events; any other priority goes to a heap ordered by (priority, push number). A
// priority lives in one place only, so the most urgent event is the front of the
// lowest nonempty ring or the heap's top, whichever has the smaller priority.
class EventBus {
  // mutex guards stopped, nonempty, waiters, next_seq, rings and others; cv waits on them.
 public:
  static constexpr std::int32_t RING_PRIORITIES = 8;

  EventBus() = default;
  EventBus(const EventBus&) = delete;
  EventBus& operator=(const EventBus&) = delete;
  ~EventBus() = default;

  // Queues a copy of e and wakes one waiting pop. Thread-safe. Does not block.
  void push(const Event& e) {
    Event copy(e);  // copied before locking
    emplace(copy);
  }

  // Queues e, taking over its mission list, and wakes one waiting pop.
  // Thread-safe. Does not block.
  void push(Event&& e) { emplace(e); }

  // Moves the most urgent event into out and returns true; returns false, with out
  // untouched, once the bus is stopped. Allocates nothing; out's previous missions
  // are released after unlocking. Thread-safe. Blocks while empty and running.
  bool pop(Event& out) {
    std::uint64_t seq = 0;
    return pop(out, seq);
  }

  // pop(out), also giving the event's push number in `seq` (pushes are numbered
  // from 0 in the order they were made, across stop, restart and clear), so a
  // consumer can tell which of two events was pushed first.
  // Thread-safe. Blocks while empty and running.
  bool pop(Event& out, std::uint64_t& seq) {
    std::optional<MissionList> old;  // destroyed after the lock is released
    {
      std::lock_guard<std::mutex> lock(mutex);
      if (!stopped && !is_empty()) {
        take(out, seq, old);
        return true;
      }
    }
    return wait_and_take(out, seq, old);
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
    return is_empty();
  }

  // Number of queued events. Thread-safe. Does not block.
  std::size_t size() const {
    std::lock_guard<std::mutex> lock(mutex);
    std::size_t n = others.size();
    for (const detail::EventRing& ring : rings) n += ring.size();
    return n;
  }

  // Drops every queued event (and its mission handles); wakes nobody.
  // Thread-safe. Does not block.
  void clear() {
    std::lock_guard<std::mutex> lock(mutex);
    for (detail::EventRing& ring : rings) ring.clear();
    nonempty = 0;
    others.clear();
  }

 private:
  // Takes e's contents (e is left with an empty list). Notifies only when a pop is
  // waiting, and after unlocking, so the woken consumer does not block again on the
  // mutex the producer still holds. A pop that starts waiting later sees the event
  // under the lock, so no wake-up is lost. On a throw (out of memory) nothing is
  // queued and e is unchanged.
  void emplace(Event& e) {
    bool wake = false;
    {
      std::lock_guard<std::mutex> lock(mutex);
      const std::int32_t p = e.priority;
      if (p >= 0 && p < RING_PRIORITIES) {
        rings[static_cast<std::size_t>(p)].push(e, next_seq);
        nonempty |= 1u << p;
      } else {
        push_other(e);
      }
      ++next_seq;
      wake = waiters > 0;
    }
    if (wake) cv.notify_one();
  }

  bool is_empty() const noexcept { return nonempty == 0 && others.empty(); }

  // pop once it found the bus stopped or empty: takes the lock again and waits
  // until an event is queued or the bus is stopped; false when stopped. Out of
  // line, like the heap steps below, so the path that finds an event at once needs
  // no unique_lock for a wait to release (that cost push+pop about a fifth).
  __attribute__((noinline)) bool wait_and_take(Event& out, std::uint64_t& seq,
                                               std::optional<MissionList>& old) {
    std::unique_lock<std::mutex> lock(mutex);
    if (!stopped && is_empty()) {
      ++waiters;
      cv.wait(lock, [this] { return stopped || !is_empty(); });
      --waiters;
    }
    if (stopped) return false;
    take(out, seq, old);
    return true;
  }

  // Moves the most urgent event into out; the bus must not be empty.
  void take(Event& out, std::uint64_t& seq, std::optional<MissionList>& old) noexcept {
    if (nonempty != 0) {
      const auto p = static_cast<std::int32_t>(__builtin_ctz(nonempty));
      if (others.empty() || others.front().event.priority > p) {
        detail::EventRing& ring = rings[static_cast<std::size_t>(p)];
        detail::empty_slot(ring.front(), out, seq, old);
        ring.drop_front();
        if (ring.empty()) nonempty &= ~(1u << p);
        return;
      }
    }
    take_other(out, seq, old);
  }

  // Heap steps for priorities outside the rings, out of line to keep push and pop small.
  __attribute__((noinline)) void push_other(Event& e) {
    others.emplace_back();  // may throw: nothing changed yet
    detail::fill_slot(others.back(), e, next_seq);
    std::push_heap(others.begin(), others.end(), detail::QueuedEventCompare{});
  }

  __attribute__((noinline)) void take_other(Event& out, std::uint64_t& seq,
                                            std::optional<MissionList>& old) noexcept {
    std::pop_heap(others.begin(), others.end(), detail::QueuedEventCompare{});
    detail::empty_slot(others.back(), out, seq, old);
    others.pop_back();
  }

  mutable std::mutex mutex;
  bool stopped = false;
  unsigned nonempty = 0;    // bit p set: rings[p] holds events
  std::size_t waiters = 0;  // pops blocked in cv.wait
  std::uint64_t next_seq = 0;
  detail::EventRing rings[RING_PRIORITIES];  // NOLINT(modernize-avoid-c-arrays): indexed by priority
  std::vector<detail::QueuedEvent> others;   // heap of the other priorities, top at index 0
  std::condition_variable cv;
};

}  // namespace mission_adapters
