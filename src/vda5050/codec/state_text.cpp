/*
 * Writes JSON text straight into a string, without building a Json tree first. The append_
 * functions each add one value, and the put_text overloads add a key with its value when the
 * optional is set. state_text picks the column and hands over to state_text_in, compiled once per
 * column. A number JSON cannot express throws NonFinite, which leaves the output string half
 * written, so the caller must drop it.
 */
#include "mission_adapters/vda5050/codec/state_text.hpp"

namespace mission_adapters::vda5050::detail {

// Plain stretches are copied in one go: i runs ahead and copied marks where the pending stretch
// starts. Before an escape or a replacement that stretch must be appended first, or text would be
// lost.
void append_string(std::string& out, std::string_view s) {
  static constexpr std::array<char, 16> kHex{'0', '1', '2', '3', '4', '5', '6', '7',
                                             '8', '9', 'a', 'b', 'c', 'd', 'e', 'f'};
  const auto byte = [&s](std::size_t i) { return static_cast<unsigned char>(s[i]); };
  out += '"';
  std::size_t copied = 0;  // s[copied, i) is plain text not yet appended
  std::size_t i = 0;
  while (i < s.size()) {
    const unsigned char c = byte(i);
    if (c >= 0x20 && c < 0x80 && c != '"' && c != '\\') {
      ++i;
      continue;
    }
    if (c < 0x80) {
      out.append(s.data() + copied, i - copied);
      out += '\\';
      switch (c) {
        case '"': out += '"'; break;
        case '\\': out += '\\'; break;
        case '\b': out += 'b'; break;
        case '\t': out += 't'; break;
        case '\n': out += 'n'; break;
        case '\f': out += 'f'; break;
        case '\r': out += 'r'; break;
        default:
          out += "u00";
          out += kHex[static_cast<std::size_t>(c >> 4U)];
          out += kHex[c & 0xFU];
      }
      copied = ++i;
      continue;
    }
    // The well-formed sequences: the second byte's range depends on the lead byte.
    std::size_t length = 0;
    // Limits for the second byte. E0 and F0 raise the lower one to shut out overlong forms, ED
    // lowers the upper one to shut out surrogates, and F4 stops at U+10FFFF. A byte that cannot
    // lead keeps length 0.
    unsigned char low = 0x80;
    unsigned char high = 0xBF;
    if (c >= 0xC2 && c <= 0xDF) {
      length = 2;
    } else if (c >= 0xE0 && c <= 0xEF) {
      length = 3;
      if (c == 0xE0) low = 0xA0;
      if (c == 0xED) high = 0x9F;
    } else if (c >= 0xF0 && c <= 0xF4) {
      length = 4;
      if (c == 0xF0) low = 0x90;
      if (c == 0xF4) high = 0x8F;
    }
    std::size_t fit = 1;  // the lead byte and the continuation bytes that fit it
    while (fit < length && i + fit < s.size() && byte(i + fit) >= low && byte(i + fit) <= high) {
      ++fit;
      // Only the second byte has special limits; later ones take the full range 80 to BF.
      low = 0x80;
      high = 0xBF;
    }
    if (fit == length) {
      i += length;
      continue;
    }
    out.append(s.data() + copied, i - copied);
    // Text that is not UTF-8 becomes U+FFFD, one per broken sequence. For E2 82 41 fit is 2, so
    // one replacement is written and 41 is read next as the letter A.
    out += "\xEF\xBF\xBD";
    i += fit;  // the byte that did not fit starts the next sequence
    copied = i;
  }
  out.append(s.data() + copied, i - copied);
  out += '"';
}

void append_bool(std::string& out, bool b) { out += b ? "true" : "false"; }

void append_number(std::string& out, double v) {
  if (!std::isfinite(v)) throw NonFinite{};
  // The sign is taken from the sign bit, so negative zero is written as -0.0.
  if (std::signbit(v)) out += '-';
  v = std::fabs(v);
  if (v == 0.0) {
    out += "0.0";
    return;
  }
  std::array<char, 32> sci{};  // "d[.ddd]e(+|-)x..."
  const char* const end =
      std::to_chars(sci.data(), sci.data() + sci.size(), v, std::chars_format::scientific).ptr;
  std::array<char, 20> digits{};
  int k = 0;
  const char* p = sci.data();
  for (; p != end && *p != 'e'; ++p) {
    if (*p != '.') digits[static_cast<std::size_t>(k++)] = *p;
  }
  ++p;  // 'e'
  const bool negative_exponent = *p == '-';
  int exponent = 0;
  for (++p; p < end; ++p) exponent = exponent * 10 + (*p - '0');
  // n is the place of the decimal point counted from the first digit. 12.5 arrives as 1.25e+01, so
  // the digits are 125, k is 3 and n is 2.
  const int n = (negative_exponent ? -exponent : exponent) + 1;
  const auto put_digits = [&](int from, int to) {
    out.append(digits.data() + from, static_cast<std::size_t>(to - from));
  };
  // A whole number: 1500 has digits 15 and n 4, so two zeros and .0 follow. The .0 keeps it a
  // float for readers that tell the two apart.
  if (k <= n && n <= 15) {
    put_digits(0, k);
    out.append(static_cast<std::size_t>(n - k), '0');
    out += ".0";
  } else if (0 < n && n <= 15) {
    put_digits(0, n);
    out += '.';
    put_digits(n, k);
  } else if (-4 < n && n <= 0) {
    // A small fraction: 0.00125 has n -2, which puts two zeros before the digits 125.
    out += "0.";
    out.append(static_cast<std::size_t>(-n), '0');
    put_digits(0, k);
  } else {
    put_digits(0, 1);
    if (k > 1) {
      out += '.';
      put_digits(1, k);
    }
    const int e = n - 1;
    out += e < 0 ? "e-" : "e+";
    const int magnitude = e < 0 ? -e : e;
    // The exponent gets at least two digits, as in 1e-05.
    if (magnitude < 10) out += '0';
    append_integer(out, magnitude);
  }
}

void append_json(std::string& out, const Json& v) {
  // Must come before dump, which would write null for NaN or infinity without any error.
  if (has_non_finite(v)) throw NonFinite{};
  out += v.dump(-1, ' ', false, Json::error_handler_t::replace);
}

void put_text(ObjectText& o, std::string_view k, const std::optional<std::string>& v) {
  // The key is written only with a value, so an unset optional leaves no trace in the object.
  if (v) append_string(o.key(k), *v);
}

void put_text(ObjectText& o, std::string_view k, const std::optional<double>& v) {
  if (v) append_number(o.key(k), *v);
}

void put_text(ObjectText& o, std::string_view k, const std::optional<bool>& v) {
  if (v) append_bool(o.key(k), *v);
}

void put_text(ObjectText& o, std::string_view k, const std::optional<std::int32_t>& v) {
  if (v) append_integer(o.key(k), *v);
}

void put_text(ObjectText& o, std::string_view k, const std::optional<Json>& v) {
  if (v) append_json(o.key(k), *v);
}

std::string state_text(const State& s, const Shape& shape) {
  static_assert(kColumnCount == 4, "a case per column");
  // Turns the column known at run time into a template argument. The last column is the default
  // branch, so the function returns on every path; the assertion stops the build when a column is
  // added without its case.
  switch (shape.column) {
    case 0: return state_text_in<0>(s, shape);
    case 1: return state_text_in<1>(s, shape);
    case 2: return state_text_in<2>(s, shape);
    default: return state_text_in<3>(s, shape);
  }
}

}  // namespace mission_adapters::vda5050::detail
