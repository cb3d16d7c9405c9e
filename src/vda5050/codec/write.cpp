/*
 * Writes a State as message text and produces the timestamp that messages carry. state_written
 * takes the direct text writer first and builds a Json tree only when that writer meets a number
 * JSON cannot hold.
 */
#include "mission_adapters/vda5050/codec/write.hpp"

namespace mission_adapters::vda5050 {

namespace detail {

std::string dump_checked(const Json& j) {
  // Checked first, since dump would turn NaN or infinity into null.
  refuse_non_finite(j, Where::root());
  return j.dump(-1, ' ', false, Json::error_handler_t::replace);
}

std::string state_written(const State& state, const Shape& shape) {
  try {
    return state_text(state, shape);
  } catch (const NonFinite&) {
    // NonFinite carries no path, so the message is built again as a tree, in which
    // refuse_non_finite can name the member. The throw after it covers the case that the tree
    // shows no such number.
    refuse_non_finite(state_json(state, shape), Where::root());
    throw WriteError("", "not a finite number: JSON has no such value, the message is not written");
  }
}

}  // namespace detail

std::string write(const State& state) { return detail::state_written(state, {}); }

std::string write(const State& state, ProtocolVersion version) {
  return detail::state_written(state, detail::shape_of(version));
}

std::string iso8601_utc_now(ProtocolVersion version) {
  const auto now = std::chrono::system_clock::now();
  const auto since_epoch = now.time_since_epoch();
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(since_epoch);
  // What is left after the whole seconds, so 0 to 999 for times since 1970.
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
  // Digits are cut, not rounded: 47 ms gives 0, 4, 7, and with two digits wanted the text ends in
  // .04Z.
  for (int i = 0; i < wanted && i < 3; ++i) out += digits[static_cast<std::size_t>(i)];
  out += 'Z';
  return out;
}

}  // namespace mission_adapters::vda5050
