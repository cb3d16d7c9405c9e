// Consumer smoke test: one order through processor, manager and executor.
// Exit status 0 when both missions were dispatched in order and the robot is idle.
#include <atomic>
#include <chrono>
#include <iostream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "mission_adapters/mission_adapters.hpp"

// The callback plays the robot: it records the last node of each dispatched mission and at once
// reports navigation done, which lets the next mission go out. The main thread polls until both
// missions are through or five seconds have passed, then stops both workers and judges the result.
int main() {
  using namespace mission_adapters;
  MissionManager manager;
  EventProcessor processor(manager);
  MissionExecutor executor(manager);

  std::mutex mutex;  // guards reached
  std::vector<std::string> reached;
  executor.setCallback([&](const MissionPtr& m) {
    {
      std::lock_guard<std::mutex> lock(mutex);
      reached.push_back(m->nodes.back().nodeId);
    }
    processor.navDoneEvent();
  });
  processor.start();
  executor.start();

  robot_protocol_msgs::Order order;
  order.orderId = "consumer";
  order.nodes = {{0, "a", {}}, {2, "b", {{7, "pick"}}}, {4, "c", {}}};
  order.edges = {{1, "ab", {}}, {3, "bc", {}}};
  processor.orderEvent(order);

  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  auto done = [&] {
    std::size_t count = 0;
    {
      std::lock_guard<std::mutex> lock(mutex);
      count = reached.size();
    }
    // The count alone would be too early: the second node is recorded before its navigation-done
    // report is sent.
    return count == 2 && manager.state() == MissionState::IDLE;  // one lock at a time
  };
  while (!done() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // Stopped before reached is read without the lock, and before reached and mutex, declared after
  // the executor, are destroyed ahead of it.
  executor.stop();
  processor.stop();

  const bool ok = reached == std::vector<std::string>{"b", "c"} && manager.state() == MissionState::IDLE;
  std::cout << "consumer: reached";
  for (const auto& node : reached) std::cout << ' ' << node;
  std::cout << ", state " << to_string(manager.state()) << (ok ? ", ok" : ", WRONG") << '\n';
  return ok ? 0 : 1;
}
