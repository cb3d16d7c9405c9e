#pragma once
// The vehicle's side of VDA 5050 2.0: accepts or rejects orders and updates,
// handles instant actions, keeps and publishes the state, and drives the base of
// the order through the library's own manager, processor and executor and a Driver.
//
// Road of an order: receive() reads it (codec.hpp) and decides under the protocol
// lock; an accepted base is cut by VDA5050Adapter into missions, which the
// processor submits to the manager; the executor dispatches each mission with its
// run number; the vehicle hands the driver the segment's full records; the driver's
// reports (naming the run) update the state, and arrival goes back to the manager
// as a run-naming navigation report, so a late report changes nothing.

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <unordered_set>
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
#include "mission_adapters/vda5050/messages.hpp"
#include "mission_adapters/vda5050/transport.hpp"
#include "mission_adapters/vda5050_adapter.hpp"
#include "robot_protocol_msgs/order.hpp"

namespace mission_adapters::vda5050 {

struct VehicleConfig {
  std::string manufacturer = "mission_adapters";
  std::string serialNumber = "vehicle-1";
  // A state goes out at the latest this long after the previous one.
  std::chrono::milliseconds stateInterval{30000};
  OperatingMode operatingMode = OperatingMode::AUTOMATIC;
  // Errors kept in the state; the oldest leaves first. Identical errors count once.
  std::size_t maxErrors = 32;
};

// The instant actions this vehicle performs.
inline const std::vector<std::string>& instant_action_types() {
  static const std::vector<std::string> types = {"startPause", "stopPause", "cancelOrder", "stateRequest",
                                                 "factsheetRequest"};
  return types;
}

namespace detail {

using Clock = std::chrono::steady_clock;

// One segment of the base as the library cut it, with what the driver needs.
struct PlanEntry {
  MissionPtr mission;
  DriveSegment segment;  // run filled in at dispatch
  bool dispatched = false;
};

inline bool terminal(ActionStatus s) noexcept {
  return s == ActionStatus::FINISHED || s == ActionStatus::FAILED;
}

inline ErrorReference ref(std::string key, std::string value) {
  return ErrorReference{std::move(key), std::move(value)};
}

inline Error make_error(std::string type, std::vector<ErrorReference> refs, std::string description,
                        ErrorLevel level = ErrorLevel::WARNING) {
  Error e;
  e.errorType = std::move(type);
  e.errorReferences = std::move(refs);
  e.errorDescription = std::move(description);
  e.errorLevel = level;
  return e;
}

inline bool same_error(const Error& a, const Error& b) {
  if (a.errorType != b.errorType || a.errorDescription != b.errorDescription ||
      a.errorLevel != b.errorLevel || a.errorReferences.size() != b.errorReferences.size())
    return false;
  for (std::size_t i = 0; i < a.errorReferences.size(); ++i) {
    if (a.errorReferences[i].referenceKey != b.errorReferences[i].referenceKey ||
        a.errorReferences[i].referenceValue != b.errorReferences[i].referenceValue)
      return false;
  }
  return true;
}

inline std::size_t released_prefix(const Order& o) {
  std::size_t n = 0;
  while (n < o.nodes.size() && o.nodes[n].released) ++n;
  return n;
}

// Cuts nodes [0, base) of `o` and the edges between them into drive segments with
// VDA5050Adapter. The reduced order numbers node i 2i and edge i 2i+1 and gives each
// action an integer id; both map back to the order's records here. With
// strip_first, node 0's actions are left out (they belong to the stretch before).
// Pure: no lock, no callback.
inline std::vector<PlanEntry> cut_base(const Order& o, std::size_t base, bool strip_first) {
  struct Ref {
    const Action* action;
    std::uint32_t sequenceId;
    bool onEdge;
  };
  std::vector<Ref> refs;  // integer actionId k is refs[k - 1]
  robot_protocol_msgs::Order reduced;
  reduced.orderId = o.orderId;
  reduced.nodes.reserve(base);
  for (std::size_t i = 0; i < base; ++i) {
    robot_protocol_msgs::Node rn;
    rn.sequenceId = static_cast<std::int32_t>(2 * i);
    rn.nodeId = o.nodes[i].nodeId;
    if (!(i == 0 && strip_first)) {
      for (const Action& a : o.nodes[i].actions) {
        refs.push_back(Ref{&a, o.nodes[i].sequenceId, false});
        rn.actions.push_back(
            robot_protocol_msgs::Action{static_cast<std::int32_t>(refs.size()), a.actionType});
      }
    }
    reduced.nodes.push_back(std::move(rn));
  }
  for (std::size_t i = 0; i + 1 < base; ++i) {
    robot_protocol_msgs::Edge re;
    re.sequenceId = static_cast<std::int32_t>(2 * i + 1);
    re.edgeId = o.edges[i].edgeId;
    for (const Action& a : o.edges[i].actions) {
      refs.push_back(Ref{&a, o.edges[i].sequenceId, true});
      re.actions.push_back(robot_protocol_msgs::Action{static_cast<std::int32_t>(refs.size()), a.actionType});
    }
    reduced.edges.push_back(std::move(re));
  }

  const MissionList missions = VDA5050Adapter{}.convert(reduced);
  std::vector<PlanEntry> plan;
  plan.reserve(missions.size());
  for (const MissionPtr& m : missions) {
    PlanEntry entry;
    entry.mission = m;
    DriveSegment& s = entry.segment;
    s.orderId = o.orderId;
    s.orderUpdateId = o.orderUpdateId;
    const auto first = static_cast<std::size_t>(m->nodes.front().sequenceId / 2);
    const auto last = static_cast<std::size_t>(m->nodes.back().sequenceId / 2);
    s.nodes.assign(o.nodes.begin() + static_cast<std::ptrdiff_t>(first),
                   o.nodes.begin() + static_cast<std::ptrdiff_t>(last + 1));
    if (last > first) {
      s.edges.assign(o.edges.begin() + static_cast<std::ptrdiff_t>(first),
                     o.edges.begin() + static_cast<std::ptrdiff_t>(last));
    }
    for (const mission_adapters::Action& a : m->actions) {
      const Ref& r = refs[static_cast<std::size_t>(a.actionId - 1)];
      s.actions.push_back(SegmentAction{*r.action, r.sequenceId, r.onEdge});
    }
    plan.push_back(std::move(entry));
  }
  return plan;
}

// Everything the protocol lock guards.
struct VehicleProtocol {
  bool has_order = false;
  std::uint64_t epoch = 0;  // counts accepted new orders
  std::string orderId;
  std::uint32_t orderUpdateId = 0;
  std::optional<std::string> zoneSetId;
  std::string lastNodeId;
  std::uint32_t lastNodeSequenceId = 0;
  std::string baseEndId;  // the decision point: last released node of the order
  std::uint32_t baseEndSeq = 0;
  bool driving = false;
  bool paused = false;
  bool pause_wanted = false;  // what the driver was last told
  std::vector<NodeState> nodeStates;
  std::vector<EdgeState> edgeStates;
  std::vector<ActionState> actionStates;
  std::unordered_map<std::string, std::size_t> action_index;
  std::unordered_set<std::string> order_actions;  // ids of the order's own actions
  std::vector<Error> errors;
  EStop eStop = EStop::NONE;
  BatteryState battery;
  std::optional<AgvPosition> position;
  std::optional<Velocity> velocity;

  std::vector<PlanEntry> plan;
  std::unordered_map<const Mission*, std::size_t> plan_index;
  std::uint64_t active_run = 0;  // the run the driver drives; 0 when none
  std::uint64_t active_epoch = 0;
  std::uint32_t active_last_seq = 0;

  std::uint32_t state_header = 0;
  std::uint32_t connection_header = 0;
  std::uint32_t factsheet_header = 0;

  std::deque<std::function<void()>> effects;  // calls out, run in order by the worker
  bool publish_wanted = false;
  bool stopping = false;
  Clock::time_point last_publish{};
};

}  // namespace detail

// Thread life: the constructor starts nothing; start() attaches the driver and
// starts the processor, the executor and one publisher worker; stop() ends them
// (the publisher sends a pending state first) and detaches the driver; the
// destructor calls stop(). Threads per vehicle: the processor's, the executor's
// and the publisher; all sleep while nothing happens (the executor polls its
// manager every 50 ms). The driver and the sink must outlive the vehicle.
//
// Calls out (manager, processor, driver, sink) never happen under the protocol
// lock: decisions are made under it and their effects queued for the publisher
// worker, which runs them in decision order; so the driver sees commands in the
// order the protocol took them. Neither copyable nor movable.
class Vehicle : public DriverReports {
  // protocol_mutex guards protocol (order, states, plan, header ids, effect queue); protocol_cv waits on it.
 public:
  Vehicle(VehicleConfig config, Driver& driver, PublishFn publish)
      : config_(std::move(config)),
        driver_(driver),
        publish_(std::move(publish)),
        caps_(driver.capabilities()),
        processor_(manager_),
        executor_(manager_) {
    protocol.battery.batteryCharge = 100.0;
  }
  Vehicle(const Vehicle&) = delete;
  Vehicle& operator=(const Vehicle&) = delete;
  ~Vehicle() override { stop(); }

  // Starts the workers unless running. Not thread-safe against stop(). Does not block.
  void start() {
    if (worker_.joinable()) return;
    {
      std::lock_guard<std::mutex> lock(protocol_mutex);
      protocol.stopping = false;
      protocol.last_publish = detail::Clock::now();
    }
    driver_.attach(this);
    processor_.start();
    executor_.setDispatchCallback([this](const Dispatch& d) { on_dispatch(d); });
    executor_.start();
    worker_ = std::thread([this] { spin(); });
  }

  // Ends the workers, after the publisher has run the queued commands and sent a
  // pending state, and detaches the driver. Not thread-safe against start(). Blocks.
  void stop() {
    executor_.stop();
    {
      std::lock_guard<std::mutex> lock(protocol_mutex);
      protocol.stopping = true;
    }
    protocol_cv.notify_all();
    if (worker_.joinable()) worker_.join();
    driver_.stop();
    driver_.attach(nullptr);
    processor_.stop();
  }

  // One inbound message as its transport received it (order or instantActions).
  // Anything unreadable becomes an error in the state. Thread-safe. Does not block
  // beyond the protocol lock.
  void receive(Topic topic, std::string_view payload) {
    if (topic == Topic::order) {
      Order order;
      try {
        order = read_order(payload);
      } catch (const MessageError& e) {
        reject_unreadable("order", payload, e.what());
        return;
      }
      receive_order(order);
    } else if (topic == Topic::instantActions) {
      InstantActions actions;
      try {
        actions = read_instant_actions(payload);
      } catch (const MessageError& e) {
        reject_unreadable("instantActions", payload, e.what());
        return;
      }
      receive_instant_actions(actions);
    } else {
      reportInputError(std::string("a vehicle takes no messages on topic ") + topic_name(topic));
    }
  }

  // An already read order / instant actions message. Thread-safe. Does not block
  // beyond the protocol lock.
  void receive_order(const Order& order) {
    std::lock_guard<std::mutex> lock(protocol_mutex);
    accept_order_locked(order);
    want_publish_locked();
  }
  void receive_instant_actions(const InstantActions& message) {
    std::lock_guard<std::mutex> lock(protocol_mutex);
    for (const Action& a : message.actions) instant_action_locked(a);
    want_publish_locked();
  }

  // A transport's input it could not make into a message (validationError).
  // Thread-safe. Does not block beyond the protocol lock.
  void reportInputError(const std::string& description) {
    std::lock_guard<std::mutex> lock(protocol_mutex);
    add_error_locked(detail::make_error("validationError", {detail::ref("topic", "input")}, description));
    want_publish_locked();
  }

  // Publishes connection ONLINE now, then a full state. Thread-safe; call after
  // start(). Blocks for the sink.
  void connected() {
    publish_(Topic::connection, connectionMessage(ConnectionState::ONLINE));
    std::lock_guard<std::mutex> lock(protocol_mutex);
    want_publish_locked();
  }
  // Publishes connection OFFLINE now. Thread-safe. Blocks for the sink.
  void disconnecting() { publish_(Topic::connection, connectionMessage(ConnectionState::OFFLINE)); }
  // A serialised connection message (each takes the next connection headerId), for
  // example a last will. Thread-safe. Does not block beyond the protocol lock.
  std::string connectionMessage(ConnectionState state) {
    Connection c;
    {
      std::lock_guard<std::mutex> lock(protocol_mutex);
      c.header = header_locked(protocol.connection_header);
    }
    c.connectionState = state;
    return write(c);
  }

  // Publishes the factsheet now. Thread-safe. Blocks for the sink.
  void publishFactsheet() { publish_(Topic::factsheet, write(factsheet())); }

  // What this vehicle supports (headerId taken from the factsheet counter).
  // Thread-safe. Does not block beyond the protocol lock.
  Factsheet factsheet() {
    Factsheet f;
    {
      std::lock_guard<std::mutex> lock(protocol_mutex);
      f.header = header_locked(protocol.factsheet_header);
    }
    f.typeSpecification = Json{{"seriesName", caps_.seriesName},
                               {"agvKinematic", "DIFF"},
                               {"agvClass", "CARRIER"},
                               {"maxLoadMass", 0},
                               {"localizationTypes", Json::array({"NATURAL"})},
                               {"navigationTypes", Json::array({"VIRTUAL_LINE_GUIDED"})}};
    f.physicalParameters = Json{{"speedMin", 0.0},        {"speedMax", caps_.maxSpeed.value_or(1.0)},
                                {"accelerationMax", 0.5}, {"decelerationMax", 0.5},
                                {"heightMin", 0.0},       {"heightMax", 0.0},
                                {"width", 0.0},           {"length", 0.0}};
    const double interval_s = static_cast<double>(config_.stateInterval.count()) / 1000.0;
    f.protocolLimits =
        Json{{"maxStringLens", Json::object()},
             {"maxArrayLens", Json::object()},
             {"timing",
              {{"minOrderInterval", 0.0}, {"minStateInterval", 0.0}, {"defaultStateInterval", interval_s}}}};
    Json optional = Json::array();
    optional.push_back({{"parameter", "order.nodes.nodePosition"}, {"support", "SUPPORTED"}});
    optional.push_back({{"parameter", "order.edges.maxSpeed"}, {"support", "SUPPORTED"}});
    if (caps_.trajectories)
      optional.push_back({{"parameter", "order.edges.trajectory"}, {"support", "SUPPORTED"}});
    Json actions = Json::array();
    for (const std::string& t : caps_.actionTypes)
      actions.push_back({{"actionType", t}, {"actionScopes", Json::array({"NODE", "EDGE"})}});
    for (const std::string& t : instant_action_types())
      actions.push_back({{"actionType", t}, {"actionScopes", Json::array({"INSTANT"})}});
    f.protocolFeatures = Json{{"optionalParameters", optional}, {"agvActions", actions}};
    return f;
  }

  // The robot's own emergency stop: ends the order as cancelOrder does and shows
  // eStop MANUAL. Thread-safe. Does not block beyond the protocol lock.
  void emergencyStop() {
    std::lock_guard<std::mutex> lock(protocol_mutex);
    if (protocol.eStop == EStop::MANUAL) return;
    protocol.eStop = EStop::MANUAL;
    end_order_locked("emergency stop");
    effect_locked([this] {
      processor_.emergencyEvent();
      driver_.stop();
    });
    want_publish_locked();
  }
  // Lifts the emergency stop (eStop NONE); starts nothing: a new order does.
  // Thread-safe. Does not block beyond the protocol lock.
  void clearEmergency() {
    std::lock_guard<std::mutex> lock(protocol_mutex);
    if (protocol.eStop == EStop::NONE) return;
    protocol.eStop = EStop::NONE;
    const bool hold = protocol.pause_wanted;
    effect_locked([this, hold] {
      processor_.clearEmergencyEvent();
      if (hold) processor_.pauseEvent();
    });
    want_publish_locked();
  }

  // DriverReports: each is thread-safe and does not block beyond the protocol lock
  // (and the processor's bus for arrival and failure).
  void nodePassed(std::uint64_t run, std::uint32_t sequenceId) override {
    std::lock_guard<std::mutex> lock(protocol_mutex);
    if (!reporting_run_locked(run)) return;
    if (pass_node_locked(sequenceId)) want_publish_locked();
  }
  void actionStatus(std::uint64_t run, const std::string& actionId, ActionStatus status,
                    const std::string& resultDescription) override {
    std::lock_guard<std::mutex> lock(protocol_mutex);
    if (!reporting_run_locked(run) || protocol.order_actions.count(actionId) == 0) return;
    ActionState& a = protocol.actionStates[protocol.action_index.at(actionId)];
    if (detail::terminal(a.actionStatus)) return;
    a.actionStatus = status;
    if (!resultDescription.empty()) a.resultDescription = resultDescription;
    want_publish_locked();
  }
  void arrived(std::uint64_t run) override {
    {
      std::lock_guard<std::mutex> lock(protocol_mutex);
      if (run == 0 || run != protocol.active_run) return;
      if (protocol.active_epoch == protocol.epoch) pass_node_locked(protocol.active_last_seq);
      protocol.active_run = 0;
      protocol.driving = more_to_drive_locked() && !protocol.pause_wanted;
      want_publish_locked();
    }
    processor_.navDoneEvent(run);
  }
  void failed(std::uint64_t run, const std::string& description) override {
    {
      std::lock_guard<std::mutex> lock(protocol_mutex);
      if (run == 0 || run != protocol.active_run) return;
      std::vector<ErrorReference> refs = {detail::ref("orderId", protocol.orderId),
                                          detail::ref("lastNodeId", protocol.lastNodeId)};
      add_error_locked(detail::make_error("navigationError", std::move(refs), description));
      end_order_locked("drive failed: " + description);
      want_publish_locked();
    }
    processor_.navFailedEvent(run);
  }
  void batteryState(const BatteryState& battery) override {
    std::lock_guard<std::mutex> lock(protocol_mutex);
    protocol.battery = battery;
  }
  void position(const AgvPosition& pos, const std::optional<Velocity>& velocity) override {
    std::lock_guard<std::mutex> lock(protocol_mutex);
    protocol.position = pos;
    protocol.velocity = velocity;
  }

  // The state as the next message would carry it (its headerId is the next one;
  // nothing is taken). Thread-safe. Does not block beyond the protocol lock.
  State state() const {
    std::lock_guard<std::mutex> lock(protocol_mutex);
    return state_locked();
  }

  // Blocks until the base is done (nothing released left to drive, no drive
  // active, no command queued, every action finished or failed) or the timeout
  // passes; true when done. Thread-safe.
  bool waitBaseDone(std::chrono::milliseconds timeout) {
    std::unique_lock<std::mutex> lock(protocol_mutex);
    return protocol_cv.wait_for(lock, timeout, [this] { return base_done_locked(); });
  }

 private:
  using Lock = std::unique_lock<std::mutex>;

  // ---- everything below with a _locked suffix runs under protocol_mutex ----

  Header header_locked(std::uint32_t& counter) const {
    Header h;
    h.headerId = counter++;
    h.timestamp = iso8601_utc_now();
    h.manufacturer = config_.manufacturer;
    h.serialNumber = config_.serialNumber;
    return h;
  }

  void want_publish_locked() {
    protocol.publish_wanted = true;
    protocol_cv.notify_all();
  }

  void effect_locked(std::function<void()> fn) {
    protocol.effects.push_back(std::move(fn));
    protocol_cv.notify_all();
  }

  void add_error_locked(Error e) {
    auto& errors = protocol.errors;
    for (const Error& x : errors)
      if (detail::same_error(x, e)) return;
    errors.push_back(std::move(e));
    if (errors.size() > config_.maxErrors && config_.maxErrors > 0)
      errors.erase(errors.begin(),
                   errors.begin() + static_cast<std::ptrdiff_t>(errors.size() - config_.maxErrors));
  }

  void add_action_state_locked(const Action& a, ActionStatus status, bool of_order) {
    ActionState s;
    s.actionId = a.actionId;
    s.actionType = a.actionType;
    s.actionDescription = a.actionDescription;
    s.actionStatus = status;
    protocol.action_index[a.actionId] = protocol.actionStates.size();
    protocol.actionStates.push_back(std::move(s));
    if (of_order) protocol.order_actions.insert(a.actionId);
  }

  void set_action_locked(const std::string& id, ActionStatus status, std::optional<std::string> result = {}) {
    const auto it = protocol.action_index.find(id);
    if (it == protocol.action_index.end()) return;
    ActionState& a = protocol.actionStates[it->second];
    a.actionStatus = status;
    if (result) a.resultDescription = std::move(result);
  }

  bool reporting_run_locked(std::uint64_t run) const {
    return run != 0 && run == protocol.active_run && protocol.active_epoch == protocol.epoch;
  }

  bool more_to_drive_locked() const {
    return std::any_of(protocol.plan.begin(), protocol.plan.end(),
                       [](const detail::PlanEntry& e) { return !e.dispatched; });
  }

  bool any_action_open_locked() const {
    return std::any_of(protocol.actionStates.begin(), protocol.actionStates.end(),
                       [](const ActionState& a) { return !detail::terminal(a.actionStatus); });
  }

  // Node states left, or an action neither FINISHED nor FAILED.
  bool executing_locked() const { return !protocol.nodeStates.empty() || any_action_open_locked(); }

  // Something of the order is left to do or to stop (instant actions aside).
  bool order_work_left_locked() const {
    if (!protocol.nodeStates.empty() || protocol.active_run != 0 || more_to_drive_locked()) return true;
    return std::any_of(
        protocol.actionStates.begin(), protocol.actionStates.end(), [this](const ActionState& a) {
          return protocol.order_actions.count(a.actionId) != 0 && !detail::terminal(a.actionStatus);
        });
  }

  bool base_released_left_locked() const {
    return std::any_of(protocol.nodeStates.begin(), protocol.nodeStates.end(),
                       [](const NodeState& n) { return n.released; });
  }

  bool base_done_locked() const {
    if (base_released_left_locked() || protocol.active_run != 0 || more_to_drive_locked() ||
        !protocol.effects.empty())
      return false;
    return !any_action_open_locked();
  }

  // Passing a node: its state and those before it go, the edges before it go, and
  // it becomes the last node. False if it is not among the node states.
  bool pass_node_locked(std::uint32_t seq) {
    auto& nodes = protocol.nodeStates;
    const auto it =
        std::find_if(nodes.begin(), nodes.end(), [&](const NodeState& n) { return n.sequenceId == seq; });
    if (it == nodes.end()) return false;
    protocol.lastNodeId = it->nodeId;
    protocol.lastNodeSequenceId = seq;
    nodes.erase(nodes.begin(), it + 1);
    auto& edges = protocol.edgeStates;
    edges.erase(
        std::remove_if(edges.begin(), edges.end(), [&](const EdgeState& e) { return e.sequenceId < seq; }),
        edges.end());
    return true;
  }

  // Ends the order as cancelOrder does: the driver's run is forgotten, nothing more
  // is dispatched, open actions of the order become FAILED, node and edge states go.
  // orderId and orderUpdateId stay. The caller queues the stop of driver and manager.
  void end_order_locked(const std::string& why) {
    for (ActionState& a : protocol.actionStates) {
      if (protocol.order_actions.count(a.actionId) != 0 && !detail::terminal(a.actionStatus)) {
        a.actionStatus = ActionStatus::FAILED;
        a.resultDescription = why;
      }
    }
    protocol.nodeStates.clear();
    protocol.edgeStates.clear();
    protocol.plan.clear();
    protocol.plan_index.clear();
    protocol.active_run = 0;
    protocol.driving = false;
  }

  void append_states_locked(const Order& o, std::size_t first) {
    for (std::size_t i = first; i < o.nodes.size(); ++i) {
      const Node& n = o.nodes[i];
      protocol.nodeStates.push_back(
          NodeState{n.nodeId, n.sequenceId, n.nodeDescription, n.nodePosition, n.released});
      if (!n.released) continue;
      for (const Action& a : n.actions) add_action_state_locked(a, ActionStatus::WAITING, true);
    }
    for (const Edge& e : o.edges) {
      protocol.edgeStates.push_back(
          EdgeState{e.edgeId, e.sequenceId, e.edgeDescription, e.released, e.trajectory});
      if (!e.released) continue;
      for (const Action& a : e.actions) add_action_state_locked(a, ActionStatus::WAITING, true);
    }
  }

  void add_plan_locked(std::vector<detail::PlanEntry> part) {
    for (detail::PlanEntry& e : part) {
      protocol.plan_index[e.mission.get()] = protocol.plan.size();
      protocol.plan.push_back(std::move(e));
    }
  }

  // Queues the submission of every segment not dispatched yet. A segment the
  // executor takes meanwhile from the old queue is driven once: when the manager
  // hands it out again from this list, on_dispatch reports it done at once.
  void submit_plan_locked() {
    MissionList missions;
    for (const detail::PlanEntry& e : protocol.plan)
      if (!e.dispatched) missions.push_back(e.mission);
    const bool hold = protocol.pause_wanted;
    effect_locked([this, missions = std::move(missions), hold]() mutable {
      processor_.pushEvent(Event{EventType::SUBMIT_MISSIONS, PRIORITY_MISSION, std::move(missions)});
      if (hold) processor_.pauseEvent();
    });
  }

  // What this vehicle cannot perform, as an orderError, or nullopt. Nodes before
  // `first` (the stitching node of an update) are not looked at.
  std::optional<Error> unsupported_locked(const Order& o, std::size_t first, bool update) const {
    std::unordered_set<std::string> ids;
    const auto check = [&](const std::vector<Action>& actions, const char* key,
                           const std::string& id) -> std::optional<Error> {
      for (const Action& a : actions) {
        const bool known = std::find(caps_.actionTypes.begin(), caps_.actionTypes.end(), a.actionType) !=
                           caps_.actionTypes.end();
        if (!known) {
          return detail::make_error(
              "orderError",
              {detail::ref("orderId", o.orderId), detail::ref(key, id), detail::ref("actionId", a.actionId),
               detail::ref("actionType", a.actionType)},
              "action type '" + a.actionType + "' is not supported by this vehicle");
        }
        if (!ids.insert(a.actionId).second || (update && protocol.action_index.count(a.actionId) != 0)) {
          return detail::make_error(
              "orderError",
              {detail::ref("orderId", o.orderId), detail::ref(key, id), detail::ref("actionId", a.actionId)},
              "actionId '" + a.actionId + "' is used twice");
        }
      }
      return std::nullopt;
    };
    for (std::size_t i = first; i < o.nodes.size(); ++i)
      if (auto e = check(o.nodes[i].actions, "nodeId", o.nodes[i].nodeId)) return e;
    for (const Edge& edge : o.edges) {
      if (auto e = check(edge.actions, "edgeId", edge.edgeId)) return e;
      if (edge.trajectory && !caps_.trajectories) {
        return detail::make_error("orderError",
                                  {detail::ref("orderId", o.orderId), detail::ref("edgeId", edge.edgeId),
                                   detail::ref("field", "trajectory")},
                                  "this vehicle does not follow trajectories");
      }
    }
    if (protocol.eStop != EStop::NONE) {
      return detail::make_error(
          "orderError",
          {detail::ref("orderId", o.orderId), detail::ref("orderUpdateId", std::to_string(o.orderUpdateId))},
          "emergency stop is active");
    }
    return std::nullopt;
  }

  void accept_order_locked(const Order& o) {
    auto& p = protocol;
    const std::vector<ErrorReference> refs = {detail::ref("orderId", o.orderId),
                                              detail::ref("orderUpdateId", std::to_string(o.orderUpdateId))};
    const bool new_order = !p.has_order || o.orderId != p.orderId;
    if (new_order) {
      if (executing_locked()) {
        add_error_locked(detail::make_error("orderUpdateError", refs,
                                            "order '" + p.orderId + "' is still being executed"));
        return;
      }
      if (!p.lastNodeId.empty() && o.nodes.front().nodeId != p.lastNodeId) {
        std::vector<ErrorReference> r = refs;
        r.push_back(detail::ref("nodeId", o.nodes.front().nodeId));
        add_error_locked(
            detail::make_error("noRouteError", std::move(r),
                               "the first node is not where the vehicle stands ('" + p.lastNodeId + "')"));
        return;
      }
      if (auto e = unsupported_locked(o, 0, false)) {
        add_error_locked(std::move(*e));
        return;
      }
      accept_new_locked(o);
      return;
    }
    if (o.orderUpdateId < p.orderUpdateId) {
      add_error_locked(detail::make_error("orderUpdateError", refs,
                                          "orderUpdateId " + std::to_string(o.orderUpdateId) +
                                              " is lower than " + std::to_string(p.orderUpdateId)));
      return;
    }
    if (o.orderUpdateId == p.orderUpdateId) return;  // a resend
    const bool on_the_way = base_released_left_locked();
    const std::string& want_id = on_the_way ? p.baseEndId : p.lastNodeId;
    const std::uint32_t want_seq = on_the_way ? p.baseEndSeq : p.lastNodeSequenceId;
    const Node& first = o.nodes.front();
    if (first.nodeId != want_id || first.sequenceId != want_seq) {
      std::vector<ErrorReference> r = refs;
      r.push_back(detail::ref("nodeId", first.nodeId));
      r.push_back(detail::ref("sequenceId", std::to_string(first.sequenceId)));
      add_error_locked(detail::make_error(
          executing_locked() ? "orderUpdateError" : "noRouteError", std::move(r),
          "the update must start at node '" + want_id + "' (sequenceId " + std::to_string(want_seq) + ")"));
      return;
    }
    if (auto e = unsupported_locked(o, 1, true)) {
      add_error_locked(std::move(*e));
      return;
    }
    accept_update_locked(o);
  }

  void accept_new_locked(const Order& o) {
    auto& p = protocol;
    p.errors.clear();
    p.has_order = true;
    ++p.epoch;
    p.orderId = o.orderId;
    p.orderUpdateId = o.orderUpdateId;
    p.zoneSetId = o.zoneSetId;
    p.nodeStates.clear();
    p.edgeStates.clear();
    p.actionStates.clear();
    p.action_index.clear();
    p.order_actions.clear();
    p.plan.clear();
    p.plan_index.clear();
    append_states_locked(o, 0);
    const std::size_t base = detail::released_prefix(o);
    p.baseEndId = o.nodes[base - 1].nodeId;
    p.baseEndSeq = o.nodes[base - 1].sequenceId;
    pass_node_locked(o.nodes.front().sequenceId);  // the vehicle stands at the first node
    add_plan_locked(detail::cut_base(o, base, false));
    if (!p.plan.empty()) submit_plan_locked();
  }

  void accept_update_locked(const Order& o) {
    auto& p = protocol;
    p.errors.clear();
    p.orderUpdateId = o.orderUpdateId;
    p.zoneSetId = o.zoneSetId;
    auto& nodes = p.nodeStates;
    nodes.erase(std::remove_if(nodes.begin(), nodes.end(), [](const NodeState& n) { return !n.released; }),
                nodes.end());
    auto& edges = p.edgeStates;
    edges.erase(std::remove_if(edges.begin(), edges.end(), [](const EdgeState& e) { return !e.released; }),
                edges.end());
    append_states_locked(o, 1);
    const std::size_t base = detail::released_prefix(o);
    p.baseEndId = o.nodes[base - 1].nodeId;
    p.baseEndSeq = o.nodes[base - 1].sequenceId;
    std::vector<detail::PlanEntry> part = detail::cut_base(o, base, true);
    if (part.empty()) return;
    add_plan_locked(std::move(part));
    submit_plan_locked();
  }

  void instant_action_locked(const Action& a) {
    auto& p = protocol;
    if (p.action_index.count(a.actionId) != 0) return;  // a resend
    const std::string& type = a.actionType;
    if (type == "startPause") {
      add_action_state_locked(a, ActionStatus::RUNNING, false);
      p.pause_wanted = true;
      const std::string id = a.actionId;
      effect_locked([this, id] {
        processor_.pauseEvent();
        driver_.pause();
        finish_pause(id, true);
      });
    } else if (type == "stopPause") {
      add_action_state_locked(a, ActionStatus::RUNNING, false);
      p.pause_wanted = false;
      const std::string id = a.actionId;
      effect_locked([this, id] {
        processor_.resumeEvent();
        driver_.resume();
        finish_pause(id, false);
      });
    } else if (type == "cancelOrder") {
      if (!order_work_left_locked()) {
        add_action_state_locked(a, ActionStatus::FAILED, false);
        add_error_locked(detail::make_error("noOrderToCancel", {detail::ref("actionId", a.actionId)},
                                            "there is no order to cancel"));
        return;
      }
      add_action_state_locked(a, ActionStatus::RUNNING, false);
      end_order_locked("cancelled by cancelOrder '" + a.actionId + "'");
      const std::string id = a.actionId;
      const bool hold = p.pause_wanted;
      effect_locked([this, id, hold] {
        processor_.cancelEvent();
        if (hold) processor_.pauseEvent();
        driver_.stop();
        std::lock_guard<std::mutex> lock(protocol_mutex);
        set_action_locked(id, ActionStatus::FINISHED);
        want_publish_locked();
      });
    } else if (type == "stateRequest") {
      add_action_state_locked(a, ActionStatus::FINISHED, false);
    } else if (type == "factsheetRequest") {
      add_action_state_locked(a, ActionStatus::FINISHED, false);
      effect_locked([this] { publishFactsheet(); });
    } else {
      add_action_state_locked(a, ActionStatus::FAILED, false);
      add_error_locked(detail::make_error(
          "instantActionError", {detail::ref("actionId", a.actionId), detail::ref("actionType", type)},
          "instant action '" + type + "' is not supported by this vehicle"));
    }
  }

  // The pause command has reached the driver: the action is done and the state shows it.
  void finish_pause(const std::string& id, bool paused) {
    std::lock_guard<std::mutex> lock(protocol_mutex);
    set_action_locked(id, ActionStatus::FINISHED);
    protocol.paused = paused;
    protocol.driving = !paused && (protocol.active_run != 0 || more_to_drive_locked());
    want_publish_locked();
  }

  void reject_unreadable(const char* topic, std::string_view payload, const std::string& what) {
    std::vector<ErrorReference> refs = {detail::ref("topic", topic)};
    // Name the order when at least that much can be read.
    const Json j = Json::parse(payload.begin(), payload.end(), nullptr, false);
    if (j.is_object()) {
      const auto it = j.find("orderId");
      if (it != j.end() && it->is_string()) refs.push_back(detail::ref("orderId", it->get<std::string>()));
      const auto h = j.find("headerId");
      if (h != j.end() && h->is_number_unsigned())
        refs.push_back(detail::ref("headerId", std::to_string(h->get<std::uint64_t>())));
    }
    std::lock_guard<std::mutex> lock(protocol_mutex);
    add_error_locked(detail::make_error("validationError", std::move(refs), what));
    want_publish_locked();
  }

  State state_locked() const {
    const auto& p = protocol;
    State s;
    s.header.headerId = p.state_header;
    s.header.manufacturer = config_.manufacturer;
    s.header.serialNumber = config_.serialNumber;
    s.orderId = p.orderId;
    s.orderUpdateId = p.orderUpdateId;
    s.zoneSetId = p.zoneSetId;
    s.lastNodeId = p.lastNodeId;
    s.lastNodeSequenceId = p.lastNodeSequenceId;
    s.driving = p.driving;
    s.paused = p.paused;
    bool horizon = false;
    for (const NodeState& n : p.nodeStates) horizon = horizon || !n.released;
    s.newBaseRequest = horizon && !base_released_left_locked();
    s.operatingMode = config_.operatingMode;
    s.nodeStates = p.nodeStates;
    s.edgeStates = p.edgeStates;
    s.agvPosition = p.position;
    s.velocity = p.velocity;
    s.actionStates = p.actionStates;
    s.batteryState = p.battery;
    s.errors = p.errors;
    s.safetyState.eStop = p.eStop;
    return s;
  }

  // Executor thread: a mission was started with run d.run.
  void on_dispatch(const Dispatch& d) {
    bool already_driven = false;
    {
      std::lock_guard<std::mutex> lock(protocol_mutex);
      const auto it = protocol.plan_index.find(d.mission.get());
      if (it == protocol.plan_index.end()) return;  // its order has ended; the manager was told
      detail::PlanEntry& entry = protocol.plan[it->second];
      if (entry.dispatched) {
        already_driven = true;
      } else {
        entry.dispatched = true;
        protocol.active_run = d.run;
        protocol.active_epoch = protocol.epoch;
        protocol.active_last_seq = entry.segment.nodes.back().sequenceId;
        DriveSegment segment = entry.segment;
        segment.run = d.run;
        const bool hold = protocol.pause_wanted;
        if (!hold) protocol.driving = true;
        effect_locked([this, segment = std::move(segment), hold] {
          driver_.drive(segment);
          if (hold) driver_.pause();
        });
        want_publish_locked();
      }
    }
    if (already_driven) processor_.navDoneEvent(d.run);
  }

  // Publisher worker: sends the state when wanted or due, then runs queued effects.
  void spin() {
    Lock lock(protocol_mutex);
    while (true) {
      const detail::Clock::time_point due = protocol.last_publish + config_.stateInterval;
      protocol_cv.wait_until(lock, due, [this] {
        return protocol.stopping || protocol.publish_wanted || !protocol.effects.empty();
      });
      if (protocol.publish_wanted || detail::Clock::now() >= due) {
        State s = state_locked();
        s.header = header_locked(protocol.state_header);
        protocol.publish_wanted = false;
        protocol.last_publish = detail::Clock::now();
        lock.unlock();
        try {
          publish_(Topic::state, write(s));
        } catch (...) {
          mission_adapters::detail::log_caught("Vehicle: publishing a state");
        }
        lock.lock();
        // Falls through to the queued commands, so states wanted faster than they
        // are sent never starve them.
      }
      if (protocol.effects.empty()) {
        if (protocol.stopping) return;
        continue;
      }
      std::deque<std::function<void()>> batch;
      batch.swap(protocol.effects);
      lock.unlock();
      for (auto& fn : batch) {
        try {
          fn();
        } catch (...) {
          mission_adapters::detail::log_caught("Vehicle: a command to the core or the driver");
        }
      }
      batch.clear();
      lock.lock();
      // The queue drained: waitBaseDone's predicate may hold now.
      protocol_cv.notify_all();
    }
  }

  const VehicleConfig config_;
  Driver& driver_;
  const PublishFn publish_;
  const DriverCapabilities caps_;
  MissionManager manager_;
  EventProcessor processor_;
  MissionExecutor executor_;
  mutable std::mutex protocol_mutex;
  std::condition_variable protocol_cv;
  detail::VehicleProtocol protocol;
  std::thread worker_;
};

}  // namespace mission_adapters::vda5050
