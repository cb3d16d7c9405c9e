// A loop that runs out of memory while taking a session on: that session fails its
// start, named, and the loop and its other sessions go on. The program's operator
// new fails on demand, on the loop's thread only.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <new>
#include <string>
#include <thread>

#include "mission_adapters/mqtt/loop.hpp"
#include "mosquitto_broker.hpp"
#include "mqtt_test_support.hpp"

// A sanitizer brings its own operator new (a second one does not link): skipped there.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define LOOP_MEMORY_TEST_SANITIZED 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer) || __has_feature(memory_sanitizer)
#define LOOP_MEMORY_TEST_SANITIZED 1
#endif
#endif

#ifndef LOOP_MEMORY_TEST_SANITIZED
namespace {

std::atomic<std::thread::id> g_starved_thread{};  // whose allocations fail
std::atomic<int> g_failures{0};                   // how many more of them fail

void* allocate(std::size_t n) {
  if (g_failures.load() > 0 && std::this_thread::get_id() == g_starved_thread.load() &&
      g_failures.fetch_sub(1) > 0)
    throw std::bad_alloc();
  if (void* p = std::malloc(n == 0 ? 1 : n)) return p;
  throw std::bad_alloc();
}

}  // namespace

void* operator new(std::size_t n) { return allocate(n); }
void* operator new[](std::size_t n) { return allocate(n); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
#endif

namespace {

using mission_adapters::mqtt::LoopThread;
using mission_adapters::mqtt::Options;
using namespace std::chrono_literals;

#ifndef LOOP_MEMORY_TEST_SANITIZED
Options options_for(const std::string& uri, const std::string& id) {
  Options o;
  o.server_uri = uri;
  o.client_id = id;
  o.subscriptions = {"mem/" + id};
  o.reconnect_min = 100ms;
  o.reconnect_max = 400ms;
  return o;
}
#endif

TEST(MqttLoop, ASessionTheLoopHasNoMemoryForFailsItsStartAndTheOthersGoOn) {
#ifdef LOOP_MEMORY_TEST_SANITIZED
  GTEST_SKIP() << "a sanitizer keeps its own operator new";
#else
  mqtt_test::MosquittoBroker broker;
  broker.start();
  LoopThread loop;
  loop.start();
  std::atomic<std::thread::id> loop_thread{};
  std::atomic<int> received{0};
  auto steady = loop.loop().add(
      options_for(broker.uri(), "steady"), [&] { loop_thread = std::this_thread::get_id(); },
      [&](const std::string&, std::string) { ++received; });
  ASSERT_TRUE(mqtt_test::eventually([&] { return steady->connected(); }, 10s));
  // The loop sits in epoll_wait: its next allocation is the one taking the session on.
  std::this_thread::sleep_for(100ms);
  g_starved_thread = loop_thread.load();
  g_failures = 1;
  auto starved = loop.loop().add(options_for(broker.uri(), "starved"), nullptr, nullptr);
  ASSERT_TRUE(mqtt_test::eventually([&] { return !starved->failure().empty(); }, 10s));
  g_failures = 0;
  EXPECT_NE(starved->failure().find("the loop could not take it"), std::string::npos) << starved->failure();
  EXPECT_NE(starved->failure().find("bad_alloc"), std::string::npos) << starved->failure();
  EXPECT_FALSE(starved->connected());
  EXPECT_TRUE(mqtt_test::eventually([&] { return loop.loop().size() == 1; }, 5s)) << loop.loop().size();
  // The loop and the other session go on; a later one is taken on.
  EXPECT_TRUE(steady->connected());
  ASSERT_TRUE(steady->publish("mem/steady", "x", 1, false));
  EXPECT_TRUE(mqtt_test::eventually([&] { return received.load() >= 1; }, 10s));
  auto later = loop.loop().add(options_for(broker.uri(), "later"), nullptr, nullptr);
  EXPECT_TRUE(mqtt_test::eventually([&] { return later->connected(); }, 10s));
  loop.stop();
#endif
}

}  // namespace
