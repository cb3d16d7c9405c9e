// mission-agent --stdio end to end: the scripted sessions in sessions/ fed line by
// line (waiting for the state a line needs first), and the sequence of published
// states checked: node by node, actions, pause, cancel, emergency stop, an update
// stitched while driving, bad lines, a failed drive; and its usage errors.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "mission_adapters/vda5050/codec.hpp"

#ifndef MISSION_AGENT_PATH
#error "MISSION_AGENT_PATH must name the mission-agent executable"
#endif

namespace {

namespace v = mission_adapters::vda5050;
using v::Json;

constexpr int kEdgeMs = 40;

// One mission-agent process with pipes to its standard input and output. With
// `output_pipe_bytes`, its output pipe is that small and nothing reads it until
// start_reading().
class Agent {
  // lines_mutex guards lines and eof; lines_cv waits on them.
 public:
  explicit Agent(const std::vector<std::string>& args, int output_pipe_bytes = 0) {
    int in[2];
    int out[2];
    signal(SIGPIPE, SIG_IGN);  // an agent that died fails a send, not the test process
    if (pipe(in) != 0 || pipe(out) != 0) return;
    if (output_pipe_bytes > 0) output_capacity = fcntl(out[0], F_SETPIPE_SZ, output_pipe_bytes);
    pid = fork();
    if (pid == 0) {
      dup2(in[0], 0);
      dup2(out[1], 1);
      const int null = open("/dev/null", O_WRONLY);
      if (null >= 0) dup2(null, 2);
      close(in[0]);
      close(in[1]);
      close(out[0]);
      close(out[1]);
      std::vector<char*> argv;
      std::string path = MISSION_AGENT_PATH;
      argv.push_back(path.data());
      std::vector<std::string> copy = args;
      for (auto& a : copy) argv.push_back(a.data());
      argv.push_back(nullptr);
      execv(path.c_str(), argv.data());
      _exit(127);
    }
    close(in[0]);
    if (output_pipe_bytes > 0) {
      output_probe = out[1];  // kept to see whether the pipe is full
    } else {
      close(out[1]);
    }
    to_agent = in[1];
    from_agent = out[0];
    if (output_pipe_bytes == 0) start_reading();
  }
  Agent(const Agent&) = delete;
  Agent& operator=(const Agent&) = delete;
  ~Agent() {
    close_input();
    start_reading();
    if (pid > 0 && !exited) {
      kill(pid, SIGKILL);  // our own child, by its id
      waitpid(pid, nullptr, 0);
    }
    if (reader.joinable()) reader.join();
    if (from_agent >= 0) close(from_agent);
  }

  bool started() const { return pid > 0; }

  void start_reading() {
    if (output_probe >= 0) close(output_probe);
    output_probe = -1;
    if (!reader.joinable()) reader = std::thread([this] { read_all(); });
  }
  // True while the unread output pipe is full (a write to it would block).
  bool output_full() const {
    pollfd p{output_probe, POLLOUT, 0};
    return output_probe >= 0 && poll(&p, 1, 0) >= 0 && (p.revents & POLLOUT) == 0;
  }
  int output_pipe_capacity() const { return output_capacity; }
  int input_fd() const { return to_agent; }

  void send(const std::string& line) {
    const std::string text = line + "\n";
    ASSERT_EQ(write(to_agent, text.data(), text.size()), static_cast<ssize_t>(text.size()));
  }
  void close_input() {
    if (to_agent >= 0) close(to_agent);
    to_agent = -1;
  }

  // Waits until some published state satisfies pred (looking at states from the
  // newest back to `from`); false after 5 s.
  bool wait_state(const std::function<bool(const Json&)>& pred) {
    std::unique_lock<std::mutex> lock(lines_mutex);
    return lines_cv.wait_for(lock, std::chrono::seconds(5), [&] {
      for (auto it = lines.rbegin(); it != lines.rend(); ++it)
        if ((*it)["topic"] == "state" && pred((*it)["payload"])) return true;
      return false;
    });
  }

  // Exit status after end of input, or -1 if it did not end within 10 s (then killed).
  int wait_exit() {
    close_input();
    if (exited) {
      if (reader.joinable()) reader.join();
      return exit_status;
    }
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    int status = 0;
    while (waitpid(pid, &status, WNOHANG) == 0) {
      if (std::chrono::steady_clock::now() > end) return -1;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    exited = true;
    if (reader.joinable()) reader.join();
    return WIFEXITED(status) ? WEXITSTATUS(status) : -2;
  }

  // The agent ended while its input is still open. Reaps it.
  bool exited_by_itself() {
    int status = 0;
    if (!exited && waitpid(pid, &status, WNOHANG) == pid) {
      exited = true;
      exit_status = WIFEXITED(status) ? WEXITSTATUS(status) : -2;
    }
    return exited;
  }

  std::vector<Json> output() {
    std::lock_guard<std::mutex> lock(lines_mutex);
    return lines;
  }
  std::vector<Json> states() {
    std::vector<Json> out;
    for (const Json& l : output())
      if (l["topic"] == "state") out.push_back(l["payload"]);
    return out;
  }
  std::vector<std::string> bad_output() {
    std::lock_guard<std::mutex> lock(lines_mutex);
    return unparsable;
  }

 private:
  void read_all() {
    std::string pending;
    char buffer[4096];
    while (true) {
      const ssize_t n = read(from_agent, buffer, sizeof buffer);
      if (n <= 0) break;
      pending.append(buffer, static_cast<std::size_t>(n));
      std::size_t nl;
      while ((nl = pending.find('\n')) != std::string::npos) {
        const std::string line = pending.substr(0, nl);
        pending.erase(0, nl + 1);
        Json j = Json::parse(line, nullptr, false);
        std::lock_guard<std::mutex> lock(lines_mutex);
        if (j.is_discarded() || !j.is_object() || !j.contains("topic") || !j.contains("payload")) {
          unparsable.push_back(line);
        } else {
          lines.push_back(std::move(j));
        }
        lines_cv.notify_all();
      }
    }
    std::lock_guard<std::mutex> lock(lines_mutex);
    if (!pending.empty()) unparsable.push_back(pending);
  }

  pid_t pid = -1;
  bool exited = false;
  int exit_status = -1;  // once exited_by_itself()
  int output_capacity = 0;
  int output_probe = -1;
  int to_agent = -1;
  int from_agent = -1;
  std::thread reader;
  std::mutex lines_mutex;
  std::condition_variable lines_cv;
  std::vector<Json> lines;
  std::vector<std::string> unparsable;
};

std::vector<std::string> session_lines(const std::string& name) {
  std::ifstream in(std::string(MISSION_ADAPTERS_VDA5050_TEST_DIR) + "/sessions/" + name + ".jsonl");
  std::vector<std::string> lines;
  for (std::string l; std::getline(in, l);) lines.push_back(l);
  return lines;
}

const Json* action(const Json& state, const std::string& id) {
  for (const Json& a : state["actionStates"])
    if (a["actionId"] == id) return &a;
  return nullptr;
}
std::string status(const Json& state, const std::string& id) {
  const Json* a = action(state, id);
  return a ? (*a)["actionStatus"].get<std::string>() : "";
}
bool last_node_is(const Json& s, const char* id) { return s["lastNodeId"] == id; }

// The distinct lastNodeIds in the order they appeared.
std::string visited(const std::vector<Json>& states) {
  std::string out;
  std::string last;
  for (const Json& s : states) {
    const std::string n = s["lastNodeId"];
    if (n != last && !n.empty()) out += n;
    last = n;
  }
  return out;
}

// What every run shows: ONLINE first, then a state; OFFLINE last; only whole
// messages; state headerIds 0, 1, 2, ...; every state reads as a state.
void check_frame(Agent& agent, v::ProtocolVersion version = v::ProtocolVersion::V2_0) {
  const std::vector<Json> out = agent.output();
  EXPECT_TRUE(agent.bad_output().empty());
  ASSERT_GE(out.size(), 3u);
  EXPECT_EQ(out.front()["topic"], "connection");
  EXPECT_EQ(out.front()["payload"]["connectionState"], "ONLINE");
  EXPECT_EQ(out[1]["topic"], "state");
  EXPECT_EQ(out.back()["topic"], "connection");
  EXPECT_EQ(out.back()["payload"]["connectionState"], "OFFLINE");
  std::uint32_t next = 0;
  for (const Json& l : out) {
    if (l["topic"] != "state") continue;
    EXPECT_EQ(l["payload"]["headerId"], next++);
    EXPECT_EQ(l["payload"]["serialNumber"], "ci-1");
    EXPECT_EQ(l["payload"]["version"], v::version_string(version));
    EXPECT_NO_THROW(v::read_state(l["payload"].dump(), version));
  }
}

struct SessionCase {
  const char* name;
  // Before input line i is written, the agent must have published a state for which
  // the predicate holds.
  std::map<std::size_t, std::function<bool(const Json&)>> wait_before;
  std::function<void(const std::vector<Json>& states)> check;
  std::vector<std::string> args = {};  // beyond the common ones
  v::ProtocolVersion version = v::ProtocolVersion::V2_0;
};

std::string instant_status(const Json& state, const std::string& id) {
  for (const Json& a : state["instantActionStates"])
    if (a["actionId"] == id) return a["actionStatus"];
  return "";
}

bool has_error(const Json& state, const std::string& type, const std::string& field) {
  for (const Json& e : state["errors"]) {
    if (e["errorType"] != type) continue;
    for (const Json& r : e["errorReferences"])
      if (r["referenceKey"] == "field" && r["referenceValue"] == field) return true;
  }
  return false;
}

TEST(AgentSession, ScriptedSessionsGiveTheExpectedSequenceOfStates) {
  const std::vector<SessionCase> cases = {
      {"node_by_node",
       {},
       [](const std::vector<Json>& states) {
         EXPECT_EQ(visited(states), "ABCD");
         bool drove = false;
         for (const Json& s : states) {
           drove = drove || s["driving"] == true;
           if (s["lastNodeId"] == "A") {  // not before reaching B
             EXPECT_EQ(status(s, "p1"), "WAITING");
           }
           if (s["lastNodeId"] == "C" || s["lastNodeId"] == "D") {
             EXPECT_EQ(status(s, "p1"), "FINISHED");
           }
           if (s["lastNodeId"] == "D") {
             EXPECT_EQ(status(s, "e1"), "FINISHED");
           }
           // Node states shrink node by node: what is left is what follows lastNodeId.
           const std::string rest = "ABCD";
           std::string left;
           for (const Json& n : s["nodeStates"]) left += n["nodeId"].get<std::string>();
           if (!s["lastNodeId"].get<std::string>().empty()) {
             EXPECT_EQ(left, rest.substr(rest.find(s["lastNodeId"].get<std::string>()) + 1));
           }
         }
         EXPECT_TRUE(drove);
         const Json& last = states.back();
         EXPECT_EQ(last["driving"], false);
         EXPECT_TRUE(last["nodeStates"].empty());
         EXPECT_TRUE(last["edgeStates"].empty());
         EXPECT_EQ(last["agvPosition"]["x"], 3.0);
         EXPECT_TRUE(last["errors"].empty());
       }},
      {"pause",
       {{1, [](const Json& s) { return last_node_is(s, "B"); }},
        {2, [](const Json& s) { return s["paused"] == true && status(s, "pause1") == "FINISHED"; }}},
       [](const std::vector<Json>& states) {
         // From the pause being done to the resume: standing, nowhere else.
         bool held = false;
         std::string at;
         for (const Json& s : states) {
           if (status(s, "resume1") != "") held = false;
           if (held) {
             EXPECT_EQ(s["lastNodeId"], at);
             EXPECT_EQ(s["driving"], false);
           }
           if (!held && status(s, "pause1") == "FINISHED" && status(s, "resume1") == "") {
             held = true;
             at = s["lastNodeId"];
           }
         }
         EXPECT_EQ(visited(states), "ABCDE");
         EXPECT_EQ(states.back()["paused"], false);
         EXPECT_EQ(status(states.back(), "resume1"), "FINISHED");
       }},
      {"cancel",
       {{1, [](const Json& s) { return last_node_is(s, "B"); }}},
       [](const std::vector<Json>& states) {
         const Json& last = states.back();
         EXPECT_EQ(status(last, "cancel1"), "FINISHED");
         EXPECT_EQ(status(last, "d1"), "FAILED");
         EXPECT_EQ(last["orderId"], "o1");
         EXPECT_TRUE(last["nodeStates"].empty());
         EXPECT_EQ(last["driving"], false);
         const std::string path = visited(states);
         EXPECT_TRUE(path == "AB" || path == "ABC") << path;  // stopped before D
       }},
      {"emergency_stop",
       {{1, [](const Json& s) { return last_node_is(s, "B") && s["driving"] == true; }},
        // The next order is taken once the robot stands.
        {2, [](const Json& s) { return s["safetyState"]["eStop"] == "MANUAL" && s["driving"] == false; }},
        {3, [](const Json& s) { return s["safetyState"]["eStop"] == "NONE"; }}},
       [](const std::vector<Json>& states) {
         bool stopped = false;
         bool cleared = false;
         for (const Json& s : states) {
           if (s["safetyState"]["eStop"] == "MANUAL" && !stopped) {
             stopped = true;
             EXPECT_EQ(s["orderId"], "o1");
             EXPECT_EQ(status(s, "d1"), "FAILED");
           }
           // Node states go once the robot reports it stands, not before.
           if (s["safetyState"]["eStop"] == "MANUAL") {
             EXPECT_EQ(s["nodeStates"].empty(), s["driving"] == false);
           }
           if (stopped && s["safetyState"]["eStop"] == "NONE") cleared = true;
           // Clearing restarts nothing: until o2 comes, the vehicle stands at B.
           if (cleared && s["orderId"] == "o1") {
             EXPECT_EQ(s["driving"], false);
             EXPECT_EQ(s["lastNodeId"], "B");
           }
         }
         EXPECT_TRUE(cleared);
         EXPECT_EQ(states.back()["orderId"], "o2");
         EXPECT_EQ(states.back()["lastNodeId"], "X");
         EXPECT_TRUE(states.back()["errors"].empty());
       }},
      {"update_while_driving",
       {{1, [](const Json& s) { return last_node_is(s, "B"); }}},
       [](const std::vector<Json>& states) {
         EXPECT_EQ(visited(states), "ABCDE");
         bool stitched_on_the_way = false;
         for (const Json& s : states) {
           if (s["orderUpdateId"] == 0 && !s["nodeStates"].empty()) {
             EXPECT_EQ(s["nodeStates"].back()["released"], false);  // D, E are horizon
           }
           if (s["orderUpdateId"] == 1 && s["lastNodeId"] == "B") stitched_on_the_way = true;
         }
         EXPECT_TRUE(stitched_on_the_way);
         EXPECT_EQ(status(states.back(), "p2"), "FINISHED");
         EXPECT_TRUE(states.back()["errors"].empty());
         EXPECT_TRUE(states.back()["nodeStates"].empty());
       }},
      {"bad_lines",
       // The five bad lines are reported before the order clears their errors.
       {{5, [](const Json& s) { return s["errors"].size() == 5; }}},
       [](const std::vector<Json>& states) {
         const Json& last = states.back();
         std::vector<std::string> types;
         for (const Json& e : last["errors"]) types.push_back(e["errorType"]);
         // The order cleared the five bad lines' errors; initPosition's came after.
         EXPECT_EQ(types, std::vector<std::string>{"instantActionError"});
         bool five = false;
         for (const Json& s : states) five = five || s["errors"].size() == 5;
         EXPECT_TRUE(five);
         EXPECT_EQ(visited(states), "AB");
         EXPECT_EQ(status(last, "s1"), "FINISHED");
         EXPECT_EQ(status(last, "f1"), "FINISHED");
         EXPECT_EQ(status(last, "i1"), "FAILED");
       }},
      {"failed_drive",
       {},
       [](const std::vector<Json>& states) {
         const Json& last = states.back();
         ASSERT_EQ(last["errors"].size(), 1u);
         EXPECT_EQ(last["errors"][0]["errorType"], "navigationError");
         EXPECT_EQ(status(last, "p1"), "FAILED");
         EXPECT_TRUE(last["nodeStates"].empty());
         EXPECT_EQ(last["lastNodeId"], "A");
       }},
      {"blocking_types",
       {},
       [](const std::vector<Json>& states) {
         for (const Json& s : states) {
           // B carries only a NONE action: the robot does not stop there.
           if (s["lastNodeId"] == "B") {
             EXPECT_EQ(s["driving"], true);
           }
           // HARD h1 between NONE n2 and n3: nothing beside it, the robot stands.
           if (status(s, "h1") == "RUNNING") {
             EXPECT_NE(status(s, "n2"), "RUNNING");
             EXPECT_EQ(status(s, "n3"), "WAITING");
             EXPECT_EQ(s["driving"], false);
           }
           // The edge action runs only while its edge C-D is travelled.
           if (status(s, "e1") == "RUNNING") {
             EXPECT_EQ(s["lastNodeId"], "C");
           }
           if (status(s, "s1") == "RUNNING") {
             EXPECT_EQ(s["driving"], false);
           }
         }
         const Json& last = states.back();
         EXPECT_EQ(visited(states), "ABCDE");
         for (const char* id : {"n1", "n2", "h1", "n3", "e1", "s1", "n4"})
           EXPECT_EQ(status(last, id), "FINISHED") << id;
         bool saw_hard = false;
         for (const Json& s : states) saw_hard = saw_hard || status(s, "h1") == "RUNNING";
         EXPECT_TRUE(saw_hard);
       },
       {"--action-ms", "60"}},
      {"pause_mid_edge",
       {{1, [](const Json& s) { return last_node_is(s, "A") && s["driving"] == true; }},
        {2, [](const Json& s) { return status(s, "pause1") == "FINISHED"; }}},
       [](const std::vector<Json>& states) {
         std::string at;
         for (const Json& s : states) {
           if (s["paused"] == true) {
             EXPECT_EQ(s["driving"], false);
             if (at.empty()) at = s["lastNodeId"];
             EXPECT_EQ(s["lastNodeId"], at);  // stands where the pause was confirmed
           }
           if (status(s, "pause1") == "RUNNING") {
             EXPECT_EQ(s["paused"], false);
           }
         }
         EXPECT_TRUE(at == "A" || at == "B") << at;  // within the edge it was on
         EXPECT_EQ(visited(states), "ABCD");
         EXPECT_EQ(states.back()["paused"], false);
       },
       {"--edge-ms", "200"}},
      {"cancel_uninterruptible",
       {{1, [](const Json& s) { return status(s, "h1") == "RUNNING"; }}},
       [](const std::vector<Json>& states) {
         bool both_running = false;
         for (const Json& s : states) {
           if (status(s, "cancel1") == "RUNNING" && status(s, "h1") == "RUNNING") both_running = true;
           if (status(s, "cancel1") == "FINISHED") {
             EXPECT_EQ(status(s, "h1"), "FINISHED");
           }
         }
         EXPECT_TRUE(both_running);
         const Json& last = states.back();
         EXPECT_EQ(status(last, "cancel1"), "FINISHED");
         EXPECT_TRUE(last["nodeStates"].empty());
         EXPECT_EQ(last["lastNodeId"], "B");
       },
       {"--action-ms", "300"}},
      {"first_node",
       // The next order once the robot stands at the end (B passed is not yet arrived).
       {{1, [](const Json& s) { return last_node_is(s, "B") && s["nodeStates"].empty() && !s["driving"]; }},
        {2, [](const Json& s) { return last_node_is(s, "Z") && s["nodeStates"].empty() && !s["driving"]; }}},
       [](const std::vector<Json>& states) {
         const Json& last = states.back();
         EXPECT_EQ(last["orderId"], "o2");
         EXPECT_EQ(visited(states), "ABTMPZ");
         std::vector<std::string> types;
         for (const Json& e : last["errors"]) types.push_back(e["errorType"]);
         EXPECT_EQ(types, (std::vector<std::string>{"validationError", "noRouteError"}));
       }},
      {"position_charging",
       {{1, [](const Json& s) { return s["agvPosition"]["positionInitialized"] == true; }},
        {2, [](const Json& s) { return s["batteryState"]["charging"] == true; }},
        {3, [](const Json& s) { return status(s, "c2") == "FINISHED"; }},
        {4, [](const Json& s) { return last_node_is(s, "C") && s["nodeStates"].empty() && !s["driving"]; }}},
       [](const std::vector<Json>& states) {
         // Every state has the robot's position, from the first on.
         for (const Json& s : states) EXPECT_TRUE(s.contains("agvPosition"));
         bool placed = false;
         bool charged = false;
         for (const Json& s : states) {
           if (status(s, "i1") == "FINISHED" && !placed) {
             placed = true;
             EXPECT_EQ(s["lastNodeId"], "A");
             EXPECT_EQ(s["agvPosition"]["mapId"], "hall");
           }
           if (status(s, "c1") == "FINISHED") charged = true;
           if (status(s, "c1") == "RUNNING") {
             EXPECT_EQ(s["batteryState"]["charging"], false);
           }
           if (s["lastNodeId"] == "C" && s["orderId"] == "o1") {
             EXPECT_EQ(s["agvPosition"]["x"], 2.0);
             EXPECT_EQ(s["agvPosition"]["y"], 2.0);
           }
         }
         EXPECT_TRUE(placed);
         EXPECT_TRUE(charged);
         EXPECT_EQ(visited(states).substr(0, 3), "ABC");
         const Json& last = states.back();
         EXPECT_EQ(status(last, "i2"), "FINISHED");  // standing at C, no order left
         EXPECT_EQ(last["lastNodeId"], "Z");
         EXPECT_EQ(last["agvPosition"]["x"], 5.0);
         EXPECT_EQ(status(last, "f1"), "FINISHED");
       }},
      {"v3.0/order_instant_actions",
       // The first state out before the factsheetRequest; o2 (a retriable action of a
       // type the driver cannot retry) refused before o1 is sent; the instant actions
       // once o1 is over.
       {{0, [](const Json&) { return true; }},
        {2,
         [](const Json& s) {
           return has_error(s, "UNSUPPORTED_PARAMETER", "nodes[1].actions[0].retriable");
         }},
        {3, [](const Json& s) { return last_node_is(s, "C") && s["nodeStates"].empty() && !s["driving"]; }}},
       [](const std::vector<Json>& states) {
         EXPECT_EQ(visited(states), "ABC");
         const Json& last = states.back();
         EXPECT_EQ(last["orderId"], "o1");
         for (const char* id : {"p1", "d1", "e1"}) EXPECT_EQ(status(last, id), "FINISHED") << id;
         // Instant actions are listed apart from the order's; a blocking one is refused.
         EXPECT_EQ(instant_status(last, "sp1"), "FAILED");
         EXPECT_EQ(instant_status(last, "s1"), "FINISHED");
         EXPECT_EQ(status(last, "sp1"), "");
         EXPECT_EQ(last["paused"], false);
         // Its INVALID_INSTANT_ACTION is reported until an instant action is accepted:
         // the stateRequest s1 after it ends it.
         for (const Json& e : last["errors"]) EXPECT_NE(e["errorType"], "INVALID_INSTANT_ACTION");
         for (const Json& s : states) {
           EXPECT_TRUE(s.contains("instantActionStates"));
           EXPECT_TRUE(s.contains("powerSupply"));
           EXPECT_FALSE(s.contains("batteryState"));
         }
       },
       {"--protocol", "3.0"},
       v::ProtocolVersion::V3_0},
      {"v3.0/single_retry_cancel",
       // The retry once the pick is RETRIABLE; o2 once o1 is over; the cancel once o2's
       // pick (which may not be cancelled) and beep (which may) run.
       {{1, [](const Json& s) { return status(s, "p1") == "RETRIABLE"; }},
        {2, [](const Json& s) { return last_node_is(s, "D") && s["nodeStates"].empty() && !s["driving"]; }},
        {3, [](const Json& s) { return status(s, "p2") == "RUNNING" && status(s, "b2") == "RUNNING"; }}},
       [](const std::vector<Json>& states) {
         bool single_while_driving = false;
         bool held_retriable = false;
         bool cancel_waited = false;
         for (const Json& s : states) {
           if (s["orderId"] != "o1") continue;
           // SINGLE runs alone: not beside the NONE queued behind it nor the HARD pick.
           if (status(s, "g1") == "RUNNING") {
             EXPECT_NE(status(s, "n2"), "RUNNING");
             EXPECT_NE(status(s, "p1"), "RUNNING");
             single_while_driving = single_while_driving || s["driving"] == true;
           }
           // A RETRIABLE HARD action holds the robot at C.
           if (status(s, "p1") == "RETRIABLE") {
             EXPECT_EQ(s["lastNodeId"], "C");
             EXPECT_EQ(s["driving"], false);
             held_retriable = true;
           }
         }
         for (const Json& s : states)
           if (s["orderId"] == "o2" && instant_status(s, "c1") == "RUNNING" && status(s, "b2") == "FAILED" &&
               status(s, "p2") == "RUNNING")
             cancel_waited = true;
         EXPECT_TRUE(single_while_driving);
         EXPECT_TRUE(held_retriable);
         EXPECT_TRUE(cancel_waited);  // the cancel ran until the pick ended
         const Json& last = states.back();
         EXPECT_EQ(instant_status(last, "r1"), "FINISHED");
         EXPECT_EQ(instant_status(last, "c1"), "FINISHED");
         EXPECT_EQ(status(last, "p2"), "FINISHED");
         EXPECT_EQ(status(last, "b2"), "FAILED");
         EXPECT_EQ(status(last, "r1"), "");  // instant actions apart from the order's
         EXPECT_TRUE(last["nodeStates"].empty());
       },
       // Edges long enough that a state shows the SINGLE running while the robot drives.
       {"--protocol", "3.0", "--action-ms", "300", "--edge-ms", "200"},
       v::ProtocolVersion::V3_0},
  };
  for (const SessionCase& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> args = {"--stdio",  "--edge-ms", std::to_string(kEdgeMs), "--action-ms", "20",
                                     "--serial", "ci-1",      "--manufacturer",        "acme"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    Agent agent(args);
    ASSERT_TRUE(agent.started());
    const std::vector<std::string> lines = session_lines(c.name);
    ASSERT_FALSE(lines.empty());
    for (std::size_t i = 0; i < lines.size(); ++i) {
      const auto wait = c.wait_before.find(i);
      if (wait != c.wait_before.end()) {
        ASSERT_TRUE(agent.wait_state(wait->second)) << "before line " << i + 1;
      }
      agent.send(lines[i]);
    }
    ASSERT_EQ(agent.wait_exit(), 0);
    check_frame(agent, c.version);
    // For the schema step: what was published, one {"topic","payload"} per line.
    if (const char* dir = std::getenv("MISSION_AGENT_SESSION_OUT")) {
      std::string file = c.name;
      std::replace(file.begin(), file.end(), '/', '-');
      std::ofstream out(std::string(dir) + "/" + file + ".jsonl");
      for (const Json& line : agent.output()) out << line.dump() << "\n";
    }
    const std::vector<Json> states = agent.states();
    ASSERT_FALSE(states.empty());
    c.check(states);
  }
}

TEST(AgentSession, ExitOnEofStopsAtOnce) {
  Agent agent({"--stdio", "--edge-ms", "10000", "--exit-on-eof", "--serial", "ci-1"});
  for (const std::string& l : session_lines("node_by_node")) agent.send(l);
  const auto t0 = std::chrono::steady_clock::now();
  ASSERT_EQ(agent.wait_exit(), 0);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(5));
  check_frame(agent);
}

// 3.0 over --stdio: after startHibernation no state (one is due every 50 ms) and
// nothing answered but stopHibernation, which brings ONLINE and states back; a
// shutdown ends the agent (exit 0) before its input does, OFFLINE its last message.
TEST(AgentSession, V3HibernationAndShutdownOverStdio) {
  Agent agent({"--stdio", "--protocol", "3.0", "--state-interval-ms", "50", "--serial", "ci-1",
               "--manufacturer", "acme"});
  const auto instant = [](int id, const std::string& type, const std::string& actionId) {
    return R"({"topic":"instantActions","payload":{"headerId":)" + std::to_string(id) +
           R"(,"timestamp":"2024-05-01T10:00:00.000Z","version":"3.0.0","manufacturer":"acme","serialNumber":"ci-1",)"
           R"("actions":[{"actionType":")" +
           type + R"(","actionId":")" + actionId + R"(","blockingType":"NONE"}]}})";
  };
  ASSERT_TRUE(agent.wait_state([](const Json&) { return true; }));
  agent.send(instant(1, "startHibernation", "h1"));
  ASSERT_TRUE(agent.wait_state([](const Json& s) { return instant_status(s, "h1") == "FINISHED"; }));
  std::this_thread::sleep_for(std::chrono::milliseconds(500));  // ten state intervals
  agent.send(instant(2, "factsheetRequest", "f1"));
  agent.send(instant(3, "stopHibernation", "s1"));
  ASSERT_TRUE(agent.wait_state([](const Json& s) { return instant_status(s, "s1") == "FINISHED"; }));
  agent.send(instant(4, "shutdown", "x1"));
  const auto t0 = std::chrono::steady_clock::now();
  while (!agent.exited_by_itself() && std::chrono::steady_clock::now() - t0 < std::chrono::seconds(5))
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_TRUE(agent.exited_by_itself());
  ASSERT_EQ(agent.wait_exit(), 0);
  check_frame(agent, v::ProtocolVersion::V3_0);

  // What went out from the FINISHED of h1 on: HIBERNATING, then ONLINE before any
  // state, the states with s1, x1 FINISHED, OFFLINE.
  std::string seen;
  bool from = false;
  for (const Json& l : agent.output()) {
    if (l["topic"] == "state" && instant_status(l["payload"], "h1") == "FINISHED" && !from) {
      from = true;
      continue;
    }
    if (!from) continue;
    EXPECT_NE(l["topic"], "factsheet");
    if (l["topic"] == "connection") {
      seen += std::string(seen.empty() ? "" : " ") + l["payload"]["connectionState"].get<std::string>();
    } else if (l["topic"] == "state" && seen.find("state") == std::string::npos) {
      seen += " state";
      EXPECT_EQ(instant_status(l["payload"], "s1"), "FINISHED");
      EXPECT_EQ(instant_status(l["payload"], "f1"), "");
    }
  }
  EXPECT_EQ(seen, "HIBERNATING ONLINE state OFFLINE");
  EXPECT_EQ(instant_status(agent.states().back(), "x1"), "FINISHED");
}

TEST(AgentSession, PeriodicStateWithoutInput) {
  Agent agent({"--stdio", "--state-interval-ms", "50", "--serial", "ci-1"});
  ASSERT_TRUE(agent.wait_state([](const Json& s) { return s["headerId"] == 3; }));
  ASSERT_EQ(agent.wait_exit(), 0);
  check_frame(agent);
}

// The drive of an order from A to B: with --edge-ms 86400000 it never ends.
const char* const kOrderAB =
    R"({"topic":"order","payload":{"headerId":1,"timestamp":"2024-05-01T10:00:00.00Z","version":"2.0.0",)"
    R"("manufacturer":"acme","serialNumber":"ci-1","orderId":"o1","orderUpdateId":0,"nodes":[)"
    R"({"nodeId":"A","sequenceId":0,"released":true,"actions":[],"nodePosition":{"x":0.0,"y":0.0,"mapId":"hall"}},)"
    R"({"nodeId":"B","sequenceId":2,"released":true,"actions":[],"nodePosition":{"x":1.0,"y":0.0,"mapId":"hall"}}],)"
    R"("edges":[{"edgeId":"AB","sequenceId":1,"released":true,"startNodeId":"A","endNodeId":"B","actions":[]}]}})";

// Polls cond every millisecond; false when it did not hold within 10 s.
bool eventually(const std::function<bool()>& cond) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!cond()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

// A reader that stopped reading our output must not stop us reading commands: with
// the output pipe full and unread, an emergency stop and 256 KiB more input are
// consumed, and the stop shows in the states once the output is read again (the
// states queued meanwhile are coalesced, in order, whole lines only).
TEST(AgentSession, ReadsItsInputWhileItsOutputIsNotRead) {
  Agent agent({"--stdio", "--edge-ms", "86400000", "--state-interval-ms", "1", "--exit-on-eof", "--serial",
               "ci-1", "--manufacturer", "acme"},
              4096);
  ASSERT_TRUE(agent.started());
  ASSERT_GE(agent.output_pipe_capacity(), 4096);
  agent.send(kOrderAB);
  // A state every millisecond fills the unread pipe.
  ASSERT_TRUE(eventually([&] { return agent.output_full(); }));

  std::string input = std::string(R"({"topic":"local","payload":{"command":"emergencyStop"}})") + "\n";
  input.append(std::size_t{256} << 10, '\n');  // blank lines, more than an input pipe holds
  std::mutex m;
  std::condition_variable cv;
  bool written = false;
  std::thread writer([&] {
    std::size_t done = 0;
    while (done < input.size()) {
      const ssize_t n = write(agent.input_fd(), input.data() + done, input.size() - done);
      if (n <= 0) break;
      done += static_cast<std::size_t>(n);
    }
    std::lock_guard<std::mutex> lock(m);
    written = true;
    cv.notify_all();
  });
  bool consumed = false;
  {
    std::unique_lock<std::mutex> lock(m);
    consumed = cv.wait_for(lock, std::chrono::seconds(10), [&] { return written; });
  }
  // Nothing has read the output so far: it is still full.
  EXPECT_TRUE(agent.output_full());
  agent.start_reading();
  writer.join();
  EXPECT_TRUE(consumed) << "the input was not read while the output was blocked";

  ASSERT_TRUE(agent.wait_state(
      [](const Json& s) { return s["safetyState"]["eStop"] == "MANUAL" && s["driving"] == false; }));
  ASSERT_EQ(agent.wait_exit(), 0);
  EXPECT_TRUE(agent.bad_output().empty());
  const std::vector<Json> out = agent.output();
  ASSERT_GE(out.size(), 3u);
  // ONLINE goes out once the vehicle runs; a state every millisecond may precede it.
  EXPECT_TRUE(std::any_of(out.begin(), out.end(), [](const Json& l) {
    return l["topic"] == "connection" && l["payload"]["connectionState"] == "ONLINE";
  }));
  EXPECT_EQ(out.back()["payload"]["connectionState"], "OFFLINE");
  long last = -1;
  for (const Json& s : agent.states()) {
    EXPECT_GT(s["headerId"].get<long>(), last);
    last = s["headerId"].get<long>();
  }
  EXPECT_EQ(agent.states().back()["safetyState"]["eStop"], "MANUAL");
}

// Input lines that once crashed the agent or were taken whole, whatever their size:
// each is refused with an error in the state, and the agent goes on to drive the
// next order.
TEST(AgentSession, HostileLinesAreRefusedAndTheAgentGoesOn) {
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::string line;
    const char* error;  // part of the error's description
  };
  const std::size_t levels = 200000;
  std::string deep = R"({"topic":"order","payload":)";
  deep.append(levels, '[').append(levels, ']').append("}");
  std::string deep_instant = R"({"topic":"instantActions","payload":{"actions":)";
  deep_instant.append(levels, '[').append(levels, ']').append("}}");
  std::string padded = kOrderAB;
  padded.insert(padded.size() - 2, R"(,"pad":")" + std::string(10000, 'x') + "\"");
  const std::vector<Case> cases = {
      {"an order nested 200,000 levels deep", {}, deep, "nested deeper than 64 levels"},
      {"instant actions nested 200,000 levels deep", {}, deep_instant, "nested deeper than 64 levels"},
      {"a line longer than --max-inbound-bytes",
       {"--max-inbound-bytes", "4096"},
       padded,
       "input line 1: longer than 4096 bytes"},
      {"an unended line longer than --max-inbound-bytes",
       {"--max-inbound-bytes", "4096"},
       std::string(1 << 20, ' '),
       "input line 1: longer than 4096 bytes"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> args = {
        "--stdio", "--edge-ms", std::to_string(kEdgeMs), "--serial", "ci-1", "--manufacturer", "acme"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    Agent agent(args);
    ASSERT_TRUE(agent.started());
    agent.send(c.line);
    EXPECT_TRUE(agent.wait_state([&](const Json& s) {
      for (const Json& e : s["errors"])
        if (e["errorType"] == "validationError" &&
            e["errorDescription"].get<std::string>().find(c.error) != std::string::npos)
          return true;
      return false;
    }));
    agent.send(kOrderAB);
    EXPECT_TRUE(agent.wait_state([](const Json& s) { return s["lastNodeId"] == "B"; }));
    const int status = agent.wait_exit();
    EXPECT_EQ(status, 0);
    if (status == 0) check_frame(agent);
  }
}

TEST(AgentUsage, HelpAndBadUsage) {
  struct Case {
    std::vector<std::string> args;
    int status;
  };
  const std::vector<Case> cases = {
      {{"--help"}, 0},
      {{}, 2},
      {{"--stdio", "--bogus"}, 2},
      {{"--stdio", "--edge-ms"}, 2},
      {{"--stdio", "--edge-ms", "fast"}, 2},
      {{"--stdio", "--state-interval-ms", "0"}, 2},
      {{"--stdio", "--confirm-timeout-ms", "-1"}, 2},
      {{"--stdio", "--confirm-timeout-ms", "soon"}, 2},
      {{"--stdio", "--confirm-timeout-ms", "86400001"}, 2},
      {{"--stdio", "--serial", "a/b"}, 2},
      {{"--stdio", "extra"}, 2},
      {{"--stdio", "--protocol", "4.0"}, 2},
  };
  for (const Case& c : cases) {
    std::string joined;
    for (const auto& a : c.args) joined += a + " ";
    SCOPED_TRACE(joined);
    Agent agent(c.args);
    ASSERT_EQ(agent.wait_exit(), c.status);
    EXPECT_TRUE(agent.output().empty());  // nothing but messages ever goes to stdout
    if (c.status == 0) {                  // the help text
      EXPECT_FALSE(agent.bad_output().empty());
    }
    if (c.status == 2) {
      EXPECT_TRUE(agent.bad_output().empty());
    }
  }
}

}  // namespace
