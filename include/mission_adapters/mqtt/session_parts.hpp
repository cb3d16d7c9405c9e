#pragma once
// Small pieces of mqtt::Session (session.hpp) that its driver and its owner share:
// the tuning a driver of many sessions sets, the interface through which a session
// wakes its driver, and the owner's one timed call, kept on the driver's timer
// (a link's check of its own ONLINE, without a thread of its own); and how a
// disconnect is named.

#include <mosquitto.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

namespace mission_adapters::mqtt {

// What a driver with many sessions sets for each of them.
struct SessionTuning {
  // Each back-off pause is drawn from [pause x (1 - jitter), pause], so that
  // sessions that lost the broker together do not all come back at one instant.
  // 0: the pause exactly as Options describes it. Clamped to [0, 1].
  double reconnect_jitter = 0.0;
  std::uint64_t seed = 1;
};

// Whom a session tells that it has work for its driver. wake() must not block for
// long and must not call back into the session.
class SessionWaker {
 public:
  virtual void wake(std::uint64_t key) noexcept = 0;

 protected:
  ~SessionWaker() = default;
};

namespace detail {

// The owner's one timed call: a deadline and what to run then. call_mutex_ guards
// when_ and fn_.
class OwnerCall {
 public:
  using Clock = std::chrono::steady_clock;
  using Fn = std::function<void()>;

  // Runs `fn` at `when`, or at the earlier deadline already set (one call, the latest
  // `fn`); true when the deadline moved earlier (the driver must look again).
  // Thread-safe. Does not block beyond the lock.
  bool set(Clock::time_point when, Fn fn) {
    std::lock_guard<std::mutex> lock(call_mutex_);
    const bool earlier = !when_ || when < *when_;
    when_ = when_ ? std::min(*when_, when) : when;
    fn_ = std::move(fn);
    return earlier;
  }

  // Drops the call set, if any. Thread-safe.
  void cancel() {
    std::lock_guard<std::mutex> lock(call_mutex_);
    when_.reset();
    fn_ = nullptr;
  }

  // The deadline, or Clock::time_point::max() when none is set. Thread-safe.
  Clock::time_point due() const {
    std::lock_guard<std::mutex> lock(call_mutex_);
    return when_ ? *when_ : Clock::time_point::max();
  }

  // What is due at `now`, taken (the deadline cleared), or an empty function.
  // Thread-safe.
  Fn take_due(Clock::time_point now) {
    std::lock_guard<std::mutex> lock(call_mutex_);
    if (!when_ || *when_ > now) return nullptr;
    when_.reset();
    return std::exchange(fn_, nullptr);
  }

 private:
  mutable std::mutex call_mutex_;
  std::optional<Clock::time_point> when_;
  Fn fn_;
};

// Whether a disconnect with libmosquitto's `rc` (and `error`, the errno of the failing
// read or write) is the broker closing the connection: end-of-file, or a write the
// peer's close made fail (EPIPE, ECONNRESET).
inline bool closed_by_broker(int rc, int error) {
  return rc == MOSQ_ERR_CONN_LOST || (rc == MOSQ_ERR_ERRNO && (error == EPIPE || error == ECONNRESET));
}

// A disconnect's name in the log and in failure().
inline std::string disconnect_reason(int rc, bool closed) {
  if (closed) return "the broker closed the connection";
  return rc == 0 ? std::string("disconnected") : std::string(mosquitto_strerror(rc));
}

}  // namespace detail

}  // namespace mission_adapters::mqtt
