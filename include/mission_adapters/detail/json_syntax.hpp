#pragma once
// Where and why JSON text fails to parse, shared by the JSON readers (json.hpp,
// vda5050/codec.hpp). Needs nlohmann/json. Stateless: thread-safe, non-blocking.

#include <cstddef>
#include <string>
#include <string_view>
#include <utility>

#include <nlohmann/json.hpp>

namespace mission_adapters::detail {

struct TextPosition {
  std::size_t line = 1;
  std::size_t column = 1;
};

// Line and column of the character at 0-based byte offset `offset`; an offset past
// the end is the position just after the last character.
inline TextPosition text_position(std::string_view text, std::size_t offset) {
  TextPosition pos;
  const std::size_t end = offset < text.size() ? offset : text.size();
  for (std::size_t i = 0; i < end; ++i) {
    const auto byte = static_cast<unsigned char>(text[i]);
    if (byte == '\n') {
      ++pos.line;
      pos.column = 1;
    } else if ((byte & 0xC0U) != 0x80U) {  // not a UTF-8 continuation byte
      ++pos.column;
    }
  }
  return pos;
}

// Second pass over text that failed to parse: records where and why it failed.
// Unlike parse_error's own offset, this also covers a number too large for a double.
struct FirstSyntaxError : nlohmann::json_sax<nlohmann::json> {
  std::size_t offset = 0;
  std::string reason;

  bool null() override { return true; }
  bool boolean(bool) override { return true; }
  bool number_integer(number_integer_t) override { return true; }
  bool number_unsigned(number_unsigned_t) override { return true; }
  bool number_float(number_float_t, const string_t&) override { return true; }
  bool string(string_t&) override { return true; }
  bool binary(binary_t&) override { return true; }
  bool start_object(std::size_t) override { return true; }
  bool key(string_t&) override { return true; }
  bool end_object() override { return true; }
  bool start_array(std::size_t) override { return true; }
  bool end_array() override { return true; }
  bool parse_error(std::size_t position, const std::string&, const nlohmann::json::exception& e) override {
    offset = position;
    // Keep nlohmann's reason without its "[json.exception...] parse error at ...: " prefix.
    reason = e.what();
    if (!reason.empty() && reason[0] == '[') reason.erase(0, reason.find("] ") + 2);
    if (reason.rfind("parse error", 0) == 0) reason.erase(0, reason.find(": ") + 2);
    return false;
  }
};

struct SyntaxErrorAt {
  TextPosition position;
  std::string reason;
};

// For text that nlohmann::json::parse rejected: the 1-based line and column of the
// character at which parsing failed, and why.
inline SyntaxErrorAt locate_syntax_error(std::string_view text) {
  FirstSyntaxError error;
  nlohmann::json::sax_parse(text.begin(), text.end(), &error);
  // error.offset is the 1-based offset of the character at which parsing failed.
  return {text_position(text, error.offset == 0 ? 0 : error.offset - 1), std::move(error.reason)};
}

}  // namespace mission_adapters::detail
