#pragma once
// The vehicle's timer table: time as an input. One deadline per kind of single timer
// (the periodic state, the visualization, the driver call under way) and one per
// confirmation the safety net awaits (a Command::confirm or Decisions::timers token).
// A shell arms deadlines as the core's decisions and its own sends ask, sleeps until
// poll_timeout(), and calls handle_timeout(now): what fell due comes back for it to act
// on (a state or visualization to send, VehicleCore::commandStuck, VehicleCore::overdue
// per token). The table never reads a clock and holds no lock: not thread-safe, the
// caller serialises.

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <utility>
#include <vector>

namespace mission_adapters::vda5050 {

// The single timers, one deadline each.
enum class Timer : std::size_t {
  state,          // the periodic state (VehicleConfig::stateInterval after the last one sent)
  visualization,  // the next visualization (VehicleConfig::visualizationInterval; unarmed when off)
  call,           // the driver call under way has not returned in time (VehicleCore::timeoutFor)
};
inline constexpr std::size_t kTimerKinds = 3;

// What one handle_timeout() found due; each fired timer is unarmed.
struct TimersFired {
  bool state = false;
  bool visualization = false;
  bool call = false;
  std::vector<std::uint64_t> overdue;  // confirmation tokens, in deadline order (ties: armed first)

  bool any() const noexcept { return state || visualization || call || !overdue.empty(); }
};

class Timers {
 public:
  using TimePoint = std::chrono::steady_clock::time_point;

  // Arms (or moves) a single timer. Not thread-safe.
  void set(Timer k, TimePoint at) noexcept { at_[index(k)] = at; }
  // Unarms it. Not thread-safe.
  void stop(Timer k) noexcept { at_[index(k)].reset(); }
  // Its deadline, or nullopt when unarmed. Not thread-safe.
  std::optional<TimePoint> get(Timer k) const noexcept { return at_[index(k)]; }

  // A confirmation awaited from `from`: VehicleCore::overdue(token) falls due `timeout`
  // later. Token 0 or a timeout of 0 or less: nothing is awaited, nothing armed. A
  // confirmation settled before its deadline still fires; the core then does nothing.
  // Not thread-safe.
  void await(std::uint64_t token, TimePoint from, std::chrono::milliseconds timeout) {
    if (token == 0 || timeout.count() <= 0) return;
    confirmations_.emplace(from + timeout, token);
  }
  // Forgets every confirmation deadline (the vehicle stopped). Not thread-safe.
  void clear_confirmations() noexcept { confirmations_.clear(); }
  // Confirmation deadlines armed. Not thread-safe.
  std::size_t confirmations() const noexcept { return confirmations_.size(); }

  // The earliest deadline armed, or nullopt when none is. Not thread-safe.
  std::optional<TimePoint> poll_timeout() const noexcept {
    std::optional<TimePoint> at;
    for (const std::optional<TimePoint>& t : at_)
      if (t && (!at || *t < *at)) at = t;
    if (!confirmations_.empty() && (!at || confirmations_.begin()->first < *at))
      at = confirmations_.begin()->first;
    return at;
  }

  // Fires every deadline at or before `now`: each single timer due is unarmed, each
  // confirmation due removed. Not thread-safe.
  TimersFired handle_timeout(TimePoint now) {
    TimersFired f;
    f.state = fire(Timer::state, now);
    f.visualization = fire(Timer::visualization, now);
    f.call = fire(Timer::call, now);
    while (!confirmations_.empty() && confirmations_.begin()->first <= now) {
      f.overdue.push_back(confirmations_.begin()->second);
      confirmations_.erase(confirmations_.begin());
    }
    return f;
  }

 private:
  static constexpr std::size_t index(Timer k) noexcept { return static_cast<std::size_t>(k); }

  bool fire(Timer k, TimePoint now) noexcept {
    std::optional<TimePoint>& t = at_[index(k)];
    if (!t || *t > now) return false;
    t.reset();
    return true;
  }

  std::array<std::optional<TimePoint>, kTimerKinds> at_{};
  std::multimap<TimePoint, std::uint64_t>
      confirmations_;  // deadline -> token; equal deadlines keep their order
};

}  // namespace mission_adapters::vda5050
