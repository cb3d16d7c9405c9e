#include <atomic>
#include <chrono>
#include <iostream>
#include <thread>

#include "mission_adapters/mission_adapters.hpp"

int main() {
  using namespace mission_adapters;

  MissionManager manager;  // created first, destroyed last: the workers borrow it
  EventProcessor processor(manager);
  MissionExecutor executor(manager);

  // Runs on the executor's thread, once per newly started mission, with no lock
  // held. A robot would start driving here and report when it arrives.
  std::atomic<int> finished{0};
  executor.setCallback([&](const MissionPtr& mission) {
    std::cout << "mission to " << mission->nodes.back().nodeId << ": " << mission->edges.size() << " edges, "
              << mission->actions.size() << " actions\n";
    processor.navDoneEvent();  // arrived
    ++finished;
  });
  processor.start();
  executor.start();

  // Three nodes, a pick at the middle one: cut into two missions.
  robot_protocol_msgs::Order order;
  order.orderId = "order-1";
  order.nodes = {{0, "dock", {}}, {2, "shelf", {{1, "pick"}}}, {4, "station", {}}};
  order.edges = {{1, "dock-shelf", {}}, {3, "shelf-station", {}}};
  processor.orderEvent(order);  // converted here, applied on the processor's worker

  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while ((finished < 2 || manager.state() != MissionState::IDLE) &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  executor.stop();  // from the owner's thread, never from the callback
  processor.stop();
  std::cout << "state: " << to_string(manager.state()) << "\n";
  return finished == 2 && manager.state() == MissionState::IDLE ? 0 : 1;
}
