#pragma once
// The reading machinery every message reader is built on: JSON paths built only for
// an error, checked conversions of one value, ObjectReader over one object's members,
// and parse_text (malformed text and too deep nesting refused with MessageError).

#include <array>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "mission_adapters/detail/json_syntax.hpp"
#include "mission_adapters/vda5050/codec/errors.hpp"
#include "mission_adapters/vda5050/codec/names.hpp"
#include "mission_adapters/vda5050/messages.hpp"

namespace mission_adapters::vda5050::detail {

// A JSON path built only when an error is thrown: each level lives on the reader's stack.
struct Where {
  const Where* parent = nullptr;
  const char* key = nullptr;  // nullptr: an array element at `index`, or the root
  std::size_t index = 0;

  static Where root() { return {}; }
  Where child(const char* k) const { return {this, k, 0}; }
  Where item(std::size_t i) const { return {this, nullptr, i}; }

  std::string str() const {
    if (parent == nullptr) return {};
    std::string s = parent->str();
    if (key != nullptr) {
      if (!s.empty()) s += '.';
      s += key;
    } else {
      s += '[';
      s += std::to_string(index);
      s += ']';
    }
    return s;
  }
};

[[noreturn]] void fail(const Where& w, const std::string& problem);

std::uint32_t as_uint32(const Json& v, const Where& w);

double as_number(const Json& v, const Where& w);

std::string range_text(double v);

double as_number_in(const Json& v, const Where& w, double min, double max);

constexpr double kNoMax = std::numeric_limits<double>::infinity();
constexpr double kNoMin = -std::numeric_limits<double>::infinity();

// "NONE, SOFT, HARD": the names of E a column spells (names.hpp), for error messages.
template <typename E>
const char* enum_list(std::size_t column = kRecordColumn) {
  static const std::array<std::string, kColumnCount> lists = [] {
    std::array<std::string, kColumnCount> out;
    for (std::size_t c = 0; c < kColumnCount; ++c) {
      for (std::size_t i = 0; i < EnumNames<E>::names.size(); ++i) {
        const char* name = spelling(static_cast<E>(i), c);
        if (name == nullptr) continue;
        if (!out[c].empty()) out[c] += ", ";
        out[c] += name;
      }
    }
    return out;
  }();
  return lists[column < kColumnCount ? column : kRecordColumn].c_str();
}

template <typename E>
E as_enum(const Json& v, const Where& w, std::size_t column = kRecordColumn) {
  E out{};
  if (v.is_string() && parse_in(v.get_ref<const std::string&>(), column, out)) return out;
  fail(w, std::string("expected one of ") + enum_list<E>(column));
}

// Reads the members of one JSON object. Remembers which members it was asked for,
// so that rest() can return the others.
class ObjectReader {
 public:
  ObjectReader(const Json& object, const Where& where) : object_(object), where_(where) {
    if (!object.is_object()) fail(where, "expected an object");
  }

  const Where& where() const { return where_; }

  // The member, or nullptr when absent and optional.
  const Json* find(const char* key, bool required, const char* expected) {
    if (asked_ < kMaxKeys) keys_[asked_] = key;
    ++asked_;
    const auto it = object_.find(key);
    if (it == object_.end()) {
      if (required) fail(where_.child(key), std::string("missing, expected ") + expected);
      return nullptr;
    }
    ++found_;
    return &*it;
  }

  std::string str(const char* key) {
    const Json& v = *find(key, true, "a string");
    if (!v.is_string()) fail(where_.child(key), "expected a string");
    return v.get<std::string>();
  }
  std::optional<std::string> opt_str(const char* key) {
    const Json* v = find(key, false, "a string");
    if (v == nullptr) return std::nullopt;
    if (!v->is_string()) fail(where_.child(key), "expected a string");
    return v->get<std::string>();
  }
  std::uint32_t u32(const char* key) { return as_uint32(*find(key, true, "an integer"), where_.child(key)); }
  double num(const char* key, double min = kNoMin, double max = kNoMax) {
    return as_number_in(*find(key, true, "a number"), where_.child(key), min, max);
  }
  std::optional<double> opt_num(const char* key, double min = kNoMin, double max = kNoMax) {
    const Json* v = find(key, false, "a number");
    if (v == nullptr) return std::nullopt;
    return as_number_in(*v, where_.child(key), min, max);
  }
  bool boolean(const char* key) {
    const Json& v = *find(key, true, "a boolean");
    if (!v.is_boolean()) fail(where_.child(key), "expected a boolean");
    return v.get<bool>();
  }
  std::optional<bool> opt_bool(const char* key) {
    const Json* v = find(key, false, "a boolean");
    if (v == nullptr) return std::nullopt;
    if (!v->is_boolean()) fail(where_.child(key), "expected a boolean");
    return v->get<bool>();
  }
  // An enum value as `column` spells it (names.hpp).
  template <typename E>
  E enumeration(const char* key, std::size_t column = kRecordColumn) {
    const Json* v = find(key, true, (std::string("one of ") + enum_list<E>(column)).c_str());
    return as_enum<E>(*v, where_.child(key), column);
  }
  template <typename E>
  std::optional<E> opt_enumeration(const char* key, std::size_t column = kRecordColumn) {
    const Json* v = find(key, false, "");
    if (v == nullptr) return std::nullopt;
    return as_enum<E>(*v, where_.child(key), column);
  }
  // The member as it is, checked to be an object.
  const Json* object(const char* key, bool required) {
    const Json* v = find(key, required, "an object");
    if (v != nullptr && !v->is_object()) fail(where_.child(key), "expected an object");
    return v;
  }
  // Calls read(element, element_where) for each element of the array member; false
  // when it is absent and optional.
  template <typename Read>
  bool array(const char* key, bool required, Read read) {
    const Json* v = find(key, required, "an array");
    if (v == nullptr) return false;
    const Where w = where_.child(key);
    if (!v->is_array()) fail(w, "expected an array");
    for (std::size_t i = 0; i < v->size(); ++i) read((*v)[i], w.item(i));
    return true;
  }

  // The members that were not asked for.
  Json rest() const {
    Json extra = Json::object();
    if (found_ == object_.size()) return extra;
    for (auto it = object_.begin(); it != object_.end(); ++it) {
      if (!asked(it.key())) extra[it.key()] = it.value();
    }
    return extra;
  }

 private:
  static constexpr std::size_t kMaxKeys = 32;

  bool asked(const std::string& key) const {
    for (std::size_t i = 0; i < asked_ && i < kMaxKeys; ++i) {
      if (key == keys_[i]) return true;
    }
    return false;
  }

  const Json& object_;
  Where where_;
  std::array<const char*, kMaxKeys> keys_{};
  std::size_t asked_ = 0;
  std::size_t found_ = 0;
};

// Deepest nesting a message may have. Parsing and destroying a value are iterative,
// but copying and writing one recurse, so a deeper payload is refused before either.
constexpr std::size_t kMaxDepth = 64;

// Byte offset of the bracket that opens level kMaxDepth + 1 in well-formed JSON text, or npos.
std::size_t too_deep_at(std::string_view text);

Json parse_text(std::string_view text);

}  // namespace mission_adapters::vda5050::detail
