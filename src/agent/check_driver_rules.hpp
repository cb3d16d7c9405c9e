#pragma once
// The driver check's judgements over recorded reports (check_driver_rules.cpp):
// pure functions of what the driver reported and when, no waiting, no driver.
// Private to the agent library.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "check_driver_recorder.hpp"
#include "mission_adapters/agent/check_driver.hpp"

namespace mission_adapters::agent::detail {

// The straight line the check drives along: where the robot stood at the start,
// facing along theta.
struct Line {
  double x = 0.0;
  double y = 0.0;
  double theta = 0.0;
  // How far along the line a point is (m; negative behind the start).
  double along(double px, double py) const;
};

// Above this a reported speed (m/s, rad/s for omega) is motion, not sensor noise.
constexpr double kStandingSpeed = 0.01;

// The first nodePassed of segment `s` in `reports` (those from the drive's start on)
// that came late, described; nullopt when none did.
// - With `line`: a nodePassed after a position more than `tolerance` metres past
//   its node (nodes that carry positions).
// - `timed` (the drive ran from moving to arrived without a pause): a nodePassed of
//   a node before the last more than half an edge's time after the robot, at the
//   pace of the whole drive, reached it.
std::optional<std::string> late_node_passed(const std::vector<Report>& reports, const v::DriveSegment& s,
                                            const std::optional<Line>& line, double tolerance, bool timed);

// How to judge a drive that should end with arrived (drive_rows).
struct DriveJudgement {
  bool with_moving = false;       // a row for its moving
  bool standing_allowed = false;  // a pause or stop came: standing may show
  bool timed = false;             // no pause: its pace tells when each node came
  std::optional<Line> line;       // nodes carry positions on this line
  double tolerance = 0.5;         // m past a node that make its nodePassed late
};

// The rows about segment `s` driven, from `all` (the reports from the drive's start
// on; `end` indexes its arrived or failed there, nullopt when none came): moving
// first, each node in order and on time (late_node_passed), arrived last.
std::vector<DriverCheckRow> drive_rows(const std::string& step, const v::DriveSegment& s,
                                       const std::vector<Report>& all, std::optional<std::size_t> end,
                                       const DriveJudgement& how);

// Where the robot was when it stood after pause() or stop(): the last position of
// `reports` before index `standing`, along `line`; nullopt without one.
std::optional<double> stood_at(const std::vector<Report>& reports, std::size_t standing, const Line& line);

// The velocity while the robot stands: from each arrived, failed or standing (and
// the start) until the next moving, once `settle` has passed, every velocity the
// robot reports, and the last one it reported before, must be below kStandingSpeed.
// `end` is when the recording ends. Returns the rows' observed text and whether it
// is a fault; `velocities` counts the position reports that carried one.
struct SpeedFinding {
  std::size_t velocities = 0;
  std::optional<std::string> fault;
};
SpeedFinding speed_while_standing(const std::vector<Report>& all, Clock::time_point end,
                                  Clock::duration settle);

// The statuses of action `id` of run `run` in `reports`: a known order of steps,
// nothing after the end; with `need_end` FINISHED or FAILED must be there. A FAILED
// at an index below `failed_ok_from` is a refusal (the action was to run then).
struct ActionFinding {
  DriverCheckRow::Verdict verdict = DriverCheckRow::Verdict::ok;
  std::string seen;
};
ActionFinding judge_statuses(const std::vector<Report>& reports, const std::string& id, std::uint64_t run,
                             bool need_end, std::size_t failed_ok_from);

// The rows about readings over the whole recording: positions, battery, other
// readings, the velocity while standing, finite numbers, and runs (`last_run`: the
// highest run the check gave).
std::vector<DriverCheckRow> reading_rows(const std::vector<Report>& all,
                                         const std::vector<std::string>& invalid, std::uint64_t last_run,
                                         Clock::time_point end, Clock::duration settle);

// The first of the driver's action types whose declaration (if it has one) lists
// this scope ("NODE", "EDGE") and blocking type, and that `except` does not list.
std::optional<std::string> declared_action_type(const v::DriverCapabilities& caps, const char* scope,
                                                v::BlockingType b,
                                                const std::vector<std::string>& except = {});

// "1234 ms".
std::string ms(Clock::duration d);

}  // namespace mission_adapters::agent::detail
