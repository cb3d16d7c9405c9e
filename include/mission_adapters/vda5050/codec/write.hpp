#pragma once
// write(message[, version]): the message as compact text, and the header's timestamp.

#include <array>
#include <chrono>
#include <cstddef>
#include <ctime>
#include <string>

#include <nlohmann/json.hpp>

#include "mission_adapters/vda5050/codec/elements.hpp"
#include "mission_adapters/vda5050/codec/errors.hpp"
#include "mission_adapters/vda5050/codec/reader.hpp"
#include "mission_adapters/vda5050/codec/state.hpp"
#include "mission_adapters/vda5050/codec/state_text.hpp"
#include "mission_adapters/vda5050/messages.hpp"
#include "mission_adapters/vda5050/version_rules.hpp"

namespace mission_adapters::vda5050 {

namespace detail {

inline std::string dump_checked(const Json& j) {
  refuse_non_finite(j, Where::root());
  return j.dump(-1, ' ', false, Json::error_handler_t::replace);
}

// A state, the most frequent message, is written straight to text without the tree;
// the text is the same. Only a refused message builds the tree, to name the place.
inline std::string state_written(const State& state, const Shape& shape) {
  try {
    return state_text(state, shape);
  } catch (const NonFinite&) {
    refuse_non_finite(state_json(state, shape), Where::root());
    throw WriteError("", "not a finite number: JSON has no such value, the message is not written");
  }
}

}  // namespace detail

// to_json(x) as compact text; bytes that are not UTF-8 become U+FFFD. Throws
// WriteError for a number that is not finite.
template <typename T>
std::string write(const T& message) {
  return detail::dump_checked(to_json(message));
}

// to_json(x, version) as compact text, as write(x) otherwise.
template <typename T>
std::string write(const T& message, ProtocolVersion version) {
  return detail::dump_checked(to_json(message, version));
}

inline std::string write(const State& state) { return detail::state_written(state, {}); }
inline std::string write(const State& state, ProtocolVersion version) {
  return detail::state_written(state, detail::shape_of(version));
}

// The current time as the header's timestamp for `version` (UTC):
// "YYYY-MM-DDTHH:mm:ss.ssZ" for 2.x, "YYYY-MM-DDTHH:mm:ss.sssZ" for 3.0 (kValueRules).
inline std::string iso8601_utc_now(ProtocolVersion version = ProtocolVersion::V2_0) {
  const auto now = std::chrono::system_clock::now();
  const auto since_epoch = now.time_since_epoch();
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(since_epoch);
  const auto millis = std::chrono::duration_cast<std::chrono::milliseconds>(since_epoch - seconds).count();
  const auto t = static_cast<std::time_t>(seconds.count());
  std::tm utc{};
  gmtime_r(&t, &utc);
  std::array<char, 40> buffer{};
  const std::size_t n = std::strftime(buffer.data(), buffer.size(), "%Y-%m-%dT%H:%M:%S", &utc);
  std::string out(buffer.data(), n);
  out += '.';
  const std::array<char, 3> digits{static_cast<char>('0' + millis / 100),
                                   static_cast<char>('0' + millis / 10 % 10),
                                   static_cast<char>('0' + millis % 10)};
  const int wanted = value_rules(version).timestampFractionDigits;
  for (int i = 0; i < wanted && i < 3; ++i) out += digits[static_cast<std::size_t>(i)];
  out += 'Z';
  return out;
}

}  // namespace mission_adapters::vda5050
