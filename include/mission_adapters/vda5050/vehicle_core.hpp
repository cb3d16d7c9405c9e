#pragma once
// The vehicle's protocol rules without I/O: acceptance of orders and updates,
// instant actions, the actions' blocking types, pause and cancel as the robot
// confirms them, and the state. VehicleCore takes one input at a time (a message, a
// driver report, a dispatch of the library's executor, the outcome of a command)
// and appends its decisions (commands for the driver and the processor, whether a
// state or the factsheet is due) to a Decisions value. It has no thread, lock or
// clock and calls nothing; Vehicle (vehicle.hpp) owns those. Not thread-safe.

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "mission_adapters/mission.hpp"
#include "mission_adapters/vda5050/codec.hpp"
#include "mission_adapters/vda5050/core/acceptance.hpp"
#include "mission_adapters/vda5050/core/action_table.hpp"
#include "mission_adapters/vda5050/core/actions.hpp"
#include "mission_adapters/vda5050/core/config.hpp"
#include "mission_adapters/vda5050/core/decisions.hpp"
#include "mission_adapters/vda5050/core/errors.hpp"
#include "mission_adapters/vda5050/core/numbers.hpp"
#include "mission_adapters/vda5050/core/order_progress.hpp"
#include "mission_adapters/vda5050/core/pause_state.hpp"
#include "mission_adapters/vda5050/core/readings.hpp"
#include "mission_adapters/vda5050/core/safety_net.hpp"
#include "mission_adapters/vda5050/driver.hpp"
#include "mission_adapters/vda5050/factsheet_builder.hpp"
#include "mission_adapters/vda5050/factsheet_config.hpp"
#include "mission_adapters/vda5050/maps.hpp"
#include "mission_adapters/vda5050/messages.hpp"
#include "mission_adapters/vda5050/version_rules.hpp"

namespace mission_adapters::vda5050 {

class VehicleCore {
  using R = detail::Refusal;

 public:
  VehicleCore(VehicleConfig config, DriverCapabilities caps);

  const VehicleConfig& config() const noexcept { return config_; }
  const DriverCapabilities& capabilities() const noexcept { return caps_; }

  // ---- messages ----

  // An order as read (or given as a record): checked against the order rules, the
  // header, the vehicle's situation and what the driver honours.
  void order(const Order& o, Decisions& d);

  void instantActions(const InstantActions& m, Decisions& d);

  // Text a transport could not make into a message.
  void unreadable(const std::string& topic, const std::string& what, std::vector<ErrorReference> more,
                  Decisions& d);

  // ---- the robot's own inputs ----

  void emergencyStop(Decisions& d);
  void clearEmergency(Decisions& d);

  // ---- the library's executor started a mission with run `run` ----

  void dispatched(const Mission* mission, std::uint64_t run, Decisions& d);

  // ---- driver reports ----

  void nodePassed(std::uint64_t run, std::uint32_t seq, Decisions& d);

  void actionStatus(std::uint64_t run, const std::string& id, ActionStatus status, const std::string& result,
                    Decisions& d);

  void arrived(std::uint64_t run, Decisions& d);

  void failed(std::uint64_t run, const std::string& description, Decisions& d);

  void standing(std::uint64_t run, Decisions& d);

  // Also while a stop is under way (the robot may not have taken it yet). Paused, with
  // no resume() asked since, a moving is a late report: logged and ignored.
  void moving(std::uint64_t run, Decisions& d);

  // Refused (logged) when a number is not finite. A change triggers a state; so does
  // the first position, and a change of positionInitialized or mapId (movement alone
  // goes out with the next state and on visualization).
  void batteryState(const BatteryState& b, Decisions& d);

  void position(const AgvPosition& p, const std::optional<Velocity>& v, Decisions& d);

  // ---- further robot readings ----

  void operatingMode(OperatingMode m, Decisions& d);

  // An eStop other than NONE ends the order as emergencyStop does; NONE lifts it.
  void safetyState(const SafetyState& s, Decisions& d);

  void loads(const std::optional<Json>& l, Decisions& d);

  void information(const std::vector<Information>& info, Decisions& d);

  void raiseError(const Error& e, Decisions& d);

  // Removes the driver's errors of this type (with these references, if given).
  void clearError(const std::string& type, const std::vector<ErrorReference>& refs, Decisions& d);

  void vendorField(const std::string& name, const Json& value, Decisions& d);

  // A step of an instant action the driver (or the shell's log writer) performs.
  void instantActionStatus(const std::string& id, ActionStatus status, const std::string& result,
                           Decisions& d);

  // Where the robot is, for the visualization topic.
  std::optional<AgvPosition> agvPosition() const { return readings_.position; }
  std::optional<Velocity> velocity() const { return readings_.velocity; }

  // ---- outcome of a command the shell ran ----

  void commandDone(const Command& c, Decisions& d);

  // The command threw `what`: its action ends FAILED with an error; nothing stays open,
  // except what the robot may still do: after a stop() the drive (its motion is
  // unknown), after a stopAction() the action.
  void commandFailed(const Command& c, const std::string& what, Decisions& d);

  // The shell stops: the order ends as a cancel would, at once (no driver report is
  // awaited; the shell stops the driver itself).
  void shutdown(Decisions& d);

  // The confirmation of the command with this token (Command::confirm) is overdue:
  // unless it came meanwhile, an error says so (FATAL where the robot's motion is
  // unknown) and is logged. It stays until the confirmation comes, which then counts
  // as usual.
  void overdue(std::uint64_t token, Decisions& d);

  // The driver call `c` has not returned within timeoutFor(c): a FATAL
  // driverTimeoutError (every command behind it waits, the robot's motion is
  // unknown), logged, until commandReturned. It stays over an accepted order.
  void commandStuck(const Command& c, Decisions& d);

  // The call commandStuck named returned (its outcome comes as usual): its error goes.
  void commandReturned(const Command&, Decisions& d) {
    if (drop_stuck()) d.state = true;
  }

  // How long the shell gives a driver command, and the confirmation it carries:
  // the driver's own timeout for its kind (DriverCapabilities::commandTimeouts),
  // else VehicleConfig::confirmationTimeout; zero or less: not timed. Pure.
  std::chrono::milliseconds timeoutFor(const Command& c) const { return timeout_of(c.kind); }

  // ---- maps (2.1) ----

  // The maps the shell's store holds (at the start, or after a store operation
  // failed): the list in the state becomes this.
  void mapsLoaded(std::vector<Map> maps, Decisions& d);

  // A step of the download a downloadMap command started: RUNNING, then FINISHED
  // (the shell's store holds the map, DISABLED) or FAILED with its error. Steps of an
  // action not downloading are ignored.
  void mapDownload(const std::string& actionId, const MapDecision& step, Decisions& d);

  const std::vector<Map>& maps() const noexcept { return maps_; }

  // ---- what the shell reads ----

  const std::string& orderId() const noexcept { return progress_.orderId; }
  std::uint32_t orderUpdateId() const noexcept { return progress_.orderUpdateId; }

  // The state's errors: the protocol's, then the driver's, the oldest cut beyond maxErrors.
  std::vector<Error> errors() const;

  // The state without its header.
  State state() const;

  // The factsheet without its header (factsheet_builder.hpp). Throws FactsheetError
  // for a bad site file.
  Factsheet factsheet() const { return build_factsheet(factsheet_inputs(), caps_); }
  // The limits this vehicle enforces.
  Json protocol_limits() const { return factsheet_protocol_limits(factsheet_inputs()); }
  // The optional order fields honoured and the actions performed.
  Json protocol_features() const { return factsheet_protocol_features(factsheet_inputs(), caps_); }
  // What to log at start about the factsheet (defaults, site file conflicts).
  std::vector<FactsheetNote> factsheet_notes() const {
    return vda5050::factsheet_notes(factsheet_inputs(), caps_);
  }
  FactsheetInputs factsheet_inputs() const { return factsheet_inputs(config_); }
  // What a factsheet is built from besides the driver's capabilities. Pure.
  static FactsheetInputs factsheet_inputs(const VehicleConfig& config);

  // Nothing released left to drive, no drive active, every action finished or failed.
  bool baseDone() const;

  std::size_t planSize() const noexcept { return progress_.plan.size(); }

  // 3.0: hibernating after startHibernation (only stopHibernation is answered, the
  // shell sends no state), until stopHibernation.
  bool hibernating() const noexcept { return hibernating_; }

 private:
  // The error for reason `r` under the configured version (core/errors.hpp).
  Error because(R r, std::vector<ErrorReference> refs, std::string text) const {
    return detail::refusal(r, config_.protocol, std::move(refs), std::move(text));
  }

  using OrderAction = detail::OrderAction;
  using Await = detail::Await;

  std::chrono::milliseconds timeout_of(Command::Kind k) const;

  bool drop_stuck();

  // A report of the moving robot on drive `run`: heard (its raised error goes, the
  // watch is timed again), or the watch starts.
  void watch_drive(std::uint64_t run, Decisions& d);

  // ---- version and maps ----

  bool map_actions() const noexcept { return defines(config_.protocol, *action_rule("enableMap")); }

  // enableMap, as an instant action or at a node: FINISHED with the list changed
  // (and stored by the shell), or FAILED with the error.
  void enable_map(const Action& a, Decisions& d);

  void apply_map_decision(const Action& a, MapDecision& md, Command::Kind store, Decisions& d);

  // The mapIds the vehicle uses: its position's and its order's.
  std::vector<std::string> map_ids_in_use() const;

  // downloadMap, enableMap, deleteMap as instant actions.
  void map_instant_action(const Action& a, Decisions& d);

  // ---- reports and runs ----

  bool current(std::uint64_t run) const noexcept { return run != 0 && run == active_run_; }

  // ---- confirmations the driver owes (the shell times them) ----

  std::uint64_t await(Command::Kind kind, std::uint64_t run, std::string actionId);

  // Drops the awaits `pred` names; the errors they raised leave the state. True if any did.
  template <typename Pred>
  bool drop_awaits(Pred pred) {
    bool changed = false;
    for (const Error& e : net_.drop(pred))
      if (errors_.remove(e)) changed = true;
    return changed;
  }
  template <typename Pred>
  void settle(Pred pred, Decisions& d) {
    if (drop_awaits(pred)) d.state = true;
  }

  // An accepted order clears the errors, but not those of confirmations still missing.
  void keep_overdue_errors();

  // A report about drive `run` confirms the drive; one that the robot stands (standing,
  // arrived, failed) also a pause or stop of it.
  void reported(std::uint64_t run, bool stood, Decisions& d);

  void nav(Command::Kind k, std::uint64_t run, Decisions& d);

  // ---- actions ----

  bool set_action(const std::string& id, ActionStatus status, std::optional<std::string> result = {});

  void add_action_state(const Action& a, ActionStatus status) { actions_.add(a, status); }

  // A finished or failed instant action: the oldest beyond the bound leave.
  void instant_ended(const std::string& id) { actions_.instant_ended(id); }

  ActionStatus status_of(const std::string& id) const { return actions_.status(id); }

  void start_action(const std::string& id, std::uint64_t run, Decisions& d);

  // Starts the actions of one node or edge, in list order.
  void start_actions_at(std::uint32_t seq, bool on_edge, std::uint64_t run, Decisions& d);

  // The robot is at node `seq`, so every node and edge before it was passed, reported
  // or not. The running actions of the edges behind it end (stopAction; FINISHED
  // unless the driver still reports FAILED); actions there that never started, and
  // those of nodes passed unreported, end FAILED. A node's started NONE action runs on.
  void leave_to(std::uint32_t seq, Decisions& d);

  bool running(const OrderAction& info, const std::string& id) const {
    return info.started && (!detail::terminal(status_of(id)) || unstopped_.count(id) != 0);
  }

  // The robot stands at node `seq` at the end of run `run`'s segment: the node's
  // actions start by their blocking types; then the manager hears the segment is done.
  void stand_at(std::uint32_t seq, std::uint64_t run, Decisions& d);

  // The held drive goes once its first edge's SOFT and HARD actions are over and no
  // pause or stop holds it.
  void release_drive(Decisions& d);

  // Starts the queued actions in list order as their blocking types allow (a HARD one
  // alone, nothing after it until it ends); true while one that holds the robot is open.
  bool run_queue(const std::vector<std::string>& queue, std::uint64_t run, Decisions& d);

  // 3.0: the NONE and SINGLE actions waiting behind a SINGLE start as it allows (a
  // SINGLE once nothing else of the order runs, nothing beside it).
  void run_free(Decisions& d);

  // A node's action waiting in that queue (it is not failed when its node is left).
  bool queued(const std::string& id) const {
    return std::any_of(free_queue_.begin(), free_queue_.end(), [&](const auto& q) { return q.first == id; });
  }

  // The version knows SINGLE: actions of nodes passed and edges entered queue behind it.
  bool single_actions() const noexcept {
    return enum_defines(config_.protocol, "order", "nodes[].actions[].blockingType", "SINGLE") == true;
  }

  // Goes on where actions held the vehicle: at a node once its SOFT and HARD actions
  // are over, at an edge's start once the edge's are.
  void advance(Decisions& d);

  // ---- pause, cancel ----

  // The robot stands: every startPause waiting ends, also those a resume not taken yet
  // would end (it ends the hold once taken).
  void finish_pauses();

  // Ends the order: nothing more is dispatched; actions not started and those the
  // driver can interrupt end FAILED, the others run to their end. With `stop` the
  // driver is told to stop and node and edge states go once the robot stands.
  void end_order(const std::string& why, const std::string& cancel_id, std::optional<Command::Kind> plan_cmd,
                 bool stop, Decisions& d);

  // stop() to the driver; while a drive is active its standing is awaited.
  void send_stop(const std::string& cancel_id, Decisions& d);

  // The robot stands after a stop: node and edge states go; the stop is over once
  // every action of the order has ended.
  void robot_stood(Decisions& d);

  void finish_stop(Decisions& d);

  bool interruptible(const std::string& type) const;

  // ---- instant actions ----

  void instant_action(const Action& a, Decisions& d);

  // ---- acceptance ----

  // The refusal of a header of another vehicle or major version, added; false then.
  bool header_ok(const Header& h, const char* topic);

  // What acceptance (core/acceptance.hpp) reads of this vehicle; valid until the next change.
  detail::VehicleView view() const;

  bool order_action_open() const;

  // The order's work is not over (instant actions such as a pause do not count).
  bool executing() const {
    return !progress_.nodeStates.empty() || order_action_open() || stopping_ || active_run_ != 0 ||
           !unstopped_.empty();
  }

  bool order_work_left() const;

  std::size_t released_left() const { return progress_.released_left(); }

  void add_error(Error e);

  // After instant action `a` (`fresh`: not a resend) was handled: taken without an
  // error, it ends the errors an accepted instant (or map) action ends.
  void instant_judged(const Action& a, bool fresh, std::uint64_t added_before, Decisions& d);

  // The operating mode allows orders: the errors reported until then go.
  void mode_allows_orders(Decisions& d);

  // A released node of the active drive (a report of one beyond it is ignored: the
  // robot was not sent there), or any released node while none is active.
  bool pass_node(std::uint32_t seq) {
    return (active_run_ == 0 || seq <= active_last_seq_) && progress_.pass_node(seq);
  }

  void accept_new(const Order& o, Decisions& d);

  void accept_update(const Order& o, Decisions& d);

  // The accepted order's content, where the version compares resends with it.
  void keep_content(const Order& o);

  // Queues the submission of every segment not dispatched yet. A segment the
  // executor takes meanwhile from the old queue is driven once: when the manager
  // hands it out again from this list, dispatched() reports it done at once.
  void add_plan(std::vector<detail::PlanEntry> part, Decisions& d);

  // ---- robot readings and the instant actions the robot performs ----

  bool declared_instant(const std::string& type) const;

  void hand_over(const Action& a, Command::Kind kind, Decisions& d);

  void refuse_instant(const Action& a, const std::string& why, R reason = R::instantUnknown);

  // ---- 3.0's action model ----

  // instantActionStates is a list of its own: kept until clearInstantActions.
  bool own_instant_list() const {
    return defines(config_.protocol, detail::field_rule("state", "instantActionStates"));
  }
  bool retries() const noexcept { return defines(config_.protocol, *action_rule("retry")); }
  bool triggers() const noexcept { return defines(config_.protocol, *action_rule("trigger")); }
  // 3.0: cancelAllowed and pauseAllowed per action type, as the driver declares them.
  bool per_type_pause() const {
    return defines(config_.protocol,
                   detail::field_rule("factsheet", "protocolFeatures.mobileRobotActions[].pauseAllowed"));
  }
  bool pausable(const std::string& type) const;
  // The driver may report RETRIABLE for this action of the order (its retriable, the
  // driver's retriableActionTypes, the version).
  bool can_retry(const OrderAction& info) const;

  // retry (again from INITIALIZING, startAction once more) or skipRetry (FAILED) of the
  // RETRIABLE action its actionId parameter names; FAILED with an error otherwise.
  void retry_action(const Action& a, bool again, Decisions& d);

  // trigger: the running waitForTrigger actions of the order end FINISHED (the driver
  // is told stopAction); FAILED with an error when none runs.
  void trigger(const Action& a, Decisions& d);

  // initializePosition as a node action: the pose from its parameters, FINISHED, the
  // driver told initPosition; FAILED when a parameter is missing.
  void initialize_position(const std::string& id, Decisions& d);

  // The pose an initPosition / initializePosition names, or why not.
  std::optional<std::pair<AgvPosition, std::string>> pose_of(const Action& a, std::string& why) const;

  // 3.0: pauseAction for this running action of a pausable type, once per pause.
  void pause_action(const std::string& id, Decisions& d);

  // initPosition, startCharging, stopCharging, logReport and the driver's own instant
  // actions; false for a type none of them is.
  bool robot_instant_action(const Action& a, Decisions& d);

  // startCharging / stopCharging end once the battery shows what they asked.
  void charging_reported(Decisions& d);

  detail::Readings readings_;                        // what the robot reported of itself
  std::unordered_set<std::string> handed_instants_;  // instant actions the driver or log writer performs
  std::map<std::string, bool> charge_waits_;         // start/stopCharging -> the charging it waits for

  VehicleConfig config_;
  DriverCapabilities caps_;

  detail::OrderProgress progress_;  // the order's ids, node and edge states, the plan
  detail::ActionTable actions_{
      config_.maxInstantActionStates, config_.rememberedInstantActionIds,
      defines(config_.protocol,
              detail::field_rule("state", "instantActionStates"))};  // declared after config_
  detail::ErrorLog errors_{config_.maxErrors, config_.protocol};     // declared after config_
  EStop eStop_ = EStop::NONE;

  bool moving_ = false;               // as the robot reported
  detail::PauseState pause_;          // startPause and stopPause under way, paused as reported
  bool stopping_ = false;             // a cancel, e-stop or failure waits for its end
  std::vector<std::string> cancels_;  // cancelOrder actions waiting for it

  std::uint64_t active_run_ = 0;  // the run the driver drives; 0 when none
  std::uint32_t active_last_seq_ = 0;
  std::optional<DriveSegment> held_drive_;   // dispatched, waiting for its first edge's actions or a resume
  std::vector<std::string> edge_queue_;      // that edge's SOFT and HARD actions in list order
  std::unordered_set<std::string> closing_;  // edge actions ended on leaving; the driver may still fail them
  std::unordered_set<std::string>
      unstopped_;  // actions whose stopAction() threw: running until the driver ends them
  std::unordered_set<std::string> driver_ended_;  // order actions whose end the driver reported
  bool ended_ = false;                            // the order was cancelled or ended before its end
  bool ended_by_cancel_ = false;                  // ... by a cancelOrder
  std::string ended_why_;
  detail::SafetyNet net_;                // confirmations awaited, the call stuck in the driver
  std::uint64_t node_run_ = 0;           // the run that arrived at the node whose actions run
  bool nav_pending_ = false;             // that run's navDone waits for its node's actions
  std::vector<std::string> node_queue_;  // that node's actions in list order
  // 3.0: actions enqueued where the robot drives on (nodes passed, edges entered, a
  // node left with them not started) with their run, in the order they came.
  std::vector<std::pair<std::string, std::uint64_t>> free_queue_;

  std::vector<Error> full_errors_;           // 3.0: instantStatesFull errors, until clearInstantActions
  std::vector<std::string> paused_actions_;  // 3.0: actions told pauseAction, for the next stopPause

  std::vector<Map> maps_;  // 2.1: the state's maps[]
  std::unordered_map<std::string, MapActionParameters> downloads_;

  // ---- the connection's life: hibernation and shutdown (3.0, lifecycle.cpp) ----

  bool lifecycle_actions() const noexcept;
  // Not answered at all: anything but stopHibernation while hibernating, anything
  // once shut down (a message: every action in it is).
  bool lifecycle_drops_order() const noexcept;
  bool lifecycle_drops(const Action& a) const noexcept;
  bool lifecycle_drops(const InstantActions& m) const noexcept;
  // startHibernation, stopHibernation, shutdown where the version defines them;
  // false for any other type.
  bool lifecycle_action(const Action& a, Decisions& d);
  // The order a startHibernation clears has ended: it finishes, the vehicle hibernates.
  void lifecycle_stopped(Decisions& d);

  bool hibernating_ = false;
  std::vector<std::string> hibernation_waits_;  // startHibernation actions waiting for the order's end
  bool shut_down_ = false;                      // a shutdown finished: nothing more is answered
};

}  // namespace mission_adapters::vda5050
