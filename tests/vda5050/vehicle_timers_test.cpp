// The threaded vehicle on the timer table: four threads of its own (no watchdog), and
// the periodic state counted from the last state sent, not from a wanted one that
// equalled it.

#include <dirent.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstddef>
#include <thread>

#include "mission_adapters/vda5050/vehicle.hpp"
#include "vehicle_support.hpp"

namespace {

namespace v = mission_adapters::vda5050;
using std::chrono::milliseconds;

std::size_t thread_count() {
  std::size_t n = 0;
  if (DIR* d = opendir("/proc/self/task")) {
    while (const dirent* e = readdir(d))
      if (e->d_name[0] != '.') ++n;
    closedir(d);
  }
  return n;
}

TEST(VehicleTimers, StartsFourThreadsAndStopEndsThem) {
  vtest::ManualDriver driver;  // starts no thread of its own
  vtest::Recorder recorder;
  v::Vehicle veh(v::VehicleConfig{}, driver, recorder.sink());
  const std::size_t before = thread_count();
  veh.start();
  // the processor, the executor, the command worker, the publisher (which keeps the timers)
  EXPECT_EQ(thread_count(), before + 4);
  veh.stop();
  EXPECT_TRUE(vtest::eventually([&] { return thread_count() == before; }));
}

TEST(VehicleTimers, AWantedStateEqualToTheLastDoesNotPutThePeriodicOneOff) {
  vtest::ManualDriver driver;
  vtest::Recorder recorder;
  v::VehicleConfig c;
  c.stateInterval = milliseconds(200);
  v::Vehicle veh(c, driver, recorder.sink());
  veh.start();
  veh.connected();
  ASSERT_TRUE(vtest::eventually([&] { return recorder.count(v::Topic::state) >= 1; }));
  veh.reportInputError("unreadable");
  ASSERT_TRUE(vtest::eventually([&] { return recorder.count(v::Topic::state) >= 2; }));
  // The same input error every 40 ms: each wants a state, none differs from the last sent
  // (the state lists an identical error once).
  const std::size_t before = recorder.count(v::Topic::state);
  for (int i = 0; i < 30; ++i) {
    veh.reportInputError("unreadable");
    std::this_thread::sleep_for(milliseconds(40));
  }
  // 1.2 s at one state per 200 ms: about six periodic states (none if each wanted one
  // had put the periodic one off).
  EXPECT_GE(recorder.count(v::Topic::state), before + 3);
  veh.stop();
}

}  // namespace
