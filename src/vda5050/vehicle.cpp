// Vehicle's member definitions, compiled once into mission_adapters_vda5050; the
// contracts (threads, which lock guards what) are with the declarations in vehicle.hpp.

#include "mission_adapters/vda5050/vehicle.hpp"

#include <system_error>

namespace mission_adapters::vda5050 {

// Puts threads, locks and publishing around VehicleCore, which makes the decisions. Orders,
// instant actions and driver reports enter through input(), and the resulting Decisions become
// queued commands, timers and publish wants. The command worker carries commands to the driver and
// the processor, and the publisher sends messages and fires the timers. vehicle_mutex guards the
// shared state but is not held during driver calls or sending, while a numbered turn keeps
// messages in order. start() brings the parts up and stop() takes them down in a fixed sequence.
Vehicle::Vehicle(VehicleConfig config, Driver& driver, PublishFn publish)
    : driver_(driver),
      publish_(std::move(publish)),
      core(config, driver.capabilities()),
      config_(std::move(config)),
      outbound_(config_),
      processor_(manager_),
      executor_(manager_) {
  open_map_store();
}

Vehicle::~Vehicle() {
  // An exception that left a destructor would end the process, so it is logged here.
  try {
    stop();
  } catch (...) {
    mission_adapters::detail::log_caught("Vehicle: stopping in the destructor");
  }
}

void Vehicle::start() {
  // The command worker marks a running vehicle, so a second start() does nothing; stop() uses the
  // same mark.
  if (command_worker_.joinable()) return;
  {
    std::lock_guard<std::mutex> lock(vehicle_mutex);
    // Reset here so that a vehicle can be started again after stop().
    stopping = false;
    const auto now = std::chrono::steady_clock::now();
    timers_.set(Timer::state, now + config_.stateInterval);
    // The first visualization goes at once.
    if (config_.visualizationInterval.count() > 0 && !timers_.get(Timer::visualization))
      timers_.set(Timer::visualization, now);
  }
  try {
    // Called without vehicle_mutex, because attaching can wait until the driver's first reports
    // have been taken in, as SimulatedDriver does. Commands these reports cause stay queued until
    // the worker starts.
    driver_.attach(this);
    {
      // Readings the driver reported while attaching are the initial state: they go
      // out with connected()'s state, not before the connection message.
      std::lock_guard<std::mutex> lock(vehicle_mutex);
      wants.state = false;
    }
    processor_.start();
    // Set before the executor starts, so that no dispatch can go by without reaching the core.
    executor_.setDispatchCallback([this](const Dispatch& d) {
      input([&](VehicleCore& c, Decisions& out) { c.dispatched(d.mission.get(), d.run, out); });
    });
    executor_.setWake(MissionExecutor::Wake::on_change);
    executor_.start();
    command_worker_ =
        std::thread([this] { guarded("Vehicle: the command worker", [this] { run_commands(); }); });
    publisher_ = std::thread([this] { guarded("Vehicle: the publisher", [this] { run_publisher(); }); });
  } catch (const std::system_error& e) {
    // Thread creation may fail after other parts are already running. They are taken down before
    // the exception leaves, because destroying a std::thread that is still joinable ends the
    // process.
    abandon_start();
    throw std::system_error(e.code(), "the vehicle cannot start its threads");
  } catch (...) {
    abandon_start();
    throw;
  }
}

// Works from whatever point start() had reached: the joinable checks skip threads that were never
// created.
void Vehicle::abandon_start() noexcept {
  {
    std::lock_guard<std::mutex> lock(vehicle_mutex);
    stopping = true;
  }
  vehicle_cv.notify_all();
  if (command_worker_.joinable()) command_worker_.join();
  if (publisher_.joinable()) publisher_.join();
  executor_.stop();
  processor_.stop();
  try {
    driver_.attach(nullptr);
  } catch (...) {
    mission_adapters::detail::log_caught("Vehicle: detaching the driver after a failed start");
  }
}

void Vehicle::guarded(const char* what, const std::function<void()>& body) noexcept {
  // A worker that throws (out of memory, say) is logged and runs again after a pause,
  // unless the vehicle is stopping; its locks were scoped, the publish turn given back.
  while (true) {
    try {
      body();
      return;
    } catch (...) {
      mission_adapters::detail::log_caught(what);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    // Checked only after the pause, so a stop during those 10 ms ends the worker instead of
    // running the body again.
    std::lock_guard<std::mutex> lock(vehicle_mutex);
    if (stopping) return;
  }
}

// Goes from the source of work to its end: no new dispatches, then the core's last decisions, then
// the workers, then the driver and the processor. The driver is detached only after both threads
// have ended, so neither can still call it.
void Vehicle::stop() {
  if (!command_worker_.joinable()) return;
  executor_.stop();
  // Must come before stopping is set. The command worker leaves as soon as it sees stopping with
  // an empty queue, so commands queued afterwards would not run.
  input([](VehicleCore& c, Decisions& d) { c.shutdown(d); });
  {
    std::lock_guard<std::mutex> lock(vehicle_mutex);
    stopping = true;
  }
  vehicle_cv.notify_all();
  command_worker_.join();
  if (publisher_.joinable()) publisher_.join();
  {
    std::lock_guard<std::mutex> lock(vehicle_mutex);
    // Both threads are gone, so old deadlines are dropped here; otherwise they would fire after a
    // restart.
    timers_.clear_confirmations();
    timers_.stop(Timer::call);
    in_call.reset();
  }
  try {
    // A failure is only logged, so that the detach and the steps behind it still happen.
    driver_.stop();
  } catch (...) {
    mission_adapters::detail::log_caught("Vehicle: stopping the driver");
  }
  driver_.attach(nullptr);
  processor_.stop();
  manager_.cancel();  // the processor may have stopped before applying the cancel
}

void Vehicle::receive_order(const Order& order) {
  std::optional<VehicleEvent> event;
  // The event is only built in here and emitted after input() returns, so the handler runs outside
  // the core's update. Without a handler, apply_order is told that no event is needed.
  input([&](VehicleCore& c, Decisions& d) { event = apply_order(c, order, d, on_event_ != nullptr); });
  if (event) emit(*event);
}

void Vehicle::receive_instant_actions(const InstantActions& message) {
  std::vector<VehicleEvent> events;
  input([&](VehicleCore& c, Decisions& d) {
    events = apply_instant_actions(c, message, d, on_event_ != nullptr);
  });
  for (const VehicleEvent& e : events) emit(e);
}

void Vehicle::connected() {
  // The connection message is published before a state is asked for, so the state follows it.
  publish_message(Topic::connection, [this] { return outbound_.connection(outbound_.announced()); });
  {
    std::lock_guard<std::mutex> lock(vehicle_mutex);
    wants.state = true;
    // Makes the state go out even if it equals the last one sent; the periodic state uses the same
    // mark.
    wants.forced = true;
  }
  vehicle_cv.notify_all();
}

void Vehicle::disconnecting() {
  // One turn covers both the check and the send, so no other message can slip in between them.
  const Turn turn(*this);
  if (!outbound_.closed()) send(Topic::connection, outbound_.connection(ConnectionState::OFFLINE));
}

std::string Vehicle::connectionMessage(ConnectionState state) {
  const Turn turn(*this);
  return outbound_.connection(state);
}

void Vehicle::publishFactsheet() {
  publish_message(Topic::factsheet, [this] {
    Header h = outbound_.header(Topic::factsheet);  // taken even when the factsheet cannot be made
    Factsheet f = factsheet_body();
    f.header = std::move(h);
    return write(f, config_.protocol);
  });
}

Factsheet Vehicle::factsheet() {
  // Made before the turn is taken, so other publishers do not wait while the body is built. The
  // header needs the turn, because outbound_ is shared.
  Factsheet f = factsheet_body();
  const Turn turn(*this);
  f.header = outbound_.header(Topic::factsheet);
  return f;
}

void Vehicle::emergencyStop() {
  bool changed = false;
  input([&](VehicleCore& c, Decisions& d) {
    // Read in the same input() as the stop itself, so no other report can change it in between. A
    // second stop still reaches the core but emits no event.
    changed = on_event_ && c.state().safetyState.eStop == EStop::NONE;
    c.emergencyStop(d);
  });
  if (changed) emit(VehicleEvent{VehicleEvent::Kind::emergencyStop, {}, {}, {}, {}, {}});
}

void Vehicle::clearEmergency() {
  bool changed = false;
  input([&](VehicleCore& c, Decisions& d) {
    changed = on_event_ && c.state().safetyState.eStop != EStop::NONE;
    c.clearEmergency(d);
  });
  if (changed) emit(VehicleEvent{VehicleEvent::Kind::emergencyCleared, {}, {}, {}, {}, {}});
}

// Like the driver's other reports below, this runs one core method inside input(). The run number
// goes along so that the core can tell which drive or action the report belongs to.
void Vehicle::nodePassed(std::uint64_t run, std::uint32_t sequenceId) {
  input([&](VehicleCore& c, Decisions& d) { c.nodePassed(run, sequenceId, d); });
}

void Vehicle::actionStatus(std::uint64_t run, const std::string& actionId, ActionStatus status,
                           const std::string& resultDescription) {
  input([&](VehicleCore& c, Decisions& d) { c.actionStatus(run, actionId, status, resultDescription, d); });
}

void Vehicle::arrived(std::uint64_t run) {
  input([&](VehicleCore& c, Decisions& d) { c.arrived(run, d); });
}

void Vehicle::failed(std::uint64_t run, const std::string& description) {
  input([&](VehicleCore& c, Decisions& d) { c.failed(run, description, d); });
}

void Vehicle::standing(std::uint64_t run) {
  input([&](VehicleCore& c, Decisions& d) { c.standing(run, d); });
}

void Vehicle::moving(std::uint64_t run) {
  input([&](VehicleCore& c, Decisions& d) { c.moving(run, d); });
}

void Vehicle::batteryState(const BatteryState& battery) {
  input([&](VehicleCore& c, Decisions& d) { c.batteryState(battery, d); });
}

void Vehicle::position(const AgvPosition& pos, const std::optional<Velocity>& velocity) {
  input([&](VehicleCore& c, Decisions& d) { c.position(pos, velocity, d); });
}

void Vehicle::operatingMode(OperatingMode mode) {
  input([&](VehicleCore& c, Decisions& d) { c.operatingMode(mode, d); });
}

void Vehicle::safetyState(const SafetyState& safety) {
  input([&](VehicleCore& c, Decisions& d) { c.safetyState(safety, d); });
}

void Vehicle::loads(const std::optional<Json>& l) {
  input([&](VehicleCore& c, Decisions& d) { c.loads(l, d); });
}

void Vehicle::information(const std::vector<Information>& info) {
  input([&](VehicleCore& c, Decisions& d) { c.information(info, d); });
}

void Vehicle::raiseError(const Error& e) {
  input([&](VehicleCore& c, Decisions& d) { c.raiseError(e, d); });
}

void Vehicle::clearError(const std::string& type, const std::vector<ErrorReference>& refs) {
  input([&](VehicleCore& c, Decisions& d) { c.clearError(type, refs, d); });
}

void Vehicle::vendorField(const std::string& name, const Json& value) {
  input([&](VehicleCore& c, Decisions& d) { c.vendorField(name, value, d); });
}

void Vehicle::instantActionStatus(const std::string& actionId, ActionStatus status,
                                  const std::string& resultDescription) {
  input([&](VehicleCore& c, Decisions& d) { c.instantActionStatus(actionId, status, resultDescription, d); });
}

// Takes the lock because the command worker copies this function while the vehicle runs; a
// download already begun keeps its copy.
void Vehicle::setMapDownloader(MapDownloadFn start) {
  std::lock_guard<std::mutex> lock(vehicle_mutex);
  map_download_ = std::move(start);
}

void Vehicle::mapDownloadStep(const Action& action, const MapDecision& step) {
  input([&](VehicleCore& c, Decisions& d) { c.mapDownload(action.actionId, step, d); });
}

State Vehicle::state() const {
  State s;
  {
    // Held only for the core's copy. The identity comes from config_, and the header's number and
    // time are not filled in.
    std::lock_guard<std::mutex> lock(vehicle_mutex);
    s = core.state();
  }
  s.header.manufacturer = config_.manufacturer;
  s.header.serialNumber = config_.serialNumber;
  s.header.version = version_string(config_.protocol);
  return s;
}

// Returns false if the time runs out first. The queue alone is not enough: the worker swaps a
// whole batch out of it, so running_commands covers commands that are neither queued nor finished.
bool Vehicle::waitBaseDone(std::chrono::milliseconds timeout) {
  std::unique_lock<std::mutex> lock(vehicle_mutex);
  return vehicle_cv.wait_for(lock, timeout,
                             [this] { return commands.empty() && !running_commands && core.baseDone(); });
}

void Vehicle::emit(const VehicleEvent& e) const {
  if (!on_event_) return;
  // A failing handler is logged and not passed on, so it cannot break the caller that reported the
  // event.
  try {
    on_event_(e);
  } catch (...) {
    mission_adapters::detail::log_caught("Vehicle: the event handler");
  }
}

// The caller holds vehicle_mutex. Commands are appended in the order decided, while the log lines
// stay in d for the caller to write once the lock is released.
void Vehicle::take_locked(Decisions& d) {
  for (Command& c : d.commands) commands.push_back(std::move(c));
  for (const auto& [token, timeout] : d.timers) add_deadline_locked(timeout, token);
  wants.add(d);
}

void Vehicle::deliver(Inbound in) {
  std::vector<VehicleEvent> events;
  input([&](VehicleCore& c, Decisions& d) {
    events = apply_inbound(c, std::move(in), d, on_event_ != nullptr);
  });
  for (const VehicleEvent& e : events) emit(e);
}

Factsheet Vehicle::factsheet_body() const {
  std::lock_guard<std::mutex> lock(vehicle_mutex);
  return core.factsheet();
}

void Vehicle::take_turn_locked(Lock& lock) {
  // With serving at 5 and next_ticket at 7, the caller draws 7 and waits until turns 5 and 6 have
  // been given back. The wait releases the mutex, so shared state may have changed when it
  // returns.
  const std::uint64_t ticket = next_ticket++;
  vehicle_cv.wait(lock, [this, ticket] { return serving == ticket; });
}

void Vehicle::take_turn() {
  Lock lock(vehicle_mutex);
  take_turn_locked(lock);
}

void Vehicle::give_turn() {
  {
    std::lock_guard<std::mutex> lock(vehicle_mutex);
    ++serving;
  }
  // Waiters for different tickets share this condition variable, so waking a single one could pick
  // the wrong thread.
  vehicle_cv.notify_all();
}

void Vehicle::send(Topic t, std::string payload) {
  // A failed publish is logged and the turn goes on, so the messages behind it still get their
  // chance.
  try {
    publish_(t, std::move(payload));
  } catch (...) {
    mission_adapters::detail::log_caught("Vehicle: publishing a message");
  }
}

void Vehicle::add_deadline_locked(std::chrono::milliseconds timeout, std::uint64_t token) {
  timers_.await(token, std::chrono::steady_clock::now(), timeout);
}

std::vector<std::string> Vehicle::fire_safety_net_locked(const TimersFired& fired) {
  Decisions d;
  // The stuck mark limits a blocked call to one error and later tells the command worker to report
  // its return.
  if (fired.call && in_call && !in_call->stuck) {
    in_call->stuck = true;
    core.commandStuck(in_call->command, d);
  }
  for (const std::uint64_t token : fired.overdue) core.overdue(token, d);
  take_locked(d);
  // Handed back so that the caller can log without holding vehicle_mutex.
  return std::move(d.log);
}

void Vehicle::run_commands() {
  Lock lock(vehicle_mutex);
  while (true) {
    vehicle_cv.wait(lock, [this] { return stopping || !commands.empty(); });
    // An empty queue after the wait can only mean stopping. Commands still queued at that moment
    // run first.
    if (commands.empty()) return;  // stopping, and everything ran
    std::deque<Command> batch;
    // Takes the whole queue at once, so new commands can be queued while this batch runs and keep
    // their place behind it.
    batch.swap(commands);
    running_commands = true;
    lock.unlock();
    for (Command& c : batch) {
      if (c.toDriver()) {
        // Timed from the hand-over, also while the call runs: a command queued behind
        // a slow one is not overdue early, and one that blocks is seen blocking.
        std::lock_guard<std::mutex> hold(vehicle_mutex);
        const std::chrono::milliseconds timeout = core.timeoutFor(c);
        // A timeout of 500 ms starts two clocks here: one for the driver's confirmation, which may
        // come after the call, and one for the call's own return.
        if (c.confirm != 0) add_deadline_locked(timeout, c.confirm);
        if (timeout.count() > 0) {
          Command named;  // what the error names, without the segment
          named.kind = c.kind;
          named.actionId = c.actionId;
          named.action.action.actionId = c.action.action.actionId;
          in_call = InCall{std::move(named), false};
          timers_.set(Timer::call, std::chrono::steady_clock::now() + timeout);
        } else {
          // Without a timeout the call is not watched.
          timers_.stop(Timer::call);
        }
      }
      // Wakes the publisher, which may be sleeping towards a later deadline than the one just set.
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
        // Read before the reset, which would erase it. Once in_call is empty, a late timer can no
        // longer mark this command as stuck.
        was_stuck = in_call && in_call->stuck;
        in_call.reset();
        timers_.stop(Timer::call);
      }
      // Reported ahead of the outcome, so the core hears first that the call has returned and then
      // whether it failed.
      if (was_stuck) input([&](VehicleCore& core_, Decisions& d) { core_.commandReturned(c, d); });
      if (failure) {
        robot::log_error("Vehicle: a command to the driver or the processor failed: " + *failure);
        input([&](VehicleCore& core_, Decisions& d) { core_.commandFailed(c, *failure, d); });
      } else if (!c.actionId.empty() && c.toDriver() && c.kind != Command::Kind::stopAction) {
        input([&](VehicleCore& core_, Decisions& d) { core_.commandDone(c, d); });
      }
    }
    batch.clear();
    // running_commands changes under the lock so that a waiter cannot read it halfway through the
    // update.
    lock.lock();
    running_commands = false;
    vehicle_cv.notify_all();  // waitBaseDone's predicate may hold now
  }
}

// Called without vehicle_mutex, so a slow driver does not hold up incoming reports. Exceptions are
// left to run_commands, which turns them into commandFailed.
void Vehicle::run_command(const Command& c) {
  using K = Command::Kind;
  switch (c.kind) {
    case K::drive: driver_.drive(c.segment); break;
    case K::pause: driver_.pause(); break;
    case K::resume: driver_.resume(); break;
    case K::stop: driver_.stop(); break;
    case K::startAction: driver_.startAction(c.run, c.action); break;
    case K::stopAction: driver_.stopAction(c.run, c.actionId); break;
    case K::pauseAction: driver_.pauseAction(c.run, c.actionId); break;
    case K::resumeAction: driver_.resumeAction(c.run, c.actionId); break;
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
      // If several parameters are named reason, the last string wins; with none, the handler gets
      // an empty text. What it returns becomes the action's result description.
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

// Runs in the constructor, where no other thread exists yet, so the core is used without the lock.
// The decisions are dropped because nothing is running to carry them out.
void Vehicle::open_map_store() {
  if (config_.mapDir.empty()) return;
  map_store_ = std::make_unique<MapStore>(config_.mapDir);  // throws MapStoreError
  Decisions d;
  core.mapsLoaded(map_store_->maps(), d);
}

void Vehicle::run_map_command(const Command& c) {
  using K = Command::Kind;
  std::string error;
  if (c.kind == K::downloadMap) {
    MapDownloadFn start;
    {
      std::lock_guard<std::mutex> lock(vehicle_mutex);
      // Copied so that the download is started without the lock, even if another downloader is set
      // meanwhile.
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
    // Returning does not mean that the map has arrived; the steps of the download come in through
    // mapDownloadStep().
    start(c.action.action, c.mapParameters);
    return;
  }
  if (!map_store_) return;  // the list lives in the core only
  const bool ok = c.kind == K::storeMaps
                      ? map_store_->set_statuses(c.maps, error)
                      : map_store_->remove(c.mapParameters.mapId, c.mapParameters.mapVersion, error);
  if (ok) return;
  // The store refused the change, so the core gets the list that is really stored before the
  // exception reports the command as failed.
  const std::vector<Map> stored = map_store_->maps();
  input([&](VehicleCore& core_, Decisions& d) { core_.mapsLoaded(stored, d); });
  throw std::runtime_error(error);
}

void Vehicle::run_publisher() {
  Lock lock(vehicle_mutex);
  while (true) {
    // Until the table's earliest deadline, or something to send, or an earlier deadline armed.
    const std::optional<std::chrono::steady_clock::time_point> at = timers_.poll_timeout();
    // Without the last test a sleeper would miss an earlier deadline: waiting for 1000 ms, it must
    // wake when a call deadline of 200 ms is set.
    const auto woken = [&] {
      if (stopping || wants.any()) return true;
      const auto next = timers_.poll_timeout();
      return next && (!at || *next < *at);
    };
    if (at)
      vehicle_cv.wait_until(lock, *at, woken);
    else
      vehicle_cv.wait(lock, woken);
    const auto now = std::chrono::steady_clock::now();
    const TimersFired fired = timers_.handle_timeout(now);
    // Skipped while stopping, when late confirmations no longer matter.
    if (!stopping && (fired.call || !fired.overdue.empty())) {
      const std::vector<std::string> log = fire_safety_net_locked(fired);
      lock.unlock();
      vehicle_cv.notify_all();  // the command worker may have commands now
      for (const std::string& line : log) robot::log_error("Vehicle: " + line);
      lock.lock();
    }
    const bool periodic = fired.state;
    const bool vis_now = fired.visualization;
    // Checked before stopping, so a state that is still wanted goes out before the thread ends.
    if (!wants.any() && !periodic && !vis_now) {
      if (stopping) return;
      continue;
    }
    // Other threads can add wants during this wait. publish_turn collects them only afterwards, so
    // they go out in this turn.
    take_turn_locked(lock);
    try {
      publish_turn(lock, periodic, vis_now, now);
    } catch (...) {
      // Restores what the next round relies on: the lock is held, a state timer exists and the
      // turn is given back. Keeping the turn would block every later publisher.
      if (!lock.owns_lock()) lock.lock();
      if (!timers_.get(Timer::state)) timers_.set(Timer::state, now + config_.stateInterval);
      ++serving;
      vehicle_cv.notify_all();
      throw;
    }
    ++serving;
    vehicle_cv.notify_all();
  }
}

// Entered with the lock and the turn held, and left with both still held. The snapshot is made
// under the lock and sent without it; the turn alone keeps the order of messages meanwhile.
void Vehicle::publish_turn(Lock& lock, bool periodic, bool vis_now,
                           std::chrono::steady_clock::time_point now) {
  PublishWants w = wants.take();
  // A due interval counts as a forced wish, so the periodic state goes out even when nothing has
  // changed.
  w.state = w.state || periodic;
  w.forced = w.forced || periodic;
  PublishSnapshot snapshot = publish_snapshot(core, w, vis_now);
  // Counted from the moment the timers were read, not from the end of sending as the state timer
  // is.
  if (vis_now) timers_.set(Timer::visualization, now + config_.visualizationInterval);
  lock.unlock();
  // The periodic state is due one interval after the last state sent (a wanted state
  // equal to the last one is not sent and moves nothing), or after the one that fired.
  bool sent = false;
  for (OutboundMessage& m : outbound_.messages(std::move(snapshot))) {
    sent = sent || m.topic == Topic::state;
    send(m.topic, std::move(m.payload));
  }
  // The turn is still held here, so a handler must not wait for a turn of its own, as
  // disconnecting() does.
  if (outbound_.take_disconnect() && on_disconnect_) {
    try {
      on_disconnect_();
    } catch (...) {
      mission_adapters::detail::log_caught("Vehicle: the disconnect handler");
    }
  }
  const auto after = std::chrono::steady_clock::now();
  lock.lock();
  // With an interval of 30 s, a state sent at second 12 moves the next periodic one to second 42.
  if (sent || periodic) timers_.set(Timer::state, after + config_.stateInterval);
}
}  // namespace mission_adapters::vda5050
