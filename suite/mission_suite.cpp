// Console suite: drives the mission layer through eight fixed scenarios and
// reports every check on standard output. Exit status 0 when all checks pass.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <iostream>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "mission_adapters/mission_adapters.hpp"

using namespace mission_adapters;

namespace {

// ANSI escape sequences: each one changes the terminal's style until RESET undoes it, so every
// coloured piece of output ends with RESET. Leave it out and the colour runs on into the lines
// that follow.
const char* const BOLD = "\033[1m";
const char* const CYAN = "\033[36m";
const char* const GREEN = "\033[32m";
const char* const RED = "\033[31m";
const char* const RESET = "\033[0m";

// Touched by the main thread only.
std::int32_t g_pass = 0;
// Any value but zero makes main() return 1. These are plain integers with no lock, so a check must
// not go inside a consumer thread or an executor callback; those record what they saw, and the
// main thread checks it afterwards.
std::int32_t g_fail = 0;

void print_section(const std::string& title) {
  std::cout << "\n" << BOLD << CYAN << "══ " << title << " ══" << RESET << "\n";
}

// Counts the result and returns either way: a failed check does not end the scenario. Code that
// indexes a list after a check therefore needs its own guard, as test_goal_adapter has.
void report(bool ok, const char* text) {
  if (ok) {
    std::cout << GREEN << "  [PASS] " << RESET << text << "\n";
    ++g_pass;
  } else {
    std::cout << RED << "  [FAIL] " << RESET << text << "\n";
    ++g_fail;
  }
}

// Stands in for a completion signal: the scenarios with worker threads sleep, then check.
// Shortening a pause can make a check read the state before the worker has acted.
void sleep_ms(int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

}  // namespace

// The condition is evaluated once; the line shows its source text only.
#define CHECK(cond) report(static_cast<bool>(cond), #cond)

// On failure both operands are evaluated again to print them, left first.
#define CHECK_EQ(a, b)                                                                               \
  do {                                                                                               \
    if ((a) == (b)) {                                                                                \
      std::cout << GREEN << "  [PASS] " << RESET << #a " == " #b << "\n";                            \
      ++g_pass;                                                                                      \
    } else {                                                                                         \
      std::cout << RED << "  [FAIL] " << RESET << #a " == " #b << "  (got: " << (a) << " vs " << (b) \
                << ")\n";                                                                            \
      ++g_fail;                                                                                      \
    }                                                                                                \
  } while (0)

namespace {

// Builds a chain of n nodes joined by n - 1 edges, with one action on each node whose index is
// listed. make_order(4, {1, 3}) gives N0 to N3 numbered 0, 2, 4, 6, edges E0 to E2 numbered 1, 3,
// 5, and actions 10 on N1 and 30 on N3. An index outside 0 to n - 1 matches no node and is
// ignored.
robot_protocol_msgs::Order make_order(std::int32_t n, std::vector<std::int32_t> action_nodes) {
  robot_protocol_msgs::Order order;
  order.orderId = "order-test";
  for (std::int32_t i = 0; i < n; ++i) {
    robot_protocol_msgs::Node node;
    // Nodes take the even numbers and edges the odd ones between them, so sorting by sequenceId
    // gives the order of travel.
    node.sequenceId = 2 * i;
    node.nodeId = "N" + std::to_string(i);
    for (std::int32_t index : action_nodes) {
      if (index == i) {
        node.actions.push_back(robot_protocol_msgs::Action{10 * i, "BEEP"});
        // An index listed twice still gives the node a single action.
        break;
      }
    }
    order.nodes.push_back(std::move(node));
  }
  // Edge j joins nodes j and j + 1, so the loop ends one short of n; with n of 0 or 1 there are no
  // edges.
  for (std::int32_t j = 0; j + 1 < n; ++j) {
    robot_protocol_msgs::Edge edge;
    edge.sequenceId = 2 * j + 1;
    edge.edgeId = "E" + std::to_string(j);
    order.edges.push_back(std::move(edge));
  }
  return order;
}

// The missions carry nothing but their position, 0 to n - 1, in sequenceId. That is enough for the
// executor scenario to check the order in which they are dispatched.
MissionList make_missions(std::int32_t n) {
  MissionList missions;
  for (std::int32_t i = 0; i < n; ++i) {
    auto mission = std::make_shared<Mission>();
    mission->sequenceId = i;
    missions.push_back(std::move(mission));
  }
  return missions;
}

// ── Event bus ───────────────────────────────────────────────────────────────

void test_event_bus() {
  print_section("EventBus");

  {
    EventBus bus;
    Event pause{EventType::PAUSE, PRIORITY_PAUSE, {}};
    Event cancel{EventType::CANCEL, PRIORITY_CANCEL, {}};
    Event emergency{EventType::EMERGENCY, PRIORITY_EMERGENCY, {}};
    // Pushed with the least urgent first (3, 1, 0), so a plain first-in, first-out queue would
    // fail the checks below. A smaller number is more urgent.
    bus.push(pause);
    bus.push(cancel);
    bus.push(emergency);

    Event out;
    bus.pop(out);
    std::cout << "  pop #1 priority=" << out.priority << " (expect 0=EMERGENCY)\n";
    CHECK_EQ(out.priority, PRIORITY_EMERGENCY);
    bus.pop(out);
    std::cout << "  pop #2 priority=" << out.priority << " (expect 1=CANCEL)\n";
    CHECK_EQ(out.priority, PRIORITY_CANCEL);
    bus.pop(out);
    std::cout << "  pop #3 priority=" << out.priority << " (expect 3=PAUSE)\n";
    CHECK_EQ(out.priority, PRIORITY_PAUSE);
  }

  {
    EventBus bus;
    // Nothing was pushed, so only the earlier stop() lets this pop() return instead of waiting.
    // The false result is what consumer loops use as their signal to leave.
    bus.stop();
    Event out;
    bool result = bus.pop(out);
    std::cout << "  pop() sau stop() trả về: " << (result ? "true" : "false") << " (expect false)\n";
    CHECK(!result);
  }

  {
    EventBus bus;
    CHECK(bus.empty());
    bus.push(Event{EventType::PAUSE, PRIORITY_PAUSE, {}});
    CHECK(!bus.empty());
    bus.clear();
    CHECK(bus.empty());
  }

  {
    EventBus bus;
    std::atomic<bool> got{false};
    std::thread consumer([&] {
      Event e;
      if (bus.pop(e)) got.store(true);
    });
    // Gives the consumer time to block inside pop(), so that the push has to wake it. If the
    // consumer starts late, the event is already queued and the check still holds.
    sleep_ms(50);
    bus.push(Event{EventType::NAV_DONE, PRIORITY_NAV, {}});
    // Joined before got is read, so the consumer has finished with it and with the bus.
    consumer.join();
    std::cout << "  blocking pop() nhận event từ thread khác: " << (got.load() ? "YES" : "NO") << "\n";
    CHECK(got.load());
  }
}

void test_concurrent_event_bus() {
  print_section("EventBus — Concurrent push/pop");

  EventBus bus;
  std::atomic<std::int32_t> received{0};
  const std::int32_t N = 200;

  std::thread consumer([&] {
    Event e;
    // With a single consumer, nothing else can raise the count between this test and the pop, so
    // it stops at exactly N. A false pop(), after stop(), is the other way out.
    while (received.load() < N) {
      if (!bus.pop(e)) break;
      received.fetch_add(1);
    }
  });

  std::vector<std::thread> producers;
  // Four producers with 50 events each make the 200 of N; change one of these numbers and the
  // others must follow.
  for (int p = 0; p < 4; ++p) {
    producers.emplace_back([&] {
      for (int i = 0; i < 50; ++i) bus.push(Event{EventType::NAV_DONE, PRIORITY_NAV, {}});
    });
  }
  for (auto& producer : producers) producer.join();

  int waited_ms = 0;
  // Waits at most 200 rounds of 10 ms, about two seconds. If an event were lost, the loop gives up
  // and the check reports the short count instead of hanging.
  while (received.load() < N && waited_ms < 2000) {
    sleep_ms(10);
    waited_ms += 10;
  }
  // Must come before join(): a consumer still waiting for a missing event is released only by
  // this.
  bus.stop();
  consumer.join();

  std::cout << "  Nhận " << received.load() << "/" << N << " event\n";
  CHECK_EQ(received.load(), N);
}

void test_priority_ordering() {
  print_section("EventBus — Priority Ordering");

  EventBus bus;
  bus.push(Event{EventType::SUBMIT_MISSIONS, PRIORITY_MISSION, {}});
  bus.push(Event{EventType::PAUSE, PRIORITY_PAUSE, {}});
  bus.push(Event{EventType::NAV_DONE, PRIORITY_NAV, {}});
  bus.push(Event{EventType::CANCEL, PRIORITY_CANCEL, {}});
  bus.push(Event{EventType::RESUME, PRIORITY_RESUME, {}});
  bus.push(Event{EventType::EMERGENCY, PRIORITY_EMERGENCY, {}});

  Event e;
  std::vector<std::int32_t> popped;
  // Only this thread uses the bus, so an event seen by empty() is still there for pop(), which
  // therefore never has to wait.
  while (!bus.empty()) {
    bus.pop(e);
    popped.push_back(e.priority);
  }

  std::cout << "  Thứ tự priority pop ra: ";
  for (std::int32_t p : popped) std::cout << p << " ";
  std::cout << "\n";

  bool sorted = true;
  for (std::size_t i = 1; i < popped.size(); ++i) {
    // Only a drop between neighbours counts as a fault, so equal priorities would pass.
    if (popped[i] < popped[i - 1]) sorted = false;
  }
  std::cout << "  Thứ tự tăng dần (min-heap): " << (sorted ? "YES" : "NO") << "\n";
  CHECK(sorted);
}

// ── Adapters ────────────────────────────────────────────────────────────────

void test_goal_adapter() {
  print_section("GoalAdapter");

  GoalAdapter adapter;
  robot_geometry_msgs::PoseStamped pose;
  pose.pose.position.x = 3.0;
  pose.pose.position.y = 4.0;

  auto missions = adapter.convert(pose);
  std::cout << "  Số mission tạo ra: " << missions.size() << " (expect 1)\n";
  CHECK_EQ((int)missions.size(), 1);
  // The check above only records a failure; without this return, missions[0] would read past the
  // end of an empty list.
  if (missions.empty()) return;

  const auto& m = missions[0];
  std::cout << "  Type: " << (m->type == MissionType::SIMPLE_GOAL ? "SIMPLE_GOAL" : "OTHER") << "\n";
  CHECK(m->type == MissionType::SIMPLE_GOAL);
  std::cout << "  goal.x=" << m->goal.pose.position.x << " goal.y=" << m->goal.pose.position.y << "\n";
  CHECK_EQ(m->goal.pose.position.x, 3.0);
  CHECK_EQ(m->goal.pose.position.y, 4.0);
}

void test_vda5050_adapter() {
  print_section("VDA5050Adapter");

  VDA5050Adapter adapter;

  {
    robot_protocol_msgs::Order order;
    auto missions = adapter.convert(order);
    std::cout << "  Order rỗng → " << missions.size() << " mission (expect 0)\n";
    CHECK_EQ((int)missions.size(), 0);
  }

  {
    // A single node has no edge to travel and here no action to perform, so no mission is
    // expected.
    auto order = make_order(1, {});
    auto missions = adapter.convert(order);
    std::cout << "  1 node, 0 action → " << missions.size() << " mission (expect 0)\n";
    CHECK_EQ((int)missions.size(), 0);
  }

  {
    // The order is cut at each node with an action, and both sides share that node. The first
    // mission is N0 and N1, hence the two nodes checked below; the second runs from N1 to N3.
    auto order = make_order(4, {1, 3});
    auto missions = adapter.convert(order);
    std::cout << "  4 nodes, action tại [1,3] → " << missions.size() << " missions\n";
    for (std::size_t k = 0; k < missions.size(); ++k) {
      std::cout << "    Mission[" << k << "]: " << missions[k]->nodes.size() << " nodes, "
                << missions[k]->edges.size() << " edges, " << missions[k]->actions.size() << " actions\n";
    }
    CHECK(missions.size() >= 1);
    if (!missions.empty()) CHECK_EQ((int)missions[0]->nodes.size(), 2);
  }

  {
    // The cut at N2 gives N0 to N2, and the nodes left over form a trailing mission, N2 to N4,
    // although it ends without an action: two in all.
    auto order = make_order(5, {2});
    auto missions = adapter.convert(order);
    std::cout << "  5 nodes, action tại [2] → " << missions.size() << " missions\n";
    for (std::size_t k = 0; k < missions.size(); ++k) {
      std::cout << "    Mission[" << k << "]: " << missions[k]->nodes.size() << " nodes, "
                << missions[k]->edges.size() << " edges\n";
    }
    CHECK_EQ((int)missions.size(), 2);
  }

  {
    auto order = make_order(3, {});
    // Edge E0 has number 1 and node N2 has number 4, and N1 has no action to cut at. Both actions
    // thus belong to one mission, the edge's first, and the printed source tells them apart.
    order.edges[0].actions.push_back(robot_protocol_msgs::Action{99, "LIFT"});
    order.nodes[2].actions.push_back(robot_protocol_msgs::Action{88, "DROP"});
    auto missions = adapter.convert(order);
    std::cout << "  Edge+Node actions: " << missions.size() << " missions\n";
    if (!missions.empty()) {
      std::cout << "  Mission[0] actions: " << missions[0]->actions.size() << "\n";
      for (const auto& action : missions[0]->actions) {
        std::cout << "    actionId=" << action.actionId
                  << " type=" << (action.source == ActionSource::EDGE ? "EDGE" : "NODE") << "\n";
      }
    }
  }
}

// ── Mission manager ─────────────────────────────────────────────────────────

void state_line(const char* prefix, const MissionManager& mgr) {
  std::cout << prefix << to_string(mgr.state()) << "\n";
}

// Each block starts from a new manager, so no state carries over. No worker is involved: every
// call takes effect on this thread, and the checks need no pause.
void test_mission_manager() {
  print_section("MissionManager — State Machine");

  {
    MissionManager mgr;
    state_line("  init state: ", mgr);
    CHECK(mgr.state() == MissionState::IDLE);
    mgr.submit(make_missions(2));
    state_line("  sau submit(2): ", mgr);
    CHECK(mgr.state() == MissionState::QUEUED);
    auto m = mgr.nextMission();
    std::cout << "  nextMission() seqId=" << (m ? m->sequenceId : -1) << "\n";
    state_line("  state sau nextMission: ", mgr);
    CHECK(m != nullptr);
    CHECK(mgr.state() == MissionState::RUNNING);
    CHECK(mgr.hasMission());
    // Asking again while a mission is running must return the same handle, not take the second
    // mission from the queue.
    auto m2 = mgr.nextMission();
    CHECK(m == m2);
  }

  {
    MissionManager mgr;
    mgr.submit(make_missions(2));
    mgr.nextMission();
    // Two missions were submitted and one taken, so finishing it leaves one waiting and the state
    // goes back to QUEUED. Only after the second is finished does it become IDLE.
    mgr.onNavigationDone();
    state_line("  navDone, queue=1 → ", mgr);
    CHECK(mgr.state() == MissionState::QUEUED);
    mgr.nextMission();
    mgr.onNavigationDone();
    state_line("  navDone, queue=0 → ", mgr);
    CHECK(mgr.state() == MissionState::IDLE);
    CHECK(!mgr.hasMission());
  }

  {
    MissionManager mgr;
    mgr.submit(make_missions(3));
    mgr.nextMission();
    // Two of the three missions are still waiting here. hasMission() also counts waiting ones, so
    // the false expected below means a failure discards the whole queue, not just the current
    // mission.
    mgr.onNavigationFailed();
    state_line("  navFailed → ", mgr);
    CHECK(mgr.state() == MissionState::FAILED);
    CHECK(!mgr.hasMission());
  }

  {
    MissionManager mgr;
    mgr.submit(make_missions(2));
    mgr.nextMission();
    mgr.cancel();
    state_line("  cancel() → ", mgr);
    CHECK(mgr.state() == MissionState::CANCELLED);
  }

  {
    MissionManager mgr;
    mgr.submit(make_missions(1));
    mgr.emergency();
    // An emergency outranks a cancel: the state has to stay EMERGENCY until it is cleared
    // explicitly.
    mgr.cancel();
    std::cout << "  cancel() trong EMERGENCY → " << to_string(mgr.state()) << " (expect EMERGENCY)\n";
    CHECK(mgr.state() == MissionState::EMERGENCY);
  }

  {
    MissionManager mgr;
    mgr.submit(make_missions(2));
    mgr.nextMission();
    mgr.pause();
    state_line("  pause() → ", mgr);
    CHECK(mgr.state() == MissionState::PAUSED);
    CHECK(mgr.nextMission() == nullptr);
    // Where resume() leads depends on what was held: RUNNING here, since a mission was already
    // taken, but QUEUED in the next block, where none was.
    mgr.resume();
    state_line("  resume() (có current_mission) → ", mgr);
    CHECK(mgr.state() == MissionState::RUNNING);
  }

  {
    MissionManager mgr;
    mgr.submit(make_missions(2));
    mgr.pause();
    mgr.resume();
    state_line("  resume() (no current, queue>0) → ", mgr);
    CHECK(mgr.state() == MissionState::QUEUED);
  }

  {
    MissionManager mgr;
    mgr.submit(make_missions(1));
    mgr.emergency();
    state_line("  emergency() → ", mgr);
    CHECK(mgr.state() == MissionState::EMERGENCY);
    mgr.clearEmergency();
    state_line("  clearEmergency() → ", mgr);
    CHECK(mgr.state() == MissionState::CLEAR_EMERGENCY);
  }

  {
    MissionManager mgr;
    mgr.submit(make_missions(1));
    mgr.nextMission();
    mgr.onNavigationFailed();
    CHECK(mgr.state() == MissionState::FAILED);
    mgr.submit(make_missions(1));
    state_line("  submit() sau FAILED → ", mgr);
    CHECK(mgr.state() == MissionState::QUEUED);
  }

  {
    MissionManager mgr;
    CHECK(!mgr.hasMission());
    mgr.submit(make_missions(1));
    CHECK(mgr.hasMission());
    mgr.nextMission();
    CHECK(mgr.hasMission());
    mgr.onNavigationDone();
    CHECK(!mgr.hasMission());
  }
}

// ── Event processor ─────────────────────────────────────────────────────────

void processor_step(const char* text, const MissionManager& mgr, int sleep) {
  sleep_ms(sleep);
  state_line(text, mgr);
}

// One manager and one processor serve the whole scenario, and each step starts from the state the
// previous one left, so steps cannot be moved or dropped alone. No executor runs here: the test
// takes missions itself with nextMission().
void test_event_processor() {
  print_section("EventProcessor (integration)");

  MissionManager mgr;
  EventProcessor proc(mgr);
  proc.start();

  robot_geometry_msgs::PoseStamped goal;
  goal.pose.position.x = 1.0;
  goal.pose.position.y = 2.0;
  proc.goalEvent(goal);
  processor_step("  sau goalEvent: ", mgr, 80);
  CHECK(mgr.state() == MissionState::QUEUED);

  proc.pauseEvent();
  processor_step("  sau pauseEvent: ", mgr, 80);
  CHECK(mgr.state() == MissionState::PAUSED);

  proc.resumeEvent();
  processor_step("  sau resumeEvent: ", mgr, 80);
  CHECK(mgr.state() == MissionState::QUEUED);

  proc.cancelEvent();
  processor_step("  sau cancelEvent: ", mgr, 80);
  CHECK(mgr.state() == MissionState::CANCELLED);

  {
    // The order is destroyed at the end of this block, possibly before the worker gets to the
    // event, so what orderEvent() queues must not refer to it.
    const auto order = make_order(3, {1});
    proc.orderEvent(order);
  }
  processor_step("  sau orderEvent (3 nodes, action@1): ", mgr, 80);
  CHECK(mgr.state() == MissionState::QUEUED);

  // Three nodes with an action at N1 give two missions. Taking one and reporting it done leaves
  // the other waiting.
  mgr.nextMission();
  sleep_ms(20);
  proc.navDoneEvent();
  processor_step("  sau navDoneEvent (queue còn 1 nếu trailing segment): ", mgr, 80);
  CHECK(mgr.state() == MissionState::QUEUED || mgr.state() == MissionState::IDLE);

  {
    const auto order = make_order(4, {2});
    proc.orderEvent(order);
  }
  // Sent without a pause after the order, so the worker may meet the two in either order. Both
  // ways must end in EMERGENCY: a submit handled second must not lift it.
  proc.emergencyEvent();
  processor_step("  emergency chen trước order → ", mgr, 150);
  CHECK(mgr.state() == MissionState::EMERGENCY);

  proc.clearEmergencyEvent();
  processor_step("  sau clearEmergencyEvent → ", mgr, 80);
  CHECK(mgr.state() == MissionState::CLEAR_EMERGENCY);

  {
    const auto order = make_order(2, {});
    proc.orderEvent(order);
  }
  // The order has to be converted and queued before nextMission() can take its mission;
  // navFailedEvent() then has a running mission to fail.
  sleep_ms(80);
  mgr.nextMission();
  proc.navFailedEvent();
  processor_step("  sau navFailedEvent → ", mgr, 80);
  CHECK(mgr.state() == MissionState::FAILED);

  proc.stop();
}

// ── Mission executor ────────────────────────────────────────────────────────

void test_mission_executor() {
  print_section("MissionExecutor (callback)");

  MissionManager mgr;
  std::mutex dispatched_mutex;
  MissionList dispatched;
  MissionExecutor exec(mgr);
  // The callback runs on the executor's thread, so the list it shares with this one is touched
  // only under the mutex. The executor is declared after the mutex and the list, and is therefore
  // destroyed before them.
  exec.setCallback([&](const MissionPtr& m) {
    std::lock_guard<std::mutex> lock(dispatched_mutex);
    dispatched.push_back(m);
    std::cout << "  [CALLBACK] mission seqId=" << m->sequenceId << "\n";
  });
  exec.start();

  mgr.submit(make_missions(3));
  // Plays the navigation stack: each pause lets the executor dispatch a mission, and reporting it
  // done frees the way for the next, giving 0, 1, 2 in turn.
  for (int i = 0; i < 3; ++i) {
    sleep_ms(100);
    mgr.onNavigationDone();
  }
  sleep_ms(100);
  {
    std::lock_guard<std::mutex> lock(dispatched_mutex);
    std::cout << "  Tổng số lần callback: " << dispatched.size() << " (expect 3)\n";
    CHECK_EQ((int)dispatched.size(), 3);
    // Indexing is only valid when all three arrived; otherwise the count check has already
    // recorded the failure.
    if (dispatched.size() == 3) {
      CHECK_EQ(dispatched[0]->sequenceId, 0);
      CHECK_EQ(dispatched[1]->sequenceId, 1);
      CHECK_EQ(dispatched[2]->sequenceId, 2);
    }
  }

  mgr.submit(make_missions(1));
  mgr.pause();
  sleep_ms(150);
  {
    std::lock_guard<std::mutex> lock(dispatched_mutex);
    const std::int32_t cnt = static_cast<std::int32_t>(dispatched.size());
    std::cout << "  Khi PAUSED, callback count vẫn là: " << cnt << " (expect 3)\n";
    CHECK_EQ(cnt, 3);
  }

  // The mission submitted before the pause must still be waiting, so the count goes from 3 to 4.
  mgr.resume();
  sleep_ms(150);
  {
    std::lock_guard<std::mutex> lock(dispatched_mutex);
    std::cout << "  Sau resume, callback count: " << dispatched.size() << " (expect 4)\n";
    CHECK_EQ((int)dispatched.size(), 4);
  }

  // Finishes the fourth mission, so that none is running when the emergency begins.
  mgr.onNavigationDone();
  sleep_ms(50);
  mgr.emergency();
  sleep_ms(100);
  {
    std::lock_guard<std::mutex> lock(dispatched_mutex);
    // Starts the count again from zero, so whatever is in the list afterwards was dispatched
    // during the emergency.
    dispatched.clear();
  }
  mgr.submit(make_missions(1));
  sleep_ms(100);
  {
    std::lock_guard<std::mutex> lock(dispatched_mutex);
    std::cout << "  Trong EMERGENCY, callback count: " << dispatched.size() << " (expect 0)\n";
    CHECK_EQ((int)dispatched.size(), 0);
  }

  // Stopped while the mutex, the list and the manager are all still alive, since the callback uses
  // the first two.
  exec.stop();
}

}  // namespace

// The scenarios share only the two counters and run one after another, so their order affects
// nothing but the printout.
int main() {
  std::cout << BOLD;
  std::cout << "\n╔════════════════════════════════════════╗\n";
  std::cout << "║   mission_adapters — Full Test Suite   ║\n";
  std::cout << "╚════════════════════════════════════════╝\n";
  std::cout << RESET;

  test_event_bus();
  test_goal_adapter();
  test_vda5050_adapter();
  test_mission_manager();
  test_event_processor();
  test_mission_executor();
  test_concurrent_event_bus();
  test_priority_ordering();

  std::cout << "\n" << BOLD;
  // The totals count single checks, not scenarios.
  if (g_fail == 0) {
    std::cout << GREEN << "✓ ALL " << g_pass << " TESTS PASSED\n";
  } else {
    std::cout << RED << "✗ " << g_fail << " FAILED / " << (g_fail + g_pass) << " TOTAL\n";
  }
  std::cout << RESET;
  // Reduced to 0 or 1 because a POSIX exit status keeps only the low eight bits: returned as it
  // is, a count of 256 failures would read as success.
  return g_fail != 0 ? 1 : 0;
}
