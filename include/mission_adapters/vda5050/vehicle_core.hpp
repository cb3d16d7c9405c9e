#pragma once
// The vehicle's protocol rules without I/O: acceptance of orders and updates,
// instant actions, the actions' blocking types, pause and cancel as the robot
// confirms them, and the state. VehicleCore takes one input at a time (a message, a
// driver report, a dispatch of the library's executor, the outcome of a command)
// and appends its decisions (commands for the driver and the processor, whether a
// state or the factsheet is due) to a Decisions value. It has no thread, lock or
// clock and calls nothing; Vehicle (vehicle.hpp) owns those. Not thread-safe.

#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <deque>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "mission_adapters/mission.hpp"
#include "mission_adapters/vda5050/codec.hpp"
#include "mission_adapters/vda5050/driver.hpp"
#include "mission_adapters/vda5050/factsheet_builder.hpp"
#include "mission_adapters/vda5050/factsheet_config.hpp"
#include "mission_adapters/vda5050/maps.hpp"
#include "mission_adapters/vda5050/messages.hpp"
#include "mission_adapters/vda5050/version_rules.hpp"
#include "mission_adapters/vda5050_adapter.hpp"
#include "robot_protocol_msgs/order.hpp"

namespace mission_adapters::vda5050 {

struct VehicleConfig {
  std::string manufacturer = "mission_adapters";
  std::string serialNumber = "vehicle-1";
  // A state goes out at the latest this long after the previous one.
  std::chrono::milliseconds stateInterval{30000};
  OperatingMode operatingMode = OperatingMode::AUTOMATIC;
  // Errors kept in the state. Identical errors count once; when full, the oldest
  // error of the most frequent type leaves, so one type never crowds out the others.
  std::size_t maxErrors = 32;
  // Finished or failed instant actions kept in actionStates (oldest leave first);
  // the order's own actions are all kept.
  std::size_t maxInstantActionStates = 256;
  // Instant actionIds remembered across orders, so a late resend is not run again.
  std::size_t rememberedInstantActionIds = 4096;
  // A first node without allowedDeviationXY must lie this close (m) to the robot.
  double defaultDeviationXY = 0.5;
  // A drive, pause, resume, stop or action the driver has not confirmed this long after
  // the command was handed over, a moving robot silent this long, or a driver call
  // still running this long, raises driverTimeoutError (Command::confirm,
  // VehicleCore::commandStuck); a driver's commandTimeouts override it; zero: never.
  std::chrono::milliseconds confirmationTimeout{5000};

  // ---- robot readings, visualization, factsheet ----
  // agvPosition and velocity go out on the visualization topic this often; zero: never.
  std::chrono::milliseconds visualizationInterval{0};
  // The site's factsheet (the standard's layout, e.g. from load_factsheet_file); the
  // vehicle's own parts are laid over it (merge_factsheet). Null: none.
  Json siteFactsheet;
  // Writes a log report for logReport (argument: its reason) and returns the stored
  // log's name; called from the vehicle's command thread; may throw. Unset: logReport
  // is performed only by a driver that declares it.
  std::function<std::string(const std::string&)> logReport;
  // The largest message the transport takes (bytes), for the factsheet's msgLen; 0: not stated.
  std::size_t maxMessageLength = 0;
  // ---- protocol version and maps ----
  // The version written in every header and read with; messages of the same major
  // version are accepted, fields this version does not define follow the
  // optional-field rule (version_rules.hpp).
  ProtocolVersion protocol = ProtocolVersion::V2_0;
  // 2.1: the directory the shell keeps the maps in (MapStore), so a restart keeps
  // them; empty: the map list lives in memory only and downloads fail.
  std::string mapDir;
};

// The instant actions this vehicle performs.
inline const std::vector<std::string>& instant_action_types() {
  static const std::vector<std::string> types = {"startPause", "stopPause", "cancelOrder", "stateRequest",
                                                 "factsheetRequest"};
  return types;
}

// The map instant actions a 2.1 vehicle performs (enableMap also as a node action).
inline const std::vector<std::string>& map_action_types() {
  static const std::vector<std::string> types = {"downloadMap", "enableMap", "deleteMap"};
  return types;
}

// The optional order fields a driver may declare it honours, by full name.
inline const std::vector<std::string>& optional_order_parameters() {
  static const std::vector<std::string> names = {"order.nodes.nodePosition",
                                                 "order.nodes.nodePosition.theta",
                                                 "order.nodes.nodePosition.allowedDeviationXY",
                                                 "order.nodes.nodePosition.allowedDeviationTheta",
                                                 "order.edges.maxSpeed",
                                                 "order.edges.maxHeight",
                                                 "order.edges.minHeight",
                                                 "order.edges.orientation",
                                                 "order.edges.orientationType",
                                                 "order.edges.direction",
                                                 "order.edges.rotationAllowed",
                                                 "order.edges.maxRotationSpeed",
                                                 "order.edges.trajectory",
                                                 "order.edges.length"};
  return names;
}

// One call the shell makes for the core, in the order decided.
struct Command {
  enum class Kind {
    // to the driver
    drive,        // segment
    pause,        // actionId: the startPause it serves ("" none)
    resume,       // actionId: the stopPause it serves ("" none)
    stop,         // actionId: the cancelOrder it serves ("" none)
    startAction,  // run, action
    stopAction,   // run, actionId
    // to the library's processor
    submit,  // missions
    holdPlan,
    releasePlan,
    cancelPlan,
    emergencyPlan,
    clearEmergencyPlan,
    navDone,    // run
    navFailed,  // run
    // to the driver: an instant action it performs (action.action)
    instantAction,
    // to the shell: VehicleConfig::logReport for action.action, then instantActionStatus
    logReport,
    // to the shell's maps (2.1)
    downloadMap,  // action, mapParameters: start the download (its steps come back as mapDownload)
    storeMaps,    // maps: the statuses to keep (enableMap)
    deleteMap,    // mapParameters: remove the map and its file
  };
  Kind kind = Kind::drive;
  DriveSegment segment;
  SegmentAction action;
  std::uint64_t run = 0;
  std::string actionId;
  MissionList missions;
  MapActionParameters mapParameters;  // downloadMap, deleteMap
  std::vector<Map> maps;              // storeMaps
  // Nonzero: the core awaits the driver's confirmation of this command (the first
  // report of a drive or action, moving after a resume, standing after a pause or
  // stop). From the moment the shell hands it to the driver (not when the call
  // returns), it calls VehicleCore::overdue(confirm) after VehicleCore::timeoutFor(*this);
  // a confirmation that came meanwhile makes that call do nothing.
  std::uint64_t confirm = 0;

  bool toDriver() const noexcept { return kind <= Kind::stopAction || kind == Kind::instantAction; }
};

// What one input decided.
struct Decisions {
  std::vector<Command> commands;
  bool state = false;            // a state is due (coalesced with others)
  bool forceState = false;       // even if it equals the previous one (stateRequest, connect)
  bool factsheet = false;        // the factsheet is due
  std::vector<std::string> log;  // refused inputs, for the shell's log
  // Confirmations awaited from now on that no command carries (a moving robot's next
  // report): the shell calls VehicleCore::overdue(token) once this long from now.
  std::vector<std::pair<std::uint64_t, std::chrono::milliseconds>> timers;

  void add(Command::Kind k) {
    Command c;
    c.kind = k;
    commands.push_back(std::move(c));
  }
};

namespace detail {

inline bool terminal(ActionStatus s) noexcept {
  return s == ActionStatus::FINISHED || s == ActionStatus::FAILED;
}

// An action's life goes WAITING -> INITIALIZING -> RUNNING (<-> PAUSED) -> an end.
inline int stage(ActionStatus s) noexcept {
  switch (s) {
    case ActionStatus::WAITING: return 0;
    case ActionStatus::INITIALIZING: return 1;
    case ActionStatus::RUNNING:
    case ActionStatus::PAUSED: return 2;
    default: return 3;
  }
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

// Why the vehicle refuses an order, an update or an instant action. Acceptance code
// names the reason; refusal_rule() alone gives its errorType and level, so a protocol
// version that names them otherwise changes only the table.
enum class Refusal : std::uint8_t {
  unreadable,           // not a message of its topic, or a number that is not finite
  otherVehicle,         // the header names another vehicle or major version
  busy,                 // a new order while the last one is executed
  notHere,              // the first node is not where the vehicle stands
  staleUpdate,          // an orderUpdateId lower than the current one
  updateOfEnded,        // an update of a cancelled or otherwise ended order
  updateStart,          // an update that does not start at the decision point
  unknownAction,        // an action type the vehicle does not perform
  actionIdTwice,        // an actionId used twice
  fieldNotHonoured,     // an optional field the driver does not honour
  fieldOfOtherVersion,  // a field the configured version does not define
  takesNoOrders,        // the operating mode
  emergencyStop,        // an emergency stop is active
  instantIdTaken,       // an instant action whose actionId names an order action or another instant one
  instantUnknown,       // an instant action the vehicle cannot perform now or at all
  nothingToCancel,      // a cancelOrder without an order
};

struct RefusalRule {
  const char* errorType;
  ErrorLevel level;
};

inline RefusalRule refusal_rule(Refusal r) {
  constexpr ErrorLevel W = ErrorLevel::WARNING;
  static constexpr std::array<RefusalRule, 16> rules = {{
      {"validationError", W},     // unreadable
      {"validationError", W},     // otherVehicle
      {"orderUpdateError", W},    // busy
      {"noRouteError", W},        // notHere
      {"orderUpdateError", W},    // staleUpdate
      {"orderUpdateError", W},    // updateOfEnded
      {"orderUpdateError", W},    // updateStart
      {"orderError", W},          // unknownAction
      {"orderError", W},          // actionIdTwice
      {"orderError", W},          // fieldNotHonoured
      {"orderError", W},          // fieldOfOtherVersion
      {"orderError", W},          // takesNoOrders
      {"orderError", W},          // emergencyStop
      {"instantActionError", W},  // instantIdTaken
      {"instantActionError", W},  // instantUnknown
      {"noOrderToCancel", W},     // nothingToCancel
  }};
  static_assert(rules.size() == static_cast<std::size_t>(Refusal::nothingToCancel) + 1,
                "one rule per reason");
  return rules[static_cast<std::size_t>(r)];
}

inline Error refusal(Refusal r, std::vector<ErrorReference> refs, std::string description) {
  const RefusalRule rule = refusal_rule(r);
  return make_error(rule.errorType, std::move(refs), std::move(description), rule.level);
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

inline bool holds(const Action& a) noexcept { return a.blockingType != BlockingType::NONE; }

// A driver command as errors and DriverCapabilities::commandTimeouts name it ("" for
// the processor's).
inline const char* command_name(Command::Kind k) noexcept {
  using K = Command::Kind;
  switch (k) {
    case K::drive: return "drive";
    case K::pause: return "pause";
    case K::resume: return "resume";
    case K::stop: return "stop";
    case K::startAction: return "startAction";
    case K::stopAction: return "stopAction";
    case K::instantAction: return "instantAction";
    case K::logReport: return "logReport";
    default: return "";
  }
}

// One segment of the base as the library cut it, with what the driver needs.
struct PlanEntry {
  MissionPtr mission;
  DriveSegment segment;  // run filled in at dispatch
  bool dispatched = false;
  std::uint64_t run = 0;
};

// Cuts nodes [0, base) of `o` into drive segments with VDA5050Adapter, which cuts at
// every node carrying actions: it is given only the SOFT and HARD actions (and, for
// a new order, every action of node 0, so they run before the robot leaves), so
// NONE actions and edge actions travel with the segment. A node whose next edge has
// SOFT or HARD actions is cut too: they run before that segment is driven. With
// strip_first, node 0's actions are left out (they belong to the stretch before). Pure.
inline std::vector<PlanEntry> cut_base(const Order& o, std::size_t base, bool strip_first) {
  robot_protocol_msgs::Order reduced;
  reduced.orderId = o.orderId;
  reduced.nodes.reserve(base);
  std::int32_t marker = 0;
  for (std::size_t i = 0; i < base; ++i) {
    robot_protocol_msgs::Node rn;
    rn.sequenceId = static_cast<std::int32_t>(2 * i);
    rn.nodeId = o.nodes[i].nodeId;
    const bool first = i == 0;
    if (!(first && strip_first)) {
      const bool cut = std::any_of(o.nodes[i].actions.begin(), o.nodes[i].actions.end(),
                                   [&](const Action& a) { return first || holds(a); }) ||
                       (!first && i + 1 < base &&
                        std::any_of(o.edges[i].actions.begin(), o.edges[i].actions.end(), holds));
      if (cut) rn.actions.push_back(robot_protocol_msgs::Action{++marker, "cut"});
    }
    reduced.nodes.push_back(std::move(rn));
  }
  for (std::size_t i = 0; i + 1 < base; ++i) {
    robot_protocol_msgs::Edge re;
    re.sequenceId = static_cast<std::int32_t>(2 * i + 1);
    re.edgeId = o.edges[i].edgeId;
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
    const auto node_actions = [&](std::size_t i) {
      for (const Action& a : o.nodes[i].actions)
        s.actions.push_back(SegmentAction{a, o.nodes[i].sequenceId, false});
    };
    if (first == last) {
      if (!(first == 0 && strip_first)) node_actions(first);
    } else {
      for (std::size_t i = first; i < last; ++i) {
        for (const Action& a : o.edges[i].actions)
          s.actions.push_back(SegmentAction{a, o.edges[i].sequenceId, true});
        node_actions(i + 1);
      }
    }
    plan.push_back(std::move(entry));
  }
  return plan;
}

inline bool finite(double v) noexcept { return std::isfinite(v); }
inline bool finite(const std::optional<double>& v) noexcept { return !v || std::isfinite(*v); }

// A length or angle for an error text, two decimals.
inline std::string figure(double v) {
  std::array<char, 32> text{};
  std::snprintf(text.data(), text.size(), "%.2f", v);
  return text.data();
}

inline double angle_between(double a, double b) {
  const double pi = 3.14159265358979323846;
  double d = std::fmod(std::fabs(a - b), 2 * pi);
  return d > pi ? 2 * pi - d : d;
}

// ---- robot readings ----

// MANUAL, SERVICE and TEACHIN: master control is not in control of the vehicle.
inline bool takes_orders(OperatingMode m) noexcept {
  return m == OperatingMode::AUTOMATIC || m == OperatingMode::SEMIAUTOMATIC;
}

inline bool finite_json(const Json& j) {
  if (j.is_number_float()) return std::isfinite(j.get<double>());
  if (j.is_structured()) return std::all_of(j.begin(), j.end(), [](const Json& x) { return finite_json(x); });
  return true;
}

inline bool same_information(const std::vector<Information>& a, const std::vector<Information>& b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (a[i].infoType != b[i].infoType || a[i].infoDescription != b[i].infoDescription ||
        a[i].infoLevel != b[i].infoLevel || a[i].infoReferences.size() != b[i].infoReferences.size())
      return false;
    for (std::size_t k = 0; k < a[i].infoReferences.size(); ++k)
      if (a[i].infoReferences[k].referenceKey != b[i].infoReferences[k].referenceKey ||
          a[i].infoReferences[k].referenceValue != b[i].infoReferences[k].referenceValue)
        return false;
  }
  return true;
}

// A member name of the state itself (a vendor member may not take it).
inline bool state_member(const std::string& name) {
  static const std::unordered_set<std::string> names = {"headerId",       "timestamp",
                                                        "version",        "manufacturer",
                                                        "serialNumber",   "orderId",
                                                        "orderUpdateId",  "zoneSetId",
                                                        "lastNodeId",     "lastNodeSequenceId",
                                                        "driving",        "paused",
                                                        "newBaseRequest", "distanceSinceLastNode",
                                                        "operatingMode",  "nodeStates",
                                                        "edgeStates",     "agvPosition",
                                                        "velocity",       "loads",
                                                        "actionStates",   "batteryState",
                                                        "errors",         "information",
                                                        "safetyState",    "maps"};
  return names.count(name) != 0;
}

}  // namespace detail

class VehicleCore {
  using R = detail::Refusal;

 public:
  VehicleCore(VehicleConfig config, DriverCapabilities caps)
      : config_(std::move(config)), caps_(std::move(caps)) {
    if (caps_.trajectories && std::find(caps_.optionalParameters.begin(), caps_.optionalParameters.end(),
                                        "order.edges.trajectory") == caps_.optionalParameters.end())
      caps_.optionalParameters.emplace_back("order.edges.trajectory");
    if (caps_.corridors && !honours("order.edges.corridor"))
      caps_.optionalParameters.emplace_back("order.edges.corridor");
    battery_.batteryCharge = 100.0;
    mode_ = config_.operatingMode;
    if (!config_.siteFactsheet.is_null()) check_factsheet(config_.siteFactsheet);  // refused at start
  }

  const VehicleConfig& config() const noexcept { return config_; }
  const DriverCapabilities& capabilities() const noexcept { return caps_; }

  // ---- messages ----

  // An order as read (or given as a record): checked against the order rules, the
  // header, the vehicle's situation and what the driver honours.
  void order(const Order& o, Decisions& d) {
    d.state = true;
    std::vector<ErrorReference> refs = {detail::ref("orderId", o.orderId),
                                        detail::ref("orderUpdateId", std::to_string(o.orderUpdateId))};
    try {
      check_order_rules(o);
      check_numbers(o);
    } catch (const MessageError& e) {
      add_error(detail::refusal(R::unreadable, {detail::ref("topic", "order"), refs[0]}, e.what()));
      return;
    }
    if (!header_ok(o.header, "order")) return;
    const bool new_order = !has_order_ || o.orderId != orderId_;
    if (new_order) {
      if (executing()) {
        add_error(detail::refusal(R::busy, refs, "order '" + orderId_ + "' is still being executed"));
        return;
      }
      if (auto why = not_here(o.nodes.front())) {
        refs.push_back(detail::ref("nodeId", o.nodes.front().nodeId));
        add_error(detail::refusal(R::notHere, std::move(refs), std::move(*why)));
        return;
      }
      if (auto e = unsupported(o, 0, false)) {
        add_error(std::move(*e));
        return;
      }
      accept_new(o, d);
      return;
    }
    if (o.orderUpdateId < orderUpdateId_) {
      add_error(detail::refusal(R::staleUpdate, refs,
                                "orderUpdateId " + std::to_string(o.orderUpdateId) + " is lower than " +
                                    std::to_string(orderUpdateId_)));
      return;
    }
    if (o.orderUpdateId == orderUpdateId_) return;  // a resend
    if (stopping_ || ended_) {
      // An ended order stays over: only a new orderId moves the robot again.
      add_error(detail::refusal(R::updateOfEnded, refs,
                                "order '" + orderId_ + (stopping_ ? "' is being ended (" : "' was ended (") +
                                    ended_why_ + "); an update of it is refused"));
      return;
    }
    const bool on_the_way = released_left() > 0;
    const std::string& want_id = on_the_way ? baseEndId_ : lastNodeId_;
    const std::uint32_t want_seq = on_the_way ? baseEndSeq_ : lastNodeSequenceId_;
    const Node& first = o.nodes.front();
    if (first.nodeId != want_id || first.sequenceId != want_seq) {
      refs.push_back(detail::ref("nodeId", first.nodeId));
      refs.push_back(detail::ref("sequenceId", std::to_string(first.sequenceId)));
      add_error(detail::refusal(
          R::updateStart, std::move(refs),
          "the update must start at node '" + want_id + "' (sequenceId " + std::to_string(want_seq) + ")"));
      return;
    }
    if (auto e = unsupported(o, 1, true)) {
      add_error(std::move(*e));
      return;
    }
    accept_update(o, d);
  }

  void instantActions(const InstantActions& m, Decisions& d) {
    d.state = true;
    if (!header_ok(m.header, "instantActions")) return;
    for (const Action& a : m.actions) instant_action(a, d);
  }

  // Text a transport could not make into a message.
  void unreadable(const std::string& topic, const std::string& what, std::vector<ErrorReference> more,
                  Decisions& d) {
    std::vector<ErrorReference> refs = {detail::ref("topic", topic)};
    for (auto& r : more) refs.push_back(std::move(r));
    add_error(detail::refusal(R::unreadable, std::move(refs), what));
    d.state = true;
  }

  // ---- the robot's own inputs ----

  void emergencyStop(Decisions& d) {
    if (eStop_ == EStop::MANUAL) return;
    eStop_ = EStop::MANUAL;
    end_order("emergency stop", "", Command::Kind::emergencyPlan, true, d);
    d.state = true;
  }
  void clearEmergency(Decisions& d) {
    if (eStop_ == EStop::NONE) return;
    eStop_ = EStop::NONE;
    d.add(Command::Kind::clearEmergencyPlan);
    if (pause_wanted_) d.add(Command::Kind::holdPlan);
    d.state = true;
  }

  // ---- the library's executor started a mission with run `run` ----

  void dispatched(const Mission* mission, std::uint64_t run, Decisions& d) {
    const auto it = std::find_if(plan_.begin(), plan_.end(),
                                 [&](const detail::PlanEntry& e) { return e.mission.get() == mission; });
    if (it == plan_.end() || it->dispatched) {
      // Handed out again after an update resubmitted it while it was being taken:
      // it was driven once, report it done. A mission of an ended order: ignore.
      const bool driven =
          it != plan_.end() || std::any_of(recent_.begin(), recent_.end(),
                                           [&](const MissionPtr& m) { return m.get() == mission; });
      if (driven) nav(Command::Kind::navDone, run, d);
      return;
    }
    it->dispatched = true;
    it->run = run;
    d.state = true;
    if (it->segment.edges.empty()) {
      // Only the first node's actions: nothing to drive, the robot stands there.
      stand_at(it->segment.nodes.back().sequenceId, run, d);
      return;
    }
    // The first edge's SOFT and HARD actions run before the robot drives (it must
    // not drive while they run); a pause holds the drive too.
    held_drive_ = it->segment;
    held_drive_->run = run;
    edge_queue_.clear();
    const std::uint32_t edge = it->segment.edges.front().sequenceId;
    for (const ActionState& a : actionStates_) {
      const auto oa = order_actions_.find(a.actionId);
      if (oa != order_actions_.end() && oa->second.onEdge && oa->second.sequenceId == edge &&
          !oa->second.started && detail::holds(oa->second.action))
        edge_queue_.push_back(a.actionId);
    }
    release_drive(d);
  }

  // ---- driver reports ----

  void nodePassed(std::uint64_t run, std::uint32_t seq, Decisions& d) {
    if (!current(run)) return;
    reported(run, false, d);
    if (moving_) watch_drive(run, d);
    if (!pass_node(seq)) return;
    leave_to(seq, d);
    if (!stopping_ && seq != active_last_seq_) {
      start_actions_at(seq, false, run, d);
      start_actions_at(seq + 1, true, run, d);
    }
    d.state = true;
  }

  void actionStatus(std::uint64_t run, const std::string& id, ActionStatus status, const std::string& result,
                    Decisions& d) {
    const auto it = order_actions_.find(id);
    if (it == order_actions_.end() || !it->second.started || it->second.run != run || run == 0) return;
    settle([&](const Await& w) { return w.kind == Command::Kind::startAction && w.actionId == id; }, d);
    ActionState& a = actionStates_[action_index_.at(id)];
    if (detail::terminal(status)) driver_ended_.insert(id);
    if (detail::terminal(status) && unstopped_.erase(id) != 0) {
      // Its stopAction() threw; the driver's end is what ends it (a FAILED one replaces
      // the FINISHED shown on leaving its edge).
      if (closing_.erase(id) != 0 && status == ActionStatus::FAILED) {
        a.actionStatus = status;
        if (!result.empty()) a.resultDescription = result;
      }
      d.state = true;
      advance(d);
      finish_stop(d);
      return;
    }
    if (detail::terminal(status) && closing_.erase(id) != 0 && status == ActionStatus::FAILED) {
      // Its edge was left and the vehicle ended it; the driver's own end counts.
      a.actionStatus = status;
      if (!result.empty()) a.resultDescription = result;
      d.state = true;
      return;
    }
    // A report of an earlier stage is late (INITIALIZING after RUNNING): it changes nothing.
    if (detail::stage(status) < detail::stage(a.actionStatus) || detail::terminal(a.actionStatus) ||
        status == ActionStatus::WAITING)
      return;
    a.actionStatus = status;
    if (!result.empty()) a.resultDescription = result;
    d.state = true;
    if (detail::terminal(status)) {
      advance(d);
      finish_stop(d);
    }
  }

  void arrived(std::uint64_t run, Decisions& d) {
    if (!current(run)) return;
    reported(run, true, d);
    pass_node(active_last_seq_);
    leave_to(active_last_seq_, d);
    moving_ = false;
    active_run_ = 0;
    d.state = true;
    finish_pauses();
    if (stopping_) {
      robot_stood(d);
      return;
    }
    stand_at(active_last_seq_, run, d);
  }

  void failed(std::uint64_t run, const std::string& description, Decisions& d) {
    if (!current(run)) return;
    reported(run, true, d);
    add_error(detail::make_error("navigationError",
                                 {detail::ref("orderId", orderId_), detail::ref("lastNodeId", lastNodeId_)},
                                 description));
    moving_ = false;
    finish_pauses();  // the robot stands
    nav(Command::Kind::navFailed, run, d);
    active_run_ = 0;
    end_order("drive failed: " + description, "", std::nullopt, false, d);
    d.state = true;
  }

  void standing(std::uint64_t run, Decisions& d) {
    if (!current(run)) return;
    reported(run, true, d);
    moving_ = false;
    d.state = true;
    finish_pauses();
    if (stopping_) {
      active_run_ = 0;
      robot_stood(d);
    }
  }

  // Also while a stop is under way (the robot may not have taken it yet). Paused, with
  // no resume() asked since, a moving is a late report: logged and ignored.
  void moving(std::uint64_t run, Decisions& d) {
    if (!current(run)) return;
    reported(run, false, d);
    // A resume asked after the newest pause that held the robot.
    const bool resumed = std::any_of(resumes_.begin(), resumes_.end(), [&](const Resume& r) {
      const auto m = pause_marks_.find(r.id);
      return m != pause_marks_.end() && m->second >= stood_mark_;
    });
    if (paused_ && pause_wanted_ && !resumed) {
      d.log.emplace_back("driver report ignored: moving while paused with no resume() since");
      return;
    }
    moving_ = true;
    // Moving again after a resume was asked: the pause is over, even before the
    // resume command's completion comes back (never a state paused and driving).
    if (!pause_wanted_ || resumed) unpause();
    watch_drive(run, d);
    d.state = true;
  }

  // Refused (logged) when a number is not finite. A change triggers a state; so does
  // the first position, and a change of positionInitialized or mapId (movement alone
  // goes out with the next state and on visualization).
  void batteryState(const BatteryState& b, Decisions& d) {
    if (!detail::finite(b.batteryCharge) || !detail::finite(b.batteryVoltage) || !detail::finite(b.reach) ||
        !detail::finite(b.batteryHealth)) {
      d.log.emplace_back("driver report refused: a battery reading is not finite");
      return;
    }
    const bool changed = b.batteryCharge != battery_.batteryCharge ||
                         b.batteryVoltage != battery_.batteryVoltage ||
                         b.batteryHealth != battery_.batteryHealth || b.charging != battery_.charging ||
                         b.reach != battery_.reach;
    battery_ = b;
    if (changed) d.state = true;
    charging_reported(d);
  }

  void position(const AgvPosition& p, const std::optional<Velocity>& v, Decisions& d) {
    const bool ok = detail::finite(p.x) && detail::finite(p.y) && detail::finite(p.theta) &&
                    detail::finite(p.localizationScore) && detail::finite(p.deviationRange) &&
                    (!v || (detail::finite(v->vx) && detail::finite(v->vy) && detail::finite(v->omega)));
    if (!ok) {
      d.log.emplace_back("driver report refused: a position or velocity is not finite");
      return;
    }
    if (!position_ || position_->positionInitialized != p.positionInitialized || position_->mapId != p.mapId)
      d.state = true;
    position_ = p;
    velocity_ = v;
    if (moving_ && active_run_ != 0) watch_drive(active_run_, d);  // the moving robot is heard
  }

  // ---- further robot readings ----

  void operatingMode(OperatingMode m, Decisions& d) {
    if (m == mode_) return;
    mode_ = m;
    d.state = true;
    if (!detail::takes_orders(m) && order_work_left() && !stopping_)
      end_order(std::string("operating mode ") + to_string(m), "", Command::Kind::cancelPlan, true, d);
  }

  // An eStop other than NONE ends the order as emergencyStop does; NONE lifts it.
  void safetyState(const SafetyState& s, Decisions& d) {
    if (s.fieldViolation != fieldViolation_) {
      fieldViolation_ = s.fieldViolation;
      d.state = true;
    }
    if (s.eStop == eStop_) return;
    if (s.eStop == EStop::NONE) {
      clearEmergency(d);
      return;
    }
    const bool was_clear = eStop_ == EStop::NONE;
    eStop_ = s.eStop;
    d.state = true;
    if (was_clear) end_order("emergency stop", "", Command::Kind::emergencyPlan, true, d);
  }

  void loads(const std::optional<Json>& l, Decisions& d) {
    if (l && (!l->is_array() || !detail::finite_json(*l))) {
      d.log.emplace_back("driver report refused: loads is not an array of finite values");
      return;
    }
    if (l == loads_) return;
    loads_ = l;
    d.state = true;
  }

  void information(const std::vector<Information>& info, Decisions& d) {
    hasInformation_ = true;
    if (detail::same_information(info, information_)) return;
    information_ = info;
    d.state = true;
  }

  void raiseError(const Error& e, Decisions& d) {
    if (e.errorType.empty()) {
      d.log.emplace_back("driver report refused: an error without errorType");
      return;
    }
    for (const Error& x : driver_errors_)
      if (detail::same_error(x, e)) return;
    driver_errors_.push_back(e);
    if (config_.maxErrors != 0 && driver_errors_.size() > config_.maxErrors)
      driver_errors_.erase(driver_errors_.begin());
    d.state = true;
  }

  // Removes the driver's errors of this type (with these references, if given).
  void clearError(const std::string& type, const std::vector<ErrorReference>& refs, Decisions& d) {
    const auto match = [&](const Error& e) {
      if (e.errorType != type) return false;
      if (refs.empty()) return true;
      if (refs.size() != e.errorReferences.size()) return false;
      for (std::size_t i = 0; i < refs.size(); ++i)
        if (refs[i].referenceKey != e.errorReferences[i].referenceKey ||
            refs[i].referenceValue != e.errorReferences[i].referenceValue)
          return false;
      return true;
    };
    const auto end = std::remove_if(driver_errors_.begin(), driver_errors_.end(), match);
    if (end == driver_errors_.end()) return;
    driver_errors_.erase(end, driver_errors_.end());
    d.state = true;
  }

  void vendorField(const std::string& name, const Json& value, Decisions& d) {
    if (name.empty() || detail::state_member(name) || !detail::finite_json(value)) {
      d.log.push_back("driver report refused: vendor field '" + name + "'");
      return;
    }
    if (value.is_null()) {
      if (vendor_.erase(name) != 0) d.state = true;
      return;
    }
    const auto it = vendor_.find(name);
    if (it != vendor_.end() && *it == value) return;
    vendor_[name] = value;
    d.state = true;
  }

  // A step of an instant action the driver (or the shell's log writer) performs.
  void instantActionStatus(const std::string& id, ActionStatus status, const std::string& result,
                           Decisions& d) {
    if (handed_instants_.count(id) == 0 || status == ActionStatus::WAITING) return;
    settle([&](const Await& w) { return w.kind == Command::Kind::instantAction && w.actionId == id; }, d);
    if (status == ActionStatus::FINISHED && charge_waits_.count(id) != 0) return;  // ends by batteryState
    const auto it = action_index_.find(id);
    if (it == action_index_.end() || detail::terminal(actionStates_[it->second].actionStatus) ||
        detail::stage(status) < detail::stage(actionStates_[it->second].actionStatus))
      return;
    if (detail::terminal(status)) {
      handed_instants_.erase(id);
      charge_waits_.erase(id);
      set_action(id, status, result.empty() ? std::nullopt : std::optional<std::string>(result));
    } else {
      actionStates_[it->second].actionStatus = status;
      if (!result.empty()) actionStates_[it->second].resultDescription = result;
    }
    d.state = true;
  }

  // Where the robot is, for the visualization topic.
  std::optional<AgvPosition> agvPosition() const { return position_; }
  std::optional<Velocity> velocity() const { return velocity_; }

  // ---- outcome of a command the shell ran ----

  void commandDone(const Command& c, Decisions& d) {
    if (c.kind == Command::Kind::pause && !c.actionId.empty() && active_run_ == 0) {
      // No drive: the robot stands, held now by this pause (not yet by those queued
      // after it; a resume queued after it ends the hold when taken).
      const auto drop = [&](std::vector<std::string>& ids) {
        const auto it = std::find(ids.begin(), ids.end(), c.actionId);
        if (it == ids.end()) return false;
        ids.erase(it);
        return true;
      };
      bool held = drop(pending_pauses_);
      for (Resume& r : resumes_) held = drop(r.pauses) || held;
      if (held && set_action(c.actionId, ActionStatus::FINISHED)) {
        held_by(c.actionId);
        paused_ = true;
        d.state = true;
      }
    } else if (c.kind == Command::Kind::resume && !c.actionId.empty()) {
      const auto r = find_resume(c.actionId);
      if (r != resumes_.end()) {
        // The robot resumed: the pauses before it end; once no resume is left to take
        // and no pause is wanted, the plan and a held drive go on.
        const std::vector<std::string> ended = std::move(r->pauses);
        resumes_.erase(r);
        for (const std::string& id : ended) {
          set_action(id, ActionStatus::FAILED, "ended by stopPause");
          pause_marks_.erase(id);
        }
        if (!pause_wanted_ && resumes_.empty()) {
          d.add(Command::Kind::releasePlan);
          release_drive(d);
        }
      }
      // Only a report of standing sets paused; a resume taken may only clear it, and
      // not where a pause that came after it has held the robot since.
      const std::uint64_t mark = take_mark(c.actionId);
      if (set_action(c.actionId, ActionStatus::FINISHED)) {
        if (stood_mark_ <= mark) unpause();
        d.state = true;
      }
    }
  }

  // The command threw `what`: its action ends FAILED with an error; nothing stays open,
  // except what the robot may still do: after a stop() the drive (its motion is
  // unknown), after a stopAction() the action.
  void commandFailed(const Command& c, const std::string& what, Decisions& d) {
    d.state = true;
    if (c.confirm != 0) settle([&](const Await& w) { return w.token == c.confirm; }, d);
    const std::string why = "driver command failed: " + what;
    switch (c.kind) {
      case Command::Kind::drive:
        if (c.segment.run == active_run_ && active_run_ != 0) failed(active_run_, why, d);
        break;
      case Command::Kind::startAction: {
        const std::string& id = c.action.action.actionId;
        const auto it = order_actions_.find(id);
        if (it == order_actions_.end() || it->second.run != c.run) break;
        driver_ended_.insert(id);  // the driver does not run it
        unstopped_.erase(id);
        if (set_action(id, ActionStatus::FAILED, why)) {
          add_error(detail::make_error("actionError", {detail::ref("actionId", id)}, why));
          advance(d);
          finish_stop(d);
        }
        break;
      }
      case Command::Kind::pause: {
        // Only its own startPause fails: a pause whose pause() the driver took, or
        // still gets, holds the robot. With none left (and not paused already) the
        // plan is released and the held drive goes, so state and robot agree.
        const auto drop = [&](std::vector<std::string>& ids) {
          ids.erase(std::remove(ids.begin(), ids.end(), c.actionId), ids.end());
        };
        drop(pending_pauses_);
        // A standing taken for it while its call ran came from no pause of the robot.
        if (std::find(holding_.begin(), holding_.end(), c.actionId) != holding_.end()) {
          holding_.erase(std::remove(holding_.begin(), holding_.end(), c.actionId), holding_.end());
          if (holding_.empty()) paused_ = false;
        }
        for (Resume& r : resumes_) {
          drop(r.pauses);
          if (r.pauses.empty() && !paused_) r.held = false;  // nothing holds the robot before it
        }
        pause_marks_.erase(c.actionId);
        if (!paused_ && pause_wanted_ && pending_pauses_.empty()) {
          pause_wanted_ = false;
          settle([](const Await& w) { return w.kind == Command::Kind::pause; }, d);
          if (resumes_.empty()) {
            d.add(Command::Kind::releasePlan);
            release_drive(d);
          }
        }
        set_action(c.actionId, ActionStatus::FAILED, why);
        add_error(detail::make_error("instantActionError", {detail::ref("actionId", c.actionId)}, why));
        break;
      }
      case Command::Kind::resume: {
        pause_marks_.erase(c.actionId);
        const auto r = find_resume(c.actionId);
        if (r != resumes_.end()) {
          // The robot did not resume: what held it holds it still. The pauses it would
          // have ended wait for the next resume queued, or for the robot to stand.
          const Resume failed_resume = std::move(*r);
          const auto next = resumes_.erase(r);
          if (failed_resume.held) {
            if (next != resumes_.end()) {
              next->pauses.insert(next->pauses.begin(), failed_resume.pauses.begin(), failed_resume.pauses.end());
              next->held = true;
            } else {
              pending_pauses_.insert(pending_pauses_.begin(), failed_resume.pauses.begin(),
                                     failed_resume.pauses.end());
              pause_wanted_ = true;
              if (active_run_ == 0) finish_pauses();  // their pause() was taken; the robot stands
            }
          } else if (resumes_.empty() && !pause_wanted_) {
            d.add(Command::Kind::releasePlan);
            release_drive(d);
          }
        }
        set_action(c.actionId, ActionStatus::FAILED, why);
        add_error(detail::make_error(
            c.actionId.empty() ? "driverError" : "instantActionError",
            c.actionId.empty() ? std::vector<ErrorReference>{}
                               : std::vector<ErrorReference>{detail::ref("actionId", c.actionId)},
            why, c.actionId.empty() ? ErrorLevel::FATAL : ErrorLevel::WARNING));
        break;
      }
      case Command::Kind::stop: {
        // The robot did not take the stop: its motion is unknown. The run stays current
        // (its reports count), a cancel waits for it to stand (a further cancelOrder
        // calls stop() again) and no order is taken meanwhile. The FATAL error stays,
        // also over an accepted order, until the robot reports standing.
        std::vector<ErrorReference> refs = {detail::ref("command", "stop()")};
        if (!c.actionId.empty()) refs.push_back(detail::ref("actionId", c.actionId));
        if (!orderId_.empty()) refs.push_back(detail::ref("orderId", orderId_));
        Error e = detail::make_error("driverError", std::move(refs), why + ": the robot's motion is unknown",
                                     ErrorLevel::FATAL);
        if (active_run_ != 0) awaits_.push_back(Await{++next_token_, Command::Kind::stop, active_run_, "", e});
        add_error(std::move(e));
        break;
      }
      case Command::Kind::stopAction: {
        // The action may still run: it counts as running (it holds the vehicle by its
        // blocking type, the order is not over) until the driver reports its end.
        const auto it = order_actions_.find(c.actionId);
        if (it == order_actions_.end() || it->second.run != c.run) {
          d.log.push_back(why);
          break;
        }
        if (driver_ended_.count(c.actionId) == 0) unstopped_.insert(c.actionId);
        add_error(detail::make_error("actionError",
                                     {detail::ref("actionId", c.actionId), detail::ref("orderId", orderId_)},
                                     why + ": the action may still run"));
        break;
      }
      case Command::Kind::instantAction:
      case Command::Kind::logReport: {
        const std::string& id = c.action.action.actionId;
        handed_instants_.erase(id);
        charge_waits_.erase(id);
        if (set_action(id, ActionStatus::FAILED, why))
          add_error(detail::make_error("instantActionError", {detail::ref("actionId", id)}, why));
        break;
      }
      case Command::Kind::downloadMap: {
        MapDecision step;
        step.status = ActionStatus::FAILED;
        step.resultDescription = what;
        step.error = detail::make_error(
            kMapDownloadError,
            {detail::ref("actionId", c.actionId), detail::ref("mapId", c.mapParameters.mapId),
             detail::ref("mapVersion", c.mapParameters.mapVersion)},
            what);
        mapDownload(c.actionId, step, d);
        break;
      }
      case Command::Kind::storeMaps:
      case Command::Kind::deleteMap:
        add_error(detail::make_error(
            c.kind == Command::Kind::storeMaps ? kMapEnableError : kMapDeleteError,
            {detail::ref("actionId", c.actionId), detail::ref("mapId", c.mapParameters.mapId)},
            "the map store failed: " + what));
        break;
      default: d.log.push_back(why); break;
    }
  }

  // The shell stops: the order ends as a cancel would, at once (no driver report is
  // awaited; the shell stops the driver itself).
  void shutdown(Decisions& d) {
    const bool work = order_work_left();
    plan_.clear();
    recent_.clear();
    node_queue_.clear();
    nav_pending_ = false;
    for (auto& [id, info] : order_actions_) set_action(id, ActionStatus::FAILED, "the vehicle stopped");
    nodeStates_.clear();
    edgeStates_.clear();
    active_run_ = 0;
    moving_ = false;
    for (const std::string& id : cancels_) set_action(id, ActionStatus::FINISHED);
    cancels_.clear();
    for (const std::string& id : pending_pauses_) set_action(id, ActionStatus::FAILED, "the vehicle stopped");
    pending_pauses_.clear();
    for (const Resume& r : resumes_)
      for (const std::string& id : r.pauses) set_action(id, ActionStatus::FAILED, "the vehicle stopped");
    resumes_.clear();
    unstopped_.clear();
    pause_marks_.clear();
    holding_.clear();
    stopping_ = false;
    held_drive_.reset();
    edge_queue_.clear();
    settle([](const Await&) { return true; }, d);
    if (work) {
      ended_ = true;
      ended_why_ = "the vehicle stopped";
      d.add(Command::Kind::cancelPlan);
    }
    d.state = true;
  }

  // The confirmation of the command with this token (Command::confirm) is overdue:
  // unless it came meanwhile, an error says so (FATAL where the robot's motion is
  // unknown) and is logged. It stays until the confirmation comes, which then counts
  // as usual.
  void overdue(std::uint64_t token, Decisions& d) {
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
    const bool motion = it->kind == K::drive || it->kind == K::pause || it->kind == K::stop || it->kind == K::resume;
    const std::string what = std::string(detail::command_name(it->kind)) + "()";
    std::vector<ErrorReference> refs = {detail::ref("command", what)};
    if (!it->actionId.empty()) refs.push_back(detail::ref("actionId", it->actionId));
    if (!orderId_.empty()) refs.push_back(detail::ref("orderId", orderId_));
    const std::string within = " within " + std::to_string(timeout.count()) + " ms";
    const std::string why =
        it->watch ? "the driver reported nothing of the moving robot after " + what + within +
                        ": the robot's motion is unknown"
                  : "the driver did not confirm " + what +
                        (it->actionId.empty() ? "" : " of '" + it->actionId + "'") + within +
                        (motion ? ": the robot's motion is unknown" : "");
    Error e = detail::make_error("driverTimeoutError", std::move(refs), why,
                                 motion ? ErrorLevel::FATAL : ErrorLevel::WARNING);
    it->raised = e;
    add_error(std::move(e));
    d.log.push_back(why);
    d.state = true;
  }

  // The driver call `c` has not returned within timeoutFor(c): a FATAL
  // driverTimeoutError (every command behind it waits, the robot's motion is
  // unknown), logged, until commandReturned. It stays over an accepted order.
  void commandStuck(const Command& c, Decisions& d) {
    const std::string what = std::string(detail::command_name(c.kind)) + "()";
    std::vector<ErrorReference> refs = {detail::ref("command", what)};
    const std::string& id = c.actionId.empty() ? c.action.action.actionId : c.actionId;
    if (!id.empty()) refs.push_back(detail::ref("actionId", id));
    if (!orderId_.empty()) refs.push_back(detail::ref("orderId", orderId_));
    const std::string why = "the driver's " + what + " has not returned within " +
                            std::to_string(timeoutFor(c).count()) +
                            " ms: the robot's motion is unknown and the commands behind it wait";
    drop_stuck();
    stuck_ = detail::make_error("driverTimeoutError", std::move(refs), why, ErrorLevel::FATAL);
    add_error(*stuck_);
    d.log.push_back(why);
    d.state = true;
  }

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
  void mapsLoaded(std::vector<Map> maps, Decisions& d) {
    maps_ = std::move(maps);
    d.state = true;
  }

  // A step of the download a downloadMap command started: RUNNING, then FINISHED
  // (the shell's store holds the map, DISABLED) or FAILED with its error. Steps of an
  // action not downloading are ignored.
  void mapDownload(const std::string& actionId, const MapDecision& step, Decisions& d) {
    const auto it = downloads_.find(actionId);
    if (it == downloads_.end()) return;
    const MapActionParameters p = it->second;
    if (step.status == ActionStatus::RUNNING) {
      set_action(actionId, ActionStatus::RUNNING);
    } else if (step.status == ActionStatus::FINISHED) {
      if (!has_map(maps_, p.mapId, p.mapVersion))
        maps_.push_back({p.mapId, p.mapVersion, MapStatus::DISABLED, {}});
      set_action(actionId, ActionStatus::FINISHED);
      downloads_.erase(it);
    } else if (step.status == ActionStatus::FAILED) {
      set_action(actionId, ActionStatus::FAILED, step.resultDescription);
      if (step.error) add_error(*step.error);
      downloads_.erase(it);
    } else {
      return;
    }
    d.state = true;
  }

  const std::vector<Map>& maps() const noexcept { return maps_; }

  // ---- what the shell reads ----

  const std::string& orderId() const noexcept { return orderId_; }
  std::uint32_t orderUpdateId() const noexcept { return orderUpdateId_; }

  // The state's errors: the protocol's, then the driver's, the oldest cut beyond maxErrors.
  std::vector<Error> errors() const {
    std::vector<Error> all = errors_;
    all.insert(all.end(), driver_errors_.begin(), driver_errors_.end());
    if (config_.maxErrors != 0 && all.size() > config_.maxErrors)
      all.erase(all.begin(), all.begin() + static_cast<std::ptrdiff_t>(all.size() - config_.maxErrors));
    return all;
  }

  // The state without its header.
  State state() const {
    State s;
    s.orderId = orderId_;
    s.orderUpdateId = orderUpdateId_;
    s.zoneSetId = zoneSetId_;
    s.lastNodeId = lastNodeId_;
    s.lastNodeSequenceId = lastNodeSequenceId_;
    s.driving = moving_;
    s.paused = paused_;
    const bool horizon =
        std::any_of(nodeStates_.begin(), nodeStates_.end(), [](const NodeState& n) { return !n.released; });
    // On the last released edge before the horizon, or standing at the base's end.
    s.newBaseRequest = horizon && released_left() <= 1;
    s.operatingMode = mode_;
    s.nodeStates = nodeStates_;
    s.edgeStates = edgeStates_;
    s.agvPosition = position_;
    s.velocity = velocity_;
    s.actionStates = actionStates_;
    s.batteryState = battery_;
    s.errors = errors();
    s.safetyState.eStop = eStop_;
    readings_into(s);
    if (v2_1()) {
      s.hasMaps = true;
      s.maps = maps_;
    }
    return s;
  }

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
  static FactsheetInputs factsheet_inputs(const VehicleConfig& config) {
    FactsheetInputs in;
    in.manufacturer = config.manufacturer;
    in.serialNumber = config.serialNumber;
    in.protocol = config.protocol;
    in.stateInterval = config.stateInterval;
    in.visualizationInterval = config.visualizationInterval;
    in.maxErrors = config.maxErrors;
    in.maxInstantActionStates = config.maxInstantActionStates;
    in.maxMessageLength = config.maxMessageLength;
    in.logReport = static_cast<bool>(config.logReport);
    in.siteFactsheet = &config.siteFactsheet;
    in.ownInstantActions = instant_action_types();
    in.mapActions = map_action_types();
    return in;
  }

  // Nothing released left to drive, no drive active, every action finished or failed.
  bool baseDone() const {
    if (released_left() > 0 || active_run_ != 0 || nav_pending_ || stopping_ || !pending_pauses_.empty() ||
        held_drive_ || !unstopped_.empty())
      return false;
    if (std::any_of(plan_.begin(), plan_.end(), [](const detail::PlanEntry& e) { return !e.dispatched; }))
      return false;
    return std::none_of(actionStates_.begin(), actionStates_.end(),
                        [](const ActionState& a) { return !detail::terminal(a.actionStatus); });
  }

  std::size_t planSize() const noexcept { return plan_.size(); }

 private:
  struct OrderAction {
    Action action;
    std::uint32_t sequenceId = 0;
    bool onEdge = false;
    bool started = false;
    std::uint64_t run = 0;
    std::string where;  // the nodeId or edgeId that carries it
  };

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

  // A stopPause whose resume() the driver has not taken yet, with the startPause
  // actions it ends once taken; held: a pause was wanted when it came.
  struct Resume {
    std::string id;
    std::vector<std::string> pauses;
    bool held = false;
  };

  std::deque<Resume>::iterator find_resume(const std::string& id) {
    return std::find_if(resumes_.begin(), resumes_.end(), [&](const Resume& r) { return r.id == id; });
  }

  std::chrono::milliseconds timeout_of(Command::Kind k) const {
    const auto it = caps_.commandTimeouts.find(detail::command_name(k));
    return it != caps_.commandTimeouts.end() ? it->second : config_.confirmationTimeout;
  }

  bool drop_stuck() {
    if (!stuck_) return false;
    const auto e = std::find_if(errors_.begin(), errors_.end(),
                                [&](const Error& x) { return detail::same_error(x, *stuck_); });
    if (e != errors_.end()) errors_.erase(e);
    stuck_.reset();
    return true;
  }

  // A report of the moving robot on drive `run`: heard (its raised error goes, the
  // watch is timed again), or the watch starts.
  void watch_drive(std::uint64_t run, Decisions& d) {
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
    const auto e = std::find_if(errors_.begin(), errors_.end(),
                                [&](const Error& x) { return detail::same_error(x, *it->raised); });
    if (e != errors_.end()) errors_.erase(e);
    it->raised.reset();
    it->heard = false;
    d.timers.emplace_back(it->token, timeout);
    d.state = true;
  }

  // ---- version and maps ----

  bool v2_1() const noexcept { return config_.protocol == ProtocolVersion::V2_1; }

  // A capability a FieldRule names, as the driver declares it.
  bool declares(const char* capability) const {
    return capability != nullptr && std::string_view(capability) == "corridor" && caps_.corridors;
  }

  // enableMap, as an instant action or at a node: FINISHED with the list changed
  // (and stored by the shell), or FAILED with the error.
  void enable_map(const Action& a, Decisions& d) {
    MapDecision md = decide_enable_map(a, maps_);
    apply_map_decision(a, md, Command::Kind::storeMaps, d);
  }

  void apply_map_decision(const Action& a, MapDecision& md, Command::Kind store, Decisions& d) {
    d.state = true;
    if (md.status != ActionStatus::FINISHED) {
      std::optional<std::string> why;
      if (!md.resultDescription.empty())
        why = md.resultDescription;
      else if (md.error)
        why = md.error->errorDescription;
      set_action(a.actionId, ActionStatus::FAILED, why);
      if (md.error) add_error(std::move(*md.error));
      return;
    }
    maps_ = md.maps;
    set_action(a.actionId, ActionStatus::FINISHED);
    Command c;
    c.kind = store;
    c.actionId = a.actionId;
    c.mapParameters = md.parameters;
    c.maps = maps_;
    d.commands.push_back(std::move(c));
  }

  // The mapIds the vehicle uses: its position's and its order's.
  std::vector<std::string> map_ids_in_use() const {
    std::vector<std::string> ids;
    if (position_ && !position_->mapId.empty()) ids.push_back(position_->mapId);
    for (const NodeState& n : nodeStates_)
      if (n.nodePosition && !n.nodePosition->mapId.empty()) ids.push_back(n.nodePosition->mapId);
    return ids;
  }

  // downloadMap, enableMap, deleteMap as instant actions.
  void map_instant_action(const Action& a, Decisions& d) {
    if (a.actionType == "downloadMap") {
      MapDecision md = decide_download_map(a, maps_);
      const bool busy = std::any_of(downloads_.begin(), downloads_.end(), [&](const auto& kv) {
        return kv.second.mapId == md.parameters.mapId && kv.second.mapVersion == md.parameters.mapVersion;
      });
      if (md.status == ActionStatus::INITIALIZING && busy) {
        md.status = ActionStatus::FAILED;
        md.resultDescription = "map '" + md.parameters.mapId + "' version '" + md.parameters.mapVersion +
                               "' is being downloaded";
        md.error = detail::make_error(
            kMapDownloadError,
            {detail::ref("actionId", a.actionId), detail::ref("mapId", md.parameters.mapId),
             detail::ref("mapVersion", md.parameters.mapVersion)},
            md.resultDescription);
      }
      if (md.status != ActionStatus::INITIALIZING) {
        add_action_state(a, ActionStatus::WAITING);
        apply_map_decision(a, md, Command::Kind::storeMaps, d);
        return;
      }
      add_action_state(a, ActionStatus::INITIALIZING);
      downloads_[a.actionId] = md.parameters;
      Command c;
      c.kind = Command::Kind::downloadMap;
      c.actionId = a.actionId;
      c.action.action = a;
      c.mapParameters = md.parameters;
      d.commands.push_back(std::move(c));
      return;
    }
    add_action_state(a, ActionStatus::WAITING);
    if (a.actionType == "enableMap") {
      enable_map(a, d);
    } else {
      MapDecision md = decide_delete_map(a, maps_, map_ids_in_use());
      apply_map_decision(a, md, Command::Kind::deleteMap, d);
    }
  }

  // ---- reports and runs ----

  bool current(std::uint64_t run) const noexcept { return run != 0 && run == active_run_; }

  // ---- confirmations the driver owes (the shell times them) ----

  std::uint64_t await(Command::Kind kind, std::uint64_t run, std::string actionId) {
    if (timeout_of(kind).count() <= 0) return 0;
    awaits_.push_back(Await{++next_token_, kind, run, std::move(actionId), std::nullopt});
    return next_token_;
  }

  // Drops the awaits `pred` names; the errors they raised leave the state. True if any did.
  template <typename Pred>
  bool drop_awaits(Pred pred) {
    bool changed = false;
    for (auto it = awaits_.begin(); it != awaits_.end();) {
      if (!pred(*it)) {
        ++it;
        continue;
      }
      if (it->raised) {
        const auto e = std::find_if(errors_.begin(), errors_.end(),
                                    [&](const Error& x) { return detail::same_error(x, *it->raised); });
        if (e != errors_.end()) {
          errors_.erase(e);
          changed = true;
        }
      }
      it = awaits_.erase(it);
    }
    return changed;
  }
  template <typename Pred>
  void settle(Pred pred, Decisions& d) {
    if (drop_awaits(pred)) d.state = true;
  }

  // An accepted order clears the errors, but not those of confirmations still missing.
  void keep_overdue_errors() {
    for (const Await& w : awaits_)
      if (w.raised) errors_.push_back(*w.raised);
    if (stuck_) errors_.push_back(*stuck_);
  }

  // A report about drive `run` confirms the drive; one that the robot stands (standing,
  // arrived, failed) also a pause or stop of it.
  void reported(std::uint64_t run, bool stood, Decisions& d) {
    using K = Command::Kind;
    settle(
        [&](const Await& w) {
          return w.run == run && ((w.kind == K::drive && (!w.watch || stood)) || w.kind == K::resume ||
                                  (stood && (w.kind == K::pause || w.kind == K::stop)));
        },
        d);
  }

  void nav(Command::Kind k, std::uint64_t run, Decisions& d) {
    Command c;
    c.kind = k;
    c.run = run;
    d.commands.push_back(std::move(c));
  }

  // ---- actions ----

  bool set_action(const std::string& id, ActionStatus status, std::optional<std::string> result = {}) {
    const auto it = action_index_.find(id);
    if (it == action_index_.end()) return false;
    ActionState& a = actionStates_[it->second];
    if (detail::terminal(a.actionStatus)) return false;
    a.actionStatus = status;
    if (result) a.resultDescription = std::move(result);
    if (detail::terminal(status)) {
      drop_awaits([&](const Await& w) { return !w.actionId.empty() && w.actionId == id; });
      if (order_actions_.count(id) == 0) instant_ended(id);
    }
    return true;
  }

  void add_action_state(const Action& a, ActionStatus status) {
    ActionState s;
    s.actionId = a.actionId;
    s.actionType = a.actionType;
    s.actionDescription = a.actionDescription;
    s.actionStatus = status;
    action_index_[a.actionId] = actionStates_.size();
    actionStates_.push_back(std::move(s));
  }

  void add_order_action(const Action& a, std::uint32_t seq, bool on_edge, const std::string& where) {
    add_action_state(a, ActionStatus::WAITING);
    order_actions_[a.actionId] = OrderAction{a, seq, on_edge, false, 0, where};
  }

  // A finished or failed instant action: the oldest beyond the bound leave.
  void instant_ended(const std::string& id) {
    ended_instants_.push_back(id);
    if (ended_instants_.size() <= config_.maxInstantActionStates) return;
    std::unordered_set<std::string> drop;
    while (ended_instants_.size() > config_.maxInstantActionStates) {
      drop.insert(ended_instants_.front());
      ended_instants_.pop_front();
    }
    actionStates_.erase(std::remove_if(actionStates_.begin(), actionStates_.end(),
                                       [&](const ActionState& a) { return drop.count(a.actionId) != 0; }),
                        actionStates_.end());
    action_index_.clear();
    for (std::size_t i = 0; i < actionStates_.size(); ++i) action_index_[actionStates_[i].actionId] = i;
  }

  ActionStatus status_of(const std::string& id) const {
    return actionStates_[action_index_.at(id)].actionStatus;
  }

  void start_action(const std::string& id, std::uint64_t run, Decisions& d) {
    OrderAction& info = order_actions_.at(id);
    info.started = true;
    info.run = run;
    if (v2_1() && info.action.actionType == "enableMap" && !info.onEdge) {
      enable_map(info.action, d);  // the vehicle's own: the driver is not asked
      return;
    }
    Command c;
    c.kind = Command::Kind::startAction;
    c.run = run;
    c.action = SegmentAction{info.action, info.sequenceId, info.onEdge};
    c.confirm = await(Command::Kind::startAction, run, id);
    d.commands.push_back(std::move(c));
  }

  // Starts the actions of one node or edge, in list order.
  void start_actions_at(std::uint32_t seq, bool on_edge, std::uint64_t run, Decisions& d) {
    std::vector<std::string> ids;
    for (const ActionState& a : actionStates_) {
      const auto it = order_actions_.find(a.actionId);
      if (it != order_actions_.end() && it->second.onEdge == on_edge && it->second.sequenceId == seq &&
          !it->second.started)
        ids.push_back(a.actionId);
    }
    for (const std::string& id : ids) start_action(id, run, d);
  }

  // The robot is at node `seq`, so every node and edge before it was passed, reported
  // or not. The running actions of the edges behind it end (stopAction; FINISHED
  // unless the driver still reports FAILED); actions there that never started, and
  // those of nodes passed unreported, end FAILED. A node's started NONE action runs on.
  void leave_to(std::uint32_t seq, Decisions& d) {
    std::vector<std::string> behind;
    for (const ActionState& a : actionStates_) {
      const auto it = order_actions_.find(a.actionId);
      if (it == order_actions_.end() || it->second.sequenceId >= seq || detail::terminal(a.actionStatus))
        continue;
      if (it->second.onEdge || !it->second.started) behind.push_back(a.actionId);
    }
    for (const std::string& id : behind) {
      const OrderAction& info = order_actions_.at(id);
      if (!info.started) {
        set_action(id, ActionStatus::FAILED,
                   info.onEdge ? "edge '" + info.where + "' was left before the action started"
                               : "node '" + info.where + "' was passed unreported; the action did not start");
        continue;
      }
      Command c;
      c.kind = Command::Kind::stopAction;
      c.run = info.run;
      c.actionId = id;
      d.commands.push_back(std::move(c));
      set_action(id, ActionStatus::FINISHED);
      closing_.insert(id);
    }
  }

  bool running(const OrderAction& info, const std::string& id) const {
    return info.started && (!detail::terminal(status_of(id)) || unstopped_.count(id) != 0);
  }

  // The robot stands at node `seq` at the end of run `run`'s segment: the node's
  // actions start by their blocking types; then the manager hears the segment is done.
  void stand_at(std::uint32_t seq, std::uint64_t run, Decisions& d) {
    node_run_ = run;
    nav_pending_ = true;
    node_queue_.clear();
    for (const ActionState& a : actionStates_) {
      const auto it = order_actions_.find(a.actionId);
      if (it != order_actions_.end() && !it->second.onEdge && it->second.sequenceId == seq &&
          !it->second.started)
        node_queue_.push_back(a.actionId);
    }
    advance(d);
  }

  // The held drive goes once its first edge's SOFT and HARD actions are over and no
  // pause or stop holds it.
  void release_drive(Decisions& d) {
    if (!held_drive_ || stopping_) return;
    if (run_queue(edge_queue_, held_drive_->run, d)) return;
    if (pause_wanted_ || !resumes_.empty() || eStop_ != EStop::NONE) return;
    DriveSegment s = std::move(*held_drive_);
    held_drive_.reset();
    edge_queue_.clear();
    const std::uint64_t run = s.run;
    const std::uint32_t edge = s.edges.front().sequenceId;
    active_run_ = run;
    active_last_seq_ = s.nodes.back().sequenceId;
    Command c;
    c.kind = Command::Kind::drive;
    c.segment = std::move(s);
    c.confirm = await(Command::Kind::drive, run, "");
    d.commands.push_back(std::move(c));
    start_actions_at(edge, true, run, d);
    d.state = true;
  }

  // Starts the queued actions in list order as their blocking types allow (a HARD one
  // alone, nothing after it until it ends); true while one that holds the robot is open.
  bool run_queue(const std::vector<std::string>& queue, std::uint64_t run, Decisions& d) {
    bool hard = false;
    bool any = false;
    for (const auto& [id, info] : order_actions_) {
      if (!running(info, id)) continue;
      any = true;
      hard = hard || info.action.blockingType == BlockingType::HARD;
    }
    for (const std::string& id : queue) {
      OrderAction& info = order_actions_.at(id);
      if (detail::terminal(status_of(id))) continue;
      if (info.started) {
        if (info.action.blockingType == BlockingType::HARD) break;
        continue;
      }
      if (hard) break;
      if (info.action.blockingType == BlockingType::HARD) {
        if (any) break;
        start_action(id, run, d);
        break;
      }
      start_action(id, run, d);
      any = true;
    }
    return std::any_of(queue.begin(), queue.end(), [&](const std::string& id) {
      return detail::holds(order_actions_.at(id).action) && !detail::terminal(status_of(id));
    });
  }

  // Goes on where actions held the vehicle: at a node once its SOFT and HARD actions
  // are over, at an edge's start once the edge's are.
  void advance(Decisions& d) {
    if (stopping_) return;
    release_drive(d);
    if (!nav_pending_) return;
    if (run_queue(node_queue_, node_run_, d)) return;
    nav_pending_ = false;
    node_queue_.clear();
    const auto it = std::find_if(plan_.begin(), plan_.end(), [&](const detail::PlanEntry& e) {
      return e.dispatched && e.run == node_run_;
    });
    if (it != plan_.end()) {
      recent_.push_back(it->mission);
      if (recent_.size() > kRecent) recent_.pop_front();
      plan_.erase(it);  // the plan keeps only what is still to drive
    }
    nav(Command::Kind::navDone, node_run_, d);
  }

  // ---- pause, cancel ----

  void unpause() {
    paused_ = false;
    holding_.clear();
  }

  // The robot stands: every startPause waiting ends, also those a resume not taken yet
  // would end (it ends the hold once taken).
  void finish_pauses() {
    for (Resume& r : resumes_) {
      for (const std::string& id : r.pauses) {
        set_action(id, ActionStatus::FINISHED);
        held_by(id);
        paused_ = true;  // until the resume is taken
      }
      r.pauses.clear();
    }
    for (const std::string& id : pending_pauses_) {
      set_action(id, ActionStatus::FINISHED);
      held_by(id);
    }
    if (!pending_pauses_.empty()) paused_ = true;
    pending_pauses_.clear();
  }

  // The robot was seen held by startPause `id`: a resume asked before it does not
  // clear paused when it is taken.
  void held_by(const std::string& id) {
    holding_.push_back(id);
    const auto it = pause_marks_.find(id);
    if (it == pause_marks_.end()) return;
    stood_mark_ = std::max(stood_mark_, it->second);
    pause_marks_.erase(it);
  }

  // The number of startPause actions taken before stopPause `id` (forgotten).
  std::uint64_t take_mark(const std::string& id) {
    const auto it = pause_marks_.find(id);
    if (it == pause_marks_.end()) return 0;
    const std::uint64_t mark = it->second;
    pause_marks_.erase(it);
    return mark;
  }

  // Ends the order: nothing more is dispatched; actions not started and those the
  // driver can interrupt end FAILED, the others run to their end. With `stop` the
  // driver is told to stop and node and edge states go once the robot stands.
  void end_order(const std::string& why, const std::string& cancel_id, std::optional<Command::Kind> plan_cmd,
                 bool stop, Decisions& d) {
    plan_.clear();
    recent_.clear();
    node_queue_.clear();
    nav_pending_ = false;
    held_drive_.reset();
    edge_queue_.clear();
    ended_ = true;
    ended_why_ = why;
    for (auto& [id, info] : order_actions_) {
      if (detail::terminal(status_of(id))) continue;
      if (!info.started) {
        set_action(id, ActionStatus::FAILED, why);
      } else if (interruptible(info.action.actionType)) {
        set_action(id, ActionStatus::FAILED, why);
        Command c;
        c.kind = Command::Kind::stopAction;
        c.run = info.run;
        c.actionId = id;
        d.commands.push_back(std::move(c));
      }
    }
    if (plan_cmd) {
      d.add(*plan_cmd);
      if (pause_wanted_) d.add(Command::Kind::holdPlan);
    }
    if (!cancel_id.empty()) cancels_.push_back(cancel_id);
    stopping_ = true;
    if (stop) send_stop(cancel_id, d);
    if (active_run_ == 0) robot_stood(d);
  }

  // stop() to the driver; while a drive is active its standing is awaited.
  void send_stop(const std::string& cancel_id, Decisions& d) {
    Command c;
    c.kind = Command::Kind::stop;
    c.actionId = cancel_id;
    if (active_run_ != 0) c.confirm = await(Command::Kind::stop, active_run_, "");
    d.commands.push_back(std::move(c));
  }

  // The robot stands after a stop: node and edge states go; the stop is over once
  // every action of the order has ended.
  void robot_stood(Decisions& d) {
    nodeStates_.clear();
    edgeStates_.clear();
    finish_stop(d);
  }

  void finish_stop(Decisions& d) {
    if (!stopping_ || active_run_ != 0 || !unstopped_.empty()) return;
    for (const auto& [id, info] : order_actions_)
      if (!detail::terminal(status_of(id))) return;
    stopping_ = false;
    for (const std::string& id : cancels_) set_action(id, ActionStatus::FINISHED);
    cancels_.clear();
    d.state = true;
  }

  bool interruptible(const std::string& type) const {
    return std::find(caps_.interruptibleActionTypes.begin(), caps_.interruptibleActionTypes.end(), type) !=
           caps_.interruptibleActionTypes.end();
  }

  // ---- instant actions ----

  void instant_action(const Action& a, Decisions& d) {
    if (order_actions_.count(a.actionId) != 0) {
      // Not a resend: the id names an action of the order, so this one is refused.
      add_error(detail::refusal(R::instantIdTaken,
                                {detail::ref("actionId", a.actionId), detail::ref("actionType", a.actionType),
                                 detail::ref("orderId", orderId_)},
                                "instant action '" + a.actionType + "' refused: actionId '" + a.actionId +
                                    "' is used by an action of order '" + orderId_ + "'"));
      return;
    }
    const auto listed = action_index_.find(a.actionId);
    const auto seen = seen_types_.find(a.actionId);
    std::optional<std::string> before;
    if (listed != action_index_.end())
      before = actionStates_[listed->second].actionType.value_or("");
    else if (seen != seen_types_.end())
      before = seen->second;
    if (before && *before != a.actionType) {
      // Not a resend either: the id names an earlier instant action of another type.
      add_error(detail::refusal(
          R::instantIdTaken, {detail::ref("actionId", a.actionId), detail::ref("actionType", a.actionType)},
          "instant action '" + a.actionType + "' refused: actionId '" + a.actionId +
              "' is used by an earlier instant action '" + *before + "'"));
      return;
    }
    if (before) return;  // a resend
    seen_.push_back(a.actionId);
    seen_types_.emplace(a.actionId, a.actionType);
    if (seen_.size() > config_.rememberedInstantActionIds) {
      seen_types_.erase(seen_.front());
      seen_.pop_front();
    }
    const std::string& type = a.actionType;
    if (type == "startPause") {
      add_action_state(a, ActionStatus::RUNNING);
      pause_marks_[a.actionId] = ++pause_count_;
      pause_wanted_ = true;
      pending_pauses_.push_back(a.actionId);
      d.add(Command::Kind::holdPlan);
      Command c;
      c.kind = Command::Kind::pause;
      c.actionId = a.actionId;
      if (active_run_ != 0) c.confirm = await(Command::Kind::pause, active_run_, a.actionId);
      d.commands.push_back(std::move(c));
    } else if (type == "stopPause") {
      add_action_state(a, ActionStatus::RUNNING);
      pause_marks_[a.actionId] = pause_count_;
      // While a pause is wanted (or a resume is still to be taken), the pauses waiting
      // end, the plan and a held drive go only once the driver took the resume
      // (commandDone), in the order they came; if it throws, what held still holds.
      Command c;
      c.kind = Command::Kind::resume;
      c.actionId = a.actionId;
      // A held robot on a drive reports moving once resumed.
      if (active_run_ != 0 && (paused_ || pause_wanted_)) c.confirm = await(Command::Kind::resume, active_run_, "");
      if (pause_wanted_ || !resumes_.empty()) {
        resumes_.push_back(Resume{a.actionId, std::move(pending_pauses_), pause_wanted_});
        pending_pauses_.clear();
      } else {
        d.add(Command::Kind::releasePlan);
      }
      pause_wanted_ = false;
      d.commands.push_back(std::move(c));
    } else if (type == "cancelOrder") {
      if (!order_work_left()) {
        add_action_state(a, ActionStatus::FAILED);
        instant_ended(a.actionId);
        add_error(detail::refusal(R::nothingToCancel, {detail::ref("actionId", a.actionId)},
                                  "there is no order to cancel"));
        return;
      }
      add_action_state(a, ActionStatus::RUNNING);
      if (stopping_) {
        cancels_.push_back(a.actionId);
        // The robot has not confirmed the earlier stop yet: ask again.
        if (active_run_ != 0) send_stop("", d);
        return;
      }
      end_order("cancelled by cancelOrder '" + a.actionId + "'", a.actionId, Command::Kind::cancelPlan, true,
                d);
    } else if (type == "stateRequest") {
      add_action_state(a, ActionStatus::FINISHED);
      instant_ended(a.actionId);
      d.forceState = true;
    } else if (v2_1() && std::find(map_action_types().begin(), map_action_types().end(), type) !=
                             map_action_types().end()) {
      map_instant_action(a, d);
    } else if (type == "factsheetRequest") {
      add_action_state(a, ActionStatus::FINISHED);
      instant_ended(a.actionId);
      d.factsheet = true;
    } else if (robot_instant_action(a, d)) {
      // initPosition, charging, logReport, the driver's own
    } else {
      add_action_state(a, ActionStatus::FAILED);
      instant_ended(a.actionId);
      add_error(detail::refusal(R::instantUnknown,
                                {detail::ref("actionId", a.actionId), detail::ref("actionType", type)},
                                "instant action '" + type + "' is not supported by this vehicle"));
    }
  }

  // ---- acceptance ----

  bool header_ok(const Header& h, const char* topic) {
    const char* field = h.manufacturer != config_.manufacturer   ? "manufacturer"
                        : h.serialNumber != config_.serialNumber ? "serialNumber"
                                                                 : nullptr;
    if (field == nullptr && !h.version.empty() && h.version.rfind("2.", 0) != 0) {
      add_error(
          detail::refusal(R::otherVehicle,
                          {detail::ref("topic", topic), detail::ref("headerId", std::to_string(h.headerId)),
                           detail::ref("field", "version")},
                          "header version '" + h.version + "' is not of major version 2"));
      return false;
    }
    if (field == nullptr) return true;
    const std::string& value = std::string_view(field) == "manufacturer" ? h.manufacturer : h.serialNumber;
    add_error(
        detail::refusal(R::otherVehicle,
                        {detail::ref("topic", topic), detail::ref("headerId", std::to_string(h.headerId)),
                         detail::ref("field", field)},
                        std::string("header ") + field + " '" + value + "' names another vehicle"));
    return false;
  }

  static void check_numbers(const Order& o) {
    const auto bad = [](const std::string& path) { throw MessageError(path, "not a finite number"); };
    for (std::size_t i = 0; i < o.nodes.size(); ++i) {
      const auto& p = o.nodes[i].nodePosition;
      if (p && !(detail::finite(p->x) && detail::finite(p->y) && detail::finite(p->theta) &&
                 detail::finite(p->allowedDeviationXY) && detail::finite(p->allowedDeviationTheta)))
        bad("nodes[" + std::to_string(i) + "].nodePosition");
    }
    for (std::size_t i = 0; i < o.edges.size(); ++i) {
      const Edge& e = o.edges[i];
      if (!(detail::finite(e.maxSpeed) && detail::finite(e.maxHeight) && detail::finite(e.minHeight) &&
            detail::finite(e.orientation) && detail::finite(e.maxRotationSpeed) && detail::finite(e.length)))
        bad("edges[" + std::to_string(i) + "]");
    }
  }

  // Why the robot does not stand at `n`, or nullopt: by position where both are known
  // (a temporary node within the deviation counts), else by nodeId.
  std::optional<std::string> not_here(const Node& n) const {
    const std::string node = "the first node '" + n.nodeId + "'";
    if (n.nodePosition && position_ && position_->positionInitialized) {
      const NodePosition& p = *n.nodePosition;
      if (!p.mapId.empty() && !position_->mapId.empty() && p.mapId != position_->mapId)
        return node + " is on map '" + p.mapId + "', the vehicle on map '" + position_->mapId + "'";
      const double xy = p.allowedDeviationXY.value_or(config_.defaultDeviationXY);
      const double off = std::hypot(p.x - position_->x, p.y - position_->y);
      if (off > xy)
        return node + " is " + detail::figure(off) + " m from the vehicle (allowed deviation " +
               detail::figure(xy) + " m)";
      if (p.theta && p.allowedDeviationTheta) {
        const double turn = detail::angle_between(*p.theta, position_->theta);
        if (turn > *p.allowedDeviationTheta)
          return node + " asks a heading " + detail::figure(turn) +
                 " rad from the vehicle's (allowed deviation " + detail::figure(*p.allowedDeviationTheta) +
                 " rad)";
      }
      return std::nullopt;
    }
    if (lastNodeId_.empty() || n.nodeId == lastNodeId_) return std::nullopt;
    return node + " is not where the vehicle stands ('" + lastNodeId_ + "')";
  }

  bool honours(const char* parameter) const {
    return std::find(caps_.optionalParameters.begin(), caps_.optionalParameters.end(), parameter) !=
           caps_.optionalParameters.end();
  }

  // What this vehicle cannot perform, as an orderError, or nullopt. Nodes before
  // `first` (the stitching node of an update) are not looked at.
  std::optional<Error> unsupported(const Order& o, std::size_t first, bool update) const {
    std::unordered_set<std::string> ids;
    const auto field_error = [&](const char* key, const std::string& id, const std::string& parameter) {
      return detail::refusal(
          R::fieldNotHonoured,
          {detail::ref("orderId", o.orderId), detail::ref(key, id), detail::ref("field", parameter)},
          "optional field '" + parameter + "' is not honoured by this vehicle");
    };
    const auto check = [&](const std::vector<Action>& actions, const char* key,
                           const std::string& id) -> std::optional<Error> {
      for (const Action& a : actions) {
        const bool known = std::find(caps_.actionTypes.begin(), caps_.actionTypes.end(), a.actionType) !=
                               caps_.actionTypes.end() ||
                           (v2_1() && key == std::string_view("nodeId") && a.actionType == "enableMap");
        if (!known) {
          return detail::refusal(
              R::unknownAction,
              {detail::ref("orderId", o.orderId), detail::ref(key, id), detail::ref("actionId", a.actionId),
               detail::ref("actionType", a.actionType)},
              "action type '" + a.actionType + "' is not supported by this vehicle");
        }
        if (!ids.insert(a.actionId).second ||
            (update ? listed(a.actionId) && !horizon_action(a.actionId) : instant_under_way(a.actionId))) {
          return detail::refusal(
              R::actionIdTwice,
              {detail::ref("orderId", o.orderId), detail::ref(key, id), detail::ref("actionId", a.actionId)},
              "actionId '" + a.actionId + "' is used twice");
        }
      }
      return std::nullopt;
    };
    // Fields the configured version does not define: honoured only as the driver declares.
    for (const FieldUse& use : fields_outside(o, config_.protocol)) {
      if (declares(use.rule->capability)) continue;
      return detail::refusal(R::fieldOfOtherVersion,
                             {detail::ref("orderId", o.orderId), detail::ref("field", use.path)},
                             "field '" + use.path + "' is not defined by version " +
                                 version_string(config_.protocol) + " and not honoured by this vehicle");
    }
    for (std::size_t i = first; i < o.nodes.size(); ++i) {
      const Node& n = o.nodes[i];
      if (auto e = check(n.actions, "nodeId", n.nodeId)) return e;
      if (!n.nodePosition) continue;
      const NodePosition& p = *n.nodePosition;
      const std::array<std::pair<bool, const char*>, 4> fields = {
          {{true, "order.nodes.nodePosition"},
           {p.theta.has_value(), "order.nodes.nodePosition.theta"},
           {p.allowedDeviationXY.has_value(), "order.nodes.nodePosition.allowedDeviationXY"},
           {p.allowedDeviationTheta.has_value(), "order.nodes.nodePosition.allowedDeviationTheta"}}};
      for (const auto& [used, name] : fields)
        if (used && !honours(name)) return field_error("nodeId", n.nodeId, name);
    }
    for (const Edge& e : o.edges) {
      if (auto err = check(e.actions, "edgeId", e.edgeId)) return err;
      const std::array<std::pair<bool, const char*>, 11> fields = {
          {{e.maxSpeed.has_value(), "order.edges.maxSpeed"},
           {e.maxHeight.has_value(), "order.edges.maxHeight"},
           {e.minHeight.has_value(), "order.edges.minHeight"},
           {e.orientation.has_value(), "order.edges.orientation"},
           {e.orientationType.has_value(), "order.edges.orientationType"},
           {e.direction.has_value(), "order.edges.direction"},
           {e.rotationAllowed.has_value(), "order.edges.rotationAllowed"},
           {e.maxRotationSpeed.has_value(), "order.edges.maxRotationSpeed"},
           {e.trajectory.has_value(), "order.edges.trajectory"},
           {e.length.has_value(), "order.edges.length"},
           {v2_1() && e.corridor.has_value(), "order.edges.corridor"}}};
      for (const auto& [used, name] : fields)
        if (used && !honours(name)) return field_error("edgeId", e.edgeId, name);
    }
    if (!detail::takes_orders(mode_)) {
      return detail::refusal(
          R::takesNoOrders,
          {detail::ref("orderId", o.orderId), detail::ref("orderUpdateId", std::to_string(o.orderUpdateId)),
           detail::ref("operatingMode", to_string(mode_))},
          std::string("operating mode ") + to_string(mode_) + " takes no orders");
    }
    if (v2_1()) {
      if (auto e = missing_map(o, maps_)) return e;
    }
    if (eStop_ != EStop::NONE) {
      return detail::refusal(
          R::emergencyStop,
          {detail::ref("orderId", o.orderId), detail::ref("orderUpdateId", std::to_string(o.orderUpdateId))},
          "emergency stop is active");
    }
    return std::nullopt;
  }

  bool listed(const std::string& id) const { return action_index_.count(id) != 0; }

  // An instant action a new order keeps in the state (it has not ended).
  bool instant_under_way(const std::string& id) const {
    return listed(id) && order_actions_.count(id) == 0 && !detail::terminal(status_of(id));
  }

  // An action of the order's horizon so far (an update replaces it).
  bool horizon_action(const std::string& id) const {
    const auto it = order_actions_.find(id);
    return it != order_actions_.end() && !it->second.started && it->second.sequenceId > baseEndSeq_;
  }

  bool order_action_open() const {
    return std::any_of(order_actions_.begin(), order_actions_.end(),
                       [&](const auto& kv) { return !detail::terminal(status_of(kv.first)); });
  }

  // The order's work is not over (instant actions such as a pause do not count).
  bool executing() const {
    return !nodeStates_.empty() || order_action_open() || stopping_ || active_run_ != 0 || !unstopped_.empty();
  }

  bool order_work_left() const {
    return executing() || nav_pending_ ||
           std::any_of(plan_.begin(), plan_.end(), [](const detail::PlanEntry& e) { return !e.dispatched; });
  }

  std::size_t released_left() const {
    return static_cast<std::size_t>(
        std::count_if(nodeStates_.begin(), nodeStates_.end(), [](const NodeState& n) { return n.released; }));
  }

  void add_error(Error e) {
    for (const Error& x : errors_)
      if (detail::same_error(x, e)) return;
    errors_.push_back(std::move(e));
    if (config_.maxErrors == 0 || errors_.size() <= config_.maxErrors) return;
    std::map<std::string, std::size_t> count;
    for (const Error& x : errors_) ++count[x.errorType];
    const auto most = std::max_element(count.begin(), count.end(),
                                       [](const auto& a, const auto& b) { return a.second < b.second; });
    const auto oldest = std::find_if(errors_.begin(), errors_.end(),
                                     [&](const Error& x) { return x.errorType == most->first; });
    errors_.erase(oldest);
  }

  // Passing a node: its state and those before it go, the edges before it go, and
  // it becomes the last node. False if it is not among the node states.
  bool pass_node(std::uint32_t seq) {
    const auto it = std::find_if(nodeStates_.begin(), nodeStates_.end(),
                                 [&](const NodeState& n) { return n.sequenceId == seq; });
    if (it == nodeStates_.end()) return false;
    lastNodeId_ = it->nodeId;
    lastNodeSequenceId_ = seq;
    nodeStates_.erase(nodeStates_.begin(), it + 1);
    edgeStates_.erase(std::remove_if(edgeStates_.begin(), edgeStates_.end(),
                                     [&](const EdgeState& e) { return e.sequenceId < seq; }),
                      edgeStates_.end());
    return true;
  }

  // Node and edge states of o from node `first` on (all its edges: an update's edge 0
  // leaves the stitching node); every action gets its state, horizon actions too
  // (WAITING from now on).
  void append_states(const Order& o, std::size_t first) {
    for (std::size_t i = first; i < o.nodes.size(); ++i) {
      const Node& n = o.nodes[i];
      nodeStates_.push_back(NodeState{n.nodeId, n.sequenceId, n.nodeDescription, n.nodePosition, n.released});
      for (const Action& a : n.actions) add_order_action(a, n.sequenceId, false, n.nodeId);
    }
    for (const Edge& e : o.edges) {
      edgeStates_.push_back(EdgeState{e.edgeId, e.sequenceId, e.edgeDescription, e.released, e.trajectory});
      for (const Action& a : e.actions) add_order_action(a, e.sequenceId, true, e.edgeId);
    }
  }

  // The horizon of the order so far is replaced by the update's.
  void drop_horizon() {
    std::unordered_set<std::string> gone;
    for (auto it = order_actions_.begin(); it != order_actions_.end();) {
      const bool horizon = !it->second.started && it->second.sequenceId > baseEndSeq_;
      if (horizon) {
        gone.insert(it->first);
        it = order_actions_.erase(it);
      } else {
        ++it;
      }
    }
    if (!gone.empty()) {
      actionStates_.erase(std::remove_if(actionStates_.begin(), actionStates_.end(),
                                         [&](const ActionState& a) { return gone.count(a.actionId) != 0; }),
                          actionStates_.end());
      action_index_.clear();
      for (std::size_t i = 0; i < actionStates_.size(); ++i) action_index_[actionStates_[i].actionId] = i;
    }
    nodeStates_.erase(std::remove_if(nodeStates_.begin(), nodeStates_.end(),
                                     [](const NodeState& n) { return !n.released; }),
                      nodeStates_.end());
    edgeStates_.erase(std::remove_if(edgeStates_.begin(), edgeStates_.end(),
                                     [](const EdgeState& e) { return !e.released; }),
                      edgeStates_.end());
  }

  void accept_new(const Order& o, Decisions& d) {
    errors_.clear();
    keep_overdue_errors();
    closing_.clear();
    ended_ = false;
    ended_why_.clear();
    has_order_ = true;
    orderId_ = o.orderId;
    orderUpdateId_ = o.orderUpdateId;
    zoneSetId_ = o.zoneSetId;
    nodeStates_.clear();
    edgeStates_.clear();
    // Only instant actions still under way stay (2.1 spells out what 2.0 says: an
    // action's state is kept until a new order is received).
    actionStates_.erase(std::remove_if(actionStates_.begin(), actionStates_.end(),
                                       [&](const ActionState& a) {
                                         return order_actions_.count(a.actionId) != 0 ||
                                                detail::terminal(a.actionStatus);
                                       }),
                        actionStates_.end());
    ended_instants_.clear();
    action_index_.clear();
    for (std::size_t i = 0; i < actionStates_.size(); ++i) action_index_[actionStates_[i].actionId] = i;
    order_actions_.clear();
    driver_ended_.clear();
    plan_.clear();
    recent_.clear();
    append_states(o, 0);
    const std::size_t base = detail::released_prefix(o);
    baseEndId_ = o.nodes[base - 1].nodeId;
    baseEndSeq_ = o.nodes[base - 1].sequenceId;
    pass_node(o.nodes.front().sequenceId);  // the vehicle stands at the first node
    add_plan(detail::cut_base(o, base, false), d);
  }

  void accept_update(const Order& o, Decisions& d) {
    errors_.clear();
    keep_overdue_errors();
    orderUpdateId_ = o.orderUpdateId;
    zoneSetId_ = o.zoneSetId;
    drop_horizon();
    append_states(o, 1);
    const std::size_t base = detail::released_prefix(o);
    baseEndId_ = o.nodes[base - 1].nodeId;
    baseEndSeq_ = o.nodes[base - 1].sequenceId;
    add_plan(detail::cut_base(o, base, true), d);
  }

  // Queues the submission of every segment not dispatched yet. A segment the
  // executor takes meanwhile from the old queue is driven once: when the manager
  // hands it out again from this list, dispatched() reports it done at once.
  void add_plan(std::vector<detail::PlanEntry> part, Decisions& d) {
    if (part.empty()) return;
    for (detail::PlanEntry& e : part) plan_.push_back(std::move(e));
    Command c;
    c.kind = Command::Kind::submit;
    for (const detail::PlanEntry& e : plan_)
      if (!e.dispatched) c.missions.push_back(e.mission);
    d.commands.push_back(std::move(c));
    if (pause_wanted_) d.add(Command::Kind::holdPlan);
  }

  // ---- robot readings and the instant actions the robot performs ----

  bool declared_instant(const std::string& type) const {
    return std::find(caps_.instantActionTypes.begin(), caps_.instantActionTypes.end(), type) !=
           caps_.instantActionTypes.end();
  }

  void hand_over(const Action& a, Command::Kind kind, Decisions& d) {
    handed_instants_.insert(a.actionId);
    Command c;
    c.kind = kind;
    c.action = SegmentAction{a, 0, false};
    if (kind == Command::Kind::instantAction) c.confirm = await(kind, 0, a.actionId);
    d.commands.push_back(std::move(c));
  }

  void refuse_instant(const Action& a, const std::string& why) {
    add_action_state(a, ActionStatus::FAILED);
    actionStates_.back().resultDescription = why;
    instant_ended(a.actionId);
    add_error(detail::refusal(R::instantUnknown,
                              {detail::ref("actionId", a.actionId), detail::ref("actionType", a.actionType)},
                              why));
  }

  // initPosition, startCharging, stopCharging, logReport and the driver's own instant
  // actions; false for a type none of them is.
  bool robot_instant_action(const Action& a, Decisions& d) {
    const std::string& type = a.actionType;
    if (type == "initPosition") {
      if (active_run_ != 0 || moving_ || executing()) {
        refuse_instant(a, "initPosition is refused while the vehicle drives or executes an order");
        return true;
      }
      std::string why;
      const auto number = [&](const char* key) -> double {
        for (const ActionParameter& p : a.actionParameters)
          if (p.key == key && p.value.is_number() && std::isfinite(p.value.get<double>()))
            return p.value.get<double>();
        if (why.empty()) why = std::string("initPosition needs a finite number '") + key + "'";
        return 0.0;
      };
      const auto text = [&](const char* key) -> std::string {
        for (const ActionParameter& p : a.actionParameters)
          if (p.key == key && p.value.is_string()) return p.value.get<std::string>();
        if (why.empty()) why = std::string("initPosition needs a string '") + key + "'";
        return "";
      };
      AgvPosition p;
      p.x = number("x");
      p.y = number("y");
      p.theta = number("theta");
      p.mapId = text("mapId");
      const std::string last = text("lastNodeId");
      if (!why.empty()) {
        refuse_instant(a, why);
        return true;
      }
      p.positionInitialized = true;
      position_ = p;
      velocity_.reset();
      lastNodeId_ = last;
      lastNodeSequenceId_ = 0;
      add_action_state(a, ActionStatus::FINISHED);
      instant_ended(a.actionId);
      Command c;
      c.kind = Command::Kind::instantAction;
      c.action = SegmentAction{a, 0, false};
      d.commands.push_back(std::move(c));
      d.state = true;
      return true;
    }
    if (type == "startCharging" || type == "stopCharging") {
      if (!declared_instant(type)) return false;
      const bool want = type == "startCharging";
      if (battery_.charging == want) {
        add_action_state(a, ActionStatus::FINISHED);
        instant_ended(a.actionId);
        return true;
      }
      add_action_state(a, ActionStatus::RUNNING);
      charge_waits_[a.actionId] = want;
      hand_over(a, Command::Kind::instantAction, d);
      return true;
    }
    if (type == "logReport" && !declared_instant(type)) {
      if (!config_.logReport) return false;
      add_action_state(a, ActionStatus::RUNNING);
      hand_over(a, Command::Kind::logReport, d);
      return true;
    }
    if (!declared_instant(type)) return false;
    add_action_state(a, ActionStatus::WAITING);
    hand_over(a, Command::Kind::instantAction, d);
    return true;
  }

  // startCharging / stopCharging end once the battery shows what they asked.
  void charging_reported(Decisions& d) {
    for (auto it = charge_waits_.begin(); it != charge_waits_.end();) {
      if (it->second != battery_.charging) {
        ++it;
        continue;
      }
      handed_instants_.erase(it->first);
      if (set_action(it->first, ActionStatus::FINISHED)) d.state = true;
      it = charge_waits_.erase(it);
    }
  }

  // The readings the driver reported, into a state.
  void readings_into(State& s) const {
    s.safetyState.fieldViolation = fieldViolation_;
    s.loads = loads_;
    s.information = information_;
    s.hasInformation = hasInformation_;
    if (!vendor_.empty()) s.extra = vendor_;
  }

  OperatingMode mode_ = OperatingMode::AUTOMATIC;
  bool fieldViolation_ = false;
  std::optional<Json> loads_;
  std::vector<Information> information_;
  bool hasInformation_ = false;
  std::vector<Error> driver_errors_;                 // raised and cleared by the driver
  Json vendor_ = Json::object();                     // vendor-specific top-level state members
  std::unordered_set<std::string> handed_instants_;  // instant actions the driver or log writer performs
  std::map<std::string, bool> charge_waits_;         // start/stopCharging -> the charging it waits for

  static constexpr std::size_t kRecent = 16;  // driven segments remembered for a re-dispatch

  VehicleConfig config_;
  DriverCapabilities caps_;

  bool has_order_ = false;
  std::string orderId_;
  std::uint32_t orderUpdateId_ = 0;
  std::optional<std::string> zoneSetId_;
  std::string lastNodeId_;
  std::uint32_t lastNodeSequenceId_ = 0;
  std::string baseEndId_;  // the decision point: last released node of the order
  std::uint32_t baseEndSeq_ = 0;
  std::vector<NodeState> nodeStates_;
  std::vector<EdgeState> edgeStates_;
  std::vector<ActionState> actionStates_;
  std::unordered_map<std::string, std::size_t> action_index_;  // actionId -> actionStates_ index
  std::unordered_map<std::string, OrderAction> order_actions_;
  std::deque<std::string> ended_instants_;  // finished or failed instant actions, oldest first
  std::deque<std::string> seen_;            // instant actionIds taken, oldest first
  std::unordered_map<std::string, std::string> seen_types_;  // those actionIds -> their actionType
  std::vector<Error> errors_;
  EStop eStop_ = EStop::NONE;
  BatteryState battery_;
  std::optional<AgvPosition> position_;
  std::optional<Velocity> velocity_;

  bool moving_ = false;                      // as the robot reported
  bool paused_ = false;                      // a pause was confirmed and not resumed
  std::vector<std::string> holding_;         // the startPause actions that confirmed it
  bool pause_wanted_ = false;                // what the driver was last told
  std::deque<Resume> resumes_;               // stopPause actions whose resume() is not taken yet, oldest first
  // startPause -> its number, stopPause -> the number of startPause before it, until used
  std::unordered_map<std::string, std::uint64_t> pause_marks_;
  std::uint64_t pause_count_ = 0;  // startPause actions taken
  std::uint64_t stood_mark_ = 0;   // the newest startPause the robot was seen held by
  std::vector<std::string> pending_pauses_;  // startPause actions waiting for the robot to stand
  bool stopping_ = false;                    // a cancel, e-stop or failure waits for its end
  std::vector<std::string> cancels_;         // cancelOrder actions waiting for it

  std::deque<detail::PlanEntry> plan_;  // segments not yet driven to their end
  std::deque<MissionPtr> recent_;
  std::uint64_t active_run_ = 0;  // the run the driver drives; 0 when none
  std::uint32_t active_last_seq_ = 0;
  std::optional<DriveSegment> held_drive_;   // dispatched, waiting for its first edge's actions or a resume
  std::vector<std::string> edge_queue_;      // that edge's SOFT and HARD actions in list order
  std::unordered_set<std::string> closing_;  // edge actions ended on leaving; the driver may still fail them
  std::unordered_set<std::string> unstopped_;  // actions whose stopAction() threw: running until the driver ends them
  std::unordered_set<std::string> driver_ended_;  // order actions whose end the driver reported
  std::optional<Error> stuck_;                 // the error of a driver call that has not returned (commandStuck)
  bool ended_ = false;                       // the order was cancelled or ended before its end
  std::string ended_why_;
  std::vector<Await> awaits_;  // confirmations awaited, oldest first
  std::uint64_t next_token_ = 0;
  std::uint64_t node_run_ = 0;           // the run that arrived at the node whose actions run
  bool nav_pending_ = false;             // that run's navDone waits for its node's actions
  std::vector<std::string> node_queue_;  // that node's actions in list order

  std::vector<Map> maps_;                                           // 2.1: the state's maps[]
  std::unordered_map<std::string, MapActionParameters> downloads_;  // downloadMap actions under way
};

}  // namespace mission_adapters::vda5050
