// mission-plan: prints the missions that VDA5050Adapter cuts a JSON order into, as a
// table, as JSON or as a Graphviz graph. Errors go to stderr and leave stdout empty.
// Reads the project's reduced order and VDA 5050 orders (2.0, 2.1, 3.0) as the standard
// writes them, each under the version its header names or --protocol; of the latter
// only the released base is cut, the horizon is listed apart.

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <limits>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "mission_adapters/json.hpp"
#include "mission_adapters/vda5050/codec.hpp"
#include "mission_adapters/vda5050_adapter.hpp"

namespace {

using mission_adapters::MissionList;
using robot_protocol_msgs::Order;

// Printed to standard output with status 0 for --help, and by usage_error to standard error with
// status 2. Its option list and exit codes must be kept in step with the argument loop and the
// returns in main.
constexpr const char* kUsage =
    "usage: mission-plan [--json | --dot] [--protocol 2.0|2.1|3.0] ORDER\n"
    "       mission-plan --help\n"
    "\n"
    "Reads one transport order as JSON from the file ORDER, or from standard input\n"
    "when ORDER is -, and prints the missions that VDA5050Adapter cuts it into.\n"
    "\n"
    "An order with the VDA 5050 header (headerId, timestamp, version, manufacturer,\n"
    "serialNumber) is read as a VDA 5050 order of the version its header names (2.0.x,\n"
    "2.1.x or 3.0.x; 3.0 under its own member names, edges without node ids), string\n"
    "actionIds and all, and checked as the standard says (edge i joins node i and\n"
    "node i+1 by nodeId, ...); only its released base is cut into missions, the\n"
    "horizon is listed apart.\n"
    "Without that header the reduced form is read: integer actionIds, no released.\n"
    "\n"
    "  (no option)  a table: each mission's nodes, edges and sorted actions\n"
    "  --json       the missions as JSON, each node with the order's nodePosition\n"
    "  --dot        a Graphviz graph of the path with its cut points and missions\n"
    "  --protocol V read a VDA 5050 order as version V (2.0, 2.1 or 3.0) whatever its\n"
    "               header says (a header of another major version is then an error)\n"
    "  -h, --help   print this text and exit\n"
    "\n"
    "Warnings about the order go to standard error.\n"
    "Exit status: 0 done, 1 unreadable input or not an order, 2 bad usage.\n";

enum class Format { kTable, kJson, kDot };

namespace vda = mission_adapters::vda5050;

struct Options {
  Format format = Format::kTable;
  std::string input;                             // a path, or "-" for standard input
  std::optional<vda::ProtocolVersion> protocol;  // --protocol; else the header's
};

// The largest size_t value marks an edge without an owner, because 0 is already the index of the
// first mission.
constexpr std::size_t kNoMission = static_cast<std::size_t>(-1);

// What is planned: the reduced order (for a VDA 5050 order, its base, each string
// actionId standing in as its index in action_ids) and the horizon it leaves out.
struct Plan {
  Order order;
  bool full = false;  // read as a VDA 5050 order
  std::vector<std::string> action_ids;
  std::vector<std::string> horizon_nodes;
  std::vector<std::string> horizon_edges;
  // Runs parallel to order.nodes for a VDA 5050 order and is empty for a reduced one, so a reader
  // has to check the size before indexing.
  std::vector<nlohmann::json> positions;  // per base node: its nodePosition as written, or null
  vda::ProtocolVersion protocol = vda::ProtocolVersion::V2_0;  // what a full order was read as

  // For a VDA 5050 order the id must be one that plan_of issued, since it is used as an index
  // without a range check. For a reduced order it is just the number in decimal.
  std::string action_name(std::int32_t id) const {
    return full ? action_ids[static_cast<std::size_t>(id)] : std::to_string(id);
  }
};

bool has_vda5050_header(const nlohmann::json& document) {
  if (!document.is_object()) return false;
  // One header member is enough. An order that has lost some of its header therefore still goes to
  // the VDA 5050 reader instead of being taken for the reduced form.
  for (const char* key : {"headerId", "timestamp", "version", "manufacturer", "serialNumber"})
    if (document.contains(key)) return true;
  return false;
}

// The base of a checked VDA 5050 order as a reduced order. Throws vda::MessageError
// for a sequenceId beyond the reduced records' 32-bit signed range.
Plan plan_of(const vda::Order& full, vda::ProtocolVersion protocol) {
  Plan plan;
  plan.full = true;
  plan.protocol = protocol;
  plan.order.orderId = full.orderId;
  // The path argument goes into the error, so an id of 2147483648 on the fourth node is reported
  // against nodes[3].sequenceId. Horizon elements are skipped before this is called, so their ids
  // are not limited here.
  const auto sequence = [](std::uint32_t id, const std::string& path) {
    if (id > static_cast<std::uint32_t>(std::numeric_limits<std::int32_t>::max()))
      throw vda::MessageError(path + ".sequenceId", "above 2147483647, more than mission-plan handles");
    return static_cast<std::int32_t>(id);
  };
  const auto actions = [&](const std::vector<vda::Action>& in) {
    std::vector<robot_protocol_msgs::Action> out;
    for (const auto& a : in) {
      out.push_back({static_cast<std::int32_t>(plan.action_ids.size()), a.actionType});
      plan.action_ids.push_back(a.actionId);
    }
    return out;
  };
  // The base is the leading run of released nodes. Being a prefix, it lets node i of the full
  // order stay node i of the reduced one, which the edge rule and the positions list depend on.
  std::size_t base = 0;
  while (base < full.nodes.size() && full.nodes[base].released) ++base;
  // Serialising the order again gives each nodePosition as ready JSON under the member names of
  // the chosen protocol, so no field has to be copied by hand.
  const nlohmann::json written = vda::to_json(full, protocol);
  for (std::size_t i = 0; i < full.nodes.size(); ++i) {
    const auto& n = full.nodes[i];
    if (i >= base) {
      plan.horizon_nodes.push_back(n.nodeId);
      continue;
    }
    plan.order.nodes.push_back(
        {sequence(n.sequenceId, "nodes[" + std::to_string(i) + "]"), n.nodeId, actions(n.actions)});
    const nlohmann::json& node = written.at("nodes").at(i);
    // A null is pushed for a node without a position, which keeps the list aligned with the base
    // nodes.
    plan.positions.push_back(node.contains("nodePosition") ? node.at("nodePosition") : nlohmann::json());
  }
  for (std::size_t j = 0; j < full.edges.size(); ++j) {
    const auto& e = full.edges[j];
    // Edges are sorted by their own released flag, not by the node count found above.
    if (!e.released) {
      plan.horizon_edges.push_back(e.edgeId);
      continue;
    }
    plan.order.edges.push_back(
        {sequence(e.sequenceId, "edges[" + std::to_string(j) + "]"), e.edgeId, actions(e.actions)});
  }
  return plan;
}

// Where the missions sit on the order's path. Consecutive missions share their
// boundary node and a mission's edges start at its first node's index, so both
// follow from the missions' sizes alone.
struct Layout {
  std::vector<std::size_t> first_node;  // per mission
  std::vector<std::size_t> edge_owner;  // per order edge: mission index or kNoMission
};

Layout layout_of(const Order& order, const MissionList& missions) {
  Layout layout;
  layout.edge_owner.assign(order.edges.size(), kNoMission);
  std::size_t start = 0;
  for (std::size_t m = 0; m < missions.size(); ++m) {
    // Worked example: two missions of three nodes each on a path of five nodes. The first starts
    // at node 0 and owns edges 0 and 1; start then grows by 2, so the second starts at node 2 and
    // owns edges 2 and 3.
    layout.first_node.push_back(start);
    for (std::size_t j = 0; j < missions[m]->edges.size(); ++j) layout.edge_owner[start + j] = m;
    // One less than the node count, because the last node of this mission is also the first of the
    // next. A mission of a single node leaves start where it is. The subtraction is unsigned, so a
    // mission must hold at least one node.
    start += missions[m]->nodes.size() - 1;
  }
  return layout;
}

// Every count but 1 takes the s, so zero reads "0 nodes".
std::string plural(std::size_t n, const char* word) {
  return std::to_string(n) + " " + word + (n == 1 ? "" : "s");
}

void warn_about(const Order& order, const Layout& layout) {
  const std::size_t n = order.nodes.size();
  // The zero case is split off because n - 1 would wrap around for an unsigned zero.
  const std::size_t expected = n == 0 ? 0 : n - 1;
  const std::size_t e = order.edges.size();
  // For example, three nodes with a single edge give "3 nodes need 2 edges" and "too few". This is
  // a warning, and the missions are still printed.
  if (e != expected) {
    std::cerr << "mission-plan: warning: " << plural(n, "node") << (n == 1 ? " needs " : " need ")
              << plural(expected, "edge") << " (edge i joins node i and node i+1), but the order has " << e
              << " (" << (e < expected ? "too few" : "surplus") << ")\n";
  }
  // Gathered separately from the count check, since this looks at what the missions actually took.
  // The index is printed beside the id so that the edge can be found in the order.
  std::string orphans;
  for (std::size_t j = 0; j < e; ++j) {
    if (layout.edge_owner[j] != kNoMission) continue;
    orphans += (orphans.empty() ? "" : ", ") + order.edges[j].edgeId + " (edges[" + std::to_string(j) + "])";
  }
  if (!orphans.empty()) std::cerr << "mission-plan: warning: no mission got edges " << orphans << "\n";
}

// Columns padded to their widest cell; numeric columns align right.
std::string render_rows(const std::vector<std::vector<std::string>>& rows, const std::vector<bool>& right) {
  // The size of right sets the number of columns, so no row may have more cells than it has flags.
  std::vector<std::size_t> width(right.size(), 0);
  for (const auto& row : rows)
    for (std::size_t c = 0; c < row.size(); ++c) width[c] = std::max(width[c], row[c].size());
  std::string out;
  for (const auto& row : rows) {
    std::string line = "   ";
    for (std::size_t c = 0; c < row.size(); ++c) {
      const std::string pad(width[c] - row[c].size(), ' ');
      // A left-aligned last cell is padded too, which leaves blanks at the end of shorter lines;
      // the loop below strips them.
      line += "  " + (right[c] ? pad + row[c] : row[c] + pad);
    }
    while (!line.empty() && line.back() == ' ') line.pop_back();
    out += line + "\n";
  }
  return out;
}

// "node N3" or "edge E1": the element of the mission that the action was gathered from.
std::string origin_of(const mission_adapters::Mission& mission, const mission_adapters::Action& action) {
  // A mission ends at the node where the path was cut, so its node actions are attributed to its
  // last node.
  if (action.source == mission_adapters::ActionSource::NODE) return "node " + mission.nodes.back().nodeId;
  for (const auto& edge : mission.edges) {
    // The sequenceId narrows the search to the right edge before id and type are compared, because
    // integer ids in a reduced order may repeat on different edges. If nothing matches, the result
    // is the bare word "edge".
    if (edge.sequenceId != action.sequenceId) continue;
    for (const auto& a : edge.actions)
      if (a.actionId == action.actionId && a.actionType == action.actionType) return "edge " + edge.edgeId;
  }
  return "edge";
}

std::string render_table(const Plan& plan, const MissionList& missions) {
  const Order& order = plan.order;
  std::ostringstream out;
  std::string cuts;
  // Lists the nodes that carry actions, which are the cut points. The horizon has no part in this,
  // as order holds the base alone.
  for (const auto& node : order.nodes)
    if (!node.actions.empty()) cuts += (cuts.empty() ? "" : ", ") + node.nodeId;
  // Node and edge totals include the horizon while the mission count covers the base: three
  // released nodes and two unreleased ones are announced as 5 nodes.
  out << "Order " << order.orderId << ": " << plural(order.nodes.size() + plan.horizon_nodes.size(), "node")
      << ", " << plural(order.edges.size() + plan.horizon_edges.size(), "edge") << ", "
      << plural(missions.size(), "mission");
  if (!cuts.empty()) out << ", cut at " << cuts;
  out << "\n";
  for (std::size_t m = 0; m < missions.size(); ++m) {
    const auto& mission = *missions[m];
    out << "\nMission " << m + 1 << "\n  nodes ";
    for (std::size_t i = 0; i < mission.nodes.size(); ++i)
      out << (i ? " -> " : "") << mission.nodes[i].nodeId;
    out << "\n  edges ";
    for (std::size_t j = 0; j < mission.edges.size(); ++j) out << (j ? ", " : "") << mission.edges[j].edgeId;
    if (mission.edges.empty()) out << "none";
    out << "\n  actions";
    if (mission.actions.empty()) {
      out << " none\n";
      continue;
    }
    out << "\n";
    // The heading is an ordinary first row, so it takes part in the width calculation and lines up
    // with the data.
    std::vector<std::vector<std::string>> rows = {{"seq", "actionId", "actionType", "from"}};
    for (const auto& a : mission.actions) {
      rows.push_back(
          {std::to_string(a.sequenceId), plan.action_name(a.actionId), a.actionType, origin_of(mission, a)});
    }
    out << render_rows(rows, {true, !plan.full, false, false});  // string actionIds align left
  }
  if (!plan.horizon_nodes.empty()) {
    out << "\nhorizon: ";
    for (std::size_t i = 0; i < plan.horizon_nodes.size(); ++i)
      out << (i ? " -> " : "") << plan.horizon_nodes[i];
    out << " (not released)\n";
  }
  return out.str();
}

// Each "actionId" below `value` (integer stand-ins) replaced by its VDA 5050 string.
void name_actions(nlohmann::ordered_json& value, const Plan& plan) {
  if (value.is_object()) {
    for (auto it = value.begin(); it != value.end(); ++it) {
      // The integer test means that an actionId already turned into a string is left alone, so a
      // second pass changes nothing. Replacing the value in place keeps the member's position in
      // the object.
      if (it.key() == "actionId" && it.value().is_number_integer()) {
        it.value() = plan.action_name(it.value().get<std::int32_t>());
      } else {
        name_actions(it.value(), plan);
      }
    }
  } else if (value.is_array()) {
    for (auto& element : value) name_actions(element, plan);
  }
}

// The missions as the library writes them, without the members VDA5050Adapter leaves
// at their defaults (sequenceId, startPose, goal), each node with the order's
// nodePosition when it has one.
std::string render_json(const Plan& plan, const MissionList& missions, const Layout& layout) {
  // The ordered JSON type keeps members in insertion order; the plain one would sort them by name.
  nlohmann::ordered_json written = nlohmann::ordered_json::array();
  for (std::size_t m = 0; m < missions.size(); ++m) {
    nlohmann::ordered_json mission = mission_adapters::mission_to_json(*missions[m]);
    // Erasing by key does nothing if the member is absent.
    for (const char* unfilled : {"sequenceId", "startPose", "goal"}) mission.erase(unfilled);
    auto& nodes = mission["nodes"];
    for (std::size_t k = 0; k < nodes.size(); ++k) {
      // Turns a node's place in the mission into its place in the order: with a mission starting
      // at node 2, its second node (k = 1) is node 3. A shared boundary node is reached from both
      // missions and gets its position in each.
      const std::size_t at = layout.first_node[m] + k;
      // The size test also covers reduced orders, whose positions list is empty.
      if (at < plan.positions.size() && !plan.positions[at].is_null()) {
        // The node is rebuilt member by member because a new key in an ordered object goes to the
        // end, whereas nodePosition is wanted right after nodeId.
        nlohmann::ordered_json node;
        for (auto it = nodes[k].begin(); it != nodes[k].end(); ++it) {
          node[it.key()] = it.value();
          // The position is stored in the plain JSON type, so it crosses into the ordered one by
          // way of its text.
          if (it.key() == "nodeId")
            node["nodePosition"] = nlohmann::ordered_json::parse(plan.positions[at].dump());
        }
        nodes[k] = std::move(node);
      }
    }
    written.push_back(std::move(mission));
  }
  nlohmann::ordered_json document = {{"orderId", plan.order.orderId}, {"missions", std::move(written)}};
  // A reduced order gets none of these members, and its actionIds remain integers.
  if (plan.full) {
    document["protocol"] = vda::version_info(plan.protocol).name;
    // Must stay limited to VDA 5050 orders, where the integers are indices into action_ids.
    name_actions(document["missions"], plan);
    document["horizon"] = {{"nodes", plan.horizon_nodes}, {"edges", plan.horizon_edges}};
  }
  return document.dump(2) + "\n";
}

// A double-quoted DOT string.
std::string dot_quote(const std::string& text) {
  std::string out = "\"";
  for (const char c : text) {
    // Backslashes are escaped as well, so one inside an id shows as itself instead of starting a
    // DOT escape sequence.
    if (c == '"' || c == '\\') out += '\\';
    // A real line feed becomes the two characters that Graphviz reads as a line break, which is
    // why the labels in render_dot are built with plain "\n".
    if (c == '\n') {
      out += "\\n";
      continue;
    }
    out += c;
  }
  return out + "\"";
}

std::string render_dot(const Plan& plan, const MissionList& missions, const Layout& layout) {
  const Order& order = plan.order;
  static const char* const palette[] = {"#1f77b4", "#d62728", "#2ca02c", "#9467bd",
                                        "#ff7f0e", "#17becf", "#8c564b", "#e377c2"};
  // Colours repeat after eight missions, so the ninth (index 8) has the colour of the first. The
  // size comes from the array itself, and entries can be added freely.
  const auto colour = [&](std::size_t m) { return palette[m % (sizeof palette / sizeof *palette)]; };
  const std::size_t n = order.nodes.size();

  std::ostringstream out;
  out << "digraph order {\n  rankdir=LR;\n  labelloc=t;\n  label="
      << dot_quote("order " + order.orderId + ": " + plural(missions.size(), "mission") +
                   "; double border: cut point; [M k]: missions holding the node")
      << ";\n  node [shape=box, style=rounded];\n";
  for (std::size_t i = 0; i < n; ++i) {
    const auto& node = order.nodes[i];
    // The nodeId appears just in the label. The graph's own names are n0, n1 and so on by index,
    // so ids with odd characters or duplicates cannot break the graph or merge two nodes.
    std::string label = node.nodeId;
    for (const auto& a : node.actions) label += "\n" + plan.action_name(a.actionId) + " " + a.actionType;
    std::string held;
    for (std::size_t m = 0; m < missions.size(); ++m) {
      // The range is half open. With two missions of three nodes starting at 0 and 2, node 2 falls
      // in both and is marked [M1 M2].
      if (i >= layout.first_node[m] && i < layout.first_node[m] + missions[m]->nodes.size())
        held += (held.empty() ? "" : " ") + std::string("M") + std::to_string(m + 1);
    }
    if (!held.empty()) label += "\n[" + held + "]";
    out << "  n" << i << " [label=" << dot_quote(label);
    if (!node.actions.empty()) out << ", peripheries=2, style=\"rounded,filled\", fillcolor=lightyellow";
    out << "];\n";
  }
  for (std::size_t j = 0; j < order.edges.size(); ++j) {
    const auto& edge = order.edges[j];
    // Surplus edges have no end node on the path; they point into the void.
    std::string from = "n" + std::to_string(j);
    std::string to = "n" + std::to_string(j + 1);
    // With two nodes, edge 1 starts at the real n1 and ends at void1b, while edge 2 has neither
    // end and runs from void2a to void2b. The edge index in the name keeps the points of different
    // edges apart.
    if (j >= n) from = "void" + std::to_string(j) + "a";
    if (j + 1 >= n) to = "void" + std::to_string(j) + "b";
    // The prefix test picks the invented ends, which need a declaration of their own to be drawn
    // as points; the real nodes were declared above.
    for (const auto& end : {from, to})
      if (end.rfind("void", 0) == 0) out << "  " << end << " [shape=point, style=dashed];\n";
    std::string label = edge.edgeId;
    for (const auto& a : edge.actions) label += "\n" + plan.action_name(a.actionId) + " " + a.actionType;
    const std::size_t owner = layout.edge_owner[j];
    label += owner == kNoMission ? "\n(no mission)" : "\nM" + std::to_string(owner + 1);
    out << "  " << from << " -> " << to << " [label=" << dot_quote(label);
    if (owner == kNoMission) {
      out << ", style=dashed, color=gray50, fontcolor=gray50";
    } else {
      // The colour values begin with #, which DOT accepts only inside quotes.
      out << ", color=\"" << colour(owner) << "\", fontcolor=\"" << colour(owner) << "\", penwidth=2";
    }
    out << "];\n";
  }
  // The horizon, dashed, after the base's last node: reported, not driven.
  for (std::size_t k = 0; k < plan.horizon_nodes.size(); ++k) {
    out << "  h" << k << " [label=" << dot_quote(plan.horizon_nodes[k] + "\n(not released)")
        << ", style=\"rounded,dashed\", color=gray50, fontcolor=gray50];\n";
    // The first horizon node hangs on the last base node and the others on their predecessor:
    // three base nodes and two horizon nodes give n2 -> h0 -> h1.
    const std::string from = k == 0 ? "n" + std::to_string(n - 1) : "h" + std::to_string(k - 1);
    // Horizon edge k is the one leading into horizon node k, since the first of them leaves the
    // base's last node. If there are fewer edges than nodes, the label is empty.
    const std::string label = k < plan.horizon_edges.size() ? plan.horizon_edges[k] : "";
    out << "  " << from << " -> h" << k << " [label=" << dot_quote(label)
        << ", style=dashed, color=gray50, fontcolor=gray50];\n";
  }
  out << "}\n";
  return out.str();
}

// Reads all of `input` ("-": standard input) into text; on failure sets error.
bool read_input(const std::string& input, std::string& text, std::string& error) {
  const bool from_stdin = input == "-";
  // Binary mode hands the bytes over unchanged on platforms that would otherwise translate line
  // ends.
  std::FILE* file = from_stdin ? stdin : std::fopen(input.c_str(), "rb");
  if (file == nullptr) {
    error = "cannot open '" + input + "': " + std::strerror(errno);
    return false;
  }
  char buffer[65536];
  std::size_t count = 0;
  while ((count = std::fread(buffer, 1, sizeof buffer, file)) > 0) text.append(buffer, count);
  // fread returns 0 at the end of the file and on an error alike, so the stream's error flag has
  // to tell them apart.
  const bool failed = std::ferror(file) != 0;
  // Saved before fclose, which may overwrite errno and spoil the message.
  const int read_errno = errno;
  // Standard input was not opened here and is left open.
  if (!from_stdin) std::fclose(file);
  if (failed) {
    error = "cannot read '" + (from_stdin ? std::string("standard input") : input) +
            "': " + std::strerror(read_errno);
  }
  return !failed;
}

// The version a VDA 5050 order is read as: --protocol when given, else the one its
// header's version names. Throws vda::MessageError for a version mission-plan does not
// read (a missing or non-string version is left to the reader, which names it).
vda::ProtocolVersion protocol_of(const nlohmann::json& document,
                                 const std::optional<vda::ProtocolVersion>& chosen) {
  // The header is not consulted at all in this case; a conflict with it is left to the reader.
  if (chosen) return *chosen;
  const auto version = document.find("version");
  // The value serves just to let read_order run and report the member. The document must be an
  // object here, which has_vda5050_header has established.
  if (version == document.end() || !version->is_string()) return vda::ProtocolVersion::V2_0;
  const std::string text = version->get<std::string>();
  if (const auto v = vda::minor_version_of(text)) return *v;
  throw vda::MessageError("version",
                          "\"" + text +
                              "\" is not a version mission-plan reads (2.0.x, 2.1.x, 3.0.x); --protocol "
                              "reads it as one of those");
}

// Returns the exit status so that main can report and leave in one statement.
int usage_error(const std::string& problem) {
  std::cerr << "mission-plan: " << problem << "\n" << kUsage;
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  Options options;
  bool have_input = false;
  bool format_set = false;
  // Set by "--". From then on each argument counts as the ORDER, which makes a file named --json
  // reachable.
  bool options_done = false;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (!options_done && (arg == "-h" || arg == "--help")) {
      // Arguments are handled from left to right, so help wins over mistakes that follow it but
      // not over those before it.
      std::cout << kUsage;
      return 0;
    }
    if (!options_done && (arg == "--json" || arg == "--dot")) {
      const Format format = arg == "--json" ? Format::kJson : Format::kDot;
      // Repeating the same format is accepted; the two different ones together are refused.
      if (format_set && format != options.format) return usage_error("--json and --dot exclude each other");
      options.format = format;
      format_set = true;
    } else if (!options_done && arg == "--protocol") {
      if (i + 1 >= argc) return usage_error("--protocol expects 2.0, 2.1 or 3.0");
      vda::ProtocolVersion v{};
      // Takes the next argument whatever it looks like and moves the loop past it, so "--protocol
      // -h" complains about the version "-h" and prints no help as such.
      const std::string value = argv[++i];
      if (!vda::parse_protocol_version(value, v))
        return usage_error("--protocol expects 2.0, 2.1 or 3.0, not '" + value + "'");
      // As with the formats, the same version may be repeated and a different one is an error.
      if (options.protocol && *options.protocol != v) return usage_error("--protocol given twice");
      options.protocol = v;
    } else if (!options_done && arg == "--") {
      options_done = true;
    } else if (!options_done && arg.size() > 1 && arg[0] == '-') {
      // A lone "-" does not come here because of the length test; it falls through and becomes the
      // input name for standard input.
      return usage_error("unknown option '" + arg + "'");
    } else if (have_input) {
      return usage_error("only one ORDER may be given");
    } else {
      options.input = arg;
      have_input = true;
    }
  }
  if (!have_input) return usage_error("no ORDER given");

  std::string text;
  std::string error;
  if (!read_input(options.input, text, error)) {
    std::cerr << "mission-plan: " << error << "\n";
    return 1;
  }
  const std::string name = options.input == "-" ? "<stdin>" : options.input;
  Plan plan;
  try {
    // This parse serves to choose the reader, and both readers get the raw text again. Malformed
    // JSON yields a discarded value, which is not an object, so it passes to parse_order and is
    // reported from there.
    const auto document = nlohmann::json::parse(text, nullptr, /*allow_exceptions=*/false);
    if (has_vda5050_header(document)) {
      // Settled once, so that the order is read and its positions are written back under the same
      // version.
      const vda::ProtocolVersion protocol = protocol_of(document, options.protocol);
      plan = plan_of(vda::read_order(text, protocol), protocol);
    } else if (options.protocol && !document.is_discarded()) {
      // Malformed JSON is kept out of this branch, as a syntax error says more about it than a
      // missing header.
      std::cerr << "mission-plan: " << name
                << ": not a VDA 5050 order (no header): --protocol reads VDA 5050 orders only\n";
      return 1;
    } else {
      plan.order = mission_adapters::parse_order(text);
    }
  } catch (const mission_adapters::JsonSyntaxError& e) {
    std::cerr << "mission-plan: " << name << ": " << e.what() << "\n";
    return 1;
  } catch (const mission_adapters::OrderFormatError& e) {
    std::cerr << "mission-plan: " << name << ": " << e.what() << "\n";
    return 1;
  } catch (const vda::MessageError& e) {
    std::cerr << "mission-plan: " << name << ": " << e.what() << "\n";
    return 1;
  }

  const Order& order = plan.order;
  const MissionList missions = mission_adapters::VDA5050Adapter{}.convert(order);
  const Layout layout = layout_of(order, missions);
  // Runs for all three formats, on standard error, so the JSON or DOT text can be piped on
  // unmixed.
  warn_about(order, layout);

  // Each renderer returns its complete text before anything is written.
  switch (options.format) {
    case Format::kTable: std::cout << render_table(plan, missions); break;
    case Format::kJson: std::cout << render_json(plan, missions, layout); break;
    case Format::kDot: std::cout << render_dot(plan, missions, layout); break;
  }
  // Pushes out what is still buffered, so that a failed write, for instance on a full disk, shows
  // in the stream state tested next instead of passing as status 0.
  std::cout.flush();
  if (!std::cout) {
    std::cerr << "mission-plan: cannot write the output to standard output\n";
    return 1;
  }
  return 0;
}
