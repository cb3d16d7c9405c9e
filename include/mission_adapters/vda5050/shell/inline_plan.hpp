#pragma once
// The inline plan: the library's MissionManager applied on the caller's thread, in
// decision order, with each new run of its current mission dispatched to the core at
// once. A single-threaded shell uses it where the threaded Vehicle has its event
// processor and mission executor; the order of decisions is the same, as nothing runs
// in between.
//
// One input of a single-threaded shell, all on its thread (shell/inbound.hpp and
// shell/outbound.hpp give the ends):
//   Decisions d;
//   events = apply_inbound(core, read_inbound(topic, payload, version), d, want_events);
//   plan.drain(core, d, run_on_robot);  // d.commands run, d keeps the rest
//   wants.add(d);                       // then, when it publishes:
//   messages = outbound.messages(publish_snapshot(core, wants.take(), visualization_due));

#include <cstdint>
#include <deque>
#include <exception>
#include <iterator>
#include <optional>
#include <string>
#include <utility>

#include "mission_adapters/mission_manager.hpp"
#include "mission_adapters/mission_state.hpp"
#include "mission_adapters/vda5050/vehicle_core.hpp"

namespace mission_adapters::vda5050 {

namespace detail {

// `from`'s decisions after `into`'s.
inline void append_decisions(Decisions& into, Decisions&& from) {
  for (Command& c : from.commands) into.commands.push_back(std::move(c));
  for (auto& t : from.timers) into.timers.push_back(t);
  for (std::string& l : from.log) into.log.push_back(std::move(l));
  into.state = into.state || from.state;
  into.forceState = into.forceState || from.forceState;
  into.factsheet = into.factsheet || from.factsheet;
}

}  // namespace detail

// What the core hears when command `c` returned: commandFailed when it failed
// (`failure` says how), commandDone when it is a driver command that ends an action
// the core follows, nothing otherwise. Not thread-safe (the core is not).
inline void command_outcome(VehicleCore& core, const Command& c, const std::optional<std::string>& failure,
                            Decisions& d) {
  if (failure) {
    core.commandFailed(c, *failure, d);
  } else if (c.toDriver() && !c.actionId.empty() && c.kind != Command::Kind::stopAction) {
    core.commandDone(c, d);
  }
}

// Not thread-safe: one thread drives it (the manager inside is thread-safe, the run
// it last dispatched is not guarded). Nothing here blocks. Neither copyable nor movable.
class InlinePlan {
 public:
  InlinePlan() = default;
  InlinePlan(const InlinePlan&) = delete;
  InlinePlan& operator=(const InlinePlan&) = delete;

  // True for the commands addressed to the plan (submit to navFailed).
  static bool is_plan(Command::Kind k) noexcept {
    using K = Command::Kind;
    switch (k) {
      case K::submit:
      case K::holdPlan:
      case K::releasePlan:
      case K::cancelPlan:
      case K::emergencyPlan:
      case K::clearEmergencyPlan:
      case K::navDone:
      case K::navFailed: return true;
      default: return false;
    }
  }

  // Applies a plan command to the manager; false, and nothing done, for any other.
  bool apply(const Command& c) {
    using K = Command::Kind;
    switch (c.kind) {
      case K::submit: manager_.submit(c.missions); break;
      case K::holdPlan: manager_.pause(); break;
      case K::releasePlan: manager_.resume(); break;
      case K::cancelPlan: manager_.cancel(); break;
      case K::emergencyPlan: manager_.emergency(); break;
      case K::clearEmergencyPlan: manager_.clearEmergency(); break;
      case K::navDone: manager_.onNavigationDone(c.run); break;
      case K::navFailed: manager_.onNavigationFailed(c.run); break;
      default: return false;
    }
    return true;
  }

  // The manager's next start, when it begins a run not dispatched yet, goes to the
  // core (dispatched) with its decisions in `d`; true if one did.
  bool dispatch_next(VehicleCore& core, Decisions& d) {
    const MissionManager::Start s = manager_.nextStart();
    if (!s.mission || s.run == dispatched_run_) return false;
    dispatched_run_ = s.run;
    core.dispatched(s.mission.get(), s.run, d);
    return true;
  }

  // Command `c` returned (or failed, see command_outcome): the core hears it, then
  // the next start is dispatched; their decisions in that order in `d`.
  void returned(VehicleCore& core, const Command& c, const std::optional<std::string>& failure,
                Decisions& d) {
    command_outcome(core, c, failure, d);
    dispatch_next(core, d);
  }

  // Runs `d.commands` and every command they lead to, in decision order: a plan
  // command here, any other through `run(command, decisions)`, where the caller's own
  // inputs to the core put their decisions. A `run` that throws fails its command
  // (logged in d.log). After each command, returned(); the commands it decides queue
  // behind those waiting. On return d.commands is empty and `d` holds everything
  // else decided on the way (state wanted, timers, log). A command's confirmation
  // (Command::confirm) is the caller's to time, from when `run` gets it.
  template <typename Run>
  void drain(VehicleCore& core, Decisions& d, Run&& run) {
    std::deque<Command> queue(std::make_move_iterator(d.commands.begin()),
                              std::make_move_iterator(d.commands.end()));
    d.commands.clear();
    while (!queue.empty()) {
      const Command c = std::move(queue.front());
      queue.pop_front();
      Decisions more;
      std::optional<std::string> failure;
      if (!apply(c)) {
        try {
          run(c, more);
        } catch (const std::exception& e) {
          failure = e.what();
        } catch (...) {
          failure = "unknown exception";
        }
      }
      if (failure) more.log.push_back("a command to the driver or the processor failed: " + *failure);
      returned(core, c, failure, more);
      for (Command& n : more.commands) queue.push_back(std::move(n));
      more.commands.clear();
      detail::append_decisions(d, std::move(more));
    }
  }

  MissionState state() const { return manager_.state(); }
  const MissionManager& manager() const noexcept { return manager_; }

 private:
  MissionManager manager_;
  std::uint64_t dispatched_run_ = 0;  // the last run handed to the core
};

}  // namespace mission_adapters::vda5050
