// Runs mission-plan end to end: the worked examples through --json, the table, the
// warnings about the edge-i-joins-node-i-and-i+1 rule, every error class with its
// exit status, VDA 5050 orders with their horizon, each version's rules (2.0, 2.1,
// 3.0, by header or --protocol), standard input, and --dot output that Graphviz accepts.

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

namespace {

// Outcome of one run of the tool. The status of -1 marks a run whose shell did not end by a normal
// exit, so it cannot be mistaken for the 0, 1 or 2 that the tests expect.
struct Result {
  int status = -1;
  std::string out;
  std::string err;
};

// Copies the whole file as raw bytes. A file that cannot be opened yields an empty string, as an
// empty file does, so a test that relies on output being there must check for content and not just
// for equality.
std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// Replaces any earlier content. The stream is a temporary, destroyed at the end of the statement,
// so the text is flushed and the file closed before a caller starts the tool on it.
void write_file(const std::string& path, const std::string& text) {
  std::ofstream(path, std::ios::binary) << text;
}

// A scratch directory per test; the tool runs through the shell with its
// standard streams redirected to files there.
class MissionPlan : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp overwrites the XXXXXX in place, so this has to be a writable array and not a pointer
    // to a string literal.
    char tmpl[] = "/tmp/mission-plan-test-XXXXXX";
    // A fatal failure in SetUp makes GoogleTest skip the test body, so no test runs with an empty
    // dir_, whose paths would then lie directly under the root directory.
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  std::string path(const std::string& name) const { return dir_ + "/" + name; }

  // Returns the full path so that a call can be nested in the argument string of run(). The path
  // comes back unquoted and callers add the single quotes. Writing the same name again replaces
  // the file, which is how the looping tests reuse order.json from case to case.
  std::string write(const std::string& name, const std::string& text) const {
    write_file(path(name), text);
    return path(name);
  }

  // `args` go to the shell as they are; `input` becomes standard input.
  Result run(const std::string& args, const std::string& input = "") const {
    // Written on every run, even when empty, so a tool that reads standard input meets end of file
    // at once and does not wait on the terminal or see the input of an earlier run.
    write_file(path("stdin"), input);
    // The paths are single-quoted, so neither the tool's path nor the scratch directory may
    // contain a single quote. args stays outside the quotes on purpose: the shell splits it into
    // words, so "--json --help" arrives as two arguments, and callers must quote file names
    // themselves.
    const std::string command = std::string("'") + MISSION_PLAN_PATH + "' " + args + " <'" + path("stdin") +
                                "' >'" + path("stdout") + "' 2>'" + path("stderr") + "'";
    // system() returns a wait status, not an exit code. It has to go through WIFEXITED and
    // WEXITSTATUS before it can be compared; an exit code of 1 is typically 256 in raw form.
    const int raw = std::system(command.c_str());
    Result r;
    r.status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
    // The shell has finished by now, so both files are complete. Its > redirections truncate them
    // at each run, so nothing of an earlier case can leak into this result.
    r.out = read_file(path("stdout"));
    r.err = read_file(path("stderr"));
    return r;
  }

  // Absolute path without a trailing slash; path() adds the separator. SetUp sets it and TearDown
  // deletes the directory with everything in it.
  std::string dir_;
};

// Node i: sequenceId 2i, id "N<i>"; edge j: sequenceId 2j+1, id "E<j>". Actions
// are {index, actionId} pairs, typed BEEP on nodes and LIFT on edges, in list order.
std::string make_order(int nodes, const std::vector<std::pair<int, int>>& node_actions, int edges,
                       const std::vector<std::pair<int, int>>& edge_actions = {}) {
  // Builds one node or edge. It scans the full action list and picks the pairs whose first number
  // equals index, so several actions of one element keep the relative order they have in the list.
  const auto element = [](const char* id_key, std::string id, int seq, const char* type, int index,
                          const std::vector<std::pair<int, int>>& actions) {
    // seq comes from the caller, which interleaves the two kinds: N0 has 0, E0 has 1, N1 has 2, E1
    // has 3.
    nlohmann::json e = {{"sequenceId", seq}, {id_key, std::move(id)}};
    // The "actions" member comes into being with the first match, when push_back turns the null
    // value into an array. An element without actions therefore has no such member at all, so
    // these orders also exercise its absence.
    for (const auto& [at, action_id] : actions)
      if (at == index) e["actions"].push_back({{"actionId", action_id}, {"actionType", type}});
    return e;
  };
  // The explicit empty arrays matter for zero nodes or edges: the order then still says "nodes":
  // [] where a default value would be written as null.
  nlohmann::json order = {
      {"orderId", "order-7"}, {"nodes", nlohmann::json::array()}, {"edges", nlohmann::json::array()}};
  for (int i = 0; i < nodes; ++i)
    order["nodes"].push_back(element("nodeId", "N" + std::to_string(i), 2 * i, "BEEP", i, node_actions));
  // The number of edges is independent of the number of nodes, so the warning tests can ask for
  // too few or too many. Three nodes with four edges give E0 to E3 at sequenceIds 1, 3, 5 and 7.
  for (int j = 0; j < edges; ++j)
    order["edges"].push_back(element("edgeId", "E" + std::to_string(j), 2 * j + 1, "LIFT", j, edge_actions));
  return order.dump(2);
}

// One mission in compact form. The number in actions is a sequenceId and not a node index: "N2:10"
// is action 10 on the node with sequenceId 2, which is node N1, while "E1:99" is action 99 on edge
// E0.
struct Expected {
  std::string nodes;    // node ids joined, e.g. "N0N1"
  std::string edges;    // edge ids joined
  std::string actions;  // "<N|E><sequenceId>:<actionId>" joined by spaces, in mission order
};

// Flattens the "missions" array of the --json output into strings, so that a mismatch prints as
// readable text. It reads actionId as an integer, which fits the orders of make_order; a string id
// such as "pick-b" would make get<int>() throw.
std::vector<Expected> summarise(const nlohmann::json& missions) {
  std::vector<Expected> out;
  for (const auto& m : missions) {
    Expected e;
    for (const auto& n : m["nodes"]) e.nodes += n["nodeId"].get<std::string>();
    for (const auto& x : m["edges"]) e.edges += x["edgeId"].get<std::string>();
    for (const auto& a : m["actions"]) {
      if (!e.actions.empty()) e.actions += " ";
      // The first letter of "source" tells node from edge, so the comparison also requires that
      // the word starts with a capital N or E.
      e.actions += a["source"].get<std::string>().substr(0, 1) + std::to_string(a["sequenceId"].get<int>()) +
                   ":" + std::to_string(a["actionId"].get<int>());
    }
    // Has to be an EXPECT: the ASSERT macros return without a value and cannot be used in a
    // function that returns one.
    EXPECT_EQ(m["type"], "ORDER_SEGMENT");
    out.push_back(e);
  }
  return out;
}

// The edge count is not part of a case; the test derives it as one less than the nodes.
struct ExampleCase {
  const char* name;
  int nodes;
  std::vector<std::pair<int, int>> node_actions;
  std::vector<std::pair<int, int>> edge_actions;
  std::vector<Expected> missions;
};

TEST_F(MissionPlan, WorkedExamplesThroughJson) {
  // The cases pin down the cutting rule. A node with an action ends a mission and also starts the
  // next; an edge action does not cut. Nodes after the last cut form a trailing mission. With four
  // nodes and actions at 1 and 3, the cuts give N0 N1 and N1 N2 N3, and nothing trails because the
  // last cut is the last node. An action at node 0 gives a mission of N0 alone. A lone node
  // without an action gives no mission.
  const std::vector<ExampleCase> cases = {
      {"no nodes", 0, {}, {}, {}},
      {"one node, no actions", 1, {}, {}, {}},
      {"one node with an action", 1, {{0, 1}}, {}, {{"N0", "", "N0:1"}}},
      {"two nodes, no actions", 2, {}, {}, {{"N0N1", "E0", ""}}},
      {"three nodes, action at 1", 3, {{1, 10}}, {}, {{"N0N1", "E0", "N2:10"}, {"N1N2", "E1", ""}}},
      {"four nodes, actions at 1 and 3",
       4,
       {{1, 10}, {3, 30}},
       {},
       {{"N0N1", "E0", "N2:10"}, {"N1N2N3", "E1E2", "N6:30"}}},
      {"four nodes, action at 2", 4, {{2, 20}}, {}, {{"N0N1N2", "E0E1", "N4:20"}, {"N2N3", "E2", ""}}},
      {"five nodes, action at 2", 5, {{2, 20}}, {}, {{"N0N1N2", "E0E1", "N4:20"}, {"N2N3N4", "E2E3", ""}}},
      {"four nodes, actions at 0 and 2",
       4,
       {{0, 1}, {2, 20}},
       {},
       {{"N0", "", "N0:1"}, {"N0N1N2", "E0E1", "N4:20"}, {"N2N3", "E2", ""}}},
      {"edge action 99 then node action 88", 3, {{2, 88}}, {{0, 99}}, {{"N0N1N2", "E0E1", "E1:99 N4:88"}}},
      {"actions of one node keep their list order",
       2,
       {{1, 7}, {1, 3}, {1, 5}},
       {},
       {{"N0N1", "E0", "N2:7 N2:3 N2:5"}}},
      {"edge action after the last cut goes to the trailing mission",
       3,
       {{1, 10}},
       {{1, 42}},
       {{"N0N1", "E0", "N2:10"}, {"N1N2", "E1", "E3:42"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Zero nodes ask for zero edges and not for -1. The count matches what the positional rule
    // needs, so no warning is due and the test can demand an empty stderr.
    const std::string file = write(
        "order.json", make_order(c.nodes, c.node_actions, c.nodes > 0 ? c.nodes - 1 : 0, c.edge_actions));
    const Result r = run("--json '" + file + "'");
    // Fatal on purpose: after a failed run there may be no JSON to parse, and parse() would throw
    // and hide the tool's own message, which is printed here.
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    const auto document = nlohmann::json::parse(r.out);
    EXPECT_EQ(document["orderId"], "order-7");
    const auto got = summarise(document["missions"]);
    // Guards the loop below, which indexes both lists with the same m.
    ASSERT_EQ(got.size(), c.missions.size());
    for (std::size_t m = 0; m < got.size(); ++m) {
      EXPECT_EQ(got[m].nodes, c.missions[m].nodes) << "mission " << m;
      EXPECT_EQ(got[m].edges, c.missions[m].edges) << "mission " << m;
      EXPECT_EQ(got[m].actions, c.missions[m].actions) << "mission " << m;
    }
  }
}

TEST_F(MissionPlan, TableShowsEachMissionWithItsSortedActionsAndTheirOrigin) {
  // Node 3 lists action 31 before 30. Both have sequenceId 6, so the expected table keeps them in
  // that order: rows are sorted by sequenceId and ties keep list order, not the order of actionId.
  // Action 500 sits on edge 2, sequenceId 2 * 2 + 1 = 5, and so comes before them.
  const std::string file = write("order.json", make_order(4, {{1, 10}, {3, 31}, {3, 30}}, 3, {{2, 500}}));
  const Result r = run("'" + file + "'");
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  // Compares the entire output, so column widths, blank lines and the summary line are part of
  // what is checked.
  EXPECT_EQ(r.out,
            "Order order-7: 4 nodes, 3 edges, 2 missions, cut at N1, N3\n"
            "\n"
            "Mission 1\n"
            "  nodes N0 -> N1\n"
            "  edges E0\n"
            "  actions\n"
            "     seq  actionId  actionType  from\n"
            "       2        10  BEEP        node N1\n"
            "\n"
            "Mission 2\n"
            "  nodes N1 -> N2 -> N3\n"
            "  edges E1, E2\n"
            "  actions\n"
            "     seq  actionId  actionType  from\n"
            "       5       500  LIFT        edge E2\n"
            "       6        31  BEEP        node N3\n"
            "       6        30  BEEP        node N3\n");
}

// An order together with the full stderr it should cause. An empty list of warnings means that
// stderr must stay empty.
struct WarningCase {
  const char* name;
  std::string order;
  std::vector<std::string> warnings;  // each expected on its own stderr line, in this order
};

TEST_F(MissionPlan, WarnsWhenEdgesBreakThePositionalRule) {
  // Whether a second warning follows depends on the last cut. With three nodes, four edges and a
  // cut at N1, the trailing mission takes the surplus edges as well, so none is left over. With
  // the cut at N2, the last node, there is no trailing mission, so E2 and E3 belong to none and
  // are named in a warning of their own.
  const std::vector<WarningCase> cases = {
      {"well-formed", make_order(3, {{1, 10}}, 2), {}},
      {"too few edges",
       make_order(3, {{2, 20}}, 1),
       {"mission-plan: warning: 3 nodes need 2 edges (edge i joins node i and node i+1), but the order has 1 "
        "(too "
        "few)"}},
      {"surplus edges taken by the trailing mission",
       make_order(3, {{1, 10}}, 4),
       {"mission-plan: warning: 3 nodes need 2 edges (edge i joins node i and node i+1), but the order has 4 "
        "(surplus)"}},
      {"surplus edges after the last node's cut",
       make_order(3, {{2, 20}}, 4),
       {"mission-plan: warning: 3 nodes need 2 edges (edge i joins node i and node i+1), but the order has 4 "
        "(surplus)",
        "mission-plan: warning: no mission got edges E2 (edges[2]), E3 (edges[3])"}},
      {"one node with an action and a surplus edge",
       make_order(1, {{0, 1}}, 1),
       {"mission-plan: warning: 1 node needs 0 edges (edge i joins node i and node i+1), but the order has 1 "
        "(surplus)",
        "mission-plan: warning: no mission got edges E0 (edges[0])"}},
      {"edges without nodes",
       make_order(0, {}, 2),
       {"mission-plan: warning: 0 nodes need 0 edges (edge i joins node i and node i+1), but the order has 2 "
        "(surplus)",
        "mission-plan: warning: no mission got edges E0 (edges[0]), E1 (edges[1])"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Result r = run("'" + write("order.json", c.order) + "'");
    EXPECT_EQ(r.status, 0);
    EXPECT_NE(r.out.find("Order order-7:"), std::string::npos);  // warnings do not stop the plan
    // The expected text is the complete stderr, one newline per warning, so an extra, missing or
    // reordered line fails the case.
    std::string expected;
    for (const auto& w : c.warnings) expected += w + "\n";
    EXPECT_EQ(r.err, expected);
  }
}

// One refused input. Each entry of in_stderr must occur somewhere in stderr, so wording that comes
// from the JSON parser or the system can be left out or shortened.
struct ErrorCase {
  const char* name;
  std::string args;  // "@" stands for the path of a file holding `file_text`
  std::string file_text;
  int status;
  std::vector<std::string> in_stderr;
};

TEST_F(MissionPlan, ErrorsExitWithTheirStatusAndWriteNothingToStdout) {
  // Used twice below as nodes[0] and nodes[1], so the reported path has to count up to nodes[2]
  // and cannot be right by accident.
  const std::string n0 = R"({"sequenceId": 0, "nodeId": "N0"})";
  const std::vector<ErrorCase> cases = {
      {"malformed JSON",
       "@",
       "{\n  \"orderId\": \"o\",\n  \"nodes\": [}\n",
       1,
       {"order.json: malformed JSON at line 3, column 13: "}},
      {"wrong type, deep path",
       "@",
       R"({"orderId": "o", "edges": [], "nodes": [)" + n0 + ", " + n0 + R"(, {"sequenceId": 4, "nodeId": "N2",
          "actions": [{"actionId": "A1", "actionType": "BEEP"}]}]})",
       1,
       {"order.json: nodes[2].actions[0].actionId: expected a 32-bit integer\n"}},
      {"out of range",
       "@",
       R"({"orderId": "o", "nodes": [], "edges": [{"sequenceId": 4294967296, "edgeId": "E0"}]})",
       1,
       {"order.json: edges[0].sequenceId: expected a 32-bit integer\n"}},
      {"missing field",
       "@",
       R"({"orderId": "o", "nodes": [{"sequenceId": 0}], "edges": []})",
       1,
       {"order.json: nodes[0].nodeId: missing, expected a string\n"}},
      {"missing file",
       "'" + path("absent.json") + "'",
       "",
       1,
       {"mission-plan: cannot open '" + path("absent.json") + "': No such file or directory\n"}},
      {"unreadable file (a directory)",
       "'" + dir_ + "'",
       "",
       1,
       {"mission-plan: cannot read '" + dir_ + "': Is a directory\n"}},
      {"no arguments", "", "", 2, {"mission-plan: no ORDER given\n", "usage: mission-plan"}},
      {"two orders", "a.json b.json", "", 2, {"only one ORDER may be given", "usage: mission-plan"}},
      {"unknown option", "--xml @", "{}", 2, {"unknown option '--xml'", "usage: mission-plan"}},
      {"conflicting formats", "--json --dot @", "{}", 2, {"--json and --dot exclude each other", "usage:"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string args = c.args;
    const auto at = args.find('@');
    // Replaces the first "@" and no other. Cases without one write no file and pass their
    // arguments unchanged.
    if (at != std::string::npos) args.replace(at, 1, "'" + write("order.json", c.file_text) + "'");
    const Result r = run(args);
    EXPECT_EQ(r.status, c.status) << r.err;
    // A refused order must leave stdout empty, so a program reading the tool's output does not get
    // half a plan.
    EXPECT_EQ(r.out, "");
    for (const auto& part : c.in_stderr) EXPECT_NE(r.err.find(part), std::string::npos) << r.err;
  }
}

// A VDA 5050 order as the standard writes it: header, released flags, string
// actionIds with blockingType, edges naming their nodes. Nodes "A".."E" at sequenceIds
// 0, 2, ..; the first `released` nodes (and the edges between them) are the base.
std::string vda_order(int nodes, int released, const std::string& node_b_actions = "[]",
                      const std::string& edge_0_end = "B") {
  nlohmann::json order = {{"headerId", 3},
                          {"timestamp", "2024-05-01T10:00:00.00Z"},
                          {"version", "2.0.0"},
                          {"manufacturer", "acme"},
                          {"serialNumber", "ci-1"},
                          {"orderId", "vda-1"},
                          {"orderUpdateId", 0},
                          {"nodes", nlohmann::json::array()},
                          {"edges", nlohmann::json::array()}};
  // Gives single letters starting at "A", so it is meant for at most 26 nodes.
  const auto id = [](int i) { return std::string(1, static_cast<char>('A' + i)); };
  for (int i = 0; i < nodes; ++i) {
    // Actions go on node B alone; the others get an empty array, not a missing member.
    // node_b_actions has to be valid JSON, or parse() throws inside the test.
    order["nodes"].push_back(
        {{"nodeId", id(i)},
         {"sequenceId", 2 * i},
         {"released", i < released},
         {"actions", i == 1 ? nlohmann::json::parse(node_b_actions) : nlohmann::json::array()}});
  }
  for (int j = 0; j + 1 < nodes; ++j) {
    // An edge is released when its end node is. With five nodes of which three are released, AB
    // and BC belong to the base, and CD (j = 2, 3 < 3 is false) is already horizon though it
    // starts at the released C. edge_0_end changes the end of the first edge only, which lets a
    // test break the link between edge and node ids.
    order["edges"].push_back({{"edgeId", id(j) + id(j + 1)},
                              {"sequenceId", 2 * j + 1},
                              {"released", j + 1 < released},
                              {"startNodeId", id(j)},
                              {"endNodeId", j == 0 ? edge_0_end : id(j + 1)},
                              {"actions", nlohmann::json::array()}});
  }
  return order.dump(2);
}

TEST_F(MissionPlan, ReadsVda5050OrdersWithStringActionIdsAndListsTheHorizonApart) {
  // Two actions on B share sequenceId 2, so the table must keep them in list order, and B is still
  // a single cut.
  const std::string actions =
      R"([{"actionId": "pick-b", "actionType": "pick", "blockingType": "HARD",
           "actionParameters": [{"key": "loadId", "value": "p-1"}]},
          {"actionId": "beep-b", "actionType": "beep", "blockingType": "NONE"}])";
  const std::string file = write("order.json", vda_order(5, 3, actions));
  const Result table = run("'" + file + "'");
  ASSERT_EQ(table.status, 0) << table.err;
  EXPECT_EQ(table.err, "");
  EXPECT_EQ(table.out,
            "Order vda-1: 5 nodes, 4 edges, 2 missions, cut at B\n"
            "\n"
            "Mission 1\n"
            "  nodes A -> B\n"
            "  edges AB\n"
            "  actions\n"
            "     seq  actionId  actionType  from\n"
            "       2  pick-b    pick        node B\n"
            "       2  beep-b    beep        node B\n"
            "\n"
            "Mission 2\n"
            "  nodes B -> C\n"
            "  edges BC\n"
            "  actions none\n"
            "\n"
            "horizon: D -> E (not released)\n");

  const Result json = run("--json '" + file + "'");
  ASSERT_EQ(json.status, 0) << json.err;
  const auto document = nlohmann::json::parse(json.out);
  ASSERT_EQ(document["missions"].size(), 2u);
  EXPECT_EQ(document["missions"][0]["actions"][0]["actionId"], "pick-b");
  EXPECT_EQ(document["missions"][0]["nodes"][1]["actions"][1]["actionId"], "beep-b");
  // The horizon's edges include CD, which leaves the last base node C, while its nodes start at D.
  EXPECT_EQ(document["horizon"], nlohmann::json::parse(R"({"nodes": ["D", "E"], "edges": ["CD", "DE"]})"));

  const Result dot = run("--dot '" + file + "'");
  ASSERT_EQ(dot.status, 0) << dot.err;
  // The doubled backslash puts a backslash and an n into the expected text, not a line break;
  // Graphviz turns that pair into a new line when it draws the label.
  EXPECT_NE(dot.out.find("h0 [label=\"D\\n(not released)\""), std::string::npos) << dot.out;
  // Node n2 is C, the last of the base, and h0 is D, the first of the horizon. The dashed edge
  // joins the two parts.
  EXPECT_NE(dot.out.find("n2 -> h0 [label=\"CD\", style=dashed"), std::string::npos) << dot.out;
  EXPECT_NE(dot.out.find("pick-b pick"), std::string::npos) << dot.out;

  // A fully released order has no horizon line; a single node no mission.
  const Result base_only = run("'" + write("order.json", vda_order(3, 3)) + "'");
  ASSERT_EQ(base_only.status, 0) << base_only.err;
  EXPECT_EQ(base_only.out.find("horizon"), std::string::npos) << base_only.out;
  // The newline directly after "1 mission" shows that no "cut at" part follows when no node has an
  // action.
  EXPECT_NE(base_only.out.find("Order vda-1: 3 nodes, 2 edges, 1 mission\n"), std::string::npos)
      << base_only.out;
}

// --json prints what the order says and nothing the library leaves unfilled: each
// mission node with the order's nodePosition (none where the order has none), and no
// sequenceId, startPose or goal, which VDA5050Adapter does not set.
TEST_F(MissionPlan, JsonShowsTheOrdersNodePositionsAndNoUnfilledMembers) {
  auto order = nlohmann::json::parse(vda_order(4, 3, R"([{"actionId": "p", "actionType": "pick",
                                                           "blockingType": "HARD"}])"));
  const auto a = nlohmann::json::parse(R"({"x": 0.0, "y": 0.0, "mapId": "hall-1"})");
  const auto b = nlohmann::json::parse(R"({"x": 4.5, "y": -1.25, "theta": 1.57, "mapId": "hall-1",
                                           "allowedDeviationXY": 0.1})");
  // A gets the smallest position and B one with the optional theta and deviation, so both shapes
  // must come through unchanged. C gets none.
  order["nodes"][0]["nodePosition"] = a;
  order["nodes"][1]["nodePosition"] = b;
  order["nodes"][3]["nodePosition"] = a;  // horizon: not in any mission
  const Result r = run("--json '" + write("order.json", order.dump()) + "'");
  ASSERT_EQ(r.status, 0) << r.err;
  // Takes a copy, which is needed because at() returns a reference into a parsed document that is
  // gone after this statement.
  const auto missions = nlohmann::json::parse(r.out).at("missions");
  ASSERT_EQ(missions.size(), 2u);
  // Mission 1: A -> B, mission 2: B -> C (C has no position).
  const std::vector<std::vector<nlohmann::json>> expected = {{a, b}, {b, nullptr}};
  // B ends the first mission and starts the second, so its position is expected in both. A null in
  // the expected list stands for a node without a position.
  for (std::size_t m = 0; m < missions.size(); ++m) {
    SCOPED_TRACE("mission " + std::to_string(m + 1));
    for (const char* unfilled : {"sequenceId", "startPose", "goal"})
      EXPECT_FALSE(missions[m].contains(unfilled)) << unfilled;
    ASSERT_EQ(missions[m].at("nodes").size(), expected[m].size());
    for (std::size_t k = 0; k < expected[m].size(); ++k) {
      const auto& node = missions[m].at("nodes")[k];
      if (expected[m][k].is_null()) {
        // Checks that the member is absent; a "nodePosition": null in the output would fail here.
        EXPECT_FALSE(node.contains("nodePosition")) << node;
      } else {
        // A missing member falls back to null and so shows up as a failed comparison, not as an
        // exception.
        EXPECT_EQ(node.value("nodePosition", nlohmann::json()), expected[m][k]) << node;
      }
    }
  }

  // The reduced form has no positions to show, and no unfilled members either.
  const Result reduced = run("--json '" + write("order.json", make_order(3, {{1, 10}}, 2)) + "'");
  ASSERT_EQ(reduced.status, 0) << reduced.err;
  // Kept in a named variable because the range-for below walks a reference obtained from at().
  // Looping over a temporary document directly would leave that reference dangling before C++23.
  const nlohmann::json reduced_plan = nlohmann::json::parse(reduced.out);
  for (const auto& mission : reduced_plan.at("missions")) {
    EXPECT_FALSE(mission.contains("startPose")) << mission;
    for (const auto& node : mission.at("nodes")) EXPECT_FALSE(node.contains("nodePosition")) << node;
  }
}

// Every mission-plan transcript in the README (a ```text block starting with
// "$ build/tools/mission-plan FILE") is what the tool prints for that shipped file.
TEST_F(MissionPlan, ReadmeTranscriptsAreWhatTheToolPrints) {
  const std::string source = MISSION_ADAPTERS_SOURCE_DIR;
  std::istringstream readme(read_file(source + "/README.md"));
  const std::string prompt = "$ build/tools/mission-plan ";
  int transcripts = 0;
  std::string line;
  while (std::getline(readme, line)) {
    // rfind with position 0 tests whether the line starts with the prompt.
    if (line.rfind(prompt, 0) != 0) continue;
    const std::string file = line.substr(prompt.size());
    // The name goes into a shell command, so spaces, quotes and shell operators are refused. This
    // also rejects a transcript that passes options, since run() below quotes the whole rest of
    // the line as one file name.
    ASSERT_EQ(file.find_first_of(" '\"$`;|&<>"), std::string::npos) << "not a plain path: " << line;
    // Collects lines up to the closing fence and puts back the newline that getline removes. The
    // inner loop reuses line, which is why file was copied out of it first.
    std::string expected;
    while (std::getline(readme, line) && line != "```") expected += line + "\n";
    SCOPED_TRACE(file);
    const Result r = run("'" + source + "/" + file + "'");
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, expected);
    ++transcripts;
  }
  // Without this count the test would pass with nothing compared, for example if the README could
  // not be read or its prompt were written differently.
  EXPECT_GE(transcripts, 2) << "the README's mission-plan transcripts were not found";
}

TEST_F(MissionPlan, ChecksVda5050OrdersAsTheStandardSays) {
  // Here the header decides which rules apply: the integer actionId 7 is of the type the
  // headerless form requires, but an order with a VDA 5050 header must use a string.
  const std::vector<ErrorCase> cases = {
      {"edge not joining its nodes by id",
       "@",
       vda_order(3, 3, "[]", "C"),
       1,
       {"order.json: edges[0].endNodeId: expected \"B\" (nodes[1].nodeId)\n"}},
      {"integer actionId in a VDA 5050 order",
       "@",
       vda_order(2, 2, R"([{"actionId": 7, "actionType": "pick", "blockingType": "HARD"}])"),
       1,
       {"order.json: nodes[1].actions[0].actionId: expected a string\n"}},
      {"released node after the horizon",
       "@",
       [] {
         // With one released node, edges[0] is already unreleased (0 + 1 < 1 is false). Releasing
         // nodes[2] afterwards breaks the rule that the base is an unbroken beginning of the
         // order.
         auto o = nlohmann::json::parse(vda_order(3, 1));
         o["nodes"][2]["released"] = true;
         return o.dump();
       }(),
       1,
       {"order.json: nodes[2].released: released after the unreleased edges[0]\n"}},
      {"header member missing",
       "@",
       [] {
         // The rest of the header stays, so the order must still be treated as VDA 5050 and
         // refused for the gap, not accepted as the form without a header.
         auto o = nlohmann::json::parse(vda_order(2, 2));
         o.erase("serialNumber");
         return o.dump();
       }(),
       1,
       {"order.json: serialNumber: missing, expected a string\n"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Result r = run("'" + write("order.json", c.file_text) + "'");
    EXPECT_EQ(r.status, c.status) << r.err;
    EXPECT_EQ(r.out, "");
    for (const auto& part : c.in_stderr) EXPECT_NE(r.err.find(part), std::string::npos) << r.err;
  }
}

// vda_order written for `version`: its header version and, from 3.0 on, edges that
// name no nodes and actions described by actionDescriptor.
std::string vda_order_in(const std::string& version, int nodes, int released,
                         const std::string& node_b_actions = "[]") {
  auto order = nlohmann::json::parse(vda_order(nodes, released, node_b_actions));
  order["version"] = version;
  // Matches the major version by its prefix, so 3.0.2 and 3.1.0 lose the node names too, while
  // 4.0.0 keeps them. The actions are not converted; the caller passes text that suits the
  // version.
  if (version.rfind("3.", 0) == 0) {
    for (auto& e : order["edges"]) {
      e.erase("startNodeId");
      e.erase("endNodeId");
    }
  }
  return order.dump(2);
}

// The same order in each version cuts into the same missions; each is read under the
// rules of the version its header names (or --protocol): 3.0 edges name no nodes, a
// 3.0 deviation is an ellipse, and a header of the other major is refused.
TEST_F(MissionPlan, ReadsEachVersionUnderItsHeadersOrTheChosenRules) {
  const std::string actions2 = R"([{"actionId": "pick-b", "actionType": "pick", "blockingType": "HARD",
                                    "actionDescription": "first pick"}])";
  const std::string actions3 = R"([{"actionId": "pick-b", "actionType": "pick", "blockingType": "HARD",
                                    "actionDescriptor": "first pick"}])";
  // A 2.0.0 order read without options gives the table that every accepted case below has to
  // reproduce exactly.
  const Result reference = run("'" + write("order.json", vda_order(4, 3, actions2)) + "'");
  ASSERT_EQ(reference.status, 0) << reference.err;
  // Makes sure the reference has a horizon, so that equality with it later covers the unreleased
  // part as well.
  ASSERT_NE(reference.out.find("horizon: D (not released)"), std::string::npos) << reference.out;

  // Puts the position on A, the first node of the first mission, which is where the loop below
  // looks for it.
  const auto with_position = [](std::string text, const nlohmann::json& position) {
    auto o = nlohmann::json::parse(text);
    o["nodes"][0]["nodePosition"] = position;
    return o.dump();
  };
  const auto ellipse = nlohmann::json::parse(R"({"x": 1.0, "y": 2.0, "mapId": "hall", "allowedDeviationXY":
                                                 {"a": 0.5, "b": 0.25, "theta": 0.1}})");
  const auto circle =
      nlohmann::json::parse(R"({"x": 1.0, "y": 2.0, "mapId": "hall", "allowedDeviationXY": 0.5})");
  // read_as has two meanings, chosen by status: for an accepted order it is the exact "protocol"
  // value in the JSON, for a refused one a piece of the error text.
  struct VersionCase {
    const char* name;
    std::string flags;
    std::string order;
    int status;
    std::string read_as;  // "protocol" of --json when status is 0, else a part of stderr
  };
  // Without --protocol, the header's major and minor must be known, while the patch number is
  // free: 3.0.2 reads as 3.0 and 2.2.0 is refused. With the option, another minor of the same
  // major is accepted, so 3.1.0 can be read as 3.0, but a different major is still an error.
  const std::vector<VersionCase> cases = {
      {"2.0 header", "", vda_order_in("2.0.0", 4, 3, actions2), 0, "2.0"},
      {"2.1 header", "", vda_order_in("2.1.0", 4, 3, actions2), 0, "2.1"},
      {"3.0 header, edges without node ids", "", vda_order_in("3.0.0", 4, 3, actions3), 0, "3.0"},
      {"3.0 patch version", "", vda_order_in("3.0.2", 4, 3, actions3), 0, "3.0"},
      {"2.0 header read as 2.1", "--protocol 2.1", vda_order_in("2.0.0", 4, 3, actions2), 0, "2.1"},
      {"an unknown minor read as 3.0", "--protocol 3.0", vda_order_in("3.1.0", 4, 3, actions3), 0, "3.0"},
      {"3.0 deviation ellipse", "", with_position(vda_order_in("3.0.0", 4, 3, actions3), ellipse), 0, "3.0"},
      {"2.x deviation in a 3.0 order", "", with_position(vda_order_in("3.0.0", 4, 3, actions3), circle), 1,
       "order.json: nodes[0].nodePosition.allowedDeviationXY: "},
      {"3.0 deviation in a 2.0 order", "", with_position(vda_order_in("2.0.0", 4, 3, actions2), ellipse), 1,
       "order.json: nodes[0].nodePosition.allowedDeviationXY: "},
      {"3.0 edges in a 2.1 order", "",
       [&] {
         // Takes edges without node names and relabels the header as 2.1.0, so the complaint must
         // come from the 2.1 rules and not from the version itself.
         auto o = nlohmann::json::parse(vda_order_in("3.0.0", 4, 3, actions3));
         o["version"] = "2.1.0";
         return o.dump();
       }(),
       1, "order.json: edges[0].startNodeId: missing"},
      {"3.0 header read as 2.0", "--protocol 2.0", vda_order_in("3.0.0", 4, 3, actions3), 1,
       "order.json: version: expected a 2.x version"},
      {"2.0 header read as 3.0", "--protocol 3.0", vda_order_in("2.0.0", 4, 3, actions2), 1,
       "order.json: version: expected a 3.x version"},
      {"an unknown minor", "", vda_order_in("2.2.0", 4, 3, actions2), 1,
       "order.json: version: \"2.2.0\" is not a version mission-plan reads (2.0.x, 2.1.x, 3.0.x)"},
      {"an unknown major", "", vda_order_in("4.0.0", 4, 3, actions2), 1,
       "is not a version mission-plan reads"},
      {"the reduced form with --protocol", "--protocol 3.0", make_order(3, {{1, 10}}, 2), 1,
       "order.json: not a VDA 5050 order (no header): --protocol reads VDA 5050 orders only"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string file = write("order.json", c.order);
    const Result table = run(c.flags + " '" + file + "'");
    EXPECT_EQ(table.status, c.status) << table.err;
    // Refused orders end here, since there is no JSON to look at for them.
    if (c.status != 0) {
      EXPECT_EQ(table.out, "");
      EXPECT_NE(table.err.find(c.read_as), std::string::npos) << table.err;
      continue;
    }
    EXPECT_EQ(table.err, "");
    // The table has to be identical across versions, so it cannot mention the protocol or a
    // position.
    EXPECT_EQ(table.out, reference.out);
    const Result json = run("--json " + c.flags + " '" + file + "'");
    ASSERT_EQ(json.status, 0) << json.err;
    const auto document = nlohmann::json::parse(json.out);
    EXPECT_EQ(document.value("protocol", ""), c.read_as);
    EXPECT_EQ(document["missions"][0]["actions"][0]["actionId"], "pick-b");
    EXPECT_EQ(document["horizon"], nlohmann::json::parse(R"({"nodes": ["D"], "edges": ["CD"]})"));
    // Reads the input back to learn whether this case gave A a position. Among the accepted cases
    // that is the ellipse, which must come out as the same object it went in as.
    const auto order = nlohmann::json::parse(c.order);
    const auto& first = document["missions"][0]["nodes"][0];
    if (order["nodes"][0].contains("nodePosition")) {
      EXPECT_EQ(first.value("nodePosition", nlohmann::json()), order["nodes"][0]["nodePosition"]);
    }
  }
}

TEST_F(MissionPlan, ProtocolFlagIsCheckedAsUsage) {
  // The quotes are already part of this string, so it can be appended to the options as it is.
  const std::string file = "'" + write("order.json", vda_order(2, 2)) + "'";
  // The second case ends after the option, so the missing value must be reported rather than the
  // missing ORDER.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"--protocol 3.1 " + file, "--protocol expects 2.0, 2.1 or 3.0, not '3.1'"},
      {"--protocol", "--protocol expects 2.0, 2.1 or 3.0"},
      {"--protocol 2.0 --protocol 3.0 " + file, "--protocol given twice"},
  };
  for (const auto& [args, says] : cases) {
    SCOPED_TRACE(args);
    const Result r = run(args);
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.out, "");
    EXPECT_NE(r.err.find("mission-plan: " + says), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("usage: mission-plan"), std::string::npos) << r.err;
  }
  // The same version twice is not a conflict, and the full spelling is taken too.
  const Result twice = run("--protocol 2.0 --protocol 2.0.0 " + file);
  EXPECT_EQ(twice.status, 0) << twice.err;
}

TEST_F(MissionPlan, HelpPrintsUsageOnStdout) {
  // The last entry shows that help wins over other options. None of the three names an ORDER,
  // which would otherwise end with status 2.
  for (const char* flag : {"--help", "-h", "--json --help"}) {
    SCOPED_TRACE(flag);
    const Result r = run(flag);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out.rfind("usage: mission-plan", 0), 0u) << r.out;
    EXPECT_EQ(r.err, "");
  }
}

TEST_F(MissionPlan, ReadsStandardInputGivenDash) {
  const std::string order = make_order(3, {{1, 10}}, 2);
  const Result from_file = run("'" + write("order.json", order) + "'");
  const Result from_stdin = run("-", order);
  ASSERT_EQ(from_stdin.status, 0) << from_stdin.err;
  // Two empty outputs would also be equal, so the content is checked before the comparison with
  // the file run.
  EXPECT_NE(from_stdin.out, "");
  EXPECT_EQ(from_stdin.out, from_file.out);

  // The text is 12 characters long, so column 13 is the position just after its end, where a value
  // was expected. The name <stdin> takes the place of the file path.
  const Result broken = run("--json -", "{\"orderId\": ");
  EXPECT_EQ(broken.status, 1);
  EXPECT_EQ(broken.out, "");
  EXPECT_EQ(broken.err.rfind("mission-plan: <stdin>: malformed JSON at line 1, column 13: ", 0), 0u)
      << broken.err;
}

TEST_F(MissionPlan, DotOutputIsAcceptedByGraphviz) {
  // Asks the shell whether dot can be found. Any other result than success skips the test, so a
  // machine without Graphviz does not report a failure.
  if (std::system("command -v dot >/dev/null 2>&1") != 0) GTEST_SKIP() << "Graphviz dot is not installed";
  // Cut points at N0 and N2, an edge action, and a surplus edge that no mission got.
  const std::string file = write("order.json", make_order(3, {{0, 1}, {2, 20}}, 3, {{1, 77}}));
  // Mission 1 is N0 alone, mission 2 is N0 N1 N2 with E0 and E1, and E2 is left over. So n0
  // carries both mission numbers and, as a cut point, a double outline, while n1 carries just M2.
  const Result r = run("--dot '" + file + "'");
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.err.find("no mission got edges E2"), std::string::npos);
  EXPECT_EQ(r.out.rfind("digraph", 0), 0u);
  EXPECT_NE(r.out.find("n0 [label=\"N0\\n1 BEEP\\n[M1 M2]\", peripheries=2"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("n1 [label=\"N1\\n[M2]\"]"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("n1 -> n2 [label=\"E1\\n77 LIFT\\nM2\""), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("(no mission)"), std::string::npos) << r.out;

  // Hands the captured output to Graphviz unchanged, so the text that was checked above is the
  // text that gets drawn.
  write_file(path("plan.dot"), r.out);
  const std::string svg = path("plan.svg");
  const int raw = std::system(
      ("dot -Tsvg '" + path("plan.dot") + "' -o '" + svg + "' 2>'" + path("dot.err") + "'").c_str());
  EXPECT_TRUE(WIFEXITED(raw) && WEXITSTATUS(raw) == 0) << read_file(path("dot.err"));
  // dot can print warnings and still exit with 0, so its stderr has to be empty too.
  EXPECT_EQ(read_file(path("dot.err")), "");
  EXPECT_NE(read_file(svg).find("<svg"), std::string::npos);
}

}  // namespace
