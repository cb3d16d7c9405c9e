#pragma once
// Where an MQTT session goes after an attempt failed or a connection ended, as
// Options describes it: the next address at once, or a pause (reconnect_min,
// doubled after every failed round up to reconnect_max, back to reconnect_min
// after a connection that was up), drawn with jitter so that sessions that lost
// the broker together do not come back together. A session the broker closes soon
// after the connect, twice or more in a row with one address, is taken over by
// another client with its client id: the pause then doubles with each such close.
// A value with no clock and no I/O; its owner's thread only.

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <random>

namespace mission_adapters::mqtt {

class Backoff {
 public:
  using Clock = std::chrono::steady_clock;

  enum class Ended { failed, lost };

  struct Next {
    bool wait = true;         // false: the next address at once
    Clock::duration pause{};  // when waiting
    std::size_t address = 0;  // the address to try next
    int closed_soon = 0;      // 2 or more: taken over by another client
  };

  // jitter: each pause is drawn from [pause x (1 - jitter), pause]; clamped to [0, 1].
  Backoff(std::chrono::milliseconds reconnect_min, std::chrono::milliseconds reconnect_max,
          std::size_t addresses, double jitter, std::uint64_t seed)
      : min_(reconnect_min),
        max_(reconnect_max),
        addresses_(std::max<std::size_t>(addresses, 1)),
        jitter_(std::clamp(jitter, 0.0, 1.0)),
        soon_(std::max<Clock::duration>(2 * reconnect_max, std::chrono::seconds(10))),
        random_(static_cast<std::minstd_rand::result_type>(seed % 2147483646u + 1u)),
        pause_(reconnect_min) {}

  // The address of the current attempt. Not thread-safe.
  std::size_t address() const { return at_; }

  // After an attempt failed, or a connection that was up for `up_for` was lost
  // (`broker_closed`: the broker closed it, rather than a timeout or an error).
  // Not thread-safe.
  Next after(Ended ended, bool broker_closed, Clock::duration up_for) {
    Next next;
    if (ended == Ended::lost) {
      // One close is a lost connection (a broker restarting looks the same); the one
      // broker closing again soon after it let us back in is another client taking
      // the session over, and the two would take turns for ever. With several
      // addresses a close moves on to the next (a cluster's failover): not counted.
      closed_soon_ = addresses_ == 1 && broker_closed && up_for < soon_ ? closed_soon_ + 1 : 0;
      pause_ = min_;
      if (closed_soon_ >= 2) {
        for (int i = 1; i < closed_soon_ && pause_ < max_; ++i) pause_ *= 2;
        pause_ = std::min(pause_, max_);
      }
      failed_in_round_ = 0;
      next.wait = addresses_ == 1 || closed_soon_ >= 2;
    } else {
      closed_soon_ = 0;  // the broker was not there: that close was a lost connection
      ++failed_in_round_;
      next.wait = failed_in_round_ >= addresses_;
    }
    at_ = (at_ + 1) % addresses_;
    next.address = at_;
    next.closed_soon = closed_soon_;
    if (next.wait) {
      next.pause = jittered(pause_);
      if (ended == Ended::failed) pause_ = std::min(pause_ * 2, max_);
      failed_in_round_ = 0;
    }
    return next;
  }

 private:
  Clock::duration jittered(std::chrono::milliseconds pause) {
    if (jitter_ <= 0.0 || pause.count() <= 0) return pause;
    std::uniform_real_distribution<double> share(1.0 - jitter_, 1.0);
    return std::chrono::duration_cast<Clock::duration>(
        std::chrono::duration<double, std::milli>(static_cast<double>(pause.count()) * share(random_)));
  }

  const std::chrono::milliseconds min_;
  const std::chrono::milliseconds max_;
  const std::size_t addresses_;
  const double jitter_;
  const Clock::duration soon_;
  std::minstd_rand random_;
  std::chrono::milliseconds pause_;
  std::size_t at_ = 0;
  std::size_t failed_in_round_ = 0;
  int closed_soon_ = 0;  // connections in a row the broker closed soon after the connect
};

}  // namespace mission_adapters::mqtt
