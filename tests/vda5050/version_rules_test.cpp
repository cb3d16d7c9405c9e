// The version tables against the standard's schemas, read at test time from the
// shared folder (VDA5050_SCHEMAS, else ../shared/vda5050/schemas beside the checkout,
// else /work/shared/vda5050/schemas): a field a column marks is at that path in that
// version's schema and one it does not mark is not; each listed enumeration is the
// schema's, but for the cases where the text corrects its schema; and every enum or
// field that differs between two schemas is in the tables.
#include "mission_adapters/vda5050/version_rules.hpp"

#include <gtest/gtest.h>

#include <array>
#include <cctype>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#ifndef MISSION_ADAPTERS_SOURCE_DIR
#error "MISSION_ADAPTERS_SOURCE_DIR must name the project's source folder"
#endif

namespace {

namespace v = mission_adapters::vda5050;
using v::Json;
using V = v::ProtocolVersion;

constexpr std::array<V, v::kVersionCount> kAll{V::V2_0, V::V2_1, V::V3_0};

const char* const kCommonMessages[] = {"order",      "instantActions", "state",
                                       "connection", "factsheet",      "visualization"};

// The schemas folder, or the candidates looked at when none has every version.
struct SchemaFolder {
  std::string dir;
  std::string missing;
};

SchemaFolder find_schemas() {
  std::vector<std::string> candidates;
  if (const char* env = std::getenv("VDA5050_SCHEMAS")) candidates.emplace_back(env);
  candidates.push_back(std::string(MISSION_ADAPTERS_SOURCE_DIR) + "/../shared/vda5050/schemas");
  candidates.emplace_back("/work/shared/vda5050/schemas");
  std::string missing;
  for (const auto& c : candidates) {
    bool all = true;
    for (const V version : kAll) {
      const std::string sub = c + "/" + v::version_string(version);
      if (!std::filesystem::exists(sub + "/order.schema")) {
        all = false;
        missing += (missing.empty() ? "" : ", ") + sub;
      }
    }
    if (all) return {c, ""};
  }
  return {"", missing};
}

// The text without commas that directly precede a closing bracket outside strings:
// one of the published schemas has such a comma, which JSON does not allow.
std::string without_trailing_commas(const std::string& text) {
  std::string out;
  out.reserve(text.size());
  bool in_string = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (in_string) {
      out += c;
      if (c == '\\' && i + 1 < text.size()) {
        out += text[++i];
      } else if (c == '"') {
        in_string = false;
      }
      continue;
    }
    if (c == '"') in_string = true;
    if (c == ',') {
      std::size_t j = i + 1;
      while (j < text.size() && std::isspace(static_cast<unsigned char>(text[j])) != 0) ++j;
      if (j < text.size() && (text[j] == '}' || text[j] == ']')) continue;
    }
    out += c;
  }
  return out;
}

class Schemas {
 public:
  explicit Schemas(std::string dir) : dir_(std::move(dir)) {}

  // The schema of one message in one version; nullptr when that version has no such message.
  const Json* get(V version, const std::string& message) {
    const auto key = std::make_pair(v::column(version), message);
    auto it = cache_.find(key);
    if (it == cache_.end()) {
      std::optional<Json> schema;
      std::ifstream in(dir_ + "/" + v::version_string(version) + "/" + message + ".schema");
      if (in) {
        std::stringstream text;
        text << in.rdbuf();
        schema = Json::parse(without_trailing_commas(text.str()));
      }
      it = cache_.emplace(key, std::move(schema)).first;
    }
    return it->second ? &*it->second : nullptr;
  }

 private:
  std::string dir_;
  std::map<std::pair<std::size_t, std::string>, std::optional<Json>> cache_;
};

// A node with its local "$ref" followed.
const Json& resolve(const Json& node, const Json& root) {
  if (!node.is_object() || !node.contains("$ref")) return node;
  const std::string ref = node["$ref"].get<std::string>();
  if (ref.rfind("#/", 0) != 0) return node;
  const Json* at = &root;
  std::stringstream parts(ref.substr(2));
  std::string part;
  while (std::getline(parts, part, '/')) {
    if (!at->is_object() || !at->contains(part)) return node;
    at = &(*at)[part];
  }
  return resolve(*at, root);
}

// The node and the alternatives it is made of (allOf, anyOf, oneOf), refs followed.
void branches(const Json& node, const Json& root, std::vector<const Json*>& out) {
  const Json& n = resolve(node, root);
  out.push_back(&n);
  if (!n.is_object()) return;
  for (const char* key : {"allOf", "anyOf", "oneOf"}) {
    if (n.contains(key) && n[key].is_array()) {
      for (const Json& b : n[key]) branches(b, root, out);
    }
  }
}

// The schema of the field at `path` ("edges[].corridor.leftWidth"), or nullptr.
const Json* find(const Json& root, const std::string& path) {
  std::vector<const Json*> at{&root};
  std::stringstream parts(path);
  std::string part;
  while (std::getline(parts, part, '.')) {
    std::size_t arrays = 0;
    while (part.size() >= 2 && part.compare(part.size() - 2, 2, "[]") == 0) {
      part.resize(part.size() - 2);
      ++arrays;
    }
    std::vector<const Json*> next;
    for (const Json* node : at) {
      std::vector<const Json*> alternatives;
      branches(*node, root, alternatives);
      for (const Json* b : alternatives) {
        if (b->is_object() && b->contains("properties") && (*b)["properties"].contains(part))
          next.push_back(&(*b)["properties"][part]);
      }
    }
    for (std::size_t i = 0; i < arrays; ++i) {
      std::vector<const Json*> items;
      for (const Json* node : next) {
        std::vector<const Json*> alternatives;
        branches(*node, root, alternatives);
        for (const Json* b : alternatives) {
          if (b->is_object() && b->contains("items")) items.push_back(&(*b)["items"]);
        }
      }
      next = items;
    }
    if (next.empty()) return nullptr;
    at = next;
  }
  return at.front();
}

std::set<std::string> enum_of(const Json& node, const Json& root) {
  std::set<std::string> out;
  std::vector<const Json*> alternatives;
  branches(node, root, alternatives);
  for (const Json* b : alternatives) {
    if (b->is_object() && b->contains("enum")) {
      for (const Json& e : (*b)["enum"]) out.insert(e.get<std::string>());
    }
  }
  return out;
}

// Every field path of a schema, and the enumeration of those that have one.
void walk(const Json& node, const Json& root, const std::string& path, std::set<std::string>& fields,
          std::map<std::string, std::set<std::string>>& enums, int depth = 0) {
  if (depth > 40) return;
  std::vector<const Json*> alternatives;
  branches(node, root, alternatives);
  const std::set<std::string> values = enum_of(node, root);
  if (!values.empty() && !path.empty()) enums[path] = values;
  for (const Json* b : alternatives) {
    if (!b->is_object()) continue;
    if (b->contains("properties")) {
      for (const auto& [name, sub] : (*b)["properties"].items()) {
        const std::string p = path.empty() ? name : path + "." + name;
        fields.insert(p);
        walk(sub, root, p, fields, enums, depth + 1);
      }
    }
    if (b->contains("items")) walk((*b)["items"], root, path + "[]", fields, enums, depth + 1);
  }
}

// Where a version's text lists a value its schema does not (or the reverse); the
// tables follow the text. Each entry must be a real disagreement: the enum check
// below compares the schema with the table corrected by exactly these.
struct TextCorrection {
  V version;
  const char* message;
  const char* path;
  const char* value;
};

const TextCorrection kTextCorrections[] = {
    // 2.1 text 6.11 keeps PAUSED; its schema dropped it.
    {V::V2_1, "state", "actionStates[].actionStatus", "PAUSED"},
    // 2.1 schema lost the enumeration the text gives.
    {V::V2_1, "order", "edges[].orientationType", "GLOBAL"},
    {V::V2_1, "order", "edges[].orientationType", "TANGENTIAL"},
};

// Enumerations a schema has where the text gives only example values (any string is
// allowed); they are not version rules.
const std::set<std::pair<std::string, std::string>> kExampleValues = {
    {"factsheet", "typeSpecification.localizationTypes[]"},
    {"factsheet", "typeSpecification.navigationTypes[]"},
};

class Vda5050VersionRules : public ::testing::Test {
 protected:
  void SetUp() override {
    const SchemaFolder folder = find_schemas();
    if (folder.dir.empty()) GTEST_SKIP() << "VDA 5050 schemas not found in: " << folder.missing;
    schemas_.emplace(folder.dir);
  }

  std::optional<Schemas> schemas_;
};

TEST_F(Vda5050VersionRules, MessagesExistInTheVersionsThatDefineThem) {
  for (const V version : kAll) {
    SCOPED_TRACE(v::version_string(version));
    for (const char* message : kCommonMessages)
      EXPECT_NE(schemas_->get(version, message), nullptr) << message;
    for (const v::MessageRule& r : v::kMessageRules) {
      EXPECT_EQ(schemas_->get(version, r.message) != nullptr, v::defines(version, r)) << r.message;
    }
  }
}

TEST_F(Vda5050VersionRules, FieldsExistWhereTheirColumnSays) {
  for (const v::FieldRule& r : v::kFieldRules) {
    for (const V version : kAll) {
      const Json* schema = schemas_->get(version, r.message);
      ASSERT_NE(schema, nullptr) << r.message << " " << v::version_string(version);
      EXPECT_EQ(find(*schema, r.path) != nullptr, v::defines(version, r))
          << r.message << "." << r.path << " in " << v::version_string(version);
    }
  }
}

TEST_F(Vda5050VersionRules, EnumerationsAreTheSchemasButForTheTextsCorrections) {
  std::map<std::pair<std::string, std::string>, std::vector<const v::EnumRule*>> by_path;
  for (const v::EnumRule& r : v::kEnumRules) by_path[{r.message, r.path}].push_back(&r);
  for (const auto& [where, rows] : by_path) {
    for (const V version : kAll) {
      SCOPED_TRACE(where.first + "." + where.second + " in " + v::version_string(version));
      std::set<std::string> expected;  // the table's column, as the schema should have it
      for (const v::EnumRule* r : rows) {
        if (v::defines(version, *r)) expected.insert(r->value);
        EXPECT_EQ(v::enum_defines(version, where.first, where.second, r->value), v::defines(version, *r));
      }
      for (const TextCorrection& c : kTextCorrections) {
        if (c.version != version || where.first != c.message || where.second != c.path) continue;
        if (!expected.erase(c.value)) expected.insert(c.value);
      }
      const Json* schema = schemas_->get(version, where.first);
      const Json* field = schema == nullptr ? nullptr : find(*schema, where.second);
      const std::set<std::string> actual =
          field == nullptr ? std::set<std::string>{} : enum_of(*field, *schema);
      EXPECT_EQ(actual, expected);
    }
  }
  EXPECT_EQ(v::enum_defines(V::V3_0, "state", "operatingMode", "TEACHIN"), false);
  EXPECT_EQ(v::enum_defines(V::V3_0, "state", "nodeStates[].nodeId", "x"), std::nullopt);
}

// Every field one version's schema has and another's lacks is in kFieldRules, itself
// or through a listed ancestor; every enumeration that differs is in kEnumRules.
TEST_F(Vda5050VersionRules, EveryDifferenceBetweenTheSchemasIsInTheTables) {
  std::vector<std::string> messages(std::begin(kCommonMessages), std::end(kCommonMessages));
  for (const v::MessageRule& r : v::kMessageRules) messages.emplace_back(r.message);
  std::set<std::pair<std::string, std::string>> listed_fields, listed_enums;
  for (const v::FieldRule& r : v::kFieldRules) listed_fields.insert({r.message, r.path});
  for (const v::EnumRule& r : v::kEnumRules) listed_enums.insert({r.message, r.path});
  for (const std::string& message : messages) {
    std::map<std::string, std::map<std::size_t, std::set<std::string>>> enums;  // path -> version -> values
    std::map<std::string, std::set<std::size_t>> fields;                        // path -> versions
    std::size_t versions_with_message = 0;
    for (const V version : kAll) {
      const Json* schema = schemas_->get(version, message);
      if (schema == nullptr) continue;
      ++versions_with_message;
      std::set<std::string> f;
      std::map<std::string, std::set<std::string>> e;
      walk(*schema, *schema, "", f, e);
      for (const std::string& p : f) fields[p].insert(v::column(version));
      for (const auto& [p, values] : e) enums[p][v::column(version)] = values;
    }
    for (const auto& [path, in] : fields) {
      if (in.size() == versions_with_message) continue;
      bool covered = false;
      for (std::string p = path;; p = p.substr(0, p.rfind('.'))) {
        std::string field = p;  // "maps[]" is the field "maps"
        while (field.size() >= 2 && field.compare(field.size() - 2, 2, "[]") == 0)
          field.resize(field.size() - 2);
        if (listed_fields.count({message, field}) != 0) covered = true;
        if (covered || p.find('.') == std::string::npos) break;
      }
      EXPECT_TRUE(covered) << message << "." << path << " is in some versions only";
    }
    for (const auto& [path, by_version] : enums) {
      std::set<std::set<std::string>> distinct;
      std::set<std::size_t> with_enum;
      for (const auto& [c, values] : by_version) {
        distinct.insert(values);
        with_enum.insert(c);
      }
      std::string field = path;  // the enum of "types[]" belongs to the field "types"
      while (field.size() >= 2 && field.compare(field.size() - 2, 2, "[]") == 0)
        field.resize(field.size() - 2);
      const bool differs = distinct.size() > 1 || with_enum != fields[field];
      if (differs && kExampleValues.count({message, path}) == 0) {
        EXPECT_EQ(listed_enums.count({message, path}), 1u)
            << message << "." << path << " differs between versions";
      }
    }
  }
}

TEST(Vda5050Versions, ColumnsFollowTheVersionRows) {
  for (const V version : kAll) {
    const v::VersionInfo& info = v::version_info(version);
    EXPECT_EQ(info.version, version);
    EXPECT_EQ(std::string(v::version_string(version)).rfind(info.name, 0), 0u);
    V parsed = version == V::V2_0 ? V::V2_1 : V::V2_0;
    EXPECT_EQ(v::parse_protocol_version(info.name, parsed), info.selectable) << info.name;
    EXPECT_EQ(v::minor_version_of(info.header).has_value(), info.selectable) << info.header;
  }
}

}  // namespace
