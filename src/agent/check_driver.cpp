// The driver contract run against a driver: the steps that drive the robot, see
// check_driver.hpp. The judgements over what it reported are in
// check_driver_rules.cpp.
#include "mission_adapters/agent/check_driver.hpp"

#include "check_driver_commands.hpp"
#include "check_driver_recorder.hpp"
#include "check_driver_rules.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace mission_adapters::agent {

namespace v = vda5050;
using Verdict = DriverCheckRow::Verdict;

namespace detail {

constexpr std::size_t kNever = static_cast<std::size_t>(-1);
// A robot standing this close to a node (m) has reached it.
constexpr double kAtNode = 0.001;

class Check {
 public:
  Check(v::Driver& driver, const DriverCheckOptions& options) : driver_(driver), options_(options) {}

  DriverCheckResult run() {
    caps_ = driver_.capabilities();
    if (!command("attach", "attach(reports)", [d = &driver_, r = rec_.get()] { d->attach(r); })) {
      return done();
    }
    // Where the robot is: the line starts there.
    rec_->wait(
        0, [](const Report& r) { return r.kind == Kind::position; }, options_.quiet);
    if (const auto p = rec_->pose()) {
      origin_ = *p;
      has_pose_ = p->positionInitialized;
    }
    using Step = void (Check::*)();
    for (const Step step :
         {&Check::drive_two_edges, &Check::pause_and_resume, &Check::cancel_while_paused,
          &Check::stop_while_braking, &Check::stop_at_full_speed, &Check::pause_before_a_node,
          &Check::node_actions, &Check::edge_actions, &Check::pause_beside_actions, &Check::one_node_drive}) {
      if (stuck_) break;
      (this->*step)();
    }
    for (DriverCheckRow& r :
         reading_rows(rec_->since(0), rec_->invalid(), run_, Clock::now(), options_.quiet))
      result_.rows.push_back(std::move(r));
    if (!stuck_) detach();
    commands_row();
    return done();
  }

 private:
  using Pred = std::function<bool(const Report&)>;

  DriverCheckResult done() {
    // The driver is still inside a command and attached: the sink must outlive it.
    if (stuck_) result_.attachedSink = rec_;
    return result_;
  }

  // Rows are printed in the order they are added, so the table follows the course of the check.
  void row(std::string step, std::string expected, std::string observed, Verdict verdict) {
    result_.rows.push_back({std::move(step), std::move(expected), std::move(observed), verdict});
  }

  // Hands a command to the command thread and waits for it to return: a throw is a
  // failed step, a return after the confirmation timeout a late one, and no return
  // within the timeout after that ends the check. False when it threw or never
  // returned. `call` owns its arguments: it may outlive this step. `timed`: it
  // counts for "every command returns at once".
  bool command(const std::string& step, const std::string& name, std::function<void()> call,
               bool timed = true) {
    if (stuck_) return false;
    CommandOutcome o = commands_.run(std::move(call), options_.confirmationTimeout);
    if (o.kind == CommandOutcome::Kind::inside) {
      o = commands_.await(options_.timeout);
      const std::string expected =
          name + " returns within the confirmation timeout (" + ms(options_.confirmationTimeout) + ")";
      if (o.kind == CommandOutcome::Kind::inside) {
        row(step, expected,
            "still inside the driver after " + ms(o.took) +
                "; the check stopped here (the robot's motion is unknown)",
            Verdict::missing);
        stuck_ = true;
        result_.abandoned = name;
        return false;
      }
      row(step, expected, "returned after " + ms(o.took), Verdict::late);
    }
    if (timed && o.took > longest_) {
      longest_ = o.took;
      longest_name_ = name;
    }
    if (o.kind == CommandOutcome::Kind::threw) {
      row(step, name + " starts the work", "threw: " + o.error, Verdict::missing);
      return false;
    }
    return true;
  }

  void commands_row() {
    const std::string observed =
        "longest: " + (longest_name_.empty() ? std::string("none") : longest_name_) + " " + ms(longest_);
    row("every command", "returns at once (within " + ms(options_.commandLimit) + ")", observed,
        longest_ > options_.commandLimit ? Verdict::late : Verdict::ok);
  }

  // ---- drives along the line ----

  std::optional<Line> line() const {
    if (!has_pose_) return std::nullopt;
    return Line{origin_.x, origin_.y, origin_.theta};
  }

  v::Node node_at(double s, std::uint32_t seq) {
    v::Node n;
    n.nodeId = "check-" + std::to_string(seq);
    n.sequenceId = seq;
    // Places the node s along the robot's heading at the start: from (2, 3) with theta at a
    // quarter turn, s = 1.5 gives (2, 4.5). Without a known pose the node has no position at all,
    // rather than an invented one.
    if (has_pose_) {
      v::NodePosition p;
      p.x = origin_.x + s * std::cos(origin_.theta);
      p.y = origin_.y + s * std::sin(origin_.theta);
      p.mapId = origin_.mapId;
      n.nodePosition = p;
    }
    return n;
  }

  // Where the robot is along the line (its last position, else the last node reached).
  double where() const {
    if (has_pose_)
      if (const auto p = rec_->pose()) return line()->along(p->x, p->y);
    return s_;
  }

  // A drive of `edges` edges (0 to 2) from where the robot stands: ahead while it
  // stands less than one edge past the line's start, else back.
  v::DriveSegment segment(std::size_t edges) {
    const double from = where();
    const double L = options_.edgeLength;
    std::vector<double> targets;
    // Turning back from L on keeps the line short. With L = 1, two edges from 0 aim at 1 and 2,
    // and the next two from 2 aim at 1 and 0. Starting between -L and 3L, no target of up to two
    // edges leaves that range.
    const bool forward = from < L;
    for (std::size_t k = 1; k <= edges; ++k)
      targets.push_back(forward ? from + static_cast<double>(k) * L : from - static_cast<double>(k) * L);
    v::DriveSegment seg;
    // Runs count from 1, so 0 is never a run of this check; readings() relies on that to spot
    // foreign runs.
    seg.run = ++run_;
    seg.orderId = "driver-check";
    // The first node reuses the sequenceId and nodeId of the previous segment's last node, so
    // numbering continues across drives. Two edges from 0 give nodes 0, 2, 4 and edges 1, 3; the
    // next segment starts at node 4.
    seg.nodes.push_back(node_at(from, next_seq_));
    for (double t : targets) {
      next_seq_ += 2;
      v::Edge e;
      e.sequenceId = next_seq_ - 1;
      e.startNodeId = seg.nodes.back().nodeId;
      seg.nodes.push_back(node_at(t, next_seq_));
      e.endNodeId = seg.nodes.back().nodeId;
      e.edgeId = e.startNodeId + "-" + e.endNodeId;
      seg.edges.push_back(e);
    }
    // Only the planned end. It is copied to s_ once the drive is over, because a drive may be
    // paused or stopped on the way.
    end_s_ = targets.empty() ? from : targets.back();
    return seg;
  }

  bool drive(const std::string& step, const v::DriveSegment& s) {
    if (!holding_.empty()) {
      row(step, "drive(segment) once no SOFT or HARD action runs",
          "not driven: " + holding_ + " never ended, not even after stopAction", Verdict::skipped);
      return false;
    }
    return command(step, "drive(segment)", [d = &driver_, s] { d->drive(s); });
  }

  // One timeout per edge, and at least one, so that a drive without edges still gets time to
  // report arrived.
  Clock::duration drive_timeout(const v::DriveSegment& s) const {
    return options_.timeout * static_cast<long>(std::max<std::size_t>(1, s.edges.size()));
  }

  // Matching the run as well as the kind keeps a late report of an earlier drive from satisfying
  // the wait.
  static Pred of(Kind k, std::uint64_t run) {
    return [k, run](const Report& r) { return r.kind == k && r.run == run; };
  }

  // Failed counts as an end too, so a drive that gave up does not cost the whole timeout.
  static Pred ends(std::uint64_t run) {
    return [run](const Report& r) {
      return (r.kind == Kind::arrived || r.kind == Kind::failed) && r.run == run;
    };
  }

  // Judges a drive that should have ended with arrived: moving first, each node in
  // order and on time, arrived last; `step` names it. Reports from `from` on.
  // `timed`: the drive ran without a pause, so its pace tells when each node came.
  void judge_drive(const std::string& step, const v::DriveSegment& s, std::size_t from, bool with_moving,
                   bool standing_allowed, bool timed) {
    const auto end = rec_->wait(from, ends(s.run), drive_timeout(s));
    DriveJudgement how;
    how.with_moving = with_moving;
    how.standing_allowed = standing_allowed;
    how.timed = timed;
    how.line = line();
    how.tolerance = options_.edgeLength / 2;
    for (DriverCheckRow& r : drive_rows(step, s, rec_->since(from),
                                        end ? std::optional<std::size_t>(*end - from) : std::nullopt, how))
      result_.rows.push_back(std::move(r));
    s_ = end_s_;
  }

  void drive_two_edges() {
    const std::string step = "drive two edges";
    const v::DriveSegment s = segment(2);
    const std::size_t from = rec_->size();
    if (!drive(step, s)) return;
    judge_drive(step, s, from, true, false, true);
    // The robot's pace: the later steps pause and stop by it.
    const std::vector<Report> all = rec_->since(from);
    const auto at = [&](Kind k) {
      const auto it = std::find_if(all.begin(), all.end(), of(k, s.run));
      return it == all.end() ? std::optional<Clock::time_point>() : it->at;
    };
    const auto moved = at(Kind::moving);
    const auto arrived = at(Kind::arrived);
    if (moved && arrived && *arrived > *moved)
      edge_time_ = std::max<Clock::duration>((*arrived - *moved) / 2, std::chrono::milliseconds(1));
  }

  // Drives one segment and pauses `into` after it started moving; nullopt (rows
  // written) when the robot did not stand.
  struct Paused {
    v::DriveSegment segment;
    std::size_t from = 0;      // reports of the drive
    std::size_t asked = 0;     // reports from the pause() on
    std::size_t standing = 0;  // index of the pause's standing
    Clock::time_point moved;   // when it reported moving
    Clock::time_point paused;  // when pause() was handed over
  };
  std::optional<Paused> drive_and_pause(const std::string& step, std::size_t edges,
                                        const std::function<Clock::duration()>& into) {
    Paused p;
    p.segment = segment(edges);
    p.from = rec_->size();
    const std::uint64_t run = p.segment.run;
    if (!drive(step, p.segment)) return std::nullopt;
    const auto moved = rec_->wait(p.from, of(Kind::moving, run), options_.timeout);
    if (!moved) {
      row(step, "moving(run) when the robot starts", describe(rec_->since(p.from), run), Verdict::missing);
      finish(p.segment, p.from);
      return std::nullopt;
    }
    p.moved = rec_->at(*moved).at;
    std::this_thread::sleep_until(p.moved + std::min<Clock::duration>(into(), options_.timeout));
    p.asked = rec_->size();
    if (rec_->wait(p.from, ends(run), Clock::duration::zero())) {
      row(step, "pause() while driving", "the drive ended before the pause; the edges are too short",
          Verdict::skipped);
      s_ = end_s_;
      return std::nullopt;
    }
    p.paused = Clock::now();
    if (!command(step, "pause()", [d = &driver_] { d->pause(); })) return std::nullopt;
    const auto stood = rec_->wait(p.asked, of(Kind::standing, run), options_.timeout);
    const std::vector<Report> after = rec_->since(p.asked);
    const std::string seen = describe(after, run);
    if (!stood) {
      row(step, "pause(): standing(run) once the robot stands", seen + "; no standing within the timeout",
          Verdict::missing);
      finish(p.segment, p.from);
      return std::nullopt;
    }
    // Only nodes passed while braking may come before standing.
    bool late = false;
    bool wrong = false;
    for (std::size_t i = 0; i < *stood - p.asked; ++i) {
      const Report& r = after[i];
      if (r.run != run || !is_motion(r)) continue;
      if (r.kind == Kind::arrived) late = true;
      if (r.kind == Kind::moving || r.kind == Kind::failed) wrong = true;
    }
    if (late) {
      row(step, "pause(): standing(run), not at the next node", seen + " (arrived before standing)",
          Verdict::late);
    } else if (wrong) {
      row(step, "pause(): only nodePassed while braking, then standing(run)", seen, Verdict::outOfOrder);
    } else {
      row(step, "pause(): nodePassed while braking, then standing(run)", seen, Verdict::ok);
    }
    p.standing = *stood;
    return p;
  }

  Clock::duration half_edge() const { return edge_time_ / 2; }

  // No report about `run` other than `allowed` comes from index `from` on within the quiet time.
  void quiet(const std::string& step, const std::string& expected, std::uint64_t run, std::size_t from,
             const Pred& allowed = {}) {
    const Clock::duration window = std::max<Clock::duration>(options_.quiet, edge_time_ + edge_time_ / 2);
    const auto extra = rec_->wait(
        from, [&](const Report& r) { return r.run == run && is_motion(r) && !(allowed && allowed(r)); },
        std::min<Clock::duration>(window, options_.timeout));
    if (extra) {
      row(step, expected, describe(rec_->since(from), run), Verdict::outOfOrder);
    } else {
      row(step, expected, "nothing", Verdict::ok);
    }
  }

  // After a stop's standing: nothing about the run, a repeated standing aside (a
  // pause's standing can land after the check called stop(), the stop's own then
  // follows).
  void after_stop(const std::string& step, std::uint64_t run, std::size_t from) {
    quiet(step, "nothing about the run after its standing but standing again", run, from,
          [](const Report& r) { return r.kind == Kind::standing; });
  }

  // After a failed step: stop the drive so the next one starts from a standing robot.
  void finish(const v::DriveSegment& s, std::size_t from) {
    if (rec_->wait(from, ends(s.run), Clock::duration::zero())) {
      s_ = end_s_;
      return;
    }
    const std::size_t at = rec_->size();
    if (!command("(recovery)", "stop()", [d = &driver_] { d->stop(); })) return;
    rec_->wait(at, of(Kind::standing, s.run), options_.timeout);
  }

  void pause_and_resume() {
    const std::string step = "pause mid-edge";
    const auto p = drive_and_pause(step, 2, [this] { return half_edge(); });
    if (!p) return;
    const std::uint64_t run = p->segment.run;
    // How long the robot brakes: the step that pauses just before a node needs it.
    const Clock::time_point stood = rec_->at(p->standing).at;
    braking_ = std::max(stood - p->paused, Clock::duration::zero());
    quiet(step, "held: no moving, nodePassed or arrived while paused", run, p->standing + 1);
    const std::string resume_step = "resume";
    const std::size_t asked = rec_->size();
    if (!command(resume_step, "resume()", [d = &driver_] { d->resume(); }))
      return finish(p->segment, p->from);
    const auto moved = rec_->wait(asked, of(Kind::moving, run), options_.timeout);
    row(resume_step, "resume(): moving(run)", describe(rec_->since(asked), run),
        moved ? Verdict::ok : Verdict::missing);
    judge_drive(resume_step, p->segment, p->from, false, true, false);
  }

  void cancel_while_paused() {
    const std::string step = "cancel while paused";
    const auto p = drive_and_pause(step, 1, [this] { return half_edge(); });
    if (!p) return;
    const std::uint64_t run = p->segment.run;
    const std::size_t asked = rec_->size();
    if (!command(step, "stop()", [d = &driver_] { d->stop(); })) return;
    const auto stood = rec_->wait(asked, of(Kind::standing, run), options_.timeout);
    if (!stood) {
      row(step, "stop() while paused: standing(run) again",
          describe(rec_->since(asked), run) + "; no standing after stop() within the timeout",
          Verdict::missing);
      return;
    }
    row(step, "stop() while paused: standing(run) again", describe(rec_->since(asked), run), Verdict::ok);
    after_stop(step, run, *stood + 1);
  }

  // Drives one edge and waits half of it; false (row written) when the robot did not
  // start or the drive was over before.
  bool drive_half_an_edge(const std::string& step, const v::DriveSegment& s, std::size_t from) {
    if (!drive(step, s)) return false;
    const auto moved = rec_->wait(from, of(Kind::moving, s.run), options_.timeout);
    if (!moved) {
      row(step, "moving(run) when the robot starts", describe(rec_->since(from), s.run), Verdict::missing);
      finish(s, from);
      return false;
    }
    std::this_thread::sleep_until(rec_->at(*moved).at +
                                  std::min<Clock::duration>(half_edge(), options_.timeout));
    if (rec_->wait(from, ends(s.run), Clock::duration::zero())) {
      row(step, "stop() while driving", "the drive ended before the stop; the edges are too short",
          Verdict::skipped);
      s_ = end_s_;
      return false;
    }
    return true;
  }

  void stop_while_braking() {
    const std::string step = "stop while braking";
    const v::DriveSegment s = segment(1);
    const std::size_t from = rec_->size();
    const std::uint64_t run = s.run;
    if (!drive_half_an_edge(step, s, from)) return;
    if (!command(step, "pause()", [d = &driver_] { d->pause(); })) return;
    const std::size_t asked = rec_->size();
    if (!command(step, "stop()", [d = &driver_] { d->stop(); })) return;
    // The robot stands once for both; a standing that came before stop() was called
    // is the pause's, and the stop needs its own.
    const auto stood = rec_->wait(asked, of(Kind::standing, run), options_.timeout);
    const std::string seen = describe(rec_->since(from), run);
    if (!stood) {
      row(step, "pause() then stop() while braking: standing(run) after stop()",
          seen + "; no standing after stop() within the timeout", Verdict::missing);
      return;
    }
    const std::vector<Report> before = rec_->since(asked);
    const bool ended =
        std::any_of(before.begin(), before.begin() + static_cast<std::ptrdiff_t>(*stood - asked),
                    [&](const Report& r) { return r.run == run && r.kind == Kind::arrived; });
    row(step, "pause() then stop() while braking: standing(run) after stop()", seen,
        ended ? Verdict::late : Verdict::ok);
    after_stop(step, run, *stood + 1);
  }

  // A plain stop() (cancelOrder, emergency stop) while the robot drives at full speed.
  void stop_at_full_speed() {
    const std::string step = "stop at full speed";
    const v::DriveSegment s = segment(1);
    const std::size_t from = rec_->size();
    const std::uint64_t run = s.run;
    if (!drive_half_an_edge(step, s, from)) return;
    const std::size_t asked = rec_->size();
    if (!command(step, "stop()", [d = &driver_] { d->stop(); })) return;
    const auto stood = rec_->wait(
        asked, [&](const Report& r) { return r.run == run && (r.kind == Kind::standing || ends(run)(r)); },
        options_.timeout);
    const std::string expected = "stop() while driving: nodePassed while braking, then standing(run)";
    const std::vector<Report> after = rec_->since(asked);
    const std::string seen = describe(rec_->since(from), run);
    if (!stood) {
      row(step, expected, seen + "; no standing within the timeout", Verdict::missing);
      return finish(s, from);
    }
    const Kind how = after[*stood - asked].kind;
    const bool moved = std::any_of(after.begin(), after.begin() + static_cast<std::ptrdiff_t>(*stood - asked),
                                   [&](const Report& r) { return r.run == run && r.kind == Kind::moving; });
    if (how == Kind::arrived) {
      row(step, expected, seen + " (the robot drove on to the node)", Verdict::late);
      s_ = end_s_;
    } else if (how == Kind::failed || moved) {
      row(step, expected, seen, Verdict::outOfOrder);
    } else {
      row(step, expected, seen, Verdict::ok);
      after_stop(step, run, *stood + 1);
    }
  }

  // A pause just before a node, so the robot crosses it while braking: its nodePassed
  // must come before the standing. The pause aims at a point inside the braking time
  // measured mid-edge; when the node was passed before the pause, or the robot stood
  // short of it, it tries again nearer (three tries).
  void pause_before_a_node() {
    const std::string step = "pause just before a node";
    if (!braking_ || *braking_ < std::chrono::milliseconds(1)) {
      row(step, "the node crossed while braking: its nodePassed before standing(run)",
          braking_ ? "the robot stands at once after pause() (" + ms(*braking_) +
                         "): no node to cross while braking"
                   : "no braking time: the pause mid-edge failed",
          Verdict::skipped);
      return;
    }
    const Clock::duration braking = *braking_;
    Clock::duration lo = Clock::duration::zero();
    Clock::duration hi = std::min<Clock::duration>(braking, edge_time_);
    Clock::duration lead = hi / 3;  // how long before the node pause() comes
    std::string tries;
    for (int attempt = 0; attempt < 3; ++attempt) {
      const std::size_t rows_before = result_.rows.size();
      const auto p = drive_and_pause(step, 2, [this, lead] { return edge_time_ - lead; });
      if (!p) return;
      const std::uint64_t run = p->segment.run;
      const std::uint32_t node = p->segment.nodes[1].sequenceId;
      const std::vector<Report> all = rec_->since(p->from);
      const auto passed_at = [&]() -> std::optional<std::size_t> {
        for (std::size_t i = 0; i < all.size(); ++i)
          if (all[i].kind == Kind::nodePassed && all[i].run == run && all[i].sequenceId == node)
            return p->from + i;
        return std::nullopt;
      }();
      const bool crossed = passed_at && *passed_at >= p->asked && *passed_at < p->standing;
      const bool before = passed_at && *passed_at < p->asked;
      // With positions: a robot that stood at or past the node without its nodePassed.
      if (const auto l = line(); l && !passed_at && p->segment.nodes[1].nodePosition) {
        const auto at = stood_at(all, p->standing - p->from, *l);
        const double node_s =
            l->along(p->segment.nodes[1].nodePosition->x, p->segment.nodes[1].nodePosition->y);
        const double ahead =
            node_s >= l->along(p->segment.nodes[0].nodePosition->x, p->segment.nodes[0].nodePosition->y)
                ? 1.0
                : -1.0;
        if (at && (*at - node_s) * ahead > -kAtNode) {
          row(step,
              "pause(): nodePassed " + std::to_string(node) + " crossed while braking, then standing(run)",
              describe(all, run) + " (the robot stood at or past node " + std::to_string(node) + ")",
              Verdict::missing);
          finish(p->segment, p->from);
          return;
        }
      }
      if (!command(step, "resume()", [d = &driver_] { d->resume(); })) return finish(p->segment, p->from);
      judge_drive(step, p->segment, p->from, false, true, false);
      const bool named = std::any_of(
          result_.rows.begin() + static_cast<std::ptrdiff_t>(rows_before), result_.rows.end(),
          [](const DriverCheckRow& r) { return r.verdict != Verdict::ok && r.verdict != Verdict::skipped; });
      if (named) return;
      if (crossed) {
        row(step, "the node crossed while braking: its nodePassed before standing(run)",
            "nodePassed " + std::to_string(node) + " while braking, pause() " + ms(lead) + " before the node",
            Verdict::ok);
        return;
      }
      // Not exercised: only ok rows, dropped; aim again.
      result_.rows.resize(rows_before);
      tries +=
          (tries.empty() ? "" : ", ") + ms(lead) + (before ? " (passed before the pause)" : " (stood short)");
      if (before) {
        lo = lead;
      } else {
        hi = lead;
      }
      lead = (lo + hi) / 2;
    }
    row(step, "the node crossed while braking: its nodePassed before standing(run)",
        "no node crossed while braking (braking " + ms(braking) + "); pause() before the node by " + tries,
        Verdict::skipped);
  }

  // ---- actions ----

  v::SegmentAction make_action(const std::string& type, v::BlockingType b, std::uint32_t seq, bool edge) {
    v::SegmentAction a;
    a.action.actionType = type;
    // The counter runs through the whole check, so each id is unique and judge_action() can pick
    // out one action's statuses by id.
    a.action.actionId = "check-action-" + std::to_string(++action_count_);
    a.action.blockingType = b;
    a.sequenceId = seq;
    a.onEdge = edge;
    return a;
  }

  bool start(const std::string& step, std::uint64_t run, const v::SegmentAction& a) {
    if (!holding_.empty()) {
      row(step, "startAction(run, action) once no SOFT or HARD action runs",
          "not started: " + holding_ + " never ended, not even after stopAction", Verdict::skipped);
      return false;
    }
    return command(step, "startAction(run, action)", [d = &driver_, run, a] { d->startAction(run, a); });
  }

  bool ended(const std::string& id, std::size_t from, Clock::duration wait) const {
    return rec_
        ->wait(
            from,
            [&](const Report& r) { return r.kind == Kind::actionStatus && r.id == id && terminal(r.status); },
            wait)
        .has_value();
  }

  // Judges the statuses of action `id` of run `run` from index `from` on (see
  // judge_statuses); a FAILED before index `failed_ok_from` is a refusal. `holds`: a
  // SOFT or HARD action.
  void judge_action(const std::string& step, const std::string& id, std::uint64_t run, std::size_t from,
                    bool need_end, const std::string& expected, std::size_t failed_ok_from = kNever,
                    bool holds = false) {
    if (need_end) ended(id, from, options_.timeout);
    // Anything after the end shows within the quiet time.
    std::this_thread::sleep_for(std::min<Clock::duration>(options_.quiet, options_.timeout));
    const ActionFinding f = judge_statuses(rec_->since(from), id, run, need_end,
                                           failed_ok_from == kNever ? kNever : failed_ok_from - from);
    row(step, expected, f.seen, f.verdict);
    // One that never ended is stopped: the next SOFT or HARD action must not run beside
    // it; one that holds the robot and does not end even then, nothing drives beside.
    if (need_end && !ended(id, from, Clock::duration::zero())) {
      command(step, "stopAction(run, actionId)", [d = &driver_, run, id] { d->stopAction(run, id); });
      if (!ended(id, from, options_.timeout) && holds) holding_ = "the " + step;
    }
  }

  void node_actions() {
    const char* expected = "INITIALIZING (optional), RUNNING, then FINISHED";
    // NONE: started as its node is passed, while the robot drives on.
    {
      const std::string step = "NONE action on a node";
      const auto type = declared_action_type(caps_, "NODE", v::BlockingType::NONE);
      if (!type) {
        row(step, expected, "no declared action type takes NODE and NONE", Verdict::skipped);
      } else {
        const v::DriveSegment s = segment(2);
        const std::size_t from = rec_->size();
        if (!drive(step, s)) return;
        const std::uint32_t middle = s.nodes[1].sequenceId;
        const auto passed = rec_->wait(
            from,
            [&](const Report& r) {
              return r.kind == Kind::nodePassed && r.run == s.run && r.sequenceId == middle;
            },
            drive_timeout(s));
        if (!passed) {
          row(step, "nodePassed " + std::to_string(middle), describe(rec_->since(from), s.run),
              Verdict::missing);
          return finish(s, from);
        }
        const v::SegmentAction a = make_action(*type, v::BlockingType::NONE, middle, false);
        const std::size_t at = rec_->size();
        if (!start(step, s.run, a)) return;
        judge_drive(step, s, from, false, false, true);
        judge_action(step + " (" + *type + ")", a.action.actionId, s.run, at, true, expected);
      }
    }
    // SOFT, then HARD alone, at the node the robot stands at.
    for (const v::BlockingType b : {v::BlockingType::SOFT, v::BlockingType::HARD}) {
      const std::string step = std::string(blocking_name(b)) + " action on a node";
      const auto type = declared_action_type(caps_, "NODE", b);
      if (!type) {
        row(step, expected, std::string("no declared action type takes NODE and ") + blocking_name(b),
            Verdict::skipped);
        continue;
      }
      const v::DriveSegment s = segment(1);
      const std::size_t from = rec_->size();
      if (!drive(step, s)) return;
      if (!rec_->wait(from, ends(s.run), drive_timeout(s))) {
        row(step, "arrived(run) at the last node", describe(rec_->since(from), s.run), Verdict::missing);
        return finish(s, from);
      }
      s_ = end_s_;
      const v::SegmentAction a = make_action(*type, b, s.nodes.back().sequenceId, false);
      const std::size_t at = rec_->size();
      if (!start(step, s.run, a)) return;
      judge_action(step + " (" + *type + ")", a.action.actionId, s.run, at, true, expected, kNever, true);
    }
  }

  // pause() holds the motion and no action of a type not declared pausable (3.0's
  // pauseAllowed false): one such action runs through pause() and resume() to its end.
  void pause_beside_actions() {
    const std::string step = "pause beside an action it may not pause";
    const char* expected = "RUNNING through pause() and resume(), then FINISHED; never PAUSED";
    const auto type = declared_action_type(caps_, "NODE", v::BlockingType::NONE, caps_.pausableActionTypes);
    if (!type) return row(step, expected, "every declared NODE and NONE type is pausable", Verdict::skipped);
    const v::DriveSegment s = segment(1);
    const std::size_t from = rec_->size();
    if (!drive(step, s)) return;
    if (!rec_->wait(from, ends(s.run), drive_timeout(s))) {
      row(step, "arrived(run) at the last node", describe(rec_->since(from), s.run), Verdict::missing);
      return finish(s, from);
    }
    s_ = end_s_;
    const v::SegmentAction a = make_action(*type, v::BlockingType::NONE, s.nodes.back().sequenceId, false);
    const std::size_t at = rec_->size();
    if (!start(step, s.run, a)) return;
    rec_->wait(
        at, [&](const Report& r) { return r.kind == Kind::actionStatus && r.id == a.action.actionId; },
        options_.timeout);
    if (!command(step, "pause()", [d = &driver_] { d->pause(); })) return;
    std::this_thread::sleep_for(options_.quiet);
    if (!command(step, "resume()", [d = &driver_] { d->resume(); })) return;
    judge_action(step + " (" + *type + ")", a.action.actionId, s.run, at, true, expected);
  }

  void edge_actions() {
    for (const v::BlockingType b : {v::BlockingType::NONE, v::BlockingType::SOFT, v::BlockingType::HARD}) {
      const std::string step = std::string(blocking_name(b)) + " action on an edge";
      const auto type = declared_action_type(caps_, "EDGE", b);
      if (!type) {
        row(step, "the action runs",
            std::string("no declared action type takes EDGE and ") + blocking_name(b), Verdict::skipped);
        continue;
      }
      if (b == v::BlockingType::NONE) {
        if (!edge_action_while_driving(step, *type)) return;
      } else if (!edge_action_standing(step, *type, b)) {
        return;
      }
    }
  }

  // NONE on an edge, as the vehicle does: the drive, then the actions of the edge it
  // enters; stopAction once the edge is left. False when the step broke off.
  bool edge_action_while_driving(const std::string& step, const std::string& type) {
    const char* expected =
        "statuses in order while on the edge; after stopAction FINISHED, FAILED or nothing";
    const v::DriveSegment s = segment(1);
    const v::SegmentAction a = make_action(type, v::BlockingType::NONE, s.edges.front().sequenceId, true);
    const std::size_t from = rec_->size();
    if (!drive(step, s) || !start(step, s.run, a)) return false;
    const std::uint32_t end_seq = s.nodes.back().sequenceId;
    const auto left = rec_->wait(
        from,
        [&](const Report& r) {
          return r.run == s.run && ((r.kind == Kind::nodePassed && r.sequenceId == end_seq) ||
                                    r.kind == Kind::arrived || r.kind == Kind::failed);
        },
        drive_timeout(s));
    if (!left) {
      row(step, "nodePassed " + std::to_string(end_seq), describe(rec_->since(from), s.run),
          Verdict::missing);
      finish(s, from);
      return false;
    }
    // The edge is left: the vehicle ends its action unless it ended already.
    std::size_t stopped = kNever;
    if (!ended(a.action.actionId, from, Clock::duration::zero())) {
      stopped = rec_->size();
      const std::string id = a.action.actionId;
      if (!command(step, "stopAction(run, actionId)",
                   [d = &driver_, run = s.run, id] { d->stopAction(run, id); }))
        return false;
    }
    rec_->wait(from, ends(s.run), drive_timeout(s));
    s_ = end_s_;
    judge_action(step + " (" + type + ")", a.action.actionId, s.run, from, false, expected, stopped);
    return true;
  }

  // SOFT or HARD on an edge, as the vehicle does: the robot stands at the edge's
  // start while the action runs (alone), and the drive along the edge is sent once
  // it ended. False when the step broke off.
  bool edge_action_standing(const std::string& step, const std::string& type, v::BlockingType b) {
    const char* expected =
        "at the edge's start, the robot standing: INITIALIZING (optional), RUNNING, FINISHED";
    const v::DriveSegment s = segment(1);
    const v::SegmentAction a = make_action(type, b, s.edges.front().sequenceId, true);
    const std::size_t at = rec_->size();
    if (!start(step, s.run, a)) return false;
    judge_action(step + " (" + type + ")", a.action.actionId, s.run, at, true, expected, kNever, true);
    // One that never ended was stopped: the vehicle would not drive on, nor does the check.
    if (!ended(a.action.actionId, at, Clock::duration::zero()) || stuck_) return !stuck_;
    const std::size_t from = rec_->size();
    if (!drive(step, s)) return false;
    judge_drive(step, s, from, false, false, false);
    return true;
  }

  void one_node_drive() {
    const std::string step = "one-node drive";
    v::DriveSegment s = segment(0);
    const std::size_t from = rec_->size();
    if (!drive(step, s)) return;
    judge_drive(step, s, from, false, false, false);
  }

  void detach() {
    const std::string step = "detach";
    const auto from = Clock::now();
    // It joins the driver's threads: not a command that must return at once.
    if (!command(
            step, "attach(nullptr)", [d = &driver_] { d->attach(nullptr); }, false))
      return;
    const auto took = Clock::now() - from;
    rec_->close();
    const auto late = rec_->wait(
        rec_->closed_at(), [](const Report&) { return true; }, options_.quiet);
    row(step, "attach(nullptr) returns once no report is being made, nothing after",
        late ? "a report after attach(nullptr) returned" : "returned after " + ms(took),
        late ? Verdict::outOfOrder : Verdict::ok);
  }

  v::Driver& driver_;
  const DriverCheckOptions options_;
  v::DriverCapabilities caps_;
  // Shared: after a command that never returned, the driver may still report into it.
  std::shared_ptr<Recorder> rec_ = std::make_shared<Recorder>();
  CommandThread commands_;
  DriverCheckResult result_;
  v::AgvPosition origin_;
  bool has_pose_ = false;
  bool stuck_ = false;   // a command never returned: no further command, no detach
  std::string holding_;  // a SOFT or HARD action that never ended: no further drive
  double s_ = 0.0;       // where along the line the robot stands (without positions)
  double end_s_ = 0.0;   // the last node of the latest segment
  std::uint64_t run_ = 0;
  std::uint32_t next_seq_ = 0;
  int action_count_ = 0;
  Clock::duration edge_time_ = std::chrono::milliseconds(500);  // per edge, from the first drive
  std::optional<Clock::duration> braking_;                      // pause() to standing, mid-edge
  Clock::duration longest_ = Clock::duration::zero();
  std::string longest_name_;
};

}  // namespace detail

// Blocks until all steps are done and really moves the robot, so nothing else should command the
// driver meanwhile. Each call starts afresh with its own recorder and counters.
DriverCheckResult check_driver(v::Driver& driver, const DriverCheckOptions& options) {
  return detail::Check(driver, options).run();
}

}  // namespace mission_adapters::agent
