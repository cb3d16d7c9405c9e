// Reading and writing VDA 5050 messages: what the readers reject and where, what a
// read-and-write round trip keeps, and the written messages in messages/.
#include "mission_adapters/vda5050/codec.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <fstream>
#include <functional>
#include <limits>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#ifndef MISSION_ADAPTERS_VDA5050_TEST_DIR
#error "MISSION_ADAPTERS_VDA5050_TEST_DIR must name tests/vda5050"
#endif

namespace {

namespace v = mission_adapters::vda5050;
using v::Json;

// Bare members with no braces and no trailing comma, so msg can wrap them and join more behind
// them. The version is a 2.x one because the readers reject other majors, and cases about a faulty
// header write out their own object instead of using this text.
const std::string kHeader =
    R"("headerId":1,"timestamp":"2024-05-01T10:00:00.00Z","version":"2.0.0","manufacturer":"acme","serialNumber":"ci-1")";

// A message of the header and the given members.
std::string msg(const std::string& members) {
  // The comma goes in only when members follow, so msg("") is a well-formed message holding
  // nothing but the header. The cases with "actions" or "connectionState" missing depend on that:
  // with a stray comma they would fail as syntax errors instead.
  return "{" + kHeader + (members.empty() ? "" : ",") + members + "}";
}

// An order with the given nodes and edges (JSON array texts).
std::string order(const std::string& nodes, const std::string& edges) {
  // Both arrays are pasted in as raw text without any check, which lets a case pass something
  // wrong on purpose, such as "[1]" for the nodes. The id and update id are fixed valid values, so
  // a rejection comes from the nodes, the edges or the rules between them.
  return msg(R"("orderId":"o-1","orderUpdateId":0,"nodes":)" + nodes + R"(,"edges":)" + edges);
}

// Builds one node object. The text in more goes in after "actions", just before the closing brace,
// so it must be empty or start with a comma: node("A", 0, true, R"(,"mapHint":"x")") ends in
// "actions":[],"mapHint":"x"}.
std::string node(const std::string& id, int seq, bool released = true, const std::string& more = "") {
  return R"({"nodeId":")" + id + R"(","sequenceId":)" + std::to_string(seq) + R"(,"released":)" +
         (released ? "true" : "false") + R"(,"actions":[])" + more + "}";
}

// Builds one edge object whose edgeId is the two node ids joined, so edge("A", "B", 1) has the id
// "AB". To pass the order rules, from and to must match the neighbouring nodes and seq must lie
// strictly between their sequence ids. As in node, more must start with a comma.
std::string edge(const std::string& from, const std::string& to, int seq, bool released = true,
                 const std::string& more = "") {
  return R"({"edgeId":")" + from + to + R"(","sequenceId":)" + std::to_string(seq) + R"(,"released":)" +
         (released ? "true" : "false") + R"(,"startNodeId":")" + from + R"(","endNodeId":")" + to +
         R"(","actions":[])" + more + "}";
}

// One node whose single action is the given object text.
std::string order_with_action(const std::string& action) {
  // One node with no edges already meets the order rules, so the action text alone decides the
  // outcome. A fault in it is reported under nodes[0].actions[0].
  return order(R"([{"nodeId":"A","sequenceId":0,"released":true,"actions":[)" + action + "]}]", "[]");
}

// The sequence ids 0 and 2 leave 1 free for the edge between the nodes, since the ids must rise
// strictly from node to edge to node. Used with edge("A", "B", 1) it makes the smallest valid
// order that has an edge.
const std::string kTwoNodes = "[" + node("A", 0) + "," + node("B", 2) + "]";

// Builds a state with the members listed below, changing at most one. A key with a replacement
// gets that value, a key without one is left out, and a key not in the list changes nothing. The
// replacement is pasted in unchecked, so it can bring further members along: state("errors",
// R"([],"maps":{})") sets errors to an empty list and adds a maps member behind it.
std::string state(const std::string& replace_key = "", const std::string& replace_with = "") {
  std::vector<std::pair<std::string, std::string>> members = {
      {"orderId", R"("")"},    {"orderUpdateId", "0"},
      {"lastNodeId", R"("")"}, {"lastNodeSequenceId", "0"},
      {"nodeStates", "[]"},    {"edgeStates", "[]"},
      {"driving", "false"},    {"operatingMode", R"("AUTOMATIC")"},
      {"actionStates", "[]"},  {"batteryState", R"({"batteryCharge":80.5,"charging":false})"},
      {"errors", "[]"},        {"safetyState", R"({"eStop":"NONE","fieldViolation":false})"},
  };
  std::string text;
  for (const auto& [key, value] : members) {
    if (key == replace_key && replace_with.empty()) continue;  // drop the member
    // The comma depends on whether any text exists yet, not on the position in the list, so the
    // result stays well formed even when the first member is the one dropped.
    text += (text.empty() ? "" : ",") + ("\"" + key + "\":") + (key == replace_key ? replace_with : value);
  }
  return msg(text);
}

// Names the read function a table case goes through. The functions return different record types,
// so a table can't hold them as one plain function pointer; each test switches on this value
// instead.
enum class Reader { order, instantActions, state, connection, factsheet };

// Throws the record away, because the rejection cases only look at the exception. These are the
// calls without a version argument; the rules that depend on the version are tested through calls
// that pass one.
void read(Reader reader, const std::string& text) {
  switch (reader) {
    case Reader::order: v::read_order(text); return;
    case Reader::instantActions: v::read_instant_actions(text); return;
    case Reader::state: v::read_state(text); return;
    case Reader::connection: v::read_connection(text); return;
    case Reader::factsheet: v::read_factsheet(text); return;
  }
}

// One text a reader must refuse, with the error it must give. The name only labels failures
// through SCOPED_TRACE. The wording in problem is compared in full, so changing an error message
// in the codec means changing it here as well.
struct Rejection {
  const char* name;
  Reader reader;
  std::string text;
  std::string path;     // "" is the root; ignored for syntax errors
  std::string problem;  // what() after "<path>: ", or the whole what() for syntax errors
};

// Texts for the rejection test, grouped by the part of the message at fault. Many are incomplete
// beyond the fault they are named for, so they also fix the order of checks: {"timestamp":"t"}
// lacks several header members, yet headerId must be the one reported.
std::vector<Rejection> rejections() {
  // Leaves out typeSpecification on purpose. One case uses the text as it is to show the section
  // missing, the other puts a typeSpecification of the wrong type in front of it.
  const std::string factsheet_sections =
      R"("physicalParameters":{},"protocolLimits":{},"protocolFeatures":{},"agvGeometry":{},"loadSpecification":{})";
  // The nesting case can be counted out: {"x": takes five columns and its brace is level 1, so the
  // 64th bracket opens level 65 and stands in column 5 + 64 = 69. That error belongs to the root
  // path and is not a syntax error, although it too gives a line and column.
  return {
      // Text that is not JSON.
      {"empty text", Reader::order, "", "",
       "malformed JSON at line 1, column 1: syntax error while parsing value - unexpected end of input; "
       "expected '[', '{', or a literal"},
      {"trailing comma on line 3", Reader::order, "{\n  \"orderId\": \"o\",\n  \"nodes\": [],}", "",
       "malformed JSON at line 3, column 15: syntax error while parsing object key - unexpected '}'; "
       "expected string literal"},
      {"root is an array", Reader::order, "[]", "", "expected an object"},
      {"nested deeper than 64 levels", Reader::order,
       R"({"x":)" + std::string(70, '[') + std::string(70, ']') + "}", "",
       "nested deeper than 64 levels at line 1, column 69"},
      // Header.
      {"headerId missing", Reader::order, R"({"timestamp":"t"})", "headerId", "missing, expected an integer"},
      {"headerId negative", Reader::order, R"({"headerId":-1})", "headerId",
       "expected an integer from 0 to 4294967295"},
      {"headerId above 32 bits", Reader::order, R"({"headerId":4294967296})", "headerId",
       "expected an integer from 0 to 4294967295"},
      {"headerId a string", Reader::instantActions, R"({"headerId":"1"})", "headerId",
       "expected an integer from 0 to 4294967295"},
      {"timestamp a number", Reader::connection, R"({"headerId":1,"timestamp":5})", "timestamp",
       "expected a string"},
      {"version of another major", Reader::order,
       R"({"headerId":1,"timestamp":"t","version":"1.1.0","manufacturer":"m","serialNumber":"s"})", "version",
       "expected a 2.x version"},
      // Order members.
      {"orderId missing", Reader::order, msg(R"("orderUpdateId":0,"nodes":[],"edges":[])"), "orderId",
       "missing, expected a string"},
      {"orderUpdateId fractional", Reader::order, msg(R"("orderId":"o","orderUpdateId":1.5)"),
       "orderUpdateId", "expected an integer from 0 to 4294967295"},
      {"nodes an object", Reader::order, msg(R"("orderId":"o","orderUpdateId":0,"nodes":{})"), "nodes",
       "expected an array"},
      {"node not an object", Reader::order, order("[1]", "[]"), "nodes[0]", "expected an object"},
      {"node released missing", Reader::order, order(R"([{"nodeId":"A","sequenceId":0,"actions":[]}])", "[]"),
       "nodes[0].released", "missing, expected a boolean"},
      {"node released a string", Reader::order,
       order(R"([{"nodeId":"A","sequenceId":0,"released":"true","actions":[]}])", "[]"), "nodes[0].released",
       "expected a boolean"},
      {"node actions missing", Reader::order,
       order(R"([{"nodeId":"A","sequenceId":0,"released":true}])", "[]"), "nodes[0].actions",
       "missing, expected an array"},
      {"nodePosition without mapId", Reader::order,
       order("[" + node("A", 0, true, R"(,"nodePosition":{"x":1,"y":2})") + "]", "[]"),
       "nodes[0].nodePosition.mapId", "missing, expected a string"},
      {"nodePosition theta beyond pi", Reader::order,
       order("[" + node("A", 0, true, R"(,"nodePosition":{"x":1,"y":2,"theta":4,"mapId":"m"})") + "]", "[]"),
       "nodes[0].nodePosition.theta", "expected a number from -3.14159265359 to 3.14159265359"},
      {"allowedDeviationXY negative", Reader::order,
       order(
           "[" +
               node("A", 0, true, R"(,"nodePosition":{"x":1,"y":2,"allowedDeviationXY":-0.5,"mapId":"m"})") +
               "]",
           "[]"),
       "nodes[0].nodePosition.allowedDeviationXY", "expected a number of at least 0"},
      // Actions.
      {"integer actionId (reduced form)", Reader::order,
       order_with_action(R"({"actionId":7,"actionType":"pick","blockingType":"HARD"})"),
       "nodes[0].actions[0].actionId", "expected a string"},
      {"blockingType outside the list", Reader::order,
       order_with_action(R"({"actionId":"a","actionType":"pick","blockingType":"MEDIUM"})"),
       "nodes[0].actions[0].blockingType", "expected one of NONE, SOFT, HARD"},
      {"blockingType missing", Reader::order, order_with_action(R"({"actionId":"a","actionType":"pick"})"),
       "nodes[0].actions[0].blockingType", "missing, expected one of NONE, SOFT, HARD"},
      {"parameter value null", Reader::order,
       order_with_action(
           R"({"actionId":"a","actionType":"pick","blockingType":"NONE","actionParameters":[{"key":"k","value":null}]})"),
       "nodes[0].actions[0].actionParameters[0].value",
       "expected an array, boolean, number, string or object"},
      {"parameter key missing", Reader::order,
       order_with_action(
           R"({"actionId":"a","actionType":"pick","blockingType":"NONE","actionParameters":[{"k":"x","value":1}]})"),
       "nodes[0].actions[0].actionParameters[0].key", "missing, expected a string"},
      // Edges.
      {"orientationType outside the list", Reader::order,
       order(kTwoNodes, "[" + edge("A", "B", 1, true, R"(,"orientationType":"LOCAL")") + "]"),
       "edges[0].orientationType", "expected one of GLOBAL, TANGENTIAL"},
      {"maxSpeed a string", Reader::order,
       order(kTwoNodes, "[" + edge("A", "B", 1, true, R"(,"maxSpeed":"fast")") + "]"), "edges[0].maxSpeed",
       "expected a number"},
      {"rotationAllowed a number", Reader::order,
       order(kTwoNodes, "[" + edge("A", "B", 1, true, R"(,"rotationAllowed":1)") + "]"),
       "edges[0].rotationAllowed", "expected a boolean"},
      {"knot beyond 1", Reader::order,
       order(kTwoNodes,
             "[" +
                 edge("A", "B", 1, true,
                      R"(,"trajectory":{"degree":1,"knotVector":[0,1.5],"controlPoints":[{"x":0,"y":0}]})") +
                 "]"),
       "edges[0].trajectory.knotVector[1]", "expected a number from 0 to 1"},
      {"trajectory without controlPoints", Reader::order,
       order(kTwoNodes,
             "[" + edge("A", "B", 1, true, R"(,"trajectory":{"degree":1,"knotVector":[0,1]})") + "]"),
       "edges[0].trajectory.controlPoints", "missing, expected an array"},
      {"edge startNodeId missing", Reader::order,
       order(kTwoNodes, R"([{"edgeId":"e","sequenceId":1,"released":true,"endNodeId":"B","actions":[]}])"),
       "edges[0].startNodeId", "missing, expected a string"},
      // Order rules.
      {"no node", Reader::order, order("[]", "[]"), "nodes", "an order needs at least one node"},
      {"edges != nodes - 1", Reader::order, order(kTwoNodes, "[]"), "edges",
       "expected 1 edge(s) for 2 node(s), got 0"},
      {"surplus edge on one node", Reader::order,
       order("[" + node("A", 0) + "]", "[" + edge("A", "B", 1) + "]"), "edges",
       "expected 0 edge(s) for 1 node(s), got 1"},
      {"edge not starting at node i", Reader::order, order(kTwoNodes, "[" + edge("X", "B", 1) + "]"),
       "edges[0].startNodeId", R"(expected "A" (nodes[0].nodeId))"},
      {"edge not ending at node i+1", Reader::order,
       order("[" + node("A", 0) + "," + node("B", 2) + "," + node("C", 4) + "]",
             "[" + edge("A", "B", 1) + "," + edge("B", "D", 3) + "]"),
       "edges[1].endNodeId", R"(expected "C" (nodes[2].nodeId))"},
      {"first node unreleased", Reader::order, order("[" + node("A", 0, false) + "]", "[]"),
       "nodes[0].released", "the first node must be released (it starts the base)"},
      {"released node after unreleased edge", Reader::order,
       order("[" + node("A", 0) + "," + node("B", 2) + "]", "[" + edge("A", "B", 1, false) + "]"),
       "nodes[1].released", "released after the unreleased edges[0]"},
      {"released edge after unreleased node", Reader::order,
       order("[" + node("A", 0) + "," + node("B", 2) + "," + node("C", 4, false) + "," + node("D", 6, false) +
                 "]",
             "[" + edge("A", "B", 1) + "," + edge("B", "C", 3, false) + "," + edge("C", "D", 5) + "]"),
       "edges[2].released", "released after the unreleased edges[1]"},
      {"released edge into an unreleased node", Reader::order,
       order("[" + node("A", 0) + "," + node("B", 2, false) + "]", "[" + edge("A", "B", 1) + "]"),
       "edges[0].released", "a released edge must end at a released node (nodes[1] is not)"},
      {"edge sequenceId not above its start node", Reader::order,
       order("[" + node("A", 2) + "," + node("B", 4) + "]", "[" + edge("A", "B", 2) + "]"),
       "edges[0].sequenceId", "expected greater than 2 (nodes[0].sequenceId)"},
      {"node sequenceId not above its edge", Reader::order,
       order("[" + node("A", 0) + "," + node("B", 1) + "]", "[" + edge("A", "B", 1) + "]"),
       "nodes[1].sequenceId", "expected greater than 1 (edges[0].sequenceId)"},
      // Instant actions.
      {"instant actions missing", Reader::instantActions, msg(""), "actions", "missing, expected an array"},
      {"instant action without actionId", Reader::instantActions,
       msg(R"("actions":[{"actionType":"startPause","blockingType":"HARD"}])"), "actions[0].actionId",
       "missing, expected a string"},
      {"instant action blockingType lower case", Reader::instantActions,
       msg(R"("actions":[{"actionId":"p","actionType":"startPause","blockingType":"hard"}])"),
       "actions[0].blockingType", "expected one of NONE, SOFT, HARD"},
      // State.
      {"operatingMode outside the list", Reader::state, state("operatingMode", R"("AUTO")"), "operatingMode",
       "expected one of AUTOMATIC, SEMIAUTOMATIC, MANUAL, SERVICE, TEACHIN"},
      {"actionStatus outside the list", Reader::state,
       state("actionStates", R"([{"actionId":"a","actionStatus":"DONE"}])"), "actionStates[0].actionStatus",
       "expected one of WAITING, INITIALIZING, RUNNING, PAUSED, FINISHED, FAILED"},
      {"battery charging missing", Reader::state, state("batteryState", R"({"batteryCharge":50})"),
       "batteryState.charging", "missing, expected a boolean"},
      {"batteryHealth above 100", Reader::state,
       state("batteryState", R"({"batteryCharge":50,"batteryHealth":101,"charging":true})"),
       "batteryState.batteryHealth", "expected an integer from 0 to 100"},
      {"errorLevel outside the list", Reader::state,
       state("errors", R"([{"errorType":"x","errorReferences":[],"errorLevel":"ERROR"}])"),
       "errors[0].errorLevel", "expected one of WARNING, FATAL"},
      {"eStop outside the list", Reader::state,
       state("safetyState", R"({"eStop":"OFF","fieldViolation":false})"), "safetyState.eStop",
       "expected one of AUTOACK, MANUAL, REMOTE, NONE"},
      {"safetyState missing", Reader::state, state("safetyState"), "safetyState",
       "missing, expected an object"},
      {"nodeState sequenceId missing", Reader::state,
       state("nodeStates", R"([{"nodeId":"A","released":true}])"), "nodeStates[0].sequenceId",
       "missing, expected an integer"},
      // Connection and factsheet.
      {"connectionState outside the list", Reader::connection, msg(R"("connectionState":"BROKEN")"),
       "connectionState", "expected one of ONLINE, OFFLINE, CONNECTIONBROKEN"},
      {"connectionState missing", Reader::connection, msg(""), "connectionState",
       "missing, expected one of ONLINE, OFFLINE, CONNECTIONBROKEN"},
      {"factsheet section missing", Reader::factsheet, msg(factsheet_sections), "typeSpecification",
       "missing, expected an object"},
      {"factsheet section not an object", Reader::factsheet,
       msg(R"("typeSpecification":[],)" + factsheet_sections), "typeSpecification", "expected an object"},
  };
}

// Runs each text through its reader and compares the error's kind, path and full wording. A syntax
// error has no place in the document tree, so its path must be empty and its message stands
// without a path prefix; other errors put the path in front.
TEST(Vda5050Reader, RejectsWithThePathOfTheFirstOffendingValue) {
  for (const auto& c : rejections()) {
    SCOPED_TRACE(c.name);
    try {
      read(c.reader, c.text);
      // ADD_FAILURE records the failure without leaving the test, so the remaining cases still run
      // when one text is wrongly accepted.
      ADD_FAILURE() << "accepted: " << c.text;
    } catch (const v::MessageError& e) {
      // With a start position of 0, rfind can only match at the very beginning, which makes this a
      // prefix test. The wording of the expected problem thereby decides which kind of error is
      // expected, and Rejection needs no separate flag.
      const bool syntax = c.problem.rfind("malformed JSON", 0) == 0;
      EXPECT_EQ(e.syntax(), syntax);
      if (syntax) {
        EXPECT_EQ(e.what(), c.problem);
        EXPECT_EQ(e.path(), "");
      } else {
        EXPECT_EQ(e.path(), c.path);
        // The root is an empty string in path() but is spelled "(root)" in the message. So "[]"
        // read as an order gives "(root): expected an object", while a bad speed gives
        // "edges[0].maxSpeed: expected a number".
        EXPECT_EQ(e.what(), (c.path.empty() ? std::string("(root)") : c.path) + ": " + c.problem);
      }
    }
  }
}

// Besides the text of the message, the position must be available as numbers. Both count from 1:
// the third line is two spaces, "nodes", a colon, a space, the two brackets and the comma, 14
// characters in all, so the brace that should have been a key is in column 15.
TEST(Vda5050Reader, SyntaxErrorCarriesLineAndColumn) {
  try {
    v::read_order("{\n  \"orderId\": \"o\",\n  \"nodes\": [],}");
    FAIL() << "accepted";
  } catch (const v::MessageError& e) {
    EXPECT_TRUE(e.syntax());
    EXPECT_EQ(e.line(), 3u);
    EXPECT_EQ(e.column(), 15u);
  }
}

// check_order_rules on records built in C++, as a vehicle would before sending them on.
TEST(Vda5050Reader, OrderRulesHoldForRecordsToo) {
  // Starting from an order that passes matters, because then the one field changed below is the
  // only breach and the reported path can't come from something else.
  v::Order o = v::read_order(order(kTwoNodes, "[" + edge("A", "B", 1) + "]"));
  EXPECT_NO_THROW(v::check_order_rules(o));
  // The edge now ends at "C" while nodes[1] is still "B". The rule check must name the edge's
  // field in the same path form a reader uses, although no JSON text is involved here.
  o.edges[0].endNodeId = "C";
  try {
    v::check_order_rules(o);
    FAIL() << "accepted";
  } catch (const v::MessageError& e) {
    EXPECT_EQ(e.path(), "edges[0].endNodeId");
  }
}

// Returns the whole file as text. The check is an EXPECT because GoogleTest's ASSERT macros return
// without a value and can't be used in a function that returns one. A file that won't open
// therefore records a failure and yields an empty string, which a reader then refuses as
// malformed.
std::string file_text(const std::string& path) {
  std::ifstream in(path);
  EXPECT_TRUE(in) << "cannot open " << path;
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Names are relative to messages/ under the directory the build defines, and they include the
// subfolder, as in "order/base_only.json".
std::string message_file(const std::string& name) {
  return file_text(std::string(MISSION_ADAPTERS_VDA5050_TEST_DIR) + "/messages/" + name);
}

// The record read from a full order: each member lands in its own field.
TEST(Vda5050Reader, ReadsEveryOrderFieldIntoItsRecordField) {
  const v::Order a = v::read_order(message_file("order/actions_with_parameters.json"));
  // The size check must be an ASSERT, since the lines below index up to nodes[2] without a bounds
  // check. The same holds for the parameter count before actionParameters[3] is read.
  ASSERT_EQ(a.nodes.size(), 3u);
  // at() throws when the action is absent, so a wrongly read list ends the test with an exception
  // instead of reading past the end.
  const v::Action& pick = a.nodes[1].actions.at(0);
  EXPECT_EQ(pick.actionId, "pick-7");
  EXPECT_EQ(pick.actionType, "pick");
  EXPECT_EQ(pick.blockingType, v::BlockingType::HARD);
  EXPECT_EQ(pick.actionDescription, "lift the pallet");
  ASSERT_EQ(pick.actionParameters.size(), 6u);
  EXPECT_EQ(pick.actionParameters[0].key, "loadId");
  EXPECT_EQ(pick.actionParameters[0].value, "pallet-0042");
  EXPECT_EQ(pick.actionParameters[3].value, Json::parse(R"(["EPAL","GITTERBOX"])"));
  EXPECT_TRUE(pick.hasActionParameters);
  // A missing parameter list and an empty one both leave actionParameters empty. The flag is what
  // tells them apart, and the writer needs it to give back an empty list that was present in the
  // text.
  EXPECT_FALSE(a.nodes[1].actions[1].hasActionParameters);
  EXPECT_TRUE(a.nodes[2].actions[0].hasActionParameters);  // present and empty
  EXPECT_EQ(a.nodes[1].nodeDescription, "pick-up at rack 7");
  EXPECT_EQ(a.edges[0].actions.at(0).actionId, "light-on");

  const v::Order t = v::read_order(message_file("order/edges_trajectory.json"));
  const v::Edge& e = t.edges.at(0);
  EXPECT_EQ(t.orderUpdateId, 3u);
  // Exact comparison of decimals is fine here: the JSON text and the C++ literal spell the same
  // decimal, and both convert to the same nearest double. No arithmetic is done on the values in
  // between.
  EXPECT_EQ(e.maxSpeed, 1.2);
  EXPECT_EQ(e.maxHeight, 2.1);
  EXPECT_EQ(e.minHeight, 0.1);
  EXPECT_EQ(e.orientation, 0.0);
  EXPECT_EQ(e.orientationType, v::OrientationType::TANGENTIAL);
  EXPECT_EQ(e.direction, "left");
  EXPECT_EQ(e.rotationAllowed, false);
  EXPECT_EQ(e.maxRotationSpeed, 0.5);
  EXPECT_EQ(e.length, 4.7);
  EXPECT_EQ(e.edgeDescription, "curve around the column");
  ASSERT_TRUE(e.trajectory.has_value());
  // The trajectory stays a JSON value inside an optional and is not unpacked into a record, so its
  // members are looked up by name. The ASSERT before this line keeps an empty optional from being
  // dereferenced.
  EXPECT_EQ((*e.trajectory)["degree"], 2);
  const v::NodePosition& p = t.nodes[1].nodePosition.value();
  EXPECT_EQ(p.x, 4.0);
  EXPECT_EQ(p.y, 2.0);
  EXPECT_EQ(p.theta, 1.5708);
  EXPECT_EQ(p.mapId, "floor-1");

  const v::Order h = v::read_order(message_file("order/base_and_horizon.json"));
  EXPECT_EQ(h.zoneSetId, "hall-2");
  EXPECT_EQ(h.header.headerId, 1u);
  EXPECT_EQ(h.header.serialNumber, "ci-1");
  std::vector<bool> released;
  for (const auto& n : h.nodes) released.push_back(n.released);
  // The flags are compared as one sequence, so a failure prints the whole pattern. Three released
  // nodes followed by two unreleased ones is a base and its horizon; the order rules allow that
  // change only once, since nothing may be released again after an unreleased element.
  EXPECT_EQ(released, (std::vector<bool>{true, true, true, false, false}));
}

// Read, write, parse again: the same JSON value, members unknown to the records included.
TEST(Vda5050Codec, RoundTripKeepsEveryMember) {
  // Starts with a comma because it is appended behind other members. Its value is an object
  // holding an array, so a copy that kept only flat values would show up.
  const std::string unknown = R"(,"vendorNote":{"a":[1,2]})";
  struct Case {
    const char* name;
    Reader reader;
    std::string text;
  };
  // The texts mix members the records have fields for with members they don't. In the order with
  // unknown members, insert(1, ...) puts orderNote right behind the opening brace, ahead of the
  // header, which is why that piece ends with a comma. One unknown member is null, and it must
  // come back as null and not vanish.
  const std::vector<Case> cases = {
      {"full order file", Reader::order, message_file("order/actions_with_parameters.json")},
      {"trajectory file", Reader::order, message_file("order/edges_trajectory.json")},
      {"positions file", Reader::order, message_file("order/node_positions.json")},
      {"unknown members at every level of an order", Reader::order,
       order("[" +
                 node("A", 0, true,
                      R"(,"nodePosition":{"x":1,"y":2,"mapId":"m","floor":3},"mapHint":"x")" + unknown) +
                 "," + node("B", 2) + "]",
             "[" + edge("A", "B", 1, true, R"(,"corridor":{"leftWidth":0.5,"rightWidth":0.5})") + "]")
           .insert(1, R"("orderNote":"kept",)")},
      {"unknown member of an action", Reader::order,
       order_with_action(R"({"actionId":"a","actionType":"t","blockingType":"NONE","retries":2})")},
      {"instant actions", Reader::instantActions, message_file("instantActions/init_position.json")},
      {"instant actions with an unknown member", Reader::instantActions,
       msg(R"("actions":[{"actionId":"a","actionType":"t","blockingType":"SOFT","x":null}],"note":true)")},
      {"state with every optional member", Reader::state,
       msg(R"("orderId":"o","orderUpdateId":2,"zoneSetId":"z","lastNodeId":"A","lastNodeSequenceId":4,)"
           R"("driving":true,"paused":false,"newBaseRequest":true,"distanceSinceLastNode":1.25,)"
           R"("operatingMode":"SEMIAUTOMATIC",)"
           R"("nodeStates":[{"nodeId":"B","sequenceId":6,"nodeDescription":"d","released":true,)"
           R"("nodePosition":{"x":1,"y":2,"theta":0.5,"mapId":"m"}}],)"
           R"("edgeStates":[{"edgeId":"AB","sequenceId":5,"edgeDescription":"e","released":false,)"
           R"("trajectory":{"degree":1,"knotVector":[0,0,1,1],"controlPoints":[{"x":0,"y":0},{"x":1,"y":1}]}}],)"
           R"("agvPosition":{"x":1,"y":2,"theta":0.1,"mapId":"m","mapDescription":"md","positionInitialized":true,)"
           R"("localizationScore":0.9,"deviationRange":0.2},)"
           R"("velocity":{"vx":0.5,"vy":0,"omega":0.1},)"
           R"("loads":[{"loadId":"p1","weight":12.5}],)"
           R"("actionStates":[{"actionId":"a","actionType":"pick","actionDescription":"ad","actionStatus":"PAUSED",)"
           R"("resultDescription":"r"}],)"
           R"("batteryState":{"batteryCharge":80,"batteryVoltage":24.1,"batteryHealth":95,"charging":true,"reach":1000},)"
           R"("errors":[{"errorType":"orderError","errorReferences":[{"referenceKey":"orderId","referenceValue":"o"}],)"
           R"("errorDescription":"ed","errorLevel":"FATAL"}],)"
           R"("information":[{"infoType":"i","infoReferences":[{"referenceKey":"k","referenceValue":"v"}],)"
           R"("infoDescription":"id","infoLevel":"DEBUG"}],)"
           R"("safetyState":{"eStop":"REMOTE","fieldViolation":true},"maps":[])")},
      {"state with an empty information list", Reader::state, state("errors", R"([],"information":[])")},
      {"connection with an unknown member", Reader::connection,
       msg(R"("connectionState":"CONNECTIONBROKEN","reason":"will")")},
      {"factsheet", Reader::factsheet,
       msg(R"("typeSpecification":{"seriesName":"s","agvKinematic":"DIFF","agvClass":"CARRIER","maxLoadMass":10,)"
           R"("localizationTypes":["NATURAL"],"navigationTypes":["AUTONOMOUS"]},"physicalParameters":{"speedMin":0},)"
           R"("protocolLimits":{},"protocolFeatures":{"agvActions":[]},"agvGeometry":{},"loadSpecification":{},)"
           R"("localizationParameters":{"x":1},"vehicleConfig":{"versions":[]})")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string written;
    switch (c.reader) {
      case Reader::order: written = v::write(v::read_order(c.text)); break;
      case Reader::instantActions: written = v::write(v::read_instant_actions(c.text)); break;
      case Reader::state: written = v::write(v::read_state(c.text)); break;
      case Reader::connection: written = v::write(v::read_connection(c.text)); break;
      case Reader::factsheet: written = v::write(v::read_factsheet(c.text)); break;
    }
    // Both sides are compared as parsed values, so spacing and number layout don't count: a
    // coordinate given as 1 may be written as 1.0 and still be equal. A lost, added or changed
    // member makes the comparison fail.
    EXPECT_EQ(Json::parse(written), Json::parse(c.text));
  }
}

// Every written message in messages/ reads; the 2.1.0 one keeps its version.
TEST(Vda5050Codec, WrittenMessagesReadAndTheTwoOneVersionIsAccepted) {
  // These go through the readers without a version argument and need only be accepted; what lands
  // in the fields is checked elsewhere. The trace names the file when one of them throws.
  for (const char* name : {"order/single_node.json", "order/base_only.json", "order/base_and_horizon.json",
                           "order/update_stitching.json", "order/actions_with_parameters.json",
                           "order/node_positions.json", "order/edges_trajectory.json"}) {
    SCOPED_TRACE(name);
    EXPECT_NO_THROW(v::read_order(message_file(name)));
  }
  for (const char* name :
       {"instantActions/pause.json", "instantActions/resume.json", "instantActions/cancel.json",
        "instantActions/requests.json", "instantActions/init_position.json"}) {
    SCOPED_TRACE(name);
    EXPECT_NO_THROW(v::read_instant_actions(message_file(name)));
  }
  // The reader accepts any 2.x version string in the header and stores it as it came. Writing
  // without a version argument then repeats the stored string instead of putting a default in its
  // place.
  const v::Order o = v::read_order(message_file("order/version_2_1_within_2_0.json"));
  EXPECT_EQ(o.header.version, "2.1.0");
  EXPECT_EQ(Json::parse(v::write(o))["version"], "2.1.0");
}

// Records built in C++: optional members appear only when set, enums by the standard's names.
TEST(Vda5050Writer, WritesOptionalMembersOnlyWhenSet) {
  // A record with its defaults must already be a message the reader accepts, and line by line the
  // checks below show why: the version, the operating mode and the emergency stop state have valid
  // values from the start. The header id is set to a value other than the default so its way
  // through is visible.
  v::State s;
  s.header.headerId = 7;
  Json j = v::to_json(s);
  for (const char* absent : {"paused", "newBaseRequest", "distanceSinceLastNode", "agvPosition", "velocity",
                             "loads", "information", "zoneSetId"}) {
    EXPECT_FALSE(j.contains(absent)) << absent;
  }
  EXPECT_EQ(j["operatingMode"], "AUTOMATIC");
  EXPECT_EQ(j["safetyState"]["eStop"], "NONE");
  EXPECT_EQ(j["version"], "2.0.0");
  EXPECT_EQ(j["headerId"], 7);
  // Written text and tree are separate paths for a state, so this also sends the text through the
  // reader, which would refuse a missing mandatory member.
  EXPECT_EQ(v::read_state(v::write(s)).header.headerId, 7u);

  s.paused = true;
  // The braces fill the members by position: id, type, description, status, result description.
  // The description is left unset here while the type is set, so its absence from the JSON below
  // comes from that one field. New members in the middle of the record would shift these values.
  s.actionStates.push_back({"a", std::string("pick"), std::nullopt, v::ActionStatus::FAILED, std::nullopt});
  j = v::to_json(s);
  EXPECT_EQ(j["paused"], true);
  EXPECT_EQ(j["actionStates"][0]["actionStatus"], "FAILED");
  EXPECT_FALSE(j["actionStates"][0].contains("actionDescription"));

  v::Action a;
  a.actionId = "x";
  a.actionType = "t";
  // Nothing was put in the parameter list and the flag is unset, so the member must be left out.
  // Setting the flag alone, with the list still empty, must bring it back as an empty array.
  EXPECT_FALSE(
      v::to_json(v::InstantActions{{}, {a}, Json::object()})["actions"][0].contains("actionParameters"));
  a.hasActionParameters = true;
  EXPECT_EQ(v::to_json(v::InstantActions{{}, {a}, Json::object()})["actions"][0]["actionParameters"],
            Json::array());
}

TEST(Vda5050Writer, TextThatIsNotUtf8IsWrittenNotThrown) {
  v::State s;
  // A vehicle may put text from elsewhere into an error description, and a stray byte in it must
  // not stop the state from being sent. The space behind the escape matters: a hex escape takes
  // every hex digit that follows, so "\xffbyte" would swallow the b.
  s.errors.push_back({"validationError", {}, std::string("bad \xff byte"), v::ErrorLevel::WARNING});
  std::string out;
  ASSERT_NO_THROW(out = v::write(s));
  // The byte that can't be decoded comes back as the three bytes of U+FFFD, the Unicode
  // replacement character, and the text around it is unchanged.
  EXPECT_EQ(v::read_state(out).errors.at(0).errorDescription, "bad \xEF\xBF\xBD byte");
}

// write(State) makes its text without to_json's tree: the same text as dumping the tree,
// so the same values read back, strings escaped and numbers laid out as dump does.
TEST(Vda5050Writer, StateTextIsTheDumpOfItsTree) {
  // Puts the same number in x and, negated, in y, so each value is written with both signs. For
  // 0.0 that makes y a negative zero, which has a text of its own.
  const auto position = [](double x) {
    v::NodePosition p;
    p.x = x;
    p.y = -x;
    p.mapId = "m";
    return p;
  };
  // Fills a state with its optional members, and gives most lists a second entry with its optional
  // fields unset, so the commas are tested around both present and absent members. Hints and maps
  // stay unset here and are added by with_2_1_fields. Other cases call this first and then index
  // into the lists, so they rely on the entries it adds.
  const auto full = [&](v::State& s) {
    // The largest header id the reader accepts, 4294967295, which doesn't fit a signed 32-bit
    // integer and would come out negative if it passed through one.
    s.header.headerId = 4294967295u;
    s.header.timestamp = "2024-05-01T10:00:00.00Z";
    s.header.manufacturer = "acme";
    s.header.serialNumber = "s-1";
    s.orderId = "o-1";
    s.orderUpdateId = 3;
    s.zoneSetId = "z";
    s.lastNodeId = "A";
    s.lastNodeSequenceId = 2;
    s.driving = true;
    s.paused = false;
    s.newBaseRequest = true;
    s.distanceSinceLastNode = 1.5;
    s.operatingMode = v::OperatingMode::TEACHIN;
    v::NodePosition p = position(1.0);
    p.theta = 0.5;
    p.allowedDeviationXY = 0.25;
    p.allowedDeviationTheta = 0.125;
    p.mapDescription = "md";
    s.nodeStates.push_back({"B", 4, std::string("nd"), p, false});
    s.nodeStates.push_back({"C", 6, std::nullopt, std::nullopt, true});
    s.edgeStates.push_back(
        {"AB", 3, std::string("ed"), false,
         Json::parse(R"({"degree":1,"knotVector":[0,1],"controlPoints":[{"x":0,"y":0}]})")});
    s.edgeStates.push_back({"BC", 5, std::nullopt, true, std::nullopt});
    s.agvPosition = v::AgvPosition{1.0, 2.0, -3.0, "m", std::string("md"), true, 0.75, 0.5};
    s.velocity = v::Velocity{0.5, 0.0, -0.1};
    s.loads = Json::parse(R"([{"loadId":"p1","weight":12.5}])");
    s.actionStates.push_back(
        {"a1", std::string("pick"), std::string("ad"), v::ActionStatus::RUNNING, std::string("r")});
    s.actionStates.push_back({"a2", std::nullopt, std::nullopt, v::ActionStatus::FAILED, std::nullopt});
    s.batteryState = {80.5, 24.25, 95, true, 1000.0};
    s.errors.push_back(
        {"orderError", {{"orderId", "o-1"}, {"nodeId", "B"}}, std::string("e"), v::ErrorLevel::FATAL});
    s.errors.push_back({"noRouteError", {}, std::nullopt, v::ErrorLevel::WARNING});
    s.information.push_back({"i", {{"k", "v"}}, std::string("id"), v::InfoLevel::DEBUG});
    s.safetyState = {v::EStop::REMOTE, true};
  };
  // Strings where a hand-written escaper and the library's dump could part ways: characters that
  // need escaping, valid multi-byte text, and broken sequences in the middle and at the end. The
  // nul is appended as a char because a literal converted to a string would stop at it. Other code
  // picks entries by index, so new strings belong at the end.
  const std::vector<std::string> odd = {
      "quote \" backslash \\ slash / del \x7f",
      std::string("controls \x01\x08\t\n\x0b\x0c\r\x1f and nul ") + '\0' + " end",
      "UTF-8 \xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80 \xF4\x8F\xBF\xBF",
      "bad lead \xFF \x80 \xC0\xAF \xF5",
      "cut \xC3 A \xE2\x82 B \xF0\x9F\x98 C",
      "overlong \xE0\x80\x80 surrogate \xED\xA0\x80 above \xF4\x90\x80\x80",
      "ends in a cut sequence \xF0\x9F\x98",
  };
  // Numbers whose text is easy to get wrong: both zeros, whole values that must keep their decimal
  // part, values near where plain notation gives way to an exponent, and the smallest and largest
  // doubles. None is infinite or NaN, since write refuses those.
  const std::vector<double> doubles = {1e300,
                                       -1e300,
                                       -0.0,
                                       0.0,
                                       0.1,
                                       2.0,
                                       -7.0,
                                       123456789012345.0,
                                       1e15,
                                       1e16,
                                       0.0001,
                                       0.00001,
                                       1.5e-7,
                                       5e-324,
                                       1.7976931348623157e308,
                                       2.2250738585072014e-308,
                                       1.0 / 3.0,
                                       25.1,
                                       1e21,
                                       1e-5};
  struct Case {
    const char* name;
    std::function<void(v::State&)> fill;
  };
  // The lambdas hold odd, doubles and full by reference. That works because these are declared
  // earlier in the same test and so outlive the table that uses them.
  std::vector<Case> cases = {
      {"minimal", [](v::State&) {}},
      {"every optional member", full},
      {"an information list that is present and empty", [](v::State& s) { s.hasInformation = true; }},
      {"odd strings",
       [&](v::State& s) {
         full(s);
         for (const std::string& t : odd) {
           // Each odd string is used wherever the record takes free text, as id, description, map
           // name, reference key and reference value, so a field that skipped the escaping would
           // differ from the tree.
           s.nodeStates.push_back({t, 8, t, v::NodePosition{0, 0, {}, {}, {}, t, t, Json::object()}, true});
           s.errors.push_back({t, {{t, t}}, t, v::ErrorLevel::WARNING});
           s.information.push_back({t, {{t, t}}, t, v::InfoLevel::INFO});
           s.actionStates.push_back({t, t, t, v::ActionStatus::WAITING, t});
         }
         s.orderId = odd[1];
         s.header.serialNumber = odd[4];
         // Member names need the same treatment as values, so broken bytes are used as the key
         // here too. The key must also end up in the same place among the other members as in the
         // tree.
         s.extra[odd[3]] = odd[5];
       }},
      {"extreme numbers",
       [&](v::State& s) {
         full(s);
         for (std::size_t i = 0; i < doubles.size(); ++i) {
           const double d = doubles[i];
           v::NodePosition p = position(d);
           p.theta = d;
           p.allowedDeviationXY = d;
           // The names n0, n1 and so on lead from a difference in the output back to the entry in
           // doubles.
           s.nodeStates.push_back(
               {"n" + std::to_string(i), static_cast<std::uint32_t>(i), std::nullopt, p, true});
         }
         s.distanceSinceLastNode = 1e300;
         s.velocity = v::Velocity{-0.0, 0.1, 2.0};
         s.batteryState.batteryCharge = 100.0;
         // A health of -1 lies outside what the reader accepts, yet it is written: the range is
         // checked on reading only. That is no obstacle here, because the output is parsed as
         // plain JSON and not read as a state.
         s.batteryState.batteryHealth = -1;
       }},
      {"extra members among, after and over the record's",
       [&](v::State& s) {
         full(s);
         // The names are chosen by where they sort: "ZETA" goes before the lower-case names and
         // "aaa" ahead of the record's own, while "zzz" goes last. "orderId" and "paused" also
         // exist in the record. The test asks only that text and tree settle such a clash the same
         // way.
         s.extra =
             Json::parse(R"({"aaa":1,"maps":[{"mapId":"m"}],"orderId":5,"paused":"no","zzz":{"b":[true,null]},
                                   "information":{"x":1},"ZETA":"upper first"})");
         // With the record's own information gone, the member of that name can come only from
         // extra, unlike orderId and paused, where both sides supply one.
         s.hasInformation = false;
         s.information.clear();
         // The same mix one level down: "a" sorts before the position's members and "z" after
         // them, while "mapId" and "x" collide with fields it has. Only nodeStates[0] will do,
         // since the second entry that full adds has no position to dereference.
         s.nodeStates[0].nodePosition->extra = Json::parse(R"({"a":1,"mapId":"over","x":9,"z":-0.5})");
       }},
      {"extra that is not an object is not written",
       [&](v::State& s) {
         full(s);
         s.extra = Json::array({1, 2});
         s.nodeStates[0].nodePosition->extra = "text";
       }},
  };
  // Adds to full the fields that version 2.1 brought in. The hints go onto the two errors full has
  // already pushed, so full must run first and keep at least two. One map has a description and
  // one doesn't, and an odd string is used as a map id.
  const auto with_2_1_fields = [&](v::State& s) {
    full(s);
    s.batteryState.batteryHealth = 87.25;
    s.errors[0].errorHint = "hint";
    s.errors[1].errorHint = odd[3];
    s.maps.push_back({"m", "1", v::MapStatus::ENABLED, std::string("md")});
    s.maps.push_back({odd[0], "2", v::MapStatus::DISABLED, std::nullopt});
  };
  cases.push_back({"the 2.1 fields", with_2_1_fields});
  // Nothing is pushed, so the flag alone decides that an empty maps array appears, as
  // hasInformation does for the information list.
  cases.push_back({"an empty maps list that is present", [](v::State& s) { s.hasMaps = true; }});
  // Here the record's list and an extra member of another type share the name "maps". "mapz" sorts
  // directly behind it, which tests that the merge carries on properly after a clash.
  cases.push_back({"extra maps under record maps", [&](v::State& s) {
                     with_2_1_fields(s);
                     s.extra = Json::parse(R"({"maps":"extra","mapz":1})");
                   }});
  // As the record is, and shaped for each version (3.0's renamed members sort elsewhere).
  const std::vector<std::optional<v::ProtocolVersion>> shapes = {
      std::nullopt, v::ProtocolVersion::V2_0, v::ProtocolVersion::V2_1, v::ProtocolVersion::V3_0};
  // Ten cases in four shapes make 40 comparisons. A new field in the state has to be added both to
  // the direct text and to the tree, and to one of the cases here, or a difference between the two
  // goes unnoticed.
  for (const auto& c : cases) {
    for (const auto& shape : shapes) {
      SCOPED_TRACE(std::string(c.name) + (shape ? std::string(" for ") + v::version_string(*shape) : ""));
      // A fresh state for each shape, because the fill functions append to lists and would pile up
      // entries if one record were reused.
      v::State s;
      c.fill(s);
      const std::string written = shape ? v::write(s, *shape) : v::write(s);
      // dump without "replace" would throw on the bad bytes; the tree keeps them raw.
      const std::string dumped = (shape ? v::to_json(s, *shape) : v::to_json(s))
                                     .dump(-1, ' ', false, Json::error_handler_t::replace);
      // Comparing the parsed values first helps to place a failure: if this holds and the next
      // line doesn't, the values agree and only order, spacing, escaping or number layout differs.
      EXPECT_EQ(Json::parse(written), Json::parse(dumped));
      EXPECT_EQ(written, dumped);
    }
  }
}

TEST(Vda5050Writer, TimestampHasTheStandardsForm) {
  // YYYY-MM-DDTHH:mm:ss.ssZ: digits everywhere but at the separators. (No std::regex:
  // g++ 12 warns inside <regex> under the sanitizer builds.)
  const std::string t = v::iso8601_utc_now();
  // Each d stands for a digit and any other character for itself. That reading works because the
  // form has no literal lower-case d. It is 23 characters long, with exactly two digits for the
  // fraction of a second.
  const std::string form = "dddd-dd-ddTdd:dd:dd.ddZ";
  // The lengths must match before the loop runs, since it uses positions from the form to index
  // the timestamp.
  ASSERT_EQ(t.size(), form.size()) << t;
  for (std::size_t i = 0; i < form.size(); ++i) {
    if (form[i] == 'd') {
      EXPECT_TRUE(t[i] >= '0' && t[i] <= '9') << t << " at " << i;
    } else {
      EXPECT_EQ(t[i], form[i]) << t << " at " << i;
    }
  }
}

// The version a reader is given picks the value rules that differ; the 2.1 fields are
// checked under both, since they have one meaning in major version 2. "" is accepted.
TEST(Vda5050Versions, ReaderAppliesTheRulesOfItsVersion) {
  // Differs from nurbs1 only in the degree. Version 2.0 takes 0 and version 2.1 wants at least 1,
  // so a differing verdict on the two texts can only come from that rule.
  const std::string nurbs0 =
      R"({"degree":0,"knotVector":[0,0,1,1],"controlPoints":[{"x":0,"y":0},{"x":1,"y":0}]})";
  const std::string nurbs1 =
      R"({"degree":1,"knotVector":[0,0,1,1],"controlPoints":[{"x":0,"y":0},{"x":1,"y":0}]})";
  const auto with_edge = [](const std::string& more) {
    return order(kTwoNodes, "[" + edge("A", "B", 1, true, more) + "]");
  };
  // Takes the health as JSON text and not as a number, so that a case can pass a quoted "95" and
  // test the type as well as the range.
  const auto battery = [](const std::string& health) {
    return state("batteryState", R"({"batteryCharge":50,"charging":false,"batteryHealth":)" + health + "}");
  };
  // Holds six empty sections, which is enough for the reader to accept the factsheet, so a
  // rejection comes from the text in more. That text must be empty or begin with a comma.
  const auto factsheet = [](const std::string& more) {
    return msg(R"("typeSpecification":{},"physicalParameters":{},"protocolLimits":{},"protocolFeatures":{},)"
               R"("agvGeometry":{},"loadSpecification":{})" +
               more);
  };
  // One text with the outcome under each version. Both strings are always given, even when they
  // agree, so that a rule meant to be shared by both versions is stated as such.
  struct Case {
    const char* name;
    Reader reader;
    std::string text;
    std::string for_2_0;  // "<path>: <problem>", "" when accepted
    std::string for_2_1;
  };
  const std::string corridor_ref =
      "edges[0].corridor.corridorRefPoint: expected one of KINEMATICCENTER, CONTOUR";
  // Health shows how the versions part: 87.5 is refused under 2.0, which wants an integer, and
  // accepted under 2.1. A value of 101 is refused by both, but the wording changes from "an
  // integer" to "a number". Cases with two equal strings mark rules that don't depend on the
  // version, such as a corridor width of at least 0.
  const std::vector<Case> cases = {
      {"trajectory degree 0", Reader::order, with_edge(R"(,"trajectory":)" + nurbs0), "",
       "edges[0].trajectory.degree: expected an integer of at least 1"},
      {"trajectory degree 1", Reader::order, with_edge(R"(,"trajectory":)" + nurbs1), "", ""},
      {"edge state trajectory degree 0", Reader::state,
       state("edgeStates", R"([{"edgeId":"e","sequenceId":1,"released":true,"trajectory":)" + nurbs0 + "}]"),
       "", "edgeStates[0].trajectory.degree: expected an integer of at least 1"},
      {"batteryHealth 87.5", Reader::state, battery("87.5"),
       "batteryState.batteryHealth: expected an integer from 0 to 100", ""},
      {"batteryHealth 95", Reader::state, battery("95"), "", ""},
      {"batteryHealth 101", Reader::state, battery("101"),
       "batteryState.batteryHealth: expected an integer from 0 to 100",
       "batteryState.batteryHealth: expected a number from 0 to 100"},
      {"batteryHealth a string", Reader::state, battery(R"("95")"),
       "batteryState.batteryHealth: expected an integer from 0 to 100",
       "batteryState.batteryHealth: expected a number"},
      {"corridor", Reader::order, with_edge(R"(,"corridor":{"leftWidth":0,"rightWidth":1.5})"), "", ""},
      {"corridor width below 0", Reader::order, with_edge(R"(,"corridor":{"leftWidth":-0.1,"rightWidth":1})"),
       "edges[0].corridor.leftWidth: expected a number of at least 0",
       "edges[0].corridor.leftWidth: expected a number of at least 0"},
      {"corridor without rightWidth", Reader::order, with_edge(R"(,"corridor":{"leftWidth":1})"),
       "edges[0].corridor.rightWidth: missing, expected a number",
       "edges[0].corridor.rightWidth: missing, expected a number"},
      {"corridorRefPoint outside the list", Reader::order,
       with_edge(R"(,"corridor":{"leftWidth":1,"rightWidth":1,"corridorRefPoint":"CENTER"})"), corridor_ref,
       corridor_ref},
      {"corridor not an object", Reader::order, with_edge(R"(,"corridor":1)"),
       "edges[0].corridor: expected an object", "edges[0].corridor: expected an object"},
      {"map without mapVersion", Reader::state,
       state("errors", R"([],"maps":[{"mapId":"m","mapStatus":"ENABLED"}])"),
       "maps[0].mapVersion: missing, expected a string", "maps[0].mapVersion: missing, expected a string"},
      {"mapStatus outside the list", Reader::state,
       state("errors", R"([],"maps":[{"mapId":"m","mapVersion":"1","mapStatus":"ACTIVE"}])"),
       "maps[0].mapStatus: expected one of ENABLED, DISABLED",
       "maps[0].mapStatus: expected one of ENABLED, DISABLED"},
      {"maps not an array", Reader::state, state("errors", R"([],"maps":{})"), "maps: expected an array",
       "maps: expected an array"},
      {"errorHint a number", Reader::state,
       state("errors", R"([{"errorType":"t","errorLevel":"WARNING","errorHint":5}])"),
       "errors[0].errorHint: expected a string", "errors[0].errorHint: expected a string"},
      // Where the 2.1 schema and the 2.1 text differ, the text.
      {"actionStatus PAUSED", Reader::state,
       state("actionStates", R"([{"actionId":"a","actionStatus":"PAUSED"}])"), "", ""},
      {"allowedDeviationTheta below 0", Reader::order,
       order("[" +
                 node("A", 0, true,
                      R"(,"nodePosition":{"x":0,"y":0,"mapId":"m","allowedDeviationTheta":-0.5})") +
                 "]",
             "[]"),
       "nodes[0].nodePosition.allowedDeviationTheta: expected a number from 0 to 3.141592654",
       "nodes[0].nodePosition.allowedDeviationTheta: expected a number from 0 to 3.141592654"},
      {"orientationType outside the list", Reader::order, with_edge(R"(,"orientationType":"SIDEWAYS")"),
       "edges[0].orientationType: expected one of GLOBAL, TANGENTIAL",
       "edges[0].orientationType: expected one of GLOBAL, TANGENTIAL"},
      {"vehicleConfig version without value", Reader::factsheet,
       factsheet(R"(,"vehicleConfig":{"versions":[{"key":"k"}]})"),
       "vehicleConfig.versions[0].value: missing, expected a string",
       "vehicleConfig.versions[0].value: missing, expected a string"},
      {"vehicleConfig DNS server a number", Reader::factsheet,
       factsheet(R"(,"vehicleConfig":{"network":{"dnsServers":[1]}})"),
       "vehicleConfig.network.dnsServers[0]: expected a string",
       "vehicleConfig.network.dnsServers[0]: expected a string"},
      {"vehicleConfig an array", Reader::factsheet, factsheet(R"(,"vehicleConfig":[])"),
       "vehicleConfig: expected an object", "vehicleConfig: expected an object"},
      {"version of another major", Reader::connection,
       R"({"headerId":1,"timestamp":"t","version":"3.0.0","manufacturer":"m","serialNumber":"s","connectionState":"ONLINE"})",
       "version: expected a 2.x version", "version: expected a 2.x version"},
  };
  for (const auto& c : cases) {
    for (const auto version : {v::ProtocolVersion::V2_0, v::ProtocolVersion::V2_1}) {
      SCOPED_TRACE(std::string(c.name) + " for " + v::version_string(version));
      const std::string& expected = version == v::ProtocolVersion::V2_1 ? c.for_2_1 : c.for_2_0;
      // Stays empty when the reader accepts the text, which matches the empty string a case uses
      // for "accepted". One comparison at the end thus covers both outcomes.
      std::string got;
      try {
        switch (c.reader) {
          case Reader::order: v::read_order(c.text, version); break;
          case Reader::instantActions: v::read_instant_actions(c.text, version); break;
          case Reader::state: v::read_state(c.text, version); break;
          case Reader::connection: v::read_connection(c.text, version); break;
          case Reader::factsheet: v::read_factsheet(c.text, version); break;
        }
      } catch (const v::MessageError& e) {
        got = e.what();
      }
      EXPECT_EQ(got, expected);
    }
  }
}

// Keeps the order in which the uses were reported, so the comparisons below fix the order of the
// findings as well as their paths.
std::vector<std::string> paths(const std::vector<v::FieldUse>& uses) {
  std::vector<std::string> out;
  for (const auto& u : uses) out.push_back(u.path);
  return out;
}

// The 2.1 fields land in their record fields under either version, so a 2.0 vehicle
// finds those its version does not define.
TEST(Vda5050Versions, TwoOneFieldsAreReadAndFoundOutsideTwoZero) {
  using V = v::ProtocolVersion;
  for (const auto version : {V::V2_0, V::V2_1}) {
    SCOPED_TRACE(v::version_string(version));
    const v::Order o = v::read_order(message_file("order/corridors_2_1.json"), version);
    ASSERT_TRUE(o.edges[0].corridor.has_value());
    EXPECT_EQ(o.edges[0].corridor->leftWidth, 0.5);
    EXPECT_EQ(o.edges[0].corridor->rightWidth, 0.3);
    EXPECT_EQ(o.edges[0].corridor->corridorRefPoint, v::CorridorRefPoint::CONTOUR);
    // The second corridor has no reference point, and that must show as an unset optional, not as
    // a default, so that writing it back adds nothing.
    ASSERT_TRUE(o.edges[1].corridor.has_value());
    EXPECT_FALSE(o.edges[1].corridor->corridorRefPoint.has_value());
    // A field with a place in the record must not be left in extra as well. The value would then
    // exist twice, and a version that drops the field could still send it through the extra
    // members.
    EXPECT_FALSE(o.edges[0].extra.contains("corridor"));
    EXPECT_EQ(paths(v::fields_outside(o, V::V2_0)),
              (std::vector<std::string>{"edges[0].corridor", "edges[1].corridor"}));
    // An EXPECT failure above lets the test go on, so this ASSERT is needed before the first
    // element is used.
    ASSERT_FALSE(v::fields_outside(o, V::V2_0).empty());
    // The capability is a C string, so EXPECT_STREQ compares the characters; EXPECT_EQ would
    // compare two pointers.
    EXPECT_STREQ(v::fields_outside(o, V::V2_0)[0].rule->capability, "corridor");
    EXPECT_TRUE(v::fields_outside(o, V::V2_1).empty());

    const v::InstantActions maps =
        v::read_instant_actions(message_file("instantActions/maps_2_1.json"), version);
    ASSERT_EQ(maps.actions.size(), 3u);
    for (const v::Action& a : maps.actions) {
      const v::ActionRule* rule = v::action_rule(a.actionType);
      // action_rule returns null for an action type it has no rule for, so callers must check
      // before they dereference. The three actions in this file must each have a rule that defines
      // them for 2.1 and not for 2.0, while startPause, below, has none.
      ASSERT_NE(rule, nullptr) << a.actionType;
      EXPECT_FALSE(v::defines(V::V2_0, *rule));
      EXPECT_TRUE(v::defines(V::V2_1, *rule));
    }
    EXPECT_EQ(v::action_rule("startPause"), nullptr);

    // The helper has no argument for maps, so they are carried in behind the errors list. Only the
    // first error has a hint and only the first map a description, which makes the paths and the
    // unset fields below predictable.
    const v::State s = v::read_state(
        state("errors",
              R"([{"errorType":"t","errorLevel":"WARNING","errorHint":"h"},)"
              R"({"errorType":"u","errorLevel":"FATAL"}],)"
              R"("maps":[{"mapId":"m","mapVersion":"1","mapStatus":"ENABLED","mapDescription":"d"},)"
              R"({"mapId":"m","mapVersion":"2","mapStatus":"DISABLED"}])"),
        version);
    ASSERT_EQ(s.maps.size(), 2u);
    EXPECT_TRUE(s.hasMaps);
    EXPECT_EQ(s.maps[0].mapStatus, v::MapStatus::ENABLED);
    EXPECT_EQ(s.maps[0].mapDescription, "d");
    EXPECT_EQ(s.maps[1].mapVersion, "2");
    EXPECT_FALSE(s.maps[1].mapDescription.has_value());
    EXPECT_EQ(s.errors[0].errorHint, "h");
    EXPECT_FALSE(s.extra.contains("maps"));
    // The list of maps is reported once as a whole, while a hint is reported for the error that
    // has it. errors[1] has no hint and must not appear.
    EXPECT_EQ(paths(v::fields_outside(s, V::V2_0)),
              (std::vector<std::string>{"maps", "errors[0].errorHint"}));
    EXPECT_TRUE(v::fields_outside(s, V::V2_1).empty());
  }
  const v::Factsheet f = v::read_factsheet(msg(
      R"("typeSpecification":{},"physicalParameters":{},"protocolLimits":{},"protocolFeatures":{},)"
      R"("agvGeometry":{},"loadSpecification":{},"localizationParameters":{},"vehicleConfig":{"versions":[]})"));
  // The factsheet differs in both directions: vehicleConfig is unknown to 2.0, and
  // localizationParameters is outside 2.1. So neither version's set of fields contains the
  // other's, and a newer version can't be assumed to take all that an older one did.
  EXPECT_EQ(paths(v::fields_outside(f, V::V2_0)), std::vector<std::string>{"vehicleConfig"});
  EXPECT_EQ(paths(v::fields_outside(f, V::V2_1)), std::vector<std::string>{"localizationParameters"});
}

// write(x, version) carries the version and leaves out what it does not define;
// write(x) keeps the record as it is.
TEST(Vda5050Versions, WriterShapesForItsVersion) {
  using V = v::ProtocolVersion;
  v::State s;
  s.batteryState.batteryHealth = 87.5;
  // The braces end at the error level, so the hint is assigned separately on the next line.
  s.errors.push_back({"orderError", {}, std::nullopt, v::ErrorLevel::WARNING});
  s.errors[0].errorHint = "h";
  s.maps.push_back({"m", "1", v::MapStatus::ENABLED, std::nullopt});
  // Without a version argument nothing is shaped: the text keeps the record's default version
  // 2.0.0 while still holding a fractional health and a maps list. Shaping a message for its
  // receiver is up to the caller, who has to pass the version.
  const Json as_record = Json::parse(v::write(s));
  const Json for_2_0 = Json::parse(v::write(s, V::V2_0));
  const Json for_2_1 = Json::parse(v::write(s, V::V2_1));
  EXPECT_EQ(as_record["version"], "2.0.0");
  EXPECT_EQ(as_record["batteryState"]["batteryHealth"], 87.5);
  EXPECT_EQ(as_record["maps"].size(), 1u);
  EXPECT_EQ(for_2_0["version"], "2.0.0");
  EXPECT_FALSE(for_2_0.contains("maps"));
  EXPECT_FALSE(for_2_0["errors"][0].contains("errorHint"));
  EXPECT_TRUE(for_2_0["batteryState"]["batteryHealth"].is_number_integer());
  // Version 2.0 takes only whole percentages, so 87.5 is rounded to 88 and not cut to 87. The type
  // is checked separately above because JSON comparison treats 88 and 88.0 as equal.
  EXPECT_EQ(for_2_0["batteryState"]["batteryHealth"], 88);
  EXPECT_EQ(for_2_1["version"], "2.1.0");
  EXPECT_EQ(for_2_1["errors"][0]["errorHint"], "h");
  EXPECT_EQ(for_2_1["batteryState"]["batteryHealth"], 87.5);
  const v::State back = v::read_state(v::write(s, V::V2_1), V::V2_1);
  ASSERT_EQ(back.maps.size(), 1u);
  EXPECT_EQ(back.maps[0].mapId, "m");
  EXPECT_EQ(back.batteryState.batteryHealth, 87.5);
  s.batteryState.batteryHealth = 90.0;
  // Both searches must stop at the same place, so the number right behind the key has to read 90
  // with a comma directly after it. A whole-number health is thus written without ".0" although
  // the field is a double, which keeps it an integer for a 2.0 reader.
  EXPECT_EQ(v::write(s).find("\"batteryHealth\":90,"), v::write(s).find("\"batteryHealth\":"));
  // An empty maps list: written for 2.1 when it was present, not for 2.0.
  s.maps.clear();
  // The maps were written earlier without this flag, since a list with entries speaks for itself.
  // It matters only once the list is empty, and it can't bring the member into a 2.0 message.
  s.hasMaps = true;
  EXPECT_EQ(Json::parse(v::write(s, V::V2_1))["maps"], Json::array());
  EXPECT_FALSE(Json::parse(v::write(s, V::V2_0)).contains("maps"));

  const std::string text = message_file("order/corridors_2_1.json");
  const v::Order o = v::read_order(text, V::V2_1);
  // Shaping for 2.1 must lose nothing from an order made for 2.1, the version string included. The
  // 2.0 text of the same order then drops the corridor and changes the version.
  EXPECT_EQ(Json::parse(v::write(o, V::V2_1)), Json::parse(text));
  const Json order_2_0 = Json::parse(v::write(o, V::V2_0));
  EXPECT_EQ(order_2_0["version"], "2.0.0");
  EXPECT_FALSE(order_2_0["edges"][0].contains("corridor"));

  v::Factsheet f;
  f.localizationParameters = Json::object();
  // The double braces make a JSON object with one member, "versions", that holds an empty array.
  // Both optional sections are set so that each version has one to keep and one to drop.
  f.vehicleConfig = Json{{"versions", Json::array()}};
  const Json sheet_2_0 = Json::parse(v::write(f, V::V2_0));
  const Json sheet_2_1 = Json::parse(v::write(f, V::V2_1));
  EXPECT_TRUE(sheet_2_0.contains("localizationParameters"));
  EXPECT_FALSE(sheet_2_0.contains("vehicleConfig"));
  EXPECT_FALSE(sheet_2_1.contains("localizationParameters"));
  EXPECT_TRUE(sheet_2_1.contains("vehicleConfig"));
  EXPECT_EQ(sheet_2_1["version"], "2.1.0");
  EXPECT_EQ(Json::parse(v::write(v::Connection{}, V::V2_1))["version"], "2.1.0");
  EXPECT_EQ(Json::parse(v::write(v::InstantActions{}, V::V2_1))["version"], "2.1.0");
}

// Two functions read version names with different strictness. A patch number such as 2.1.3 still
// tells minor_version_of that the rules are those of 2.1, but parse_protocol_version refuses it.
// "2.10.0" is there to catch a comparison that looks only at the first characters and takes it for
// 2.1.
TEST(Vda5050Versions, VersionNames) {
  using V = v::ProtocolVersion;
  struct Case {
    const char* text;
    std::optional<V> flag;   // parse_protocol_version
    std::optional<V> minor;  // minor_version_of
  };
  const std::vector<Case> cases = {
      {"2.0", V::V2_0, V::V2_0},
      {"2.1", V::V2_1, V::V2_1},
      {"2.0.0", V::V2_0, V::V2_0},
      {"2.1.0", V::V2_1, V::V2_1},
      {"2.1.3", std::nullopt, V::V2_1},
      {"2.10.0", std::nullopt, std::nullopt},
      {"2.2.0", std::nullopt, std::nullopt},
      {"3.0", V::V3_0, V::V3_0},
      {"3.0.0", V::V3_0, V::V3_0},
      {"3.1.0", std::nullopt, std::nullopt},
      {"4.0", std::nullopt, std::nullopt},
      {"", std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    // Set beforehand to V2_1, so the cases that expect V2_0 or V3_0 show that the function really
    // stores its result. The value is looked at only after a success; what a failed call leaves in
    // it is not fixed here.
    V parsed = V::V2_1;
    const bool ok = v::parse_protocol_version(c.text, parsed);
    EXPECT_EQ(ok, c.flag.has_value());
    if (c.flag) {
      EXPECT_EQ(parsed, *c.flag);
    }
    EXPECT_EQ(v::minor_version_of(c.text), c.minor);
  }
}

// A number that is not finite has no JSON form: write refuses the message and names
// where it is, whichever way the message is written.
TEST(Vda5050Writer, RefusesNumbersThatAreNotFinite) {
  // Left alone, the JSON library would dump such numbers as null, and the receiver would see a
  // wrong type without a hint of the cause. The writer has to stop them before that.
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  using V = v::ProtocolVersion;
  struct Case {
    const char* name;
    // Writes the case's message, shaped for the given version or as the record is when none is
    // given. Hiding the message type behind one function lets states, orders, actions and
    // factsheets share a table.
    std::function<std::string(std::optional<V>)> write;
    std::string path;
  };
  const auto state_with = [](std::function<void(v::State&)> change) {
    // Takes change by value, because the parameter of state_with is gone by the time the returned
    // function is called. Each call builds a new state, so the runs for different versions don't
    // affect one another.
    return [change](std::optional<V> version) {
      v::State s;
      change(s);
      return version ? v::write(s, *version) : v::write(s);
    };
  };
  const std::vector<Case> cases = {
      {"agvPosition.x NaN",
       state_with([&](v::State& s) { s.agvPosition = v::AgvPosition{nan, 0, 0, "m", {}, false, {}, {}}; }),
       "agvPosition.x"},
      {"batteryCharge infinity", state_with([&](v::State& s) { s.batteryState.batteryCharge = inf; }),
       "batteryState.batteryCharge"},
      {"batteryHealth -infinity", state_with([&](v::State& s) { s.batteryState.batteryHealth = -inf; }),
       "batteryState.batteryHealth"},
      {"velocity NaN", state_with([&](v::State& s) {
         s.velocity = v::Velocity{0.5, std::nullopt, nan};
       }),
       "velocity.omega"},
      {"node state position", state_with([&](v::State& s) {
         s.nodeStates.push_back(
             {"n", 0, std::nullopt, v::NodePosition{0, inf, {}, {}, {}, "m", {}, {}}, true});
       }),
       "nodeStates[0].nodePosition.y"},
      {"a load's weight", state_with([&](v::State& s) {
         // Loads are held as plain JSON and not as records, so finding this number means walking
         // through the JSON value. The same is true of extra members, action parameters and
         // factsheet sections.
         s.loads = Json::array({Json{{"weight", nan}}});
       }),
       "loads[0].weight"},
      {"an extra member", state_with([&](v::State& s) {
         // Extra members are written at the top level of the message, so the path starts with the
         // member's own name and makes no mention of extra.
         s.extra["vendor"] = Json::array({1.0, inf});
       }),
       "vendor[1]"},
      {"edge maxSpeed",
       [&](std::optional<V> version) {
         // Begins with an order that was read successfully, so the speed set on the next line is
         // the only thing write can object to.
         v::Order o = v::read_order(order(kTwoNodes, "[" + edge("A", "B", 1) + "]"));
         o.edges[0].maxSpeed = nan;
         return version ? v::write(o, *version) : v::write(o);
       },
       "edges[0].maxSpeed"},
      {"action parameter",
       [&](std::optional<V> version) {
         v::InstantActions m;
         v::Action a;
         a.actionId = "a";
         a.actionType = "t";
         // One parameter with the key "x". The flag for a present list stays unset, yet the value
         // must be found, since a list with entries is written whether or not the flag is set.
         a.actionParameters = {{"x", inf}};
         m.actions.push_back(a);
         return version ? v::write(m, *version) : v::write(m);
       },
       "actions[0].actionParameters[0].value"},
      {"factsheet section",
       [&](std::optional<V> version) {
         v::Factsheet f;
         f.physicalParameters = Json{{"speedMax", nan}};
         return version ? v::write(f, *version) : v::write(f);
       },
       "physicalParameters.speedMax"},
  };
  for (const auto& c : cases) {
    // Ten cases in three shapes give 30 attempts. A state written as it is and one shaped for a
    // version must refuse alike, and the 2.0 shape matters for the infinite health in particular,
    // because that version rounds the health to an integer and the check must still catch it.
    for (const auto& version : std::vector<std::optional<V>>{std::nullopt, V::V2_0, V::V2_1}) {
      SCOPED_TRACE(std::string(c.name) + (version ? std::string(" for ") + v::version_string(*version) : ""));
      try {
        const std::string text = c.write(version);
        ADD_FAILURE() << "written: " << text;
      } catch (const v::WriteError& e) {
        EXPECT_EQ(e.path(), c.path);
        // Only the path and the reason have to occur somewhere in the message, so the writer is
        // free to put other words around them. The exact path is compared separately on the line
        // above.
        EXPECT_NE(std::string(e.what()).find(c.path + ": not a finite number"), std::string::npos)
            << e.what();
      }
    }
  }
}

}  // namespace
