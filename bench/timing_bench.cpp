// The executor's poll tick against a clock_nanosleep loop of the same period; the
// executor woken on change: submit-to-dispatch latency and an idle worker's
// wake-ups; the suite's wall time against the sleeps its scenarios make.

#include <benchmark/benchmark.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "bench_util.hpp"
#include "mission_adapters/mission_executor.hpp"
#include "mission_adapters/mission_manager.hpp"

namespace {

using mission_adapters::MissionExecutor;
using mission_adapters::MissionList;
using mission_adapters::MissionManager;
using mission_adapters::MissionPtr;

constexpr int kTicks = 40;
constexpr std::int64_t kPeriodNs =
    std::chrono::duration_cast<std::chrono::nanoseconds>(MissionExecutor::POLL_PERIOD).count();

// Jitter of each period: how far it lies from the nominal one, in either direction.
void report_jitter(benchmark::State& state, const std::vector<std::int64_t>& stamps) {
  std::vector<std::int64_t> jitter;
  std::int64_t sum = 0;
  for (std::size_t i = 1; i < stamps.size(); ++i) {
    const std::int64_t period = stamps[i] - stamps[i - 1];
    sum += period;
    jitter.push_back(period > kPeriodNs ? period - kPeriodNs : kPeriodNs - period);
  }
  state.counters["ticks"] = static_cast<double>(jitter.size());
  state.counters["mean_period_us"] = static_cast<double>(sum) / static_cast<double>(jitter.size()) / 1e3;
  state.counters["p50_jitter_us"] = bench::percentile(jitter, 50) / 1e3;
  state.counters["p99_jitter_us"] = bench::percentile(jitter, 99) / 1e3;
}

// Every poll dispatches: the callback stamps the time, finishes the mission and
// queues a fresh one, which the next poll starts. The stamps are then the poll times.
void BM_Tick_Executor(benchmark::State& state) {
  for (auto _ : state) {
    std::vector<MissionList> fresh;
    for (int i = 0; i <= kTicks; ++i)
      fresh.push_back(MissionList{std::make_shared<mission_adapters::Mission>()});
    MissionManager mgr;
    std::vector<std::int64_t> stamps;
    stamps.reserve(kTicks + 1);
    std::atomic<bool> done{false};
    std::atomic<bool> wrong{false};
    MissionExecutor exec(mgr);
    exec.setCallback([&](const MissionPtr& m) {
      const std::int64_t now = bench::now_ns();
      if (done.load()) return;
      if (m != fresh[stamps.size()].front()) wrong.store(true);
      stamps.push_back(now);
      if (stamps.size() == fresh.size()) {
        done.store(true);
        return;
      }
      mgr.onNavigationDone();
      mgr.submit(fresh[stamps.size()]);
    });
    mgr.submit(fresh[0]);
    exec.start();
    const std::int64_t deadline = bench::now_ns() + 4 * kTicks * kPeriodNs;
    while (!done.load() && bench::now_ns() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    exec.stop();
    if (!done.load() || wrong.load()) {
      state.SkipWithError("the executor missed, repeated or reordered a dispatch");
      return;
    }
    report_jitter(state, stamps);
  }
}
BENCHMARK(BM_Tick_Executor)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

// The same shape with the plainest sleep: stamp, then sleep one period relative to
// now, resuming an interrupted sleep for the time remaining.
void BM_Tick_ClockNanosleep(benchmark::State& state) {
  for (auto _ : state) {
    std::vector<std::int64_t> stamps;
    stamps.reserve(kTicks + 1);
    for (int i = 0; i <= kTicks; ++i) {
      stamps.push_back(bench::now_ns());
      timespec request{0, kPeriodNs};
      timespec remaining{};
      while (clock_nanosleep(CLOCK_MONOTONIC, 0, &request, &remaining) == EINTR) request = remaining;
    }
    report_jitter(state, stamps);
  }
}
BENCHMARK(BM_Tick_ClockNanosleep)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

// Submit to callback, executor woken on change: the test thread stamps and submits
// one mission, the callback stamps it; the next round starts after the report.
void BM_Dispatch_OnChange(benchmark::State& state) {
  constexpr int kRounds = 400;
  for (auto _ : state) {
    MissionManager mgr;
    MissionExecutor exec(mgr);
    exec.setWake(MissionExecutor::Wake::on_change);
    std::mutex m;
    std::condition_variable cv;
    std::int64_t stamped = 0;
    exec.setCallback([&](const MissionPtr&) {
      const std::int64_t now = bench::now_ns();
      std::lock_guard<std::mutex> lock(m);
      stamped = now;
      cv.notify_all();
    });
    exec.start();
    std::vector<std::int64_t> latency;
    latency.reserve(kRounds);
    for (int i = 0; i < kRounds; ++i) {
      MissionList one{std::make_shared<mission_adapters::Mission>()};
      {
        std::lock_guard<std::mutex> lock(m);
        stamped = 0;
      }
      const std::int64_t t0 = bench::now_ns();
      mgr.submit(one);
      std::unique_lock<std::mutex> lock(m);
      if (!cv.wait_for(lock, std::chrono::seconds(2), [&] { return stamped != 0; })) {
        state.SkipWithError("a submission was not dispatched");
        return;
      }
      latency.push_back(stamped - t0);
      lock.unlock();
      mgr.onNavigationDone();
    }
    exec.stop();
    state.counters["p50_ns"] = bench::percentile(latency, 50);
    state.counters["p99_ns"] = bench::percentile(latency, 99);
  }
}
BENCHMARK(BM_Dispatch_OnChange)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

long voluntary_switches(long tid) {
  std::ifstream in("/proc/self/task/" + std::to_string(tid) + "/status");
  for (std::string line; std::getline(in, line);)
    if (line.rfind("voluntary_ctxt_switches:", 0) == 0) return std::strtol(line.c_str() + 24, nullptr, 10);
  return -1;
}

// An idle executor (a mission running, nothing changing) for one second: how often
// its worker woke. Argument 0: every period; 1: on change.
void BM_Idle_ExecutorWakeups(benchmark::State& state) {
  const bool on_change = state.range(0) == 1;
  for (auto _ : state) {
    MissionManager mgr;
    MissionExecutor exec(mgr);
    if (on_change) exec.setWake(MissionExecutor::Wake::on_change);
    std::atomic<long> tid{0};
    exec.setCallback([&](const MissionPtr&) { tid.store(static_cast<long>(syscall(SYS_gettid))); });
    mgr.submit(MissionList{std::make_shared<mission_adapters::Mission>()});
    exec.start();
    while (tid.load() == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    std::this_thread::sleep_for(std::chrono::milliseconds(100));  // settles into its wait
    const long before = voluntary_switches(tid.load());
    std::this_thread::sleep_for(std::chrono::seconds(1));
    const long after = voluntary_switches(tid.load());
    exec.stop();
    if (before < 0 || after < 0) {
      state.SkipWithError("no /proc/self/task/<tid>/status");
      return;
    }
    state.counters["wakeups_per_s"] = static_cast<double>(after - before);
  }
}
BENCHMARK(BM_Idle_ExecutorWakeups)
    ->Arg(0)
    ->Arg(1)
    ->Iterations(1)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

#ifdef MISSION_SUITE_PATH
// Fixed sleeps of the suite's scenarios, from suite/mission_suite.cpp: event bus
// 50 (blocking pop); processor 5 x 80 + 20 + 80 + 150 + 80 + 80 + 80 = 890;
// executor 3 x 100 + 100 + 150 + 150 + 50 + 100 + 100 = 950. The concurrent bus
// scenario only sleeps while its consumer lags, which is not counted.
constexpr double kSuiteSleepMs = 50 + 890 + 950;

void BM_Suite_WallTime(benchmark::State& state) {
  const std::string command = std::string("'") + MISSION_SUITE_PATH + "' > /dev/null";
  for (auto _ : state) {
    const std::int64_t start = bench::now_ns();
    const int status = std::system(command.c_str());
    const double wall_ms = static_cast<double>(bench::now_ns() - start) / 1e6;
    if (status == -1 || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
      state.SkipWithError("mission_suite did not pass");
      return;
    }
    state.counters["wall_ms"] = wall_ms;
    state.counters["sleeps_ms"] = kSuiteSleepMs;
    state.counters["overhead_ms"] = wall_ms - kSuiteSleepMs;
  }
}
BENCHMARK(BM_Suite_WallTime)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);
#endif

}  // namespace
