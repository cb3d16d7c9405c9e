#pragma once
// The driver check's sink: every report a driver makes, in order, for the check to
// wait on and judge (check_driver.cpp). Private to the agent library.

#include <algorithm>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "mission_adapters/vda5050/driver.hpp"

namespace mission_adapters::agent::detail {

namespace v = vda5050;

using Clock = std::chrono::steady_clock;

// reading stands for callbacks of which just the name is logged, in Report::id.
enum class Kind { nodePassed, actionStatus, arrived, failed, standing, moving, position, battery, reading };

struct Report {
  Kind kind = Kind::reading;
  std::uint64_t run = 0;
  std::uint32_t sequenceId = 0;
  std::string id;  // actionId, or what a reading was
  v::ActionStatus status = v::ActionStatus::WAITING;
  std::string text;  // a failure's description, an action's result
  Clock::time_point at;
  // A position report with finite numbers: where the robot was and how fast it went.
  std::optional<v::AgvPosition> pose;
  std::optional<v::Velocity> velocity;
};

inline Report make(Kind kind, std::uint64_t run = 0, std::uint32_t seq = 0, std::string id = "",
                   v::ActionStatus status = v::ActionStatus::WAITING, std::string text = "") {
  Report r;
  r.kind = kind;
  r.run = run;
  r.sequenceId = seq;
  r.id = std::move(id);
  r.status = status;
  r.text = std::move(text);
  return r;
}

// An absent value passes: leaving out an optional field is no error, while a NaN or an infinity in
// it is.
inline bool finite(const std::optional<double>& x) { return !x || std::isfinite(*x); }

// Every report the driver makes, in order of arrival, and what was wrong with its
// numbers. mutex_ guards log_, pose_, invalid_ and closed_; cv_ waits on log_.
class Recorder final : public v::DriverReports {
 public:
  // All reports: thread-safe, never block beyond the short lock.
  void nodePassed(std::uint64_t run, std::uint32_t seq) override { add(make(Kind::nodePassed, run, seq)); }
  void actionStatus(std::uint64_t run, const std::string& id, v::ActionStatus status,
                    const std::string& result) override {
    add(make(Kind::actionStatus, run, 0, id, status, result));
  }
  void arrived(std::uint64_t run) override { add(make(Kind::arrived, run)); }
  void failed(std::uint64_t run, const std::string& description) override {
    add(make(Kind::failed, run, 0, "", v::ActionStatus::WAITING, description));
  }
  void standing(std::uint64_t run) override { add(make(Kind::standing, run)); }
  void moving(std::uint64_t run) override { add(make(Kind::moving, run)); }
  void batteryState(const v::BatteryState& b) override {
    if (!std::isfinite(b.batteryCharge) || !finite(b.batteryVoltage) || !finite(b.batteryHealth) ||
        !finite(b.reach))
      note_invalid("batteryState with a number that is not finite");
    add(make(Kind::battery));
  }
  void position(const v::AgvPosition& p, const std::optional<v::Velocity>& vel) override {
    const bool ok = std::isfinite(p.x) && std::isfinite(p.y) && std::isfinite(p.theta) &&
                    finite(p.localizationScore) && finite(p.deviationRange) &&
                    (!vel || (finite(vel->vx) && finite(vel->vy) && finite(vel->omega)));
    Report r = make(Kind::position);
    if (!ok) {
      note_invalid("position with a number that is not finite");
    } else {
      r.pose = p;
      r.velocity = vel;
      std::lock_guard<std::mutex> lock(mutex_);
      pose_ = p;
    }
    add(std::move(r));
  }
  void operatingMode(v::OperatingMode) override { reading("operatingMode"); }
  void safetyState(const v::SafetyState&) override { reading("safetyState"); }
  void loads(const std::optional<v::Json>&) override { reading("loads"); }
  void information(const std::vector<v::Information>&) override { reading("information"); }
  void raiseError(const v::Error&) override { reading("raiseError"); }
  void clearError(const std::string&, const std::vector<v::ErrorReference>&) override {
    reading("clearError");
  }
  void vendorField(const std::string&, const v::Json&) override { reading("vendorField"); }
  void instantActionStatus(const std::string&, v::ActionStatus, const std::string&) override {
    reading("instantActionStatus");
  }

  // The check's side. Thread-safe.
  std::size_t size() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return log_.size();
  }
  // The report at index i (one that came: i < size()).
  Report at(std::size_t i) const {
    std::lock_guard<std::mutex> lock(mutex_);
    return log_.at(i);
  }
  std::vector<Report> since(std::size_t from) const {
    std::lock_guard<std::mutex> lock(mutex_);
    if (from >= log_.size()) return {};
    return {log_.begin() + static_cast<std::ptrdiff_t>(from), log_.end()};
  }
  // The index of the first report from `from` on that `match` takes, waiting up to
  // `timeout` for it; nullopt when none came. Blocks.
  std::optional<std::size_t> wait(std::size_t from, const std::function<bool(const Report&)>& match,
                                  Clock::duration timeout) const {
    std::unique_lock<std::mutex> lock(mutex_);
    std::optional<std::size_t> found;
    const auto look = [&] {
      for (std::size_t i = from; i < log_.size(); ++i)
        if (match(log_[i])) {
          found = i;
          return true;
        }
      from = log_.size();
      return false;
    };
    cv_.wait_for(lock, timeout, look);
    return found;
  }
  std::optional<v::AgvPosition> pose() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return pose_;
  }
  std::vector<std::string> invalid() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return invalid_;
  }
  // From now on every report is one after attach(nullptr) returned.
  void close() {
    std::lock_guard<std::mutex> lock(mutex_);
    closed_ = log_.size();
  }
  std::size_t closed_at() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return closed_;
  }

 private:
  // The time is taken before the lock, so waiting for the mutex does not shift it. With several
  // reporting threads the times can therefore differ slightly from log order.
  void add(Report r) {
    r.at = Clock::now();
    {
      std::lock_guard<std::mutex> lock(mutex_);
      log_.push_back(std::move(r));
    }
    // Notified after the lock is released, so a woken waiter need not block on it again.
    cv_.notify_all();
  }
  void reading(const char* what) { add(make(Kind::reading, 0, 0, what)); }
  void note_invalid(const std::string& what) {
    std::lock_guard<std::mutex> lock(mutex_);
    // Each text is kept once, so a driver that repeats the same bad number does not flood the
    // result.
    if (std::find(invalid_.begin(), invalid_.end(), what) == invalid_.end()) invalid_.push_back(what);
  }

  mutable std::mutex mutex_;
  mutable std::condition_variable cv_;
  std::vector<Report> log_;
  std::optional<v::AgvPosition> pose_;
  std::vector<std::string> invalid_;
  // The largest size_t until close() is called, so no log index counts as late before then.
  std::size_t closed_ = static_cast<std::size_t>(-1);
};

inline const char* status_name(v::ActionStatus s) {
  switch (s) {
    case v::ActionStatus::WAITING: return "WAITING";
    case v::ActionStatus::INITIALIZING: return "INITIALIZING";
    case v::ActionStatus::RUNNING: return "RUNNING";
    case v::ActionStatus::PAUSED: return "PAUSED";
    case v::ActionStatus::FINISHED: return "FINISHED";
    case v::ActionStatus::FAILED: return "FAILED";
    case v::ActionStatus::RETRIABLE: return "RETRIABLE";
  }
  return "?";
}

inline const char* blocking_name(v::BlockingType b) { return v::to_string(b); }

inline bool terminal(v::ActionStatus s) {
  return s == v::ActionStatus::FINISHED || s == v::ActionStatus::FAILED;
}

// The reports of one run as text, e.g. "moving, nodePassed 2, arrived".
inline std::string describe(const std::vector<Report>& reports, std::uint64_t run) {
  std::string out;
  for (const Report& r : reports) {
    if (r.run != run) continue;
    std::string one;
    switch (r.kind) {
      case Kind::nodePassed: one = "nodePassed " + std::to_string(r.sequenceId); break;
      case Kind::arrived: one = "arrived"; break;
      case Kind::failed: one = "failed (" + r.text + ")"; break;
      case Kind::standing: one = "standing"; break;
      case Kind::moving: one = "moving"; break;
      case Kind::actionStatus: one = std::string(status_name(r.status)); break;
      // Continues the for loop, not just the switch: position, battery and reading entries add
      // neither text nor a comma.
      default: continue;
    }
    out += (out.empty() ? "" : ", ") + one;
  }
  return out.empty() ? "nothing" : out;
}

inline bool is_motion(const Report& r) {
  return r.kind == Kind::nodePassed || r.kind == Kind::arrived || r.kind == Kind::failed ||
         r.kind == Kind::standing || r.kind == Kind::moving;
}

}  // namespace mission_adapters::agent::detail
