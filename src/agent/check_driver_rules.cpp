// The driver check's judgements over recorded reports, and its table: see
// check_driver_rules.hpp and check_driver.hpp.
#include "check_driver_rules.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <utility>

namespace mission_adapters::agent {

using Verdict = DriverCheckRow::Verdict;

// Skipped rows count as passing, so a reading the driver never reports does not fail it; one row
// with any other verdict does. With no rows the answer is true.
bool DriverCheckResult::conforms() const {
  return std::all_of(rows.begin(), rows.end(), [](const DriverCheckRow& r) {
    return r.verdict == Verdict::ok || r.verdict == Verdict::skipped;
  });
}

// The failing verdicts are in capitals so they stand out in the table. The switch has no default,
// and a value outside the enumerators falls through to "?".
const char* verdict_name(Verdict v) {
  switch (v) {
    case Verdict::ok: return "ok";
    case Verdict::missing: return "MISSING";
    case Verdict::late: return "LATE";
    case Verdict::outOfOrder: return "OUT OF ORDER";
    case Verdict::invalid: return "INVALID";
    case Verdict::refused: return "REFUSED";
    case Verdict::skipped: return "skipped";
  }
  return "?";
}

// Works in two passes over the rows: the first widens each column to its longest cell, the second
// writes them. The last column, the driver's behaviour, is not padded. Failures are counted by the
// same rule as conforms(), so the closing sentence agrees with it.
void print_driver_check(std::ostream& out, const DriverCheckResult& result) {
  // The starting widths are the lengths of the headings "verdict", "step" and "contract", so the
  // headings fit even when every cell below is shorter.
  std::size_t w_verdict = 7;
  std::size_t w_step = 4;
  std::size_t w_expected = 8;
  for (const DriverCheckRow& r : result.rows) {
    w_verdict = std::max(w_verdict, std::string(verdict_name(r.verdict)).size());
    w_step = std::max(w_step, r.step.size());
    w_expected = std::max(w_expected, r.expected.size());
  }
  // Pads to the column width plus a gap of two: "ok" in a column of 12 gets 12 spaces. The
  // subtraction is unsigned, so `width` must not be less than the text's length or it would wrap
  // to a huge count; the first pass over the rows ensures that.
  const auto cell = [&](const std::string& text, std::size_t width) {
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
    if (r.verdict != Verdict::ok && r.verdict != Verdict::skipped) ++bad;
  }
  if (!result.abandoned.empty())
    out << "the check stopped: " << result.abandoned << " never returned, so the driver was not detached\n";
  if (bad == 0) {
    out << "the driver conforms to the contract (" << result.rows.size() << " checks)\n";
  } else {
    out << "the driver does not conform: " << bad << " of " << result.rows.size() << " checks failed\n";
  }
}

namespace detail {

namespace {

// snprintf cuts the text at the buffer's size, so a very large distance is shortened rather than
// written past the end.
std::string metres(double m) {
  char text[32];
  std::snprintf(text, sizeof text, "%.2f m", m);
  return text;
}

double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

// The pointer is into `reports`, so it holds only while that vector lives and is not changed. Null
// when the run has no report of this kind.
const Report* first(const std::vector<Report>& reports, Kind k, std::uint64_t run) {
  for (const Report& r : reports)
    if (r.kind == k && r.run == run) return &r;
  return nullptr;
}

// The largest of a velocity's components, in absolute value (0 without one).
double speed(const std::optional<v::Velocity>& vel) {
  if (!vel) return 0.0;
  double top = 0.0;
  // Components are compared one by one, not combined: vx 0.3 with vy -0.4 gives 0.4, not 0.5. A
  // component that was not reported counts as 0.
  for (const std::optional<double>& c : {vel->vx, vel->vy, vel->omega})
    if (c) top = std::max(top, std::fabs(*c));
  return top;
}

}  // namespace

// The dot product of the offset from the start with the unit vector along theta, so a sideways
// offset does not count. From (1, 1) facing pi/2, the point (1, 3) is 2 m along, and so is (5, 3).
double Line::along(double px, double py) const {
  return (px - x) * std::cos(theta) + (py - y) * std::sin(theta);
}

// duration_cast truncates towards zero: 1.9 ms reads "1 ms".
std::string ms(Clock::duration d) {
  return std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(d).count()) + " ms";
}

// Types are tried in the order the driver lists them, so the answer is the same on each call with
// the same capabilities. nullopt when every type is excluded or declared for other scopes or
// blocking types.
std::optional<std::string> declared_action_type(const v::DriverCapabilities& caps, const char* scope,
                                                v::BlockingType b, const std::vector<std::string>& except) {
  for (const std::string& type : caps.actionTypes) {
    if (std::find(except.begin(), except.end(), type) != except.end()) continue;
    const v::Json* decl = nullptr;
    // The search does not stop at a match: when two declarations name the same type, the last one
    // counts.
    for (const v::Json& d : caps.actionDeclarations)
      if (d.is_object() && d.value("actionType", "") == type) decl = &d;
    if (decl == nullptr) return type;  // undeclared scopes: any
    // A key that is absent or not an array puts no limit on the type, while an empty array allows
    // nothing.
    const auto lists = [&](const char* key, const char* name) {
      if (!decl->contains(key) || !(*decl)[key].is_array()) return true;
      for (const v::Json& x : (*decl)[key])
        if (x == name) return true;
      return false;
    };
    if (lists("actionScopes", scope) && lists("blockingTypes", blocking_name(b))) return type;
  }
  return std::nullopt;
}

std::optional<std::string> late_node_passed(const std::vector<Report>& reports, const v::DriveSegment& s,
                                            const std::optional<Line>& line, double tolerance, bool timed) {
  // Node k of the drive (k >= 1): its place along the line and the direction it is
  // driven to, when it has a position.
  const auto node_index = [&](std::uint32_t seq) -> std::size_t {
    // Starts at 1 because the robot already stands at node 0. That leaves 0 free to mean "not a
    // node to be reached", which both callers below skip.
    for (std::size_t k = 1; k < s.nodes.size(); ++k)
      if (s.nodes[k].sequenceId == seq) return k;
    return 0;
  };
  if (line) {
    // The newest position before the report being looked at. Positions carry no run number, so
    // each one in `reports` is taken; those after a nodePassed do not count against it.
    const v::AgvPosition* last = nullptr;
    for (const Report& r : reports) {
      if (r.kind == Kind::position && r.pose) last = &*r.pose;
      if (r.kind != Kind::nodePassed || r.run != s.run || last == nullptr) continue;
      const std::size_t k = node_index(r.sequenceId);
      if (k == 0 || !s.nodes[k].nodePosition || !s.nodes[k - 1].nodePosition) continue;
      const double at = line->along(s.nodes[k].nodePosition->x, s.nodes[k].nodePosition->y);
      const double before = line->along(s.nodes[k - 1].nodePosition->x, s.nodes[k - 1].nodePosition->y);
      // Nodes may lie back towards the start, so the sign follows the direction of this edge. From
      // 2 m back to 0 m `ahead` is -1, and a position at -0.6 m gives (-0.6 - 0) * -1 = 0.6 m past
      // the node.
      const double ahead = at >= before ? 1.0 : -1.0;
      const double past = (line->along(last->x, last->y) - at) * ahead;
      if (past > tolerance)
        return "nodePassed " + std::to_string(r.sequenceId) + " came after a position " + metres(past) +
               " past its node";
    }
  }
  const std::size_t edges = s.edges.size();
  // With one edge the only node to reach is the last, which the timing does not judge.
  if (!timed || edges < 2) return std::nullopt;
  const Report* moving = first(reports, Kind::moving, s.run);
  const Report* arrived = first(reports, Kind::arrived, s.run);
  // Without both ends, or with no time between them, there is no pace to measure by.
  if (moving == nullptr || arrived == nullptr || arrived->at <= moving->at) return std::nullopt;
  const double total = seconds(arrived->at - moving->at);
  // Takes each edge as an equal share of the drive's time, as lengths are not looked at. Three
  // edges in 9 s give 3 s each, so node 1 is due at 3 s and node 2 at 6 s.
  const double per_edge = total / static_cast<double>(edges);
  for (const Report& r : reports) {
    if (r.kind != Kind::nodePassed || r.run != s.run) continue;
    const std::size_t k = node_index(r.sequenceId);
    if (k == 0 || k >= edges) continue;  // the last node comes with arrived
    const double came = seconds(r.at - moving->at);
    const double late = came - per_edge * static_cast<double>(k);
    // Half an edge of slack absorbs uneven pace: with 3 s an edge, node 1 may come up to 4.5 s
    // after moving. A nodePassed that comes early is not reported here.
    if (late > per_edge / 2)
      return "nodePassed " + std::to_string(r.sequenceId) + " came " +
             std::to_string(static_cast<long>(came * 1000)) + " ms into a drive of " +
             std::to_string(static_cast<long>(total * 1000)) + " ms over " + std::to_string(edges) +
             " edges: " + std::to_string(static_cast<long>(late * 1000)) + " ms after the robot reached it";
  }
  return std::nullopt;
}

// Walks the reports once to gather what happened, then adds the rows in a fixed order: moving, the
// nodes, their timing, the arrival. Each row is judged on its own, so one mistake by the driver
// can fail more than one.
std::vector<DriverCheckRow> drive_rows(const std::string& step, const v::DriveSegment& s,
                                       const std::vector<Report>& all, std::optional<std::size_t> end,
                                       const DriveJudgement& how) {
  std::vector<DriverCheckRow> rows;
  const auto row = [&](std::string st, std::string expected, std::string observed, Verdict verdict) {
    rows.push_back({std::move(st), std::move(expected), std::move(observed), verdict});
  };
  const std::string seen = describe(all, s.run);
  std::vector<std::uint32_t> passed;
  bool moved = false;
  bool moving_late = false;
  bool arrived = false;
  bool after_arrived = false;
  bool standing = false;
  for (const Report& r : all) {
    if (r.run != s.run || !is_motion(r)) continue;
    // Tested before this report is handled, so the first arrived does not count against itself but
    // a second one does, like any other motion report of the run after it.
    if (arrived) after_arrived = true;
    if (r.kind == Kind::moving) {
      moved = true;
    } else if (r.kind == Kind::nodePassed) {
      // Only the order against the first moving matters; a later moving, as after a pause, changes
      // nothing.
      if (!moved) moving_late = true;
      passed.push_back(r.sequenceId);
    } else if (r.kind == Kind::arrived) {
      arrived = true;
    } else if (r.kind == Kind::standing) {
      standing = true;
    }
  }
  if (how.with_moving) {
    if (!moved) {
      row(step, "moving(run) when the robot starts", seen, Verdict::missing);
    } else if (moving_late) {
      row(step, "moving(run) when the robot starts", seen + " (nodePassed before moving)",
          Verdict::outOfOrder);
    } else {
      row(step, "moving(run) when the robot starts", "moving", Verdict::ok);
    }
  }
  std::vector<std::uint32_t> want;
  // Node 0 is left out: the robot starts there, so no nodePassed is wanted for it.
  for (std::size_t i = 1; i < s.nodes.size(); ++i) want.push_back(s.nodes[i].sequenceId);
  if (!want.empty()) {
    std::string list;
    for (std::uint32_t q : want) list += (list.empty() ? "" : " ") + std::to_string(q);
    if (passed == want) {
      // The exact sequence is needed. For nodes 2 and 4, "4 2" holds the right nodes and is out of
      // order, "2" alone is missing one, and "2 2" or "2 4 4" is out of order because nothing is
      // short in number.
      row(step, "nodePassed " + list + ", in order", seen, Verdict::ok);
    } else if (std::is_permutation(passed.begin(), passed.end(), want.begin(), want.end())) {
      row(step, "nodePassed " + list + ", in order", seen, Verdict::outOfOrder);
    } else {
      row(step, "nodePassed " + list + ", in order", seen,
          passed.size() < want.size() ? Verdict::missing : Verdict::outOfOrder);
    }
  } else if (!passed.empty()) {
    row(step, "no nodePassed (the robot stands at the only node)", seen, Verdict::outOfOrder);
  }
  // The row appears only when there is something to judge by: positions on a line, or a timed
  // drive with a node before the last.
  if (!s.edges.empty() && (how.line || (how.timed && s.edges.size() >= 2))) {
    const auto late = late_node_passed(all, s, how.line, how.tolerance, how.timed);
    row(step, "nodePassed as the robot reaches each node", late ? *late : "on time",
        late ? Verdict::late : Verdict::ok);
  }
  // A failed ends the wait too, but it is no arrival, so it gives the same verdict as none at all.
  // `end` must index into `all`; it is not checked here.
  if (!end || all[*end].kind == Kind::failed) {
    row(step, "arrived(run) at the last node", end ? seen : seen + "; none within the timeout",
        Verdict::missing);
  } else if (passed.size() < want.size() || after_arrived) {
    // Compares the number of nodes only; nodes in the wrong order are left to the nodePassed row.
    row(step, "arrived(run) after the last nodePassed", seen, Verdict::outOfOrder);
  } else if (standing && !how.standing_allowed) {
    row(step, "arrived(run), no standing without pause() or stop()", seen, Verdict::outOfOrder);
  } else {
    row(step, "arrived(run) at the last node", "arrived", Verdict::ok);
  }
  return rows;
}

// Keeps overwriting `at`, so the last position before `standing` remains. An index beyond the end
// of `reports` is harmless, as the loop also stops at the size.
std::optional<double> stood_at(const std::vector<Report>& reports, std::size_t standing, const Line& line) {
  std::optional<double> at;
  for (std::size_t i = 0; i < standing && i < reports.size(); ++i)
    if (reports[i].kind == Kind::position && reports[i].pose)
      at = line.along(reports[i].pose->x, reports[i].pose->y);
  return at;
}

// Replays the reports as a small state machine: standing or driving and, while standing, settled
// or not. Time comes only from the reports' own stamps and `end`, so a period is found to have
// settled when the next report arrives, or at the close.
SpeedFinding speed_while_standing(const std::vector<Report>& all, Clock::time_point end,
                                  Clock::duration settle) {
  SpeedFinding found;
  if (all.empty()) return found;
  bool standing = true;  // from attach until the first moving
  bool settled = false;  // the period has lasted `settle`: what is shown now counts
  // The first period is counted from the first report, whatever its kind.
  Clock::time_point since = all.front().at;
  std::optional<v::Velocity> shown;
  // Keeps the first fault only; later ones do not replace its text.
  const auto look = [&](const char* how) {
    if (found.fault || speed(shown) <= kStandingSpeed) return;
    char text[200];
    std::snprintf(text, sizeof text,
                  "%s vx %.2f m/s, vy %.2f m/s, omega %.2f rad/s while the robot stood (%s after)", how,
                  shown->vx.value_or(0.0), shown->vy.value_or(0.0), shown->omega.value_or(0.0),
                  ms(settle).c_str());
    found.fault = text;
  };
  for (const Report& r : all) {
    // Must come before this report updates `shown`, because it judges the velocity that stood
    // until now. With a settle of 500 ms, an arrived at 10.0 s and a last velocity of 0.3 m/s, a
    // report at 10.6 s makes that a fault even if it brings a velocity of 0 itself.
    if (standing && !settled && r.at - since >= settle) {
      settled = true;
      look("the last velocity reported stayed");
    }
    if (r.kind == Kind::position && r.velocity) ++found.velocities;
    if (r.kind == Kind::position) {
      // A position without a velocity clears the one shown before, which then counts as 0.
      shown = r.velocity;
      if (standing && settled) look("a position reported");
    } else if (r.kind == Kind::moving) {
      standing = false;
    } else if (r.kind == Kind::arrived || r.kind == Kind::failed || r.kind == Kind::standing) {
      // Only a change from driving to standing starts a new period. A standing that follows
      // arrived does not restart the settling time.
      if (!standing) {
        standing = true;
        settled = false;
        since = r.at;
      }
    }
  }
  // Covers a driver that fell silent: with no further report the loop never sees the period
  // settle, so the time up to `end` decides.
  if (standing && !settled && end - since >= settle) look("the last velocity reported stayed");
  return found;
}

// Gathers the statuses as text and three facts about them, then picks one verdict: a wrong order
// outweighs a missing end, and that outweighs a refusal.
ActionFinding judge_statuses(const std::vector<Report>& reports, const std::string& id, std::uint64_t run,
                             bool need_end, std::size_t failed_ok_from) {
  ActionFinding f;
  bool ended = false;
  bool wrong = false;
  bool refused = false;
  bool any = false;
  int rank = 0;  // 0 none, 1 INITIALIZING, 2 RUNNING, 3 the end
  for (std::size_t i = 0; i < reports.size(); ++i) {
    const Report& r = reports[i];
    if (r.kind != Kind::actionStatus || r.id != id) continue;
    any = true;
    f.seen += (f.seen.empty() ? "" : ", ") + std::string(status_name(r.status));
    if (r.status == v::ActionStatus::FAILED && !r.text.empty()) f.seen += " (" + r.text + ")";
    // The action's id matches but the run does not: it is shown in the text and counts as out of
    // order.
    if (r.run != run) {
      f.seen += " (run " + std::to_string(r.run) + ")";
      wrong = true;
    }
    if (ended || r.status == v::ActionStatus::WAITING || r.status == v::ActionStatus::PAUSED) wrong = true;
    // Only the FAILED that ends the action can be a refusal; `i` is the index in the whole of
    // `reports`, not among this action's statuses.
    if (!ended && r.status == v::ActionStatus::FAILED && i < failed_ok_from) refused = true;
    // Steps may be skipped or repeated but not go back: RUNNING, RUNNING, FINISHED passes, while
    // RUNNING, INITIALIZING does not. RETRIABLE also ranks 3 but is not terminal, so it does not
    // satisfy `need_end`.
    const int now = r.status == v::ActionStatus::INITIALIZING ? 1
                    : r.status == v::ActionStatus::RUNNING    ? 2
                                                              : 3;
    if (now < rank) wrong = true;
    rank = now;
    if (terminal(r.status)) ended = true;
  }
  if (!any) f.seen = "no actionStatus";
  if (wrong) {
    f.verdict = Verdict::outOfOrder;
  } else if ((need_end && !ended) || !any) {
    if (need_end && !ended) f.seen += "; no FINISHED or FAILED within the timeout";
    f.verdict = Verdict::missing;
  } else if (refused) {
    f.verdict = Verdict::refused;
  }
  return f;
}

// Readings a driver may leave out give skipped when absent. Velocity, numbers and runs are the
// rows that can fail.
std::vector<DriverCheckRow> reading_rows(const std::vector<Report>& all,
                                         const std::vector<std::string>& invalid, std::uint64_t last_run,
                                         Clock::time_point end, Clock::duration settle) {
  std::vector<DriverCheckRow> rows;
  const auto row = [&](std::string step, std::string expected, std::string observed, Verdict verdict) {
    rows.push_back({std::move(step), std::move(expected), std::move(observed), verdict});
  };
  const auto count = [&](Kind k) {
    return std::count_if(all.begin(), all.end(), [k](const Report& r) { return r.kind == k; });
  };
  const auto positions = count(Kind::position);
  // None is no fault: a robot that never knew where it was (no position at attach,
  // so the check's nodes carried none) has nothing to report.
  row("position", "position(position, velocity) while the robot knows where it is",
      positions > 0 ? std::to_string(positions) + " reports" : "none; the robot never knew where it was",
      positions > 0 ? Verdict::ok : Verdict::skipped);
  const SpeedFinding speed = speed_while_standing(all, end, settle);
  row("velocity", "a speed of 0 while the robot stands (from standing, arrived or failed to moving)",
      speed.fault            ? *speed.fault
      : speed.velocities > 0 ? "0 whenever it stood"
                             : "no position carried a velocity",
      speed.fault            ? Verdict::invalid
      : speed.velocities > 0 ? Verdict::ok
                             : Verdict::skipped);
  const auto batteries = count(Kind::battery);
  row("batteryState", "batteryState(battery) when a reading changes",
      batteries > 0 ? std::to_string(batteries) + " reports" : "not reported: the state keeps a full battery",
      batteries > 0 ? Verdict::ok : Verdict::skipped);
  // A list rather than a map, so the names print in the order they first came.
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
  std::string bad;
  // `invalid` holds texts already written when the reports arrived; the numbers themselves are not
  // looked at again.
  for (const std::string& b : invalid) bad += (bad.empty() ? "" : "; ") + b;
  row("numbers", "finite numbers in every report", bad.empty() ? "all finite" : bad,
      bad.empty() ? Verdict::ok : Verdict::invalid);
  // Reports naming a run the check never gave.
  std::string foreign;
  // Runs given by the check lie between 1 and `last_run`; 0 is what a report holds when no run was
  // set. Readings, positions and battery reports carry no run and are left out. With several
  // foreign reports the last one is named.
  for (const Report& r : all)
    if ((is_motion(r) || r.kind == Kind::actionStatus) && (r.run == 0 || r.run > last_run))
      foreign = "a report names run " + std::to_string(r.run);
  row("runs", "every report names the run it is about", foreign.empty() ? "all do" : foreign,
      foreign.empty() ? Verdict::ok : Verdict::outOfOrder);
  return rows;
}

}  // namespace detail

}  // namespace mission_adapters::agent
