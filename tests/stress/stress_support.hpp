#pragma once
// Helpers shared by the stress tests: a deadlock watchdog, a counter of live
// missions, and a std::cout sink that counts the lines the library logs.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <memory>
#include <mutex>
#include <streambuf>
#include <thread>

#include "mission_adapters/mission.hpp"

namespace stress {

// Aborts the whole process with a message unless destroyed within `limit`: a
// deadlock then fails the test run instead of hanging it.
// mutex guards done; cv waits on it.
class Watchdog {
 public:
  Watchdog(const char* what, std::chrono::seconds limit)
      : thread([this, what, limit] {
          std::unique_lock<std::mutex> lock(mutex);
          if (!cv.wait_for(lock, limit, [this] { return done; })) {
            std::fprintf(stderr, "watchdog: '%s' not finished after %lld s, deadlock suspected\n", what,
                         static_cast<long long>(limit.count()));
            std::fflush(stderr);
            std::abort();
          }
        }) {}
  Watchdog(const Watchdog&) = delete;
  Watchdog& operator=(const Watchdog&) = delete;
  ~Watchdog() {
    {
      std::lock_guard<std::mutex> lock(mutex);
      done = true;
    }
    cv.notify_all();
    thread.join();
  }

 private:
  std::mutex mutex;
  std::condition_variable cv;
  bool done = false;
  std::thread thread;
};

// Generous enough for sanitizer and valgrind builds; a healthy run takes seconds.
inline constexpr std::chrono::seconds WATCHDOG_LIMIT{90};

// Counts missions made through make() that are still alive. Thread-safe.
class LiveMissions {
 public:
  mission_adapters::MissionPtr make(std::int32_t sequence_id) {
    auto* raw = new mission_adapters::Mission();
    raw->sequenceId = sequence_id;
    live_count.fetch_add(1);
    made_count.fetch_add(1);
    return mission_adapters::MissionPtr(raw, [this](mission_adapters::Mission* m) {
      delete m;
      live_count.fetch_sub(1);
    });
  }
  long live() const { return live_count.load(); }
  long made() const { return made_count.load(); }

 private:
  std::atomic<long> live_count{0};
  std::atomic<long> made_count{0};
};

// A std::cout buffer that keeps nothing and counts newlines; the library's only
// output is robot::log_error's one-line insertion. Thread-safe.
class LineCounter : public std::streambuf {
 public:
  long lines() const { return count.load(); }

 protected:
  int_type overflow(int_type ch) override {
    if (ch == '\n') count.fetch_add(1);
    return traits_type::not_eof(ch);
  }
  std::streamsize xsputn(const char* s, std::streamsize n) override {
    long found = 0;
    for (std::streamsize i = 0; i < n; ++i) found += s[i] == '\n' ? 1 : 0;
    count.fetch_add(found);
    return n;
  }

 private:
  std::atomic<long> count{0};
};

// Swaps std::cout's buffer for the lifetime of the object; only the thread that
// owns the scope may change it, and no worker may be running at either end.
class CoutCapture {
 public:
  explicit CoutCapture(std::streambuf* sink) : saved(std::cout.rdbuf(sink)) {}
  CoutCapture(const CoutCapture&) = delete;
  CoutCapture& operator=(const CoutCapture&) = delete;
  ~CoutCapture() { std::cout.rdbuf(saved); }

 private:
  std::streambuf* saved;
};

// Small deterministic generator (xorshift64*), one per thread.
class Rng {
 public:
  explicit Rng(std::uint64_t seed) : s(seed * 0x9E3779B97F4A7C15ull + 1) {}
  std::uint64_t next() {
    s ^= s >> 12;
    s ^= s << 25;
    s ^= s >> 27;
    return s * 2685821657736338717ull;
  }
  // Uniform enough in [0, n) for test mixes.
  std::uint32_t below(std::uint32_t n) { return static_cast<std::uint32_t>((next() >> 32) % n); }

 private:
  std::uint64_t s;
};

}  // namespace stress
