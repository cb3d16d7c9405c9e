#pragma once
// The vehicle's side of VDA 5050 2.0 as a running thing: the protocol rules of
// VehicleCore (vehicle_core.hpp) behind a lock, with the threads that carry their
// decisions out. The base of an order is driven through the library's own manager,
// processor and executor and a Driver.
//
// Road of an order: receive() reads it (shell/inbound.hpp) and the core decides under
// the lock; an accepted base is cut by VDA5050Adapter into missions, which the
// processor submits to the manager; the executor dispatches each mission with its
// run number; the core hands the driver the segment's records; the driver's reports
// (naming the run) go to the core, and once the robot stands at a segment's end and
// its SOFT and HARD actions are over, the core tells the manager (navDone). What goes
// out is written by shell/outbound.hpp while the publish turn is held.

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "mission_adapters/dispatch.hpp"
#include "mission_adapters/event.hpp"
#include "mission_adapters/event_processor.hpp"
#include "mission_adapters/logger.hpp"
#include "mission_adapters/mission_executor.hpp"
#include "mission_adapters/mission_manager.hpp"
#include "mission_adapters/vda5050/codec.hpp"
#include "mission_adapters/vda5050/driver.hpp"
#include "mission_adapters/vda5050/maps.hpp"
#include "mission_adapters/vda5050/messages.hpp"
#include "mission_adapters/vda5050/shell/inbound.hpp"
#include "mission_adapters/vda5050/shell/outbound.hpp"
#include "mission_adapters/vda5050/transport.hpp"
#include "mission_adapters/vda5050/vehicle_core.hpp"

namespace mission_adapters::vda5050 {

// Thread life: the constructor starts nothing; start() attaches the driver and
// starts the processor, the executor, a command worker, a publisher and a watchdog
// (it tells the core when a confirmation it awaits is overdue, or a driver call has
// not returned in time); stop() ends
// the order as a cancel would (failed actions, no node states; the robot is told to
// stop), lets the command worker run what is queued and the publisher send a pending
// state, then ends them and detaches the driver; start() may follow. The destructor
// calls stop(). All threads sleep while nothing happens (the executor wakes when
// its manager counts a change). The driver and the sink must outlive the vehicle.
//
// Two workers, so that a slow sink delays only states: the command worker calls the
// driver and the processor in decision order and never waits for a publish; the
// publisher sends states (only when changed, or when due) and the factsheet. Every
// message goes out through one ordered path: its headerId is taken and the sink
// called by one thread at a time (the publish turn), so each topic's ids leave in
// order. Nothing calls out under the lock. Neither copyable nor movable.
class Vehicle : public DriverReports {
  // vehicle_mutex guards core, commands, wants, next_ticket, serving, running_commands, stopping,
  // map_download_, last_publish, last_visualization, deadlines and in_call; vehicle_cv waits on them.
  // outbound_ (header counters, the last state sent) is used only by the thread holding the publish turn
  // (the ticket being served).
 public:
  Vehicle(VehicleConfig config, Driver& driver, PublishFn publish)
      : driver_(driver),
        publish_(std::move(publish)),
        core(config, driver.capabilities()),
        config_(std::move(config)),
        outbound_(config_),
        processor_(manager_),
        executor_(manager_) {
    open_map_store();
  }
  Vehicle(const Vehicle&) = delete;
  Vehicle& operator=(const Vehicle&) = delete;
  ~Vehicle() override {
    try {
      stop();
    } catch (...) {
      mission_adapters::detail::log_caught("Vehicle: stopping in the destructor");
    }
  }

  // Starts the workers unless running. Not thread-safe against stop(). Does not block.
  void start() {
    if (command_worker_.joinable()) return;
    {
      std::lock_guard<std::mutex> lock(vehicle_mutex);
      stopping = false;
      last_publish = std::chrono::steady_clock::now();
    }
    driver_.attach(this);
    {
      // Readings the driver reported while attaching are the initial state: they go
      // out with connected()'s state, not before the connection message.
      std::lock_guard<std::mutex> lock(vehicle_mutex);
      wants.state = false;
    }
    processor_.start();
    executor_.setDispatchCallback([this](const Dispatch& d) {
      input([&](VehicleCore& c, Decisions& out) { c.dispatched(d.mission.get(), d.run, out); });
    });
    executor_.setWake(MissionExecutor::Wake::on_change);
    executor_.start();
    command_worker_ = std::thread([this] { run_commands(); });
    publisher_ = std::thread([this] { run_publisher(); });
    watchdog_ = std::thread([this] { run_watchdog(); });
  }

  // Ends the order as a cancel would and the workers, after the queued commands have
  // run and a pending state is sent; stops and detaches the driver. Not thread-safe
  // against start(). Blocks.
  void stop() {
    if (!command_worker_.joinable()) return;
    executor_.stop();
    input([](VehicleCore& c, Decisions& d) { c.shutdown(d); });
    {
      std::lock_guard<std::mutex> lock(vehicle_mutex);
      stopping = true;
    }
    vehicle_cv.notify_all();
    command_worker_.join();
    publisher_.join();
    watchdog_.join();
    {
      std::lock_guard<std::mutex> lock(vehicle_mutex);
      deadlines.clear();
      in_call.reset();
    }
    try {
      driver_.stop();
    } catch (...) {
      mission_adapters::detail::log_caught("Vehicle: stopping the driver");
    }
    driver_.attach(nullptr);
    processor_.stop();
    manager_.cancel();  // the processor may have stopped before applying the cancel
  }

  // One inbound message as its transport received it (order or instantActions).
  // Anything unreadable becomes an error in the state. Thread-safe. Does not block
  // beyond the lock.
  void receive(Topic topic, std::string_view payload) {
    deliver(read_inbound(topic, payload, config_.protocol));
  }

  // An already read order / instant actions message; the same rules as receive().
  // Thread-safe. Does not block beyond the lock.
  void receive_order(const Order& order) {
    std::optional<VehicleEvent> event;
    input([&](VehicleCore& c, Decisions& d) { event = apply_order(c, order, d, on_event_ != nullptr); });
    if (event) emit(*event);
  }
  void receive_instant_actions(const InstantActions& message) {
    std::vector<VehicleEvent> events;
    input([&](VehicleCore& c, Decisions& d) {
      events = apply_instant_actions(c, message, d, on_event_ != nullptr);
    });
    for (const VehicleEvent& e : events) emit(e);
  }

  // Where operator events go: an order accepted or rejected, each instant action
  // received, an emergency stop set or lifted. Called on the thread of the input,
  // after the vehicle's lock is released; it must not block for long. Not
  // thread-safe: set before start().
  void setEventHandler(VehicleEventFn handler) { on_event_ = std::move(handler); }

  // A transport's input it could not make into a message (validationError).
  // Thread-safe. Does not block beyond the lock.
  void reportInputError(const std::string& description) { deliver(input_error(description)); }

  // Publishes connection ONLINE now, then (from the publisher) a full state.
  // Thread-safe. Blocks for its publish turn and the sink.
  void connected() {
    publish_message(Topic::connection, [this] { return outbound_.connection(ConnectionState::ONLINE); });
    {
      std::lock_guard<std::mutex> lock(vehicle_mutex);
      wants.state = true;
      wants.forced = true;
    }
    vehicle_cv.notify_all();
  }
  // Publishes connection OFFLINE now. Thread-safe. Blocks for its publish turn and the sink.
  void disconnecting() {
    publish_message(Topic::connection, [this] { return outbound_.connection(ConnectionState::OFFLINE); });
  }
  // A serialised connection message that takes the next connection headerId, for a
  // message someone else sends (a last will). Thread-safe. Blocks for its publish turn.
  std::string connectionMessage(ConnectionState state) {
    const Turn turn(*this);
    return outbound_.connection(state);
  }

  // Publishes the factsheet now. Thread-safe. Blocks for its publish turn and the sink.
  void publishFactsheet() {
    publish_message(Topic::factsheet, [this] {
      Header h = outbound_.header(Topic::factsheet);  // taken even when the factsheet cannot be made
      Factsheet f = factsheet_body();
      f.header = std::move(h);
      return write(f, config_.protocol);
    });
  }

  // What this vehicle supports, with the next factsheet headerId (taken).
  // Thread-safe. Blocks for its publish turn.
  Factsheet factsheet() {
    Factsheet f = factsheet_body();
    const Turn turn(*this);
    f.header = outbound_.header(Topic::factsheet);
    return f;
  }

  // The robot's own emergency stop: ends the order as cancelOrder does, shows eStop
  // MANUAL; the driver is told to stop at once. Thread-safe. Does not block beyond the lock.
  void emergencyStop() {
    bool changed = false;
    input([&](VehicleCore& c, Decisions& d) {
      changed = on_event_ && c.state().safetyState.eStop == EStop::NONE;
      c.emergencyStop(d);
    });
    if (changed) emit(VehicleEvent{VehicleEvent::Kind::emergencyStop, {}, {}, {}, {}, {}});
  }
  // Lifts the emergency stop (eStop NONE); starts nothing: a new order does.
  // Thread-safe. Does not block beyond the lock.
  void clearEmergency() {
    bool changed = false;
    input([&](VehicleCore& c, Decisions& d) {
      changed = on_event_ && c.state().safetyState.eStop != EStop::NONE;
      c.clearEmergency(d);
    });
    if (changed) emit(VehicleEvent{VehicleEvent::Kind::emergencyCleared, {}, {}, {}, {}, {}});
  }

  // DriverReports: each is thread-safe and does not block beyond the lock.
  void nodePassed(std::uint64_t run, std::uint32_t sequenceId) override {
    input([&](VehicleCore& c, Decisions& d) { c.nodePassed(run, sequenceId, d); });
  }
  void actionStatus(std::uint64_t run, const std::string& actionId, ActionStatus status,
                    const std::string& resultDescription) override {
    input([&](VehicleCore& c, Decisions& d) { c.actionStatus(run, actionId, status, resultDescription, d); });
  }
  void arrived(std::uint64_t run) override {
    input([&](VehicleCore& c, Decisions& d) { c.arrived(run, d); });
  }
  void failed(std::uint64_t run, const std::string& description) override {
    input([&](VehicleCore& c, Decisions& d) { c.failed(run, description, d); });
  }
  void standing(std::uint64_t run) override {
    input([&](VehicleCore& c, Decisions& d) { c.standing(run, d); });
  }
  void moving(std::uint64_t run) override {
    input([&](VehicleCore& c, Decisions& d) { c.moving(run, d); });
  }
  void batteryState(const BatteryState& battery) override {
    input([&](VehicleCore& c, Decisions& d) { c.batteryState(battery, d); });
  }
  void position(const AgvPosition& pos, const std::optional<Velocity>& velocity) override {
    input([&](VehicleCore& c, Decisions& d) { c.position(pos, velocity, d); });
  }
  void operatingMode(OperatingMode mode) override {
    input([&](VehicleCore& c, Decisions& d) { c.operatingMode(mode, d); });
  }
  void safetyState(const SafetyState& safety) override {
    input([&](VehicleCore& c, Decisions& d) { c.safetyState(safety, d); });
  }
  void loads(const std::optional<Json>& l) override {
    input([&](VehicleCore& c, Decisions& d) { c.loads(l, d); });
  }
  void information(const std::vector<Information>& info) override {
    input([&](VehicleCore& c, Decisions& d) { c.information(info, d); });
  }
  void raiseError(const Error& e) override {
    input([&](VehicleCore& c, Decisions& d) { c.raiseError(e, d); });
  }
  void clearError(const std::string& type, const std::vector<ErrorReference>& refs) override {
    input([&](VehicleCore& c, Decisions& d) { c.clearError(type, refs, d); });
  }
  void vendorField(const std::string& name, const Json& value) override {
    input([&](VehicleCore& c, Decisions& d) { c.vendorField(name, value, d); });
  }
  void instantActionStatus(const std::string& actionId, ActionStatus status,
                           const std::string& resultDescription) override {
    input(
        [&](VehicleCore& c, Decisions& d) { c.instantActionStatus(actionId, status, resultDescription, d); });
  }

  // ---- maps (2.1) ----

  // Starts the download of a downloadMap action into mapStore(); its steps come back
  // through mapDownloadStep (MapDownloader does both, see vehicle_maps.hpp).
  using MapDownloadFn = std::function<void(const Action& action, const MapActionParameters& parameters)>;

  // Where downloads go; without one (or without a map directory) downloadMap fails.
  // Called from the command worker; it must return at once and stay callable until
  // stop() returned or it is replaced. Thread-safe. Does not block beyond the lock.
  void setMapDownloader(MapDownloadFn start) {
    std::lock_guard<std::mutex> lock(vehicle_mutex);
    map_download_ = std::move(start);
  }

  // A step of a download (RUNNING, FINISHED with the map in mapStore(), FAILED).
  // Thread-safe. Does not block beyond the lock.
  void mapDownloadStep(const Action& action, const MapDecision& step) {
    input([&](VehicleCore& c, Decisions& d) { c.mapDownload(action.actionId, step, d); });
  }

  // The store of the configured map directory; nullptr when none is configured.
  // Thread-safe (the store is).
  MapStore* mapStore() const noexcept { return map_store_.get(); }

  // The state as the next message would carry it (its headerId is 0; nothing is
  // taken). Thread-safe. Does not block beyond the lock.
  State state() const {
    State s;
    {
      std::lock_guard<std::mutex> lock(vehicle_mutex);
      s = core.state();
    }
    s.header.manufacturer = config_.manufacturer;
    s.header.serialNumber = config_.serialNumber;
    s.header.version = version_string(config_.protocol);
    return s;
  }

  // Blocks until the base is done (nothing released left to drive, no drive
  // active, no command queued, every action finished or failed) or the timeout
  // passes; true when done. Thread-safe.
  bool waitBaseDone(std::chrono::milliseconds timeout) {
    std::unique_lock<std::mutex> lock(vehicle_mutex);
    return vehicle_cv.wait_for(lock, timeout,
                               [this] { return commands.empty() && !running_commands && core.baseDone(); });
  }

 private:
  using Lock = std::unique_lock<std::mutex>;

  // Runs one input through the core under the lock and queues its decisions.
  template <typename F>
  void input(F&& f) {
    Decisions d;
    {
      std::lock_guard<std::mutex> lock(vehicle_mutex);
      f(core, d);
      take_locked(d);
    }
    vehicle_cv.notify_all();
    for (const std::string& line : d.log) robot::log_error("Vehicle: " + line);
  }

  // Hands an operator event to the handler; never under the lock, never throws.
  void emit(const VehicleEvent& e) const {
    if (!on_event_) return;
    try {
      on_event_(e);
    } catch (...) {
      mission_adapters::detail::log_caught("Vehicle: the event handler");
    }
  }

  void take_locked(Decisions& d) {
    for (Command& c : d.commands) commands.push_back(std::move(c));
    for (const auto& [token, timeout] : d.timers) add_deadline_locked(timeout, token);
    wants.add(d);
  }

  // Runs one read message through the core, then hands out its operator events.
  void deliver(Inbound in) {
    std::vector<VehicleEvent> events;
    input([&](VehicleCore& c, Decisions& d) {
      events = apply_inbound(c, std::move(in), d, on_event_ != nullptr);
    });
    for (const VehicleEvent& e : events) emit(e);
  }

  Factsheet factsheet_body() const {
    std::lock_guard<std::mutex> lock(vehicle_mutex);
    return core.factsheet();
  }

  // ---- the publish turn: one thread at a time takes header ids and calls the sink ----

  // Turns are served in the order asked for (a ticket each), so a busy publisher never
  // starves connected() or publishFactsheet().
  void take_turn_locked(Lock& lock) {
    const std::uint64_t ticket = next_ticket++;
    vehicle_cv.wait(lock, [this, ticket] { return serving == ticket; });
  }
  void take_turn() {
    Lock lock(vehicle_mutex);
    take_turn_locked(lock);
  }
  void give_turn() {
    {
      std::lock_guard<std::mutex> lock(vehicle_mutex);
      ++serving;
    }
    vehicle_cv.notify_all();
  }

  // Holding the turn: the sink, with exceptions logged.
  void send(Topic t, std::string payload) {
    try {
      publish_(t, std::move(payload));
    } catch (...) {
      mission_adapters::detail::log_caught("Vehicle: publishing a message");
    }
  }

  // Holds the publish turn for its scope, also when what is made under it throws.
  class Turn {
   public:
    explicit Turn(Vehicle& v) : v_(v) { v_.take_turn(); }
    ~Turn() { v_.give_turn(); }
    Turn(const Turn&) = delete;
    Turn& operator=(const Turn&) = delete;

   private:
    Vehicle& v_;
  };

  template <typename Make>
  void publish_message(Topic t, Make make) {
    const Turn turn(*this);
    send(t, make());
  }

  // ---- workers ----

  // Holding the lock: the core hears of `token` once `timeout` from now has passed.
  void add_deadline_locked(std::chrono::milliseconds timeout, std::uint64_t token) {
    if (timeout.count() <= 0) return;
    const auto at = std::chrono::steady_clock::now() + timeout;
    const auto pos = std::upper_bound(deadlines.begin(), deadlines.end(), at,
                                      [](const auto& t, const auto& e) { return t < e.first; });
    deadlines.emplace(pos, at, token);
  }

  // Holding the lock: the next moment the watchdog has something to do, if any.
  std::optional<std::chrono::steady_clock::time_point> next_deadline_locked() const {
    std::optional<std::chrono::steady_clock::time_point> at;
    if (!deadlines.empty()) at = deadlines.front().first;
    if (in_call && !in_call->stuck && (!at || in_call->deadline < *at)) at = in_call->deadline;
    return at;
  }

  // Command worker: calls the driver and the processor in decision order. A command
  // that throws goes back to the core as failed.
  void run_commands() {
    Lock lock(vehicle_mutex);
    while (true) {
      vehicle_cv.wait(lock, [this] { return stopping || !commands.empty(); });
      if (commands.empty()) return;  // stopping, and everything ran
      std::deque<Command> batch;
      batch.swap(commands);
      running_commands = true;
      lock.unlock();
      for (Command& c : batch) {
        if (c.toDriver()) {
          // Timed from the hand-over, also while the call runs: a command queued behind
          // a slow one is not overdue early, and one that blocks is seen blocking.
          std::lock_guard<std::mutex> hold(vehicle_mutex);
          const std::chrono::milliseconds timeout = core.timeoutFor(c);
          if (c.confirm != 0) add_deadline_locked(timeout, c.confirm);
          if (timeout.count() > 0) {
            Command named;  // what the error names, without the segment
            named.kind = c.kind;
            named.actionId = c.actionId;
            named.action.action.actionId = c.action.action.actionId;
            in_call = InCall{std::chrono::steady_clock::now() + timeout, std::move(named), false};
          }
        }
        vehicle_cv.notify_all();
        std::optional<std::string> failure;
        try {
          run_command(c);
        } catch (const std::exception& e) {
          failure = e.what();
        } catch (...) {
          failure = "unknown exception";
        }
        bool was_stuck = false;
        {
          std::lock_guard<std::mutex> hold(vehicle_mutex);
          was_stuck = in_call && in_call->stuck;
          in_call.reset();
        }
        if (was_stuck) input([&](VehicleCore& core_, Decisions& d) { core_.commandReturned(c, d); });
        if (failure) {
          robot::log_error("Vehicle: a command to the driver or the processor failed: " + *failure);
          input([&](VehicleCore& core_, Decisions& d) { core_.commandFailed(c, *failure, d); });
        } else if (!c.actionId.empty() && c.toDriver() && c.kind != Command::Kind::stopAction) {
          input([&](VehicleCore& core_, Decisions& d) { core_.commandDone(c, d); });
        }
      }
      batch.clear();
      lock.lock();
      running_commands = false;
      vehicle_cv.notify_all();  // waitBaseDone's predicate may hold now
    }
  }

  // Watchdog: feeds the core each confirmation deadline that passed (the queue is in
  // deadline order), and a driver call still running past its timeout, at once.
  void run_watchdog() {
    Lock lock(vehicle_mutex);
    while (!stopping) {
      const auto at = next_deadline_locked();
      if (!at) {
        vehicle_cv.wait(lock, [this] { return stopping || next_deadline_locked().has_value(); });
        continue;
      }
      // Woken early by stopping, or by something due before `at`.
      vehicle_cv.wait_until(lock, *at, [&] {
        const auto next = next_deadline_locked();
        return stopping || (next && *next < *at);
      });
      if (stopping) return;
      const auto now = std::chrono::steady_clock::now();
      std::vector<std::uint64_t> due;
      while (!deadlines.empty() && deadlines.front().first <= now) {
        due.push_back(deadlines.front().second);
        deadlines.pop_front();
      }
      std::optional<Command> stuck;
      if (in_call && !in_call->stuck && in_call->deadline <= now) {
        in_call->stuck = true;
        stuck = in_call->command;
      }
      lock.unlock();
      if (stuck) input([&](VehicleCore& c, Decisions& d) { c.commandStuck(*stuck, d); });
      for (const std::uint64_t token : due) input([&](VehicleCore& c, Decisions& d) { c.overdue(token, d); });
      lock.lock();
    }
  }

  void run_command(const Command& c) {
    using K = Command::Kind;
    switch (c.kind) {
      case K::drive: driver_.drive(c.segment); break;
      case K::pause: driver_.pause(); break;
      case K::resume: driver_.resume(); break;
      case K::stop: driver_.stop(); break;
      case K::startAction: driver_.startAction(c.run, c.action); break;
      case K::stopAction: driver_.stopAction(c.run, c.actionId); break;
      case K::submit:
        processor_.pushEvent(Event{EventType::SUBMIT_MISSIONS, PRIORITY_MISSION, c.missions});
        break;
      case K::holdPlan: processor_.pauseEvent(); break;
      case K::releasePlan: processor_.resumeEvent(); break;
      case K::cancelPlan: processor_.cancelEvent(); break;
      case K::emergencyPlan: processor_.emergencyEvent(); break;
      case K::clearEmergencyPlan: processor_.clearEmergencyEvent(); break;
      case K::navDone: processor_.navDoneEvent(c.run); break;
      case K::navFailed: processor_.navFailedEvent(c.run); break;
      case K::instantAction: driver_.instantAction(c.action.action); break;
      case K::logReport: {
        std::string reason;
        for (const ActionParameter& p : c.action.action.actionParameters)
          if (p.key == "reason" && p.value.is_string()) reason = p.value.get<std::string>();
        const std::string stored = config_.logReport(reason);
        const std::string& id = c.action.action.actionId;
        input([&](VehicleCore& core_, Decisions& d) {
          core_.instantActionStatus(id, ActionStatus::FINISHED, stored, d);
        });
        break;
      }
      case K::downloadMap:
      case K::storeMaps:
      case K::deleteMap: run_map_command(c); break;
    }
  }

  // ---- maps ----

  void open_map_store() {
    if (config_.mapDir.empty()) return;
    map_store_ = std::make_unique<MapStore>(config_.mapDir);  // throws MapStoreError
    Decisions d;
    core.mapsLoaded(map_store_->maps(), d);
  }

  // Throws when the store or the downloader cannot do it; the core then fails the action.
  void run_map_command(const Command& c) {
    using K = Command::Kind;
    std::string error;
    if (c.kind == K::downloadMap) {
      MapDownloadFn start;
      {
        std::lock_guard<std::mutex> lock(vehicle_mutex);
        start = map_download_;
      }
      // Not a fault of the vehicle: the action fails with its error, nothing is logged.
      const char* missing = !map_store_ ? "no map directory is configured"
                            : !start    ? "no map downloader is attached"
                                        : nullptr;
      if (missing != nullptr) {
        input([&](VehicleCore& core_, Decisions& d) { core_.commandFailed(c, missing, d); });
        return;
      }
      start(c.action.action, c.mapParameters);
      return;
    }
    if (!map_store_) return;  // the list lives in the core only
    const bool ok = c.kind == K::storeMaps
                        ? map_store_->set_statuses(c.maps, error)
                        : map_store_->remove(c.mapParameters.mapId, c.mapParameters.mapVersion, error);
    if (ok) return;
    const std::vector<Map> stored = map_store_->maps();
    input([&](VehicleCore& core_, Decisions& d) { core_.mapsLoaded(stored, d); });
    throw std::runtime_error(error);
  }

  // Publisher: the factsheet when asked, a state when changed, forced or due. A state
  // equal to the last one sent (apart from its header) is not sent, unless due.
  void run_publisher() {
    Lock lock(vehicle_mutex);
    while (true) {
      const auto due = last_publish + config_.stateInterval;
      const bool vis_on = config_.visualizationInterval.count() > 0;
      const auto vis_due = last_visualization + config_.visualizationInterval;
      vehicle_cv.wait_until(lock, vis_on ? std::min(due, vis_due) : due,
                            [this] { return stopping || wants.any(); });
      const auto now = std::chrono::steady_clock::now();
      const bool periodic = now >= due;
      const bool vis_now = vis_on && now >= vis_due;
      if (!wants.any() && !periodic && !vis_now) {
        if (stopping) return;
        continue;
      }
      take_turn_locked(lock);
      PublishWants w = wants.take();
      w.state = w.state || periodic;
      w.forced = w.forced || periodic;
      PublishSnapshot snapshot = publish_snapshot(core, w, vis_now);
      if (w.state) last_publish = std::chrono::steady_clock::now();
      if (vis_now) last_visualization = now;
      lock.unlock();
      for (OutboundMessage& m : outbound_.messages(std::move(snapshot))) send(m.topic, std::move(m.payload));
      lock.lock();
      ++serving;
      vehicle_cv.notify_all();
    }
  }

  Driver& driver_;
  const PublishFn publish_;
  mutable std::mutex vehicle_mutex;
  std::condition_variable vehicle_cv;
  VehicleCore core;
  const VehicleConfig config_;
  Outbound outbound_;  // used by the publish turn's holder only
  std::deque<Command> commands;
  bool running_commands = false;
  PublishWants wants;
  std::uint64_t next_ticket = 0;  // publish turns handed out
  std::uint64_t serving = 0;      // the turn that may publish now
  bool stopping = false;
  std::chrono::steady_clock::time_point last_publish{};
  std::chrono::steady_clock::time_point last_visualization{};
  std::unique_ptr<MapStore> map_store_;  // set in the constructor, then unchanged
  MapDownloadFn map_download_;
  MissionManager manager_;
  EventProcessor processor_;
  MissionExecutor executor_;
  std::thread command_worker_;
  std::thread publisher_;
  std::thread watchdog_;
  std::deque<std::pair<std::chrono::steady_clock::time_point, std::uint64_t>> deadlines;  // Command::confirm
  // The driver call under way, if timed: when it is overdue, what it is, and whether
  // the core was told (commandStuck).
  struct InCall {
    std::chrono::steady_clock::time_point deadline;
    Command command;
    bool stuck = false;
  };
  std::optional<InCall> in_call;
  VehicleEventFn on_event_;  // set before start(), read-only afterwards
};

}  // namespace mission_adapters::vda5050
