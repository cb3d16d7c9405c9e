// libFuzzer harness for the VDA 5050 order reader: any bytes give an Order or a
// MessageError, never another exception or a crash. An order read is checked to
// satisfy the order rules and to read back from its own writing unchanged.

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

[[noreturn]] void fail(const char* property, const char* detail = "") {
  std::fprintf(stderr, "order reader fuzzer: property broken: %s %s\n", property, detail);
  std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  try {
    const v::Order order = v::read_order(text);
    try {
      v::check_order_rules(order);
    } catch (const v::MessageError& e) {
      fail("an order read satisfies the order rules", e.what());
    }
    const std::string written = v::write(order);
    const v::Order again = v::read_order(written);
    if (v::to_json(again) != v::to_json(order)) fail("an order reads back from its own writing unchanged");
  } catch (const v::MessageError& e) {
    const std::string what = e.what();
    if (e.syntax()) {
      if (e.line() == 0 || e.column() == 0) fail("a syntax error has a 1-based line and column", e.what());
      if (what.rfind("malformed JSON at line ", 0) != 0) fail("a syntax error says so", e.what());
    } else {
      const std::string prefix = (e.path().empty() ? std::string("(root)") : e.path()) + ": ";
      if (what.rfind(prefix, 0) != 0) fail("what() starts with the path", e.what());
    }
  } catch (const std::exception& e) {
    fail("only MessageError escapes the reader", e.what());
  }
  return 0;
}
