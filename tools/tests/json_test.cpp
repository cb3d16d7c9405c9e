// The JSON bridge: where a syntax error is reported, which path a malformed order
// names, what a VDA 5050 style order reads as, and the shape missions are written in.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "mission_adapters/json.hpp"
#include "mission_adapters/vda5050_adapter.hpp"

namespace {

using mission_adapters::JsonSyntaxError;
using mission_adapters::OrderFormatError;
using mission_adapters::parse_order;

struct SyntaxCase {
  const char* name;
  std::string text;
  std::size_t line;
  std::size_t column;
  const char* reason;  // part of the message after the position
};

// Feeds malformed texts to parse_order and checks the position twice: through line() and column(),
// and as printed in the message. An exception of another type is not caught here, so it fails the
// test and the cases after it do not run.
TEST(JsonSyntaxError, ReportsLineAndColumnOfTheOffendingCharacter) {
  const std::vector<SyntaxCase> cases = {
      {"empty text", "", 1, 1, "unexpected end of input"},
      {"unclosed object", "{", 1, 2, "unexpected end of input"},
      {"bad literal", "[tru]", 1, 5, "invalid literal"},
      {"third line", "{\n  \"a\": 1,\n  \"b\" 2}", 3, 7, "expected ':'"},
      {"error at the start of a line", "{\"a\":\n\n}", 3, 1, "unexpected '}'"},
      {"raw newline inside a string", "{\"a\": \"x\ny\"}", 1, 9, "control character"},
      {"columns count characters, not bytes", "{\"k\": \"\xC3\xA9\", ]", 1, 12, "unexpected ']'"},
      {"number too large for a double", "[1,\n 1e500]", 2, 6, "number overflow"},
      {"trailing garbage", "{}x", 1, 3, "expected end of input"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    try {
      parse_order(c.text);
      // Reached only when parse_order accepts the text. It records a failure without leaving the
      // loop, so the remaining cases still run.
      ADD_FAILURE() << "no error";
    } catch (const JsonSyntaxError& e) {
      EXPECT_EQ(e.line(), c.line);
      EXPECT_EQ(e.column(), c.column);
      const std::string message = e.what();
      const std::string where =
          "line " + std::to_string(c.line) + ", column " + std::to_string(c.column) + ": ";
      // rfind with start position 0 can only match at the beginning, which makes this a
      // starts-with check.
      EXPECT_EQ(message.rfind("malformed JSON at " + where, 0), 0u) << message;
      // Only a substring is compared, so the wording around the reason may differ.
      EXPECT_NE(message.find(c.reason), std::string::npos) << message;
      // The JSON library opens its own messages with this tag; it must not show through in the
      // bridge's message.
      EXPECT_EQ(message.find("[json.exception"), std::string::npos) << message;
    }
  }
}

// One well-formed JSON text that is not a valid order, with the complete message expected for it.
// The part before the first ": " doubles as the expected path.
struct FormatCase {
  const char* name;
  std::string text;
  const char* message;  // path and problem
};

TEST(OrderFormatError, NamesThePathOfTheFirstBadValue) {
  // A valid order with one replaced value; the rest of the document stays well-formed.
  const auto order = [](const std::string& id, const std::string& nodes, const std::string& edges) {
    // id is a fragment that brings its own trailing comma, so passing "" leaves the key out and
    // still gives valid JSON: {"nodes": [], "edges": []}.
    return "{" + id + "\"nodes\": " + nodes + ", \"edges\": " + edges + "}";
  };
  const std::string id = "\"orderId\": \"o\", ";
  // Valid nodes to put ahead of the bad one, so that the path has to carry a real index such as
  // nodes[1] or nodes[2] rather than 0.
  const std::string n0 = R"({"sequenceId": 0, "nodeId": "N0"})";
  const std::string n1 = R"({"sequenceId": 2, "nodeId": "N1"})";
  // An absent required key reads "missing, expected ...", a present value of the wrong kind just
  // "expected ...". A null counts as present, so "actions": null is refused although leaving
  // actions out is allowed. The two range cases lie one step outside 32 bits: 2147483648 and
  // -2147483649.
  const std::vector<FormatCase> cases = {
      {"document is not an object", "[]", "(root): expected an object"},
      {"orderId missing", order("", "[]", "[]"), "orderId: missing, expected a string"},
      {"orderId a number", order("\"orderId\": 7, ", "[]", "[]"), "orderId: expected a string"},
      {"nodes missing", R"({"orderId": "o", "edges": []})", "nodes: missing, expected an array"},
      {"edges missing", R"({"orderId": "o", "nodes": []})", "edges: missing, expected an array"},
      {"nodes an object", order(id, "{}", "[]"), "nodes: expected an array"},
      {"node not an object", order(id, "[" + n0 + ", 5]", "[]"), "nodes[1]: expected an object"},
      {"nodeId missing", order(id, "[" + n0 + R"(, {"sequenceId": 2}])", "[]"),
       "nodes[1].nodeId: missing, expected a string"},
      {"sequenceId a string", order(id, R"([{"sequenceId": "0", "nodeId": "N0"}])", "[]"),
       "nodes[0].sequenceId: expected a 32-bit integer"},
      {"sequenceId a fraction", order(id, R"([{"sequenceId": 1.5, "nodeId": "N0"}])", "[]"),
       "nodes[0].sequenceId: expected a 32-bit integer"},
      {"actionId above the range",
       order(
           id,
           "[" + n0 + ", " + n1 +
               R"(, {"sequenceId": 4, "nodeId": "N2", "actions": [{"actionId": 2147483648, "actionType": "BEEP"}]}])",
           "[]"),
       "nodes[2].actions[0].actionId: expected a 32-bit integer"},
      {"actionId below the range",
       order(
           id,
           R"([{"sequenceId": 0, "nodeId": "N0", "actions": [{"actionId": -2147483649, "actionType": "A"}]}])",
           "[]"),
       "nodes[0].actions[0].actionId: expected a 32-bit integer"},
      {"actionId a boolean",
       order(id, R"([{"sequenceId": 0, "nodeId": "N0", "actions": [{"actionId": true, "actionType": "A"}]}])",
             "[]"),
       "nodes[0].actions[0].actionId: expected a 32-bit integer"},
      {"actionType missing",
       order(
           id,
           R"([{"sequenceId": 0, "nodeId": "N0", "actions": [{"actionId": 1, "actionType": "A"}, {"actionId": 2}]}])",
           "[]"),
       "nodes[0].actions[1].actionType: missing, expected a string"},
      {"edgeId missing", order(id, "[" + n0 + ", " + n1 + "]", R"([{"sequenceId": 1}])"),
       "edges[0].edgeId: missing, expected a string"},
      {"edge actions null",
       order(id, "[" + n0 + ", " + n1 + "]", R"([{"sequenceId": 1, "edgeId": "E0", "actions": null}])"),
       "edges[0].actions: expected an array"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    try {
      parse_order(c.text);
      ADD_FAILURE() << "no error";
    } catch (const OrderFormatError& e) {
      // Compared whole, unlike the syntax errors, so any change of wording in the bridge has to be
      // repeated in the table.
      EXPECT_EQ(std::string(e.what()), c.message);
      const std::string message = c.message;
      // For "nodes[1].nodeId: missing, expected a string" the cut leaves "nodes[1].nodeId"; for a
      // bad document it leaves "(root)".
      EXPECT_EQ(e.path(), message.substr(0, message.find(": ")));
    }
  }
}

// Extra fields appear at several levels (order, node, action, edge) and must not disturb the known
// ones. The two actionIds are the exact 32-bit limits, the accepted neighbours of the values
// refused in the format cases.
TEST(OrderFromJson, ReadsAVda5050OrderIgnoringUnknownFields) {
  const std::string text = R"({
    "headerId": 3, "version": "2.0.0", "orderId": "order-7", "orderUpdateId": 0,
    "nodes": [
      {"nodeId": "N0", "sequenceId": 0, "released": true, "actions": []},
      {"nodeId": "N1", "sequenceId": 2, "released": true,
       "nodePosition": {"x": 1.0, "y": 2.0, "mapId": "hall"},
       "actions": [{"actionId": 2147483647, "actionType": "pick", "blockingType": "HARD",
                    "actionParameters": [{"key": "height", "value": 0.5}]},
                   {"actionId": -2147483648, "actionType": "beep"}]}
    ],
    "edges": [{"edgeId": "E0", "sequenceId": 1, "startNodeId": "N0", "endNodeId": "N1", "released": true}]
  })";
  const auto order = parse_order(text);
  EXPECT_EQ(order.orderId, "order-7");
  // ASSERT rather than EXPECT, because the indexing below would run out of bounds on a shorter
  // vector.
  ASSERT_EQ(order.nodes.size(), 2u);
  EXPECT_EQ(order.nodes[0].nodeId, "N0");
  EXPECT_TRUE(order.nodes[0].actions.empty());
  EXPECT_EQ(order.nodes[1].sequenceId, 2);
  ASSERT_EQ(order.nodes[1].actions.size(), 2u);
  EXPECT_EQ(order.nodes[1].actions[0].actionId, 2147483647);
  EXPECT_EQ(order.nodes[1].actions[0].actionType, "pick");
  // Written as a subtraction because 2147483648 does not fit a 32-bit int, so the literal
  // -2147483648 would have a wider type or draw a warning.
  EXPECT_EQ(order.nodes[1].actions[1].actionId, -2147483647 - 1);
  ASSERT_EQ(order.edges.size(), 1u);
  EXPECT_EQ(order.edges[0].edgeId, "E0");
  EXPECT_EQ(order.edges[0].sequenceId, 1);
  EXPECT_TRUE(order.edges[0].actions.empty());  // absent actions read as none
}

// Converts a three-node order and checks the written result, then a mission built by hand. The
// edge action at sequenceId 1 and the node action at 4 must come out in one list, ordered by
// sequenceId and tagged with their source.
TEST(MissionsToJson, WritesEveryFieldInRecordOrder) {
  robot_protocol_msgs::Order order{"o",
                                   {{0, "N0", {}}, {2, "N1", {}}, {4, "N2", {{88, "DROP"}}}},
                                   {{1, "E0", {{99, "LIFT"}}}, {3, "E1", {}}}};
  const auto missions = mission_adapters::VDA5050Adapter{}.convert(order);
  const auto written = mission_adapters::missions_to_json(missions);
  ASSERT_TRUE(written.is_array());
  ASSERT_EQ(written.size(), 1u);
  const auto& m = written[0];
  EXPECT_EQ(m["type"], "ORDER_SEGMENT");
  EXPECT_EQ(m["sequenceId"], 0);
  // Comparing the dumped text also pins the key order: sorted keys would put orientation before
  // position and fail.
  EXPECT_EQ(
      m["goal"].dump(),
      R"({"frame_id":"map","position":{"x":0.0,"y":0.0,"z":0.0},"orientation":{"x":0.0,"y":0.0,"z":0.0,"w":1.0}})");
  EXPECT_EQ(m["nodes"][2].dump(),
            R"({"sequenceId":4,"nodeId":"N2","actions":[{"actionId":88,"actionType":"DROP"}]})");
  // An edge without actions still writes an empty array, so the key is present either way.
  EXPECT_EQ(m["edges"][1].dump(), R"({"sequenceId":3,"edgeId":"E1","actions":[]})");
  EXPECT_EQ(m["actions"].dump(), R"([{"sequenceId":1,"source":"EDGE","actionId":99,"actionType":"LIFT"},)"
                                 R"({"sequenceId":4,"source":"NODE","actionId":88,"actionType":"DROP"}])");

  // Apart from the one coordinate this mission keeps its defaults, which must read as SIMPLE_GOAL
  // with an empty node list.
  mission_adapters::Mission goal;
  goal.goal.pose.position.x = 1.5;
  const auto g = mission_adapters::mission_to_json(goal);
  EXPECT_EQ(g["type"], "SIMPLE_GOAL");
  EXPECT_EQ(g["goal"]["position"]["x"], 1.5);
  EXPECT_TRUE(g["nodes"].empty());
  // No missions must still give an array; a JSON value that was never filled would be null.
  EXPECT_TRUE(mission_adapters::missions_to_json({}).is_array());
}

}  // namespace
