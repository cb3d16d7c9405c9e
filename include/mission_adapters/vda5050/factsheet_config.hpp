#pragma once
// A factsheet from configuration: a site's JSON file in the factsheet layout, checked
// member by member, and merged with what the vehicle itself determines.
//
// The file describes what only the integrator knows: typeSpecification,
// physicalParameters, agvGeometry, loadSpecification and localizationParameters
// (2.0) or vehicleConfig (2.1); a 3.0 file names them as 3.0 does (mobileRobotGeometry,
// mobileRobotConfiguration, maximumSpeed, ...) and is read into the 2.x names the
// records keep (site_factsheet_record). It may also carry header members (ignored: the
// vehicle writes its own header), protocolLimits and protocolFeatures; the vehicle's
// own parts (the limits it enforces, the actions it performs with their parameters,
// scopes and blocking types, the optional parameters it honours) win over those.
// Members the layout does not know are kept as they are.
//
// Stateless functions on values: thread-safe, no locks. load_factsheet_file reads a
// file and blocks for it; nothing else blocks.

#include <cerrno>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <initializer_list>
#include <map>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "mission_adapters/detail/json_syntax.hpp"
#include "mission_adapters/vda5050/factsheet_names.hpp"

namespace mission_adapters::vda5050 {

using Json = nlohmann::json;

// The layout a file is checked against. 2.1 lists the localization and navigation
// types, adds angular speeds and vehicleConfig, and no longer requires heightMin.
// 3.0 renames members (the factsheet rows of kFieldRules), requires the minimum
// height again and leaves kinematics, class and the types open (extensible lists).
enum class FactsheetVersion { v2_0, v2_1, v3_0 };

// The layout of a site file for a vehicle of `v`.
constexpr FactsheetVersion site_layout(ProtocolVersion v) noexcept {
  return v == ProtocolVersion::V2_0   ? FactsheetVersion::v2_0
         : v == ProtocolVersion::V2_1 ? FactsheetVersion::v2_1
                                      : FactsheetVersion::v3_0;
}

// A factsheet value that does not fit the layout, or a file that cannot be read.
// what() is "FILE: PATH: problem" (FILE only when read from a file; PATH is the JSON
// path of the bad value, for example "physicalParameters.speedMax", or "(root)").
class FactsheetError : public std::runtime_error {
 public:
  FactsheetError(std::string file, std::string path, std::string problem)
      : std::runtime_error(compose(file, path, problem)),
        file_(std::move(file)),
        path_(std::move(path)),
        problem_(std::move(problem)) {}

  const std::string& file() const noexcept { return file_; }
  const std::string& path() const noexcept { return path_; }
  const std::string& problem() const noexcept { return problem_; }

 private:
  static std::string compose(const std::string& file, const std::string& path, const std::string& problem) {
    std::string text = file.empty() ? std::string() : file + ": ";
    if (!path.empty()) text += path + ": ";
    return text + problem;
  }

  std::string file_;
  std::string path_;
  std::string problem_;
};

namespace detail {

// `path` extended by the member `key`; keys that would read as a path are quoted:
// protocolLimits.maxArrayLens["state.errors"].
inline std::string member_path(const std::string& path, std::string_view key) {
  const bool plain = key.find_first_of(".[]\"") == std::string_view::npos && !key.empty();
  if (!plain) return path + "[" + Json(std::string(key)).dump() + "]";
  return path.empty() ? std::string(key) : path + "." + std::string(key);
}

// Walks one factsheet value; every check throws FactsheetError naming the value's path.
class FactsheetChecker {
 public:
  explicit FactsheetChecker(FactsheetVersion version) : version_(version) {}

  void check(const Json& f) const {
    object(f, "");
    header(f);
    type_specification(f);
    physical_parameters(f);
    protocol_limits(f);
    protocol_features(f);
    agv_geometry(f);
    load_specification(f);
    if (const Json* l = member(f, "", "localizationParameters", false)) object(*l, "localizationParameters");
    vehicle_config(f);
  }

 private:
  enum class Min { any, zero, above_zero };  // allowed range of a number

  [[noreturn]] static void fail(const std::string& path, const std::string& problem) {
    throw FactsheetError("", path, problem);
  }

  static std::string join(const std::string& path, std::string_view key) { return member_path(path, key); }
  static std::string index(const std::string& path, std::size_t i) {
    return path + "[" + std::to_string(i) + "]";
  }

  static void object(const Json& v, const std::string& path) {
    if (!v.is_object()) fail(path.empty() ? "(root)" : path, "expected an object");
  }

  // The member `key` of the object `obj` (at `path`), or nullptr when absent and optional.
  static const Json* member(const Json& obj, const std::string& path, std::string_view key, bool required) {
    const auto it = obj.find(std::string(key));
    if (it == obj.end()) {
      if (required) fail(join(path, key), "missing");
      return nullptr;
    }
    return &*it;
  }

  static const Json* object_member(const Json& obj, const std::string& path, std::string_view key,
                                   bool required) {
    const Json* v = member(obj, path, key, required);
    if (v) object(*v, join(path, key));
    return v;
  }

  static const Json* string(const Json& obj, const std::string& path, std::string_view key, bool required) {
    const Json* v = member(obj, path, key, required);
    if (v && !v->is_string()) fail(join(path, key), "expected a string");
    return v;
  }

  static void boolean(const Json& obj, const std::string& path, std::string_view key, bool required) {
    const Json* v = member(obj, path, key, required);
    if (v && !v->is_boolean()) fail(join(path, key), "expected true or false");
  }

  static const Json* number(const Json& obj, const std::string& path, std::string_view key, bool required,
                            Min min = Min::any) {
    const Json* v = member(obj, path, key, required);
    if (!v) return nullptr;
    if (!v->is_number() || !std::isfinite(v->get<double>())) fail(join(path, key), "expected a number");
    const double d = v->get<double>();
    if (min == Min::zero && d < 0) fail(join(path, key), "expected a number of at least 0");
    if (min == Min::above_zero && d <= 0) fail(join(path, key), "expected a number above 0");
    return v;
  }

  static void uint32(const Json& v, const std::string& path) {
    const bool integral =
        v.is_number_unsigned() || (v.is_number_integer() && v.get<std::int64_t>() >= 0) ||
        (v.is_number_float() && v.get<double>() >= 0 && std::floor(v.get<double>()) == v.get<double>());
    if (!integral || v.get<double>() > 4294967295.0) fail(path, "expected an unsigned 32-bit integer");
  }

  static void one_of(const Json& v, const std::string& path, std::initializer_list<const char*> names) {
    std::string list;
    for (const char* n : names) {
      if (v.is_string() && v.get_ref<const std::string&>() == n) return;
      list += list.empty() ? "" : ", ";
      list += n;
    }
    fail(path, "expected one of " + list);
  }

  static void enumeration(const Json& obj, const std::string& path, std::string_view key, bool required,
                          std::initializer_list<const char*> names) {
    if (const Json* v = member(obj, path, key, required)) one_of(*v, join(path, key), names);
  }

  static const Json* array(const Json& obj, const std::string& path, std::string_view key, bool required) {
    const Json* v = member(obj, path, key, required);
    if (v && !v->is_array()) fail(join(path, key), "expected an array");
    return v;
  }

  // An array of strings; with `names`, each one of them.
  static const Json* strings(const Json& obj, const std::string& path, std::string_view key, bool required,
                             std::initializer_list<const char*> names = {}) {
    const Json* a = array(obj, path, key, required);
    if (!a) return nullptr;
    const std::string at = join(path, key);
    for (std::size_t i = 0; i < a->size(); ++i) {
      if (names.size() != 0) {
        one_of((*a)[i], index(at, i), names);
      } else if (!(*a)[i].is_string()) {
        fail(index(at, i), "expected a string");
      }
    }
    return a;
  }

  // Calls each(element, its path) for every element of an array of objects.
  template <typename Each>
  static void objects(const Json& obj, const std::string& path, std::string_view key, bool required,
                      Each each) {
    const Json* a = array(obj, path, key, required);
    if (!a) return;
    const std::string at = join(path, key);
    for (std::size_t i = 0; i < a->size(); ++i) {
      object((*a)[i], index(at, i));
      each((*a)[i], index(at, i));
    }
  }

  // `key` of each element is unique within its array.
  static void unique(std::set<std::string>& seen, const Json& element, const std::string& path,
                     const char* key) {
    const auto& name = element.at(key).get_ref<const std::string&>();
    if (!seen.insert(name).second) fail(join(path, key), Json(name).dump() + " listed twice");
  }

  void header(const Json& f) const {
    if (const Json* id = member(f, "", "headerId", false)) uint32(*id, "headerId");
    string(f, "", "timestamp", false);
    if (const Json* v = string(f, "", "version", false)) {
      const auto& s = v->get_ref<const std::string&>();
      const std::string major = version_ == FactsheetVersion::v3_0 ? "3." : "2.";
      if (s.rfind(major, 0) != 0)
        fail("version", "expected a " + major + "x.y version, got " + Json(s).dump());
    }
    string(f, "", "manufacturer", false);
    string(f, "", "serialNumber", false);
  }

  void type_specification(const Json& f) const {
    const std::string p = "typeSpecification";
    const Json& t = *object_member(f, "", p, true);
    string(t, p, "seriesName", true);
    string(t, p, "seriesDescription", false);
    if (version_ == FactsheetVersion::v3_0) {  // extensible enumerations
      string(t, p, "agvKinematic", true);
      string(t, p, "agvClass", true);
    } else {
      enumeration(t, p, "agvKinematic", true, {"DIFF", "OMNI", "THREEWHEEL"});
      enumeration(t, p, "agvClass", true, {"FORKLIFT", "CONVEYOR", "TUGGER", "CARRIER"});
    }
    number(t, p, "maxLoadMass", true, Min::zero);
    if (version_ == FactsheetVersion::v2_1) {
      strings(t, p, "localizationTypes", true, {"NATURAL", "REFLECTOR", "RFID", "DMC", "SPOT", "GRID"});
      strings(t, p, "navigationTypes", true, {"PHYSICAL_LINE_GUIDED", "VIRTUAL_LINE_GUIDED", "AUTONOMOUS"});
    } else {
      strings(t, p, "localizationTypes", true);
      strings(t, p, "navigationTypes", true);
    }
  }

  void physical_parameters(const Json& f) const {
    const std::string p = "physicalParameters";
    const Json& q = *object_member(f, "", p, true);
    const Json* speed_min = number(q, p, "speedMin", true, Min::zero);
    const Json* speed_max = number(q, p, "speedMax", true, Min::above_zero);
    number(q, p, "accelerationMax", true, Min::above_zero);
    number(q, p, "decelerationMax", true, Min::above_zero);
    const Json* height_min = number(q, p, "heightMin", version_ != FactsheetVersion::v2_1, Min::zero);
    const Json* height_max = number(q, p, "heightMax", true, Min::above_zero);
    number(q, p, "width", true, Min::above_zero);
    number(q, p, "length", true, Min::above_zero);
    const Json* angular_min = number(q, p, "angularSpeedMin", false, Min::zero);
    const Json* angular_max = number(q, p, "angularSpeedMax", false, Min::above_zero);
    if (speed_min->get<double>() > speed_max->get<double>()) fail(p + ".speedMin", "above speedMax");
    if (height_min && height_min->get<double>() > height_max->get<double>())
      fail(p + ".heightMin", "above heightMax");
    if (angular_min && angular_max && angular_min->get<double>() > angular_max->get<double>())
      fail(p + ".angularSpeedMin", "above angularSpeedMax");
  }

  // Members are optional here: the vehicle fills in the limits it enforces.
  static void protocol_limits(const Json& f) {
    const std::string p = "protocolLimits";
    const Json* l = object_member(f, "", p, false);
    if (!l) return;
    if (const Json* s = object_member(*l, p, "maxStringLens", false)) {
      const std::string sp = p + ".maxStringLens";
      for (const char* key : {"msgLen", "topicSerialLen", "topicElemLen", "idLen", "enumLen", "loadIdLen"})
        if (const Json* v = member(*s, sp, key, false)) uint32(*v, join(sp, key));
      boolean(*s, sp, "idNumericalOnly", false);
    }
    if (const Json* a = object_member(*l, p, "maxArrayLens", false)) {
      const std::string ap = p + ".maxArrayLens";
      for (auto it = a->begin(); it != a->end(); ++it) uint32(it.value(), join(ap, it.key()));
    }
    if (const Json* t = object_member(*l, p, "timing", false)) {
      const std::string tp = p + ".timing";
      for (const char* key :
           {"minOrderInterval", "minStateInterval", "defaultStateInterval", "visualizationInterval"})
        number(*t, tp, key, false, Min::zero);
    }
  }

  // Members are optional here: the vehicle lists what it performs and honours.
  static void protocol_features(const Json& f) {
    const std::string p = "protocolFeatures";
    const Json* features = object_member(f, "", p, false);
    if (!features) return;
    std::set<std::string> parameters;
    objects(*features, p, "optionalParameters", false, [&](const Json& o, const std::string& at) {
      string(o, at, "parameter", true);
      enumeration(o, at, "support", true, {"SUPPORTED", "REQUIRED"});
      string(o, at, "description", false);
      unique(parameters, o, at, "parameter");
    });
    std::set<std::string> types;
    objects(*features, p, "agvActions", false, [&](const Json& a, const std::string& at) {
      string(a, at, "actionType", true);
      string(a, at, "actionDescription", false);
      strings(a, at, "actionScopes", true, {"INSTANT", "NODE", "EDGE"});
      std::set<std::string> keys;
      objects(a, at, "actionParameters", false, [&](const Json& k, const std::string& kat) {
        string(k, kat, "key", true);
        enumeration(k, kat, "valueDataType", true,
                    {"BOOL", "NUMBER", "INTEGER", "FLOAT", "STRING", "OBJECT", "ARRAY"});
        string(k, kat, "description", false);
        boolean(k, kat, "isOptional", false);
        unique(keys, k, kat, "key");
      });
      string(a, at, "resultDescription", false);
      strings(a, at, "blockingTypes", false, {"NONE", "SOFT", "HARD"});
      unique(types, a, at, "actionType");
    });
  }

  static void point(const Json& o, const std::string& at, std::initializer_list<const char*> required) {
    for (const char* key : required) number(o, at, key, true);
  }

  void agv_geometry(const Json& f) const {
    const std::string p = "agvGeometry";
    const Json* g = object_member(f, "", p, false);
    if (!g) return;
    objects(*g, p, "wheelDefinitions", false, [](const Json& w, const std::string& at) {
      enumeration(w, at, "type", true, {"DRIVE", "CASTER", "FIXED", "MECANUM"});
      boolean(w, at, "isActiveDriven", true);
      boolean(w, at, "isActiveSteered", true);
      const Json& pos = *object_member(w, at, "position", true);
      point(pos, at + ".position", {"x", "y"});
      number(pos, at + ".position", "theta", false);
      number(w, at, "diameter", true, Min::above_zero);
      number(w, at, "width", true, Min::above_zero);
      number(w, at, "centerDisplacement", false);
      string(w, at, "constraints", false);
    });
    // 3.0 names an envelope's set envelope2dId / envelope3dId and its points vertices.
    const bool v3 = version_ == FactsheetVersion::v3_0;
    const char* points = v3 ? "vertices" : "polygonPoints";
    objects(*g, p, "envelopes2d", false, [&](const Json& e, const std::string& at) {
      string(e, at, v3 ? "envelope2dId" : "set", true);
      objects(e, at, points, true, [](const Json& pt, const std::string& pat) {
        point(pt, pat, {"x", "y"});
      });
      if (e.at(points).size() < 3) fail(join(at, points), "expected at least 3 points");
      string(e, at, "description", false);
    });
    objects(*g, p, "envelopes3d", false, [&](const Json& e, const std::string& at) {
      string(e, at, v3 ? "envelope3dId" : "set", true);
      string(e, at, "format", true);
      object_member(e, at, "data", false);
      string(e, at, "url", false);
      string(e, at, "description", false);
    });
  }

  static void load_specification(const Json& f) {
    const std::string p = "loadSpecification";
    const Json* l = object_member(f, "", p, false);
    if (!l) return;
    const Json* positions = strings(*l, p, "loadPositions", false);
    std::set<std::string> known;
    if (positions)
      for (const Json& s : *positions) known.insert(s.get<std::string>());
    std::set<std::string> names;
    objects(*l, p, "loadSets", false, [&](const Json& s, const std::string& at) {
      string(s, at, "setName", true);
      string(s, at, "loadType", true);
      if (const Json* own = strings(s, at, "loadPositions", false)) {
        for (std::size_t i = 0; i < own->size(); ++i) {
          const auto& name = (*own)[i].get_ref<const std::string&>();
          if (known.count(name) == 0)
            fail(index(at + ".loadPositions", i),
                 Json(name).dump() + " is not in loadSpecification.loadPositions");
        }
      }
      if (const Json* b = object_member(s, at, "boundingBoxReference", false)) {
        point(*b, at + ".boundingBoxReference", {"x", "y", "z"});
        number(*b, at + ".boundingBoxReference", "theta", false);
      }
      if (const Json* d = object_member(s, at, "loadDimensions", false)) {
        const std::string dp = at + ".loadDimensions";
        number(*d, dp, "length", true, Min::above_zero);
        number(*d, dp, "width", true, Min::above_zero);
        number(*d, dp, "height", false, Min::above_zero);
      }
      for (const char* key : {"maxWeight", "agvSpeedLimit", "agvAccelerationLimit", "agvDecelerationLimit",
                              "pickTime", "dropTime"})
        number(s, at, key, false, Min::zero);
      for (const char* key : {"minLoadhandlingHeight", "maxLoadhandlingHeight", "minLoadhandlingDepth",
                              "maxLoadhandlingDepth", "minLoadhandlingTilt", "maxLoadhandlingTilt"})
        number(s, at, key, false);
      string(s, at, "description", false);
      unique(names, s, at, "setName");
    });
  }

  static void vehicle_config(const Json& f) {
    const std::string p = "vehicleConfig";
    const Json* c = object_member(f, "", p, false);
    if (!c) return;
    objects(*c, p, "versions", false, [](const Json& v, const std::string& at) {
      string(v, at, "key", true);
      string(v, at, "value", true);
    });
    if (const Json* n = object_member(*c, p, "network", false)) {
      const std::string np = p + ".network";
      strings(*n, np, "dnsServers", false);
      strings(*n, np, "ntpServers", false);
      for (const char* key : {"localIpAddress", "netmask", "defaultGateway"}) string(*n, np, key, false);
    }
  }

  FactsheetVersion version_;
};

// The members the layout names, per object; "[]" stands for each element of an
// array. Objects not listed (localizationParameters, maxArrayLens, envelope data)
// take any member.
inline const std::map<std::string, std::set<std::string>>& known_factsheet_members() {
  static const std::map<std::string, std::set<std::string>> known = {
      {"",
       {"headerId", "timestamp", "version", "manufacturer", "serialNumber", "typeSpecification",
        "physicalParameters", "protocolLimits", "protocolFeatures", "agvGeometry", "loadSpecification",
        "localizationParameters", "vehicleConfig"}},
      {"typeSpecification",
       {"seriesName", "seriesDescription", "agvKinematic", "agvClass", "maxLoadMass", "localizationTypes",
        "navigationTypes"}},
      {"physicalParameters",
       {"speedMin", "speedMax", "angularSpeedMin", "angularSpeedMax", "accelerationMax", "decelerationMax",
        "heightMin", "heightMax", "width", "length"}},
      {"protocolLimits", {"maxStringLens", "maxArrayLens", "timing"}},
      {"protocolLimits.maxStringLens",
       {"msgLen", "topicSerialLen", "topicElemLen", "idLen", "idNumericalOnly", "enumLen", "loadIdLen"}},
      {"protocolLimits.timing",
       {"minOrderInterval", "minStateInterval", "defaultStateInterval", "visualizationInterval"}},
      {"protocolFeatures", {"optionalParameters", "agvActions"}},
      {"protocolFeatures.optionalParameters[]", {"parameter", "support", "description"}},
      {"protocolFeatures.agvActions[]",
       {"actionType", "actionDescription", "actionScopes", "actionParameters", "resultDescription",
        "blockingTypes"}},
      {"protocolFeatures.agvActions[].actionParameters[]",
       {"key", "valueDataType", "description", "isOptional"}},
      {"agvGeometry", {"wheelDefinitions", "envelopes2d", "envelopes3d"}},
      {"agvGeometry.wheelDefinitions[]",
       {"type", "isActiveDriven", "isActiveSteered", "position", "diameter", "width", "centerDisplacement",
        "constraints"}},
      {"agvGeometry.wheelDefinitions[].position", {"x", "y", "theta"}},
      {"agvGeometry.envelopes2d[]", {"set", "polygonPoints", "description"}},
      {"agvGeometry.envelopes2d[].polygonPoints[]", {"x", "y"}},
      {"agvGeometry.envelopes3d[]", {"set", "format", "data", "url", "description"}},
      {"loadSpecification", {"loadPositions", "loadSets"}},
      {"loadSpecification.loadSets[]",
       {"setName", "loadType", "loadPositions", "boundingBoxReference", "loadDimensions", "maxWeight",
        "minLoadhandlingHeight", "maxLoadhandlingHeight", "minLoadhandlingDepth", "maxLoadhandlingDepth",
        "minLoadhandlingTilt", "maxLoadhandlingTilt", "agvSpeedLimit", "agvAccelerationLimit",
        "agvDecelerationLimit", "pickTime", "dropTime", "description"}},
      {"loadSpecification.loadSets[].boundingBoxReference", {"x", "y", "z", "theta"}},
      {"loadSpecification.loadSets[].loadDimensions", {"length", "width", "height"}},
      {"vehicleConfig", {"versions", "network"}},
      {"vehicleConfig.versions[]", {"key", "value"}},
      {"vehicleConfig.network", {"dnsServers", "ntpServers", "localIpAddress", "netmask", "defaultGateway"}},
  };
  return known;
}

// Appends the paths of members `value` (at `path`, of layout pattern `pattern`) has
// and the layout does not name.
inline void collect_unknown(const Json& value, const std::string& path, const std::string& pattern,
                            std::vector<std::string>& out) {
  const auto& known = known_factsheet_members();
  if (value.is_array()) {
    const std::string each = pattern + "[]";
    for (std::size_t i = 0; i < value.size(); ++i)
      collect_unknown(value[i], path + "[" + std::to_string(i) + "]", each, out);
    return;
  }
  const auto names = known.find(pattern);
  if (!value.is_object() || names == known.end()) return;
  for (auto it = value.begin(); it != value.end(); ++it) {
    const std::string at = member_path(path, it.key());
    if (names->second.count(it.key()) == 0) {
      out.push_back(at);
      continue;
    }
    collect_unknown(it.value(), at, pattern.empty() ? it.key() : pattern + "." + it.key(), out);
  }
}

inline bool is_header_member(const std::string& key) {
  return key == "headerId" || key == "timestamp" || key == "version" || key == "manufacturer" ||
         key == "serialNumber";
}

// Arrays of records merged by a key member: the vehicle's list says which records and
// in which order; a site record with the same key adds the members the vehicle's lacks.
inline const char* merge_key(const std::string& member) {
  if (member == "agvActions") return "actionType";
  if (member == "optionalParameters") return "parameter";
  if (member == "actionParameters") return "key";
  return nullptr;
}

// `over` laid over `base`: objects member by member, keyed record arrays by key,
// anything else replaced by `over`.
inline Json overlay(const Json& base, const Json& over, const char* key = nullptr) {
  if (base.is_object() && over.is_object()) {
    Json out = base;
    for (auto it = over.begin(); it != over.end(); ++it) {
      const auto mine = out.find(it.key());
      out[it.key()] = mine == out.end() ? it.value() : overlay(*mine, it.value(), merge_key(it.key()));
    }
    return out;
  }
  if (key && base.is_array() && over.is_array()) {
    Json out = Json::array();
    for (const Json& record : over) {
      Json merged = record;
      for (const Json& site : base) {
        if (site.is_object() && record.is_object() && site.contains(key) && record.contains(key) &&
            site.at(key) == record.at(key)) {
          merged = overlay(site, record);
          break;
        }
      }
      out.push_back(std::move(merged));
    }
    return out;
  }
  return over;
}

// A FactsheetError about the record's names, told in 3.0's.
inline FactsheetError in_3_0_names(const FactsheetError& e) {
  std::string problem = e.problem();
  if (problem.rfind("above ", 0) == 0) {  // "above speedMax": a sibling's name
    const std::string sibling = e.path().substr(0, e.path().rfind('.') + 1) + problem.substr(6);
    problem = "above " + std::string(last_segment_of(path_in_3_0(sibling)));
  }
  return {e.file(), path_in_3_0(e.path()), problem};
}

}  // namespace detail

// Checks a site's factsheet value against the layout of `version`; returns normally
// when it fits, else throws FactsheetError naming the first bad value's path.
// Thread-safe; does not block.
// A 3.0 file is checked under 3.0's names: a member under a 2.x name that 3.0 renamed
// (agvGeometry, speedMax, ...) or dropped is refused, naming it and its 3.0 name.
inline void check_factsheet(const Json& site, FactsheetVersion version = FactsheetVersion::v2_0) {
  if (version != FactsheetVersion::v3_0) {
    detail::FactsheetChecker(version).check(site);
    return;
  }
  if (!site.is_object()) throw FactsheetError("", "(root)", "expected an object");
  if (const auto bad = detail::two_x_name_in(site)) throw FactsheetError("", bad->first, bad->second);
  try {
    detail::FactsheetChecker(version).check(detail::record_names_of(site));
  } catch (const FactsheetError& e) {
    throw detail::in_3_0_names(e);
  }
}

// Checks a site's value already in the records' 2.x names (site_factsheet_record)
// under the value rules of `version`. Thread-safe; does not block.
inline void check_factsheet_record(const Json& site, FactsheetVersion version) {
  detail::FactsheetChecker(version).check(site);
}

// A site's value (as checked by check_factsheet for `version`) in the records' 2.x
// names, what VehicleConfig::siteFactsheet and merge_factsheet take: a 3.0 file's
// members renamed by the factsheet rows of kFieldRules and its header members left
// out; a 2.x file as it is.
// Thread-safe; does not block.
inline Json site_factsheet_record(const Json& site, FactsheetVersion version) {
  if (version != FactsheetVersion::v3_0) return site;
  Json out = detail::record_names_of(site);
  // The header members are ignored by the merge; a 3.0 one is no 2.x header.
  for (const char* key : {"headerId", "timestamp", "version", "manufacturer", "serialNumber"}) out.erase(key);
  return out;
}

// The JSON paths of the members of `site` that the factsheet layout does not name
// (a misspelt "speedmax", a vendor's own member), in document order; for a 3.0 file
// in 3.0's names, its own members (the factsheet rows 3.0 defines) not listed. They are kept
// by merge_factsheet; a program loading a site's file should warn about them.
// Thread-safe; does not block.
inline std::vector<std::string> unknown_factsheet_members(const Json& site,
                                                          FactsheetVersion version = FactsheetVersion::v2_0) {
  std::vector<std::string> out;
  detail::collect_unknown(site_factsheet_record(site, version), "", "", out);
  if (version != FactsheetVersion::v3_0) return out;
  // Under 3.0 names; a member 3.0 adds (supportedZones, pauseAllowed, ...) is a row.
  std::vector<std::string> named;
  for (const std::string& path : out) {
    std::string at = detail::path_in_3_0(path);
    const std::string pattern = detail::pattern_of(at);
    const FieldRule* row = find_field_rule("factsheet", pattern.c_str());
    if (row != nullptr && row->in[column(ProtocolVersion::V3_0)]) continue;
    // 3.0's own members the version table has no row for.
    static const std::set<std::string> kOwn = {
        "mobileRobotGeometry.envelopes2d[].envelope2dId", "mobileRobotGeometry.envelopes2d[].vertices",
        "mobileRobotGeometry.envelopes3d[].envelope3dId",
        "protocolFeatures.mobileRobotActions[].actionResult", "mobileRobotConfiguration.batteryCharging"};
    if (kOwn.count(pattern) == 0) named.push_back(std::move(at));
  }
  return named;
}

// The factsheet body the vehicle publishes (every section, no header members): the
// site's value with the vehicle's parts laid over it. Objects merge member by member
// with the vehicle's member winning; agvActions, optionalParameters and
// actionParameters are the vehicle's lists (when it gives them), each record taking
// the members it lacks (descriptions, say) from the site's record of the same
// actionType, parameter or key; site records the vehicle does not list are dropped,
// since the vehicle would refuse them. Sections neither gives are filled with the
// neutral "no limit, nothing supported" values.
// Both are in the records' (2.x) names (site_factsheet_record), checked under
// `version`'s value rules. Throws FactsheetError for a bad `site`, std::invalid_argument for bad
// `vehicle_parts` (a fault of the caller, not of the file). Thread-safe; does not block.
inline Json merge_factsheet(const Json& site, const Json& vehicle_parts,
                            FactsheetVersion version = FactsheetVersion::v2_0) {
  detail::FactsheetChecker(version).check(site);  // the records' names, also for 3.0
  if (!vehicle_parts.is_object())
    throw std::invalid_argument("vehicle's factsheet parts: expected an object");
  Json out =
      Json{{"agvGeometry", Json::object()},
           {"loadSpecification", Json::object()},
           {"protocolLimits",
            {{"maxStringLens", Json::object()},
             {"maxArrayLens", Json::object()},
             {"timing", {{"minOrderInterval", 0.0}, {"minStateInterval", 0.0}}}}},
           {"protocolFeatures", {{"optionalParameters", Json::array()}, {"agvActions", Json::array()}}}};
  for (auto it = site.begin(); it != site.end(); ++it)
    if (!detail::is_header_member(it.key())) out = detail::overlay(out, Json{{it.key(), it.value()}});
  for (auto it = vehicle_parts.begin(); it != vehicle_parts.end(); ++it)
    if (!detail::is_header_member(it.key())) out = detail::overlay(out, Json{{it.key(), it.value()}});
  try {
    detail::FactsheetChecker(version).check(out);
  } catch (const FactsheetError& e) {
    throw std::invalid_argument(std::string("vehicle's factsheet parts: ") + e.what());
  }
  return out;
}

// Reads and checks a site's factsheet file; returns its value as written (header
// members included, for merge_factsheet to drop). Throws FactsheetError whose file()
// is `path`: unreadable, not JSON (with line and column), or a bad value (its path).
// Thread-safe; blocks while reading the file.
inline Json load_factsheet_file(const std::string& path, FactsheetVersion version = FactsheetVersion::v2_0) {
  std::error_code ignored;
  if (std::filesystem::is_directory(path, ignored))
    throw FactsheetError(path, "", "cannot be read: a directory");
  errno = 0;
  std::ifstream in(path, std::ios::binary);
  if (!in)
    throw FactsheetError(path, "",
                         "cannot be read: " + std::error_code(errno, std::generic_category()).message());
  std::ostringstream text;
  text << in.rdbuf();
  if (in.bad()) throw FactsheetError(path, "", "cannot be read");
  const std::string body = text.str();
  Json value = Json::parse(body, nullptr, /*allow_exceptions=*/false);
  if (value.is_discarded()) {
    const auto error = mission_adapters::detail::locate_syntax_error(body);
    throw FactsheetError(path, "",
                         "malformed JSON at line " + std::to_string(error.position.line) + ", column " +
                             std::to_string(error.position.column) + ": " + error.reason);
  }
  try {
    check_factsheet(value, version);
  } catch (const FactsheetError& e) {
    throw FactsheetError(path, e.path(), e.problem());
  }
  return value;
}

}  // namespace mission_adapters::vda5050
