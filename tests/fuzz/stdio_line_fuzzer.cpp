// libFuzzer harness for mission-agent's --stdio input: any bytes, cut into lines
// (capped at 4 KiB) and each line applied to a vehicle as the agent applies it. The
// lines do not depend on how the bytes arrive in pieces; a line refused with a
// problem changes nothing; the state always writes and reads back. Never a crash.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "mission_adapters/agent/stdio.hpp"
#include "mission_adapters/vda5050/codec.hpp"
#include "mission_adapters/vda5050/simulated_driver.hpp"

namespace {

namespace v = mission_adapters::vda5050;

constexpr std::size_t kMaxLine = 4096;
constexpr std::size_t kMaxLinesApplied = 16;

void check(bool ok) {
  if (!ok) std::abort();
}

// (number, text) of each line kept; text "\x01too long" for a line skipped.
using Lines = std::vector<std::pair<unsigned long, std::string>>;

Lines split(std::string_view bytes, std::size_t piece) {
  Lines out;
  mission_adapters::agent::stdio::LineSplitter splitter(
      kMaxLine, [&](unsigned long n, std::string_view line) { out.emplace_back(n, std::string(line)); },
      [&](unsigned long n) { out.emplace_back(n, "\x01too long"); });
  while (!bytes.empty()) {
    const std::size_t k = piece < bytes.size() ? piece : bytes.size();
    splitter.feed(bytes.substr(0, k));
    bytes.remove_prefix(k);
  }
  splitter.finish();
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::size_t piece = 1 + data[0] % 64;
  const std::string_view bytes(reinterpret_cast<const char*>(data + 1), size - 1);
  const Lines lines = split(bytes, bytes.size() + 1);
  check(split(bytes, piece) == lines);
  for (const auto& [number, text] : lines) {
    check(text.size() <= kMaxLine);
    check(text.find('\n') == std::string::npos);
    (void)number;
  }

  // The agent's own lines (an e-stop line per emergencyStop) would flood the run.
  mission_adapters::agent::logger().set_level(mission_adapters::agent::Level::error);
  v::SimulatedDriver driver;
  // Not started: decisions are made on this thread; nothing is driven or published.
  v::Vehicle vehicle(v::VehicleConfig{}, driver, [](v::Topic, std::string) {});
  mission_adapters::agent::Options options;
  mission_adapters::agent::Session session{vehicle, driver, options};
  std::size_t applied = 0;
  for (const auto& [number, text] : lines) {
    if (text == "\x01too long") continue;
    if (++applied > kMaxLinesApplied) break;
    const v::State before = vehicle.state();
    const std::string problem = mission_adapters::agent::stdio::handle_line(session, text);
    const v::State after = vehicle.state();
    if (!problem.empty()) {
      check(after.orderId == before.orderId && after.orderUpdateId == before.orderUpdateId);
      check(after.errors.size() == before.errors.size());
      check(after.nodeStates.size() == before.nodeStates.size());
      check(after.actionStates.size() == before.actionStates.size());
      check(after.safetyState.eStop == before.safetyState.eStop);
    }
  }
  const v::State state = vehicle.state();
  const v::State back = v::read_state(v::write(state));
  check(back.orderId == state.orderId && back.errors.size() == state.errors.size());
  return 0;
}
