// The threaded vehicle's threads: four of its own (no watchdog: the publisher keeps
// the timer table), a start that cannot have them all fails with a clear error and
// leaves nothing running (in child processes whose address space is too small for
// one more thread stack), and the periodic state counted from the last state sent,
// not from a wanted one that equalled it.

#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstddef>
#include <cstdio>
#include <fstream>
#include <string>
#include <system_error>
#include <thread>

#include "mission_adapters/vda5050/vehicle.hpp"
#include "vehicle_support.hpp"

// valgrind's own mappings need address space too (the valgrind step runs this file).
#if defined(__has_include)
#if __has_include(<valgrind/valgrind.h>)
#include <valgrind/valgrind.h>
#define MISSION_ADAPTERS_TEST_UNDER_VALGRIND() (RUNNING_ON_VALGRIND != 0)
#endif
#endif
#ifndef MISSION_ADAPTERS_TEST_UNDER_VALGRIND
#define MISSION_ADAPTERS_TEST_UNDER_VALGRIND() false
#endif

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

// The process's address space in bytes (VmSize), or 0.
std::size_t address_space() {
  std::ifstream in("/proc/self/status");
  for (std::string line; std::getline(in, line);)
    if (line.rfind("VmSize:", 0) == 0) return static_cast<std::size_t>(std::stoull(line.substr(7))) * 1024;
  return 0;
}

// In a child: start() with `room` bytes of address space left. Exit 0: started; 10:
// refused with the clear error, nothing left running, and started once room was
// given back; anything else is a fault (a crash, a thread left behind).
int start_with_room(std::size_t room) {
  vtest::ManualDriver driver;
  vtest::Recorder recorder;
  v::Vehicle veh(v::VehicleConfig{}, driver, recorder.sink());
  const std::size_t before = thread_count();
  rlimit saved{};
  if (::getrlimit(RLIMIT_AS, &saved) != 0) return 2;
  rlimit tight = saved;
  tight.rlim_cur = address_space() + room;
  if (::setrlimit(RLIMIT_AS, &tight) != 0) return 2;
  int outcome = 0;
  try {
    veh.start();
  } catch (const std::system_error& e) {
    outcome = std::string(e.what()).find("the vehicle cannot start its threads") == 0 ? 10 : 3;
    if (outcome == 3) std::fprintf(stderr, "unclear error: %s\n", e.what());
  } catch (const std::exception& e) {
    std::fprintf(stderr, "start threw %s\n", e.what());
    outcome = 4;
  }
  if (::setrlimit(RLIMIT_AS, &saved) != 0) return 2;
  if (outcome != 10) return outcome;
  if (thread_count() != before) return 5;  // a half-started vehicle left a thread running
  veh.start();                             // and it can start once there is room
  if (thread_count() != before + 4) return 6;
  veh.stop();
  return 10;
}

// First in the file: the stacks of threads that ended stay cached in the process (and
// in a child it forks), where a new thread takes one without asking for room.
TEST(VehicleThreads, AStartThatCannotHaveItsThreadsFailsCleanlyAndMayBeTriedAgain) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "a sanitizer's own mappings need the address space this test takes away";
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer) || __has_feature(memory_sanitizer)
  GTEST_SKIP() << "a sanitizer's own mappings need the address space this test takes away";
#endif
#endif
  if (MISSION_ADAPTERS_TEST_UNDER_VALGRIND())
    GTEST_SKIP() << "valgrind's own mappings need the address space this test takes away";
  // Room for none of the four thread stacks, then for one more each 3 MiB, past all four.
  int refused = 0;
  int started = 0;
  for (std::size_t mib = 0; mib <= 60; mib += 3) {
    std::fflush(nullptr);
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) ::_exit(start_with_room(mib << 20));
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status)) << mib << " MiB: ended by signal " << WTERMSIG(status);
    const int code = WEXITSTATUS(status);
    ASSERT_TRUE(code == 0 || code == 10) << mib << " MiB: outcome " << code;
    (code == 10 ? refused : started) += 1;
  }
  EXPECT_GT(refused, 0);
  EXPECT_GT(started, 0);
}

TEST(VehicleThreads, StartsFourThreadsAndStopEndsThem) {
  vtest::ManualDriver driver;  // starts no thread of its own
  vtest::Recorder recorder;
  v::Vehicle veh(v::VehicleConfig{}, driver, recorder.sink());
  std::thread([] {}).join();  // ThreadSanitizer starts a helper thread with the first one: not ours
  const std::size_t before = thread_count();
  veh.start();
  // the processor, the executor, the command worker, the publisher (which keeps the timers)
  EXPECT_EQ(thread_count(), before + 4);
  veh.stop();
  EXPECT_TRUE(vtest::eventually([&] { return thread_count() == before; }));
}

TEST(VehicleThreads, AWantedStateEqualToTheLastDoesNotPutThePeriodicOneOff) {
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
