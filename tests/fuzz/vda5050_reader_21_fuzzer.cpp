// libFuzzer harness for the readers under 2.1 and 3.0: any bytes, read as each of the
// five messages for 2.1 and for 3.0, give the record or a MessageError, never another
// exception or a crash. A message read reads back unchanged from its own version's
// writing, a 2.1 message's 2.0 writing reads under 2.0, and fields_outside names only
// fields that are there.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <string>
#include <string_view>

#include "mission_adapters/vda5050/codec.hpp"

namespace {

namespace v = mission_adapters::vda5050;
using V = v::ProtocolVersion;

[[noreturn]] void fail(const char* property, const char* detail = "") {
  std::fprintf(stderr, "2.1 reader fuzzer: property broken: %s %s\n", property, detail);
  std::abort();
}

void check_error(const v::MessageError& e) {
  const std::string what = e.what();
  if (e.syntax()) {
    if (e.line() == 0 || e.column() == 0) fail("a syntax error has a 1-based line and column", e.what());
  } else {
    const std::string prefix = (e.path().empty() ? std::string("(root)") : e.path()) + ": ";
    if (what.rfind(prefix, 0) != 0) fail("what() starts with the path", e.what());
  }
}

// read(text, version) -> record, for one message kind, under `version`.
template <typename Read>
void exercise(std::string_view text, Read read, V version) {
  try {
    const auto m = read(text, version);
    const auto again = read(v::write(m, version), version);
    if (v::to_json(again, version) != v::to_json(m, version))
      fail("a message reads back from its own version's writing", v::version_string(version));
    if (v::to_json(again, version)["version"] != v::version_string(version))
      fail("the writing carries its version", v::version_string(version));
    if (version == V::V2_1) read(v::write(m, V::V2_0), V::V2_0);
  } catch (const v::MessageError& e) {
    check_error(e);
  } catch (const std::exception& e) {
    fail("only MessageError escapes", e.what());
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  for (const V version : {V::V2_1, V::V3_0}) {
    exercise(
        text, [](std::string_view t, V ver) { return v::read_order(t, ver); }, version);
    exercise(
        text, [](std::string_view t, V ver) { return v::read_instant_actions(t, ver); }, version);
    exercise(
        text, [](std::string_view t, V ver) { return v::read_state(t, ver); }, version);
    exercise(
        text, [](std::string_view t, V ver) { return v::read_connection(t, ver); }, version);
    exercise(
        text, [](std::string_view t, V ver) { return v::read_factsheet(t, ver); }, version);
  }
  try {
    const v::Order o = v::read_order(text, V::V2_1);
    for (const v::FieldUse& use : v::fields_outside(o, V::V2_0)) {
      if (use.rule == nullptr || use.path.find("].corridor") == std::string::npos)
        fail("a corridor use", use.path.c_str());
    }
    if (!v::fields_outside(o, V::V2_1).empty()) fail("2.1 defines every field of a 2.1 order");
  } catch (const v::MessageError&) {
  }
  try {
    const v::State s = v::read_state(text, V::V2_1);
    if (!v::fields_outside(s, V::V2_1).empty()) fail("2.1 defines every field of a 2.1 state");
  } catch (const v::MessageError&) {
  }
  return 0;
}
