#pragma once
// A 3.0 factsheet's member names against the records' 2.x names, from the factsheet
// rows of kFieldRules (version_rules.hpp): a row 3.0 defines with a `former` renames
// that 2.x member. Used for a site's 3.0 factsheet file (factsheet_config.hpp).
// Pure functions on values: thread-safe, non-blocking.

#include <algorithm>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "mission_adapters/vda5050/version_rules.hpp"

namespace mission_adapters::vda5050::detail {

inline std::string_view last_segment_of(std::string_view path) {
  const std::size_t dot = path.rfind('.');
  return dot == std::string_view::npos ? path : path.substr(dot + 1);
}

inline std::string_view without_brackets(std::string_view seg) {
  if (seg.size() >= 2 && seg.substr(seg.size() - 2) == "[]") seg.remove_suffix(2);
  return seg;
}

// "a.b[].c" as its segments, "[]" kept on its segment.
inline std::vector<std::string> dotted(std::string_view path) {
  std::vector<std::string> out;
  std::size_t start = 0;
  while (start <= path.size()) {
    const std::size_t dot = std::min(path.find('.', start), path.size());
    out.emplace_back(path.substr(start, dot - start));
    start = dot + 1;
  }
  return out;
}

// The factsheet row 3.0 defines in place of the 2.x member at `former`, or nullptr.
inline const FieldRule* successor_in_3_0(std::string_view former) {
  for (const FieldRule& r : kFieldRules)
    if (std::string_view(r.message) == "factsheet" && r.former != nullptr && former == r.former &&
        r.in[column(ProtocolVersion::V3_0)])
      return &r;
  return nullptr;
}

// A member pattern in the record's names ("protocolLimits.maxStringLens.msgLen",
// "[]" for each element) in 3.0's names, segment by segment.
inline std::string pattern_in_3_0(std::string_view record_pattern) {
  std::string record;  // the record's pattern so far
  std::string out;
  for (const std::string& seg : dotted(record_pattern)) {
    const std::string_view name = without_brackets(seg);
    std::string here = record;
    if (!here.empty()) here += '.';
    here += name;
    const FieldRule* next = successor_in_3_0(here);
    if (!out.empty()) out += '.';
    out += next != nullptr ? last_segment_of(next->path) : name;
    if (name.size() != seg.size()) out += "[]";
    if (!record.empty()) record += '.';
    record += seg;
  }
  return out;
}

// A value's path with its indices as "[]": "loadSets[0].maxWeight" -> "loadSets[].maxWeight".
inline std::string pattern_of(const std::string& path) {
  std::string out;
  for (std::size_t i = 0; i < path.size(); ++i) {
    if (path[i] == '[' && i + 1 < path.size() && path[i + 1] != '"') {
      const std::size_t close = path.find(']', i);
      if (close == std::string::npos) break;
      out += "[]";
      i = close;
      continue;
    }
    out += path[i];
  }
  return out;
}

// A value's path in the record's names ("loadSpecification.loadSets[0].maxWeight")
// in 3.0's; indices and quoted keys are kept.
inline std::string path_in_3_0(const std::string& record_path) {
  if (record_path.empty() || record_path == "(root)") return record_path;
  std::string record;  // pattern so far, indices as "[]"
  std::string out;
  std::size_t start = 0;
  while (start < record_path.size()) {
    std::size_t end = record_path.find_first_of(".[", start);
    if (end == std::string::npos) end = record_path.size();
    const std::string name = record_path.substr(start, end - start);
    std::string tail;  // the indices ("[0]", "[\"state.errors\"]") after the name
    while (end < record_path.size() && record_path[end] == '[') {
      const bool quoted = end + 1 < record_path.size() && record_path[end + 1] == '"';
      const std::size_t close = record_path.find(']', quoted ? record_path.find('"', end + 2) : end);
      if (close == std::string::npos) return record_path;
      tail += record_path.substr(end, close + 1 - end);
      end = close + 1;
    }
    std::string here = record;
    if (!here.empty()) here += '.';
    here += name;
    const FieldRule* next = successor_in_3_0(here);
    if (!out.empty()) out += '.';
    out += next != nullptr ? std::string(last_segment_of(next->path)) : name;
    out += tail;
    record = std::move(here);
    if (!tail.empty()) record += "[]";
    start = end < record_path.size() && record_path[end] == '.' ? end + 1 : end;
  }
  return out;
}

// Calls at(value, concrete path) for each value at `segs` (from `i`) in `j`.
template <typename At>
void each_at(const Json& j, const std::vector<std::string>& segs, std::size_t i, const std::string& path,
             At at) {
  if (i >= segs.size() || !j.is_object()) return;
  const std::string_view name = without_brackets(segs[i]);
  const auto it = j.find(std::string(name));
  if (it == j.end()) return;
  const std::string here = path.empty() ? std::string(name) : path + "." + std::string(name);
  if (i + 1 == segs.size()) {
    at(*it, here);
    return;
  }
  if (name.size() != segs[i].size() && it->is_array()) {
    for (std::size_t k = 0; k < it->size(); ++k)
      each_at((*it)[k], segs, i + 1, here + "[" + std::to_string(k) + "]", at);
  } else if (name.size() == segs[i].size()) {
    each_at(*it, segs, i + 1, here, at);
  }
}

// Renames the last segment of each member at `segs` in `j` to `to`.
inline void rename_at(Json& j, const std::vector<std::string>& segs, std::size_t i, const std::string& to) {
  if (i >= segs.size() || !j.is_object()) return;
  const std::string name(without_brackets(segs[i]));
  const auto it = j.find(name);
  if (it == j.end()) return;
  if (i + 1 == segs.size()) {
    if (name == to) return;
    Json value = std::move(*it);
    j.erase(name);
    j[to] = std::move(value);
    return;
  }
  if (name.size() != segs[i].size() && it->is_array()) {
    for (Json& e : *it) rename_at(e, segs, i + 1, to);
  } else if (name.size() == segs[i].size()) {
    rename_at(*it, segs, i + 1, to);
  }
}

// A 3.0 file holding a member under a name of 2.x that 3.0 renamed or dropped: the
// first such member's path and why, else nullopt.
inline std::optional<std::pair<std::string, std::string>> two_x_name_in(const Json& file) {
  const std::size_t v3 = column(ProtocolVersion::V3_0);
  for (const FieldRule& r : kFieldRules) {
    if (std::string_view(r.message) != "factsheet" || r.in[v3]) continue;
    const std::string_view path = r.path;
    const std::size_t dot = path.rfind('.');
    const std::string parent = dot == std::string_view::npos ? "" : pattern_in_3_0(path.substr(0, dot));
    const std::string at = (parent.empty() ? "" : parent + ".") + std::string(last_segment_of(path));
    std::optional<std::pair<std::string, std::string>> found;
    each_at(file, dotted(at), 0, "", [&](const Json&, const std::string& where) {
      if (found) return;
      const FieldRule* next = successor_in_3_0(path);
      const std::string name(without_brackets(last_segment_of(path)));
      found = {where, next != nullptr ? "'" + name + "' is a 2.x name; a 3.0 site file names it '" +
                                            std::string(last_segment_of(next->path)) + "'"
                                      : "'" + name + "' is a 2.x member that 3.0 does not define"};
    });
    if (found) return found;
  }
  return std::nullopt;
}

// A 3.0 file in the record's names, the deepest members first (a child is renamed
// under its parent's 3.0 name before the parent is).
inline Json record_names_of(const Json& file) {
  const std::size_t v3 = column(ProtocolVersion::V3_0);
  std::vector<const FieldRule*> rows;
  for (const FieldRule& r : kFieldRules)
    if (std::string_view(r.message) == "factsheet" && r.former != nullptr && r.in[v3]) rows.push_back(&r);
  const auto depth = [](const FieldRule* r) { return dotted(r->path).size(); };
  std::stable_sort(rows.begin(), rows.end(),
                   [&](const FieldRule* a, const FieldRule* b) { return depth(a) > depth(b); });
  Json out = file;
  for (const FieldRule* r : rows)
    rename_at(out, dotted(r->path), 0, std::string(without_brackets(last_segment_of(r->former))));
  return out;
}

}  // namespace mission_adapters::vda5050::detail
