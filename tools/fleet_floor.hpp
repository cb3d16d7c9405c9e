#pragma once
// The fleet measurement's own MQTT client (libmosquitto, TCP_NODELAY on, one
// network thread per client) and its floor: a bare publish-to-subscriber round
// trip on the same broker at the same N. N echo clients (hosted like the vehicles,
// in worker processes) each subscribe to their own ping topic at QoS 1 (as a
// vehicle subscribes to its orders) and answer from the message callback on their
// pong topic at QoS 0 (as a vehicle publishes its state). The master's clients send
// the pings as the fleet's master control sends a vehicle's messages: in chains,
// the next ping of a chain from the callback that received the previous pong
// (closed loop: order, update, instant action), chains apart by the time a vehicle
// drives (the link idle in between).

#include <mosquitto.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <memory>
#include <mutex>
#include <queue>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace fleet {

namespace detail {

inline std::int64_t now_ns() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

inline void lib_init() {
  static const int once = mosquitto_lib_init();
  (void)once;
}

// "tcp://host:port" into host and port; throws std::invalid_argument otherwise.
inline std::pair<std::string, int> host_port(const std::string& uri) {
  const std::string tcp = "tcp://";
  const auto colon = uri.rfind(':');
  if (uri.compare(0, tcp.size(), tcp) != 0 || colon == std::string::npos || colon < tcp.size())
    throw std::invalid_argument("not a tcp://host:port address: " + uri);
  return {uri.substr(tcp.size(), colon - tcp.size()), std::atoi(uri.c_str() + colon + 1)};
}

}  // namespace detail

// One libmosquitto client, MQTT 3.1.1, clean session, TCP_NODELAY, no limit on
// QoS 1 messages in flight, on its own network thread. The message callback runs
// on that thread. A lost link is counted: libmosquitto's loop reconnects, but with a
// clean session and no subscriptions renewed, so on loopback a drop is a failure of
// the run.
// client_mutex_ guards connack_, pending_subscribes_, refused_.
class MosqClient {
 public:
  using OnMessage = std::function<void(const std::string& topic, const char* payload, std::size_t size)>;

  // Connects and starts the network thread; returns once the broker accepted the
  // connection. Throws std::runtime_error when it does not within `timeout`.
  MosqClient(const std::string& uri, const std::string& id, OnMessage on_message, int keepalive_s = 15,
             std::chrono::milliseconds timeout = std::chrono::seconds(30))
      : on_message_(std::move(on_message)) {
    detail::lib_init();
    mosq_ = mosquitto_new(id.c_str(), true, this);
    if (mosq_ == nullptr) throw std::runtime_error("mosquitto_new failed for " + id);
    mosquitto_int_option(mosq_, MOSQ_OPT_PROTOCOL_VERSION, MQTT_PROTOCOL_V311);
    mosquitto_int_option(mosq_, MOSQ_OPT_TCP_NODELAY, 1);
    mosquitto_max_inflight_messages_set(mosq_, 0);
    mosquitto_connect_callback_set(mosq_, &MosqClient::on_connect);
    mosquitto_disconnect_callback_set(mosq_, &MosqClient::on_disconnect);
    mosquitto_subscribe_callback_set(mosq_, &MosqClient::on_subscribe);
    mosquitto_message_callback_set(mosq_, &MosqClient::on_message);
    const auto [host, port] = detail::host_port(uri);
    if (mosquitto_connect(mosq_, host.c_str(), port, keepalive_s) != MOSQ_ERR_SUCCESS ||
        mosquitto_loop_start(mosq_) != MOSQ_ERR_SUCCESS) {
      mosquitto_destroy(mosq_);
      throw std::runtime_error("could not connect " + id + " to " + uri);
    }
    std::unique_lock<std::mutex> lock(client_mutex_);
    if (!client_cv_.wait_for(lock, timeout, [&] { return connack_ >= 0; }) || connack_ != 0) {
      lock.unlock();
      shutdown();
      throw std::runtime_error("broker did not accept " + id + " at " + uri);
    }
  }
  MosqClient(const MosqClient&) = delete;
  MosqClient& operator=(const MosqClient&) = delete;
  // Disconnects cleanly and joins the network thread. Not from a callback.
  ~MosqClient() { shutdown(); }

  // Subscribes to every filter (in batches) and blocks until the broker has
  // acknowledged all of them; throws std::runtime_error otherwise. Not from a
  // callback.
  void subscribe(const std::vector<std::string>& filters, int qos,
                 std::chrono::milliseconds timeout = std::chrono::seconds(30)) {
    constexpr std::size_t kBatch = 200;
    for (std::size_t at = 0; at < filters.size(); at += kBatch) {
      std::vector<char*> batch;
      for (std::size_t i = at; i < std::min(filters.size(), at + kBatch); ++i)
        batch.push_back(const_cast<char*>(filters[i].c_str()));
      {
        std::lock_guard<std::mutex> lock(client_mutex_);
        ++pending_subscribes_;
      }
      if (mosquitto_subscribe_multiple(mosq_, nullptr, static_cast<int>(batch.size()), batch.data(), qos, 0,
                                       nullptr) != MOSQ_ERR_SUCCESS)
        throw std::runtime_error("subscribe failed");
    }
    std::unique_lock<std::mutex> lock(client_mutex_);
    if (!client_cv_.wait_for(lock, timeout, [&] { return pending_subscribes_ == 0; }))
      throw std::runtime_error("subscriptions not acknowledged in time");
    if (refused_) throw std::runtime_error("the broker refused a subscription");
  }

  // Queues one message for the network thread. Thread-safe, also from the message
  // callback. Does not block on the network. False when libmosquitto refused it.
  bool publish(const std::string& topic, const std::string& payload, int qos) {
    return mosquitto_publish(mosq_, nullptr, topic.c_str(), static_cast<int>(payload.size()), payload.data(),
                             qos, false) == MOSQ_ERR_SUCCESS;
  }

  // Links lost without a clean disconnect. Thread-safe.
  std::uint64_t drops() const { return drops_.load(); }

 private:
  void shutdown() {
    if (mosq_ == nullptr) return;
    stopping_ = true;
    mosquitto_disconnect(mosq_);
    mosquitto_loop_stop(mosq_, false);
    mosquitto_destroy(mosq_);
    mosq_ = nullptr;
  }

  static void on_connect(mosquitto*, void* self, int rc) {
    auto* c = static_cast<MosqClient*>(self);
    {
      std::lock_guard<std::mutex> lock(c->client_mutex_);
      c->connack_ = rc;
    }
    c->client_cv_.notify_all();
  }
  static void on_disconnect(mosquitto*, void* self, int rc) {
    auto* c = static_cast<MosqClient*>(self);
    if (rc != 0 && !c->stopping_) ++c->drops_;
  }
  static void on_subscribe(mosquitto*, void* self, int, int count, const int* granted) {
    auto* c = static_cast<MosqClient*>(self);
    const bool refused = std::any_of(granted, granted + count, [](int q) { return q > 2; });
    {
      std::lock_guard<std::mutex> lock(c->client_mutex_);
      --c->pending_subscribes_;
      c->refused_ = c->refused_ || refused;
    }
    c->client_cv_.notify_all();
  }
  static void on_message(mosquitto*, void* self, const mosquitto_message* m) {
    auto* c = static_cast<MosqClient*>(self);
    if (c->on_message_)
      c->on_message_(m->topic, static_cast<const char*>(m->payload), static_cast<std::size_t>(m->payloadlen));
  }

  OnMessage on_message_;
  mosquitto* mosq_ = nullptr;
  std::atomic<bool> stopping_{false};
  std::atomic<std::uint64_t> drops_{0};
  std::mutex client_mutex_;
  std::condition_variable client_cv_;
  int connack_ = -1;
  int pending_subscribes_ = 0;
  bool refused_ = false;
};

// Echo clients first .. first+count-1, client i on uris[i % size]: each answers a
// ping on PREFIX/i/ping with the same payload on PREFIX/i/pong, from its message
// callback. Connected and subscribed when the constructor returns; disconnected by
// the destructor. Throws std::runtime_error when a client cannot connect.
class EchoSet {
 public:
  EchoSet(const std::vector<std::string>& uris, const std::string& prefix, std::size_t first,
          std::size_t count) {
    for (std::size_t i = first; i < first + count; ++i) {
      auto pong = std::make_shared<std::string>(prefix + "/" + std::to_string(i) + "/pong");
      auto self = std::make_shared<std::atomic<MosqClient*>>(nullptr);  // set once the client exists
      echoes_.push_back(std::make_unique<MosqClient>(
          uris.at(i % uris.size()), prefix + "-echo-" + std::to_string(i),
          [self, pong](const std::string&, const char* payload, std::size_t size) {
            if (MosqClient* c = self->load()) c->publish(*pong, std::string(payload, size), 0);  // else lost
          }));
      *self = echoes_.back().get();
      echoes_.back()->subscribe({prefix + "/" + std::to_string(i) + "/ping"}, 1);
    }
  }
  EchoSet(const EchoSet&) = delete;
  EchoSet& operator=(const EchoSet&) = delete;

  // Links lost. Thread-safe.
  std::uint64_t drops() const {
    std::uint64_t sum = 0;
    for (const auto& e : echoes_) sum += e->drops();
    return sum;
  }

 private:
  std::vector<std::unique_ptr<MosqClient>> echoes_;
};

struct FloorResult {
  std::vector<double> closed_ms;  // pings sent from the callback that received the previous pong
  std::vector<double> idle_ms;    // first ping of a chain, the echo's link idle since the last chain
  std::size_t sent = 0;
  std::size_t lost = 0;  // pings without an answer within the deadline
  double seconds = 0;    // from the first ping to the last answer
};

struct FloorPlan {
  std::size_t n = 1;                     // echo clients 0 .. n-1, up already
  std::size_t rounds = 3;                // chains per echo client
  std::size_t chain = 3;                 // pings per chain
  std::chrono::milliseconds idle{1000};  // pause before every chain
  // The master's clients: client j connects to client_uris[j] and serves the echo
  // clients e with client_of(e) == j (e % client_uris.size() when empty).
  std::vector<std::string> client_uris;
  std::function<std::size_t(std::size_t)> client_of;
};

namespace detail {

// One master client and the echo clients it serves (indexed by echo number).
// shard_mutex_ guards round_, step_, closed_ms_, idle_ms_, answered_, last_ns_.
class FloorShard {
 public:
  FloorShard(std::size_t echoes, std::size_t rounds, std::size_t chain)
      : round_(echoes, 0), step_(echoes, 0), rounds_(rounds), chain_(chain) {}

  // The network thread: echo `e` answered ping `step` sent at `sent`.
  // Returns what to do next: 0 nothing, 1 send the next ping now, 2 start the next
  // chain after the idle pause.
  int answer(std::size_t e, std::int64_t sent, std::size_t step) {
    const std::int64_t t = now_ns();
    std::lock_guard<std::mutex> lock(shard_mutex_);
    (step == 0 ? idle_ms_ : closed_ms_).push_back(static_cast<double>(t - sent) / 1e6);
    ++answered_;
    last_ns_ = std::max(last_ns_, t);
    if (++step_[e] < chain_) return 1;
    step_[e] = 0;
    return ++round_[e] < rounds_ ? 2 : 0;
  }
  std::size_t answered() {
    std::lock_guard<std::mutex> lock(shard_mutex_);
    return answered_;
  }
  void collect(FloorResult& r, std::int64_t& last_ns) {
    std::lock_guard<std::mutex> lock(shard_mutex_);
    r.closed_ms.insert(r.closed_ms.end(), closed_ms_.begin(), closed_ms_.end());
    r.idle_ms.insert(r.idle_ms.end(), idle_ms_.begin(), idle_ms_.end());
    last_ns = std::max(last_ns, last_ns_);
  }

 private:
  std::mutex shard_mutex_;
  std::vector<std::size_t> round_, step_;
  const std::size_t rounds_, chain_;
  std::vector<double> closed_ms_, idle_ms_;
  std::size_t answered_ = 0;
  std::int64_t last_ns_ = 0;
};

// Chains due to start, earliest first, served by one thread.
// due_mutex_ guards due_, stop_.
class Starts {
 public:
  using Item = std::pair<std::chrono::steady_clock::time_point, std::size_t>;
  void add(Item item) {
    {
      std::lock_guard<std::mutex> lock(due_mutex_);
      due_.push(item);
    }
    due_cv_.notify_one();
  }
  // Blocks until an item is due (returns it) or stop() (returns false).
  bool next(std::size_t& echo) {
    std::unique_lock<std::mutex> lock(due_mutex_);
    for (;;) {
      if (stop_) return false;
      if (!due_.empty() && due_.top().first <= std::chrono::steady_clock::now()) {
        echo = due_.top().second;
        due_.pop();
        return true;
      }
      if (due_.empty()) {
        due_cv_.wait(lock, [&] { return stop_ || !due_.empty(); });
      } else {
        const auto at = due_.top().first;
        due_cv_.wait_until(lock, at, [&] { return stop_ || due_.top().first < at; });
      }
    }
  }
  void stop() {
    {
      std::lock_guard<std::mutex> lock(due_mutex_);
      stop_ = true;
    }
    due_cv_.notify_all();
  }

 private:
  std::mutex due_mutex_;
  std::condition_variable due_cv_;
  std::priority_queue<Item, std::vector<Item>, std::greater<Item>> due_;
  bool stop_ = false;
};

}  // namespace detail

// The master side, with plan.n echo clients up already. Every echo client gets
// plan.rounds chains of plan.chain pings; the first chains start after one idle
// pause, spread evenly over the next one. Blocks until every answer is in or 30 s
// after the last ping was due. Throws std::runtime_error when a client cannot
// connect.
inline FloorResult run_floor_master(const FloorPlan& plan, const std::string& prefix) {
  using namespace std::chrono;
  const std::size_t m = plan.client_uris.size();
  if (m == 0) throw std::invalid_argument("a floor needs at least one master client");
  std::vector<std::size_t> owner(plan.n);
  for (std::size_t e = 0; e < plan.n; ++e) owner[e] = plan.client_of ? plan.client_of(e) : e % m;
  std::vector<std::unique_ptr<detail::FloorShard>> shards;
  for (std::size_t j = 0; j < m; ++j)
    shards.push_back(std::make_unique<detail::FloorShard>(plan.n, plan.rounds, plan.chain));
  std::vector<std::unique_ptr<MosqClient>> clients(m);
  std::atomic<std::size_t> sent{0};
  detail::Starts starts;

  auto ping_topic = [&](std::size_t e) { return prefix + "/" + std::to_string(e) + "/ping"; };
  auto ping = [&](std::size_t e, std::size_t step) {
    ++sent;
    clients[owner[e]]->publish(ping_topic(e), std::to_string(detail::now_ns()) + " " + std::to_string(step),
                               1);
  };
  for (std::size_t j = 0; j < m; ++j) {
    clients[j] = std::make_unique<MosqClient>(
        plan.client_uris[j], prefix + "-master-" + std::to_string(j),
        [&, j](const std::string& topic, const char* payload, std::size_t size) {
          // PREFIX/<e>/pong, payload "<sent ns> <step>"
          const std::string text(payload, size);
          const auto end = topic.rfind('/');
          const auto begin = topic.rfind('/', end - 1);
          const std::size_t e = std::strtoul(topic.c_str() + begin + 1, nullptr, 10);
          if (e >= plan.n || owner[e] != j) return;
          char* rest = nullptr;
          const std::int64_t t = std::strtoll(text.c_str(), &rest, 10);
          const std::size_t step = std::strtoul(rest, nullptr, 10);
          const int next = shards[j]->answer(e, t, step);
          if (next == 1) ping(e, step + 1);
          if (next == 2) starts.add({steady_clock::now() + plan.idle, e});
        });
    std::vector<std::string> filters;
    for (std::size_t e = 0; e < plan.n; ++e)
      if (owner[e] == j) filters.push_back(prefix + "/" + std::to_string(e) + "/pong");
    clients[j]->subscribe(filters, 0);
  }

  const auto start = steady_clock::now() + plan.idle;
  const std::int64_t start_ns = detail::now_ns() + duration_cast<nanoseconds>(plan.idle).count();
  for (std::size_t e = 0; e < plan.n; ++e)
    starts.add(
        {start + duration_cast<nanoseconds>(plan.idle) * static_cast<long>(e) / static_cast<long>(plan.n),
         e});
  std::thread starter([&] {
    std::size_t e = 0;
    while (starts.next(e)) ping(e, 0);
  });

  const std::size_t expected = plan.n * plan.rounds * plan.chain;
  auto answered = [&] {
    std::size_t sum = 0;
    for (auto& s : shards) sum += s->answered();
    return sum;
  };
  // The whole plan takes about rounds x (idle + chain round trips); 30 s beyond.
  const auto deadline =
      start + (plan.idle + milliseconds(50)) * static_cast<long>(plan.rounds + 1) + seconds(30);
  while (answered() < expected && steady_clock::now() < deadline)
    std::this_thread::sleep_for(milliseconds(10));
  starts.stop();
  starter.join();

  FloorResult result;
  std::int64_t last_ns = 0;
  for (auto& s : shards) s->collect(result, last_ns);
  clients.clear();  // the network threads end before the shards and `sent` go
  result.sent = sent.load();
  result.lost = expected - std::min(expected, result.closed_ms.size() + result.idle_ms.size());
  result.seconds = static_cast<double>(last_ns - start_ns) / 1e9;
  return result;
}

}  // namespace fleet
