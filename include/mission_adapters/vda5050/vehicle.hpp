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
#include "mission_adapters/vda5050/core/timers.hpp"
#include "mission_adapters/vda5050/driver.hpp"
#include "mission_adapters/vda5050/maps.hpp"
#include "mission_adapters/vda5050/messages.hpp"
#include "mission_adapters/vda5050/shell/inbound.hpp"
#include "mission_adapters/vda5050/shell/outbound.hpp"
#include "mission_adapters/vda5050/transport.hpp"
#include "mission_adapters/vda5050/vehicle_core.hpp"

namespace mission_adapters::vda5050 {

// Thread life: the constructor starts nothing; start() attaches the driver and
// starts four threads: the processor, the executor, a command worker and a publisher
// (which also keeps the timer table, core/timers.hpp: it tells the core when a
// confirmation it awaits is overdue, or a driver call has not returned in time); stop()
// ends the order as a cancel would (failed actions, no node states; the robot is told to
// stop), lets the command worker run what is queued and the publisher send a pending
// state, then ends them and detaches the driver; start() may follow. The destructor
// calls stop(). All threads sleep while nothing happens (the executor wakes when
// its manager counts a change). The driver and the sink must outlive the vehicle.
//
// Two workers, so that a slow sink delays only states: the command worker calls the
// driver and the processor in decision order and never waits for a publish; the
// publisher sends states (only when changed, or when due) and the factsheet, and sleeps
// until the table's earliest deadline: a confirmation falls due late by as long as the
// sink holds the publisher. Every
// message goes out through one ordered path: its headerId is taken and the sink
// called by one thread at a time (the publish turn), so each topic's ids leave in
// order. Nothing calls out under the lock. Neither copyable nor movable.
class Vehicle : public DriverReports {
  // vehicle_mutex guards core, commands, wants, next_ticket, serving, running_commands, stopping,
  // map_download_, timers_ and in_call; vehicle_cv waits on them.
  // outbound_ (header counters, the last state sent) is used only by the thread holding the publish turn
  // (the ticket being served).
 public:
  Vehicle(VehicleConfig config, Driver& driver, PublishFn publish);
  Vehicle(const Vehicle&) = delete;
  Vehicle& operator=(const Vehicle&) = delete;
  ~Vehicle() override;

  // Starts the workers unless running. All or nothing: when a thread cannot be had it
  // ends what it started, detaches the driver and throws std::system_error ("the
  // vehicle cannot start its threads: ..."); start() may be tried again. Not
  // thread-safe against stop(). Does not block beyond joining what it started.
  void start();

  // Ends the order as a cancel would and the workers, after the queued commands have
  // run and a pending state is sent; stops and detaches the driver. Not thread-safe
  // against start(). Blocks.
  void stop();

  // One inbound message as its transport received it (order or instantActions).
  // Anything unreadable becomes an error in the state. Thread-safe. Does not block
  // beyond the lock.
  void receive(Topic topic, std::string_view payload) {
    deliver(read_inbound(topic, payload, config_.protocol));
  }

  // An already read order / instant actions message; the same rules as receive().
  // Thread-safe. Does not block beyond the lock.
  void receive_order(const Order& order);
  void receive_instant_actions(const InstantActions& message);

  // Where operator events go: an order accepted or rejected, each instant action
  // received, an emergency stop set or lifted. Called on the thread of the input,
  // after the vehicle's lock is released; it must not block for long. Not
  // thread-safe: set before start().
  void setEventHandler(VehicleEventFn handler) { on_event_ = std::move(handler); }
  // Called once a shutdown's OFFLINE went to the sink: the transport disconnects and
  // the program ends. Called on the publisher's thread; it must return at once and not
  // publish. Not thread-safe: set before start().
  void setDisconnectHandler(std::function<void()> handler) { on_disconnect_ = std::move(handler); }

  // A transport's input it could not make into a message (validationError).
  // Thread-safe. Does not block beyond the lock.
  void reportInputError(const std::string& description) { deliver(input_error(description)); }

  // Publishes connection ONLINE now (HIBERNATING while hibernating), then (from the
  // publisher) a full state.
  // Thread-safe. Blocks for its publish turn and the sink.
  void connected();
  // Publishes connection OFFLINE now, unless a shutdown said it. Thread-safe. Blocks
  // for its publish turn and the sink.
  void disconnecting();
  // A serialised connection message that takes the next connection headerId, for a
  // message someone else sends (a last will). Thread-safe. Blocks for its publish turn.
  std::string connectionMessage(ConnectionState state);

  // Publishes the factsheet now. Thread-safe. Blocks for its publish turn and the sink.
  void publishFactsheet();

  // What this vehicle supports, with the next factsheet headerId (taken).
  // Thread-safe. Blocks for its publish turn.
  Factsheet factsheet();

  // The robot's own emergency stop: ends the order as cancelOrder does, shows eStop
  // MANUAL; the driver is told to stop at once. Thread-safe. Does not block beyond the lock.
  void emergencyStop();
  // Lifts the emergency stop (eStop NONE); starts nothing: a new order does.
  // Thread-safe. Does not block beyond the lock.
  void clearEmergency();

  // DriverReports: each is thread-safe and does not block beyond the lock.
  void nodePassed(std::uint64_t run, std::uint32_t sequenceId) override;
  void actionStatus(std::uint64_t run, const std::string& actionId, ActionStatus status,
                    const std::string& resultDescription) override;
  void arrived(std::uint64_t run) override;
  void failed(std::uint64_t run, const std::string& description) override;
  void standing(std::uint64_t run) override;
  void moving(std::uint64_t run) override;
  void batteryState(const BatteryState& battery) override;
  void position(const AgvPosition& pos, const std::optional<Velocity>& velocity) override;
  void operatingMode(OperatingMode mode) override;
  void safetyState(const SafetyState& safety) override;
  void loads(const std::optional<Json>& l) override;
  void information(const std::vector<Information>& info) override;
  void raiseError(const Error& e) override;
  void clearError(const std::string& type, const std::vector<ErrorReference>& refs) override;
  void vendorField(const std::string& name, const Json& value) override;
  void instantActionStatus(const std::string& actionId, ActionStatus status,
                           const std::string& resultDescription) override;

  // ---- maps (2.1) ----

  // Starts the download of a downloadMap action into mapStore(); its steps come back
  // through mapDownloadStep (MapDownloader does both, see vehicle_maps.hpp).
  using MapDownloadFn = std::function<void(const Action& action, const MapActionParameters& parameters)>;

  // Where downloads go; without one (or without a map directory) downloadMap fails.
  // Called from the command worker; it must return at once and stay callable until
  // stop() returned or it is replaced. Thread-safe. Does not block beyond the lock.
  void setMapDownloader(MapDownloadFn start);

  // A step of a download (RUNNING, FINISHED with the map in mapStore(), FAILED).
  // Thread-safe. Does not block beyond the lock.
  void mapDownloadStep(const Action& action, const MapDecision& step);

  // The store of the configured map directory; nullptr when none is configured.
  // Thread-safe (the store is).
  MapStore* mapStore() const noexcept { return map_store_.get(); }

  // The state as the next message would carry it (its headerId is 0; nothing is
  // taken). Thread-safe. Does not block beyond the lock.
  State state() const;

  // Blocks until the base is done (nothing released left to drive, no drive
  // active, no command queued, every action finished or failed) or the timeout
  // passes; true when done. Thread-safe.
  bool waitBaseDone(std::chrono::milliseconds timeout);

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
  void emit(const VehicleEvent& e) const;

  void take_locked(Decisions& d);

  // Runs one read message through the core, then hands out its operator events.
  void deliver(Inbound in);

  Factsheet factsheet_body() const;

  // ---- the publish turn: one thread at a time takes header ids and calls the sink ----

  // Turns are served in the order asked for (a ticket each), so a busy publisher never
  // starves connected() or publishFactsheet().
  void take_turn_locked(Lock& lock);
  void take_turn();
  void give_turn();

  // Holding the turn: the sink, with exceptions logged.
  void send(Topic t, std::string payload);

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
  void add_deadline_locked(std::chrono::milliseconds timeout, std::uint64_t token);

  // Holding the lock: feeds the core the safety net's deadlines that fired (a driver
  // call overdue, then each confirmation); queues their decisions, returns their log
  // lines for after the lock.
  std::vector<std::string> fire_safety_net_locked(const TimersFired& fired);

  // Command worker: calls the driver and the processor in decision order. A command
  // that throws goes back to the core as failed.
  void run_commands();

  void run_command(const Command& c);

  // A start that failed: ends and joins what started, detaches the driver.
  void abandon_start() noexcept;

  // Runs a worker's body; one that throws is logged (`what` names it) and runs again
  // unless the vehicle is stopping: no exception leaves a worker.
  void guarded(const char* what, const std::function<void()>& body) noexcept;

  // The publisher holding the publish turn and the lock: sends what is wanted and due.
  void publish_turn(Lock& lock, bool periodic, bool vis_now, std::chrono::steady_clock::time_point now);

  // ---- maps ----

  void open_map_store();

  // Throws when the store or the downloader cannot do it; the core then fails the action.
  void run_map_command(const Command& c);

  // Publisher: the factsheet when asked, a state when changed, forced or due, the
  // visualization when due; the safety net's deadlines as they fall due. A state equal
  // to the last one sent (apart from its header) is not sent, unless due.
  void run_publisher();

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
  Timers timers_;  // the periodic state, the visualization, the call under way, the confirmations
  std::unique_ptr<MapStore> map_store_;  // set in the constructor, then unchanged
  MapDownloadFn map_download_;
  MissionManager manager_;
  EventProcessor processor_;
  MissionExecutor executor_;
  std::thread command_worker_;
  std::thread publisher_;
  // The driver call under way, if timed (its deadline is Timer::call): what it is, and
  // whether the core was told (commandStuck).
  struct InCall {
    Command command;
    bool stuck = false;
  };
  std::optional<InCall> in_call;
  VehicleEventFn on_event_;  // set before start(), read-only afterwards
  // Set before start(), read-only afterwards.
  std::function<void()> on_disconnect_;
};

}  // namespace mission_adapters::vda5050
