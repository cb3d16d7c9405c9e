// Shortest sequences the random sequence test found breaking an invariant of the
// vehicle core, one row each: the steps (as vehicle_core_sequence.hpp reads them),
// then what the state must show. Every invariant is checked after every step, and
// after the row's own checks the closing check runs (a cancel ends, a new order
// from where the robot stands is taken and driven).
#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "vehicle_core_harness.hpp"

namespace {

using namespace seqtest;

struct Row {
  const char* fault;
  // "order o1 1 2 B E" is update 1 of o1, its first node having sequence id 2. Nodes count in
  // twos, so in a path A B C the step "pass 1 4" reports C.
  std::vector<Step> steps;
  // Checks on the state after the steps, space separated: "ID=STATUS", "ID=ended"
  // (FINISHED or FAILED), "ID=-" (not listed), "driving=false", "paused=true",
  // "orderId=X", "error=TYPE" (an error of that type), "error=TYPE:VALUE" (one naming
  // VALUE; "error=:VALUE" of any type), "nodrive" (the last step gave no drive command),
  // "noresume" (nor a resume command).
  std::string expect;
  // The protocol version the harness is built with; rows whose rule differs between versions set
  // it.
  v::ProtocolVersion version = v::ProtocolVersion::V2_0;
  bool closing = true;  // false where the robot cannot end an action the row leaves running
};

// Returns an empty string if all items hold. It goes on after a failed item, so one run shows
// everything wrong with the state.
std::string check(Harness& h, const std::string& expect) {
  const v::State s = h.state();
  std::string failures;
  std::istringstream in(expect);
  for (std::string item; in >> item;) {
    // An item without "=" such as "nodrive" becomes the key as a whole, with an empty want.
    const auto eq = item.find('=');
    const std::string key = item.substr(0, eq);
    const std::string want = eq == std::string::npos ? "" : item.substr(eq + 1);
    bool ok = true;
    std::string got;
    if (key == "driving") {
      got = s.driving ? "true" : "false";
      ok = got == want;
    } else if (key == "paused") {
      // paused is optional in the state; absent counts as false.
      got = s.paused.value_or(false) ? "true" : "false";
      ok = got == want;
    } else if (key == "orderId") {
      // "orderId=" has an empty want and so demands that no order was taken.
      got = s.orderId;
      ok = got == want;
    } else if (key == "error") {
      const auto colon = want.find(':');
      const std::string type = want.substr(0, colon);
      // Turned round for errors: one match among those listed is enough, and an empty list fails.
      ok = false;
      for (const auto& e : s.errors) {
        got += " " + e.errorType;
        if (!type.empty() && e.errorType != type) continue;
        if (colon == std::string::npos) ok = true;
        // "error=driverError:stop()" asks for type driverError and the value "stop()" in one of
        // its references, whatever the reference's key. Without a colon, npos + 1 wraps to 0 and
        // substr() takes the whole text, which does no harm as ok is true by then.
        for (const auto& r : e.errorReferences)
          if (r.referenceValue == want.substr(colon + 1)) ok = true;
      }
    } else if (key == "nodrive" || key == "noresume") {
      const Kind kind = key == "nodrive" ? Kind::drive : Kind::resume;
      for (const Command& c : h.stepCommands())
        if (c.kind == kind) {
          ok = false;
          got = render(c);
        }
    } else {
      // Any other key is taken as an actionId. A misspelt "driving" would be looked up as an
      // action, give "-" and fail the row. An action not listed gives "-" too, which is what
      // "p1=-" asks for.
      const v::ActionState* a = vtest::action_state(s, key);
      got = a ? v::to_string(a->actionStatus) : "-";
      ok = want == "ended" ? (got == "FINISHED" || got == "FAILED") : got == want;
    }
    if (!ok) failures += "  " + item + " (got" + (got.empty() ? "" : " ") + got + ")\n";
  }
  return failures;
}

void run_rows(const std::vector<Row>& rows) {
  for (const Row& row : rows) {
    SCOPED_TRACE(row.fault);
    Harness h(row.version);
    h.run(row.steps, false);
    std::string trace;
    for (const std::string& t : h.trace) trace += "    " + t + "\n";
    // After a broken invariant the row's own checks would say little, so they are skipped; the
    // failure is not fatal and the next rows still run.
    if (h.violation) {
      ADD_FAILURE() << h.violation->invariant << ": " << h.violation->detail << "\n" << trace;
      continue;
    }
    // Has to come before finish(), whose cancel and new order would overwrite the state the row is
    // about.
    const std::string failures = check(h, row.expect);
    EXPECT_EQ(failures, "") << trace;
    if (!row.closing) continue;
    h.finish();
    // Built again so that the message also holds what finish() added to the trace.
    trace.clear();
    for (const std::string& t : h.trace) trace += "    " + t + "\n";
    // The streamed text is evaluated just on failure, so violation is not dereferenced when it is
    // empty.
    EXPECT_FALSE(h.violation) << h.violation->invariant << ": " << h.violation->detail << "\n" << trace;
  }
}

// Passing or arriving at a node means every node before it was passed: the actions
// of the edges left end, and those of nodes passed unreported do not wait for ever.
TEST(VehicleCoreRegression, NodesReportedLateSkippedOrOutOfOrder) {
  // In the first row "pass 1 4" is C, so both edges up to it are left: e1 was running, e2 had not
  // started, and both must end. The "pass 1 2" for B then comes too late to change that. With
  // "arrived 1" alone, n1 and e1 must end as well; left WAITING they would keep the base open, and
  // o2 of the last row would be refused.
  run_rows({
      {"C reported before B: the action of edge A-B ends",
       {"order o1 0 0 A -beep:e1 B -beep:e2 C D", "moving 1", "action 1 e1 RUNNING", "pass 1 4", "pass 1 2"},
       "e1=ended e2=ended"},
      {"B, arrived, a late C: the action of edge B-C ends",
       {"order o1 0 0 A B -beep:e2 C D", "moving 1", "pass 1 2", "action 1 e2 RUNNING", "arrived 1",
        "pass 1 4"},
       "e2=ended"},
      {"arrived with no node passed: the actions of the node and edge passed end",
       {"order o1 0 0 A B+beep:n1 -beep:e1 C", "moving 1", "arrived 1"},
       "n1=ended e1=ended"},
      {"arrived with no node passed: a new order is taken",
       {"order o1 0 0 A B+beep:n1 -beep:e1 C", "moving 1", "arrived 1", "order o2 0 0 C D"},
       "orderId=o2"},
  });
}

// 2.0 §6.12 Table 2: SOFT and HARD actions mean "Vehicle must not drive"; HARD also
// "must not be executed in parallel with other actions".
TEST(VehicleCoreRegression, SoftAndHardEdgeActionsDoNotRunWhileDriving) {
  // Most rows expect nothing of their own: the harness checks its invariants after each step, and
  // these paths bring it to the points where a blocking action meets a drive. "pass 1 2" puts the
  // robot on B, where the edge with s1 or h1 begins.
  run_rows({
      {"a SOFT action of the first edge", {"order o1 0 0 A -pick:s1/S B C"}, ""},
      {"a HARD action of the first edge", {"order o1 0 0 A -pick:h1/H B C"}, ""},
      {"a SOFT action of an edge entered at a node passed",
       {"order o1 0 0 A B -pick:s1/S C D", "moving 1", "pass 1 2"},
       ""},
      {"two HARD actions of one edge",
       {"order o1 0 0 A B -pick:h1/H -drop:h2/H C D", "moving 1", "pass 1 2"},
       ""},
      {"a first node with a HARD action: no motion command without an edge, driving stays false",
       {"order o1 0 0 A+pick:h1/H B"},
       "driving=false"},
  });
}

TEST(VehicleCoreRegression, PauseAndResumeLeaveStateAndRobotAgreeing) {
  // "throw pause" makes a pause() call fail. The failed call ends its own action with an error and
  // leaves the rest as it was: p2 failing does not lift the pause p1 brought about, so the order
  // after it gives no drive. A waiting pause needs a robot that stands, and "arrived 1" or "failed
  // 1" shows that as well as "standing 1" does.
  run_rows({
      {"pause() throws: the plan is not held while the state says paused: false",
       {"order o1 0 0 A B+pick:h1/H C", "moving 1", "throw pause", "instant startPause p1"},
       "p1=FAILED error=instantActionError:p1"},
      {"resume() throws: nothing is driven while the state says paused",
       {"instant startPause p1", "throw resume", "order o1 0 0 A B", "instant stopPause r1"},
       "r1=FAILED error=instantActionError:r1",
       v::ProtocolVersion::V2_1},
      {"pause() throws while the robot is paused already: it stays paused, nothing is driven",
       {"instant startPause p1", "throw pause", "instant startPause p2", "order o1 0 0 A B"},
       "paused=true nodrive"},
      {"a cancel while a pause waits, the robot arrives: the pause ends (it stands)",
       {"order o1 0 0 A B C", "moving 1", "instant startPause p1", "instant cancelOrder c1", "arrived 1"},
       "p1=FINISHED c1=FINISHED paused=true"},
      {"the drive fails while a pause waits for the robot to stand: the pause ends (it stands)",
       {"order o1 0 0 A B C", "moving 1", "instant startPause p1", "failed 1"},
       "p1=ended"},
  });
}

// A message that is stale or of an order that is over never moves the robot.
TEST(VehicleCoreRegression, AnUpdateOfACancelledOrderIsRefused) {
  // The state still names o1 after the cancel, and the updates fit by order id, a higher update id
  // and the node they start at, so the cancel itself must be what refuses them. In the second row
  // the cancel first waits for h1, which ends before the update for B at sequence id 2 arrives.
  run_rows({
      {"cancelled mid-edge, stood, then an update stitching at the last node",
       {"order o1 0 0 A B C", "moving 1", "instant cancelOrder c1", "standing 1", "order o1 1 0 A D"},
       "c1=FINISHED error=orderUpdateError:o1 nodrive"},
      {"cancelled while standing at a node with a running action",
       {"order o1 0 0 A B+pick:h1/H C", "moving 1", "arrived 1", "instant cancelOrder c1",
        "action 1 h1 FINISHED", "order o1 1 2 B E"},
       "c1=FINISHED error=orderUpdateError:o1 nodrive",
       v::ProtocolVersion::V2_1},
  });
}

// An instant action whose actionId is taken by an action of the order is refused
// with an error naming it; it is never dropped in silence.
TEST(VehicleCoreRegression, AnInstantActionWithATakenIdIsRefusedWithAnError) {
  // Actions of the order and instant actions share one set of ids, and an id stays taken after its
  // action has finished: the stopPause p1 is refused, so paused stays true. A refused message has
  // no effect beyond its error, and the action that owns the id keeps its status. For the order
  // with c1, "orderId=" shows that no part of it was taken.
  run_rows({
      {"cancelOrder",
       {"order o1 0 0 A B+pick:p1/H C", "moving 1", "instant cancelOrder p1"},
       "p1=WAITING error=:p1"},
      {"startPause",
       {"order o1 0 0 A B+pick:p1/H C", "moving 1", "instant startPause p1"},
       "p1=WAITING error=:p1"},
      {"stopPause", {"order o1 0 0 A -beep:e1 B C", "instant stopPause e1"}, "e1=WAITING error=:e1"},
      {"a stopPause with the id of an earlier startPause",
       {"instant startPause p1", "instant stopPause p1"},
       "p1=FINISHED paused=true error=instantActionError:p1"},
      {"a startPause with the id of an earlier stopPause",
       {"instant stopPause r1", "instant startPause r1"},
       "r1=FINISHED paused=false error=instantActionError:r1",
       v::ProtocolVersion::V2_1},
      {"the other way round: a new order with the id of an instant action under way",
       {"instant startCharging c1", "order o1 0 0 A B+beep:c1 C"},
       "c1=RUNNING orderId= error=orderError:c1",
       v::ProtocolVersion::V2_0,
       false},  // charging ends by a battery report, which the sequences do not make
      {"a cancelOrder with the id of a startPause that waits: the pause goes on",
       {"order o1 0 0 A B C", "moving 1", "instant startPause p1", "instant cancelOrder p1"},
       "p1=RUNNING error=instantActionError:p1"},
  });
}

TEST(VehicleCoreRegression, ActionStatesFollowTheirLife) {
  // Reports may overtake each other, so a status moves forward but not back: INITIALIZING after
  // RUNNING is dropped. In the second row p1 and r1 have finished and are listed until o1 is
  // accepted.
  run_rows({
      {"a late INITIALIZING after RUNNING does not set the action back",
       {"order o1 0 0 A B+beep:n1 C", "moving 1", "pass 1 2", "action 1 n1 RUNNING",
        "action 1 n1 INITIALIZING"},
       "n1=RUNNING"},
      {"2.0 §6.10.6: a new order ends the action states kept until then",
       {"instant startPause p1", "instant stopPause r1", "order o1 0 0 A B"},
       "p1=- r1=-"},
  });
}

// A command the driver did not take, or two pause/resume pairs in one message: the
// state follows what the robot was told and reported, never what was merely wished.
TEST(VehicleCoreRegression, CommandsThatThrowAndQueuedPausesLeaveStateAndRobotAgreeing) {
  // "throw" makes a call of that command fail. After "defer" the commands queue up: "cmd" moves
  // them on by a step and "flush" runs what is left. One "cmd" may bring pause() into the driver
  // and the next let it return, so a report can fall in between. A stop() that threw has not
  // stopped the robot, so c1 stays RUNNING, driving stays true and o2 is refused until "standing
  // 1" or a stop() that works. For pauses the order in which they were sent counts: a failure ends
  // its own action, not the hold of a later pause.
  run_rows({
      {"stop() throws: the run stays current, the cancel waits, a new order is refused",
       {"order o1 0 0 A B C", "moving 1", "throw stop", "instant cancelOrder c1", "order o2 0 0 A D"},
       "c1=RUNNING orderId=o1 driving=true error=driverError:stop() error=orderUpdateError:o2"},
      {"stop() throws: the robot's later reports count and the next order starts where it stands",
       {"order o1 0 0 A B C", "moving 1", "throw stop", "instant cancelOrder c1", "pass 1 2", "standing 1",
        "order o2 0 0 B D"},
       "orderId=o2"},
      {"stop() throws: a further cancelOrder calls stop() again",
       {"order o1 0 0 A B C", "moving 1", "throw stop", "instant cancelOrder c1", "instant cancelOrder c2",
        "standing 1"},
       "c1=FINISHED c2=FINISHED driving=false"},
      {"two pause/resume pairs in one message while driving: every startPause ends",
       {"order o1 0 0 A B C", "moving 1", "instants startPause:i1 stopPause:i2 startPause:i3 stopPause:i4",
        "arrived 1"},
       "i1=ended i2=FINISHED i3=ended i4=FINISHED paused=false"},
      {"the same, each command returning in a step of its own",
       {"order o1 0 0 A B C", "moving 1", "defer",
        "instants startPause:i1 stopPause:i2 startPause:i3 stopPause:i4", "cmd", "cmd", "cmd", "cmd",
        "standing 1", "cmd", "cmd", "cmd", "cmd", "cmd", "cmd", "flush", "moving 1", "arrived 1"},
       "i1=ended i2=FINISHED i3=ended i4=FINISHED paused=false"},
      {"[stopPause, startPause] while driving: the resume's completion does not set paused",
       {"order o1 0 0 A B C", "moving 1", "instants stopPause:r1 startPause:p2"},
       "r1=FINISHED p2=RUNNING paused=false driving=true"},
      {"[stopPause, startPause] while driving, then standing: paused",
       {"order o1 0 0 A B C", "moving 1", "instants stopPause:r1 startPause:p2", "standing 1"},
       "r1=FINISHED p2=FINISHED paused=true driving=false"},
      {"pause() throws: only its own startPause fails, the later one whose pause() reached the driver holds",
       {"order o1 0 0 A B+pick:h1/H C", "moving 1", "throw pause", "instants startPause:p1 startPause:p2"},
       "p1=FAILED p2=RUNNING error=instantActionError:p1"},
      {"pause() throws, the later pause holds: the robot stands paused and nothing is driven",
       {"order o1 0 0 A B+pick:h1/H C", "moving 1", "throw pause", "instants startPause:p1 startPause:p2",
        "standing 1"},
       "p1=FAILED p2=FINISHED paused=true nodrive"},
      {"stopAction() throws: an error names the action, which counts as running until the driver ends it",
       {"order o1 0 0 A -beep:e1 B", "moving 1", "action 1 e1 RUNNING", "throw stopAction", "arrived 1",
        "order o2 0 0 B C"},
       "e1=FINISHED error=actionError:e1 error=orderUpdateError:o2 orderId=o1"},
      {"stopAction() throws: once the driver ends the action a new order is taken",
       {"order o1 0 0 A -beep:e1 B", "moving 1", "action 1 e1 RUNNING", "throw stopAction", "arrived 1",
        "action 1 e1 FAILED", "order o2 0 0 B C"},
       "orderId=o2"},
      {"a moving while the cancel's stop() is still queued: the robot drives until it stands",
       {"order o1 0 0 A N1 N2+drop:a1/S N3 | N4 N5", "defer", "instant cancelOrder c2", "moving 1"},
       "driving=true c2=RUNNING"},
      {"pause() and resume() of one message both throw: nothing holds the plan",
       {"throw pause", "throw resume", "instants startPause:p1 stopPause:r1", "order o1 0 0 A B"},
       "orderId=o1 paused=false"},
      {"a resume() that throws while the robot stands for the pause it would end: paused",
       {"order o1 0 0 A B | -beep:a1 C", "instant startPause ps1", "throw resume", "defer",
        "instant stopPause rs2", "cmd", "standing 1", "flush"},
       "ps1=FINISHED rs2=FAILED paused=true"},
      {"a moving after a pause that came behind a queued resume is a late one",
       {"order o1 0 0 A B C", "defer", "instants startPause:ps1 stopPause:rs2", "instant startPause ps3",
        "standing 1", "moving 1", "flush"},
       "ps3=FINISHED paused=true driving=false"},
      {"startAction() and then its stopAction() throw: the action the driver never ran does not hold the "
       "cancel",
       {"order o1 0 0 A B -drop:a1 C D+pick:a2/H", "throw startAction", "defer", "pass 1 2",
        "throw stopAction", "arrived 1", "flush", "instant cancelOrder c1", "action 1 a2 FINISHED"},
       "a1=ended c1=FINISHED"},
      {"a standing while a pause() that then throws was inside the driver: not paused",
       {"order o1 0 0 A B C", "throw pause", "defer", "instant startPause p1", "cmd", "standing 1", "cmd",
        "flush"},
       "paused=false error=instantActionError:p1"},
      {"a late duplicate moving while paused is ignored: never paused and driving",
       {"order o1 0 0 A B C", "moving 1", "instant startPause p1", "standing 1", "moving 1"},
       "p1=FINISHED paused=true driving=false"},
      {"a resume taken ends the hold of the pauses before it: a later pause() that throws leaves none",
       {"order o1 0 0 A N1 N2", "instant startPause ps1", "throw pause", "defer", "instant stopPause rs2",
        "instant startPause ps3", "standing 1", "flush"},
       "ps1=FINISHED rs2=FINISHED paused=false error=instantActionError:ps3",
       v::ProtocolVersion::V2_1},
      {"the same, the later pause's call armed to throw after the robot stood",
       {"order o2 0 0 A N4 N5+waitForTrigger:a2/S", "instant startPause ps4", "defer",
        "instant stopPause rs5", "instant startPause ps6", "standing 1", "throw pause", "flush"},
       "rs5=FINISHED paused=false error=instantActionError:ps6"},
      {"stop() throws while paused: a stopPause during the cancel sends no resume(), fails, paused stays",
       {"order o1 0 0 A B C", "moving 1", "instant startPause p1", "standing 1", "throw stop",
        "instant cancelOrder c1", "instant stopPause r1"},
       "p1=FINISHED c1=RUNNING r1=FAILED paused=true noresume"},
      {"the same while the pause waits for the robot to stand: it ends once the robot stands",
       {"order o1 0 0 A B C", "moving 1", "instant startPause p1", "throw stop", "instant cancelOrder c1",
        "instant stopPause r1", "standing 1"},
       "p1=FINISHED c1=FINISHED r1=FAILED paused=true"},
      {"stop() throws with no pause: a stopPause has nothing to resume and sends no resume()",
       {"order o1 0 0 A B C", "moving 1", "throw stop", "instant cancelOrder c1", "instant stopPause r1"},
       "c1=RUNNING r1=FINISHED paused=false noresume"},
      {"a resume() that throws after a moving took the pause as over: the robot held stands paused",
       {"order o2 0 0 A N9 | -beep:a10/S N10+beep:a11/H", "defer", "instant startPause ps3", "standing 1",
        "throw resume", "instants stopPause:rs4 initPosition:x5", "moving 1", "flush", "standing 1"},
       "ps3=FINISHED rs4=FAILED paused=true driving=false error=instantActionError:rs4",
       v::ProtocolVersion::V2_1},
  });
}

// The safety net: an unconfirmed drive or stop shows as a FATAL driverTimeoutError
// until the robot confirms it, whatever happens to the other commands meanwhile.
TEST(VehicleCoreRegression, AnOverdueConfirmationStaysShownUntilItComes) {
  // Both cancels wait on a stop() of the same run, so their timeouts would read alike. When the
  // call for cx6 throws, its driverError is added, but the timeout belonging to cx2 must not be
  // cleared with it: the robot has still not confirmed that stop, and both cancels stay RUNNING.
  run_rows({
      {"two stop()s of one run overdue with the same error, the second throws: the first's error stays",
       {"order o1 0 0 A N1 N2+beep:a1+waitForTrigger:a2/S -beep:a3 N3", "instant cancelOrder cx2",
        "throw stop", "defer", "instants factsheetRequest:x5 cancelOrder:cx6 stopPause:rs7", "cmd", "time",
        "cmd", "time"},
       "cx2=RUNNING cx6=RUNNING error=driverTimeoutError:stop() error=driverError:stop()",
       v::ProtocolVersion::V2_1},
  });
}

}  // namespace

// 3.0: SINGLE lets the robot drive on while the queue behind it waits.
TEST(VehicleCoreRegression, ANodeActionQueuedBehindASingleWaitsWhileTheRobotDrivesOn) {
  // a2 is due once a1 has failed, but "defer" holds its start back from the driver. N1 is then
  // reported itself, so a4 is due and queues behind a2. The robot going on to N2 neither starts a4
  // beside a2 nor ends it, hence WAITING.
  run_rows({
      {"a SINGLE edge action whose start the driver has not seen yet: the node's SINGLE behind it waits",
       {"order o1 0 0 A -beep:a1/S -pick:a2/1 N1+beep:a3+waitForTrigger:a4/1 N2 N3", "action 1 a1 FAILED",
        "defer", "pass 1 2", "pass 1 4"},
       "a1=FAILED a4=WAITING",
       v::ProtocolVersion::V3_0},
  });
}

// 3.0: a failed drive keeps the order, but not one a cancel is ending already.
TEST(VehicleCoreRegression, ADriveFailingWhileACancelEndsTheOrderEndsIt) {
  // The failed drive shows that the robot no longer moves, which is what the cancel was waiting
  // for, so cx3 ends without a "standing 1". The drive's own error is still reported, and the
  // closing check then needs a new order to be taken.
  run_rows({
      {"a drive failing after cancelOrders, before the robot confirmed the stop: the cancel ends",
       {"order o2 0 0 A N6 N7 N8", "instants cancelOrder:cx3 cancelOrder:cx4 stateRequest:x5 cancelOrder:cx6",
        "failed 1"},
       "cx3=FINISHED driving=false error=NODE_UNREACHABLE",
       v::ProtocolVersion::V3_0},
  });
}
