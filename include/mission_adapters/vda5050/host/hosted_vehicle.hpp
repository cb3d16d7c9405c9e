#pragma once
// A hosted vehicle: the core, the inline plan, the simulated robot, inbound and
// outbound in one object with no thread, lock or clock of its own. Time comes in with
// every input; poll_timeout() says when it next needs handle_timeout(); what it sends
// waits in a buffer the caller takes (take_outgoing()). An event-loop host runs many
// on one thread and one timer structure.
//
// It times its own deadlines in the core's timer table (core/timers.hpp): the periodic
// state (VehicleConfig::stateInterval), the visualization
// (VehicleConfig::visualizationInterval, off at 0), each confirmation the core awaits
// (Command::confirm and Decisions::timers, after VehicleCore::timeoutFor); and the
// robot's next deadline. Everything due is done at its own instant, in the
// order it falls due, and each instant's states go out as one message, so one late
// call sends what punctual calls would; with coalesce_states() (the fleet host) one
// call's states go out as one. The simulated robot's calls return at once,
// so no driver call is ever stuck (commandStuck is never needed).

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "mission_adapters/logger.hpp"
#include "mission_adapters/vda5050/core/timers.hpp"
#include "mission_adapters/vda5050/driver.hpp"
#include "mission_adapters/vda5050/messages.hpp"
#include "mission_adapters/vda5050/shell/inbound.hpp"
#include "mission_adapters/vda5050/shell/inline_plan.hpp"
#include "mission_adapters/vda5050/shell/outbound.hpp"
#include "mission_adapters/vda5050/sim_robot.hpp"
#include "mission_adapters/vda5050/transport.hpp"
#include "mission_adapters/vda5050/vehicle_core.hpp"

namespace mission_adapters::vda5050 {

namespace detail {

// The core hears one report of the simulated robot.
inline void report_to_core(VehicleCore& core, const SimReport& report, Decisions& d) {
  struct Call {
    VehicleCore& c;
    Decisions& d;
    void operator()(const sim::NodePassed& r) const { c.nodePassed(r.run, r.sequenceId, d); }
    void operator()(const sim::ActionStatusChanged& r) const {
      c.actionStatus(r.run, r.actionId, r.status, r.resultDescription, d);
    }
    void operator()(const sim::Arrived& r) const { c.arrived(r.run, d); }
    void operator()(const sim::Failed& r) const { c.failed(r.run, r.description, d); }
    void operator()(const sim::Standing& r) const { c.standing(r.run, d); }
    void operator()(const sim::Moving& r) const { c.moving(r.run, d); }
    void operator()(const sim::Battery& r) const { c.batteryState(r.battery, d); }
    void operator()(const sim::Position& r) const { c.position(r.position, r.velocity, d); }
  };
  std::visit(Call{core, d}, report);
}

// The `reason` parameter of a logReport action ("" when none).
inline std::string log_reason(const Action& a) {
  for (const ActionParameter& p : a.actionParameters)
    if (p.key == "reason" && p.value.is_string()) return p.value.get<std::string>();
  return "";
}

}  // namespace detail

// Not thread-safe: every method is called from one thread at a time (the host's loop
// thread that owns it). Nothing blocks, nothing calls out but VehicleConfig::logReport
// and the log. Instants before the latest one seen count as that one. Neither copyable
// nor movable (the plan is not).
class HostedVehicle {
 public:
  using Clock = std::chrono::steady_clock;
  using TimePoint = Clock::time_point;

  // The vehicle at `now`, its robot standing with the readings it reports first (they
  // go out with connected()'s state). Without a map store: downloadMap fails, the map
  // list lives in the core only. Throws FactsheetError for a bad site file. Not
  // thread-safe: any thread, before the owner's thread takes it over.
  HostedVehicle(VehicleConfig config, SimulatedTiming timing, const DriverCapabilities& caps, TimePoint now,
                Outbound::StampFn stamp = {})
      : core_(config, caps),
        config_(std::move(config)),
        outbound_(config_, std::move(stamp)),
        robot_(timing, caps),
        now_(now) {
    timers_.set(Timer::state, now + config_.stateInterval);
    // The first visualization goes at once (at the clock's epoch plus one interval).
    if (config_.visualizationInterval.count() > 0)
      timers_.set(Timer::visualization, TimePoint{} + config_.visualizationInterval);
    robot_.report_readings(now);
    Decisions d;
    settle(d);
    wants_ = PublishWants{};  // the readings are the initial state
  }
  HostedVehicle(const HostedVehicle&) = delete;
  HostedVehicle& operator=(const HostedVehicle&) = delete;

  // ---- inputs ----

  // One inbound message (order or instantActions); anything unreadable becomes an
  // error in the state. Not thread-safe: the owner's thread only.
  void handle_message(Topic topic, std::string_view payload, TimePoint now) {
    handle_inbound(read_inbound(topic, payload, config_.protocol), now);
  }

  // An already read message, or an input error (input_error()). Not thread-safe: the
  // owner's thread only.
  void handle_inbound(Inbound in, TimePoint now) {
    input(now, [&](Decisions& d) {
      for (VehicleEvent& e : apply_inbound(core_, std::move(in), d, events_on_))
        events_.push_back(std::move(e));
    });
  }

  // Does everything due up to `now`. Not thread-safe: the owner's thread only.
  void handle_timeout(TimePoint now) {
    run_due(now);
    publish();
  }

  // The earliest instant handle_timeout() has something to do, or nullopt while only
  // an input can change anything. Not thread-safe: the owner's thread only.
  std::optional<TimePoint> poll_timeout() const { return next_event(); }

  // Connection ONLINE (HIBERNATING while hibernating), then a full state. Not
  // thread-safe: the owner's thread only.
  void connected(TimePoint now) {
    run_due(now);
    out_.push_back({Topic::connection, outbound_.connection(outbound_.announced())});
    wants_.state = true;
    wants_.forced = true;
    publish();
  }
  // The factsheet, as a link publishes it (retained) after each connect. Not
  // thread-safe: the owner's thread only.
  void publish_factsheet(TimePoint now) {
    input(now, [](Decisions& d) { d.factsheet = true; });
  }
  // Connection OFFLINE, unless a shutdown said it. Not thread-safe: the owner's thread only.
  void disconnecting(TimePoint now) {
    run_due(now);
    publish();
    if (!outbound_.closed())
      out_.push_back({Topic::connection, outbound_.connection(ConnectionState::OFFLINE)});
  }
  // A connection message with the next connection headerId, for a last will that a
  // transport sends. Not thread-safe: the owner's thread only.
  std::string connection_message(ConnectionState state) { return outbound_.connection(state); }

  // The maps the vehicle holds, as a map store reports them at start (a site's
  // ENABLED map, say), before connected(): nothing is sent, connected()'s state
  // carries them. Not thread-safe: the owner's thread only.
  void load_maps(std::vector<Map> maps, TimePoint now) {
    run_due(now);
    Decisions d;
    core_.mapsLoaded(std::move(maps), d);
    settle(d);
    wants_ = PublishWants{};
  }

  // The robot's own emergency stop, and its lifting. Not thread-safe: the owner's thread only.
  void emergency_stop(TimePoint now) {
    input(now, [&](Decisions& d) {
      if (events_on_ && core_.state().safetyState.eStop == EStop::NONE)
        events_.push_back(VehicleEvent{VehicleEvent::Kind::emergencyStop, {}, {}, {}, {}, {}});
      core_.emergencyStop(d);
    });
  }
  void clear_emergency(TimePoint now) {
    input(now, [&](Decisions& d) {
      if (events_on_ && core_.state().safetyState.eStop != EStop::NONE)
        events_.push_back(VehicleEvent{VehicleEvent::Kind::emergencyCleared, {}, {}, {}, {}, {}});
      core_.clearEmergency(d);
    });
  }

  // The order ends as a cancel would, at once; the robot stops and forgets its drive
  // and actions; a pending state goes out. Not thread-safe: the owner's thread only.
  void shutdown(TimePoint now) {
    input(now, [&](Decisions& d) { core_.shutdown(d); });
    robot_.stop(now_);
    robot_.reset();
    timers_.clear_confirmations();
  }

  // ---- outputs ----

  // The messages made so far, oldest first; none are left. Not thread-safe: the
  // owner's thread only.
  std::vector<OutboundMessage> take_outgoing() { return std::exchange(out_, {}); }
  // Whether operator events are kept for take_events() (off at first: a host that never
  // takes them keeps none). Not thread-safe: the owner's thread only.
  void want_events(bool on) noexcept { events_on_ = on; }
  // The operator's events kept so far (orders accepted or rejected, instant actions,
  // the emergency stop set or lifted); none are left. Not thread-safe: the owner's thread only.
  std::vector<VehicleEvent> take_events() { return std::exchange(events_, {}); }
  // A shutdown asked to disconnect once the messages taken so far went out (its
  // OFFLINE among them); true once. Not thread-safe: the owner's thread only.
  bool take_disconnect() noexcept { return std::exchange(disconnect_, false); }

  // How states leave (off at first: each instant's states as one message, and a new
  // reading like any other change). On: everything one call does goes out as one
  // state (the last instant's), and a reading alone (the robot's position, its
  // charge while `charging` stays) sends none: it goes with the next state, an
  // event's or the periodic one, or with the visualization's instant; the standard
  // names neither as an event for a state. Header ids stay consecutive: a state
  // never sent takes none. Not thread-safe: the owner's thread only.
  void coalesce_states(bool on) noexcept { coalesce_ = on; }

  // ---- what it is doing (read-only) ----

  // Nothing released left to drive, no drive active, every action over. Not thread-safe.
  bool base_done() const { return core_.baseDone(); }
  // Not thread-safe: the owner's thread only.
  const VehicleCore& core() const noexcept { return core_; }
  // The robot, e.g. to fail its next drive. Not
  // thread-safe: the owner's thread only.
  SimRobot& robot() noexcept { return robot_; }

 private:
  // Everything due before `now`, then input `f` at `now`, then its messages.
  template <typename F>
  void input(TimePoint now, F&& f) {
    run_due(now);
    Decisions d;
    f(d);
    settle(d);
    publish();
  }

  // The earliest robot deadline or table deadline.
  std::optional<TimePoint> next_event() const {
    std::optional<TimePoint> at = robot_.next_deadline();
    const std::optional<TimePoint> t = timers_.poll_timeout();
    if (t && (!at || *t < *at)) at = t;
    return at;
  }

  // Each robot and table deadline up to `now`, at its own instant, with that instant's
  // messages; then the clock is at `now`.
  void run_due(TimePoint now) {
    while (const auto at = next_event()) {
      if (*at > now) break;
      now_ = std::max(now_, *at);
      Decisions d;
      robot_.advance(now_);
      const TimersFired fired = timers_.handle_timeout(now_);
      for (const std::uint64_t token : fired.overdue) core_.overdue(token, d);
      settle(d);
      if (coalesce_) {
        // One call's states go out as one, at its end (publish() takes what fired).
        fired_state_ = fired_state_ || fired.state;
        fired_vis_ = fired_vis_ || fired.visualization;
      } else {
        publish(fired.state, fired.visualization);
      }
    }
    now_ = std::max(now_, now);
  }

  // Runs `d`'s commands and the robot's reports they lead to until nothing is left;
  // the wants, timers and log lines are kept.
  void settle(Decisions& d) {
    std::vector<SimReport> reports;
    while (true) {
      plan_.drain(core_, d, [this](const Command& c, Decisions& more) { run(c, more); });
      take(d);
      robot_.take_reports(reports);
      if (reports.empty()) return;
      d = Decisions{};
      for (const SimReport& r : reports) {
        const bool wanted = d.state;
        const bool reading = reading_only(r);
        detail::report_to_core(core_, r, d);
        if (coalesce_ && !wanted && d.state && reading) {
          d.state = false;
          reading_waits_ = true;
        }
      }
      reports.clear();
    }
  }

  // A position, or a charge with `charging` as last reported: no event for a state.
  bool reading_only(const SimReport& r) {
    if (std::holds_alternative<sim::Position>(r)) return true;
    const auto* b = std::get_if<sim::Battery>(&r);
    if (b == nullptr) return false;
    const bool same = charging_ && *charging_ == b->battery.charging;
    charging_ = b->battery.charging;
    return same;
  }

  void take(Decisions& d) {
    for (const auto& [token, timeout] : d.timers) time_confirmation(token, timeout);
    wants_.add(d);
    for (const std::string& line : d.log) robot::log_error("Vehicle: " + line);
    d = Decisions{};
  }

  void time_confirmation(std::uint64_t token, std::chrono::milliseconds timeout) {
    timers_.await(token, now_, timeout);
  }

  // One command for the robot or the shell, at the current instant.
  void run(const Command& c, Decisions& more) {
    using K = Command::Kind;
    if (c.toDriver() && c.confirm != 0) time_confirmation(c.confirm, core_.timeoutFor(c));
    switch (c.kind) {
      case K::drive: robot_.drive(c.segment, now_); break;
      case K::pause: robot_.pause(now_); break;
      case K::resume: robot_.resume(now_); break;
      case K::stop: robot_.stop(now_); break;
      case K::startAction: robot_.start_action(c.run, c.action, now_); break;
      case K::stopAction: robot_.stop_action(c.run, c.actionId, now_); break;
      case K::pauseAction: robot_.pause_action(c.run, c.actionId, now_); break;
      case K::resumeAction: robot_.resume_action(c.run, c.actionId, now_); break;
      case K::instantAction: robot_.instant_action(c.action.action, now_); break;
      case K::logReport: {
        const std::string stored = config_.logReport(detail::log_reason(c.action.action));
        core_.instantActionStatus(c.action.action.actionId, ActionStatus::FINISHED, stored, more);
        break;
      }
      // No map store: as the threaded Vehicle without a map directory.
      case K::downloadMap: core_.commandFailed(c, "no map directory is configured", more); break;
      default: break;  // storeMaps, deleteMap: the list lives in the core only
    }
  }

  // Sends what is wanted, and the periodic state and visualization when they fired at
  // now_. The periodic state is due one interval after the last state sent (a wanted
  // state equal to the last one is not sent and moves nothing), or after the one that
  // fired, also if it could not be written.
  void publish(bool periodic = false, bool vis = false) {
    periodic = std::exchange(fired_state_, false) || periodic;
    vis = std::exchange(fired_vis_, false) || vis;
    if (!wants_.any() && !periodic && !vis) return;
    PublishWants w = wants_.take();
    w.state = w.state || periodic || (vis && reading_waits_);
    w.forced = w.forced || periodic;
    if (vis) timers_.set(Timer::visualization, now_ + config_.visualizationInterval);
    if (w.state) reading_waits_ = false;
    bool sent = false;
    for (OutboundMessage& m : outbound_.messages(publish_snapshot(core_, w, vis))) {
      sent = sent || m.topic == Topic::state;
      out_.push_back(std::move(m));
    }
    if (sent || periodic) timers_.set(Timer::state, now_ + config_.stateInterval);
    disconnect_ = outbound_.take_disconnect() || disconnect_;
  }

  VehicleCore core_;
  const VehicleConfig config_;
  Outbound outbound_;
  InlinePlan plan_;
  SimRobot robot_;
  TimePoint now_;
  Timers timers_;  // the periodic state, the visualization, the confirmations
  PublishWants wants_;
  std::vector<OutboundMessage> out_;
  std::vector<VehicleEvent> events_;
  bool events_on_ = false;
  bool disconnect_ = false;  // a shutdown's disconnect, not taken yet
  bool coalesce_ = false;
  bool reading_waits_ = false;    // a reading not yet in a state sent (coalesce_ only)
  std::optional<bool> charging_;  // `charging` of the last battery report
  bool fired_state_ = false;      // the periodic state fired during a coalesced call
  bool fired_vis_ = false;        // the visualization, likewise
};

}  // namespace mission_adapters::vda5050
