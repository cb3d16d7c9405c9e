// The driver contract run against a driver: see check_driver.hpp.
#include "mission_adapters/agent/check_driver.hpp"

#include "check_driver_recorder.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace mission_adapters::agent {

namespace v = vda5050;
using Verdict = DriverCheckRow::Verdict;

// True when no row carries a failing verdict. A skipped check counts as conforming, so a driver
// that declares no action types can still pass, and a result without rows conforms too.
bool DriverCheckResult::conforms() const {
  return std::all_of(rows.begin(), rows.end(), [](const DriverCheckRow& r) {
    return r.verdict == Verdict::ok || r.verdict == Verdict::skipped;
  });
}

// Failing verdicts print in capitals so they stand out in the table; ok and skipped, the two that
// conforms() accepts, stay lower case.
const char* verdict_name(Verdict v) {
  switch (v) {
    case Verdict::ok: return "ok";
    case Verdict::missing: return "MISSING";
    case Verdict::late: return "LATE";
    case Verdict::outOfOrder: return "OUT OF ORDER";
    case Verdict::invalid: return "INVALID";
    case Verdict::skipped: return "skipped";
  }
  // Reached only by a value outside the enumerators, since each case returns.
  return "?";
}

// Two passes over the rows: the first finds the column widths, the second prints. The last column
// is not padded, so its texts may have any length.
void print_driver_check(std::ostream& out, const DriverCheckResult& result) {
  // The starting widths are the lengths of the headings "verdict", "step" and "contract", so a
  // table with no or short rows still lines up.
  std::size_t w_verdict = 7;
  std::size_t w_step = 4;
  std::size_t w_expected = 8;
  for (const DriverCheckRow& r : result.rows) {
    w_verdict = std::max(w_verdict, std::string(verdict_name(r.verdict)).size());
    w_step = std::max(w_step, r.step.size());
    w_expected = std::max(w_expected, r.expected.size());
  }
  const auto cell = [&](const std::string& text, std::size_t width) {
    // The subtraction is unsigned, so width must be at least text.size(); the first pass ensures
    // that for headings and cells. With width 7, "ok" is followed by 7 - 2 + 2 = 7 spaces, which
    // leaves two between the columns.
    out << text << std::string(width - text.size() + 2, ' ');
  };
  cell("verdict", w_verdict);
  cell("step", w_step);
  cell("contract", w_expected);
  out << "driver\n";
  std::size_t bad = 0;
  for (const DriverCheckRow& r : result.rows) {
    cell(verdict_name(r.verdict), w_verdict);
    cell(r.step, w_step);
    cell(r.expected, w_expected);
    out << r.observed << "\n";
    // The same test as conforms(), so the closing line and conforms() agree.
    if (r.verdict != Verdict::ok && r.verdict != Verdict::skipped) ++bad;
  }
  if (bad == 0) {
    out << "the driver conforms to the contract (" << result.rows.size() << " checks)\n";
  } else {
    out << "the driver does not conform: " << bad << " of " << result.rows.size() << " checks failed\n";
  }
}

namespace detail {

// Drives the robot back and forth on a straight line and judges what the driver reports. Each step
// takes the recorder's current size as an index, calls a command, waits for a report from that
// index on and adds rows to result_. The steps share run and sequence counters, the robot's place
// on the line and the measured time per edge, so they run one after another on the calling thread.
// A failed step adds its rows and returns, and the next step still runs.
class Check {
 public:
  Check(v::Driver& driver, const DriverCheckOptions& options) : driver_(driver), options_(options) {}

  DriverCheckResult run() {
    // Read once, before any report can come; action_type() picks the actions to try from this
    // copy.
    caps_ = driver_.capabilities();
    // Without a recorder nothing can be judged, so a throwing attach ends the check with that
    // single row.
    if (!command("attach", "attach(reports)", [&] { driver_.attach(&rec_); })) return result_;
    // Where the robot is: the line starts there.
    rec_.wait(
        0, [](const Report& r) { return r.kind == Kind::position; }, options_.quiet);
    // The wait above may end without a position. has_pose_ then stays false, the nodes carry no
    // position, and where() falls back to s_.
    if (const auto p = rec_.pose()) {
      origin_ = *p;
      has_pose_ = p->positionInitialized;
    }
    // Goes first because it measures edge_time_, which the pause and stop steps use to act in the
    // middle of an edge.
    drive_two_edges();
    pause_and_resume();
    cancel_while_paused();
    stop_while_braking();
    node_actions();
    edge_actions();
    one_node_drive();
    // Has to come after the drives and before detach(), as it counts the reports of the whole
    // check.
    readings();
    detach();
    commands_row();
    return result_;
  }

 private:
  using Pred = std::function<bool(const Report&)>;

  // Rows are printed in the order they are added, so the table follows the course of the check.
  void row(std::string step, std::string expected, std::string observed, Verdict verdict) {
    result_.rows.push_back({std::move(step), std::move(expected), std::move(observed), verdict});
  }

  // Calls a command and times it; a throw is a failed step. False when it threw.
  bool command(const std::string& step, const std::string& name, const std::function<void()>& call) {
    const auto from = Clock::now();
    try {
      call();
    } catch (const std::exception& e) {
      row(step, name + " starts the work", std::string("threw: ") + e.what(), Verdict::missing);
      return false;
    } catch (...) {
      row(step, name + " starts the work", "threw", Verdict::missing);
      return false;
    }
    const auto took = Clock::now() - from;
    // Only calls that returned are timed; one that threw already has its own row. On a tie the
    // earlier call keeps its name.
    if (took > longest_) {
      longest_ = took;
      longest_name_ = name;
    }
    return true;
  }

  // Judges the slowest command on behalf of them all. The comparison uses the clock's full
  // resolution while the text is cut to whole milliseconds: with a limit of 50 ms, a call of 50.4
  // ms prints as 50 ms and is late.
  void commands_row() {
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(longest_).count();
    const std::string observed = "longest: " + (longest_name_.empty() ? std::string("none") : longest_name_) +
                                 " " + std::to_string(ms) + " ms";
    row("every command", "returns at once (within " + std::to_string(options_.commandLimit.count()) + " ms)",
        observed, longest_ > options_.commandLimit ? Verdict::late : Verdict::ok);
  }

  // ---- drives along the line ----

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
    // The inverse of node_at(): the offset from the origin projected onto the heading, so sideways
    // drift drops out. With the origin at (2, 3) and a quarter turn, a robot at (2.1, 4.5) is at
    // 1.5.
    if (has_pose_)
      if (const auto p = rec_.pose())
        return (p->x - origin_.x) * std::cos(origin_.theta) + (p->y - origin_.y) * std::sin(origin_.theta);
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

  // The sequenceIds that nodePassed must name, in order. The first node is left out because the
  // robot already stands on it, so a one-node segment gives an empty list.
  std::vector<std::uint32_t> passed_sequence(const v::DriveSegment& s) const {
    std::vector<std::uint32_t> out;
    for (std::size_t i = 1; i < s.nodes.size(); ++i) out.push_back(s.nodes[i].sequenceId);
    return out;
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
  // order, arrived last; `step` names it. Reports from `from` on.
  void judge_drive(const std::string& step, const v::DriveSegment& s, std::size_t from, bool with_moving,
                   bool standing_allowed) {
    // `from` must have been taken before drive() was called, or reports made inside that call
    // would be missed. The snapshot below is taken right after the end report or the timeout, and
    // the judgement rests on it alone.
    const auto end = rec_.wait(from, ends(s.run), drive_timeout(s));
    const std::vector<Report> all = rec_.since(from);
    const std::string seen = describe(all, s.run);
    std::vector<std::uint32_t> passed;
    bool moved = false;
    bool moving_late = false;
    bool arrived = false;
    bool after_arrived = false;
    bool standing = false;
    for (const Report& r : all) {
      if (r.run != s.run || !is_motion(r)) continue;
      // Any further motion report of this run after arrived breaks the order, a second arrived
      // included.
      if (arrived) after_arrived = true;
      if (r.kind == Kind::moving) {
        moved = true;
      } else if (r.kind == Kind::nodePassed) {
        if (!moved) moving_late = true;
        passed.push_back(r.sequenceId);
      } else if (r.kind == Kind::arrived) {
        arrived = true;
      } else if (r.kind == Kind::standing) {
        standing = true;
      }
    }
    if (with_moving) {
      if (!moved) {
        row(step, "moving(run) when the robot starts", seen, Verdict::missing);
      } else if (moving_late) {
        row(step, "moving(run) when the robot starts", seen + " (nodePassed before moving)",
            Verdict::outOfOrder);
      } else {
        row(step, "moving(run) when the robot starts", "moving", Verdict::ok);
      }
    }
    const std::vector<std::uint32_t> want = passed_sequence(s);
    if (!want.empty()) {
      std::string list;
      for (std::uint32_t q : want) list += (list.empty() ? "" : " ") + std::to_string(q);
      // With 2 4 wanted, 4 2 is a permutation and so out of order, 2 alone is missing, and 2 4 4
      // or 2 6 is out of order because a node was repeated or is foreign.
      if (passed == want) {
        row(step, "nodePassed " + list + ", in order", seen, Verdict::ok);
      } else if (std::is_permutation(passed.begin(), passed.end(), want.begin(), want.end())) {
        row(step, "nodePassed " + list + ", in order", seen, Verdict::outOfOrder);
      } else {
        row(step, "nodePassed " + list + ", in order", seen,
            passed.size() < want.size() ? Verdict::missing : Verdict::outOfOrder);
      }
    } else if (!passed.empty()) {
      // Only a breach gets a row here; a one-node drive that passes no node adds nothing for this
      // rule.
      row(step, "no nodePassed (the robot stands at the only node)", seen, Verdict::outOfOrder);
    }
    // wait() gives an index into the whole record while `all` begins at `from`, hence the
    // subtraction. A failed drive is missing its arrived just like one that timed out; only the
    // text differs.
    if (!end || all[*end - from].kind == Kind::failed) {
      row(step, "arrived(run) at the last node", end ? seen : seen + "; none within the timeout",
          Verdict::missing);
    } else if (passed.size() < want.size() || after_arrived) {
      row(step, "arrived(run) after the last nodePassed", seen, Verdict::outOfOrder);
    } else if (standing && !standing_allowed) {
      row(step, "arrived(run), no standing without pause() or stop()", seen, Verdict::outOfOrder);
    } else {
      row(step, "arrived(run) at the last node", "arrived", Verdict::ok);
    }
    s_ = end_s_;
  }

  // Full drive with nothing in between, judged on all rules: moving first, both nodes in order,
  // arrived last and no standing.
  void drive_two_edges() {
    const std::string step = "drive two edges";
    const v::DriveSegment s = segment(2);
    const std::size_t from = rec_.size();
    const auto started = Clock::now();
    if (!command(step, "drive(segment)", [&] { driver_.drive(s); })) return;
    judge_drive(step, s, from, true, false);
    // Half the time for two edges is the mean per edge: 7 s gives 3.5 s, and later pauses then
    // come 1.75 s after moving. The floor of 1 ms keeps the value above zero. If drive() threw,
    // the default stays.
    edge_time_ = std::max<Clock::duration>((Clock::now() - started) / 2, std::chrono::milliseconds(1));
  }

  // Drives one segment and pauses half-way along its first edge; returns the index
  // of the pause's standing, or nullopt (rows written) when the robot did not stand.
  struct Paused {
    v::DriveSegment segment;
    std::size_t from = 0;      // reports of the drive
    std::size_t standing = 0;  // index of the pause's standing
  };
  // On success the robot stands with its run still open, so the caller has to resume or stop it.
  // On nullopt the rows are already written and the caller just returns.
  std::optional<Paused> drive_and_pause(const std::string& step, std::size_t edges) {
    Paused p;
    p.segment = segment(edges);
    p.from = rec_.size();
    const std::uint64_t run = p.segment.run;
    if (!command(step, "drive(segment)", [&] { driver_.drive(p.segment); })) return std::nullopt;
    if (!rec_.wait(p.from, of(Kind::moving, run), options_.timeout)) {
      row(step, "moving(run) when the robot starts", describe(rec_.since(p.from), run), Verdict::missing);
      finish(p.segment, p.from);
      return std::nullopt;
    }
    // Counted from the moving report, so half an edge's time lands near the middle of the first
    // edge whatever the driver's delay in starting. The timeout caps the sleep.
    std::this_thread::sleep_for(std::min<Clock::duration>(edge_time_ / 2, options_.timeout));
    // Taken before pause() is called, so that a standing reported from inside that call is still
    // found.
    const std::size_t asked = rec_.size();
    // A wait of zero only looks at what is recorded. A drive that is already over leaves nothing
    // to pause, which says nothing about the driver, so the step is skipped rather than failed.
    if (rec_.wait(p.from, ends(run), Clock::duration::zero())) {
      row(step, "pause() mid-edge", "the drive ended before the pause; the edges are too short",
          Verdict::skipped);
      s_ = end_s_;
      return std::nullopt;
    }
    if (!command(step, "pause()", [&] { driver_.pause(); })) return std::nullopt;
    const auto stood = rec_.wait(asked, of(Kind::standing, run), options_.timeout);
    const std::vector<Report> after = rec_.since(asked);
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
    // `after` begins at `asked`, so *stood - asked is the position of the standing in it, and the
    // loop sees just the reports before that.
    for (std::size_t i = 0; i < *stood - asked; ++i) {
      const Report& r = after[i];
      if (r.run != run || !is_motion(r)) continue;
      // Arrived before standing means that the robot drove on to its last node instead of stopping
      // where it was. This verdict takes precedence over the out of order one.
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

  // No report about `run` other than `allowed` comes from index `from` on within the quiet time.
  void quiet(const std::string& step, const std::string& expected, std::uint64_t run, std::size_t from,
             const std::function<bool(const Report&)>& allowed = {}) {
    // One and a half edge times is long enough for a robot that wrongly drives on from mid-edge to
    // reach a node and report it. With 2 s per edge and a shorter quiet time, the window is 3 s. A
    // passing check uses all of it.
    const Clock::duration window = std::max<Clock::duration>(options_.quiet, edge_time_ + edge_time_ / 2);
    // An empty `allowed` excuses nothing: each motion report about the run then counts as a
    // breach.
    const auto extra = rec_.wait(
        from, [&](const Report& r) { return r.run == run && is_motion(r) && !(allowed && allowed(r)); },
        std::min<Clock::duration>(window, options_.timeout));
    if (extra) {
      row(step, expected, describe(rec_.since(from), run), Verdict::outOfOrder);
    } else {
      row(step, expected, "nothing", Verdict::ok);
    }
  }

  // After a failed step: stop the drive so the next one starts from a standing robot.
  void finish(const v::DriveSegment& s, std::size_t from) {
    // A drive that has ended needs no stop(); the end of its segment becomes the robot's place.
    if (rec_.wait(from, ends(s.run), Clock::duration::zero())) {
      s_ = end_s_;
      return;
    }
    const std::size_t at = rec_.size();
    // Both results are ignored on purpose: the step has its failing row already, and a throw from
    // stop() adds one of its own.
    command("(recovery)", "stop()", [&] { driver_.stop(); });
    rec_.wait(at, of(Kind::standing, s.run), options_.timeout);
  }

  void pause_and_resume() {
    const std::string step = "pause mid-edge";
    const auto p = drive_and_pause(step, 2);
    if (!p) return;
    const std::uint64_t run = p->segment.run;
    // Starts one past the pause's standing, which would otherwise count as a breach itself.
    quiet(step, "held: no moving, nodePassed or arrived while paused", run, p->standing + 1);
    const std::string resume_step = "resume";
    const std::size_t asked = rec_.size();
    if (!command(resume_step, "resume()", [&] { driver_.resume(); })) return finish(p->segment, p->from);
    const auto moved = rec_.wait(asked, of(Kind::moving, run), options_.timeout);
    row(resume_step, "resume(): moving(run)", describe(rec_.since(asked), run),
        moved ? Verdict::ok : Verdict::missing);
    // Judged from the start of the drive, because a node may have been passed before the pause.
    // Moving has its own row above, and the pause's standing is allowed.
    judge_drive(resume_step, p->segment, p->from, false, true);
  }

  void cancel_while_paused() {
    const std::string step = "cancel while paused";
    const auto p = drive_and_pause(step, 1);
    if (!p) return;
    const std::uint64_t run = p->segment.run;
    // The pause's standing is already recorded before this index, so the one awaited below can
    // only be a further one, reported once stop() is called.
    const std::size_t asked = rec_.size();
    if (!command(step, "stop()", [&] { driver_.stop(); })) return;
    const auto stood = rec_.wait(asked, of(Kind::standing, run), options_.timeout);
    if (!stood) {
      row(step, "stop() while paused: standing(run) again",
          describe(rec_.since(asked), run) + "; no standing after stop() within the timeout",
          Verdict::missing);
      return;
    }
    row(step, "stop() while paused: standing(run) again", describe(rec_.since(asked), run), Verdict::ok);
    quiet(step, "nothing about the run after its standing", run, *stood + 1);
  }

  // Unlike cancel_while_paused(), this calls stop() right after pause() without waiting for the
  // robot to stand, so the two commands can overlap in one braking.
  void stop_while_braking() {
    const std::string step = "stop while braking";
    const v::DriveSegment s = segment(1);
    const std::size_t from = rec_.size();
    const std::uint64_t run = s.run;
    if (!command(step, "drive(segment)", [&] { driver_.drive(s); })) return;
    if (!rec_.wait(from, of(Kind::moving, run), options_.timeout)) {
      row(step, "moving(run) when the robot starts", describe(rec_.since(from), run), Verdict::missing);
      return finish(s, from);
    }
    std::this_thread::sleep_for(std::min<Clock::duration>(edge_time_ / 2, options_.timeout));
    if (!command(step, "pause()", [&] { driver_.pause(); })) return;
    const std::size_t asked = rec_.size();
    if (!command(step, "stop()", [&] { driver_.stop(); })) return;
    // The robot stands once for both; a standing that came before stop() was called
    // is the pause's, and the stop needs its own.
    const auto stood = rec_.wait(asked, of(Kind::standing, run), options_.timeout);
    const std::string seen = describe(rec_.since(from), run);
    if (!stood) {
      row(step, "pause() then stop() while braking: standing(run) after stop()",
          seen + "; no standing after stop() within the timeout", Verdict::missing);
      return;
    }
    const std::vector<Report> before = rec_.since(asked);
    // Looks only at the reports between the stop() call and its standing. An arrived there means
    // that the robot ran on to the node, which makes the stop late.
    const bool ended =
        std::any_of(before.begin(), before.begin() + static_cast<std::ptrdiff_t>(*stood - asked),
                    [&](const Report& r) { return r.run == run && r.kind == Kind::arrived; });
    row(step, "pause() then stop() while braking: standing(run) after stop()", seen,
        ended ? Verdict::late : Verdict::ok);
    quiet(step, "nothing about the run after its standing", run, *stood + 1);
  }

  // ---- actions ----

  // An action type the driver declares for this scope and blocking type.
  std::optional<std::string> action_type(const char* scope, v::BlockingType b) const {
    // The first type in the driver's own order that fits is taken; nullopt makes the caller write
    // a skipped row.
    for (const std::string& type : caps_.actionTypes) {
      const v::Json* decl = nullptr;
      for (const v::Json& d : caps_.actionDeclarations)
        if (d.is_object() && d.value("actionType", "") == type) decl = &d;
      if (decl == nullptr) return type;  // undeclared scopes: any
      const auto lists = [&](const char* key, const char* name) {
        // A declaration without the list, or with something other than an array, sets no limit.
        // One with actionScopes ["NODE"] and no blockingTypes fits NODE with any blocking type,
        // but not EDGE.
        if (!decl->contains(key) || !(*decl)[key].is_array()) return true;
        for (const v::Json& x : (*decl)[key])
          if (x == name) return true;
        return false;
      };
      if (lists("actionScopes", scope) && lists("blockingTypes", blocking_name(b))) return type;
    }
    return std::nullopt;
  }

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

  // Judges the statuses of action `id` of run `run` from index `from` on: a known
  // order of steps, nothing after the end. `need_end`: FINISHED or FAILED must come.
  void judge_action(const std::string& step, const std::string& id, std::uint64_t run, std::size_t from,
                    bool need_end, const std::string& expected) {
    if (need_end) {
      rec_.wait(
          from,
          [&](const Report& r) { return r.kind == Kind::actionStatus && r.id == id && terminal(r.status); },
          options_.timeout);
    }
    // Anything after the end shows within the quiet time.
    std::this_thread::sleep_for(std::min<Clock::duration>(options_.quiet, options_.timeout));
    std::string seen;
    bool ended = false;
    bool wrong = false;
    bool any = false;
    int rank = 0;  // 0 none, 1 INITIALIZING, 2 RUNNING
    for (const Report& r : rec_.since(from)) {
      if (r.kind != Kind::actionStatus || r.id != id) continue;
      any = true;
      seen += (seen.empty() ? "" : ", ") + std::string(status_name(r.status));
      if (r.run != run) {
        seen += " (run " + std::to_string(r.run) + ")";
        wrong = true;
      }
      // Nothing may follow FINISHED or FAILED, and the driver may not report WAITING or PAUSED at
      // any point here.
      if (ended || r.status == v::ActionStatus::WAITING || r.status == v::ActionStatus::PAUSED) wrong = true;
      const int now = r.status == v::ActionStatus::INITIALIZING ? 1
                      : r.status == v::ActionStatus::RUNNING    ? 2
                                                                : 3;
      // The rank may stay or rise but not fall: INITIALIZING, RUNNING, RUNNING, FINISHED gives 1,
      // 2, 2, 3 and passes, while RUNNING, INITIALIZING gives 2, 1 and does not.
      if (now < rank) wrong = true;
      rank = now;
      if (terminal(r.status)) ended = true;
    }
    if (!any) seen = "no actionStatus";
    if (wrong) {
      row(step, expected, seen, Verdict::outOfOrder);
    } else if ((need_end && !ended) || !any) {
      row(step, expected, seen + (need_end && !ended ? "; no FINISHED or FAILED within the timeout" : ""),
          Verdict::missing);
    } else {
      row(step, expected, seen, Verdict::ok);
    }
  }

  void node_actions() {
    const char* expected = "INITIALIZING (optional), RUNNING, then FINISHED or FAILED";
    // NONE: started as its node is passed, while the robot drives on.
    {
      const std::string step = "NONE action on a node";
      const auto type = action_type("NODE", v::BlockingType::NONE);
      if (!type) {
        row(step, expected, "no declared action type takes NODE and NONE", Verdict::skipped);
      } else {
        const v::DriveSegment s = segment(2);
        const std::size_t from = rec_.size();
        if (!command(step, "drive(segment)", [&] { driver_.drive(s); })) return;
        // The middle of three nodes, so the robot still has an edge to drive when the action
        // starts.
        const std::uint32_t middle = s.nodes[1].sequenceId;
        const auto passed = rec_.wait(
            from,
            [&](const Report& r) {
              return r.kind == Kind::nodePassed && r.run == s.run && r.sequenceId == middle;
            },
            drive_timeout(s));
        if (!passed) {
          row(step, "nodePassed " + std::to_string(middle), describe(rec_.since(from), s.run),
              Verdict::missing);
          return finish(s, from);
        }
        const v::SegmentAction a = make_action(*type, v::BlockingType::NONE, middle, false);
        const std::size_t at = rec_.size();
        if (!command(step, "startAction(run, action)", [&] { driver_.startAction(s.run, a); })) return;
        // The drive is judged to its end first, which shows that the action did not hold the robot
        // up; the statuses collected meanwhile are read afterwards from `at`.
        judge_drive(step, s, from, false, false);
        judge_action(step + " (" + *type + ")", a.action.actionId, s.run, at, true, expected);
      }
    }
    // SOFT, then HARD alone, at the node the robot stands at.
    for (const v::BlockingType b : {v::BlockingType::SOFT, v::BlockingType::HARD}) {
      const std::string step = std::string(blocking_name(b)) + " action on a node";
      const auto type = action_type("NODE", b);
      if (!type) {
        row(step, expected, std::string("no declared action type takes NODE and ") + blocking_name(b),
            Verdict::skipped);
        continue;
      }
      const v::DriveSegment s = segment(1);
      const std::size_t from = rec_.size();
      if (!command(step, "drive(segment)", [&] { driver_.drive(s); })) return;
      if (!rec_.wait(from, ends(s.run), drive_timeout(s))) {
        row(step, "arrived(run) at the last node", describe(rec_.since(from), s.run), Verdict::missing);
        return finish(s, from);
      }
      // judge_drive() is not used here, so the robot's place has to be updated by hand.
      s_ = end_s_;
      const v::SegmentAction a = make_action(*type, b, s.nodes.back().sequenceId, false);
      const std::size_t at = rec_.size();
      if (!command(step, "startAction(run, action)", [&] { driver_.startAction(s.run, a); })) return;
      judge_action(step + " (" + *type + ")", a.action.actionId, s.run, at, true, expected);
    }
  }

  void edge_actions() {
    const char* expected =
        "statuses in order while on the edge; after stopAction FINISHED, FAILED or nothing";
    for (const v::BlockingType b : {v::BlockingType::NONE, v::BlockingType::SOFT, v::BlockingType::HARD}) {
      const std::string step = std::string(blocking_name(b)) + " action on an edge";
      const auto type = action_type("EDGE", b);
      if (!type) {
        row(step, expected, std::string("no declared action type takes EDGE and ") + blocking_name(b),
            Verdict::skipped);
        continue;
      }
      const v::DriveSegment s = segment(1);
      const v::SegmentAction a = make_action(*type, b, s.edges.front().sequenceId, true);
      // Covers drive() as well as startAction(), since the action starts without waiting for
      // moving and its statuses mix with the drive's reports.
      const std::size_t from = rec_.size();
      // As the vehicle does: the drive, then the actions of the edge it enters.
      if (!command(step, "drive(segment)", [&] { driver_.drive(s); })) return;
      if (!command(step, "startAction(run, action)", [&] { driver_.startAction(s.run, a); })) return;
      const std::uint32_t end_seq = s.nodes.back().sequenceId;
      // The edge is left when its end node is passed; arrived and failed count as well, so that
      // the wait does not run on after the drive is over.
      const auto left = rec_.wait(
          from,
          [&](const Report& r) {
            return r.run == s.run && ((r.kind == Kind::nodePassed && r.sequenceId == end_seq) ||
                                      r.kind == Kind::arrived || r.kind == Kind::failed);
          },
          drive_timeout(s));
      if (!left) {
        row(step, "nodePassed " + std::to_string(end_seq), describe(rec_.since(from), s.run),
            Verdict::missing);
        return finish(s, from);
      }
      // The edge is left: the vehicle ends its action unless it ended already.
      const auto done = rec_.wait(
          from,
          [&](const Report& r) {
            return r.kind == Kind::actionStatus && r.id == a.action.actionId && terminal(r.status);
          },
          Clock::duration::zero());
      // stopAction() is called only while no end status is recorded. If it throws, command() has
      // written the row and the remaining blocking types are not tried.
      if (!done &&
          !command(step, "stopAction(run, actionId)", [&] { driver_.stopAction(s.run, a.action.actionId); }))
        return;
      // Lets the drive finish before the next blocking type builds its segment from where the
      // robot stands.
      rec_.wait(from, ends(s.run), drive_timeout(s));
      s_ = end_s_;
      // No end is demanded: after stopAction the driver may stay silent, but it must have reported
      // at least one status in a valid order.
      judge_action(step + " (" + *type + ")", a.action.actionId, s.run, from, false, expected);
    }
  }

  // A segment with one node and no edges: the robot is already there, so arrived is required and
  // nodePassed is a breach. Moving is neither required nor faulted.
  void one_node_drive() {
    const std::string step = "one-node drive";
    v::DriveSegment s = segment(0);
    const std::size_t from = rec_.size();
    if (!command(step, "drive(segment)", [&] { driver_.drive(s); })) return;
    judge_drive(step, s, from, false, false);
  }

  // ---- readings ----

  void readings() {
    const std::vector<Report> all = rec_.since(0);
    const auto count = [&](Kind k) {
      return std::count_if(all.begin(), all.end(), [k](const Report& r) { return r.kind == k; });
    };
    const auto positions = count(Kind::position);
    const char* position_rule = "position(position, velocity) while the robot knows where it is";
    // None is no fault: a robot that never knew where it was (no position at attach,
    // so the check's nodes carried none) has nothing to report.
    row("position", position_rule,
        positions > 0 ? std::to_string(positions) + " reports" : "none; the robot never knew where it was",
        positions > 0 ? Verdict::ok : Verdict::skipped);
    const auto batteries = count(Kind::battery);
    row("batteryState", "batteryState(battery) when a reading changes",
        batteries > 0 ? std::to_string(batteries) + " reports"
                      : "not reported: the state keeps a full battery",
        batteries > 0 ? Verdict::ok : Verdict::skipped);
    // A vector rather than a map, so that readings are listed in the order they first appeared.
    // The search per report is cheap for a handful of names.
    std::vector<std::pair<std::string, int>> others;
    for (const Report& r : all) {
      if (r.kind != Kind::reading) continue;
      auto it = std::find_if(others.begin(), others.end(), [&](const auto& o) { return o.first == r.id; });
      if (it == others.end()) it = others.insert(others.end(), {r.id, 0});
      ++it->second;
    }
    std::string listed;
    for (const auto& [name, n] : others)
      listed += (listed.empty() ? "" : ", ") + name + " " + std::to_string(n);
    row("other readings", "any, when they change", listed.empty() ? "none" : listed,
        listed.empty() ? Verdict::skipped : Verdict::ok);
    const std::vector<std::string> invalid = rec_.invalid();
    std::string bad;
    for (const std::string& b : invalid) bad += (bad.empty() ? "" : "; ") + b;
    row("numbers", "finite numbers in every report", bad.empty() ? "all finite" : bad,
        bad.empty() ? Verdict::ok : Verdict::invalid);
    // Reports naming a run the check never gave.
    std::string foreign;
    // The check gave runs 1 to run_, so 0 or anything above that is foreign. If several reports
    // are, the row names the last one.
    for (const Report& r : all)
      if ((is_motion(r) || r.kind == Kind::actionStatus) && (r.run == 0 || r.run > run_))
        foreign = "a report names run " + std::to_string(r.run);
    row("runs", "every report names the run it is about", foreign.empty() ? "all do" : foreign,
        foreign.empty() ? Verdict::ok : Verdict::outOfOrder);
  }

  // Does not go through command(), because attach(nullptr) may wait for a report in progress and
  // so is not held to the limit for commands.
  void detach() {
    const std::string step = "detach";
    const auto from = Clock::now();
    try {
      driver_.attach(nullptr);
    } catch (const std::exception& e) {
      row(step, "attach(nullptr) returns once no report is being made", std::string("threw: ") + e.what(),
          Verdict::missing);
      return;
    }
    rec_.close();
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - from).count();
    const std::size_t at = rec_.closed_at();
    // Any report at all fails this, whatever its kind or run. A passing driver costs the full
    // quiet time.
    const auto late = rec_.wait(
        at, [](const Report&) { return true; }, options_.quiet);
    row(step, "attach(nullptr) returns once no report is being made, nothing after",
        late ? "a report after attach(nullptr) returned" : "returned after " + std::to_string(ms) + " ms",
        late ? Verdict::outOfOrder : Verdict::ok);
  }

  v::Driver& driver_;
  // A copy, so the caller's options need not outlive the call that built this object.
  const DriverCheckOptions options_;
  v::DriverCapabilities caps_;
  // The driver holds a pointer to this from attach() until detach(), so it has to live as long as
  // the driver is attached.
  Recorder rec_;
  DriverCheckResult result_;
  // Set once at the start and then fixed: positions along the line are measured from here and in
  // its heading.
  v::AgvPosition origin_;
  bool has_pose_ = false;
  double s_ = 0.0;      // where along the line the robot stands (without positions)
  double end_s_ = 0.0;  // the last node of the latest segment
  std::uint64_t run_ = 0;
  // The sequenceId of the latest segment's last node. It grows by 2 per edge, so nodes are even
  // and edges odd.
  std::uint32_t next_seq_ = 0;
  int action_count_ = 0;
  // A guess that holds until drive_two_edges() has measured the real time.
  Clock::duration edge_time_ = std::chrono::milliseconds(500);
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
