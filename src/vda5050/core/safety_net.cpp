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

void VehicleCore::overdue(std::uint64_t token, Decisions& d) {
  const auto it =
      std::find_if(awaits_.begin(), awaits_.end(), [&](const Await& w) { return w.token == token; });
  if (it == awaits_.end() || it->raised) return;
  using K = Command::Kind;
  const std::chrono::milliseconds timeout = timeout_of(it->kind);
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
  if (!orderId_.empty()) refs.push_back(detail::ref("orderId", orderId_));
  const std::string within = " within " + std::to_string(timeout.count()) + " ms";
  const std::string why = it->watch ? "the driver reported nothing of the moving robot after " + what +
                                          within + ": the robot's motion is unknown"
                                    : "the driver did not confirm " + what +
                                          (it->actionId.empty() ? "" : " of '" + it->actionId + "'") +
                                          within + (motion ? ": the robot's motion is unknown" : "");
  Error e = because(motion ? R::motionUnconfirmed : R::actionUnconfirmed, std::move(refs), why);
  it->raised = e;
  add_error(std::move(e));
  d.log.push_back(why);
  d.state = true;
}

void VehicleCore::commandStuck(const Command& c, Decisions& d) {
  const std::string what = std::string(detail::command_name(c.kind)) + "()";
  std::vector<ErrorReference> refs = {detail::ref("command", what)};
  const std::string& id = c.actionId.empty() ? c.action.action.actionId : c.actionId;
  if (!id.empty()) refs.push_back(detail::ref("actionId", id));
  if (!orderId_.empty()) refs.push_back(detail::ref("orderId", orderId_));
  const std::string why = "the driver's " + what + " has not returned within " +
                          std::to_string(timeoutFor(c).count()) +
                          " ms: the robot's motion is unknown and the commands behind it wait";
  drop_stuck();
  stuck_ = because(R::callStuck, std::move(refs), why);
  add_error(*stuck_);
  d.log.push_back(why);
  d.state = true;
}

std::chrono::milliseconds VehicleCore::timeout_of(Command::Kind k) const {
  const auto it = caps_.commandTimeouts.find(detail::command_name(k));
  return it != caps_.commandTimeouts.end() ? it->second : config_.confirmationTimeout;
}

bool VehicleCore::drop_stuck() {
  if (!stuck_) return false;
  errors_.remove(*stuck_);
  stuck_.reset();
  return true;
}

void VehicleCore::watch_drive(std::uint64_t run, Decisions& d) {
  const std::chrono::milliseconds timeout = timeout_of(Command::Kind::drive);
  if (timeout.count() <= 0) return;
  const auto it =
      std::find_if(awaits_.begin(), awaits_.end(), [&](const Await& w) { return w.watch && w.run == run; });
  if (it == awaits_.end()) {
    Await w{++next_token_, Command::Kind::drive, run, "", std::nullopt};
    w.watch = true;
    awaits_.push_back(w);
    d.timers.emplace_back(w.token, timeout);
    return;
  }
  if (!it->raised) {
    it->heard = true;
    return;
  }
  errors_.remove(*it->raised);
  it->raised.reset();
  it->heard = false;
  d.timers.emplace_back(it->token, timeout);
  d.state = true;
}

std::uint64_t VehicleCore::await(Command::Kind kind, std::uint64_t run, std::string actionId) {
  if (timeout_of(kind).count() <= 0) return 0;
  awaits_.push_back(Await{++next_token_, kind, run, std::move(actionId), std::nullopt});
  return next_token_;
}

void VehicleCore::keep_overdue_errors() {
  for (const Await& w : awaits_)
    if (w.raised) errors_.keep(*w.raised);
  if (stuck_) errors_.keep(*stuck_);
}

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
