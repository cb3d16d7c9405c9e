#pragma once
// The driver contract (docs/driver.md) run against a driver, with no vehicle and no
// broker: the check calls the driver's commands as the vehicle would and compares
// the reports that come back with what the contract asks. `--check-driver` of every
// program built on run_agent runs it on the program's own driver.
//
// The robot drives: along a straight line through where it stands (its first
// position report) in the direction it faces, edges of DriverCheckOptions::edgeLength,
// never more than three edges ahead of that place or one behind; the actions it
// performs are the driver's own declared types. As on the vehicle, a SOFT or HARD
// action (also one on an edge) runs only while the robot stands, and nothing drives
// while one runs. Run it where that is safe.

#include <chrono>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "mission_adapters/vda5050/driver.hpp"

namespace mission_adapters::agent {

struct DriverCheckOptions {
  // The longest wait for one report the contract asks for (a drive of one edge, an
  // action's end); a report not there by then is missing.
  std::chrono::milliseconds timeout{10000};
  // A command taking longer than this to return has blocked (commands return at once).
  std::chrono::milliseconds commandLimit{200};
  // As VehicleConfig::confirmationTimeout: a command still inside the driver after
  // this long is one the vehicle raises a driverTimeoutError for. The check waits
  // `timeout` longer for it to return, then gives up (DriverCheckResult::abandoned).
  std::chrono::milliseconds confirmationTimeout{5000};
  // How long the check listens for reports that must not come (after a stop, while
  // paused), and how long after the robot stood its velocity must be 0.
  std::chrono::milliseconds quiet{300};
  // The line the drives follow: this many metres between nodes.
  double edgeLength = 1.0;
};

// One line of the check's table.
struct DriverCheckRow {
  // skipped: the driver declares nothing this step could use, or the robot's timing
  // gave the step nothing to judge; not a fault. refused: an action the contract
  // expects to run ended FAILED.
  enum class Verdict { ok, missing, late, outOfOrder, invalid, refused, skipped };
  std::string step;      // what the check did ("pause mid-edge")
  std::string expected;  // what the contract asks ("standing(run)")
  std::string observed;  // what the driver did
  Verdict verdict = Verdict::ok;
};

struct DriverCheckResult {
  std::vector<DriverCheckRow> rows;
  // Set when a command never returned ("stop()"): the check stopped there, without
  // detaching. The call is still inside the driver on a thread of the check's, and
  // the driver is still attached to `attachedSink`; keep both (driver and sink)
  // alive until that call returned and the driver is detached, or until the process
  // ends. Empty otherwise, with attachedSink null.
  std::string abandoned;
  std::shared_ptr<vda5050::DriverReports> attachedSink;
  // Every row ok or skipped.
  bool conforms() const;
};

// Runs the contract against `driver`: attaches a recording sink, drives, pauses,
// resumes, stops (while paused, while braking, at full speed), pauses just before a
// node, starts actions of each blocking type on a node and on an edge, drives a
// one-node segment, and detaches. Every command runs on a thread of the check's,
// one at a time, as the vehicle's command worker calls them. The driver must not be
// attached to anything else. Blocks for the whole check (each wait bounded by
// options.timeout); a command that throws is a failed row; one that does not return
// ends the check (DriverCheckResult::abandoned); an exception from capabilities()
// passes through. Not thread-safe.
DriverCheckResult check_driver(vda5050::Driver& driver, const DriverCheckOptions& options = {});

// The table: one line per row, "VERDICT  step  expected  observed", then a summary.
void print_driver_check(std::ostream& out, const DriverCheckResult& result);

const char* verdict_name(DriverCheckRow::Verdict v);

}  // namespace mission_adapters::agent
