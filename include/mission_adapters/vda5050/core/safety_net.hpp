#pragma once
// The safety net: the confirmations the core awaits from the driver (each a token the
// shell times, Command::confirm), the errors raised for those overdue, and the error
// of a driver call that has not returned. The core decides what is awaited and what
// an overdue one means; the net records them and says which errors may leave.
#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "mission_adapters/vda5050/core/decisions.hpp"
#include "mission_adapters/vda5050/core/errors.hpp"
#include "mission_adapters/vda5050/messages.hpp"

namespace mission_adapters::vda5050::detail {

// A confirmation the core awaits from the driver (Command::confirm).
struct Await {
  std::uint64_t token = 0;
  Command::Kind kind = Command::Kind::drive;  // drive, pause, resume, stop, startAction, instantAction
  std::uint64_t run = 0;                      // drive, pause, resume, stop
  std::string actionId;                       // startAction, instantAction
  std::optional<Error> raised;                // what overdue() added to the state
  bool watch = false;  // a moving robot's next report (drive): re-armed while it is heard
  bool heard = false;  // a report came since the timer was set
};

class SafetyNet {
 public:
  // Awaits a confirmation; its token, new and never 0.
  std::uint64_t await(Command::Kind kind, std::uint64_t run, std::string actionId) {
    awaits_.push_back(Await{++next_token_, kind, run, std::move(actionId), std::nullopt});
    return next_token_;
  }

  // Awaits one already shown as missing (its error `raised` is in the state): a
  // command that threw where the robot still owes its report.
  void await_raised(Command::Kind kind, std::uint64_t run, Error raised) {
    awaits_.push_back(Await{++next_token_, kind, run, "", std::move(raised)});
  }

  // Watches the moving robot on drive `run`: its next report is awaited; the token.
  std::uint64_t watch(std::uint64_t run) {
    Await w{++next_token_, Command::Kind::drive, run, "", std::nullopt};
    w.watch = true;
    awaits_.push_back(std::move(w));
    return next_token_;
  }

  // nullptr if no longer awaited.
  Await* find(std::uint64_t token) {
    const auto it =
        std::find_if(awaits_.begin(), awaits_.end(), [&](const Await& w) { return w.token == token; });
    return it == awaits_.end() ? nullptr : &*it;
  }
  Await* watch_of(std::uint64_t run) {
    const auto it =
        std::find_if(awaits_.begin(), awaits_.end(), [&](const Await& w) { return w.watch && w.run == run; });
    return it == awaits_.end() ? nullptr : &*it;
  }

  // Drops the awaits `pred` names, oldest first; the errors they raised that leave the
  // state with them (one that another await still raised stays: the state lists an
  // identical error once).
  template <typename Pred>
  std::vector<Error> drop(Pred pred) {
    std::vector<Error> gone;
    for (auto it = awaits_.begin(); it != awaits_.end();) {
      if (!pred(*it)) {
        ++it;
        continue;
      }
      std::optional<Error> raised = std::move(it->raised);
      it = awaits_.erase(it);
      if (!raised || std::any_of(awaits_.begin(), awaits_.end(),
                                 [&](const Await& w) { return w.raised && same_error(*w.raised, *raised); }))
        continue;
      gone.push_back(std::move(*raised));
    }
    return gone;
  }

  // The errors shown for confirmations still missing and for a call still inside the
  // driver: they stay over an accepted order.
  std::vector<Error> shown() const {
    std::vector<Error> out;
    for (const Await& w : awaits_)
      if (w.raised) out.push_back(*w.raised);
    if (stuck_) out.push_back(*stuck_);
    return out;
  }

  // A driver call has not returned: its error, replacing the one before (returned).
  std::optional<Error> stick(Error e) {
    std::optional<Error> before = take_stuck();
    stuck_ = std::move(e);
    return before;
  }
  // The call returned: its error, to leave the state.
  std::optional<Error> take_stuck() {
    std::optional<Error> e = std::move(stuck_);
    stuck_.reset();
    return e;
  }

  const std::vector<Await>& awaits() const noexcept { return awaits_; }

 private:
  std::vector<Await> awaits_;  // confirmations awaited, oldest first
  std::uint64_t next_token_ = 0;
  std::optional<Error> stuck_;  // the error of a driver call that has not returned
};

}  // namespace mission_adapters::vda5050::detail
