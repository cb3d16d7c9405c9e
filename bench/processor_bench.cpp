// EventProcessor end to end: events applied to a MissionManager per second, against
// the same conversions and submits called directly on one thread; and the latency
// from a maker's call to the manager's changed state.

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdint>
#include <thread>
#include <vector>

#include "bench_util.hpp"
#include "mission_adapters/event_processor.hpp"
#include "mission_adapters/goal_adapter.hpp"
#include "mission_adapters/mission_manager.hpp"

namespace {

using mission_adapters::EventProcessor;
using mission_adapters::MissionManager;
using mission_adapters::MissionState;

constexpr int kGoals = 4000;

robot_geometry_msgs::PoseStamped goal_at(int i) {
  robot_geometry_msgs::PoseStamped goal;
  goal.pose.position.x = static_cast<double>(i);
  return goal;
}

// Applied in push order (one priority), so the manager must end QUEUED with the
// last goal alone in its queue.
bool holds_last_goal(const MissionManager& mgr) {
  const auto snap = mgr.snapshot();
  return snap.state == MissionState::QUEUED && snap.queue.size() == 1 && snap.queue.front() &&
         snap.queue.front()->goal.pose.position.x == static_cast<double>(kGoals - 1);
}

void BM_Processor_Throughput(benchmark::State& state) {
  std::vector<robot_geometry_msgs::PoseStamped> goals;
  for (int i = 0; i < kGoals; ++i) goals.push_back(goal_at(i));

  for (auto _ : state) {
    MissionManager mgr;
    EventProcessor proc(mgr);
    proc.start();
    const std::int64_t start = bench::now_ns();
    for (const auto& g : goals) proc.goalEvent(g);
    const std::int64_t deadline = start + 20'000'000'000;
    while (!holds_last_goal(mgr)) {
      if (bench::now_ns() > deadline) {
        state.SkipWithError("the last goal never reached the manager");
        return;
      }
      std::this_thread::sleep_for(std::chrono::microseconds(20));
    }
    state.SetIterationTime(static_cast<double>(bench::now_ns() - start) * 1e-9);
    proc.stop();
  }
  state.SetItemsProcessed(state.iterations() * kGoals);
}
BENCHMARK(BM_Processor_Throughput)->UseManualTime();

void BM_Processor_DirectCalls(benchmark::State& state) {
  std::vector<robot_geometry_msgs::PoseStamped> goals;
  for (int i = 0; i < kGoals; ++i) goals.push_back(goal_at(i));
  const mission_adapters::GoalAdapter adapter;

  for (auto _ : state) {
    MissionManager mgr;
    for (const auto& g : goals) mgr.submit(adapter.convert(g));
    if (!holds_last_goal(mgr)) {
      state.SkipWithError("direct submits left the wrong queue");
      return;
    }
  }
  state.SetItemsProcessed(state.iterations() * kGoals);
}
BENCHMARK(BM_Processor_DirectCalls)->UseRealTime();

// From the maker's call until state() shows its effect, waiting by spinning on
// state(): pause (IDLE to PAUSED) and resume (PAUSED to IDLE) alternate.
void BM_Processor_Latency(benchmark::State& state) {
  constexpr int kRounds = 500;
  std::vector<std::int64_t> samples;
  MissionManager mgr;
  EventProcessor proc(mgr);
  proc.start();
  for (auto _ : state) {
    for (int i = 0; i < kRounds; ++i) {
      const bool pausing = (i % 2) == 0;
      const MissionState want = pausing ? MissionState::PAUSED : MissionState::IDLE;
      const std::int64_t start = bench::now_ns();
      if (pausing) {
        proc.pauseEvent();
      } else {
        proc.resumeEvent();
      }
      while (mgr.state() != want) {
        if (bench::now_ns() - start > 5'000'000'000) {
          state.SkipWithError("an event never reached the manager");
          return;
        }
      }
      samples.push_back(bench::now_ns() - start);
    }
  }
  proc.stop();
  state.counters["p50_ns"] = bench::percentile(samples, 50);
  state.counters["p99_ns"] = bench::percentile(samples, 99);
}
BENCHMARK(BM_Processor_Latency)->UseRealTime();

}  // namespace
