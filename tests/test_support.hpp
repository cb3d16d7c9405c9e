#pragma once
// Small helpers shared by the unit tests: bounded waits, a mission recorder for
// executor callbacks, a thread-safe capture of std::cout and bit patterns of doubles.

#include <chrono>
#include <cstdint>
#include <cstring>
#include <functional>
#include <iostream>
#include <mutex>
#include <streambuf>
#include <string>
#include <thread>
#include <vector>

#include "mission_adapters/mission.hpp"

namespace test_support {

// The bit pattern of d, so NaN payloads, signs and -0.0 compare exactly.
inline std::uint64_t bits(double d) {
  std::uint64_t u = 0;
  std::memcpy(&u, &d, sizeof u);
  return u;
}
inline double from_bits(std::uint64_t u) {
  double d = 0;
  std::memcpy(&d, &u, sizeof d);
  return d;
}

// Generous bound for things that must happen: long enough for sanitizer and
// valgrind runs, short enough to fail fast on a hang.
inline constexpr std::chrono::milliseconds kDeadline{2000};
// Used only to show that something does NOT happen: a few executor poll periods.
inline constexpr std::chrono::milliseconds kQuiet{200};

// Polls pred every millisecond until it holds or the deadline passes; returns
// its last answer.
inline bool wait_until(const std::function<bool()>& pred, std::chrono::milliseconds deadline = kDeadline) {
  const auto end = std::chrono::steady_clock::now() + deadline;
  while (!pred()) {
    if (std::chrono::steady_clock::now() >= end) return pred();
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

inline void quiet_period() { std::this_thread::sleep_for(kQuiet); }

// Records the missions a callback receives, from any thread.
class Recorder {
  // mutex guards seen.
 public:
  // Thread-safe. Does not block beyond the recorder's lock.
  void add(const mission_adapters::MissionPtr& m) {
    std::lock_guard<std::mutex> lock(mutex);
    seen.push_back(m);
  }
  // Thread-safe. Does not block beyond the recorder's lock.
  mission_adapters::MissionList list() const {
    std::lock_guard<std::mutex> lock(mutex);
    return seen;
  }
  // Thread-safe. Does not block beyond the recorder's lock.
  std::size_t size() const {
    std::lock_guard<std::mutex> lock(mutex);
    return seen.size();
  }

 private:
  mutable std::mutex mutex;
  mission_adapters::MissionList seen;
};

// Redirects std::cout into a locked string for its lifetime, so a worker thread
// may write while the test thread reads. Install and remove it only while no
// other thread uses std::cout (before start(), after stop()).
class CoutCapture : public std::streambuf {
  // mutex guards text_.
 public:
  CoutCapture() : previous(std::cout.rdbuf(this)) {}
  CoutCapture(const CoutCapture&) = delete;
  CoutCapture& operator=(const CoutCapture&) = delete;
  ~CoutCapture() override { std::cout.rdbuf(previous); }

  // Thread-safe. Does not block beyond the capture's lock.
  std::string text() const {
    std::lock_guard<std::mutex> lock(mutex);
    return text_;
  }

 protected:
  int_type overflow(int_type ch) override {
    if (traits_type::eq_int_type(ch, traits_type::eof())) return traits_type::not_eof(ch);
    std::lock_guard<std::mutex> lock(mutex);
    text_.push_back(traits_type::to_char_type(ch));
    return ch;
  }
  std::streamsize xsputn(const char* s, std::streamsize n) override {
    std::lock_guard<std::mutex> lock(mutex);
    text_.append(s, static_cast<std::size_t>(n));
    return n;
  }

 private:
  std::streambuf* previous;
  mutable std::mutex mutex;
  std::string text_;
};

}  // namespace test_support
