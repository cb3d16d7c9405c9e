// The hosted vehicle on a fake clock: it starts no thread; tables of
// handle_message/handle_timeout (an order driven to its end, a pause, a cancel, a
// confirmation overdue); and the agent sessions in sessions/ replayed against
// mission-agent --stdio with the same messages, timestamps masked.
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "mission_adapters/detail/json_syntax.hpp"
#include "mission_adapters/vda5050/host/hosted_vehicle.hpp"
#include "mission_adapters/vda5050/simulated_driver.hpp"

namespace {

namespace v = mission_adapters::vda5050;
using v::Json;
using v::Topic;
using TimePoint = v::HostedVehicle::TimePoint;
using std::chrono::milliseconds;

// An hour past the clock's epoch, so no time used in these tests equals a default-constructed
// TimePoint.
const TimePoint kStart = TimePoint{} + std::chrono::hours(1);

// Linux lists one entry per thread of the process in /proc/self/task; the names starting with a
// dot are not threads. The count is 0 when the directory cannot be opened, so a caller has to
// check for more than 0 before it compares two counts.
std::size_t thread_count() {
  std::size_t n = 0;
  if (DIR* d = opendir("/proc/self/task")) {
    while (const dirent* e = readdir(d))
      if (e->d_name[0] != '.') ++n;
    closedir(d);
  }
  return n;
}

// The replay passes the same manufacturer and serial number to mission-agent on its command line,
// so a change here has to be made there too. The 30 s stateInterval is longer than the table cases
// run (at most 6.5 s), so no periodic state repeats the one before it there.
v::VehicleConfig agent_config(v::ProtocolVersion version) {
  v::VehicleConfig c;  // as mission-agent configures it by default
  c.manufacturer = "acme";
  c.serialNumber = "ci-1";
  c.protocol = version;
  c.stateInterval = milliseconds(30000);
  c.confirmationTimeout = milliseconds(5000);
  c.maxMessageLength = 1048576;
  return c;
}

// The default braking time of 50 ms lies well inside agent_config's 5000 ms confirmation timeout;
// a case that wants a late confirmation lowers the timeout below it instead.
v::SimulatedTiming timing(long edge_ms, long action_ms, long braking_ms = 50) {
  v::SimulatedTiming t;
  t.edge = milliseconds(edge_ms);
  t.action = milliseconds(action_ms);
  t.braking = milliseconds(braking_ms);
  return t;
}

// One hosted vehicle and its fake clock; the messages it sent, as JSON lines.
struct Host {
  v::HostedVehicle vehicle;
  // Starts at the instant the vehicle is constructed with and only moves forward: the places that
  // set it take the maximum of the old and the new time.
  TimePoint now = kStart;
  std::vector<Json> out;           // {"topic": ..., "payload": ...}
  std::vector<TimePoint> sent_at;  // when each of `out` was sent, on the fake clock

  Host(v::VehicleConfig config, v::SimulatedTiming t)
      : vehicle(std::move(config), t, v::SimulatedDriver::default_capabilities(), kStart) {}

  // Has to run after a call into the vehicle and before `now` moves on, or the messages get the
  // wrong instant. `out` and `sent_at` grow together, so index i means the same message in both;
  // collapsed_states relies on that.
  void collect() {
    for (v::OutboundMessage& m : vehicle.take_outgoing()) {
      out.push_back(Json{{"topic", v::topic_name(m.topic)}, {"payload", Json::parse(m.payload)}});
      sent_at.push_back(now);
    }
  }
  // Takes no time on the fake clock: what the vehicle sends in answer is stamped with the instant
  // the message came in.
  void message(Topic t, const std::string& payload) {
    vehicle.handle_message(t, payload, now);
    collect();
  }
  // Fires every deadline up to `until`, at its own instant.
  void run_until(TimePoint until) {
    // The deadline is asked for anew after every call, because handling one may set the next. One
    // that falls exactly on `until` is still fired; the loop ends at the first later one, or when
    // there is none.
    while (const auto at = vehicle.poll_timeout()) {
      if (*at > until) break;
      // A deadline that already lies in the past is handled at the present time, so the clock does
      // not run backwards.
      now = std::max(now, *at);
      vehicle.handle_timeout(now);
      collect();
    }
    // The vehicle is told the time `until` even if no deadline falls there, so the next input
    // meets a vehicle that has been brought up to that instant.
    now = std::max(now, until);
    vehicle.handle_timeout(now);
    collect();
  }
  void run_for(milliseconds d) { run_until(now + d); }
  // Fires deadlines until `pred` holds for the last state; false after `limit`.
  bool run_until_state(const std::function<bool(const Json&)>& pred,
                       milliseconds limit = milliseconds(20000)) {
    // Fixed once at the start, so the limit covers the whole wait and not the gap between two
    // deadlines.
    const TimePoint end = now + limit;
    while (true) {
      // Checked before any time passes: a predicate that already holds returns at once with the
      // clock unmoved. Only the newest state is looked at, so one that was followed by another in
      // the same collect() is not seen.
      if (const Json* s = last_state(); s && pred(*s)) return true;
      const auto at = vehicle.poll_timeout();
      // Gives up when no deadline is left or the next lies beyond the limit; the clock then stays
      // at the last deadline fired.
      if (!at || *at > end) return false;
      now = std::max(now, *at);
      vehicle.handle_timeout(now);
      collect();
    }
  }
  // Searches from the newest message back and gives null before the first state. The pointer goes
  // into `out`, so it must not be kept across a collect(), which may reallocate the vector.
  const Json* last_state() const {
    for (auto it = out.rbegin(); it != out.rend(); ++it)
      if ((*it)["topic"] == "state") return &(*it)["payload"];
    return nullptr;
  }
  // Copies of the payloads in sending order, without the topic around them, so index i is the i-th
  // state sent.
  std::vector<Json> states() const {
    std::vector<Json> s;
    for (const Json& l : out)
      if (l["topic"] == "state") s.push_back(l["payload"]);
    return s;
  }
};

// An action the state does not list gives an empty string, which the checks use to tell "not
// reported yet" from any status. It looks in actionStates alone; the 3.0 test reads
// instantActionStates itself.
std::string status(const Json& state, const std::string& id) {
  for (const Json& a : state["actionStates"])
    if (a["actionId"] == id) return a["actionStatus"];
  return "";
}

// Four released nodes A to D at x = 0, 1, 2, 3 with sequence ids 0, 2, 4, 6, and the edges between
// them with 1, 3, 5: edge BC (i = 2) gets 2 * 2 - 1 = 3, between B's 2 and C's 4. All have the
// same orderUpdateId 0, so a second order needs another `id`.
std::string order_text(const std::string& id, const std::string& node_action = "") {
  Json nodes = Json::array();
  Json edges = Json::array();
  const char* names[] = {"A", "B", "C", "D"};
  for (int i = 0; i < 4; ++i) {
    Json n = {{"nodeId", names[i]},
              {"sequenceId", 2 * i},
              {"released", true},
              {"actions", Json::array()},
              {"nodePosition", {{"x", 1.0 * i}, {"y", 0.0}, {"mapId", "hall"}}}};
    // The optional action sits at C, the third node, so there is a drive before it and one edge
    // left after it. Its id is fixed as "a1", which the table's checks look up.
    if (i == 2 && !node_action.empty())
      n["actions"].push_back({{"actionType", node_action}, {"actionId", "a1"}, {"blockingType", "HARD"}});
    nodes.push_back(n);
    if (i > 0)
      edges.push_back({{"edgeId", std::string(names[i - 1]) + names[i]},
                       {"sequenceId", 2 * i - 1},
                       {"released", true},
                       {"startNodeId", names[i - 1]},
                       {"endNodeId", names[i]},
                       {"actions", Json::array()}});
  }
  return Json{{"headerId", 1},          {"timestamp", "2024-05-01T10:00:00.00Z"},
              {"version", "2.0.0"},     {"manufacturer", "acme"},
              {"serialNumber", "ci-1"}, {"orderId", id},
              {"orderUpdateId", 0},     {"nodes", nodes},
              {"edges", edges}}
      .dump();
}

// The nested braces make `actions` an array holding one object. The version is written as 2.0.0;
// the 3.0 test overwrites it before sending.
std::string instant_text(const std::string& type, const std::string& id) {
  return Json{{"headerId", 2},
              {"timestamp", "2024-05-01T10:00:00.00Z"},
              {"version", "2.0.0"},
              {"manufacturer", "acme"},
              {"serialNumber", "ci-1"},
              {"actions", {{{"actionType", type}, {"actionId", id}, {"blockingType", "NONE"}}}}}
      .dump();
}

TEST(HostedVehicle, StartsNoThreadAndDrivesAnOrderOnItsCallersThread) {
  // Counted before the vehicle is built, so a thread started by its constructor would show in the
  // comparison at the end as well as one started while driving.
  const std::size_t before = thread_count();
  ASSERT_GT(before, 0u);
  Host h(agent_config(v::ProtocolVersion::V2_0), timing(100, 30));
  // Switched on before the order goes in, since the test expects the acceptance among the events
  // taken right after it.
  h.vehicle.want_events(true);
  h.vehicle.connected(h.now);
  h.collect();
  h.message(Topic::order, order_text("o1", "pick"));
  const std::vector<v::VehicleEvent> events = h.vehicle.take_events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].kind, v::VehicleEvent::Kind::orderAccepted);
  EXPECT_EQ(events[0].orderId, "o1");
  // No nodes left and not driving means the route to D is used up, which also takes the robot past
  // the HARD action at C.
  EXPECT_TRUE(h.run_until_state([](const Json& s) { return s["nodeStates"].empty() && !s["driving"]; }));
  EXPECT_EQ(thread_count(), before);
}

// Each case: what comes in when, and what the states show.
TEST(HostedVehicle, TablesOfInputsOnAFakeClock) {
  struct Step {
    // Steps have to be listed in ascending time, as the clock does not go back: an earlier one
    // would go in at the time already reached.
    long at_ms;        // after the order, on the fake clock
    std::string type;  // an instant action ("" none)
    std::string id;
  };
  struct Case {
    const char* name;
    long confirm_ms;  // VehicleConfig::confirmationTimeout
    std::vector<Step> steps;
    std::function<void(const std::vector<Json>&)> check;
  };
  const std::vector<Case> cases = {
      {"an order driven to its end, its HARD action at C run standing",
       5000,
       {},
       [](const std::vector<Json>& states) {
         // Collects the nodes as they are passed, adding a name only when it differs from the last
         // letter. States at A, A, B, C, C, D give "ABCD"; a skipped node or a return to one would
         // give another string. This needs names of a single letter.
         std::string visited;
         for (const Json& s : states) {
           const std::string n = s["lastNodeId"];
           if (!n.empty() && (visited.empty() || visited.back() != n[0])) visited += n;
           if (status(s, "a1") == "RUNNING") {
             EXPECT_EQ(s["driving"], false);
             EXPECT_EQ(s["lastNodeId"], "C");
           }
         }
         EXPECT_EQ(visited, "ABCD");
         const Json& last = states.back();
         EXPECT_EQ(status(last, "a1"), "FINISHED");
         EXPECT_TRUE(last["nodeStates"].empty());
         EXPECT_EQ(last["agvPosition"]["x"], 3.0);
         EXPECT_TRUE(last["errors"].empty());
       }},
      {"a pause mid-edge holds the robot until the resume",
       5000,
       {{120, "startPause", "p1"}, {1500, "stopPause", "r1"}},
       [](const std::vector<Json>& states) {
         // With edges of 100 ms the robot passes B at 100 ms and is 20 ms into the next edge when
         // the pause comes in. The states checked lie between the pause's end and the first
         // mention of the resume; `held` makes sure there was at least one, as the loop would
         // otherwise pass without checking anything.
         bool held = false;
         for (const Json& s : states) {
           if (status(s, "p1") == "FINISHED" && status(s, "r1").empty()) {
             held = true;
             EXPECT_EQ(s["paused"], true);
             EXPECT_EQ(s["driving"], false);
             EXPECT_EQ(s["lastNodeId"], "B");
           }
         }
         EXPECT_TRUE(held);
         EXPECT_EQ(states.back()["paused"], false);
         EXPECT_TRUE(states.back()["nodeStates"].empty());
         EXPECT_EQ(states.back()["lastNodeId"], "D");
       }},
      {"a cancel mid-edge stops the robot and fails the actions not done",
       5000,
       {{120, "cancelOrder", "c1"}},
       [](const std::vector<Json>& states) {
         // The cancel comes in at 120 ms and braking takes 50 ms, so the robot stands by 170 ms,
         // before it would reach C at 200 ms. The action at C has not started by then and has to
         // end as FAILED.
         const Json& last = states.back();
         EXPECT_EQ(status(last, "c1"), "FINISHED");
         EXPECT_EQ(status(last, "a1"), "FAILED");
         EXPECT_TRUE(last["nodeStates"].empty());
         EXPECT_EQ(last["driving"], false);
         EXPECT_EQ(last["lastNodeId"], "B");  // passed while braking, not C
       }},
      {"a pause confirmed after its timeout: the error shows, then goes with the confirmation",
       20,  // braking takes 50 ms
       {{150, "startPause", "p1"}, {1500, "stopPause", "r1"}},
       [](const std::vector<Json>& states) {
         // The pause goes in at 150 ms, its 20 ms limit runs out at 170 ms and braking ends at 200
         // ms: the error has those 30 ms to show itself.
         bool overdue = false;
         for (const Json& s : states)
           for (const Json& e : s["errors"]) {
             overdue = overdue || e["errorReferences"].dump().find("pause()") != std::string::npos;
             // Applies to any error in any state, not just the one about the pause, so an
             // unrelated error before or after the pause fails the case too.
             EXPECT_EQ(status(s, "p1"), "RUNNING") << e.dump();  // only until it is confirmed
           }
         EXPECT_TRUE(overdue);
         EXPECT_TRUE(states.back()["errors"].empty());
         EXPECT_EQ(status(states.back(), "p1"), "FINISHED");
         EXPECT_TRUE(states.back()["nodeStates"].empty());
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    v::VehicleConfig config = agent_config(v::ProtocolVersion::V2_0);
    config.confirmationTimeout = milliseconds(c.confirm_ms);
    v::SimulatedTiming t = timing(100, 30);
    t.report = milliseconds(10);  // the moving robot is heard more often than confirm_ms
    Host h(config, t);
    // What this sends is left queued and is picked up by the collect() inside the next message(),
    // so the list of states starts with the one from connecting, whose header id is 0.
    h.vehicle.connected(h.now);
    h.message(Topic::order, order_text("o1", "pick"));
    const TimePoint t0 = h.now;
    for (const Step& s : c.steps) {
      // Deadlines up to and including the step's instant are handled first, so the action meets
      // the vehicle as it is after them.
      h.run_until(t0 + milliseconds(s.at_ms));
      h.message(Topic::instantActions, instant_text(s.type, s.id));
    }
    // Enough for the rest of any case, as the whole route takes 3 * 100 ms of driving and 30 ms of
    // action, and short enough that no periodic state falls due.
    h.run_for(milliseconds(5000));
    const std::vector<Json> states = h.states();
    ASSERT_FALSE(states.empty());
    // Ids count up in order; each state differs from the one before (no duplicates sent).
    for (std::size_t i = 0; i < states.size(); ++i) {
      EXPECT_EQ(states[i]["headerId"], i);
      if (i > 0) {
        Json a = states[i - 1];
        Json b = states[i];
        // These two change with each message, so they have to go before the comparison can find a
        // repeated state. The erasing is done on copies, as the case's own check still needs the
        // full states.
        for (Json* j : {&a, &b}) {
          j->erase("headerId");
          j->erase("timestamp");
        }
        EXPECT_NE(a, b) << "state " << i;
      }
    }
    c.check(states);
  }
}

// With nothing going on, a state every stateInterval and poll_timeout() at it.
TEST(HostedVehicle, PeriodicStateAndVisualizationAreTimedByPollTimeout) {
  v::VehicleConfig config = agent_config(v::ProtocolVersion::V2_0);
  config.stateInterval = milliseconds(1000);
  config.visualizationInterval = milliseconds(300);
  Host h(config, timing(100, 30));
  h.vehicle.connected(h.now);
  h.collect();
  ASSERT_EQ(h.out.size(), 3u);  // connection, visualization (due at once), state
  EXPECT_EQ(h.vehicle.poll_timeout(), h.now + milliseconds(300));
  // 3000 ms is a multiple of both intervals, and run_until fires a deadline on its last instant,
  // so the messages due at exactly 3 s are counted.
  h.run_for(milliseconds(3000));
  std::size_t states = 0;
  std::size_t visualizations = 0;
  for (const Json& l : h.out) {
    // The comparison adds 1 or 0. The totals take in the first messages from connected(): 3000 /
    // 1000 + 1 = 4 states and 3000 / 300 + 1 = 11 visualizations.
    states += l["topic"] == "state";
    visualizations += l["topic"] == "visualization";
  }
  EXPECT_EQ(states, 4u);           // at 0, 1, 2, 3 s
  EXPECT_EQ(visualizations, 11u);  // at 0, 0.3, ... 3.0 s
}

// 3.0 hibernation and shutdown carried out by the hosted vehicle: the FINISHED state
// before the connection changes, no state or visualization while hibernating (also
// after a reconnect, which announces HIBERNATING), ONLINE before the waking state,
// and after a shutdown OFFLINE once, a disconnect asked once, nothing more.
TEST(HostedVehicle, HibernationAndShutdownStepsOnAFakeClock) {
  v::VehicleConfig config = agent_config(v::ProtocolVersion::V3_0);
  // Short intervals give the silence a meaning: awake, the vehicle would have 5 states and 16
  // visualizations falling due in the 5 s of hibernation below.
  config.stateInterval = milliseconds(1000);
  config.visualizationInterval = milliseconds(300);
  Host h(config, timing(100, 30));
  h.vehicle.connected(h.now);
  h.collect();
  // Returns the size of the output before the message went in, so that seen() with this index
  // shows just what the action brought about.
  const auto instant = [&](const std::string& type, const std::string& id) {
    Json m = Json::parse(instant_text(type, id));
    m["version"] = "3.0.0";
    const std::size_t from = h.out.size();
    h.message(Topic::instantActions, m.dump());
    return from;
  };
  // "topic" or "topic:connectionState", and the instant action's status in a state.
  const auto seen = [&](std::size_t from, const std::string& id) {
    // Joins the messages from `from` on into one line, so a single comparison checks their kind,
    // their order and that there are no others. An id that no action carries leaves a state as
    // plain "state".
    std::string out;
    for (std::size_t i = from; i < h.out.size(); ++i) {
      const Json& l = h.out[i];
      std::string what = l["topic"];
      if (what == "connection") what += ":" + l["payload"]["connectionState"].get<std::string>();
      if (what == "state")
        for (const Json& a : l["payload"]["instantActionStates"])
          if (a["actionId"] == id) what += ":" + a["actionStatus"].get<std::string>();
      out += (out.empty() ? "" : " ") + what;
    }
    return out;
  };
  std::size_t from = instant("startHibernation", "h1");
  EXPECT_EQ(seen(from, "h1"), "state:FINISHED connection:HIBERNATING");
  // Kept over the whole stretch up to the next check: periods of 5 s and 2 s, a factsheetRequest
  // and a reconnect together may add nothing but the one connection message. That is why the index
  // returned for the request is dropped.
  from = h.out.size();
  h.run_for(milliseconds(5000));
  instant("factsheetRequest", "f1");
  h.vehicle.connected(h.now);  // a reconnect
  h.collect();
  h.run_for(milliseconds(2000));
  EXPECT_EQ(seen(from, ""), "connection:HIBERNATING");

  from = instant("stopHibernation", "s1");
  EXPECT_EQ(seen(from, "s1"), "connection:ONLINE state:FINISHED");
  from = h.out.size();
  // One second holds a state interval and three visualization intervals, so both topics must be
  // heard again if waking has restarted them.
  h.run_for(milliseconds(1000));
  EXPECT_NE(seen(from, "").find("visualization"), std::string::npos);
  EXPECT_NE(seen(from, "").find("state"), std::string::npos);

  // Checked before the shutdown to show that hibernating and waking ask for no disconnect. After
  // it the first call gives true and the second false: taking the request also clears it.
  EXPECT_FALSE(h.vehicle.take_disconnect());
  from = instant("shutdown", "x1");
  EXPECT_EQ(seen(from, "x1"), "state:FINISHED connection:OFFLINE");
  EXPECT_TRUE(h.vehicle.take_disconnect());
  EXPECT_FALSE(h.vehicle.take_disconnect());
  // From here on time passing, a stateRequest and the announced disconnect must all leave the
  // output as it is; a second OFFLINE would show up here.
  from = h.out.size();
  h.run_for(milliseconds(3000));
  instant("stateRequest", "r1");
  h.vehicle.disconnecting(h.now);
  h.collect();
  EXPECT_EQ(seen(from, ""), "");
}

// ---- the agent sessions against mission-agent --stdio ----

std::vector<std::string> lines_of(const std::string& path) {
  std::ifstream in(path);
  std::vector<std::string> lines;
  // Blank lines are kept, so an index into the result plus one is the line number in the file,
  // which the error texts quote. A file that cannot be opened gives an empty list.
  for (std::string l; std::getline(in, l);) lines.push_back(l);
  return lines;
}

#ifdef MISSION_AGENT_PATH
// One mission-agent process, its input and output on pipes; read on this thread.
class AgentProcess {
 public:
  explicit AgentProcess(const std::vector<std::string>& args) {
    int in[2];
    int out[2];
    // Without this, writing to an agent that has already ended would kill the test process;
    // ignored, the write fails and the assertion in send() reports it. The setting holds for the
    // whole process from then on.
    signal(SIGPIPE, SIG_IGN);
    if (pipe(in) != 0 || pipe(out) != 0) return;
    pid_ = fork();
    if (pid_ == 0) {
      dup2(in[0], 0);
      dup2(out[1], 1);
      // The agent's error output is thrown away, so it does not mix with the test's own.
      const int null = open("/dev/null", O_WRONLY);
      if (null >= 0) dup2(null, 2);
      // After dup2 the child needs none of the originals. Were it to keep in[1], its own input
      // would have a writer left, and it would not see the end of input when the test closes its
      // side.
      for (const int fd : {in[0], in[1], out[0], out[1]}) close(fd);
      // execv takes pointers to non-const characters, so they point into these copies, which must
      // stay unchanged until the call.
      std::vector<std::string> copy = args;
      std::vector<char*> argv;
      std::string path = MISSION_AGENT_PATH;
      argv.push_back(path.data());
      for (auto& a : copy) argv.push_back(a.data());
      argv.push_back(nullptr);
      execv(path.c_str(), argv.data());
      // Reached only when execv fails. _exit skips the exit handlers and buffered output inherited
      // from the test process; finish() then returns 127.
      _exit(127);
    }
    // The parent gives up the child's ends. If it held on to out[1], reading would not come to an
    // end after the agent exits.
    close(in[0]);
    close(out[1]);
    to_ = in[1];
    from_ = out[0];
  }
  // The object owns two descriptors and a child process; a copy would close and reap them a second
  // time.
  AgentProcess(const AgentProcess&) = delete;
  AgentProcess& operator=(const AgentProcess&) = delete;
  ~AgentProcess() {
    if (to_ >= 0) close(to_);
    if (from_ >= 0) close(from_);
    // Covers a test that leaves early, before finish(). A child already waited for must not be
    // signalled, since the system may have given its id to another process.
    if (pid_ > 0 && !exited_) {
      kill(pid_, SIGKILL);  // our own child, by its id
      waitpid(pid_, nullptr, 0);
    }
  }

  void send(const std::string& line) {
    const std::string text = line + "\n";
    ASSERT_EQ(write(to_, text.data(), text.size()), static_cast<ssize_t>(text.size()));
  }
  // Reads until some state satisfies `pred`; false after 5 s.
  bool wait_state(const std::function<bool(const Json&)>& pred) {
    // Real time, unlike the hosted side: the agent is a separate process and runs on its own
    // clock.
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (std::chrono::steady_clock::now() < end) {
      // Goes through all output so far, so a state that arrived before this call counts, even if
      // later ones have replaced it. Reading waits 50 ms at most, after which the time limit is
      // checked again.
      for (const Json& l : lines_)
        if (l["topic"] == "state" && pred(l["payload"])) return true;
      if (!read_some(50)) return false;
    }
    return false;
  }
  // End of input; reads to the end of its output; its exit status.
  int finish() {
    // Closing the pipe is what tells the agent that its input has ended; the -1 keeps the
    // destructor from closing the descriptor again.
    close(to_);
    to_ = -1;
    // A quiet period counts as "not at the end", so the loop goes on until the agent closes its
    // output. Emptying the pipe first also keeps the agent from blocking on a full one while it is
    // waited for.
    while (read_some(10000)) {
    }
    int status = 0;
    waitpid(pid_, &status, 0);
    exited_ = true;
    // An agent ended by a signal has no exit status and gives -1, which the caller's comparison
    // with 0 catches.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }
  const std::vector<Json>& output() const { return lines_; }

 private:
  // False at the end of the output.
  bool read_some(int timeout_ms) {
    pollfd p{from_, POLLIN, 0};
    if (poll(&p, 1, timeout_ms) <= 0) return true;
    char buffer[65536];
    const ssize_t n = read(from_, buffer, sizeof buffer);
    if (n <= 0) return false;
    pending_.append(buffer, static_cast<std::size_t>(n));
    // A read can end in the middle of a line or bring several. Complete lines are parsed and
    // removed; the rest waits in pending_ for the next read. A line that is not JSON makes parse
    // throw.
    for (std::size_t nl; (nl = pending_.find('\n')) != std::string::npos;) {
      lines_.push_back(Json::parse(pending_.substr(0, nl)));
      pending_.erase(0, nl + 1);
    }
    return true;
  }

  pid_t pid_ = -1;
  bool exited_ = false;
  int to_ = -1;
  int from_ = -1;
  std::string pending_;
  std::vector<Json> lines_;
};
#endif

// One input line as the agent's --stdio transport takes it (agent/stdio.hpp).
void feed_line(Host& h, const std::string& line, unsigned long number) {
  const auto problem = [&](const std::string& p) {
    h.vehicle.handle_inbound(v::input_error("input line " + std::to_string(number) + ": " + p), h.now);
    h.collect();
  };
  if (line.find_first_not_of(" \t") == std::string::npos) return;
  // The last argument turns exceptions off, so malformed text gives a discarded value. The line is
  // then scanned a second time to get the column and reason for the message.
  const Json m = Json::parse(line, nullptr, false);
  if (m.is_discarded()) {
    const auto at = mission_adapters::detail::locate_syntax_error(line);
    return problem("malformed JSON at column " + std::to_string(at.position.column) + ": " + at.reason);
  }
  if (!m.is_object()) return problem(R"(expected an object {"topic": ..., "payload": {...}})");
  // These checks have to come before the members are read below: operator[] on a const Json must
  // not be used with a key that is absent.
  if (!m.contains("topic") || !m["topic"].is_string()) return problem("expected a string member \"topic\"");
  if (!m.contains("payload")) return problem("expected a member \"payload\"");
  const std::string topic = m["topic"];
  const Json& payload = m["payload"];
  if (topic == "local") {
    if (!payload.is_object() || !payload.contains("command") || !payload["command"].is_string())
      return problem("a local input needs a string \"command\" in its payload");
    const std::string c = payload["command"];
    if (c == "emergencyStop") {
      h.vehicle.emergency_stop(h.now);
    } else if (c == "clearEmergency") {
      h.vehicle.clear_emergency(h.now);
    } else if (c == "failNextDrive") {
      h.vehicle.robot().fail_next_drive();
    } else {
      return problem("unknown local command '" + c + "'");
    }
    return h.collect();
  }
  if (topic != "order" && topic != "instantActions")
    return problem("topic '" + topic + "' is not an input (order, instantActions or local)");
  // The vehicle gets the payload alone, written out again as text, without the topic wrapped
  // around it.
  h.message(topic == "order" ? Topic::order : Topic::instantActions, payload.dump());
}

// When each session's next line goes in, as agent_session_test waits for it: before
// line i, a published state satisfying the predicate; and the agent's extra options.
using Pred = std::function<bool(const Json&)>;
// Both sides are driven from the same plan, the agent in real time and the hosted vehicle on the
// fake clock. The keys count lines from 0, so an entry for 1 holds back the second line of the
// file.
struct SessionPlan {
  std::map<std::size_t, Pred> wait_before;
  long edge_ms = 40;
  long action_ms = 20;
  bool ends_mid_edge = false;  // the robot stands where the input's moment puts it
};
bool last_node_is(const Json& s, const char* id) { return s["lastNodeId"] == id; }
bool standing_done_at(const Json& s, const char* id) {
  return last_node_is(s, id) && s["nodeStates"].empty() && !s["driving"];
}
// A session not named here gets the defaults: its lines go in one after another with no wait. The
// name comes without directory, so a 2.1 session shares the plan of the 2.0 one with the same
// name.
SessionPlan plan_of(const std::string& name) {
  SessionPlan p;
  if (name == "pause") {
    p.wait_before = {
        {1, [](const Json& s) { return last_node_is(s, "B"); }},
        {2, [](const Json& s) { return s["paused"] == true && status(s, "pause1") == "FINISHED"; }}};
  } else if (name == "cancel" || name == "update_while_driving") {
    p.wait_before = {{1, [](const Json& s) { return last_node_is(s, "B"); }}};
    // Only the cancel leaves the robot between two nodes; the updated order is still driven to its
    // end, where the positions can be compared.
    p.ends_mid_edge = name == "cancel";
  } else if (name == "emergency_stop") {
    p.wait_before = {
        {1, [](const Json& s) { return last_node_is(s, "B") && s["driving"] == true; }},
        {2, [](const Json& s) { return s["safetyState"]["eStop"] == "MANUAL" && s["driving"] == false; }},
        {3, [](const Json& s) { return s["safetyState"]["eStop"] == "NONE"; }}};
  } else if (name == "bad_lines") {
    p.wait_before = {{5, [](const Json& s) { return s["errors"].size() == 5; }}};
  } else if (name == "blocking_types") {
    p.action_ms = 60;
  } else if (name == "pause_mid_edge") {
    p.edge_ms = 200;
    p.wait_before = {{1, [](const Json& s) { return last_node_is(s, "A") && s["driving"] == true; }},
                     {2, [](const Json& s) { return status(s, "pause1") == "FINISHED"; }}};
  } else if (name == "cancel_uninterruptible") {
    // A long action gives the agent, running in real time, enough time to receive the next line
    // while "h1" is still RUNNING.
    p.action_ms = 300;
    p.wait_before = {{1, [](const Json& s) { return status(s, "h1") == "RUNNING"; }}};
  } else if (name == "first_node") {
    p.wait_before = {{1, [](const Json& s) { return standing_done_at(s, "B"); }},
                     {2, [](const Json& s) { return standing_done_at(s, "Z"); }}};
  } else if (name == "maps_corridors") {
    // Without a map directory the agent's command thread fails the download: the order
    // waits for that end (a new order keeps a download under way, and drops one ended).
    p.wait_before = {{4, [](const Json& s) { return status(s, "d1") == "FAILED"; }}};
  } else if (name == "position_charging") {
    p.wait_before = {{1, [](const Json& s) { return s["agvPosition"]["positionInitialized"] == true; }},
                     {2, [](const Json& s) { return s["batteryState"]["charging"] == true; }},
                     {3, [](const Json& s) { return status(s, "c2") == "FINISHED"; }},
                     {4, [](const Json& s) { return standing_done_at(s, "C"); }}};
  }
  return p;
}

// Looks at the whole output, as AgentProcess::wait_state does, so a wait means the same on both
// sides: some state has shown this, not that the latest one does.
bool any_state(const std::vector<Json>& out, const Pred& pred) {
  for (const Json& l : out)
    if (l["topic"] == "state" && pred(l["payload"])) return true;
  return false;
}

// The session on a hosted vehicle as mission-agent --stdio runs it: ONLINE, each line
// once its wait holds (time runs on the fake clock), the base finished, the order
// ended, OFFLINE.
struct HostedRun {
  std::vector<Json> out;
  std::vector<TimePoint> sent_at;
};
HostedRun run_hosted(v::ProtocolVersion version, const std::vector<std::string>& lines,
                     const SessionPlan& plan) {
  Host h(agent_config(version), timing(plan.edge_ms, plan.action_ms));
  h.vehicle.connected(h.now);
  h.collect();
  for (std::size_t i = 0; i < lines.size(); ++i) {
    const auto wait = plan.wait_before.find(i);
    if (wait != plan.wait_before.end()) {
      const TimePoint end = h.now + milliseconds(20000);
      // Fires one deadline at a time until the awaited state is out, so the next line goes in at
      // the very instant that state was sent. An unmet wait is recorded as a failure and the
      // session goes on.
      while (!any_state(h.out, wait->second)) {
        const auto at = h.vehicle.poll_timeout();
        if (!at || *at > end) break;
        h.now = std::max(h.now, *at);
        h.vehicle.handle_timeout(h.now);
        h.collect();
      }
      EXPECT_TRUE(any_state(h.out, wait->second)) << "before line " << i + 1;
    }
    feed_line(h, lines[i], static_cast<unsigned long>(i + 1));
  }
  // Until the base is done, well before the periodic state (30 s).
  const TimePoint end = h.now + milliseconds(20000);
  // base_done() has to hold before the shutdown, or the final state would show an order cut short
  // rather than completed.
  while (!h.vehicle.base_done()) {
    const auto at = h.vehicle.poll_timeout();
    if (!at || *at > end) break;
    h.now = std::max(h.now, *at);
    h.vehicle.handle_timeout(h.now);
    h.collect();
  }
  EXPECT_TRUE(h.vehicle.base_done());
  h.vehicle.shutdown(h.now);
  h.vehicle.disconnecting(h.now);
  h.collect();
  return {h.out, h.sent_at};
}

// Takes its own copy and removes just the timestamp. The header id stays, so connection messages
// must also agree in their numbering.
Json masked(Json m) {
  m["payload"].erase("timestamp");
  return m;
}

// The states with their headers masked, and without the robot's readings (a threaded
// publisher samples them at its own moment), each that equals the one before dropped.
// With `sent_at`, `first` gets the instant each kept state was first sent.
std::vector<Json> collapsed_states(const std::vector<Json>& out,
                                   const std::vector<TimePoint>* sent_at = nullptr,
                                   std::vector<TimePoint>* first = nullptr) {
  std::vector<Json> s;
  for (std::size_t i = 0; i < out.size(); ++i) {
    const Json& l = out[i];
    if (l["topic"] != "state") continue;
    Json p = l["payload"];
    for (const char* k : {"timestamp", "headerId", "agvPosition", "velocity", "batteryState"}) p.erase(k);
    // Compares with the last state kept, so only neighbours are merged: A, A, B, A becomes A, B,
    // A. The erasing above has to come first, as the header id alone would make any two states
    // differ.
    if (!s.empty() && s.back() == p) continue;
    s.push_back(std::move(p));
    // Grows together with the result, so first[i] belongs to the i-th kept state. A caller that
    // passes `first` must pass `sent_at` as well.
    if (first) first->push_back((*sent_at)[i]);
  }
  return s;
}

std::vector<Json> connections(const std::vector<Json>& out) {
  std::vector<Json> c;
  for (const Json& l : out)
    if (l["topic"] == "connection") c.push_back(masked(l));
  return c;
}

TEST(HostedVehicle, ReplaysTheAgentSessionsWithTheAgentsMessages) {
#ifndef MISSION_AGENT_PATH
  GTEST_SKIP() << "mission-agent is not built";
#else
  struct Session {
    std::string file;
    v::ProtocolVersion version;
  };
  std::vector<Session> sessions;
  const std::string dir = std::string(MISSION_ADAPTERS_VDA5050_TEST_DIR) + "/sessions";
  for (const auto& [sub, version] : {std::pair<std::string, v::ProtocolVersion>{"", v::ProtocolVersion::V2_0},
                                     {"/v2.1", v::ProtocolVersion::V2_1}}) {
    if (DIR* d = opendir((dir + sub).c_str())) {
      while (const dirent* e = readdir(d)) {
        const std::string name = e->d_name;
        // Longer than the ending itself, so cutting off those 6 characters later leaves a name
        // that is not empty.
        if (name.size() > 6 && name.substr(name.size() - 6) == ".jsonl")
          sessions.push_back({dir + sub + "/" + name, version});
      }
      closedir(d);
    }
  }
  // Opening a missing directory just adds no sessions, so without this floor the test could pass
  // having replayed few or none.
  ASSERT_GE(sessions.size(), 13u);
  for (const Session& s : sessions) {
    SCOPED_TRACE(s.file);
    const std::vector<std::string> lines = lines_of(s.file);
    std::string name = s.file.substr(s.file.rfind('/') + 1);
    name = name.substr(0, name.size() - 6);
    const SessionPlan plan = plan_of(name);
    std::vector<std::string> args = {"--stdio",
                                     "--edge-ms",
                                     std::to_string(plan.edge_ms),
                                     "--action-ms",
                                     std::to_string(plan.action_ms),
                                     "--serial",
                                     "ci-1",
                                     "--manufacturer",
                                     "acme"};
    if (s.version == v::ProtocolVersion::V2_1) args.insert(args.end(), {"--protocol", "2.1"});
    AgentProcess process(args);
    for (std::size_t i = 0; i < lines.size(); ++i) {
      const auto wait = plan.wait_before.find(i);
      if (wait != plan.wait_before.end()) {
        EXPECT_TRUE(process.wait_state(wait->second)) << "agent, before line " << i + 1;
      }
      process.send(lines[i]);
    }
    // Checked before the output is used: a failed start (127) or a death by signal (-1) ends the
    // test here instead of showing up as differing states.
    ASSERT_EQ(process.finish(), 0);
    const std::vector<Json> agent = process.output();
    const HostedRun run = run_hosted(s.version, lines, plan);
    const std::vector<Json>& hosted = run.out;
    ASSERT_FALSE(agent.empty());
    ASSERT_FALSE(hosted.empty());
    EXPECT_EQ(connections(hosted), connections(agent));
    const std::vector<Json> a = collapsed_states(agent);
    std::vector<TimePoint> first;
    const std::vector<Json> b = collapsed_states(hosted, &run.sent_at, &first);
    ASSERT_FALSE(a.empty());
    ASSERT_FALSE(b.empty());
    EXPECT_EQ(b.back(), a.back()) << "final state, hosted:\n"
                                  << b.back().dump() << "\nagent:\n"
                                  << a.back().dump();
    // Every state the hosted vehicle rested in (the next came at a later instant), the
    // agent sent too, in the same order. A state the next input replaced at the same
    // instant may be coalesced by the agent's publisher; states the agent shows between
    // two reports of one instant are its own.
    std::size_t at = 0;
    std::size_t rested = 0;
    for (std::size_t i = 0; i < b.size(); ++i) {
      // With kept states first sent at 0, 0 and 100 ms, the first is passed over and the other two
      // have to be found. The last state has no successor and is always looked for.
      if (i + 1 < b.size() && first[i + 1] == first[i]) continue;
      ++rested;
      while (at < a.size() && a[at] != b[i]) ++at;
      EXPECT_LT(at, a.size()) << "hosted state " << i << " of " << b.size() << " not among the agent's "
                              << a.size() << " in order:\n"
                              << b[i].dump();
      // Once the agent's states are used up, each later one would fail as well; stopping leaves a
      // single failure to read.
      if (at == a.size()) break;
      // Steps past the match, so one state of the agent cannot stand for two of the hosted
      // vehicle's.
      ++at;
    }
    // Keeps the search above from passing with next to nothing compared.
    EXPECT_GE(rested, 2u);
    // The final state, readings too (but the place of a robot stopped mid-edge).
    Json last_a =
        *std::find_if(agent.rbegin(), agent.rend(), [](const Json& l) { return l["topic"] == "state"; });
    // There is a state to find in both outputs, as the collapsed lists were asserted not to be
    // empty. These come from the full output because collapsing removed position, velocity and
    // battery.
    Json last_b =
        *std::find_if(hosted.rbegin(), hosted.rend(), [](const Json& l) { return l["topic"] == "state"; });
    for (Json* j : {&last_a, &last_b}) {
      (*j)["payload"].erase("timestamp");
      (*j)["payload"].erase("headerId");
      if (plan.ends_mid_edge) (*j)["payload"].erase("agvPosition");
    }
    EXPECT_EQ(last_b, last_a);
  }
#endif
}

}  // namespace
