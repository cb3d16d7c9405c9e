// mission-agent --stdio: the operator's log lines on standard error (start, e-stop,
// end of input, exit), what each --log-level keeps, and that no payload body is
// logged; run_agent's start-up refusals and the site's factsheet. The --broker lines
// (connect, reconnect, exit) are in tests/mqtt.

#include <gtest/gtest.h>
#include <sys/wait.h>

#include <chrono>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "child_process.hpp"

#ifndef MISSION_AGENT_PATH
#error "MISSION_AGENT_PATH must name the mission-agent executable"
#endif
#ifndef BAD_REPORT_AGENT_PATH
#error "BAD_REPORT_AGENT_PATH must name the bad_report_agent executable"
#endif

namespace {

using namespace std::chrono_literals;

// An order whose node and edge ids appear nowhere but in its payload; its orderId
// is replaced by order().
const std::string kOrderTemplate =
    R"({"topic":"order","payload":{"headerId":1,"timestamp":"2026-12-22T10:00:00.00Z","version":"2.0.0",)"
    R"("manufacturer":"acme","serialNumber":"log-1","orderId":"o-log","orderUpdateId":0,"nodes":[)"
    R"({"nodeId":"payload-node-A","sequenceId":0,"released":true,"actions":[],)"
    R"("nodePosition":{"x":0.0,"y":0.0,"mapId":"hall"}},)"
    R"({"nodeId":"payload-node-B","sequenceId":2,"released":true,"actions":[],)"
    R"("nodePosition":{"x":1.0,"y":0.0,"mapId":"hall"}}],)"
    R"("edges":[{"edgeId":"payload-edge-AB","sequenceId":1,"released":true,)"
    R"("startNodeId":"payload-node-A","endNodeId":"payload-node-B","actions":[]}]}})";

std::string order(const std::string& id) {
  std::string text = kOrderTemplate;
  const std::string from = R"("orderId":"o-log")";
  text.replace(text.find(from), from.size(), R"("orderId":")" + id + "\"");
  return text;
}

std::string local(const std::string& command) {
  return R"({"topic":"local","payload":{"command":")" + command + R"("}})";
}

struct AgentRun {
  int status = -1;  // exit status, -1 when it did not exit normally in time
  std::string out;
  std::string err;
};

// Runs mission-agent (or `program`) --stdio with `extra` options over `lines` until it exits.
AgentRun run_agent(const std::string& name, const std::vector<std::string>& extra,
                   const std::vector<std::string>& lines, const std::string& program = MISSION_AGENT_PATH) {
  const std::string dir = ::testing::TempDir();
  std::vector<std::string> argv = {program,    "--stdio", "--manufacturer", "acme",
                                   "--serial", "log-1",   "--edge-ms",      "20"};
  argv.insert(argv.end(), extra.begin(), extra.end());
  mqtt_test::ChildProcess agent(argv, {}, dir + "/" + name + ".out", dir + "/" + name + ".err");
  for (const std::string& line : lines) EXPECT_TRUE(agent.write_line(line));
  agent.close_stdin();
  const auto status = agent.wait(20s);
  EXPECT_TRUE(status.has_value()) << "mission-agent did not exit";
  AgentRun run;
  if (status && WIFEXITED(*status)) run.status = WEXITSTATUS(*status);
  run.out = agent.out();
  run.err = agent.err();
  return run;
}

// The same, expecting exit status 0; returns standard error.
std::string run_agent_log(const std::string& name, const std::vector<std::string>& extra,
                          const std::vector<std::string>& lines) {
  const AgentRun run = run_agent(name, extra, lines);
  EXPECT_EQ(run.status, 0) << run.err;
  return run.err;
}

std::vector<std::string> split_lines(const std::string& text) {
  std::vector<std::string> out;
  std::string::size_type from = 0;
  while (from < text.size()) {
    const auto eol = text.find('\n', from);
    out.push_back(text.substr(from, eol - from));
    if (eol == std::string::npos) break;
    from = eol + 1;
  }
  return out;
}

bool has(const std::string& log, const std::string& piece) { return log.find(piece) != std::string::npos; }

std::size_t count(const std::string& log, const std::string& piece) {
  std::size_t n = 0;
  for (auto at = log.find(piece); at != std::string::npos; at = log.find(piece, at + 1)) ++n;
  return n;
}

TEST(AgentLog, StdioSessionSaysWhatHappensAndNoPayload) {
  const std::string pause =
      R"({"topic":"instantActions","payload":{"headerId":2,"timestamp":"2026-12-22T10:00:01.00Z",)"
      R"("version":"2.0.0","manufacturer":"acme","serialNumber":"log-1","actions":[)"
      R"({"actionId":"p-1","actionType":"startPause","blockingType":"HARD"}]}})";
  // Edges of 5 s: o-log is still being driven when o-other arrives; the e-stop ends it.
  const std::string log =
      run_agent_log("session", {"--edge-ms", "5000"},
                    {order("o-log"), order("o-log"), order("o-other"), order("o-other"),
                     R"({"topic":"order","payload":{"orderId":"o-bad"}})", pause, local("emergencyStop"),
                     local("emergencyStop"), local("clearEmergency")});
  for (const char* line :
       {"mission-agent info: vehicle acme/log-1 on standard input and output",
        "mission-agent info: order 'o-log' (update 0) accepted",
        "mission-agent warn: order 'o-other' (update 0) rejected: orderUpdateError",
        "mission-agent warn: order 'o-bad' rejected: validationError",
        "mission-agent info: instant action startPause 'p-1' received", "mission-agent warn: emergency stop",
        "mission-agent info: emergency stop cleared", "mission-agent info: end of input; finishing the base",
        "mission-agent info: exit 0"})
    EXPECT_TRUE(has(log, line)) << "missing '" << line << "' in:\n" << log;
  // The resent order and the second e-stop change nothing and say nothing.
  EXPECT_EQ(count(log, "accepted"), 1U) << log;
  // Refused twice, with an error the state lists once: both refusals name it.
  EXPECT_EQ(count(log, "'o-other' (update 0) rejected: orderUpdateError"), 2U) << log;
  EXPECT_EQ(count(log, "warn: emergency stop\n"), 1U) << log;
  // Every line is "TIMESTAMP mission-agent LEVEL: text"; the exit line is the last.
  const auto lines = split_lines(log);
  ASSERT_FALSE(lines.empty());
  for (const std::string& line : lines)
    EXPECT_TRUE(line.size() > 25 && line[4] == '-' && line[23] == 'Z' &&
                line.compare(24, 15, " mission-agent ") == 0)
        << line;
  EXPECT_TRUE(has(lines.back(), "info: exit 0")) << log;
  EXPECT_FALSE(has(log, "payload-node") || has(log, "payload-edge")) << log;
}

// The library's own error line (here: a driver report the vehicle refuses) is a
// line of the log; standard output, the JSON channel, carries JSON objects only.
TEST(AgentLog, TheLibrarysLinesGoToTheLogNeverToTheJsonChannel) {
  const AgentRun run = run_agent(
      "library-lines", {}, {local("badBattery"), order("o-log"), local("badBattery")}, BAD_REPORT_AGENT_PATH);
  EXPECT_EQ(run.status, 0) << run.err;
  const std::string refused = "error: Vehicle: driver report refused: a battery reading is not finite";
  EXPECT_EQ(count(run.err, refused), 2U) << run.err;
  EXPECT_FALSE(has(run.err, "\033") || has(run.err, "[robot::log_error]")) << run.err;
  const auto out = split_lines(run.out);
  ASSERT_GE(out.size(), 3U) << run.out;
  for (const std::string& line : out) {
    const auto parsed = nlohmann::json::parse(line, nullptr, false);
    EXPECT_TRUE(parsed.is_object() && parsed.contains("topic") && parsed.contains("payload")) << line;
  }
  EXPECT_TRUE(has(run.out, R"("orderId":"o-log")")) << run.out;
}

// A finished logReport names the log it marked: the standard error of this program,
// under the name its log lines carry, not mission-agent's.
TEST(AgentLog, LogReportNamesTheProgramsOwnLog) {
  const std::string request =
      R"({"topic":"instantActions","payload":{"headerId":1,"timestamp":"2026-12-22T10:00:00.00Z",)"
      R"("version":"2.0.0","manufacturer":"acme","serialNumber":"log-1","actions":[)"
      R"({"actionId":"lr-1","actionType":"logReport","blockingType":"NONE",)"
      R"("actionParameters":[{"key":"reason","value":"operator asked"}]}]}})";
  const AgentRun run = run_agent("log-report", {}, {request}, BAD_REPORT_AGENT_PATH);
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_TRUE(has(run.err, "bad_report_agent info: logReport requested: operator asked")) << run.err;
  std::string result;
  for (const std::string& line : split_lines(run.out)) {
    const auto parsed = nlohmann::json::parse(line, nullptr, false);
    if (!parsed.is_object() || parsed.value("topic", "") != "state") continue;
    for (const auto& a : parsed["payload"].value("actionStates", nlohmann::json::array()))
      if (a.value("actionId", "") == "lr-1" && a.value("actionStatus", "") == "FINISHED")
        result = a.value("resultDescription", "");
  }
  EXPECT_EQ(result.rfind("standard error of bad_report_agent, pid ", 0), 0U) << result << "\n" << run.out;
}

TEST(AgentLog, LevelKeepsItsOwnAndMoreSevereLines) {
  struct Case {
    const char* level;
    bool warn_line;   // the e-stop line (warn)
    bool info_line;   // the exit line (info)
    bool debug_line;  // the robot's own local command (debug)
  };
  const Case cases[] = {
      {"error", false, false, false},
      {"warn", true, false, false},
      {"info", true, true, false},
      {"debug", true, true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.level);
    const std::string log = run_agent_log(std::string("level-") + c.level, {"--log-level", c.level},
                                          {local("emergencyStop"), local("failNextDrive")});
    EXPECT_EQ(has(log, "warn: emergency stop"), c.warn_line) << log;
    EXPECT_EQ(has(log, "info: exit 0"), c.info_line) << log;
    EXPECT_EQ(has(log, "debug: local command 'failNextDrive'"), c.debug_line) << log;
  }
}

TEST(AgentStart, RefusesBadFactsheetsAndDriverOptionsBeforeRunning) {
  const std::string dir = MISSION_ADAPTERS_VDA5050_TEST_DIR;
  struct Case {
    std::vector<std::string> args;
    int status;
    const char* says;  // on standard error
  };
  const Case cases[] = {
      {{"--factsheet", dir + "/factsheets/broken.factsheet.json"}, 1, "physicalParameters.speedMax"},
      {{"--factsheet", dir + "/factsheets/missing.json"}, 1, "missing.json: cannot be read"},
      {{"--factsheet"}, 2, "--factsheet needs a file"},
      {{"--driver-option", "speed"}, 2, "--driver-option expects KEY=VALUE, not 'speed'"},
      {{"--driver-option", "=1"}, 2, "--driver-option expects KEY=VALUE, not '=1'"},
      // The check drives the driver itself: it takes no transport (--stdio is given).
      {{"--check-driver"}, 2, "--check-driver runs without a transport"},
      {{"--check-driver=yes"}, 2, "--check-driver takes no value"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args.back());
    const AgentRun run = run_agent("refused", c.args, {});
    EXPECT_EQ(run.status, c.status) << run.err;
    EXPECT_TRUE(has(run.err, c.says)) << run.err;
    EXPECT_EQ(run.out, "") << "it ran although refused";
  }
}

TEST(AgentStart, SiteFactsheetIsMergedIntoThePublishedOne) {
  const std::string request =
      R"({"topic":"instantActions","payload":{"headerId":1,"timestamp":"2026-12-22T10:00:00.00Z",)"
      R"("version":"2.0.0","manufacturer":"acme","serialNumber":"log-1","actions":[)"
      R"({"actionId":"fs-1","actionType":"factsheetRequest","blockingType":"NONE"}]}})";
  const AgentRun run =
      run_agent("factsheet", {"--factsheet", MISSION_ADAPTERS_EXAMPLES_DIR "/simulated_robot.factsheet.json"},
                {request});
  EXPECT_EQ(run.status, 0) << run.err;
  const auto at = run.out.find(R"({"topic":"factsheet")");
  ASSERT_NE(at, std::string::npos) << run.out;
  const std::string line = run.out.substr(at, run.out.find('\n', at) - at);
  EXPECT_TRUE(has(line, R"("seriesName":"acme C500 simulated carrier")")) << line;
  // The vehicle's own parts win over the file: its header names this vehicle.
  EXPECT_TRUE(has(line, R"("serialNumber":"log-1")")) << line;
  // The driver's declared speed over the file's 1.5, with a warning at start.
  EXPECT_TRUE(has(line, R"("speedMax":2.0)")) << line;
  EXPECT_TRUE(has(run.err,
                  "warn: " MISSION_ADAPTERS_EXAMPLES_DIR
                  "/simulated_robot.factsheet.json: physicalParameters.speedMax: the driver declares "
                  "2.0, the site file states 1.5; the driver's value is published"))
      << run.err;
}

}  // namespace
