#pragma once
// Transport order records (a reduced VDA 5050 order): plain values with deep copies.
//
// Positional invariant relied on by the order adapter: edge i joins node i and
// node i + 1, so a well-formed order of n nodes holds n - 1 edges. Nothing here
// enforces it; orders that break it are still accepted downstream.

#include <cstdint>
#include <string>
#include <vector>

namespace robot_protocol_msgs {

struct Action {
  std::int32_t actionId = 0;
  std::string actionType;
};

struct Node {
  std::int32_t sequenceId = 0;
  std::string nodeId;
  std::vector<Action> actions;
};

// An edge names neither end node: its position in Order::edges does.
struct Edge {
  std::int32_t sequenceId = 0;
  std::string edgeId;
  std::vector<Action> actions;
};

struct Order {
  std::string orderId;
  std::vector<Node> nodes;
  std::vector<Edge> edges;
};

}  // namespace robot_protocol_msgs
