// The safety net: confirmations the driver owes, overdue and stuck calls.

#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <utility>
#include <vector>

#include "mission_adapters/vda5050/vehicle_core.hpp"

namespace mission_adapters::vda5050 {

// Raises an error when the driver leaves a command unconfirmed, falls silent while the robot
// moves, or does not return from a call. Entries live in net_ and are known by a token; the token
// goes out with a timeout in d.timers and comes back to overdue() when the time is up. A report
// that arrives in time settles its entries through reported(), and position reports keep a drive's
// watch alive through watch_drive(). Raised errors are remembered in net_ so that exactly those
// can be withdrawn later.
void VehicleCore::overdue(std::uint64_t token, Decisions& d) {
  Await* it = net_.find(token);
  // A settled entry is no longer found, so its late timer does nothing. One that has raised its
  // error does not raise it twice.
  if (it == nullptr || it->raised) return;
  using K = Command::Kind;
  const std::chrono::milliseconds timeout = timeout_of(it->kind);
  // With a timeout of 1000 ms, a report at 200 ms only sets heard. The timer at 1000 ms clears it
  // and starts again, so silence from then on is raised at 2000 ms.
  if (it->watch && it->heard) {
    // The moving robot was heard since: its next report is awaited from now.
    it->heard = false;
    d.timers.emplace_back(token, timeout);
    return;
  }
  const bool motion =
      it->kind == K::drive || it->kind == K::pause || it->kind == K::stop || it->kind == K::resume;
  const std::string what = std::string(detail::command_name(it->kind)) + "()";
  std::vector<ErrorReference> refs = {detail::ref("command", what)};
  if (!it->actionId.empty()) refs.push_back(detail::ref("actionId", it->actionId));
  if (!progress_.orderId.empty()) refs.push_back(detail::ref("orderId", progress_.orderId));
  const std::string within = " within " + std::to_string(timeout.count()) + " ms";
  const std::string why = it->watch ? "the driver reported nothing of the moving robot after " + what +
                                          within + ": the robot's motion is unknown"
                                    : "the driver did not confirm " + what +
                                          (it->actionId.empty() ? "" : " of '" + it->actionId + "'") +
                                          within + (motion ? ": the robot's motion is unknown" : "");
  Error e = because(motion ? R::motionUnconfirmed : R::actionUnconfirmed, std::move(refs), why);
  // Copied before the move below, because withdrawing the error later needs the same content.
  it->raised = e;
  add_error(std::move(e));
  d.log.push_back(why);
  d.state = true;
}

void VehicleCore::commandStuck(const Command& c, Decisions& d) {
  const std::string what = std::string(detail::command_name(c.kind)) + "()";
  std::vector<ErrorReference> refs = {detail::ref("command", what)};
  // The id sits either on the command itself or inside the action it carries; the command's own id
  // wins.
  const std::string& id = c.actionId.empty() ? c.action.action.actionId : c.actionId;
  if (!id.empty()) refs.push_back(detail::ref("actionId", id));
  if (!progress_.orderId.empty()) refs.push_back(detail::ref("orderId", progress_.orderId));
  const std::string why = "the driver's " + what + " has not returned within " +
                          std::to_string(timeoutFor(c).count()) +
                          " ms: the robot's motion is unknown and the commands behind it wait";
  Error e = because(R::callStuck, std::move(refs), why);
  // An earlier stuck error that this one displaces is removed, so the two do not stand side by
  // side.
  if (const std::optional<Error> before = net_.stick(e)) errors_.remove(*before);
  add_error(std::move(e));
  d.log.push_back(why);
  d.state = true;
}

// A timeout the driver declares for this command wins over the configured one. Zero or less
// switches the supervision off, as await() and watch_drive() show.
std::chrono::milliseconds VehicleCore::timeout_of(Command::Kind k) const {
  const auto it = caps_.commandTimeouts.find(detail::command_name(k));
  return it != caps_.commandTimeouts.end() ? it->second : config_.confirmationTimeout;
}

// The result tells the caller whether an error was withdrawn.
bool VehicleCore::drop_stuck() {
  const std::optional<Error> e = net_.take_stuck();
  if (!e) return false;
  errors_.remove(*e);
  return true;
}

void VehicleCore::watch_drive(std::uint64_t run, Decisions& d) {
  const std::chrono::milliseconds timeout = timeout_of(Command::Kind::drive);
  if (timeout.count() <= 0) return;
  Await* it = net_.watch_of(run);
  if (it == nullptr) {
    d.timers.emplace_back(net_.watch(run), timeout);
    return;
  }
  if (!it->raised) {
    // No timer is added here: the one already running will find heard set and renew itself.
    it->heard = true;
    return;
  }
  errors_.remove(*it->raised);
  it->raised.reset();
  it->heard = false;
  // Raising the error left the entry without a timer, so the same token is armed again.
  d.timers.emplace_back(it->token, timeout);
  d.state = true;
}

std::uint64_t VehicleCore::await(Command::Kind kind, std::uint64_t run, std::string actionId) {
  // Token 0 means that no confirmation is awaited; the command worker arms no deadline for it.
  if (timeout_of(kind).count() <= 0) return 0;
  return net_.await(kind, run, std::move(actionId));
}

void VehicleCore::keep_overdue_errors() {
  for (const Error& e : net_.shown()) errors_.keep(e);
}

// Any report of the run settles its drive and resume confirmations. A pause, a stop and the watch
// on a moving robot need stood, since a robot that still moves has proved none of them.
void VehicleCore::reported(std::uint64_t run, bool stood, Decisions& d) {
  using K = Command::Kind;
  settle(
      [&](const Await& w) {
        return w.run == run && ((w.kind == K::drive && (!w.watch || stood)) || w.kind == K::resume ||
                                (stood && (w.kind == K::pause || w.kind == K::stop)));
      },
      d);
}

}  // namespace mission_adapters::vda5050
