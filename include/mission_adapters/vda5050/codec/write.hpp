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

std::string dump_checked(const Json& j);

// A state, the most frequent message, is written straight to text without the tree;
// the text is the same. Only a refused message builds the tree, to name the place.
std::string state_written(const State& state, const Shape& shape);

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

std::string write(const State& state);
std::string write(const State& state, ProtocolVersion version);

// The current time as the header's timestamp for `version` (UTC):
// "YYYY-MM-DDTHH:mm:ss.ssZ" for 2.x, "YYYY-MM-DDTHH:mm:ss.sssZ" for 3.0 (kValueRules).
std::string iso8601_utc_now(ProtocolVersion version = ProtocolVersion::V2_0);

}  // namespace mission_adapters::vda5050
