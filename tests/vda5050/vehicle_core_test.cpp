// The vehicle's protocol core on its own: tables of inputs and the decisions they
// give (driver commands, action states, node states, errors), with a stand-in for
// the library's manager that dispatches the submitted segments. No threads, no sleeps.
#include <gtest/gtest.h>

#include <cmath>
#include <deque>
#include <limits>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "mission_adapters/vda5050/vehicle_core.hpp"
#include "vehicle_support.hpp"

namespace {

using namespace vtest;
using v::ActionStatus;
using v::Command;

// The identity that incoming headers are measured against. The Core helper defaults its instant
// actions to serial "t-1", so a header naming "r9" or manufacturer "other" is refused with a
// validationError. Changing either value here breaks the cases that expect acceptance.
v::VehicleConfig config() {
  v::VehicleConfig c;
  c.manufacturer = "acme";
  c.serialNumber = "t-1";
  return c;
}

// The core with what the shell does around it: commands rendered as text, the
// manager's dispatch of submitted segments (one at a time, held while paused,
// dropped by a cancel), each command reported done.
class Core {
 public:
  // Both arguments have defaults, so a test names only what it varies: other capabilities for
  // driver features, another configuration for the protocol version, the log writer or the site
  // factsheet.
  explicit Core(v::DriverCapabilities caps = v::SimulatedDriver::default_capabilities(),
                v::VehicleConfig cfg = config())
      : core(std::move(cfg), std::move(caps)) {}

  // The gate for calls into the core. It hands f an empty Decisions, then take() applies what the
  // core decided, follow-up commands included, until the queue is empty. When in() returns the
  // exchange has settled, so a test can assert at once without waiting.
  template <typename F>
  void in(F f) {
    v::Decisions d;
    f(core, d);
    take(d);
  }

  void order(const v::Order& o) {
    in([&](v::VehicleCore& c, v::Decisions& d) { c.order(o, d); });
  }
  // Takes a finished action, for cases whose action carries parameters. The overload below builds
  // a plain one from type and id and can address the message to another serial number.
  void instant(const v::Action& a) {
    v::InstantActions m;
    m.header = header();
    m.actions.push_back(a);
    in([&](v::VehicleCore& c, v::Decisions& d) { c.instantActions(m, d); });
  }
  void instant(const std::string& type, const std::string& id, const std::string& serial = "t-1") {
    v::InstantActions m;
    m.header = header();
    m.header.serialNumber = serial;
    m.actions.push_back(action(type, id));
    in([&](v::VehicleCore& c, v::Decisions& d) { c.instantActions(m, d); });
  }
  // Driver reports for the run being driven (the last drive).
  void moving() {
    // Reports carry the run number of the last drive, which is how the core can tell them from
    // reports on an earlier drive. Before the first drive the number is 0.
    in([&](v::VehicleCore& c, v::Decisions& d) { c.moving(run, d); });
  }
  void pass(const std::string& node) {
    // The core is told a sequence id, not a name. The name is looked up in the segment last
    // driven, so "pass:B" makes sense only while a drive containing B is the latest one.
    in([&](v::VehicleCore& c, v::Decisions& d) { c.nodePassed(run, seq_of(node), d); });
  }
  void arrive() {
    in([&](v::VehicleCore& c, v::Decisions& d) { c.arrived(run, d); });
  }
  void stand() {
    in([&](v::VehicleCore& c, v::Decisions& d) { c.standing(run, d); });
  }
  void report(const std::string& id, ActionStatus s) {
    // An action is reported under the run it was started in, because a later drive overwrites run
    // while the action may still be going. Example: n1 starts in one run, the drive B-C begins
    // another, and finish:n1 must still carry the first. An id that was not started falls back to
    // the last drive's run; count() is asked first so that the lookup adds no entry.
    const std::uint64_t r = started_run.count(id) ? started_run[id] : run;
    in([&](v::VehicleCore& c, v::Decisions& d) { c.actionStatus(r, id, s, "", d); });
  }
  // A localised pose on map "hall" without a velocity. The first-node cases depend on that map
  // name: a node on "yard" is refused because the vehicle is on "hall".
  void at(double x, double y, double theta = 0.0) {
    v::AgvPosition p;
    p.x = x;
    p.y = y;
    p.theta = theta;
    p.mapId = "hall";
    p.positionInitialized = true;
    in([&](v::VehicleCore& c, v::Decisions& d) { c.position(p, std::nullopt, d); });
  }

  // Runs a script of space-separated steps: "moving", "pass:B", "arrive", "stand",
  // "run:x" / "finish:x" / "fail:x" (action reports), "pause", "resume", "cancel",
  // "recancel" (a second cancelOrder), "overdue:K" (the confirmation of the last
  // drive / pause / resume / stop / action K is overdue; "watch": the moving robot's
  // next report).
  void script(const std::string& steps) {
    std::istringstream in_steps(steps);
    std::string step;
    // One counter numbers pauses and resumes together, and it restarts with each call of script().
    // So "pause stand resume" in one call gives ps1 and rs2, while a resume in a second call gives
    // rs1. Expected ids in the cases must follow this, and splitting a script in two changes them.
    int n = 0;
    while (in_steps >> step) {
      // A step without a colon is a bare verb: find() gives npos, substr(0, npos) keeps the whole
      // word and arg stays empty. "pass:B" splits into "pass" and "B".
      const auto colon = step.find(':');
      const std::string verb = step.substr(0, colon);
      const std::string arg = colon == std::string::npos ? "" : step.substr(colon + 1);
      if (verb == "moving")
        moving();
      else if (verb == "pass")
        pass(arg);
      else if (verb == "arrive")
        arrive();
      else if (verb == "stand")
        stand();
      else if (verb == "run")
        report(arg, ActionStatus::RUNNING);
      else if (verb == "finish")
        report(arg, ActionStatus::FINISHED);
      else if (verb == "fail")
        report(arg, ActionStatus::FAILED);
      else if (verb == "pause")
        instant("startPause", "ps" + std::to_string(++n));
      else if (verb == "resume")
        instant("stopPause", "rs" + std::to_string(++n));
      else if (verb == "cancel")
        instant("cancelOrder", "cancel");
      else if (verb == "recancel")
        instant("cancelOrder", "cancel-again");
      else if (verb == "at")
        at(1.0, 2.0);
      else if (verb == "overdue") {
        // Tokens are kept after their confirmation arrived, so a script can raise an overdue call
        // that no longer matters, as in "pause stand overdue:pause", and check that the core
        // ignores it. A key that was never recorded is a mistake in the script and fails the test
        // here.
        if (tokens.count(arg) == 0) ADD_FAILURE() << "no confirmation awaited for " << arg;
        in([&](v::VehicleCore& c, v::Decisions& d) { c.overdue(tokens[arg], d); });
      } else
        ADD_FAILURE() << "unknown step " << step;
    }
  }

  // Joins the recorded commands with "; " in the order they were applied, which lets one string
  // comparison check content, order and absence of extras. Plan commands such as submit, holdPlan
  // and releasePlan leave no entry; the map and log report commands do.
  std::string driver_log() const {
    std::string out;
    for (const auto& c : log) out += (out.empty() ? "" : "; ") + c;
    return out;
  }
  std::string status(const std::string& id) const {
    for (const auto& a : core.state().actionStates)
      if (a.actionId == id) return v::to_string(a.actionStatus);
    // "-" means the id is not in the state's list at all, which is different from an action that
    // ended FAILED. Tests use it to show that a message left no trace or that an entry was
    // dropped.
    return "-";
  }
  std::string statuses(const std::string& ids) const {
    std::istringstream in_ids(ids);
    std::string out;
    for (std::string id; in_ids >> id;) out += (out.empty() ? "" : " ") + id + "=" + status(id);
    return out;
  }
  // The statuses of the ids an expected "id=STATUS ..." text names, in that form.
  std::string statuses_of(const std::string& expected) const {
    // Takes "n1=RUNNING h1=WAITING", keeps the ids "n1 h1" and renders their current statuses in
    // the same form, ready for a direct comparison. Actions the expectation does not name are left
    // unchecked, and an empty expectation yields an empty text.
    std::istringstream in(expected);
    std::string ids;
    for (std::string kv; in >> kv;) ids += kv.substr(0, kv.find('=')) + " ";
    return statuses(ids);
  }
  // Returns a snapshot by value. A test that keeps one in a variable must fetch it again after the
  // next script step to see changes.
  v::State state() const { return core.state(); }
  // Renders the newest error as its type followed by its references, for example "noRouteError
  // orderId=o2 orderUpdateId=0 nodeId=K". The order of the references counts in the comparison;
  // level and description are left out. No errors gives an empty text.
  std::string last_error() const {
    const auto s = core.state();
    if (s.errors.empty()) return "";
    std::string out = s.errors.back().errorType;
    for (const auto& r : s.errors.back().errorReferences)
      out += " " + r.referenceKey + "=" + r.referenceValue;
    return out;
  }

  v::VehicleCore core;
  std::vector<std::string> log;  // driver commands
  // Set as a drive is applied, and sent back with moving, pass, arrive and stand reports. 0 means
  // nothing has been driven yet.
  std::uint64_t run = 0;         // the last drive's
  // Run by action id, written when a startAction command is applied and read by report().
  std::map<std::string, std::uint64_t> started_run;
  std::vector<std::string> logged;              // Decisions::log
  // A kind stays in the set until the test clears it, so repeated commands of that kind fail too.
  // Tests that continue after a failure clear it first.
  std::set<Command::Kind> throws;               // commands that throw
  // The newest token replaces the older one under the same key: after a second cancel, "stop"
  // refers to the second stop command. The key "watch", filled from the decisions' timers, holds
  // the latest timer.
  std::map<std::string, std::uint64_t> tokens;  // Command::confirm of the last drive, pause, stop, action id

 private:
  std::uint32_t seq_of(const std::string& node) const {
    for (const auto& n : current.nodes)
      if (n.nodeId == node) return n.sequenceId;
    // A node outside the last driven segment gets a sequence id that the short paths in these
    // tests do not reach.
    return 9999;
  }

  // Commands go through one first-in first-out queue. apply() appends whatever the core decides in
  // reply, so follow-ups run after the commands already waiting, and the loop ends only once no
  // reply brings a new one. This keeps the recorded order the same in each run.
  void take(v::Decisions& d) {
    for (const std::string& l : d.log) logged.push_back(l);
    for (const auto& t : d.timers) tokens["watch"] = t.first;  // the moving robot's next report
    for (Command& c : d.commands) commands.push_back(std::move(c));
    while (!commands.empty()) {
      // The command is moved out and popped before it is applied, since apply() adds to the same
      // queue.
      Command c = std::move(commands.front());
      commands.pop_front();
      apply(c);
    }
  }

  // Plays the surroundings of the core for one command: remember its confirmation token, fail it
  // if the test asks for that, otherwise record it and do its effect, report it done, and finally
  // dispatch the next mission if the slot is free. The steps depend on this order: the dispatch
  // check comes last because the switch may have just freed the slot or lifted the hold.
  void apply(const Command& c) {
    using K = Command::Kind;
    // A token of 0 means the core awaits no confirmation. The others are filed by command kind;
    // what is left is filed under the action's id, so a script can write "overdue:h1". This
    // happens before the throw check, so a failed command has its token recorded too.
    if (c.confirm != 0) {
      const std::string key = c.kind == K::drive    ? "drive"
                              : c.kind == K::pause  ? "pause"
                              : c.kind == K::resume ? "resume"
                              : c.kind == K::stop   ? "stop"
                                                    : c.action.action.actionId;
      tokens[key] = c.confirm;
    }
    // A failing command returns before the switch, so it leaves no entry in the log and has no
    // effect. That is why the failed action start later expects "drive A-B; drive B-C" with no
    // "start h1" between. What the core decides after the failure is queued like other replies.
    if (throws.count(c.kind) != 0) {  // as the shell does when a command throws
      v::Decisions d;
      core.commandFailed(c, "boom", d);
      for (Command& more : d.commands) commands.push_back(std::move(more));
      return;
    }
    switch (c.kind) {
      // Besides the log entry, a drive sets what later reports refer to: its run number and its
      // segment, from which seq_of() reads the sequence ids. The nodes are joined by dashes, so
      // one entry "drive A-B-C" means a single drive over three nodes, not two drives.
      case K::drive: {
        std::string nodes;
        for (const auto& n : c.segment.nodes) nodes += (nodes.empty() ? "" : "-") + n.nodeId;
        log.push_back("drive " + nodes);
        run = c.segment.run;
        current = c.segment;
        break;
      }
      case K::pause: log.emplace_back("pause"); break;
      case K::resume: log.emplace_back("resume"); break;
      case K::stop: log.emplace_back("stop"); break;
      case K::startAction:
        log.push_back("start " + c.action.action.actionId);
        // Remembered per action, as the action may outlive the drive it was started in.
        started_run[c.action.action.actionId] = c.run;
        break;
      case K::stopAction: log.push_back("stopAction " + c.actionId); break;
      // A submit replaces the waiting missions and does not append to them. The mission already
      // active keeps its slot.
      case K::submit: queue.assign(c.missions.begin(), c.missions.end()); break;
      // While held is set, the check at the end of apply() starts nothing, though submitted
      // missions stay queued. releasePlan clears it, and the same call can then dispatch the first
      // waiting mission.
      case K::holdPlan: held = true; break;
      case K::releasePlan: held = false; break;
      // Cancel and emergency both drop the waiting missions and free the slot, so missions
      // submitted later can be dispatched at once. The run counter is not reset, so the next
      // mission gets a number not used before.
      case K::cancelPlan:
      case K::emergencyPlan:
        queue.clear();
        active = 0;
        break;
      // No emergency state is kept here: the emergency has emptied the queue, and whether new
      // orders are taken is the core's decision.
      case K::clearEmergencyPlan: break;
      case K::instantAction: log.push_back("instant " + c.action.action.actionType); break;
      case K::logReport: {  // as the shell does with VehicleConfig::logReport
        log.emplace_back("logReport");
        v::Decisions d;
        // The answer uses a fixed name and does not call VehicleConfig::logReport. The test with a
        // log writer therefore expects "log-1.txt", whatever its callback would return.
        core.instantActionStatus(c.action.action.actionId, ActionStatus::FINISHED, "log-1.txt", d);
        break;
      }
      case K::navDone:
      case K::navFailed:
        // Only the end of the active run frees the slot. With run 2 active, a navDone for run 1
        // changes nothing; without the comparison it would let a second mission start beside the
        // first.
        if (c.run == active) active = 0;
        break;
      case K::downloadMap:
        log.push_back("download " + c.mapParameters.mapId + "@" + c.mapParameters.mapVersion);
        break;
      case K::storeMaps: log.emplace_back("storeMaps"); break;
      case K::deleteMap:
        log.push_back("deleteMap " + c.mapParameters.mapId + "@" + c.mapParameters.mapVersion);
        break;
    }
    // Commands that reached the driver on behalf of an action are reported done, which is how a
    // startPause on an idle vehicle ends FINISHED straight away. stopAction is left out because
    // its actionId names the action being stopped, not one that this command completes.
    if (c.toDriver() && !c.actionId.empty() && c.kind != K::stopAction) {
      v::Decisions d;
      core.commandDone(c, d);
      for (Command& more : d.commands) commands.push_back(std::move(more));
    }
    // Starts at most one mission: the slot must be free, the plan not held and something waiting.
    // Numbers start at 1, so 0 can stand for a free slot. The local pointer m keeps the mission
    // alive while the core handles the dispatch, after it has left the queue.
    if (active == 0 && !held && !queue.empty()) {
      mission_adapters::MissionPtr m = queue.front();
      queue.pop_front();
      active = ++runs;
      v::Decisions d;
      core.dispatched(m.get(), active, d);
      for (Command& more : d.commands) commands.push_back(std::move(more));
    }
  }

  std::deque<Command> commands;
  std::deque<mission_adapters::MissionPtr> queue;
  // The run of the dispatched mission, 0 when none is active. Freed by the matching navDone or
  // navFailed and by a cancel or emergency of the plan.
  std::uint64_t active = 0;
  std::uint64_t runs = 0;
  bool held = false;
  // The segment of the last drive, kept so that node names in scripts can be turned into sequence
  // ids.
  v::DriveSegment current;
};

// ---- blocking types ----

struct BlockingCase {
  const char* what;
  // A short notation for an order: node names separated by spaces, "+type:id" for an action at the
  // node before it, "-type:id" for one on the edge to the next node, "/S" and "/H" for SOFT and
  // HARD with NONE as the default, and "|" before the part that is not released yet.
  std::string path;
  std::string script;
  std::string driver;    // driver commands, in order
  std::string statuses;  // "id=STATUS ..." at the end
  std::string lastNode;
};

// The blocking type shows in how the route is cut into drives. In "A B+beep:n1 C" the NONE action
// lets one drive run A-B-C and starts as B is passed. In "A B+pick:s1/S C" the drive ends at B, s1
// starts on arrival, and B-C follows only after finish:s1.
TEST(VehicleCoreBlocking, ActionsStartAndHoldTheRobotByTheirBlockingType) {
  // Titles beginning with "..." continue the case before them with a longer script, so the pair
  // shows the state before and after one more report. A status of WAITING next to a "start" entry
  // in the log means the start was sent but the driver has reported nothing yet.
  const std::vector<BlockingCase> cases = {
      {"NONE at a node: the robot drives on, the action starts as the node is passed", "A B+beep:n1 C",
       "moving pass:B run:n1 arrive", "drive A-B-C; start n1", "n1=RUNNING", "C"},
      {"SOFT: the robot stops at the node and waits for it", "A B+pick:s1/S C", "moving arrive run:s1",
       "drive A-B; start s1", "s1=RUNNING", "B"},
      {"SOFT done: the drive goes on", "A B+pick:s1/S C", "moving arrive run:s1 finish:s1 moving arrive",
       "drive A-B; start s1; drive B-C", "s1=FINISHED", "C"},
      {"NONE and SOFT on one node start together; the drive waits for the SOFT only",
       "A B+beep:n1+pick:s1/S C", "moving arrive run:n1 run:s1 finish:s1",
       "drive A-B; start n1; start s1; drive B-C", "n1=RUNNING s1=FINISHED", "B"},
      {"two SOFT run beside each other", "A B+pick:s1/S+drop:s2/S C", "moving arrive",
       "drive A-B; start s1; start s2", "s1=WAITING s2=WAITING", "B"},
      {"HARD between NONE: it waits for the first, the second waits for it",
       "A B+beep:n1+pick:h1/H+beep:n2 C", "moving arrive run:n1", "drive A-B; start n1",
       "n1=RUNNING h1=WAITING n2=WAITING", "B"},
      {"HARD between NONE, played out", "A B+beep:n1+pick:h1/H+beep:n2 C",
       "moving arrive run:n1 finish:n1 run:h1 finish:h1",
       "drive A-B; start n1; start h1; start n2; drive B-C", "n1=FINISHED h1=FINISHED n2=WAITING", "B"},
      {"HARD waits for a NONE action still running from an earlier node", "A B+beep:n1 C+pick:h1/H D",
       "moving pass:B run:n1 arrive", "drive A-B-C; start n1", "n1=RUNNING h1=WAITING", "C"},
      {"HARD starts once the earlier NONE ends", "A B+beep:n1 C+pick:h1/H D",
       "moving pass:B run:n1 arrive finish:n1", "drive A-B-C; start n1; start h1", "n1=FINISHED h1=WAITING",
       "C"},
      {"an edge action runs while its edge is travelled and ends when it is left", "A -beep:e1 B C",
       "moving run:e1 pass:B", "drive A-B-C; start e1; stopAction e1", "e1=FINISHED", "B"},
      {"an edge action the driver ended itself keeps its end", "A -beep:e1 B C",
       "moving run:e1 fail:e1 pass:B", "drive A-B-C; start e1", "e1=FAILED", "B"},
      {"the first node's actions run before the robot leaves, with no drive of its own", "A+beep:n0 B",
       "run:n0", "start n0; drive A-B", "n0=RUNNING", "A"},
      {"a HARD action at the first node: nothing is driven while it runs", "A+pick:h0/H B", "run:h0",
       "start h0", "h0=RUNNING", "A"},
      {"... then the drive", "A+pick:h0/H B", "run:h0 finish:h0 moving arrive", "start h0; drive A-B",
       "h0=FINISHED", "B"},
      {"a HARD edge action runs before the robot drives the edge", "A -pick:h1/H B C", "run:h1", "start h1",
       "h1=RUNNING", "A"},
      {"... then the drive", "A -pick:h1/H B C", "run:h1 finish:h1 moving arrive", "start h1; drive A-B-C",
       "h1=FINISHED", "C"},
      {"a SOFT edge action mid-base: the robot stops at the edge's start", "A B -pick:s1/S C D",
       "moving arrive run:s1", "drive A-B; start s1", "s1=RUNNING", "B"},
      {"... and drives on once it ends; the edge's NONE action starts with the drive",
       "A B -beep:n1 -pick:s1/S C D", "moving arrive run:s1 finish:s1",
       "drive A-B; start s1; drive B-C-D; start n1", "s1=FINISHED n1=WAITING", "B"},
      {"a pause while an edge action holds the drive: no drive once it ends", "A -pick:h1/H B",
       "run:h1 pause finish:h1", "start h1; pause", "h1=FINISHED", "A"},
      {"... until the resume", "A -pick:h1/H B", "run:h1 pause finish:h1 resume",
       "start h1; pause; resume; drive A-B", "h1=FINISHED", "A"},
      {"a HARD edge action waits for a NONE node action still running", "A B+beep:n1 -pick:h1/H C",
       "moving arrive run:n1", "drive A-B; start n1", "n1=RUNNING h1=WAITING", "B"},
      {"... and starts once it ended", "A B+beep:n1 -pick:h1/H C", "moving arrive run:n1 finish:n1",
       "drive A-B; start n1; start h1", "n1=FINISHED h1=WAITING", "B"},
  };
  for (const BlockingCase& c : cases) {
    SCOPED_TRACE(c.what);
    Core core;
    core.order(order("o1", 0, c.path));
    // Without an accepted order the script would have nothing to act on. ASSERT leaves the whole
    // test, so the cases after a refused one are not run.
    ASSERT_EQ(core.last_error(), "");
    core.script(c.script);
    EXPECT_EQ(core.driver_log(), c.driver);
    EXPECT_EQ(core.statuses_of(c.statuses), c.statuses);
    EXPECT_EQ(core.state().lastNodeId, c.lastNode);
  }
}

// The state lists horizon actions, but the plan holds only the released part. For "A B+pick:p1/H C
// | D+drop:p2/H" the HARD action cuts the base at B into two segments, while D adds an action
// state and no segment.
TEST(VehicleCoreBlocking, HorizonActionsAreListedWaitingAndTheDrivenPlanIsDropped) {
  Core core;
  core.order(order("o1", 0, "A B+pick:p1/H C | D+drop:p2/H"));
  EXPECT_EQ(core.statuses("p1 p2"), "p1=WAITING p2=WAITING");
  EXPECT_EQ(core.core.planSize(), 2u);  // A-B, B-C
  // Arriving at B and finishing p1 completes the first segment, which leaves the plan: from 2 to
  // 1. The next arrival, at C, empties it.
  core.script("moving arrive finish:p1");
  EXPECT_EQ(core.core.planSize(), 1u);
  core.script("moving arrive");
  EXPECT_EQ(core.core.planSize(), 0u);
  // The update releases D; its action is the horizon's, taken again.
  core.order(order("o1", 1, "C D+drop:p2/H", 4));
  EXPECT_EQ(core.last_error(), "");
  EXPECT_EQ(core.statuses("p1 p2"), "p1=FINISHED p2=WAITING");
  // Two entries, p1 and p2: the update names p2 again, and the entry that the horizon had created
  // is used, not doubled. p2 is still WAITING because the robot has not arrived at D.
  EXPECT_EQ(core.state().actionStates.size(), 2u);
}

// ---- acceptance ----

v::NodePosition at_xy(double x, double y, std::optional<double> dev = std::nullopt) {
  v::NodePosition p;
  p.x = x;
  p.y = y;
  p.mapId = "hall";
  // nullopt leaves the deviation out of the order, and the vehicle's own default applies.
  p.allowedDeviationXY = dev;
  return p;
}

// Works on its copy of the position and returns it, so it can wrap at_xy() inside a table row.
v::NodePosition on_map(v::NodePosition p, const std::string& map) {
  p.mapId = map;
  return p;
}

struct FirstNodeCase {
  const char* what;
  std::string firstId;
  std::optional<v::NodePosition> firstPos;
  // False leaves the vehicle without a pose. A distance cannot be computed then, and a matching
  // node id is enough even with the node placed 4 m from the origin.
  bool robotKnowsPosition;
  std::string expect;  // "" accepted, else error text
  std::string why;     // its description
};

// Two things can qualify a first node: it is the last node, or its position matches where the
// robot stands. A known pose also overrules a matching id, since K at 4.1 m is refused.
TEST(VehicleCoreAcceptance, FirstNodeOfANewOrder) {
  // The robot is at the origin. TMP at (0.1, 0.1) is about 0.14 m away and passes the 0.5 m limit;
  // TMP at (1.0, 0.0) does not. With no limit in the order, 0.4 m passes against the default of
  // 0.5 m. Q has no position, so only its id can be compared, and that differs from K.
  const std::vector<FirstNodeCase> cases = {
      {"last node, position within deviation", "K", at_xy(0.2, 0.0, 0.5), true, "", ""},
      {"last node by id, 4.1 m from the robot", "K", at_xy(4.1, 0.0, 0.5), true,
       "noRouteError orderId=o2 orderUpdateId=0 nodeId=K",
       "the first node 'K' is 4.10 m from the vehicle (allowed deviation 0.50 m)"},
      {"last node by id, on another map", "K", on_map(at_xy(0.0, 0.0, 0.5), "yard"), true,
       "noRouteError orderId=o2 orderUpdateId=0 nodeId=K",
       "the first node 'K' is on map 'yard', the vehicle on map 'hall'"},
      {"a temporary node where the robot stands", "TMP", at_xy(0.1, 0.1, 0.5), true, "", ""},
      {"a temporary node elsewhere", "TMP", at_xy(1.0, 0.0, 0.5), true,
       "noRouteError orderId=o2 orderUpdateId=0 nodeId=TMP",
       "the first node 'TMP' is 1.00 m from the vehicle (allowed deviation 0.50 m)"},
      {"no allowedDeviationXY: the default of 0.5 m", "TMP", at_xy(0.4, 0.0), true, "", ""},
      {"another node, no position to compare", "Q", std::nullopt, true,
       "noRouteError orderId=o2 orderUpdateId=0 nodeId=Q",
       "the first node 'Q' is not where the vehicle stands ('K')"},
      {"last node by id, robot position unknown", "K", at_xy(4.0, 0.0, 0.5), false, "", ""},
  };
  for (const FirstNodeCase& c : cases) {
    SCOPED_TRACE(c.what);
    Core core;
    // An order of a single node ends where it begins: nothing is driven and K becomes the last
    // node, which gives the second order a known starting point.
    core.order(order("o1", 0, "K"));  // stands at K
    ASSERT_EQ(core.state().lastNodeId, "K");
    if (c.robotKnowsPosition) core.at(0.0, 0.0);
    v::Order o = order("o2", 0, c.firstId + " Z");
    o.edges[0].startNodeId = c.firstId;
    o.nodes[0].nodePosition = c.firstPos;
    core.order(o);
    EXPECT_EQ(core.last_error(), c.expect);
    const auto errors = core.state().errors;
    EXPECT_EQ(errors.empty() ? "" : errors.back().errorDescription.value_or(""), c.why);
    // A refused order leaves the earlier one in the state; its id must not appear there.
    EXPECT_EQ(core.state().orderId, c.expect.empty() ? "o2" : "o1");
    if (c.expect.empty()) {
      // Accepting the order makes its first node the last node, also for a temporary node the
      // vehicle had not heard of before.
      EXPECT_EQ(core.state().lastNodeId, c.firstId);
    }
  }
}

// The robot's heading is 0. A first node asking for 1.00 rad with 0.20 rad allowed is refused
// although its position matches exactly; with 0.1 rad the difference lies within the limit.
TEST(VehicleCoreAcceptance, ThetaOutsideItsDeviationIsNoRoute) {
  v::DriverCapabilities caps = v::SimulatedDriver::default_capabilities();
  caps.optionalParameters.emplace_back("order.nodes.nodePosition.allowedDeviationTheta");
  Core core(caps);
  core.order(order("o1", 0, "K"));
  core.at(0.0, 0.0, 0.0);
  v::Order o = order("o2", 0, "K Z");
  o.nodes[0].nodePosition = at_xy(0.0, 0.0, 0.5);
  o.nodes[0].nodePosition->theta = 1.0;
  o.nodes[0].nodePosition->allowedDeviationTheta = 0.2;
  core.order(o);
  EXPECT_EQ(core.last_error(), "noRouteError orderId=o2 orderUpdateId=0 nodeId=K");
  EXPECT_EQ(core.state().errors.back().errorDescription,
            "the first node 'K' asks a heading 1.00 rad from the vehicle's (allowed deviation 0.20 rad)");
  o.nodes[0].nodePosition->theta = 0.1;
  // The same order id and update id are sent again. The first attempt was refused, so it must not
  // make the corrected order look like a repeat.
  core.order(o);
  EXPECT_EQ(core.state().orderId, "o2");
}

struct RejectCase {
  const char* what;
  // Edits an otherwise valid order "A B C" in place, so whatever error follows comes from that one
  // change.
  std::function<void(v::Order&)> change;
  std::string expect;
};

TEST(VehicleCoreAcceptance, RecordsHeadersAndOptionalFields) {
  // The error type tells where an order failed. A wrong addressee or a malformed order is a
  // validationError, with the header id in the first case and the order id in the second. A
  // well-formed order that uses a field the vehicle does not honour is an orderError that names
  // the edge and the field.
  const std::vector<RejectCase> cases = {
      {"an order for another serial number", [](v::Order& o) { o.header.serialNumber = "r9"; },
       "validationError topic=order headerId=1 field=serialNumber"},
      {"an order for another manufacturer", [](v::Order& o) { o.header.manufacturer = "other"; },
       "validationError topic=order headerId=1 field=manufacturer"},
      {"no nodes",
       [](v::Order& o) {
         // Nodes and edges are emptied together, so the order fails for having no nodes and not
         // for a mismatch between the two lists.
         o.nodes.clear();
         o.edges.clear();
       },
       "validationError topic=order orderId=o1"},
      {"three nodes, no edges", [](v::Order& o) { o.edges.clear(); },
       "validationError topic=order orderId=o1"},
      {"a position that is not a number",
       [](v::Order& o) { o.nodes[1].nodePosition = at_xy(std::numeric_limits<double>::quiet_NaN(), 0.0); },
       "validationError topic=order orderId=o1"},
      {"edge orientation", [](v::Order& o) { o.edges[0].orientation = 1.0; },
       "orderError orderId=o1 edgeId=AB field=order.edges.orientation"},
      {"edge rotationAllowed", [](v::Order& o) { o.edges[1].rotationAllowed = false; },
       "orderError orderId=o1 edgeId=BC field=order.edges.rotationAllowed"},
      {"edge direction", [](v::Order& o) { o.edges[0].direction = "left"; },
       "orderError orderId=o1 edgeId=AB field=order.edges.direction"},
      {"edge maxHeight", [](v::Order& o) { o.edges[0].maxHeight = 2.0; },
       "orderError orderId=o1 edgeId=AB field=order.edges.maxHeight"},
      {"edge minHeight", [](v::Order& o) { o.edges[0].minHeight = 0.1; },
       "orderError orderId=o1 edgeId=AB field=order.edges.minHeight"},
      {"node allowedDeviationTheta is honoured: the robot reaches each node exactly",
       [](v::Order& o) {
         o.nodes[1].nodePosition = at_xy(1.0, 0.0);
         o.nodes[1].nodePosition->allowedDeviationTheta = 0.1;
       },
       ""},
      {"node theta and edge maxSpeed are honoured",
       [](v::Order& o) {
         o.nodes[1].nodePosition = at_xy(1.0, 0.0);
         o.nodes[1].nodePosition->theta = 0.5;
         o.edges[0].maxSpeed = 0.5;
       },
       ""},
  };
  for (const RejectCase& c : cases) {
    SCOPED_TRACE(c.what);
    Core core;
    v::Order o = order("o1", 0, "A B C");
    c.change(o);
    core.order(o);
    EXPECT_EQ(core.last_error(), c.expect);
    // These orders carry no actions, so an accepted one is a single drive over the three nodes. A
    // refused one must drive nothing and leave the order id empty, as no order came before it.
    EXPECT_EQ(core.driver_log(), c.expect.empty() ? "drive A-B-C" : "");
    EXPECT_EQ(core.state().orderId, c.expect.empty() ? "o1" : "");
  }
}

TEST(VehicleCoreAcceptance, FactsheetListsExactlyTheHonouredOptionalFields) {
  Core core;
  std::vector<std::string> listed;
  const v::Factsheet f = core.core.factsheet();
  // Collected in the order the factsheet lists them. The comparison that follows is exact, so a
  // field added to the vehicle, left out or moved shows up as a failure.
  for (const auto& p : f.protocolFeatures["optionalParameters"]) listed.push_back(p["parameter"]);
  // trajectories adds its field; corridors are not a 2.0 field.
  EXPECT_EQ(listed, (std::vector<std::string>{"order.nodes.nodePosition", "order.nodes.nodePosition.theta",
                                              "order.nodes.nodePosition.allowedDeviationXY",
                                              "order.nodes.nodePosition.allowedDeviationTheta",
                                              "order.edges.maxSpeed", "order.edges.trajectory"}));
  // The announced limits are the ones the core keeps: the tests for 100 errors and for 1000
  // instant actions end with 32 and 256 entries.
  EXPECT_EQ(f.protocolLimits["maxArrayLens"]["state.errors"], 32);
  EXPECT_EQ(f.protocolLimits["maxArrayLens"]["state.actionStates.instantActions"], 256);
}

// A message for another serial number is refused as a whole. Its action gets no entry in the
// state, not even a FAILED one, and the drive goes on without a pause.
TEST(VehicleCoreAcceptance, InstantActionsForAnotherVehicleAreNotRun) {
  Core core;
  core.order(order("o1", 0, "A B C"));
  core.instant("startPause", "p1", "r9");
  EXPECT_EQ(core.last_error(), "validationError topic=instantActions headerId=1 field=serialNumber");
  EXPECT_EQ(core.status("p1"), "-");
  EXPECT_EQ(core.driver_log(), "drive A-B-C");
}

// A pause on an idle vehicle finishes at once but stays in force. The next order is accepted,
// because a paused idle vehicle is not executing anything, yet its drive is kept back until
// stopPause. The log shows the order that matters: resume first, then the drive.
TEST(VehicleCoreAcceptance, PauseIsNotExecutingAnOrder) {
  Core core;
  core.instant("startPause", "p1");  // idle: done once the driver was told
  EXPECT_EQ(core.status("p1"), "FINISHED");
  core.order(order("o1", 0, "A B"));
  EXPECT_EQ(core.last_error(), "");
  EXPECT_EQ(core.state().orderId, "o1");
  EXPECT_EQ(core.driver_log(), "pause");  // held: nothing driven
  core.instant("stopPause", "p2");
  EXPECT_EQ(core.driver_log(), "pause; resume; drive A-B");
}

// ---- pause and cancel as the robot confirms them ----

TEST(VehicleCoreMotion, PauseMidEdgeIsDoneWhenTheRobotStands) {
  Core core;
  core.order(order("o1", 0, "A B C"));
  // Sending the pause command does not mean the robot has stopped. While it brakes, the state
  // still says driving and not paused, and the startPause action is RUNNING; the standing report
  // changes all three.
  core.script("moving pause");
  v::State s = core.state();
  EXPECT_EQ(core.status("ps1"), "RUNNING");
  EXPECT_EQ(s.paused, false);
  EXPECT_EQ(s.driving, true);
  core.script("pass:B");  // passed while braking
  core.script("stand");
  s = core.state();
  EXPECT_EQ(core.status("ps1"), "FINISHED");
  EXPECT_EQ(s.paused, true);
  EXPECT_EQ(s.driving, false);
  EXPECT_EQ(s.lastNodeId, "B");
  // A separate script() call, so the counter starts again and the resume's id is rs1. The log ends
  // without a second drive: the robot continues the one it was holding.
  core.script("resume moving");
  s = core.state();
  EXPECT_EQ(core.status("rs1"), "FINISHED");
  EXPECT_EQ(s.paused, false);
  EXPECT_EQ(s.driving, true);
  EXPECT_EQ(core.driver_log(), "drive A-B-C; pause; resume");
}

struct CancelCase {
  const char* what;
  std::string path;
  std::string before;  // script before the cancel
  std::string after;   // script after it
  std::string cancel;  // its status at the end
  std::string statuses;
  // The remaining nodes as text, for example "B C" after leaving A. Empty once the cancel has
  // cleared the order.
  std::string nodeStates;
  std::string lastNode;
  std::string driver;
};

// The cancel's effects come at different times. A waiting action fails at once. A running one
// either is stopped and fails, or, if it cannot be interrupted, is left to finish. The node states
// and the cancel itself wait for the robot to stand when it was moving.
TEST(VehicleCoreMotion, CancelAsTheRobotConfirmsIt) {
  // The two middle cases differ only in order. With "pass:B stand" the robot passed B while
  // braking, so B is the last node. With "stand pass:B" the order is already over when the report
  // comes, and the last node stays A.
  const std::vector<CancelCase> cases = {
      {"mid-edge: node states stay until the robot stands", "A B C+pick:p1/H", "moving", "", "RUNNING",
       "p1=FAILED", "B C", "A", "drive A-B-C; stop"},
      {"mid-edge, a node passed while braking counts", "A B C+pick:p1/H", "moving", "pass:B stand",
       "FINISHED", "p1=FAILED", "", "B", "drive A-B-C; stop"},
      {"a report after the robot stood counts no more", "A B C+pick:p1/H", "moving", "stand pass:B",
       "FINISHED", "p1=FAILED", "", "A", "drive A-B-C; stop"},
      {"an action that cannot be interrupted runs to its end", "A B+pick:h1/H C", "moving arrive run:h1", "",
       "RUNNING", "h1=RUNNING", "", "B", "drive A-B; start h1; stop"},
      {"... and then the cancel is done", "A B+pick:h1/H C", "moving arrive run:h1", "finish:h1", "FINISHED",
       "h1=FINISHED", "", "B", "drive A-B; start h1; stop"},
      {"an interruptible action ends FAILED at once", "A B+waitForTrigger:w1/H C", "moving arrive run:w1", "",
       "FINISHED", "w1=FAILED", "", "B", "drive A-B; start w1; stopAction w1; stop"},
  };
  for (const CancelCase& c : cases) {
    SCOPED_TRACE(c.what);
    Core core;
    core.order(order("o1", 0, c.path));
    core.script(c.before);
    // Sent between the two scripts, so "before" sets up the situation and "after" holds only the
    // robot's answers. At a node, with the robot already standing, no standing report is needed
    // for the cancel to finish.
    core.script("cancel");
    core.script(c.after);
    EXPECT_EQ(core.status("cancel"), c.cancel);
    EXPECT_EQ(core.statuses_of(c.statuses), c.statuses);
    EXPECT_EQ(node_states(core.state()), c.nodeStates);
    EXPECT_EQ(core.state().lastNodeId, c.lastNode);
    EXPECT_EQ(core.driver_log(), c.driver);
    // A new order is taken only once the cancel is over.
    core.order(order("o2", 0, core.state().lastNodeId + " Z"));
    // Starts from the last node the cancel left, so the route itself cannot be the reason for a
    // refusal. While the cancel is RUNNING, o1 must stay in the state.
    EXPECT_EQ(core.state().orderId, c.cancel == "FINISHED" ? "o2" : "o1");
  }
}

// ---- reports late, skipped or out of order ----

struct ReportOrderCase {
  const char* what;
  std::string script;
  std::string driver;
  std::string statuses;
  std::string lastNode;
  bool done;  // the base is done and a new order from the last node is taken
};

// A report about a node settles what lies before it, since reports can be lost or swapped. Running
// actions behind the robot are ended, and those that never started become FAILED. A node further
// back that is reported later changes nothing.
TEST(VehicleCoreMotion, PassingANodeEndsEverythingBehindItWhateverTheReportsOrder) {
  // No action here blocks, so the route is one drive A-B-C-D and each event below happens within a
  // single run.
  const std::string path = "A -beep:e1 B+beep:n1 -beep:e2 C D";
  const std::string drive = "drive A-B-C-D; start e1";
  // Traced for the second case: e1 runs, then C is reported. e1 is stopped and ends FINISHED, n1
  // and e2 were skipped and end FAILED, and the last node is C. The late report for B does not
  // move it back. D has not been reached, so the base is not done and the new order is refused.
  const std::vector<ReportOrderCase> cases = {
      {"in order", "moving run:e1 pass:B run:e2 pass:C arrive finish:n1",
       drive + "; stopAction e1; start n1; start e2; stopAction e2", "e1=FINISHED n1=FINISHED e2=FINISHED",
       "D", true},
      {"C before B: B's and edge B-C's actions never ran", "moving run:e1 pass:C pass:B",
       drive + "; stopAction e1", "e1=FINISHED n1=FAILED e2=FAILED", "C", false},
      {"B, arrived, then a late C", "moving run:e1 pass:B run:e2 arrive pass:C finish:n1",
       drive + "; stopAction e1; start n1; start e2; stopAction e2", "e1=FINISHED n1=FINISHED e2=FINISHED",
       "D", true},
      {"arrived with no nodePassed at all", "moving run:e1 arrive", drive + "; stopAction e1",
       "e1=FINISHED n1=FAILED e2=FAILED", "D", true},
      {"an edge action ended on leaving still takes the driver's FAILED", "moving run:e1 pass:B fail:e1",
       drive + "; stopAction e1; start n1; start e2", "e1=FAILED", "B", false},
      {"... but not a second report", "moving run:e1 pass:B finish:e1 fail:e1",
       drive + "; stopAction e1; start n1; start e2", "e1=FINISHED", "B", false},
  };
  for (const ReportOrderCase& c : cases) {
    SCOPED_TRACE(c.what);
    Core core;
    core.order(order("o1", 0, path));
    core.script(c.script);
    EXPECT_EQ(core.driver_log(), c.driver);
    EXPECT_EQ(core.statuses_of(c.statuses), c.statuses);
    EXPECT_EQ(core.state().lastNodeId, c.lastNode);
    // Reaching the last released node is what counts, not the number of reports: an arrival with
    // no nodePassed before it completes the base as well.
    EXPECT_EQ(core.core.baseDone(), c.done);
    core.order(order("o2", 0, c.lastNode + " Z"));
    EXPECT_EQ(core.state().orderId, c.done ? "o2" : "o1") << core.last_error();
  }
}

// ---- an ended order stays over ----

TEST(VehicleCoreAcceptance, AnUpdateOfAnEndedOrderIsRefused) {
  struct Case {
    const char* what;
    // Brings the order to its end in the way the case describes, by script or by calling the core.
    std::function<void(Core&)> end;
    std::string error;  // of the update; "" taken
  };
  // Cancel and emergency stop close an order for good, even after the emergency is lifted.
  // Reaching the end of the base does not: the horizon "| C" may still be released by an update.
  const std::vector<Case> cases = {
      {"cancelled", [](Core& k) { k.script("moving cancel stand"); },
       "orderUpdateError orderId=o1 orderUpdateId=1"},
      {"ended by an emergency stop, since lifted",
       [](Core& k) {
         k.script("moving");
         k.in([](v::VehicleCore& c, v::Decisions& d) { c.emergencyStop(d); });
         k.stand();
         k.in([](v::VehicleCore& c, v::Decisions& d) { c.clearEmergency(d); });
       },
       "orderUpdateError orderId=o1 orderUpdateId=1"},
      {"driven to its end: an update goes on", [](Core& k) { k.script("moving arrive"); }, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Core core;
    core.order(order("o1", 0, "A B | C"));
    c.end(core);
    const std::string before = core.driver_log();
    const std::string last = core.state().lastNodeId;
    // The update has to join where the robot is. After a cancel on the first edge that is A with
    // sequence id 0; at the end of the base it is B with 2, because the edge between them takes 1.
    core.order(order("o1", 1, last + " C", last == "A" ? 0 : 2));
    EXPECT_EQ(core.last_error(), c.error);
    // Compares two yes/no values: the log is unchanged exactly when an error is expected. An
    // accepted update must add a drive, a refused one must add nothing.
    EXPECT_EQ(core.driver_log() == before, !c.error.empty()) << core.driver_log();
    if (c.error.empty()) continue;
    // back() on an empty list is undefined, so the test stops here if the error is missing.
    ASSERT_FALSE(core.state().errors.empty());
    const std::string why = core.state().errors.back().errorDescription.value_or("");
    EXPECT_NE(why.find("order 'o1' was ended"), std::string::npos) << why;
    core.order(order("o2", 0, last + " C"));  // a new orderId starts the robot
    EXPECT_EQ(core.state().orderId, "o2");
    EXPECT_EQ(core.driver_log(), before + "; drive " + last + "-C");
  }
}

// Statuses are looked up by id, so an instant action sharing the id of an order action could not
// be told apart from it. The message is refused before it takes effect: no pause or stop is sent,
// p1 stays WAITING and no second entry appears.
TEST(VehicleCoreAcceptance, AnInstantActionWhoseIdAnOrderActionHasIsRefused) {
  for (const std::string type : {"cancelOrder", "startPause"}) {
    SCOPED_TRACE(type);
    Core core;
    core.order(order("o1", 0, "A B+pick:p1/H C"));
    core.script("moving");
    core.instant(type, "p1");
    EXPECT_EQ(core.last_error(), "instantActionError actionId=p1 actionType=" + type + " orderId=o1");
    EXPECT_EQ(core.driver_log(), "drive A-B");
    EXPECT_EQ(core.status("p1"), "WAITING");
    EXPECT_EQ(core.state().actionStates.size(), 1u);
  }
}

// ---- decision point ----

TEST(VehicleCoreDecisionPoint, NewBaseRequestOnTheLastReleasedEdge) {
  Core core;
  core.order(order("o1", 0, "A B C | D E"));
  EXPECT_EQ(core.state().newBaseRequest, false);
  core.script("moving pass:B");  // on B-C, the last released edge
  // The robot has entered B-C, the last edge it may drive, while D and E are still unreleased.
  // That is the moment to ask for more base; on A-B there was still a released edge ahead.
  EXPECT_EQ(core.state().newBaseRequest, true);
  core.order(order("o1", 1, "C D | E", 4));
  EXPECT_EQ(core.last_error(), "");
  // The update releases D, so B-C is no longer the last released edge and the request is withdrawn
  // before the robot gets to C.
  EXPECT_EQ(core.state().newBaseRequest, false);
  core.script("arrive");
  EXPECT_EQ(core.state().newBaseRequest, true);  // now on C-D
  // The extension does not change the drive under way. The robot arrives at C first, and the
  // released edge follows as a drive of its own.
  EXPECT_EQ(core.driver_log(), "drive A-B-C; drive C-D");
}

// ---- errors, instant actions, driver failures ----

TEST(VehicleCoreLimits, OneErrorTypeDoesNotCrowdOutTheOthers) {
  Core core;
  core.order(order("o1", 0, "A B"));
  // The first dispatched mission has run number 1, so this failure belongs to the current drive.
  // It puts one error of a different type in front of the flood that follows.
  core.in([](v::VehicleCore& c, v::Decisions& d) { c.failed(1, "blocked", d); });
  for (int i = 0; i < 100; ++i)
    core.in([&](v::VehicleCore& c, v::Decisions& d) {
      c.unreadable("order", "bad " + std::to_string(i), {}, d);
    });
  const v::State s = core.state();
  // The list is cut to 32, but not simply from the front: the single navigationError is the oldest
  // entry and survives, which leaves room for 31 others. The newest, "bad 99", is kept at the end.
  ASSERT_EQ(s.errors.size(), 32u);
  EXPECT_EQ(s.errors.front().errorType, "navigationError");
  EXPECT_EQ(s.errors.back().errorDescription, "bad 99");
}

TEST(VehicleCoreLimits, FinishedInstantActionsAreBoundedAndResendsFromEarlierOrdersIgnored) {
  Core core;
  core.order(order("o1", 0, "A B+pick:p1/H C"));
  for (int i = 0; i < 1000; ++i) core.instant("stateRequest", "s" + std::to_string(i));
  const v::State s = core.state();
  // The bound of 256 covers instant actions; the order's own p1 is counted on top, which makes
  // 257. p1 stays in front although it is older than the requests that were dropped, and s999
  // shows that the newest are the ones kept.
  EXPECT_EQ(s.actionStates.size(), 256u + 1u);
  EXPECT_EQ(s.actionStates.front().actionId, "p1");
  EXPECT_EQ(s.actionStates.back().actionId, "s999");
  // A pause from o1's time, resent after o2 came, is not run again.
  core.instant("startPause", "old-pause");
  // Lifts the pause again, so that paused is false and the drive to C can be played before the
  // resend is tried.
  core.instant("stopPause", "old-resume");
  core.script("moving arrive finish:p1 moving arrive");
  core.order(order("o2", 0, "C D"));
  ASSERT_EQ(core.state().orderId, "o2");
  const std::string before = core.driver_log();
  // The same id as the pause sent during o1. It must be recognised across the change of order,
  // otherwise a late repeat would stop a robot working on o2.
  core.instant("startPause", "old-pause");
  EXPECT_EQ(core.driver_log(), before);
  EXPECT_EQ(core.state().paused, false);
}

TEST(VehicleCoreLimits, ACommandThatThrowsEndsItsActionFailed) {
  struct Case {
    const char* what;
    Command::Kind kind;
    std::string action;
    std::string status;
    std::string error;
  };
  // A stop() that threw leaves the robot's motion unknown: the cancel waits for its
  // standing, under a FATAL error.
  const std::vector<Case> cases = {
      {"startPause", Command::Kind::pause, "ps", "FAILED", "instantActionError actionId=ps"},
      {"stopPause", Command::Kind::resume, "rs", "FAILED", "instantActionError actionId=rs"},
      {"cancelOrder", Command::Kind::stop, "cancel", "RUNNING", "driverError command=stop() actionId=cancel orderId=o1"},
  };
  // The failing command comes in the middle of a drive. A failed pause or resume ends its action
  // with an instantActionError, while a failed stop keeps cancelOrder RUNNING and reports a
  // driverError that names the command.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Core core;
    core.order(order("o1", 0, "A B C"));
    core.script("moving");
    core.throws.insert(c.kind);
    core.instant(c.what, c.action);
    EXPECT_EQ(core.status(c.action), c.status);
    EXPECT_EQ(core.last_error(), c.error);
    EXPECT_TRUE(core.core.baseDone() || !node_states(core.state()).empty());  // nothing left hanging
  }
  // After a failed stop no order is taken until the robot stands; then its FATAL error
  // goes and the cancel ends.
  {
    Core core;
    core.order(order("o1", 0, "A B C"));
    core.script("moving");
    core.throws.insert(Command::Kind::stop);
    core.instant("cancelOrder", "c1");
    // Cleared before the next steps, so only that one stop failed and the recovery is played with
    // commands that work.
    core.throws.clear();
    core.order(order("o2", 0, "A X"));
    EXPECT_EQ(core.state().orderId, "o1");
    core.script("stand");
    EXPECT_EQ(core.status("c1"), "FINISHED");
    core.order(order("o2", 0, "A X"));
    EXPECT_EQ(core.state().orderId, "o2");
    for (const v::Error& e : core.state().errors) EXPECT_NE(e.errorType, "driverError");
  }
  // A pause that throws: the plan is released, the robot drives on, the state says so.
  {
    Core core;
    // The SOFT action is there to force a second drive. B-C appears in the log only if the plan
    // was not left on hold by the failed pause, which one uninterrupted drive could not show.
    core.order(order("o1", 0, "A B+pick:s1/S C"));
    core.script("moving");
    core.throws.insert(Command::Kind::pause);
    core.instant("startPause", "ps");
    core.throws.clear();
    core.script("arrive run:s1 finish:s1");
    EXPECT_EQ(core.driver_log(), "drive A-B; start s1; drive B-C");
    EXPECT_EQ(core.status("ps"), "FAILED");
    EXPECT_EQ(core.state().paused, false);
  }
  // A failed action start: the action ends FAILED and the drive goes on.
  Core core;
  core.order(order("o1", 0, "A B+pick:h1/H C"));
  // Set before the robot arrives at B, where h1 is started. A HARD action that failed to start no
  // longer blocks, so the drive B-C goes out directly.
  core.throws.insert(Command::Kind::startAction);
  core.script("moving arrive");
  EXPECT_EQ(core.status("h1"), "FAILED");
  EXPECT_EQ(core.last_error(), "actionError actionId=h1");
  EXPECT_EQ(core.driver_log(), "drive A-B; drive B-C");
}

// An infinite or NaN reading is dropped as a whole and the value known before it stays: x remains
// 1.0. The charge of 100 is what the state holds before a first battery reading. Each of the two
// refused reports adds one line to the log.
TEST(VehicleCoreLimits, DriverReadingsThatAreNotFiniteAreRefused) {
  Core core;
  core.at(1.0, 2.0);
  core.at(std::numeric_limits<double>::infinity(), 2.0);
  v::BatteryState b;
  b.batteryCharge = std::nan("");
  core.in([&](v::VehicleCore& c, v::Decisions& d) { c.batteryState(b, d); });
  const v::State s = core.state();
  ASSERT_TRUE(s.agvPosition.has_value());
  EXPECT_EQ(s.agvPosition->x, 1.0);
  EXPECT_EQ(s.batteryState.batteryCharge, 100.0);
  EXPECT_EQ(core.logged.size(), 2u);
}

// ---- the robot's readings ----

using Report = std::function<void(v::VehicleCore&, v::Decisions&)>;

// A position for calling the core directly, with the map and the localisation flag open to change.
// The heading is left at its default.
v::AgvPosition pose(double x, double y, bool initialized = true, const std::string& map = "hall") {
  v::AgvPosition p;
  p.x = x;
  p.y = y;
  p.mapId = map;
  p.positionInitialized = initialized;
  return p;
}

// "-" marks a member that was not reported, which keeps it apart from 0. Plain doubles convert to
// an optional, so both kinds of member print through the same function.
std::string num(const std::optional<double>& v) {
  if (!v) return "-";
  std::ostringstream out;
  out << *v;
  return out.str();
}

// Unlike Core::last_error() this lists the whole error list, with levels, joined by "; ". An empty
// result proves that no error is left.
std::string errors_of(const v::State& s) {
  std::string out;
  for (const auto& e : s.errors) {
    out += (out.empty() ? "" : "; ") + e.errorType + " " + v::to_string(e.errorLevel);
    for (const auto& r : e.errorReferences) out += " " + r.referenceKey + "=" + r.referenceValue;
  }
  return out;
}

// The errors it makes differ in type, level and the single reference "part", so tests can raise
// two of one type that are told apart only by their reference.
v::Error driver_error(const std::string& type, v::ErrorLevel level, const std::string& ref) {
  v::Error e;
  e.errorType = type;
  e.errorLevel = level;
  e.errorReferences.push_back(v::ErrorReference{"part", ref});
  e.errorDescription = "from the robot";
  return e;
}

TEST(VehicleCoreReadings, EachDriverReportSetsItsStateFields) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  struct Case {
    const char* what;
    Report report;
    // Picks the part of the state that the report should change and renders it as text, so that
    // one table covers all kinds of reading.
    std::function<std::string(const v::State&)> field;
    std::string expect;
    bool stateDue;  // of the last report
    // Expected number of log lines; a refused report writes one.
    std::size_t refused;
  };
  const auto battery = [](const v::State& s) {
    const auto& b = s.batteryState;
    return num(b.batteryCharge) + " " + num(b.batteryVoltage) + " " + num(b.batteryHealth) + " " +
           (b.charging ? "charging" : "not") + " " + num(b.reach);
  };
  const auto position = [](const v::State& s) {
    if (!s.agvPosition) return std::string("none");
    const auto& p = *s.agvPosition;
    std::string out = num(p.x) + " " + num(p.y) + " " + num(p.theta) + " " + p.mapId + " " +
                      (p.positionInitialized ? "init" : "uninit") + " " + num(p.localizationScore) + " " +
                      num(p.deviationRange);
    // Added only when a velocity is known, so an expected text without "v=" also checks that none
    // was set.
    if (s.velocity)
      out += " v=" + num(s.velocity->vx) + "," + num(s.velocity->vy) + "," + num(s.velocity->omega);
    return out;
  };
  const auto safety = [](const v::State& s) {
    return std::string(v::to_string(s.safetyState.eStop)) +
           (s.safetyState.fieldViolation ? " violated" : " clear");
  };
  const auto loads = [](const v::State& s) { return s.loads ? s.loads->dump() : std::string("none"); };
  // An empty list and a missing member mean different things in the message, so the text starts
  // with "listed:" or "absent:" before the entries.
  const auto info = [](const v::State& s) {
    std::string out = s.hasInformation ? "listed:" : "absent:";
    for (const auto& i : s.information) out += " " + i.infoType + "/" + v::to_string(i.infoLevel);
    return out;
  };
  const auto extra = [](const v::State& s) { return s.extra.dump(); };
  const auto batt = [](double charge, std::optional<double> voltage, std::optional<double> health,
                       bool charging, std::optional<double> reach) {
    v::BatteryState b;
    b.batteryCharge = charge;
    b.batteryVoltage = voltage;
    b.batteryHealth = health;
    b.charging = charging;
    b.reach = reach;
    return b;
  };
  const std::vector<Case> cases = {
      {"battery: every member",
       [&](auto& c, auto& d) { c.batteryState(batt(42.5, 24.1, 90, true, 1200), d); }, battery,
       "42.5 24.1 90 charging 1200", true, 0},
      {"battery: the same reading again is no change",
       [&](auto& c, auto& d) {
         // The setup report gets its own Decisions. d then holds the outcome of the last report
         // alone, and stateDue can show that an unchanged reading does not ask for a new state.
         v::Decisions first;
         c.batteryState(batt(42.5, 24.1, 90, false, 1200), first);
         c.batteryState(batt(42.5, 24.1, 90, false, 1200), d);
       },
       battery, "42.5 24.1 90 not 1200", false, 0},
      {"battery: health not finite is refused",
       [&](auto& c, auto& d) { c.batteryState(batt(50, 24, nan, false, {}), d); }, battery, "100 - - not -",
       false, 1},
      {"position: first report, with its localisation",
       [&](auto& c, auto& d) {
         v::AgvPosition p = pose(1.5, -2, false, "hall");
         p.theta = 0.5;
         p.localizationScore = 0.75;
         p.deviationRange = 0.1;
         c.position(p, v::Velocity{0.4, 0.0, 0.1}, d);
       },
       position, "1.5 -2 0.5 hall uninit 0.75 0.1 v=0.4,0,0.1", true, 0},
      {"position: moving on the same map waits for the next state",
       [&](auto& c, auto& d) {
         // A new position on the same map updates the state but does not make it due; the new map
         // in the next case does.
         v::Decisions first;
         c.position(pose(1, 0), std::nullopt, first);
         c.position(pose(1.2, 0), v::Velocity{0.5, {}, {}}, d);
       },
       position, "1.2 0 0 hall init - - v=0.5,-,-", false, 0},
      {"position: a new map is a change",
       [&](auto& c, auto& d) {
         v::Decisions first;
         c.position(pose(1, 0), std::nullopt, first);
         c.position(pose(1, 0, true, "upstairs"), std::nullopt, d);
       },
       position, "1 0 0 upstairs init - -", true, 0},
      {"position: velocity not finite is refused",
       [&](auto& c, auto& d) {
         // The position is valid but the velocity is not. The report is refused as one, so the
         // state shows no position either.
         c.position(pose(1, 0), v::Velocity{nan, {}, {}}, d);
       },
       position, "none", false, 1},
      {"safety: field violation",
       [](auto& c, auto& d) {
         c.safetyState(v::SafetyState{v::EStop::NONE, true}, d);
       },
       safety, "NONE violated", true, 0},
      {"loads: an array as given",
       [](auto& c, auto& d) { c.loads(v::Json::parse(R"([{"loadId":"L1","weight":12.5}])"), d); }, loads,
       R"([{"loadId":"L1","weight":12.5}])", true, 0},
      {"loads: not an array is refused",
       [](auto& c, auto& d) {
         c.loads(v::Json{{"loadId", "L1"}}, d);
       },
       loads, "none", false, 1},
      {"loads: a number not finite is refused",
       [&](auto& c, auto& d) {
         // The bad number sits inside an entry of the list, so the check has to look into the
         // nested values and not just at the outer type.
         c.loads(v::Json::array({v::Json{{"weight", nan}}}), d);
       },
       loads, "none", false, 1},
      {"information: listed",
       [](auto& c, auto& d) {
         v::Information i;
         i.infoType = "lidarDirty";
         i.infoLevel = v::InfoLevel::DEBUG;
         c.information({i}, d);
       },
       info, "listed: lidarDirty/DEBUG", true, 0},
      {"information: an empty list is still listed", [](auto& c, auto& d) { c.information({}, d); }, info,
       "listed:", false, 0},
      {"driver error: raised with its level and references",
       [](auto& c, auto& d) { c.raiseError(driver_error("motorOverheat", v::ErrorLevel::FATAL, "left"), d); },
       errors_of, "motorOverheat FATAL part=left", true, 0},
      {"driver error: raised twice shows once",
       [](auto& c, auto& d) {
         v::Decisions first;
         c.raiseError(driver_error("lidar", v::ErrorLevel::WARNING, "front"), first);
         c.raiseError(driver_error("lidar", v::ErrorLevel::WARNING, "front"), d);
       },
       errors_of, "lidar WARNING part=front", false, 0},
      {"driver error: cleared by type",
       [](auto& c, auto& d) {
         // Two errors of one type with different references. Clearing with an empty reference list
         // removes both; the next case clears with part=front and must leave the one for "rear".
         v::Decisions first;
         c.raiseError(driver_error("lidar", v::ErrorLevel::WARNING, "front"), first);
         c.raiseError(driver_error("lidar", v::ErrorLevel::WARNING, "rear"), first);
         c.clearError("lidar", {}, d);
       },
       errors_of, "", true, 0},
      {"driver error: cleared by type and references, the other stays",
       [](auto& c, auto& d) {
         v::Decisions first;
         c.raiseError(driver_error("lidar", v::ErrorLevel::WARNING, "front"), first);
         c.raiseError(driver_error("lidar", v::ErrorLevel::FATAL, "rear"), first);
         c.clearError("lidar", {v::ErrorReference{"part", "front"}}, d);
       },
       errors_of, "lidar FATAL part=rear", true, 0},
      {"driver error: without a type is refused", [](auto& c, auto& d) { c.raiseError(v::Error{}, d); },
       errors_of, "", false, 1},
      {"vendor member", [](auto& c, auto& d) { c.vendorField("acmeMotorTemp", 41.5, d); }, extra,
       R"({"acmeMotorTemp":41.5})", true, 0},
      {"vendor member: null removes it",
       [](auto& c, auto& d) {
         // A vendor member is set first and then given null, which takes it out again: the extra
         // members end as an empty object and not as one holding null.
         v::Decisions first;
         c.vendorField("acmeMotorTemp", 41.5, first);
         c.vendorField("acmeMotorTemp", nullptr, d);
       },
       extra, "{}", true, 0},
      {"vendor member: a standard member's name is refused",
       [](auto& c, auto& d) { c.vendorField("driving", true, d); }, extra, "{}", false, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Core core;
    v::Decisions d;
    // Calls the core directly and not through in(), because the test reads the Decisions itself:
    // whether a state is due and what was logged.
    c.report(core.core, d);
    EXPECT_EQ(c.field(core.state()), c.expect);
    EXPECT_EQ(d.state, c.stateDue);
    EXPECT_EQ(d.log.size(), c.refused);
    // What the state carries can always be written.
    EXPECT_NO_THROW((void)v::write(core.state()));
  }
}

// AUTOMATIC and SEMIAUTOMATIC leave a running order alone. The other three act like a cancel: the
// robot is told to stop, the waiting action fails, and the node states are cleared once the robot
// stands.
TEST(VehicleCoreReadings, OperatingModesThatForbidOrdersEndTheOrderAndRefuseNewOnes) {
  struct Case {
    v::OperatingMode mode;
    bool takesOrders;
  };
  const std::vector<Case> cases = {{v::OperatingMode::AUTOMATIC, true},
                                   {v::OperatingMode::SEMIAUTOMATIC, true},
                                   {v::OperatingMode::MANUAL, false},
                                   {v::OperatingMode::SERVICE, false},
                                   {v::OperatingMode::TEACHIN, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(v::to_string(c.mode));
    Core core;
    // Start in another mode that takes orders, so each case is a change.
    core.in(
        [](v::VehicleCore& vc, v::Decisions& d) { vc.operatingMode(v::OperatingMode::SEMIAUTOMATIC, d); });
    core.in([](v::VehicleCore& vc, v::Decisions& d) { vc.operatingMode(v::OperatingMode::AUTOMATIC, d); });
    core.order(order("o1", 0, "A B+pick:p1/H C"));
    core.script("moving");
    core.in([&](v::VehicleCore& vc, v::Decisions& d) { vc.operatingMode(c.mode, d); });
    EXPECT_EQ(core.state().operatingMode, c.mode);
    EXPECT_EQ(core.driver_log(), c.takesOrders ? "drive A-B" : "drive A-B; stop");
    EXPECT_EQ(core.status("p1"), c.takesOrders ? "WAITING" : "FAILED");
    core.script("stand");
    // In a mode that takes orders, a standing report ends nothing, as neither a pause nor a cancel
    // is waiting for it, so B and C are still ahead.
    EXPECT_EQ(node_states(core.state()), c.takesOrders ? "B C" : "");
    core.order(order("o2", 0, "A Z"));
    if (c.takesOrders) {
      // o2 is refused in both branches, but for different reasons: here because o1 is still being
      // executed, below because of the mode, which the error names.
      EXPECT_EQ(core.state().orderId, "o1");  // still executing o1
    } else {
      EXPECT_EQ(core.state().orderId, "o1");
      EXPECT_EQ(core.last_error(),
                std::string("orderError orderId=o2 orderUpdateId=0 operatingMode=") + v::to_string(c.mode));
      // Back in AUTOMATIC the order is taken.
      core.in([](v::VehicleCore& vc, v::Decisions& d) { vc.operatingMode(v::OperatingMode::AUTOMATIC, d); });
      core.order(order("o2", 0, "A Z"));
      EXPECT_EQ(core.state().orderId, "o2");
    }
  }
}

// The three kinds act alike: reporting one stops the robot and ends the order, and new orders are
// refused as long as it lasts, even after the robot stands. Going back to NONE opens the vehicle
// to new orders; it does not restart o1.
TEST(VehicleCoreReadings, EachEStopKindStopsTheRobotUntilItIsNone) {
  for (v::EStop kind : {v::EStop::AUTOACK, v::EStop::MANUAL, v::EStop::REMOTE}) {
    SCOPED_TRACE(v::to_string(kind));
    Core core;
    core.order(order("o1", 0, "A B C"));
    core.script("moving");
    core.in([&](v::VehicleCore& vc, v::Decisions& d) { vc.safetyState(v::SafetyState{kind, false}, d); });
    EXPECT_EQ(core.state().safetyState.eStop, kind);
    EXPECT_EQ(core.driver_log(), "drive A-B-C; stop");
    core.script("stand");
    core.order(order("o2", 0, "A Z"));
    EXPECT_EQ(core.last_error(), "orderError orderId=o2 orderUpdateId=0");
    EXPECT_EQ(core.state().orderId, "o1");
    // Another kind while stopped is only shown.
    core.in([](v::VehicleCore& vc, v::Decisions& d) {
      vc.safetyState(v::SafetyState{v::EStop::REMOTE, true}, d);
    });
    // Still a single stop: changing from one kind to another must not send the command again.
    EXPECT_EQ(core.driver_log(), "drive A-B-C; stop");
    core.in([](v::VehicleCore& vc, v::Decisions& d) {
      vc.safetyState(v::SafetyState{v::EStop::NONE, false}, d);
    });
    EXPECT_EQ(core.state().safetyState.eStop, v::EStop::NONE);
    core.order(order("o2", 0, "A Z"));
    EXPECT_EQ(core.state().orderId, "o2");
  }
}

// ---- instant actions the robot performs ----

v::Action with_params(const std::string& type, const std::string& id, const v::Json& params) {
  v::Action a = action(type, id);
  for (auto it = params.begin(); it != params.end(); ++it)
    a.actionParameters.push_back({it.key(), it.value()});
  // The flag follows the list, so an empty parameter object gives an action without the member.
  a.hasActionParameters = !a.actionParameters.empty();
  return a;
}

TEST(VehicleCoreRobotActions, InstantActionsTheRobotPerforms) {
  v::DriverCapabilities declared = v::SimulatedDriver::default_capabilities();
  // Two vehicles for the table: this driver declares which instant actions it performs itself,
  // while the plain one declares none, which leaves those the core handles or must refuse.
  declared.instantActionTypes = {"startCharging", "stopCharging", "logReport", "honk"};
  v::DriverCapabilities plain = v::SimulatedDriver::default_capabilities();
  plain.instantActionTypes.clear();
  const v::Json pose_params = {
      {"x", 3.0}, {"y", 4.0}, {"theta", 1.5}, {"mapId", "hall"}, {"lastNodeId", "N7"}};
  struct Case {
    const char* what;
    v::DriverCapabilities caps;
    bool logWriter;
    std::string before;  // "order" drives o1 first
    v::Action action;
    Report after;        // driver reports after the action
    // A description is compared only when the expectation has one after a space, as in "FAILED not
    // on the charger". Without it, just the status is checked.
    std::string status;  // its status and resultDescription
    std::string driver;
    std::string error;  // last error
  };
  // Builds a battery report with the charging flag on or off. That flag ends a startCharging
  // action: a FINISHED from the driver leaves it RUNNING, whereas a FAILED is accepted as its end.
  const auto charging = [](bool on) {
    return [on](v::VehicleCore& c, v::Decisions& d) {
      v::BatteryState b;
      b.batteryCharge = 50;
      b.charging = on;
      c.batteryState(b, d);
    };
  };
  const Report none = [](v::VehicleCore&, v::Decisions&) {};
  const std::vector<Case> cases = {
      {"initPosition sets the pose and the last node", plain, false, "",
       with_params("initPosition", "i1", pose_params), none, "FINISHED", "instant initPosition", ""},
      {"initPosition while driving is refused", plain, false, "order",
       with_params("initPosition", "i1", pose_params), none, "FAILED", "drive A-B",
       "instantActionError actionId=i1 actionType=initPosition"},
      {"initPosition without mapId is refused", plain, false, "",
       with_params("initPosition", "i1", {{"x", 3.0}, {"y", 4.0}, {"theta", 1.5}, {"lastNodeId", "N7"}}),
       none, "FAILED", "", "instantActionError actionId=i1 actionType=initPosition"},
      {"startCharging runs until the battery shows charging", declared, false, "",
       action("startCharging", "c1"), none, "RUNNING", "instant startCharging", ""},
      {"... and then is done", declared, false, "", action("startCharging", "c1"), charging(true), "FINISHED",
       "instant startCharging", ""},
      {"... a FINISHED from the driver alone does not end it", declared, false, "",
       action("startCharging", "c1"),
       [](v::VehicleCore& c, v::Decisions& d) { c.instantActionStatus("c1", ActionStatus::FINISHED, "", d); },
       "RUNNING", "instant startCharging", ""},
      {"... its failure is the driver's to report", declared, false, "", action("startCharging", "c1"),
       [](v::VehicleCore& c, v::Decisions& d) {
         c.instantActionStatus("c1", ActionStatus::FAILED, "not on the charger", d);
       },
       "FAILED not on the charger", "instant startCharging", ""},
      {"stopCharging while not charging is done at once", declared, false, "", action("stopCharging", "c2"),
       none, "FINISHED", "", ""},
      {"startCharging the driver does not declare", plain, false, "", action("startCharging", "c1"), none,
       "FAILED", "", "instantActionError actionId=c1 actionType=startCharging"},
      {"logReport by the driver, which names the log", declared, false, "",
       with_params("logReport", "l1", {{"reason", "crash"}}),
       [](v::VehicleCore& c, v::Decisions& d) {
         c.instantActionStatus("l1", ActionStatus::FINISHED, "/var/log/robot/1.tar", d);
       },
       "FINISHED /var/log/robot/1.tar", "instant logReport", ""},
      {"logReport by the vehicle's log writer", plain, true, "",
       with_params("logReport", "l1", {{"reason", "x"}}), none, "FINISHED log-1.txt", "logReport", ""},
      {"logReport with neither", plain, false, "", action("logReport", "l1"), none, "FAILED", "",
       "instantActionError actionId=l1 actionType=logReport"},
      {"the driver's own instant action, with its reports", declared, false, "",
       with_params("honk", "h1", {{"n", 2}}),
       [](v::VehicleCore& c, v::Decisions& d) { c.instantActionStatus("h1", ActionStatus::RUNNING, "", d); },
       "RUNNING", "instant honk", ""},
      {"an instant action nobody performs", declared, false, "", action("fly", "f1"), none, "FAILED", "",
       "instantActionError actionId=f1 actionType=fly"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    v::VehicleConfig cfg = config();
    // Having a writer configured is what lets a driver without logReport accept that action. The
    // returned text does not appear in the result.
    if (c.logWriter) cfg.logReport = [](const std::string&) { return std::string("unused in the core"); };
    Core core(c.caps, cfg);
    if (c.before == "order") {
      core.order(order("o1", 0, "A B+pick:p1/H C"));
      core.script("moving");
    }
    core.instant(c.action);
    core.in(c.after);
    const v::State st = core.state();
    const v::ActionState* a = action_state(st, c.action.actionId);
    // The pointer is used right below, so a missing action state has to end the test here.
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(
        std::string(v::to_string(a->actionStatus)) +
            (a->resultDescription && c.status.find(' ') != std::string::npos ? " " + *a->resultDescription
                                                                             : ""),
        c.status);
    EXPECT_EQ(core.driver_log(), c.driver);
    if (c.error.empty()) {
      EXPECT_EQ(core.state().errors.size(), 0u);
    } else {
      EXPECT_EQ(core.last_error(), c.error);
    }
  }
}

// initPosition replaces both the pose and the last node. The test then shows the effect on
// acceptance: A, where the robot stood before, is no longer a valid start, and N7 is, by its id
// alone.
TEST(VehicleCoreRobotActions, InitPositionPlacesTheRobotForTheNextOrder) {
  Core core;
  core.order(order("o1", 0, "A"));
  core.script("arrive");
  core.instant(
      with_params("initPosition", "i1",
                  {{"x", 3.0}, {"y", 4.0}, {"theta", 1.5}, {"mapId", "hall"}, {"lastNodeId", "N7"}}));
  const v::State s = core.state();
  ASSERT_TRUE(s.agvPosition.has_value());
  EXPECT_EQ(s.agvPosition->x, 3.0);
  EXPECT_EQ(s.agvPosition->y, 4.0);
  EXPECT_EQ(s.agvPosition->theta, 1.5);
  EXPECT_EQ(s.agvPosition->mapId, "hall");
  EXPECT_TRUE(s.agvPosition->positionInitialized);
  EXPECT_EQ(s.lastNodeId, "N7");
  // An order from A is now refused; one from N7 is taken.
  core.order(order("o2", 0, "A B"));
  EXPECT_EQ(core.last_error(), "noRouteError orderId=o2 orderUpdateId=0 nodeId=A");
  core.order(order("o3", 0, "N7 B"));
  EXPECT_EQ(core.state().orderId, "o3");
}

// ---- the factsheet ----

v::Json agv_action(const v::Factsheet& f, const std::string& type) {
  for (const auto& a : f.protocolFeatures["agvActions"])
    if (a["actionType"] == type) return a;
  // A JSON null stands for "not listed"; callers ask for it with is_null().
  return nullptr;
}

TEST(VehicleCoreFactsheet, VehiclePartsFromTheDriverAndTheSiteFile) {
  v::VehicleConfig cfg = config();
  cfg.maxMessageLength = 1048576;
  // Configured in milliseconds but announced in seconds: 500 ms must appear as 0.5 in the timing
  // limits.
  cfg.visualizationInterval = std::chrono::milliseconds(500);
  struct Case {
    const char* what;
    v::Json site;
    std::string seriesName;
    // A negative length means the case makes no claim about it, because the value is then up to
    // the site file.
    double length;
  };
  const std::vector<Case> cases = {
      {"no site file: the driver's size", nullptr, "mission_adapters simulated vehicle", 1.2},
      {"the site file's description, the vehicle's features",
       v::load_factsheet_file(MISSION_ADAPTERS_VDA5050_TEST_DIR
                              "/../../examples/simulated_robot.factsheet.json"),
       "acme C500 simulated carrier", -1.0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // A null value stands for no site file. The checks below are the same for both cases, as the
    // site file may describe the vehicle but must not override the limits and actions that the
    // running vehicle really has.
    cfg.siteFactsheet = c.site;
    Core core(v::SimulatedDriver::default_capabilities(), cfg);
    const v::Factsheet f = core.core.factsheet();
    EXPECT_EQ(f.typeSpecification["seriesName"], c.seriesName);
    if (c.length >= 0) {
      EXPECT_EQ(f.physicalParameters["length"], c.length);
    }
    EXPECT_EQ(f.protocolLimits["maxStringLens"]["msgLen"], 1048576);
    EXPECT_EQ(f.protocolLimits["maxArrayLens"]["state.errors"], 32);
    EXPECT_EQ(f.protocolLimits["timing"]["visualizationInterval"], 0.5);
    // The driver's declaration, with its parameters and blocking types.
    const v::Json pick = agv_action(f, "pick");
    EXPECT_EQ(pick["actionParameters"][0]["key"], "loadType");
    EXPECT_EQ(pick["blockingTypes"], v::Json::array({"SOFT", "HARD"}));
    // startCharging: a node action and an instant one, listed once.
    EXPECT_EQ(agv_action(f, "startCharging")["actionScopes"], v::Json::array({"INSTANT", "NODE"}));
    // The vehicle's own initPosition, with its parameters.
    std::vector<std::string> keys;
    const v::Json init = agv_action(f, "initPosition");
    for (const auto& p : init["actionParameters"]) keys.push_back(p["key"]);
    EXPECT_EQ(keys, (std::vector<std::string>{"x", "y", "theta", "mapId", "lastNodeId"}));
    // No log writer, no driver logReport: not listed, though the site file lists it.
    EXPECT_TRUE(agv_action(f, "logReport").is_null());
    EXPECT_NO_THROW((void)v::write(f));
  }
  // A site file that does not fit the layout is refused when the vehicle is made.
  cfg.siteFactsheet = v::Json{{"typeSpecification", {{"seriesName", 5}}}};
  // seriesName is a number where the layout asks for text. The constructor throws, so a vehicle
  // with an unusable factsheet does not come into being.
  EXPECT_THROW(v::VehicleCore(cfg, v::SimulatedDriver::default_capabilities()), v::FactsheetError);
}

}  // namespace

// ---- protocol versions, corridors, maps ----

namespace {

v::VehicleConfig config_for(v::ProtocolVersion version) {
  v::VehicleConfig c = config();
  c.protocol = version;
  return c;
}

v::DriverCapabilities caps_with_corridors(bool corridors) {
  v::DriverCapabilities caps = v::SimulatedDriver::default_capabilities();
  caps.corridors = corridors;
  return caps;
}

v::Action map_action(const std::string& type, const std::string& id, const std::string& mapId,
                     const std::string& mapVersion) {
  v::Action a = action(type, id);
  a.actionParameters.push_back({"mapId", v::Json(mapId)});
  a.actionParameters.push_back({"mapVersion", v::Json(mapVersion)});
  // Only a download needs a source. Enabling and deleting name a map that is already on the
  // vehicle.
  if (type == "downloadMap") a.actionParameters.push_back({"mapDownloadLink", v::Json("http://127.0.0.1/m")});
  a.hasActionParameters = true;
  return a;
}

std::string maps_text(const v::State& s) {
  std::string out;
  // Rendered in list order as "m1@1=ENABLED", so a change in the order of the maps also fails a
  // comparison.
  for (const v::Map& m : s.maps)
    out += (out.empty() ? "" : " ") + m.mapId + "@" + m.mapVersion + "=" + v::to_string(m.mapStatus);
  return out;
}

}  // namespace

struct VersionCase {
  const char* what;
  v::ProtocolVersion version;
  bool corridors;    // the driver honours corridors
  bool corridor;     // edge 0 carries one
  bool mapIds;       // the nodes carry positions on map "hall"
  bool hallOnBoard;  // the vehicle has map "hall"
  // The version written in the message, which is separate from the one the vehicle runs. A 2.1
  // vehicle reads "2.0.0" because the major version matches, and refuses "3.0.0".
  std::string headerVersion;
  std::string expect;  // last error, "" accepted
};

TEST(VehicleCoreVersions, FieldsTheVersionDoesNotDefineAndMapsOfAnOrder) {
  using PV = v::ProtocolVersion;
  // The same unsupported corridor gives a different error per version. In 2.0 the error refers to
  // the member by its place, edges[0].corridor; in 2.1 it names the edge and the field. A driver
  // that honours corridors accepts them in both.
  const std::vector<VersionCase> cases = {
      {"2.0: a corridor the driver honours", PV::V2_0, true, true, false, false, "2.0.0", ""},
      {"2.0: a corridor the driver does not honour", PV::V2_0, false, true, false, false, "2.0.0",
       "orderError orderId=o1 field=edges[0].corridor"},
      {"2.1: a corridor the driver honours", PV::V2_1, true, true, false, false, "2.1.0", ""},
      {"2.1: a corridor the driver does not honour", PV::V2_1, false, true, false, false, "2.1.0",
       "orderError orderId=o1 edgeId=AB field=order.edges.corridor"},
      {"2.1 reads a 2.0 message of the same major version", PV::V2_1, true, false, false, false, "2.0.0", ""},
      {"another major version", PV::V2_1, true, false, false, false, "3.0.0",
       "validationError topic=order headerId=1 field=version"},
      {"2.1: the order's map is on the vehicle", PV::V2_1, true, false, true, true, "2.1.0", ""},
      {"2.1: the order names a map the vehicle lacks", PV::V2_1, true, false, true, false, "2.1.0",
       "orderError orderId=o1 orderUpdateId=0 nodeId=A mapId=hall"},
      {"2.0 keeps no maps: mapIds are not checked", PV::V2_0, true, false, true, false, "2.0.0", ""},
  };
  for (const VersionCase& c : cases) {
    SCOPED_TRACE(c.what);
    Core core(caps_with_corridors(c.corridors), config_for(c.version));
    if (c.hallOnBoard)
      core.in([&](v::VehicleCore& k, v::Decisions& d) {
        k.mapsLoaded({{"hall", "1", v::MapStatus::ENABLED, {}}}, d);
      });
    v::Order o = order("o1", 0, "A B");
    o.header.version = c.headerVersion;
    if (c.corridor) o.edges[0].corridor = v::Corridor{0.5, 0.5, std::nullopt};
    if (c.mapIds)
      for (v::Node& n : o.nodes) n.nodePosition = at_xy(0.0, 0.0);
    core.order(o);
    EXPECT_EQ(core.last_error(), c.expect);
    EXPECT_EQ(core.log.empty(), !c.expect.empty()) << core.driver_log();
  }
}

TEST(VehicleCoreVersions, FactsheetAndStateFollowTheVersion) {
  for (const auto version : {v::ProtocolVersion::V2_0, v::ProtocolVersion::V2_1}) {
    const bool v21 = version == v::ProtocolVersion::V2_1;
    SCOPED_TRACE(v::version_string(version));
    Core core(caps_with_corridors(true), config_for(version));
    const v::Factsheet f = core.core.factsheet();
    const std::string features = f.protocolFeatures.dump();
    // The driver honours corridors in both rounds, so the version alone decides whether the field
    // is listed. The same holds for the map actions and for the maps member of the state.
    EXPECT_EQ(features.find("order.edges.corridor") != std::string::npos, v21);
    EXPECT_EQ(features.find("\"downloadMap\"") != std::string::npos, v21);
    EXPECT_EQ(
        features.find(R"({"actionScopes":["INSTANT","NODE"],"actionType":"enableMap"})") != std::string::npos,
        v21)
        << features;
    EXPECT_EQ(core.state().hasMaps, v21);
  }
}

struct MapCase {
  const char* what;
  v::ProtocolVersion version;
  std::vector<v::Map> onBoard;
  // Steps: "dl:ID:MAP:VER", "en:ID:MAP:VER", "del:ID:MAP:VER" (instant actions),
  // "RUNNING:ID" / "FINISHED:ID" / "FAILED:ID" (download steps), "at:MAP" (position).
  std::string steps;
  std::string statuses;
  std::string maps;
  // Storing, deleting and downloading files is handed out as commands; the list of maps in the
  // state is the core's own. An empty text means the action was refused before anything was handed
  // out.
  std::string log;    // commands for the shell
  std::string error;  // last error
};

TEST(VehicleCoreMaps, MapActionsChangeTheListAsTheRulesSay) {
  using PV = v::ProtocolVersion;
  // Two versions of one map, of which version 1 is enabled. Enabling "2" must switch "1" off, as
  // at most one version per mapId is in use.
  const v::Map m1v1{"m1", "1", v::MapStatus::ENABLED, {}};
  const v::Map m1v2{"m1", "2", v::MapStatus::DISABLED, {}};
  // A map enters the list only when its download has FINISHED, and then as DISABLED. The second
  // download of m1@1 is refused although the list is still empty, so the core has to know about
  // the transfer under way as well.
  const std::vector<MapCase> cases = {
      {"a download: INITIALIZING, RUNNING, FINISHED with the map DISABLED",
       PV::V2_1,
       {},
       "dl:d1:m1:1 RUNNING:d1 FINISHED:d1",
       "d1=FINISHED",
       "m1@1=DISABLED",
       "download m1@1",
       ""},
      {"a download under way", PV::V2_1, {}, "dl:d1:m1:1", "d1=INITIALIZING", "", "download m1@1", ""},
      {"a download that fails changes nothing",
       PV::V2_1,
       {},
       "dl:d1:m1:1 RUNNING:d1 FAILED:d1",
       "d1=FAILED",
       "",
       "download m1@1",
       "mapDownloadError actionId=d1 mapId=m1 mapVersion=1"},
      {"downloading a map already present is refused",
       PV::V2_1,
       {m1v1},
       "dl:d1:m1:1",
       "d1=FAILED",
       "m1@1=ENABLED",
       "",
       "mapDownloadError actionId=d1 mapId=m1 mapVersion=1"},
      {"downloading a map being downloaded is refused",
       PV::V2_1,
       {},
       "dl:d1:m1:1 dl:d2:m1:1",
       "d1=INITIALIZING d2=FAILED",
       "",
       "download m1@1",
       "mapDownloadError actionId=d2 mapId=m1 mapVersion=1"},
      {"enabling one version disables the others of its mapId",
       PV::V2_1,
       {m1v1, m1v2},
       "en:e1:m1:2",
       "e1=FINISHED",
       "m1@1=DISABLED m1@2=ENABLED",
       "storeMaps",
       ""},
      {"enabling a map not on the vehicle",
       PV::V2_1,
       {m1v1},
       "en:e1:m1:3",
       "e1=FAILED",
       "m1@1=ENABLED",
       "",
       "mapEnableError actionId=e1 mapId=m1 mapVersion=3"},
      {"deleting a map",
       PV::V2_1,
       {m1v1, m1v2},
       "del:x1:m1:2",
       "x1=FINISHED",
       "m1@1=ENABLED",
       "deleteMap m1@2",
       ""},
      {"deleting the enabled map the robot is on is refused",
       PV::V2_1,
       {m1v1},
       "at:m1 del:x1:m1:1",
       "x1=FAILED",
       "m1@1=ENABLED",
       "",
       "mapDeleteError actionId=x1 mapId=m1 mapVersion=1"},
      {"2.0 has no map actions",
       PV::V2_0,
       {},
       "dl:d1:m1:1",
       "d1=FAILED",
       "",
       "",
       "instantActionError actionId=d1 actionType=downloadMap"},
  };
  for (const MapCase& c : cases) {
    SCOPED_TRACE(c.what);
    Core core(v::SimulatedDriver::default_capabilities(), config_for(c.version));
    core.in([&](v::VehicleCore& k, v::Decisions& d) { k.mapsLoaded(c.onBoard, d); });
    std::istringstream in(c.steps);
    for (std::string step; in >> step;) {
      std::vector<std::string> f;
      std::istringstream parts(step);
      // "dl:d1:m1:1" becomes the verb, the action id, the map id and the map version. The download
      // reports have two parts: the status name and the id.
      for (std::string part; std::getline(parts, part, ':');) f.push_back(part);
      const std::map<std::string, std::string> types = {
          {"dl", "downloadMap"}, {"en", "enableMap"}, {"del", "deleteMap"}};
      if (types.count(f[0]) != 0) {
        v::InstantActions m;
        m.header = header();
        m.actions.push_back(map_action(types.at(f[0]), f[1], f[2], f[3]));
        core.in([&](v::VehicleCore& k, v::Decisions& d) { k.instantActions(m, d); });
      } else if (f[0] == "at") {
        v::AgvPosition p;
        p.mapId = f[1];
        p.positionInitialized = true;
        core.in([&](v::VehicleCore& k, v::Decisions& d) { k.position(p, std::nullopt, d); });
      } else {
        v::MapDecision step_;
        ASSERT_TRUE(v::parse(f[0], step_.status)) << f[0];
        // The error names map m1 version 1 whatever the step says, so a case with a failing
        // download has to download exactly that map.
        if (step_.status == ActionStatus::FAILED) {
          step_.resultDescription = "download failed: 404";
          step_.error =
              v::detail::make_error(v::kMapDownloadError,
                                    {v::detail::ref("actionId", f[1]), v::detail::ref("mapId", "m1"),
                                     v::detail::ref("mapVersion", "1")},
                                    "download failed: 404");
        }
        core.in([&](v::VehicleCore& k, v::Decisions& d) { k.mapDownload(f[1], step_, d); });
      }
    }
    EXPECT_EQ(core.statuses_of(c.statuses), c.statuses);
    // A 2.0 vehicle reports no maps even if some were loaded, hence the empty expectation for that
    // version.
    EXPECT_EQ(maps_text(core.state()), c.version == PV::V2_1 ? c.maps : "");
    EXPECT_EQ(core.driver_log(), c.log);
    EXPECT_EQ(core.last_error(), c.error);
  }
}

TEST(VehicleCoreMaps, EnableMapAtANodeIsTheVehiclesOwnAndADownloadWithoutTheShellFails) {
  Core core(v::SimulatedDriver::default_capabilities(), config_for(v::ProtocolVersion::V2_1));
  core.in([&](v::VehicleCore& k, v::Decisions& d) {
    k.mapsLoaded({{"m1", "1", v::MapStatus::ENABLED, {}}, {"m1", "2", v::MapStatus::DISABLED, {}}}, d);
  });
  v::Order o = order("o1", 0, "A B");
  o.nodes[1].actions.push_back(map_action("enableMap", "n1", "m1", "2"));
  // HARD makes the drive end at B, so the map is switched while the robot stands there.
  o.nodes[1].actions.back().blockingType = v::BlockingType::HARD;
  core.order(o);
  ASSERT_EQ(core.last_error(), "");
  core.script("moving arrive");
  EXPECT_EQ(core.driver_log(), "drive A-B; storeMaps");  // no startAction for the driver
  EXPECT_EQ(core.statuses("n1"), "n1=FINISHED");
  EXPECT_EQ(maps_text(core.state()), "m1@1=DISABLED m1@2=ENABLED");

  // A download command that cannot be carried out comes back as a failed command. The action must
  // then end as FAILED with a mapDownloadError, just as when the transfer itself fails, and not
  // stay INITIALIZING.
  core.throws.insert(Command::Kind::downloadMap);  // the shell has no downloader
  v::InstantActions m;
  m.header = header();
  m.actions.push_back(map_action("downloadMap", "d1", "m2", "1"));
  core.in([&](v::VehicleCore& k, v::Decisions& d) { k.instantActions(m, d); });
  EXPECT_EQ(core.statuses("d1"), "d1=FAILED");
  EXPECT_EQ(core.last_error(), "mapDownloadError actionId=d1 mapId=m2 mapVersion=1");
}

TEST(VehicleCoreVersions, ANewOrderKeepsOnlyInstantActionsUnderWay) {
  for (const auto version : {v::ProtocolVersion::V2_0, v::ProtocolVersion::V2_1}) {
    const bool v21 = version == v::ProtocolVersion::V2_1;
    SCOPED_TRACE(v::version_string(version));
    Core core(v::SimulatedDriver::default_capabilities(), config_for(version));
    // Finished as soon as it is handled. It is the one that must be gone after the new order,
    // while c1 and, in 2.1, d1 are still under way and have to stay listed.
    core.instant("stateRequest", "s1");
    core.instant("startCharging", "c1");  // handed to the driver, under way
    if (v21) {
      v::InstantActions m;
      m.header = header();
      m.actions.push_back(map_action("downloadMap", "d1", "m2", "1"));
      core.in([&](v::VehicleCore& k, v::Decisions& d) { k.instantActions(m, d); });
    }
    core.order(order("o1", 0, "A B+pick:p1 | C+drop:p2"));
    ASSERT_EQ(core.last_error(), "");
    EXPECT_EQ(core.statuses("s1 c1 d1 p1 p2"), v21 ? "s1=- c1=RUNNING d1=INITIALIZING p1=WAITING p2=WAITING"
                                                   : "s1=- c1=RUNNING d1=- p1=WAITING p2=WAITING");
  }
}

// ---- confirmations the driver owes ----

TEST(VehicleCoreSafetyNet, AnOverdueConfirmationIsAnErrorUntilItComesAndThenCountsAsUsual) {
  struct Case {
    const char* what;
    std::string path;
    // The overdue step replays the token recorded when the command was applied, so a missing
    // confirmation is simulated without waiting.
    std::string before;  // ends with the overdue calls
    std::string errors;  // then
    std::string after;   // the late confirmation
    std::string driver;
    std::string statuses;  // at the end
  };
  const std::string stop_error = "driverTimeoutError FATAL command=stop() orderId=o1";
  // Ids come from the script's shared counter: in "pause stand resume" the pause is ps1 and the
  // resume rs2. The level shows the difference in weight: a drive, pause, resume or stop without
  // confirmation is FATAL, since the robot's motion is unknown, while an action is a WARNING and
  // simply stays awaited.
  const std::vector<Case> cases = {
      {"stop: FATAL, the cancel waits; a late standing ends it", "A B C", "moving cancel overdue:stop",
       stop_error, "stand", "drive A-B-C; stop", "cancel=FINISHED"},
      {"a second cancel asks the robot to stop again", "A B C", "moving cancel overdue:stop recancel",
       stop_error, "stand", "drive A-B-C; stop; stop", "cancel=FINISHED cancel-again=FINISHED"},
      {"pause: FATAL, the pause stays RUNNING", "A B C", "moving pause overdue:pause",
       "driverTimeoutError FATAL command=pause() actionId=ps1 orderId=o1", "stand", "drive A-B-C; pause", "ps1=FINISHED"},
      {"drive", "A B C", "overdue:drive", "driverTimeoutError FATAL command=drive() orderId=o1",
       "moving arrive", "drive A-B-C", ""},
      {"action: a WARNING, the robot still waits for it", "A B+pick:h1/H C", "moving arrive overdue:h1",
       "driverTimeoutError WARNING command=startAction() actionId=h1 orderId=o1", "run:h1 finish:h1",
       "drive A-B; start h1; drive B-C", "h1=FINISHED"},
      {"confirmed in time: nothing", "A B C", "moving pause stand overdue:pause overdue:drive", "", "",
       "drive A-B-C; pause", "ps1=FINISHED"},
      {"a moving robot falls silent: FATAL until it is heard again", "A B C", "moving overdue:watch",
       "driverTimeoutError FATAL command=drive() orderId=o1", "pass:B arrive", "drive A-B-C", ""},
      {"a moving robot heard since: its next report is awaited again, no error", "A B C",
       "moving pass:B overdue:watch", "", "arrive", "drive A-B-C", ""},
      {"a position report counts as hearing the moving robot", "A B C", "moving at overdue:watch", "", "arrive",
       "drive A-B-C", ""},
      {"the resume of a held drive: FATAL until the robot reports moving", "A B C",
       "moving pause stand resume overdue:resume", "driverTimeoutError FATAL command=resume() orderId=o1",
       "moving", "drive A-B-C; pause; resume", "ps1=FINISHED rs2=FINISHED"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Core core;
    core.order(order("o1", 0, c.path));
    core.script(c.before);
    // Read between the two scripts, while the confirmation is still missing. Each such error also
    // writes one log line, and a call that comes after the confirmation writes none.
    EXPECT_EQ(errors_of(core.state()), c.errors);
    EXPECT_EQ(core.logged.size(), c.errors.empty() ? 0u : 1u);
    core.script(c.after);
    // The late confirmation takes the error away and still has its usual effect: the cancel or
    // pause finishes, or the next drive goes out.
    EXPECT_EQ(errors_of(core.state()), "");
    EXPECT_EQ(core.driver_log(), c.driver);
    EXPECT_EQ(core.statuses_of(c.statuses), c.statuses);
  }
  // An accepted update clears the errors, but not one of a confirmation still missing.
  Core core;
  core.order(order("o1", 0, "A B C | D"));
  core.script("overdue:drive");
  core.order(order("o1", 1, "C D", 4));
  EXPECT_EQ(core.state().orderUpdateId, 1u);
  // The update itself is accepted, as the update id shows, yet the error stays: new route data
  // says nothing about whether the robot obeyed the drive. The moving report does, and clears it.
  EXPECT_EQ(errors_of(core.state()), "driverTimeoutError FATAL command=drive() orderId=o1");
  core.script("moving");
  EXPECT_EQ(errors_of(core.state()), "");
}
