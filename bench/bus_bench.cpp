// EventBus against the primitives it is built from and the queues a user would
// pick instead: uncontended push plus pop, one-way hand-off latency, and throughput
// with several producers. Every multi-thread figure checks its own result.

#include <benchmark/benchmark.h>
#include <tbb/concurrent_priority_queue.h>

#include <concurrentqueue/blockingconcurrentqueue.h>
#include <array>
#include <atomic>
#include <boost/heap/policies.hpp>
#include <boost/heap/priority_queue.hpp>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <queue>
#include <string>
#include <thread>
#include <vector>

#include "bench_util.hpp"
#include "mission_adapters/event_bus.hpp"

namespace {

using mission_adapters::Event;
using mission_adapters::EventBus;
using mission_adapters::EventCompare;
using mission_adapters::EventType;
using mission_adapters::PRIORITY_NAV;

// ── 1. Uncontended push plus pop ────────────────────────────────────────────

void BM_PushPop_EventBus(benchmark::State& state) {
  EventBus bus;
  Event out;
  for (auto _ : state) {
    bus.push(Event{EventType::NAV_DONE, PRIORITY_NAV, {}});
    if (!bus.pop(out)) state.SkipWithError("pop on a running bus returned false");
    benchmark::DoNotOptimize(out);
  }
}
BENCHMARK(BM_PushPop_EventBus);

void BM_PushPop_MutexLockUnlock(benchmark::State& state) {
  std::mutex mutex;
  for (auto _ : state) {
    mutex.lock();
    benchmark::ClobberMemory();
    mutex.unlock();
  }
}
BENCHMARK(BM_PushPop_MutexLockUnlock);

// The floor of any queue under one mutex: a push and a pop each take the lock once.
void BM_PushPop_TwoLockPairs(benchmark::State& state) {
  std::mutex mutex;
  for (auto _ : state) {
    mutex.lock();
    benchmark::ClobberMemory();
    mutex.unlock();
    mutex.lock();
    benchmark::ClobberMemory();
    mutex.unlock();
  }
}
BENCHMARK(BM_PushPop_TwoLockPairs);

// The naive blocking priority queue: std::priority_queue, a mutex and a condition
// variable, notifying on every push.
class NaiveQueue {
  // mutex guards queue.
 public:
  void push(Event&& e) {
    std::lock_guard<std::mutex> lock(mutex);
    queue.push(std::move(e));
    cv.notify_one();
  }
  void pop(Event& out) {
    std::unique_lock<std::mutex> lock(mutex);
    cv.wait(lock, [this] { return !queue.empty(); });
    out = queue.top();
    queue.pop();
  }

 private:
  std::mutex mutex;
  std::condition_variable cv;
  std::priority_queue<Event, std::vector<Event>, EventCompare> queue;
};

void BM_PushPop_NaivePriorityQueue(benchmark::State& state) {
  NaiveQueue queue;
  Event out;
  for (auto _ : state) {
    queue.push(Event{EventType::NAV_DONE, PRIORITY_NAV, {}});
    queue.pop(out);
    benchmark::DoNotOptimize(out);
  }
}
BENCHMARK(BM_PushPop_NaivePriorityQueue);

// ── 2. One-way hand-off to a blocked consumer ───────────────────────────────
// Two threads pass a token back and forth; each leg is timed from just before the
// push to just after the pop returns on the other thread, whose pop was blocked.

constexpr int kHandoffRounds = 1000;

void report_latencies(benchmark::State& state, std::vector<std::int64_t>& samples) {
  state.counters["p50_ns"] = bench::percentile(samples, 50);
  state.counters["p99_ns"] = bench::percentile(samples, 99);
  state.counters["handoffs"] = static_cast<double>(samples.size());
}

void BM_Handoff_EventBus(benchmark::State& state) {
  std::vector<std::int64_t> samples;
  for (auto _ : state) {
    EventBus to_b;
    EventBus to_a;
    std::atomic<std::int64_t> sent_at{0};
    std::vector<std::int64_t> b_samples(kHandoffRounds);
    std::atomic<bool> b_ok{true};
    std::thread b([&] {
      Event e;
      for (int i = 0; i < kHandoffRounds; ++i) {
        if (!to_b.pop(e)) return b_ok.store(false);
        b_samples[static_cast<std::size_t>(i)] = bench::now_ns() - sent_at.load(std::memory_order_relaxed);
        if (e.priority != i) b_ok.store(false);
        sent_at.store(bench::now_ns(), std::memory_order_relaxed);
        to_a.push(Event{EventType::NAV_DONE, i, {}});
      }
    });
    Event e;
    bool a_ok = true;
    for (int i = 0; i < kHandoffRounds; ++i) {
      sent_at.store(bench::now_ns(), std::memory_order_relaxed);
      to_b.push(Event{EventType::NAV_DONE, i, {}});
      if (!to_a.pop(e)) a_ok = false;
      samples.push_back(bench::now_ns() - sent_at.load(std::memory_order_relaxed));
      if (e.priority != i) a_ok = false;
    }
    b.join();
    if (!a_ok || !b_ok.load()) {
      state.SkipWithError("hand-off delivered a wrong or no event");
      return;
    }
    samples.insert(samples.end(), b_samples.begin(), b_samples.end());
  }
  report_latencies(state, samples);
}
BENCHMARK(BM_Handoff_EventBus)->UseRealTime();

// One slot guarded by a mutex, with a condition variable: the least a blocking
// hand-off can be built from.
struct Slot {
  // mutex guards full and value.
  std::mutex mutex;
  std::condition_variable cv;
  bool full = false;
  int value = 0;

  void put(int v) {
    std::lock_guard<std::mutex> lock(mutex);
    full = true;
    value = v;
    cv.notify_one();
  }
  int take() {
    std::unique_lock<std::mutex> lock(mutex);
    cv.wait(lock, [this] { return full; });
    full = false;
    return value;
  }
};

void BM_Handoff_CondvarPingPong(benchmark::State& state) {
  std::vector<std::int64_t> samples;
  for (auto _ : state) {
    Slot to_b;
    Slot to_a;
    std::atomic<std::int64_t> sent_at{0};
    std::vector<std::int64_t> b_samples(kHandoffRounds);
    std::atomic<bool> b_ok{true};
    std::thread b([&] {
      for (int i = 0; i < kHandoffRounds; ++i) {
        const int v = to_b.take();
        b_samples[static_cast<std::size_t>(i)] = bench::now_ns() - sent_at.load(std::memory_order_relaxed);
        if (v != i) b_ok.store(false);
        sent_at.store(bench::now_ns(), std::memory_order_relaxed);
        to_a.put(i);
      }
    });
    bool a_ok = true;
    for (int i = 0; i < kHandoffRounds; ++i) {
      sent_at.store(bench::now_ns(), std::memory_order_relaxed);
      to_b.put(i);
      const int v = to_a.take();
      samples.push_back(bench::now_ns() - sent_at.load(std::memory_order_relaxed));
      if (v != i) a_ok = false;
    }
    b.join();
    if (!a_ok || !b_ok.load()) {
      state.SkipWithError("ping-pong delivered a wrong value");
      return;
    }
    samples.insert(samples.end(), b_samples.begin(), b_samples.end());
  }
  report_latencies(state, samples);
}
BENCHMARK(BM_Handoff_CondvarPingPong)->UseRealTime();

// ── 3. Throughput: N producers, one consumer ────────────────────────────────
// Each producer p pushes kEvents / N events; event s of a producer carries
// (p, s) in its type field (the bus never reads it) and a priority from a fixed
// pseudo-random table. The consumer checks every pop against what that producer
// pushed earlier, which must already have left the queue:
//  - kPriority: every earlier event of the producer with a smaller priority number;
//  - kFifoEqual: every earlier event of the producer with the same priority;
//  - kFifoAll: every earlier event of the producer (a first-in-first-out queue).
// At the end every pushed event must have been popped exactly once.

constexpr std::size_t kEvents = 24000;
constexpr int kPriorities = 6;
enum Check : unsigned { kPriority = 1, kFifoEqual = 2, kFifoAll = 4 };

struct Schedule {
  std::size_t per_producer = 0;
  std::vector<std::int32_t> priority;  // of event s
  // before[q][s]: how many events before s carry priority q.
  std::array<std::vector<std::uint32_t>, kPriorities> before;

  explicit Schedule(std::size_t n) : per_producer(n), priority(n) {
    for (auto& b : before) b.assign(n + 1, 0);
    for (std::size_t s = 0; s < n; ++s) {
      priority[s] = static_cast<std::int32_t>(((s * 2654435761u) >> 13) % kPriorities);
      for (std::size_t q = 0; q < kPriorities; ++q) before[q][s + 1] = before[q][s];
      ++before[static_cast<std::size_t>(priority[s])][s + 1];
    }
  }

  static Event make(std::size_t producer, std::size_t s, std::int32_t priority) {
    return Event{static_cast<EventType>(static_cast<std::int32_t>((producer << 24) | s)), priority, {}};
  }
};

class OrderChecker {
 public:
  OrderChecker(const Schedule& sched, std::size_t producers, unsigned checks)
      : schedule(sched), popped(producers), next(producers, 0), mode(checks) {
    for (auto& p : popped) p.fill(0);
  }

  // Called by the consumer for every popped event. Not thread-safe.
  bool accept(const Event& e) {
    const auto code = static_cast<std::uint32_t>(e.type);
    const std::size_t p = code >> 24;
    const std::size_t s = code & 0xFFFFFFu;
    if (p >= popped.size() || s >= schedule.per_producer || schedule.priority[s] != e.priority) return false;
    const auto q = static_cast<std::size_t>(e.priority);
    if ((mode & kFifoEqual) && popped[p][q] != schedule.before[q][s]) return false;
    if (mode & kPriority) {
      for (std::size_t smaller = 0; smaller < q; ++smaller) {
        if (popped[p][smaller] < schedule.before[smaller][s]) return false;
      }
    }
    if ((mode & kFifoAll) && next[p] != s) return false;
    next[p] = s + 1;
    ++popped[p][q];
    return true;
  }

  // Every pushed event popped exactly once (given accept() held for every pop).
  bool complete() const {
    for (const auto& p : popped) {
      for (std::size_t q = 0; q < kPriorities; ++q) {
        if (p[q] != schedule.before[q][schedule.per_producer]) return false;
      }
    }
    return true;
  }

 private:
  const Schedule& schedule;
  std::vector<std::array<std::uint32_t, kPriorities>> popped;
  std::vector<std::size_t> next;
  unsigned mode;
};

// Each queue: push(producer, event), pop(event) blocking until an event or close(),
// which releases the consumer (used only when events went missing).
class BusQueue {
 public:
  static constexpr unsigned checks = kPriority | kFifoEqual;
  explicit BusQueue(std::size_t) {}
  void push(std::size_t, Event&& e) { bus.push(std::move(e)); }
  bool pop(Event& out) { return bus.pop(out); }
  void close() { bus.stop(); }

 private:
  EventBus bus;
};

// tbb::concurrent_priority_queue made blocking: producers notify only when the
// consumer has announced that it waits (seq_cst fences pair the announcement with
// the push, so no wake-up is lost).
class TbbQueue {
  // mutex guards closed; waiters is atomic.
 public:
  static constexpr unsigned checks = kPriority;
  explicit TbbQueue(std::size_t) {}
  void push(std::size_t, Event&& e) {
    queue.push(std::move(e));
    std::atomic_thread_fence(std::memory_order_seq_cst);
    if (waiters.load(std::memory_order_relaxed) > 0) {
      { std::lock_guard<std::mutex> lock(mutex); }
      cv.notify_one();
    }
  }
  bool pop(Event& out) {
    if (queue.try_pop(out)) return true;
    std::unique_lock<std::mutex> lock(mutex);
    waiters.fetch_add(1, std::memory_order_relaxed);
    std::atomic_thread_fence(std::memory_order_seq_cst);
    bool got = false;
    cv.wait(lock, [&] { return (got = queue.try_pop(out)) || closed; });
    waiters.fetch_sub(1, std::memory_order_relaxed);
    return got;
  }
  void close() {
    {
      std::lock_guard<std::mutex> lock(mutex);
      closed = true;
    }
    cv.notify_all();
  }

 private:
  tbb::concurrent_priority_queue<Event, EventCompare> queue;
  std::atomic<int> waiters{0};
  std::mutex mutex;
  std::condition_variable cv;
  bool closed = false;
};

// boost::heap::priority_queue with stable<true> (first-in-first-out among equal
// priorities) under a mutex and a condition variable, as a user would write it.
class BoostQueue {
  // mutex guards queue and closed.
 public:
  static constexpr unsigned checks = kPriority | kFifoEqual;
  explicit BoostQueue(std::size_t) {}
  void push(std::size_t, Event&& e) {
    std::lock_guard<std::mutex> lock(mutex);
    queue.push(std::move(e));
    cv.notify_one();
  }
  bool pop(Event& out) {
    std::unique_lock<std::mutex> lock(mutex);
    cv.wait(lock, [this] { return !queue.empty() || closed; });
    if (queue.empty()) return false;
    out = queue.top();
    queue.pop();
    return true;
  }
  void close() {
    {
      std::lock_guard<std::mutex> lock(mutex);
      closed = true;
    }
    cv.notify_all();
  }

 private:
  std::mutex mutex;
  std::condition_variable cv;
  boost::heap::priority_queue<Event, boost::heap::compare<EventCompare>, boost::heap::stable<true>> queue;
  bool closed = false;
};

// moodycamel::BlockingConcurrentQueue with one producer token per producer:
// first-in-first-out per producer and no priorities, the upper bound.
class MoodycamelQueue {
 public:
  static constexpr unsigned checks = kFifoAll;
  explicit MoodycamelQueue(std::size_t producers) : consumer(queue) {
    for (std::size_t p = 0; p < producers; ++p)
      tokens.push_back(std::make_unique<moodycamel::ProducerToken>(queue));
  }
  void push(std::size_t producer, Event&& e) { queue.enqueue(*tokens[producer], std::move(e)); }
  bool pop(Event& out) {
    while (!closed.load(std::memory_order_relaxed)) {
      if (queue.wait_dequeue_timed(consumer, out, std::chrono::milliseconds(100))) return true;
    }
    return false;
  }
  void close() { closed.store(true); }

 private:
  moodycamel::BlockingConcurrentQueue<Event> queue;
  std::vector<std::unique_ptr<moodycamel::ProducerToken>> tokens;
  moodycamel::ConsumerToken consumer;
  std::atomic<bool> closed{false};
};

template <class Queue>
void BM_Throughput(benchmark::State& state) {
  const auto producers = static_cast<std::size_t>(state.range(0));
  const Schedule schedule(kEvents / producers);
  const std::size_t total = schedule.per_producer * producers;
  std::int64_t switches = 0;
  std::int64_t events = 0;

  for (auto _ : state) {
    Queue queue(producers);
    OrderChecker checker(schedule, producers, Queue::checks);
    std::atomic<bool> go{false};
    std::atomic<bool> consumer_done{false};
    std::atomic<bool> wrong{false};
    std::mutex done_mutex;
    std::condition_variable done_cv;
    std::int64_t end_ns = 0;

    std::thread consumer([&] {
      Event e;
      for (std::size_t i = 0; i < total; ++i) {
        if (!queue.pop(e)) break;
        if (!checker.accept(e)) wrong.store(true);
      }
      end_ns = bench::now_ns();
      {
        std::lock_guard<std::mutex> lock(done_mutex);
        consumer_done.store(true);
      }
      done_cv.notify_one();
    });
    std::vector<std::thread> workers;
    for (std::size_t p = 0; p < producers; ++p) {
      workers.emplace_back([&, p] {
        while (!go.load(std::memory_order_acquire)) std::this_thread::yield();
        for (std::size_t s = 0; s < schedule.per_producer; ++s) {
          queue.push(p, Schedule::make(p, s, schedule.priority[s]));
        }
      });
    }

    const std::int64_t switches_before = bench::context_switches();
    const std::int64_t start_ns = bench::now_ns();
    go.store(true, std::memory_order_release);
    for (auto& w : workers) w.join();
    {
      // A lost event would leave the consumer waiting: give up loudly instead.
      std::unique_lock<std::mutex> lock(done_mutex);
      if (!done_cv.wait_for(lock, std::chrono::seconds(20), [&] { return consumer_done.load(); })) {
        lock.unlock();
        queue.close();
      }
    }
    consumer.join();
    switches += bench::context_switches() - switches_before;
    events += static_cast<std::int64_t>(total);
    state.SetIterationTime(static_cast<double>(end_ns - start_ns) * 1e-9);

    if (wrong.load()) {
      state.SkipWithError("events popped out of order, duplicated or corrupted");
      return;
    }
    if (!checker.complete()) {
      state.SkipWithError("events lost");
      return;
    }
  }
  state.SetItemsProcessed(events);
  state.counters["ctx_switches_per_event"] =
      events > 0 ? static_cast<double>(switches) / static_cast<double>(events) : 0.0;
}

BENCHMARK_TEMPLATE(BM_Throughput, BusQueue)
    ->Name("BM_Throughput_EventBus")
    ->Arg(1)
    ->Arg(2)
    ->Arg(4)
    ->Arg(8)
    ->UseManualTime();
BENCHMARK_TEMPLATE(BM_Throughput, TbbQueue)
    ->Name("BM_Throughput_TbbBlocking")
    ->Arg(1)
    ->Arg(2)
    ->Arg(4)
    ->Arg(8)
    ->UseManualTime();
BENCHMARK_TEMPLATE(BM_Throughput, BoostQueue)
    ->Name("BM_Throughput_BoostStableHeap")
    ->Arg(1)
    ->Arg(2)
    ->Arg(4)
    ->Arg(8)
    ->UseManualTime();
BENCHMARK_TEMPLATE(BM_Throughput, MoodycamelQueue)
    ->Name("BM_Throughput_MoodycamelFifo")
    ->Arg(1)
    ->Arg(2)
    ->Arg(4)
    ->Arg(8)
    ->UseManualTime();

}  // namespace
