// The manager's whole transition table: every reachable state times every
// operation, checking the state, the waiting queue and the current mission after.

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <memory>
#include <string>

#include "mission_adapters/mission_manager.hpp"

namespace {

using mission_adapters::Mission;
using mission_adapters::MissionList;
using mission_adapters::MissionManager;
using mission_adapters::MissionPtr;
using mission_adapters::MissionState;

// Missions named by a letter: A and B come from the set-up, X and Y from a submit.
struct Missions {
  // All four are default-constructed, so nothing in their content need tell them apart. Identity
  // does: each letter stands for one object's address, and a test has to submit these very
  // pointers.
  MissionPtr a = std::make_shared<Mission>();
  MissionPtr b = std::make_shared<Mission>();
  MissionPtr x = std::make_shared<Mission>();
  MissionPtr y = std::make_shared<Mission>();

  // Turns a pointer into the letter used in the table. "?" marks a mission that is none of the
  // four; no row expects it, so a stray object fails the comparison instead of passing for a known
  // one.
  std::string name(const MissionPtr& m) const {
    // Null gets its own sign, because none of the four members is null and an absent mission would
    // otherwise read "?".
    if (!m) return "-";
    if (m == a) return "A";
    if (m == b) return "B";
    if (m == x) return "X";
    if (m == y) return "Y";
    return "?";
  }
  // Joins the letters from front to back, so order counts: A before B gives "AB", and an empty
  // list gives "". A null entry would add "-", so two nulls kept in the queue would read "--" and
  // fail against the "" in the submit{null,null} rows.
  std::string names(const MissionList& list) const {
    std::string out;
    for (const auto& m : list) out += name(m);
    return out;
  }
};

// The starting points of the table, finer than MissionState: one state appears more than once
// where the missions held differ. The values are also indexes into the strings in name(Setup), so
// both lists have to keep the same order.
enum class Setup {
  IDLE,
  QUEUED,
  RUNNING,
  // A is still current here, so resume leads back to RUNNING.
  PAUSED_RUNNING,
  // Nothing is current here, so resume leads back to QUEUED. This and the set-up above share the
  // state PAUSED and differ only in the missions held.
  PAUSED_QUEUED,
  FAILED,
  CANCELLED,
  EMERGENCY,
  CLEAR_EMERGENCY,
  // A new set-up needs a string in name(Setup), a case in arrange, eleven rows in the table and a
  // larger first factor in the coverage check at the end.
  CLEAR_EMERGENCY_WAITING
};
// The operations applied once to each set-up. As with Setup, the values index the strings in
// name(Op), so the order here and there must match.
enum class Op {
  SUBMIT,
  SUBMIT_EMPTY,
  SUBMIT_NULLS,
  NEXT,
  NAV_DONE,
  NAV_FAILED,
  PAUSE,
  RESUME,
  CANCEL,
  EMERGENCY,
  CLEAR_EMERGENCY
};

const char* name(Setup s) {
  // Entry n belongs to enumerator n. Setup::FAILED has the value 5 and so picks the sixth string,
  // "FAILED". Swapping two entries would leave the checks as they are but put the wrong label on a
  // failing row.
  static const char* const names[] = {"IDLE",
                                      "QUEUED",
                                      "RUNNING",
                                      "PAUSED(running)",
                                      "PAUSED(queued)",
                                      "FAILED",
                                      "CANCELLED",
                                      "EMERGENCY(waiting)",
                                      "CLEAR_EMERGENCY",
                                      "CLEAR_EMERGENCY(waiting)"};
  return names[static_cast<int>(s)];
}
const char* name(Op o) {
  // Laid out in enumerator order, three to a line: Op::PAUSE has the value 6 and so picks "pause",
  // the first entry of the third line.
  static const char* const names[] = {"submit{X,Y}", "submit{}",         "submit{null,null}",
                                      "nextMission", "onNavigationDone", "onNavigationFailed",
                                      "pause",       "resume",           "cancel",
                                      "emergency",   "clearEmergency"};
  return names[static_cast<int>(o)];
}

// Puts mgr into the named state. Set-ups with missions use A (current) and B, or
// A and B both waiting.
void arrange(MissionManager& mgr, Setup setup, const Missions& m) {
  // Each case uses only the manager's public operations and counts on a newly built manager, which
  // is why IDLE needs no call at all.
  switch (setup) {
    case Setup::IDLE: break;
    case Setup::QUEUED: mgr.submit({m.a, m.b}); break;
    case Setup::RUNNING:
      mgr.submit({m.a, m.b});
      // Takes A off the queue and makes it current, which leaves B as the only one waiting.
      mgr.nextMission();
      break;
    case Setup::PAUSED_RUNNING:
      mgr.submit({m.a, m.b});
      mgr.nextMission();
      // Pausing after nextMission keeps A current. The next case pauses without that call, so both
      // missions are still waiting.
      mgr.pause();
      break;
    case Setup::PAUSED_QUEUED:
      mgr.submit({m.a, m.b});
      mgr.pause();
      break;
    case Setup::FAILED:
      mgr.submit({m.a, m.b});
      mgr.nextMission();
      // The failure report drops B as well as A, so the set-up ends with no missions although two
      // were submitted.
      mgr.onNavigationFailed();
      break;
    case Setup::CANCELLED:
      // One mission is enough, since cancel empties the manager anyway.
      mgr.submit({m.a});
      mgr.cancel();
      break;
    case Setup::EMERGENCY:
      // The emergency has to come before the submit. It drops whatever is held, as the QUEUED +
      // emergency row shows, so the other order would leave nothing waiting.
      mgr.emergency();
      mgr.submit({m.a, m.b});
      break;
    case Setup::CLEAR_EMERGENCY:
      // clearEmergency has an effect only during an emergency: called on an idle manager it leaves
      // IDLE, as the table's IDLE row shows.
      mgr.emergency();
      mgr.clearEmergency();
      break;
    case Setup::CLEAR_EMERGENCY_WAITING:
      mgr.emergency();
      // The submit has to fall between the two calls. Before emergency the missions would be
      // dropped, and after clearEmergency the submit would move the state on to QUEUED.
      mgr.submit({m.a, m.b});
      mgr.clearEmergency();
      break;
  }
}

// Applies one operation and hands back what nextMission returned. The other operations fall
// through to the null at the end, which the table shows as "-".
MissionPtr act(MissionManager& mgr, Op op, const Missions& m) {
  switch (op) {
    case Op::SUBMIT: mgr.submit({m.x, m.y}); break;
    case Op::SUBMIT_EMPTY: mgr.submit({}); break;
    // A list of two entries that holds no mission. The table expects the same outcome as for the
    // empty list in each set-up, so nulls must not count as work.
    case Op::SUBMIT_NULLS: mgr.submit({nullptr, nullptr}); break;
    case Op::NEXT: return mgr.nextMission();
    case Op::NAV_DONE: mgr.onNavigationDone(); break;
    case Op::NAV_FAILED: mgr.onNavigationFailed(); break;
    case Op::PAUSE: mgr.pause(); break;
    case Op::RESUME: mgr.resume(); break;
    case Op::CANCEL: mgr.cancel(); break;
    case Op::EMERGENCY: mgr.emergency(); break;
    case Op::CLEAR_EMERGENCY: mgr.clearEmergency(); break;
  }
  return nullptr;
}

// One cell of the table: a set-up, an operation and the outcome expected. Missions are written as
// letters because the objects are made anew for each row and have no fixed address to list.
struct Row {
  Setup setup;
  Op op;
  // With a hold in force this may stay put while the missions change: submit{X,Y} in EMERGENCY
  // leaves EMERGENCY here but puts "XY" in the queue.
  MissionState state;    // after the operation
  const char* current;   // current mission after, "-" for none
  const char* queue;     // waiting missions after, front first
  // Kept apart from current because the two can differ: nextMission while RUNNING hands out A
  // again, but while PAUSED it returns null although A is still current.
  const char* returned;  // what nextMission returned ("-" for null and for other operations)
};

using S = MissionState;
// clang-format off
const Row kTable[] = {
  // IDLE: nothing current, nothing waiting.
  {Setup::IDLE, Op::SUBMIT,          S::QUEUED,    "-", "XY", "-"},
  {Setup::IDLE, Op::SUBMIT_EMPTY,    S::IDLE,      "-", "",   "-"},
  {Setup::IDLE, Op::SUBMIT_NULLS,    S::IDLE,      "-", "",   "-"},
  {Setup::IDLE, Op::NEXT,            S::IDLE,      "-", "",   "-"},
  {Setup::IDLE, Op::NAV_DONE,        S::IDLE,      "-", "",   "-"},
  {Setup::IDLE, Op::NAV_FAILED,      S::FAILED,    "-", "",   "-"},
  {Setup::IDLE, Op::PAUSE,           S::PAUSED,    "-", "",   "-"},
  {Setup::IDLE, Op::RESUME,          S::IDLE,      "-", "",   "-"},
  {Setup::IDLE, Op::CANCEL,          S::CANCELLED, "-", "",   "-"},
  {Setup::IDLE, Op::EMERGENCY,       S::EMERGENCY, "-", "",   "-"},
  {Setup::IDLE, Op::CLEAR_EMERGENCY, S::IDLE,      "-", "",   "-"},
  // QUEUED: A and B waiting.
  {Setup::QUEUED, Op::SUBMIT,          S::QUEUED,    "-", "XY", "-"},
  {Setup::QUEUED, Op::SUBMIT_EMPTY,    S::IDLE,      "-", "",   "-"},  // nothing left to run
  {Setup::QUEUED, Op::SUBMIT_NULLS,    S::IDLE,      "-", "",   "-"},
  {Setup::QUEUED, Op::NEXT,            S::RUNNING,   "A", "B",  "A"},
  {Setup::QUEUED, Op::NAV_DONE,        S::QUEUED,    "-", "AB", "-"},
  {Setup::QUEUED, Op::NAV_FAILED,      S::FAILED,    "-", "",   "-"},
  {Setup::QUEUED, Op::PAUSE,           S::PAUSED,    "-", "AB", "-"},
  {Setup::QUEUED, Op::RESUME,          S::QUEUED,    "-", "AB", "-"},
  {Setup::QUEUED, Op::CANCEL,          S::CANCELLED, "-", "",   "-"},
  {Setup::QUEUED, Op::EMERGENCY,       S::EMERGENCY, "-", "",   "-"},
  {Setup::QUEUED, Op::CLEAR_EMERGENCY, S::QUEUED,    "-", "AB", "-"},
  // RUNNING: A current, B waiting.
  {Setup::RUNNING, Op::SUBMIT,          S::RUNNING,   "A", "XY", "-"},
  {Setup::RUNNING, Op::SUBMIT_EMPTY,    S::RUNNING,   "A", "",   "-"},
  {Setup::RUNNING, Op::SUBMIT_NULLS,    S::RUNNING,   "A", "",   "-"},
  {Setup::RUNNING, Op::NEXT,            S::RUNNING,   "A", "B",  "A"},
  {Setup::RUNNING, Op::NAV_DONE,        S::QUEUED,    "-", "B",  "-"},
  {Setup::RUNNING, Op::NAV_FAILED,      S::FAILED,    "-", "",   "-"},
  {Setup::RUNNING, Op::PAUSE,           S::PAUSED,    "A", "B",  "-"},
  {Setup::RUNNING, Op::RESUME,          S::RUNNING,   "A", "B",  "-"},
  {Setup::RUNNING, Op::CANCEL,          S::CANCELLED, "-", "",   "-"},
  {Setup::RUNNING, Op::EMERGENCY,       S::EMERGENCY, "-", "",   "-"},
  {Setup::RUNNING, Op::CLEAR_EMERGENCY, S::RUNNING,   "A", "B",  "-"},
  // PAUSED while A was running, B waiting. Navigation reports drop missions but keep PAUSED.
  {Setup::PAUSED_RUNNING, Op::SUBMIT,          S::PAUSED,    "A", "XY", "-"},
  {Setup::PAUSED_RUNNING, Op::SUBMIT_EMPTY,    S::PAUSED,    "A", "",   "-"},
  {Setup::PAUSED_RUNNING, Op::SUBMIT_NULLS,    S::PAUSED,    "A", "",   "-"},
  {Setup::PAUSED_RUNNING, Op::NEXT,            S::PAUSED,    "A", "B",  "-"},
  {Setup::PAUSED_RUNNING, Op::NAV_DONE,        S::PAUSED,    "-", "B",  "-"},
  {Setup::PAUSED_RUNNING, Op::NAV_FAILED,      S::PAUSED,    "-", "",   "-"},
  {Setup::PAUSED_RUNNING, Op::PAUSE,           S::PAUSED,    "A", "B",  "-"},
  {Setup::PAUSED_RUNNING, Op::RESUME,          S::RUNNING,   "A", "B",  "-"},
  {Setup::PAUSED_RUNNING, Op::CANCEL,          S::CANCELLED, "-", "",   "-"},
  {Setup::PAUSED_RUNNING, Op::EMERGENCY,       S::EMERGENCY, "-", "",   "-"},
  {Setup::PAUSED_RUNNING, Op::CLEAR_EMERGENCY, S::PAUSED,    "A", "B",  "-"},
  // PAUSED with A and B waiting, nothing current.
  {Setup::PAUSED_QUEUED, Op::SUBMIT,          S::PAUSED,    "-", "XY", "-"},
  {Setup::PAUSED_QUEUED, Op::SUBMIT_EMPTY,    S::PAUSED,    "-", "",   "-"},
  {Setup::PAUSED_QUEUED, Op::SUBMIT_NULLS,    S::PAUSED,    "-", "",   "-"},
  {Setup::PAUSED_QUEUED, Op::NEXT,            S::PAUSED,    "-", "AB", "-"},
  {Setup::PAUSED_QUEUED, Op::NAV_DONE,        S::PAUSED,    "-", "AB", "-"},
  {Setup::PAUSED_QUEUED, Op::NAV_FAILED,      S::PAUSED,    "-", "",   "-"},
  {Setup::PAUSED_QUEUED, Op::PAUSE,           S::PAUSED,    "-", "AB", "-"},
  {Setup::PAUSED_QUEUED, Op::RESUME,          S::QUEUED,    "-", "AB", "-"},
  {Setup::PAUSED_QUEUED, Op::CANCEL,          S::CANCELLED, "-", "",   "-"},
  {Setup::PAUSED_QUEUED, Op::EMERGENCY,       S::EMERGENCY, "-", "",   "-"},
  {Setup::PAUSED_QUEUED, Op::CLEAR_EMERGENCY, S::PAUSED,    "-", "AB", "-"},
  // FAILED: everything dropped.
  {Setup::FAILED, Op::SUBMIT,          S::QUEUED,    "-", "XY", "-"},
  {Setup::FAILED, Op::SUBMIT_EMPTY,    S::FAILED,    "-", "",   "-"},
  {Setup::FAILED, Op::SUBMIT_NULLS,    S::FAILED,    "-", "",   "-"},
  {Setup::FAILED, Op::NEXT,            S::FAILED,    "-", "",   "-"},
  {Setup::FAILED, Op::NAV_DONE,        S::IDLE,      "-", "",   "-"},
  {Setup::FAILED, Op::NAV_FAILED,      S::FAILED,    "-", "",   "-"},
  {Setup::FAILED, Op::PAUSE,           S::PAUSED,    "-", "",   "-"},  // holds against a later submit
  {Setup::FAILED, Op::RESUME,          S::FAILED,    "-", "",   "-"},
  {Setup::FAILED, Op::CANCEL,          S::CANCELLED, "-", "",   "-"},
  {Setup::FAILED, Op::EMERGENCY,       S::EMERGENCY, "-", "",   "-"},
  {Setup::FAILED, Op::CLEAR_EMERGENCY, S::FAILED,    "-", "",   "-"},
  // CANCELLED: everything dropped.
  {Setup::CANCELLED, Op::SUBMIT,          S::QUEUED,    "-", "XY", "-"},
  {Setup::CANCELLED, Op::SUBMIT_EMPTY,    S::CANCELLED, "-", "",   "-"},
  {Setup::CANCELLED, Op::SUBMIT_NULLS,    S::CANCELLED, "-", "",   "-"},
  {Setup::CANCELLED, Op::NEXT,            S::CANCELLED, "-", "",   "-"},
  {Setup::CANCELLED, Op::NAV_DONE,        S::IDLE,      "-", "",   "-"},
  {Setup::CANCELLED, Op::NAV_FAILED,      S::FAILED,    "-", "",   "-"},
  {Setup::CANCELLED, Op::PAUSE,           S::PAUSED,    "-", "",   "-"},
  {Setup::CANCELLED, Op::RESUME,          S::CANCELLED, "-", "",   "-"},
  {Setup::CANCELLED, Op::CANCEL,          S::CANCELLED, "-", "",   "-"},
  {Setup::CANCELLED, Op::EMERGENCY,       S::EMERGENCY, "-", "",   "-"},
  {Setup::CANCELLED, Op::CLEAR_EMERGENCY, S::CANCELLED, "-", "",   "-"},
  // EMERGENCY with A and B submitted afterwards, waiting. Only clearEmergency lifts it.
  {Setup::EMERGENCY, Op::SUBMIT,          S::EMERGENCY,       "-", "XY", "-"},
  {Setup::EMERGENCY, Op::SUBMIT_EMPTY,    S::EMERGENCY,       "-", "",   "-"},
  {Setup::EMERGENCY, Op::SUBMIT_NULLS,    S::EMERGENCY,       "-", "",   "-"},
  {Setup::EMERGENCY, Op::NEXT,            S::EMERGENCY,       "-", "AB", "-"},
  {Setup::EMERGENCY, Op::NAV_DONE,        S::EMERGENCY,       "-", "AB", "-"},
  {Setup::EMERGENCY, Op::NAV_FAILED,      S::EMERGENCY,       "-", "",   "-"},
  {Setup::EMERGENCY, Op::PAUSE,           S::EMERGENCY,       "-", "AB", "-"},
  {Setup::EMERGENCY, Op::RESUME,          S::EMERGENCY,       "-", "AB", "-"},
  {Setup::EMERGENCY, Op::CANCEL,          S::EMERGENCY,       "-", "",   "-"},
  {Setup::EMERGENCY, Op::EMERGENCY,       S::EMERGENCY,       "-", "",   "-"},
  {Setup::EMERGENCY, Op::CLEAR_EMERGENCY, S::CLEAR_EMERGENCY, "-", "AB", "-"},
  // CLEAR_EMERGENCY: nothing waiting.
  {Setup::CLEAR_EMERGENCY, Op::SUBMIT,          S::QUEUED,          "-", "XY", "-"},
  {Setup::CLEAR_EMERGENCY, Op::SUBMIT_EMPTY,    S::CLEAR_EMERGENCY, "-", "",   "-"},
  {Setup::CLEAR_EMERGENCY, Op::SUBMIT_NULLS,    S::CLEAR_EMERGENCY, "-", "",   "-"},
  {Setup::CLEAR_EMERGENCY, Op::NEXT,            S::CLEAR_EMERGENCY, "-", "",   "-"},
  {Setup::CLEAR_EMERGENCY, Op::NAV_DONE,        S::CLEAR_EMERGENCY, "-", "",   "-"},  // a hold too
  {Setup::CLEAR_EMERGENCY, Op::NAV_FAILED,      S::CLEAR_EMERGENCY, "-", "",   "-"},
  {Setup::CLEAR_EMERGENCY, Op::PAUSE,           S::PAUSED,          "-", "",   "-"},
  {Setup::CLEAR_EMERGENCY, Op::RESUME,          S::CLEAR_EMERGENCY, "-", "",   "-"},
  {Setup::CLEAR_EMERGENCY, Op::CANCEL,          S::CANCELLED,       "-", "",   "-"},
  {Setup::CLEAR_EMERGENCY, Op::EMERGENCY,       S::EMERGENCY,       "-", "",   "-"},
  {Setup::CLEAR_EMERGENCY, Op::CLEAR_EMERGENCY, S::CLEAR_EMERGENCY, "-", "",   "-"},
  // CLEAR_EMERGENCY with A and B submitted during the emergency, waiting: still a
  // hold, so only a new submit or a pause and resume lead to work.
  {Setup::CLEAR_EMERGENCY_WAITING, Op::SUBMIT,          S::QUEUED,          "-", "XY", "-"},
  {Setup::CLEAR_EMERGENCY_WAITING, Op::SUBMIT_EMPTY,    S::CLEAR_EMERGENCY, "-", "",   "-"},
  {Setup::CLEAR_EMERGENCY_WAITING, Op::SUBMIT_NULLS,    S::CLEAR_EMERGENCY, "-", "",   "-"},
  {Setup::CLEAR_EMERGENCY_WAITING, Op::NEXT,            S::CLEAR_EMERGENCY, "-", "AB", "-"},
  {Setup::CLEAR_EMERGENCY_WAITING, Op::NAV_DONE,        S::CLEAR_EMERGENCY, "-", "AB", "-"},
  {Setup::CLEAR_EMERGENCY_WAITING, Op::NAV_FAILED,      S::CLEAR_EMERGENCY, "-", "",   "-"},
  {Setup::CLEAR_EMERGENCY_WAITING, Op::PAUSE,           S::PAUSED,          "-", "AB", "-"},
  {Setup::CLEAR_EMERGENCY_WAITING, Op::RESUME,          S::CLEAR_EMERGENCY, "-", "AB", "-"},
  {Setup::CLEAR_EMERGENCY_WAITING, Op::CANCEL,          S::CANCELLED,       "-", "",   "-"},
  {Setup::CLEAR_EMERGENCY_WAITING, Op::EMERGENCY,       S::EMERGENCY,       "-", "",   "-"},
  {Setup::CLEAR_EMERGENCY_WAITING, Op::CLEAR_EMERGENCY, S::CLEAR_EMERGENCY, "-", "AB", "-"},
};
// clang-format on

TEST(MissionManagerTransitions, EveryStateTimesEveryOperation) {
  // Counts the rows for each pair of set-up and operation, for the coverage checks after the loop.
  std::map<std::pair<int, int>, int> seen;
  for (const Row& row : kTable) {
    // Adds a label such as "RUNNING + pause" to a failure inside the loop, which would otherwise
    // not say which row it came from. The std::string is needed because two character pointers
    // cannot be joined with +.
    SCOPED_TRACE(std::string(name(row.setup)) + " + " + name(row.op));
    ++seen[{static_cast<int>(row.setup), static_cast<int>(row.op)}];

    // New missions and a new manager for each row, so no row depends on an earlier one and rows
    // can be moved or added freely.
    Missions m;
    MissionManager mgr;
    arrange(mgr, row.setup, m);
    const MissionPtr returned = act(mgr, row.op, m);
    // Taken once, after the operation, so that the state, current mission and queue compared below
    // belong together.
    const MissionManager::Snapshot after = mgr.snapshot();

    // Compares the names of the states, so a failure prints words. The std::string on one side
    // makes this a comparison of text, not of addresses.
    EXPECT_EQ(mission_adapters::to_string(after.state), std::string(mission_adapters::to_string(row.state)));
    EXPECT_EQ(m.name(after.current_mission), row.current);
    EXPECT_EQ(m.names(after.queue), row.queue);
    EXPECT_EQ(m.name(returned), row.returned);
    // A rule that holds in each row and so has no column: hasMission is true exactly when
    // something is current or waiting, whatever the state. PAUSED with "AB" waiting gives true,
    // and an idle manager gives false.
    EXPECT_EQ(mgr.hasMission(), after.current_mission != nullptr || !after.queue.empty());
  }
  // The table must cover every cell exactly once.
  EXPECT_EQ(seen.size(), 10u * 11u);
  // Needed beside the size check, which counts distinct cells only: 110 different rows plus one
  // repeated row still give a size of 110, but that cell's count is 2.
  for (const auto& cell : seen) EXPECT_EQ(cell.second, 1) << "duplicate row";
}

}  // namespace
