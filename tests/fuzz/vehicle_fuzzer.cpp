// libFuzzer harness for the vehicle's acceptance logic: any bytes, taken as an
// order or as instant actions by a vehicle that is fresh, driving an order or
// done with one, give either an accepted message or an error in the state, and
// the state always writes and reads back. Never a crash.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "mission_adapters/vda5050/codec.hpp"
#include "mission_adapters/vda5050/simulated_driver.hpp"
#include "mission_adapters/vda5050/vehicle.hpp"

namespace {

namespace v = mission_adapters::vda5050;

class NullDriver : public v::Driver {
 public:
  v::DriverCapabilities capabilities() const override { return v::SimulatedDriver::default_capabilities(); }
  void attach(v::DriverReports*) override {}
  void drive(const v::DriveSegment&) override {}
  void pause() override {}
  void resume() override {}
  void stop() override {}
  void startAction(std::uint64_t, const v::SegmentAction&) override {}
  void stopAction(std::uint64_t, const std::string&) override {}
};

const char* const kSituationOrder =
    R"({"headerId":1,"timestamp":"2024-05-01T10:00:00.00Z","version":"2.0.0","manufacturer":"acme","serialNumber":"ci-1",)"
    R"("orderId":"o1","orderUpdateId":2,"nodes":[{"nodeId":"A","sequenceId":0,"released":true,"actions":[]},)"
    R"({"nodeId":"B","sequenceId":2,"released":true,"actions":[{"actionType":"pick","actionId":"p1","blockingType":"HARD"}]},)"
    R"({"nodeId":"C","sequenceId":4,"released":false,"actions":[]}],"edges":[)"
    R"({"edgeId":"AB","sequenceId":1,"released":true,"startNodeId":"A","endNodeId":"B","actions":[]},)"
    R"({"edgeId":"BC","sequenceId":3,"released":false,"startNodeId":"B","endNodeId":"C","actions":[]}]})";

void check(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const unsigned mode = data[0];
  const std::string_view text(reinterpret_cast<const char*>(data + 1), size - 1);
  NullDriver driver;
  // Not started: decisions are made in receive(); nothing is driven or published.
  v::VehicleConfig config;
  config.manufacturer = "acme";
  config.serialNumber = "ci-1";
  v::Vehicle vehicle(config, driver, [](v::Topic, std::string) {});
  if ((mode & 1U) != 0) vehicle.receive(v::Topic::order, kSituationOrder);
  if ((mode & 4U) != 0) vehicle.emergencyStop();
  const v::State before = vehicle.state();
  const bool as_order = (mode & 2U) == 0;
  vehicle.receive(as_order ? v::Topic::order : v::Topic::instantActions, text);
  const v::State after = vehicle.state();

  bool readable = true;
  try {
    if (as_order) {
      (void)v::read_order(text);
    } else {
      (void)v::read_instant_actions(text);
    }
  } catch (const v::MessageError&) {
    readable = false;
  }
  // Unreadable bytes always leave a validationError and change nothing else.
  if (!readable) {
    check(!after.errors.empty() && after.errors.back().errorType == "validationError");
    check(after.orderId == before.orderId && after.orderUpdateId == before.orderUpdateId);
    check(after.nodeStates.size() == before.nodeStates.size());
  }
  // An order that changed nothing was a resend or left an error.
  if (readable && as_order && after.orderId == before.orderId &&
      after.orderUpdateId == before.orderUpdateId && after.nodeStates.size() == before.nodeStates.size() &&
      after.errors.size() <= before.errors.size()) {
    check(after.errors.size() == before.errors.size());
  }
  const std::string written = v::write(after);
  const v::State back = v::read_state(written);
  check(back.orderId == after.orderId && back.errors.size() == after.errors.size());
  return 0;
}
