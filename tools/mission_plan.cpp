// mission-plan: prints the missions that VDA5050Adapter cuts a JSON order into, as a
// table, as JSON or as a Graphviz graph. Errors go to stderr and leave stdout empty.

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include "mission_adapters/json.hpp"
#include "mission_adapters/vda5050_adapter.hpp"

namespace {

using mission_adapters::MissionList;
using robot_protocol_msgs::Order;

constexpr const char* kUsage =
    "usage: mission-plan [--json | --dot] ORDER\n"
    "       mission-plan --help\n"
    "\n"
    "Reads one transport order as JSON from the file ORDER, or from standard input\n"
    "when ORDER is -, and prints the missions that VDA5050Adapter cuts it into.\n"
    "\n"
    "  (no option)  a table: each mission's nodes, edges and sorted actions\n"
    "  --json       the missions as JSON\n"
    "  --dot        a Graphviz graph of the path with its cut points and missions\n"
    "  -h, --help   print this text and exit\n"
    "\n"
    "Warnings about the order go to standard error.\n"
    "Exit status: 0 done, 1 unreadable input or not an order, 2 bad usage.\n";

enum class Format { kTable, kJson, kDot };

struct Options {
  Format format = Format::kTable;
  std::string input;  // a path, or "-" for standard input
};

constexpr std::size_t kNoMission = static_cast<std::size_t>(-1);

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
    layout.first_node.push_back(start);
    for (std::size_t j = 0; j < missions[m]->edges.size(); ++j) layout.edge_owner[start + j] = m;
    start += missions[m]->nodes.size() - 1;
  }
  return layout;
}

std::string plural(std::size_t n, const char* word) {
  return std::to_string(n) + " " + word + (n == 1 ? "" : "s");
}

void warn_about(const Order& order, const Layout& layout) {
  const std::size_t n = order.nodes.size();
  const std::size_t expected = n == 0 ? 0 : n - 1;
  const std::size_t e = order.edges.size();
  if (e != expected) {
    std::cerr << "mission-plan: warning: " << plural(n, "node") << (n == 1 ? " needs " : " need ")
              << plural(expected, "edge") << " (edge i joins node i and node i+1), but the order has " << e
              << " (" << (e < expected ? "too few" : "surplus") << ")\n";
  }
  std::string orphans;
  for (std::size_t j = 0; j < e; ++j) {
    if (layout.edge_owner[j] != kNoMission) continue;
    orphans += (orphans.empty() ? "" : ", ") + order.edges[j].edgeId + " (edges[" + std::to_string(j) + "])";
  }
  if (!orphans.empty()) std::cerr << "mission-plan: warning: no mission got edges " << orphans << "\n";
}

// Columns padded to their widest cell; numeric columns align right.
std::string render_rows(const std::vector<std::vector<std::string>>& rows, const std::vector<bool>& right) {
  std::vector<std::size_t> width(right.size(), 0);
  for (const auto& row : rows)
    for (std::size_t c = 0; c < row.size(); ++c) width[c] = std::max(width[c], row[c].size());
  std::string out;
  for (const auto& row : rows) {
    std::string line = "   ";
    for (std::size_t c = 0; c < row.size(); ++c) {
      const std::string pad(width[c] - row[c].size(), ' ');
      line += "  " + (right[c] ? pad + row[c] : row[c] + pad);
    }
    while (!line.empty() && line.back() == ' ') line.pop_back();
    out += line + "\n";
  }
  return out;
}

// "node N3" or "edge E1": the element of the mission that the action was gathered from.
std::string origin_of(const mission_adapters::Mission& mission, const mission_adapters::Action& action) {
  if (action.source == mission_adapters::ActionSource::NODE) return "node " + mission.nodes.back().nodeId;
  for (const auto& edge : mission.edges) {
    if (edge.sequenceId != action.sequenceId) continue;
    for (const auto& a : edge.actions)
      if (a.actionId == action.actionId && a.actionType == action.actionType) return "edge " + edge.edgeId;
  }
  return "edge";
}

std::string render_table(const Order& order, const MissionList& missions) {
  std::ostringstream out;
  std::string cuts;
  for (const auto& node : order.nodes)
    if (!node.actions.empty()) cuts += (cuts.empty() ? "" : ", ") + node.nodeId;
  out << "Order " << order.orderId << ": " << plural(order.nodes.size(), "node") << ", "
      << plural(order.edges.size(), "edge") << ", " << plural(missions.size(), "mission");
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
    std::vector<std::vector<std::string>> rows = {{"seq", "actionId", "actionType", "from"}};
    for (const auto& a : mission.actions) {
      rows.push_back(
          {std::to_string(a.sequenceId), std::to_string(a.actionId), a.actionType, origin_of(mission, a)});
    }
    out << render_rows(rows, {true, true, false, false});
  }
  return out.str();
}

std::string render_json(const Order& order, const MissionList& missions) {
  const nlohmann::ordered_json document = {{"orderId", order.orderId},
                                           {"missions", mission_adapters::missions_to_json(missions)}};
  return document.dump(2) + "\n";
}

// A double-quoted DOT string.
std::string dot_quote(const std::string& text) {
  std::string out = "\"";
  for (const char c : text) {
    if (c == '"' || c == '\\') out += '\\';
    if (c == '\n') {
      out += "\\n";
      continue;
    }
    out += c;
  }
  return out + "\"";
}

std::string render_dot(const Order& order, const MissionList& missions, const Layout& layout) {
  static const char* const palette[] = {"#1f77b4", "#d62728", "#2ca02c", "#9467bd",
                                        "#ff7f0e", "#17becf", "#8c564b", "#e377c2"};
  const auto colour = [&](std::size_t m) { return palette[m % (sizeof palette / sizeof *palette)]; };
  const std::size_t n = order.nodes.size();

  std::ostringstream out;
  out << "digraph order {\n  rankdir=LR;\n  labelloc=t;\n  label="
      << dot_quote("order " + order.orderId + ": " + plural(missions.size(), "mission") +
                   "; double border: cut point; [M k]: missions holding the node")
      << ";\n  node [shape=box, style=rounded];\n";
  for (std::size_t i = 0; i < n; ++i) {
    const auto& node = order.nodes[i];
    std::string label = node.nodeId;
    for (const auto& a : node.actions) label += "\n" + std::to_string(a.actionId) + " " + a.actionType;
    std::string held;
    for (std::size_t m = 0; m < missions.size(); ++m) {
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
    if (j >= n) from = "void" + std::to_string(j) + "a";
    if (j + 1 >= n) to = "void" + std::to_string(j) + "b";
    for (const auto& end : {from, to})
      if (end.rfind("void", 0) == 0) out << "  " << end << " [shape=point, style=dashed];\n";
    std::string label = edge.edgeId;
    for (const auto& a : edge.actions) label += "\n" + std::to_string(a.actionId) + " " + a.actionType;
    const std::size_t owner = layout.edge_owner[j];
    label += owner == kNoMission ? "\n(no mission)" : "\nM" + std::to_string(owner + 1);
    out << "  " << from << " -> " << to << " [label=" << dot_quote(label);
    if (owner == kNoMission) {
      out << ", style=dashed, color=gray50, fontcolor=gray50";
    } else {
      out << ", color=\"" << colour(owner) << "\", fontcolor=\"" << colour(owner) << "\", penwidth=2";
    }
    out << "];\n";
  }
  out << "}\n";
  return out.str();
}

// Reads all of `input` ("-": standard input) into text; on failure sets error.
bool read_input(const std::string& input, std::string& text, std::string& error) {
  const bool from_stdin = input == "-";
  std::FILE* file = from_stdin ? stdin : std::fopen(input.c_str(), "rb");
  if (file == nullptr) {
    error = "cannot open '" + input + "': " + std::strerror(errno);
    return false;
  }
  char buffer[65536];
  std::size_t count = 0;
  while ((count = std::fread(buffer, 1, sizeof buffer, file)) > 0) text.append(buffer, count);
  const bool failed = std::ferror(file) != 0;
  const int read_errno = errno;
  if (!from_stdin) std::fclose(file);
  if (failed) {
    error = "cannot read '" + (from_stdin ? std::string("standard input") : input) +
            "': " + std::strerror(read_errno);
  }
  return !failed;
}

int usage_error(const std::string& problem) {
  std::cerr << "mission-plan: " << problem << "\n" << kUsage;
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  Options options;
  bool have_input = false;
  bool format_set = false;
  bool options_done = false;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (!options_done && (arg == "-h" || arg == "--help")) {
      std::cout << kUsage;
      return 0;
    }
    if (!options_done && (arg == "--json" || arg == "--dot")) {
      const Format format = arg == "--json" ? Format::kJson : Format::kDot;
      if (format_set && format != options.format) return usage_error("--json and --dot exclude each other");
      options.format = format;
      format_set = true;
    } else if (!options_done && arg == "--") {
      options_done = true;
    } else if (!options_done && arg.size() > 1 && arg[0] == '-') {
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
  Order order;
  try {
    order = mission_adapters::parse_order(text);
  } catch (const mission_adapters::JsonSyntaxError& e) {
    std::cerr << "mission-plan: " << name << ": " << e.what() << "\n";
    return 1;
  } catch (const mission_adapters::OrderFormatError& e) {
    std::cerr << "mission-plan: " << name << ": " << e.what() << "\n";
    return 1;
  }

  const MissionList missions = mission_adapters::VDA5050Adapter{}.convert(order);
  const Layout layout = layout_of(order, missions);
  warn_about(order, layout);

  switch (options.format) {
    case Format::kTable: std::cout << render_table(order, missions); break;
    case Format::kJson: std::cout << render_json(order, missions); break;
    case Format::kDot: std::cout << render_dot(order, missions, layout); break;
  }
  std::cout.flush();
  if (!std::cout) {
    std::cerr << "mission-plan: cannot write the output to standard output\n";
    return 1;
  }
  return 0;
}
