/*
 * Turns message text into Json and checks single values, throwing MessageError when one breaks a
 * rule. parse_text takes whole text through a syntax check and then a depth check. The as_
 * functions work on values already parsed and name the place through the Where they are given. A
 * caller gets a usable value or an exception, never a fallback.
 */
#include "mission_adapters/vda5050/codec/reader.hpp"

namespace mission_adapters::vda5050::detail {

[[noreturn]] void fail(const Where& w, const std::string& problem) { throw MessageError(w.str(), problem); }

std::uint32_t as_uint32(const Json& v, const Where& w) {
  if (v.is_number_unsigned()) {
    const auto u = v.get<std::uint64_t>();
    if (u <= std::numeric_limits<std::uint32_t>::max()) return static_cast<std::uint32_t>(u);
  } else if (v.is_number_float()) {
    // JSON Schema counts 2.0 as an integer.
    const double d = v.get<double>();
    // The range is tested before the cast, as converting an out-of-range double is undefined. 2.0
    // gives 2, while 2.5 and -1.0 go on to fail.
    if (d >= 0.0 && d <= 4294967295.0 && std::floor(d) == d) return static_cast<std::uint32_t>(d);
  }
  fail(w, "expected an integer from 0 to 4294967295");
}

double as_number(const Json& v, const Where& w) {
  if (!v.is_number()) fail(w, "expected a number");
  return v.get<double>();
}

std::string range_text(double v) {
  std::string s = Json(v).dump();
  // Drops the fraction dump adds to a whole number: 100.0 reads as 100, while 0.5 stays.
  if (s.size() > 2 && s.compare(s.size() - 2, 2, ".0") == 0) s.resize(s.size() - 2);
  return s;
}

double as_number_in(const Json& v, const Where& w, double min, double max) {
  const double d = as_number(v, w);
  if (d < min || d > max) {
    if (max == std::numeric_limits<double>::infinity())
      fail(w, "expected a number of at least " + range_text(min));
    fail(w, "expected a number from " + range_text(min) + " to " + range_text(max));
  }
  return d;
}

std::size_t too_deep_at(std::string_view text) {
  std::size_t depth = 0;
  bool in_string = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (in_string) {
      if (c == '\\') {
        // Steps over the escaped character, so an escaped quote does not end the string.
        ++i;
      } else if (c == '"') {
        in_string = false;
      }
    } else if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      if (++depth > kMaxDepth) return i;
    } else if (c == ']' || c == '}') {
      // Cannot go below zero: parse_text runs this only on text that parsed, so the brackets
      // outside strings balance.
      --depth;
    }
  }
  return std::string_view::npos;
}

Json parse_text(std::string_view text) {
  Json document = Json::parse(text.begin(), text.end(), nullptr, /*allow_exceptions=*/false);
  if (document.is_discarded()) {
    // With exceptions off the parser hands back no position, so the text is searched again for it.
    const auto error = mission_adapters::detail::locate_syntax_error(text);
    throw MessageError::malformed(error.position.line, error.position.column, error.reason);
  }
  const std::size_t deep = too_deep_at(text);
  if (deep != std::string_view::npos) {
    const auto pos = mission_adapters::detail::text_position(text, deep);
    throw MessageError("", "nested deeper than " + std::to_string(kMaxDepth) + " levels at line " +
                               std::to_string(pos.line) + ", column " + std::to_string(pos.column));
  }
  return document;
}

}  // namespace mission_adapters::vda5050::detail
