// The simulated robot's state machine under seeded random sequences of commands at
// random instants, the contract checked after every step (SIM_ROBOT_SEED replays one).
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <map>
#include <optional>
#include <random>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "sim_robot_support.hpp"

namespace {

using namespace simtest;

// The contract, checked report by report and after every step, from the commands
// the robot was given and what it reported.
class Watch {
 public:
  // Both are kept as copies, so the limits the watch applies stay those of the start.
  Watch(const v::SimulatedTiming& t, const v::DriverCapabilities& caps) : timing_(t), caps_(caps) {}

  std::string fault;  // the first broken rule, empty while none

  // Replaces whatever drive was in progress and drops its unanswered pause or stop. Time up to now
  // is booked first, while the flags still describe the old drive.
  void drive(const v::DriveSegment& s, TimePoint now) {
    account(now);
    active_ = !s.nodes.empty();
    run_ = s.run;
    // The wish to fail is used up by this drive, and the next one runs normally unless asked
    // again.
    fail_ = fail_next_;
    fail_next_ = false;
    expect_.clear();
    // The first node is where the robot already stands, so it is not expected as passed. With
    // three nodes and two edges the list holds the second and third nodes' sequence ids.
    for (std::size_t i = 1; i < s.nodes.size() && i <= s.edges.size(); ++i)
      expect_.push_back(s.nodes[i].sequenceId);
    next_ = 0;
    moved_ = standing_ = paused_ = stopping_ = false;
    answer_by_.reset();
    rolled_ = Duration::zero();
    budget_ = Duration::zero();
    for (std::size_t i = 0; i < s.edges.size() && i + 1 < s.nodes.size(); ++i) {
      Duration e = timing_.edge;
      // A limit below the robot's own speed stretches the edge, while a higher one does not
      // shorten it. With a robot speed of 1.0 and a limit of 0.5 the factor is 2, so an edge of
      // 200 ms counts 400 ms. The ratio is cut to a whole number, so the test speeds have to
      // divide evenly.
      if (s.edges[i].maxSpeed && *s.edges[i].maxSpeed < *caps_.maxSpeed)
        e = e * static_cast<long>(*caps_.maxSpeed / *s.edges[i].maxSpeed);
      // A failing drive ends halfway along its first edge, so later edges add nothing.
      budget_ += fail_ ? e / 2 : e;
      if (fail_) break;
    }
  }
  void fail_next() { fail_next_ = true; }
  void pause(TimePoint now) {
    account(now);
    if (!active_) return;
    // A deadline is set when the robot may still be rolling and no earlier one is waiting. A
    // second pause therefore does not buy the robot more time.
    if (!paused_ && !standing_ && !answer_by_) answer_by_ = now + timing_.braking;
    paused_ = true;
  }
  // The open deadline stays. If the robot had not yet reported standing, it now has to answer with
  // moving by that same time. A stop is not undone by this.
  void resume(TimePoint now) {
    account(now);
    paused_ = false;
  }
  void stop(TimePoint now) {
    account(now);
    if (!active_) return;
    stopping_ = true;
    paused_ = false;
    // An earlier deadline is kept. With 100 ms of braking, a pause at 0 followed by a stop at 60
    // must still be answered by 100, not 160. A robot already standing gets a new deadline,
    // because a stop wants its own standing report.
    if (!answer_by_ || *answer_by_ > now + timing_.braking) answer_by_ = now + timing_.braking;
  }
  // Actions are tracked apart from the drive, so they may belong to an earlier run and go on after
  // a drive ends. Due is the exact instant at which FINISHED is expected.
  void start_action(std::uint64_t run, const v::SegmentAction& a, TimePoint now) {
    actions_[a.action.actionId] = Action{run, a.onEdge, now + timing_.action, false, 0, false};
  }
  void stop_action(std::uint64_t run, const std::string& id) {
    // Stopping an unknown or ended action, or naming the wrong run, expects no answer. Otherwise
    // the action must have ended by the check after this same step.
    const auto it = actions_.find(id);
    if (it != actions_.end() && it->second.run == run && !it->second.ended) it->second.stopped = true;
  }

  // Action, battery and position reports are judged whether or not a drive is on. What remains
  // concerns the drive and must name the run in progress.
  void report(const SimReport& r, TimePoint at) {
    if (const auto* a = std::get_if<sim::ActionStatusChanged>(&r)) return action(*a, at);
    if (const auto* b = std::get_if<sim::Battery>(&r)) {
      const double c = b->battery.batteryCharge;
      rule(std::isfinite(c) && c >= 0.0 && c <= 100.0, "battery out of range");
      return;
    }
    if (const auto* p = std::get_if<sim::Position>(&r)) {
      const double vx = p->velocity ? p->velocity->vx.value_or(0.0) : 0.0;
      rule(std::isfinite(p->position.x) && std::isfinite(p->position.y) && std::isfinite(p->position.theta) &&
               std::isfinite(vx),
           "a number not finite");
      // Speed is allowed between the pause and its standing report, since the robot is still
      // braking then.
      rule(vx == 0.0 || (active_ && !standing_), "moving while standing was reported");
      return;
    }
    const std::uint64_t run = std::visit(
        [](const auto& x) -> std::uint64_t {
          if constexpr (std::is_same_v<std::decay_t<decltype(x)>, sim::Battery> ||
                        std::is_same_v<std::decay_t<decltype(x)>, sim::Position>) {
            // These two kinds have returned above. The branch is here because the visitor must
            // compile for each alternative, and they have no run.
            return 0;
          } else {
            return x.run;
          }
        },
        r);
    // Leaving here keeps a report about another run from changing what is known of the current
    // one.
    if (!rule(active_ && run == run_, "a report about a run that is not in progress: " + describe(r))) return;
    if (const auto* n = std::get_if<sim::NodePassed>(&r)) {
      rule(moved_ && !standing_, "nodePassed while not moving");
      rule(next_ < expect_.size() && n->sequenceId == expect_[next_], "nodePassed out of order");
      ++next_;
    } else if (std::holds_alternative<sim::Moving>(r)) {
      rule(!paused_ && !stopping_, "moving while told to hold");
      // A second moving is right in two cases: after standing, or when a pause was lifted before
      // the robot had come to rest and its deadline is still open.
      rule(!moved_ || standing_ || answer_by_, "moving twice");
      moved_ = true;
      standing_ = false;
      answer_by_.reset();
    } else if (std::holds_alternative<sim::Standing>(r)) {
      rule(paused_ || stopping_, "standing without pause() or stop()");
      // A robot standing from a pause reports standing once more when it is stopped, and that
      // second report ends the drive.
      rule(!standing_ || stopping_, "standing twice for one pause");
      standing_ = true;
      answer_by_.reset();
      if (stopping_) active_ = false;
    } else {
      const bool arrived = std::holds_alternative<sim::Arrived>(r);
      rule(!paused_ && !stopping_ && !standing_, "the drive ended while told to hold");
      // Arriving needs every expected node passed. A failure needs to have been asked for and to
      // come before any node, as it happens on the first edge.
      rule(arrived ? !fail_ && next_ == expect_.size() : fail_ && next_ == 0,
           arrived ? "arrived before the last node" : "failed unasked");
      active_ = false;
    }
  }

  // After every step at `now`: what was due has come.
  void after_step(const SimRobot& robot, TimePoint now) {
    account(now);
    const auto due = robot.next_deadline();
    // Everything due up to now must have been handled. This also keeps the stepping loop in
    // run_seed from going round for ever on a deadline that does not move.
    rule(!due || *due > now, "a deadline that is not ahead");
    // The comparison is strict, so an answer due exactly now must already have been reported. With
    // no braking time it has to come in the same step as the command.
    rule(!answer_by_ || now < *answer_by_, "pause() or stop() not answered within the braking time");
    // A drive that has rolled for its whole budget must have ended. One with a single node has a
    // budget of zero and has to end in the step that started it.
    rule(!active_ || rolled_ < budget_, "the drive took longer than its edges");
    for (const auto& [id, a] : actions_) {
      if (a.ended) continue;
      rule(!a.stopped, "stopAction not answered at once: " + id);
      rule(now < a.due, "action not FINISHED when due: " + id);
    }
  }

  // Nothing left to answer.
  void at_end() {
    rule(!active_, "the drive never ended");
    for (const auto& [id, a] : actions_) rule(a.ended, "an action never ended: " + id);
  }

 private:
  struct Action {
    std::uint64_t run;
    bool onEdge;
    TimePoint due;
    bool stopped;
    int rank;  // 1 INITIALIZING, 2 RUNNING
    bool ended;
  };

  // Keeps the first broken rule, since later ones may just follow from it. The result lets a
  // caller stop when the rest would make no sense.
  bool rule(bool ok, const std::string& what) {
    if (!ok && fault.empty()) fault = what;
    return ok;
  }

  // Must run before any flag changes, because it books the time since the last call under the
  // flags as they were. The time of the last call moves on even when nothing is booked, so held or
  // idle time is not added later.
  void account(TimePoint now) {
    if (active_ && !paused_ && !stopping_) rolled_ += now - last_;
    last_ = now;
  }

  void action(const sim::ActionStatusChanged& r, TimePoint at) {
    const auto it = actions_.find(r.actionId);
    if (!rule(it != actions_.end() && it->second.run == r.run,
              "a status for an action never started: " + r.actionId))
      return;
    Action& a = it->second;
    rule(!a.ended, "a status after the end: " + r.actionId);
    // Every status other than the first two ranks 3, as an end. WAITING and PAUSED would land
    // there as well, so the next rule excludes them by name. INITIALIZING may be skipped, but
    // RUNNING followed by it fails, as 1 is not above 2.
    const int rank = r.status == ActionStatus::INITIALIZING ? 1 : r.status == ActionStatus::RUNNING ? 2 : 3;
    rule(rank > a.rank && r.status != ActionStatus::WAITING && r.status != ActionStatus::PAUSED,
         "statuses out of order: " + r.actionId);
    a.rank = rank;
    if (rank < 3) return;
    a.ended = true;
    // A stopped action on an edge ends FINISHED and one on a node FAILED, both with the text
    // "stopped".
    if (a.stopped) {
      rule(r.resultDescription == "stopped" &&
               r.status == (a.onEdge ? ActionStatus::FINISHED : ActionStatus::FAILED),
           "a stopped action's end: " + r.actionId);
    } else {
      // Equality with the due time can be asked for because run_seed advances the punctual robot
      // to each deadline in turn.
      rule(r.status == ActionStatus::FINISHED && at == a.due, "FINISHED not when due: " + r.actionId);
    }
  }

  const v::SimulatedTiming timing_;
  const v::DriverCapabilities caps_;
  bool active_ = false;
  std::uint64_t run_ = 0;
  bool fail_ = false;
  bool fail_next_ = false;
  std::vector<std::uint32_t> expect_;
  std::size_t next_ = 0;
  bool moved_ = false;     // moving came for this run
  bool standing_ = false;  // standing came, moving not since
  bool paused_ = false;
  bool stopping_ = false;
  std::optional<TimePoint> answer_by_;  // a pause or stop waits for its standing (or moving)
  Duration rolled_{};                   // time the drive was not told to hold
  Duration budget_{};                   // time its edges take
  TimePoint last_ = kT0;
  std::map<std::string, Action> actions_;
};

// A random drive of 1 to 4 nodes: positions or none, edge
// speeds at, below and above the robot's, sometimes a curve.
v::DriveSegment random_segment(std::mt19937_64& rng, std::uint64_t run, std::uint32_t& seq) {
  std::uniform_int_distribution<int> pick(0, 99);
  const int nodes = 1 + pick(rng) % 4;
  const bool positions = pick(rng) < 80;
  v::DriveSegment s = line(run, std::vector<std::optional<double>>(static_cast<std::size_t>(nodes - 1)));
  const std::optional<double> speeds[] = {std::nullopt, 1.0, 0.5, 4.0};
  for (v::Node& n : s.nodes) {
    n.sequenceId += seq;
    if (!positions) n.nodePosition.reset();
  }
  for (v::Edge& e : s.edges) {
    e.sequenceId += seq;
    e.maxSpeed = speeds[pick(rng) % 4];
    if (pick(rng) < 30)
      e.trajectory = curve(R"({"degree": 1, "knotVector": [0, 0, 0.5, 1, 1],
          "controlPoints": [{"x": 0, "y": 0}, {"x": 0.5, "y": 0.5}, {"x": 1, "y": 0}]})");
  }
  // Moves on by two for each node, leaving room for the edges between them. A drive of three nodes
  // moves the next one's ids up by 6.
  seq += static_cast<std::uint32_t>(2 * nodes);
  return s;
}

// One seed: random commands at random instants; `robot` meets every deadline, `late`
// gets only the commands (each advance catching up at once). The contract holds after
// every step, both report the same, and in the end every command was answered.
std::string run_seed(std::uint64_t seed, int steps) {
  std::mt19937_64 rng(seed);
  std::uniform_int_distribution<int> pick(0, 99);
  const auto one_of = [&](std::initializer_list<int> xs) {
    return *(xs.begin() + static_cast<std::size_t>(pick(rng)) % xs.size());
  };
  // The zeros matter: they make things due at the very instant of the command, where an answer has
  // to come in the same step.
  v::SimulatedTiming t =
      timing(one_of({0, 1, 200, 1000}), one_of({0, 50, 300}), one_of({0, 30, 500}), one_of({0, 20, 100}));
  t.drainPerSecond = one_of({0, 1, 20});
  t.chargePerSecond = one_of({2, 50});
  const v::DriverCapabilities caps = robot_caps(pick(rng) < 50);
  SimRobot robot(t, caps);
  SimRobot late(t, caps);
  Watch watch(t, caps);
  TimePoint now = kT0;
  std::vector<std::string> said;
  std::vector<std::string> late_said;
  std::vector<SimReport> got;
  std::uint64_t run = 0;
  std::uint32_t seq = 0;
  int action_count = 0;
  std::vector<std::pair<std::uint64_t, std::string>> started;
  std::string last_step;
  // Reports are judged first and the robot's remaining deadlines after, since the second check
  // asks whether everything due has been reported. It gives false once any rule has been broken.
  const auto take = [&](TimePoint at) {
    got.clear();
    robot.take_reports(got);
    for (const SimReport& r : got) {
      watch.report(r, at);
      said.push_back(describe(r));
    }
    watch.after_step(robot, at);
    return watch.fault.empty();
  };
  // Stops at each deadline on the way, so every report is seen at the instant it was due, and then
  // goes on to the end of the wait.
  const auto until = [&](TimePoint to) {
    while (const auto due = robot.next_deadline()) {
      if (*due > to) break;
      now = *due;
      robot.advance(now);
      if (!take(now)) return false;
    }
    now = to;
    robot.advance(now);
    return take(now);
  };
  // The same command to both robots, and to the watch.
  const auto both = [&](const std::function<void(SimRobot&)>& fn) {
    fn(robot);
    fn(late);
    got.clear();
    late.take_reports(got);
    for (const SimReport& r : got) late_said.push_back(describe(r));
  };
  for (int step = 0; step < steps; ++step) {
    const int op = pick(rng);
    const std::string at = std::to_string(std::chrono::duration_cast<ms>(now - kT0).count()) + " ms: ";
    if (op < 35) {
      const auto due = robot.next_deadline();
      // In about a third of the waits with a deadline open, the wait ends exactly on it, so that
      // the next command meets it at the same instant. Otherwise the wait is 0 to 1485 ms.
      const TimePoint to = due && pick(rng) < 30 ? *due : now + ms(pick(rng) * 15);
      last_step = at + "wait";
      if (!until(to)) break;
      // The late robot is not told of the wait. It catches up with the next command, and until has
      // already checked the punctual one.
      continue;
    }
    if (op < 45) {
      const v::DriveSegment s = random_segment(rng, ++run, seq);
      last_step =
          at + "drive run " + std::to_string(run) + " of " + std::to_string(s.nodes.size()) + " nodes";
      // The watch has to know of the command before take reads the reports it caused.
      watch.drive(s, now);
      both([&](SimRobot& r) { r.drive(s, now); });
    } else if (op < 53) {
      last_step = at + "pause";
      watch.pause(now);
      both([&](SimRobot& r) { r.pause(now); });
    } else if (op < 61) {
      last_step = at + "resume";
      watch.resume(now);
      both([&](SimRobot& r) { r.resume(now); });
    } else if (op < 67) {
      last_step = at + "stop";
      watch.stop(now);
      both([&](SimRobot& r) { r.stop(now); });
    } else if (op < 77) {
      // About one action in five is given to the run before the current one, if there is one.
      // Before any drive the run is 1.
      const std::uint64_t of = run == 0 ? 1 : run - static_cast<std::uint64_t>(pick(rng) < 20 && run > 1);
      const v::SegmentAction a = segment_action("a" + std::to_string(++action_count), pick(rng) < 50);
      last_step = at + "startAction " + a.action.actionId;
      started.emplace_back(of, a.action.actionId);
      watch.start_action(of, a, now);
      // While no action has been started, these draws fall through to the charging branch.
      both([&](SimRobot& r) { r.start_action(of, a, now); });
    } else if (op < 85 && !started.empty()) {
      const auto& [of, id] = started[static_cast<std::size_t>(pick(rng)) % started.size()];
      last_step = at + "stopAction " + id;
      watch.stop_action(of, id);
      // The names from the structured binding are copied by init-captures, because C++17 does not
      // let a lambda capture them directly.
      both([&, of = of, id = id](SimRobot& r) { r.stop_action(of, id, now); });
    } else if (op < 92) {
      // The watch keeps no expectation for charging. It checks that each battery report stays
      // within 0 to 100.
      const v::Action a = instant(pick(rng) < 50 ? "startCharging" : "stopCharging");
      last_step = at + a.actionType;
      both([&](SimRobot& r) { r.instant_action(a, now); });
    } else if (op < 96) {
      last_step = at + "failNextDrive";
      watch.fail_next();
      both([](SimRobot& r) { r.fail_next_drive(); });
    } else {
      last_step = at + "report readings";
      both([&](SimRobot& r) { r.report_readings(now); });
    }
    // Checks what the command caused at this same instant, before any time passes.
    if (!take(now)) break;
  }
  if (watch.fault.empty()) {
    // Let it finish: resumed, and time enough for every drive, action and charge.
    last_step = "the end";
    watch.resume(now);
    both([&](SimRobot& r) { r.resume(now); });
    if (take(now) && until(now + std::chrono::minutes(10))) {
      watch.at_end();
      // The late robot crosses the final ten minutes in a single advance. Without this its last
      // reports would be missing from the comparison below.
      both([&](SimRobot& r) { r.advance(now); });
    }
  }
  if (!watch.fault.empty()) return watch.fault + " (after " + last_step + ")";
  // Times are not compared, just the texts and their order, as the late robot hands over its
  // reports later by design.
  if (said != late_said) return "a late caller got other reports than a punctual one";
  return {};
}

TEST(SimRobotSequences, TheContractHoldsAfterEveryStep) {
  // SIM_ROBOT_SEED replays one seed.
  std::vector<std::uint64_t> seeds;
  if (const char* one = std::getenv("SIM_ROBOT_SEED")) {
    seeds.push_back(std::strtoull(one, nullptr, 10));
  } else {
    for (std::uint64_t s = 1; s <= 400; ++s) seeds.push_back(s);
  }
  for (const std::uint64_t seed : seeds) {
    const std::string fault = run_seed(seed, 300);
    EXPECT_EQ(fault, "") << "seed " << seed << " (SIM_ROBOT_SEED=" << seed << " replays it)";
    // Stops at the first seed that fails, so the output names one seed to replay.
    if (!fault.empty()) break;
  }
}

}  // namespace
