#pragma once
// The floor of the fleet measurement: a bare Paho publish-to-subscriber round trip
// on the same broker at the same N. N echo clients (hosted like the vehicles, in
// worker processes) each subscribe to their own ping topic at QoS 1 (as a vehicle
// subscribes to its orders) and answer on their pong topic at QoS 0 (as a vehicle
// publishes its state); one master client sends the pings, paced like the fleet's
// orders, and times the answers.

#include <mqtt/async_client.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace fleet {

struct FloorResult {
  std::vector<double> rtt_ms;  // one per answered ping
  std::size_t sent = 0;
  std::size_t lost = 0;  // pings without an answer within the deadline
  double seconds = 0;    // from the first ping to the last answer
};

namespace detail {

inline std::int64_t now_ns() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// floor_mutex_ guards rtt_ms_ and last_ns_.
class FloorMaster {
 public:
  FloorMaster() = default;
  FloorMaster(const FloorMaster&) = delete;
  FloorMaster& operator=(const FloorMaster&) = delete;

  // Paho's thread. The payload is the send time in nanoseconds.
  void answer(const std::string& payload) {
    const std::int64_t t = now_ns();
    const std::int64_t sent = std::stoll(payload);
    {
      std::lock_guard<std::mutex> lock(floor_mutex_);
      rtt_ms_.push_back(static_cast<double>(t - sent) / 1e6);
      last_ns_ = t;
    }
    floor_cv_.notify_all();
  }

  // Blocks until n answers are in or the deadline passes.
  std::vector<double> wait(std::size_t n, std::chrono::milliseconds deadline, std::int64_t& last_ns) {
    std::unique_lock<std::mutex> lock(floor_mutex_);
    floor_cv_.wait_for(lock, deadline, [&] { return rtt_ms_.size() >= n; });
    last_ns = last_ns_;
    return rtt_ms_;
  }

 private:
  std::mutex floor_mutex_;
  std::condition_variable floor_cv_;
  std::vector<double> rtt_ms_;
  std::int64_t last_ns_ = 0;
};

inline ::mqtt::connect_options floor_connect_options() {
  ::mqtt::connect_options c;
  c.set_mqtt_version(MQTTVERSION_3_1_1);
  c.set_clean_session(true);
  c.set_keep_alive_interval(std::chrono::seconds(15));
  c.set_connect_timeout(std::chrono::seconds(30));
  return c;
}

}  // namespace detail

// Echo clients first .. first+count-1: each answers a ping on
// PREFIX/i/ping with the same payload on PREFIX/i/pong. Connected and subscribed
// when the constructor returns; disconnected by the destructor. Throws
// mqtt::exception when a client cannot connect.
class EchoSet {
 public:
  EchoSet(const std::string& uri, const std::string& prefix, std::size_t first, std::size_t count) {
    const ::mqtt::create_options create(MQTTVERSION_3_1_1);
    std::vector<::mqtt::token_ptr> tokens;
    for (std::size_t i = first; i < first + count; ++i) {
      echoes_.push_back(std::make_unique<::mqtt::async_client>(uri, prefix + "-echo-" + std::to_string(i),
                                                               create, nullptr));
      ::mqtt::async_client* self = echoes_.back().get();
      const std::string pong = prefix + "/" + std::to_string(i) + "/pong";
      self->set_message_callback([self, pong](::mqtt::const_message_ptr m) {
        try {
          self->publish(pong, m->get_payload(), 0, false);
        } catch (const ::mqtt::exception&) {
          // Counted as lost by the master.
        }
      });
      tokens.push_back(self->connect(detail::floor_connect_options()));
    }
    for (auto& t : tokens) t->wait();
    tokens.clear();
    for (std::size_t i = 0; i < count; ++i) {
      tokens.push_back(echoes_[i]->subscribe(prefix + "/" + std::to_string(first + i) + "/ping", 1));
    }
    for (auto& t : tokens) t->wait();
  }
  EchoSet(const EchoSet&) = delete;
  EchoSet& operator=(const EchoSet&) = delete;
  ~EchoSet() {
    std::vector<::mqtt::token_ptr> tokens;
    for (auto& e : echoes_) {
      try {
        tokens.push_back(e->disconnect());
      } catch (const ::mqtt::exception&) {
      }
    }
    for (auto& t : tokens) t->wait_for(std::chrono::seconds(5));
  }

 private:
  std::vector<std::unique_ptr<::mqtt::async_client>> echoes_;
};

// The master side, with n echo clients 0 .. n-1 up already: `rounds` rounds, in
// each every echo client gets one ping, the pings spread evenly over `period`.
// Blocks until every answer is in or 30 s after the last ping.
inline FloorResult run_floor_master(const std::string& master_uri, std::size_t n, std::size_t rounds,
                                    std::chrono::milliseconds period, const std::string& prefix) {
  using namespace std::chrono;
  FloorResult result;
  detail::FloorMaster master_state;
  ::mqtt::async_client master(master_uri, prefix + "-master",
                              ::mqtt::create_options(MQTTVERSION_3_1_1, 1 << 20), nullptr);
  master.set_message_callback(
      [&master_state](::mqtt::const_message_ptr m) { master_state.answer(m->to_string()); });
  master.connect(detail::floor_connect_options())->wait();
  master.subscribe(prefix + "/+/pong", 0)->wait();

  const auto start = steady_clock::now();
  const std::int64_t start_ns = detail::now_ns();
  const auto step = duration_cast<nanoseconds>(period) / static_cast<long>(n == 0 ? 1 : n);
  std::size_t k = 0;
  for (std::size_t r = 0; r < rounds; ++r) {
    for (std::size_t i = 0; i < n; ++i, ++k) {
      std::this_thread::sleep_until(start + step * static_cast<long>(k));
      master.publish(prefix + "/" + std::to_string(i) + "/ping", std::to_string(detail::now_ns()), 1, false);
      ++result.sent;
    }
  }
  std::int64_t last_ns = 0;
  result.rtt_ms = master_state.wait(result.sent, seconds(30), last_ns);
  result.lost = result.sent - result.rtt_ms.size();
  result.seconds = static_cast<double>(last_ns - start_ns) / 1e9;
  master.disconnect()->wait();
  return result;
}

}  // namespace fleet
