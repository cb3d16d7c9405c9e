// What a publish costs through mqtt::Client against a real Mosquitto on loopback:
// the time of the publish() call itself, messages per second until a subscriber
// has them all, and the round trip of one message at a time (publish to delivery).
// A measurement, not a test: run it by hand (docs/performance.md has the figures).
//   mqtt_publish_cost [messages, default 200000] [round trips, default 2000]

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "mission_adapters/mqtt/client.hpp"
#include "mosquitto_broker.hpp"

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// count_mutex guards count (count_cv waits on it).
struct Counter {
  std::mutex count_mutex;
  std::condition_variable count_cv;
  long count = 0;

  // Thread-safe.
  void add() {
    {
      std::lock_guard<std::mutex> lock(count_mutex);
      ++count;
    }
    count_cv.notify_all();
  }
  // Thread-safe. Blocks up to `timeout`.
  bool wait_for(long n, std::chrono::milliseconds timeout) {
    std::unique_lock<std::mutex> lock(count_mutex);
    return count_cv.wait_for(lock, timeout, [&] { return count >= n; });
  }
};

mission_adapters::mqtt::Options options(const mqtt_test::MosquittoBroker& broker, const char* id) {
  mission_adapters::mqtt::Options o;
  o.server_uri = broker.uri();
  o.client_id = id;
  o.max_in_flight = std::size_t{1} << 22;
  return o;
}

bool wait_connected(const mission_adapters::mqtt::Client& c) {
  for (int i = 0; i < 500 && !c.connected(); ++i) std::this_thread::sleep_for(10ms);
  return c.connected();
}

}  // namespace

int main(int argc, char** argv) {
  const long messages = argc > 1 ? std::max(1L, std::atol(argv[1])) : 200000;
  const int trips = argc > 2 ? std::max(1, std::atoi(argv[2])) : 2000;
  mqtt_test::MosquittoBroker broker;
  broker.start();
  Counter got;
  auto so = options(broker, "cost-sub");
  so.subscriptions = {"cost/#"};
  mission_adapters::mqtt::Client sub(so, nullptr, [&](const std::string&, std::string) { got.add(); });
  mission_adapters::mqtt::Client pub(options(broker, "cost-pub"), nullptr, nullptr);
  sub.start();
  pub.start();
  if (!wait_connected(sub) || !wait_connected(pub)) {
    std::fprintf(stderr, "not connected\n");
    return 1;
  }
  const std::string payload(64, 'x');

  // Round trips first, one message at a time.
  std::vector<double> us;
  us.reserve(static_cast<std::size_t>(trips));
  for (int i = 0; i < trips; ++i) {
    const auto t0 = Clock::now();
    if (!pub.publish("cost/rt", payload, 0, false) || !got.wait_for(i + 1, 5s)) {
      std::fprintf(stderr, "round trip %d lost\n", i);
      return 1;
    }
    us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
  }
  std::sort(us.begin(), us.end());
  const auto at = [&](double q) {
    return us[static_cast<std::size_t>(q * static_cast<double>(us.size() - 1))];
  };

  // Then a burst from one thread.
  const long before = trips;
  long refused = 0;
  const auto t0 = Clock::now();
  for (long i = 0; i < messages; ++i) refused += pub.publish("cost/burst", payload, 0, false) ? 0 : 1;
  const auto t1 = Clock::now();
  const bool all = got.wait_for(before + messages - refused, 60s);
  const auto t2 = Clock::now();
  const double call_ns =
      std::chrono::duration<double, std::nano>(t1 - t0).count() / static_cast<double>(messages);
  const double rate =
      static_cast<double>(messages - refused) / std::chrono::duration<double>(t2 - t0).count();
  std::printf("round trip, one message at a time (%d): median %.1f us, p99 %.1f us\n", trips, at(0.5),
              at(0.99));
  std::printf(
      "burst of %ld x 64 B at QoS 0: publish() %.0f ns per call, %.0f messages/s delivered%s, %ld refused\n",
      messages, call_ns, rate, all ? "" : " (not all arrived)", refused);
  pub.stop();
  sub.stop();
  return all ? 0 : 1;
}
