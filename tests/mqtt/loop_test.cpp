// The back-off policy on a table; mqtt::Loop against a real Mosquitto: a thousand sessions on one thread
// connect and, after the broker restarts on the same port, all come back with their pauses spread; a
// publish/subscribe round trip through the loop (from other threads and from a callback on the loop's own),
// the size filter and nothing queued while down; sessions added and removed while the loop runs; the next
// address after a refused one, and the will when a loop drops its sessions; a
// handshake with no answer ends with a DISCONNECT on timeout and on stop; running
// out of descriptors fails those sessions' start, a throwing callback is logged.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "mission_adapters/mqtt/backoff.hpp"
#include "mission_adapters/mqtt/loop.hpp"
#include "mosquitto_broker.hpp"
#include "mqtt_test_support.hpp"

namespace {

using mission_adapters::mqtt::LogLevel;
using mission_adapters::mqtt::Loop;
using mission_adapters::mqtt::LoopThread;
using mission_adapters::mqtt::Options;
using mission_adapters::mqtt::Session;
using mqtt_test::entries;
using mqtt_test::eventually;
using mqtt_test::Inbox;
using mqtt_test::MosquittoBroker;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr auto kDeadline = 20s;

Options options_for(const std::string& uri, const std::string& id, std::vector<std::string> subs = {}) {
  Options o;
  o.server_uri = uri;
  o.client_id = id;
  o.subscriptions = std::move(subs);
  o.reconnect_min = 100ms;
  o.reconnect_max = 400ms;
  o.connect_timeout = 2s;
  return o;
}

// Raises the soft descriptor limit to `want`; false when the hard limit is lower.
bool descriptors_at_least(rlim_t want) {
  rlimit l{};
  if (::getrlimit(RLIMIT_NOFILE, &l) != 0) return false;
  if (l.rlim_cur >= want) return true;
  if (l.rlim_max != RLIM_INFINITY && l.rlim_max < want) return false;
  l.rlim_cur = want;
  return ::setrlimit(RLIMIT_NOFILE, &l) == 0;
}

// The pause policy alone, without a broker: each step's outcome against the
// pause, address and takeover count Options promise (no jitter), then the jitter.
TEST(MqttBackoff, PausesAddressesAndTakeoversFollowTheOptions) {
  using mission_adapters::mqtt::Backoff;
  using E = Backoff::Ended;
  struct Step {
    E ended;
    bool broker_closed;
    std::chrono::milliseconds up_for;
    bool wait;
    long long pause_ms;
    std::size_t address;
    int closed_soon;
  };
  struct Case {
    const char* name;
    std::size_t addresses;
    std::vector<Step> steps;
  };
  const std::vector<Case> cases = {
      {"one address: failed rounds double up to the cap, a lost connection starts again at the minimum",
       1,
       {{E::failed, false, 0ms, true, 100, 0, 0},
        {E::failed, false, 0ms, true, 200, 0, 0},
        {E::failed, false, 0ms, true, 400, 0, 0},
        {E::failed, false, 0ms, true, 400, 0, 0},
        {E::lost, true, 60s, true, 100, 0, 0},
        {E::failed, false, 0ms, true, 100, 0, 0},
        {E::failed, false, 0ms, true, 200, 0, 0}}},
      {"one address: closed soon after the connect twice in a row is a takeover, doubling with each",
       1,
       {{E::lost, true, 1s, true, 100, 0, 1},
        {E::lost, true, 1s, true, 200, 0, 2},
        {E::lost, true, 1s, true, 400, 0, 3},
        {E::lost, true, 1s, true, 400, 0, 4},
        {E::lost, true, 60s, true, 100, 0, 0},
        {E::lost, false, 1s, true, 100, 0, 0},
        {E::lost, true, 1s, true, 100, 0, 1},
        {E::failed, false, 0ms, true, 100, 0, 0}}},
      {"two addresses: a failure moves on at once, a failed round waits; a close moves on and is no takeover",
       2,
       {{E::failed, false, 0ms, false, 0, 1, 0},
        {E::failed, false, 0ms, true, 100, 0, 0},
        {E::failed, false, 0ms, false, 0, 1, 0},
        {E::failed, false, 0ms, true, 200, 0, 0},
        {E::lost, true, 1s, false, 0, 1, 0},
        {E::lost, true, 1s, false, 0, 0, 0},
        {E::failed, false, 0ms, false, 0, 1, 0},
        {E::failed, false, 0ms, true, 100, 0, 0}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Backoff b(100ms, 400ms, c.addresses, 0.0, 1);
    for (std::size_t k = 0; k < c.steps.size(); ++k) {
      SCOPED_TRACE("step " + std::to_string(k));
      const Step& s = c.steps[k];
      const Backoff::Next n = b.after(s.ended, s.broker_closed, s.up_for);
      EXPECT_EQ(n.wait, s.wait);
      if (s.wait) {
        EXPECT_EQ(std::chrono::duration_cast<std::chrono::milliseconds>(n.pause).count(), s.pause_ms);
      }
      EXPECT_EQ(n.address, s.address);
      EXPECT_EQ(b.address(), s.address);
      EXPECT_EQ(n.closed_soon, s.closed_soon);
    }
  }
  // Jitter: every pause within [pause / 2, pause], and spread over that range.
  Backoff b(1000ms, 2000ms, 1, 0.5, 7);
  auto low = std::chrono::milliseconds::max();
  auto high = std::chrono::milliseconds::zero();
  for (int k = 0; k < 200; ++k) {
    const auto p = std::chrono::duration_cast<std::chrono::milliseconds>(b.after(E::lost, false, 1h).pause);
    ASSERT_GE(p, 500ms);
    ASSERT_LE(p, 1000ms);
    low = std::min(low, p);
    high = std::max(high, p);
  }
  EXPECT_GE(high - low, 300ms);
}

// N sessions on one loop thread; what each saw, readable from the test thread.
struct Fleet {
  explicit Fleet(std::size_t n) : connects(n), reconnected_at(n), lost_at(n) {}

  void add(LoopThread& loop, Options o) {
    const std::size_t i = sessions.size();
    o.log = [this, i](LogLevel, const std::string& line) {
      std::int64_t none = 0;
      if (line.rfind("lost the connection", 0) == 0) lost_at[i].compare_exchange_strong(none, stamp());
    };
    sessions.push_back(loop.loop().add(
        std::move(o),
        [this, i] {
          if (++connects[i] == 2) reconnected_at[i] = stamp();
        },
        nullptr));
  }
  std::int64_t stamp() const {
    return std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - t0).count();
  }
  std::size_t with_connects(int n) const {
    std::size_t c = 0;
    for (const auto& k : connects) c += k.load() >= n;
    return c;
  }

  Clock::time_point t0 = Clock::now();
  std::vector<std::shared_ptr<Session>> sessions;
  std::vector<std::atomic<int>> connects;
  std::vector<std::atomic<std::int64_t>> reconnected_at;
  std::vector<std::atomic<std::int64_t>> lost_at;
};

TEST(MqttLoop, ThousandSessionsOnOneThreadConnectAndComeBackSpreadAfterABrokerRestart) {
  constexpr std::size_t kSessions = 1000;
  // Each session: its socket and libmosquitto's internal pair; the broker, which
  // inherits the limit, one per client.
  constexpr rlim_t kFiles = 3 * kSessions + 512;
  if (!descriptors_at_least(kFiles))
    GTEST_SKIP() << "the hard limit on open files (ulimit -Hn) is below " << kFiles << ", needed for "
                 << kSessions << " sessions and the broker";
  MosquittoBroker broker;
  broker.start();
  // A thread made and joined first: ThreadSanitizer starts its own helper thread
  // with the process's first thread, which is not the loop's doing.
  std::thread([] {}).join();
  const std::size_t threads_before = entries("/proc/self/task");
  LoopThread loop;
  loop.start();
  Fleet fleet(kSessions);
  for (std::size_t i = 0; i < kSessions; ++i) {
    Options o = options_for(broker.uri(), "fleet-" + std::to_string(i), {"fleet/" + std::to_string(i)});
    o.reconnect_min = 1000ms;
    o.reconnect_max = 2000ms;
    fleet.add(loop, std::move(o));
  }
  ASSERT_TRUE(eventually([&] { return fleet.with_connects(1) == kSessions; }, kDeadline))
      << fleet.with_connects(1) << " of " << kSessions << " connected";
  // libmosquitto starts no thread of its own: the loop's is the only one added.
  EXPECT_EQ(entries("/proc/self/task"), threads_before + 1);
  EXPECT_EQ(loop.loop().size(), kSessions);

  broker.stop();
  broker.start();
  ASSERT_TRUE(eventually([&] { return fleet.with_connects(2) == kSessions; }, kDeadline))
      << fleet.with_connects(2) << " of " << kSessions << " reconnected";
  std::vector<std::int64_t> delays;
  for (std::size_t i = 0; i < kSessions; ++i) {
    ASSERT_GT(fleet.lost_at[i].load(), 0) << "session " << i << " never logged its lost connection";
    delays.push_back(fleet.reconnected_at[i].load() - fleet.lost_at[i].load());
  }
  std::sort(delays.begin(), delays.end());
  // Pauses drawn from [500, 1000] ms: none comes back before half the pause, and
  // the middle 80 % spread over hundreds of milliseconds, not one instant.
  const std::int64_t p10 = delays[kSessions / 10];
  const std::int64_t p90 = delays[kSessions * 9 / 10];
  EXPECT_GE(delays.front(), 450'000) << "a session came back before its pause";
  EXPECT_GE(p90 - p10, 200'000) << "reconnects bunched: p10 " << p10 << " us, p90 " << p90 << " us";
  RecordProperty("reconnect_p10_us", std::to_string(p10));
  RecordProperty("reconnect_p90_us", std::to_string(p90));
  loop.stop();
  EXPECT_EQ(loop.loop().size(), 0u);
  for (const auto& s : fleet.sessions) EXPECT_TRUE(s->failure().empty()) << s->failure();
}

TEST(MqttLoop, RoundTripFromOtherThreadsAndFromTheLoopsOwnCallbacks) {
  MosquittoBroker broker;
  broker.start();
  LoopThread loop;
  loop.start();
  Inbox inbox;
  std::mutex oversized_mutex;
  std::vector<std::pair<std::string, std::size_t>> oversized;  // guarded by oversized_mutex
  Options so = options_for(broker.uri(), "sub", {"rt/#", "pong/#"});
  so.max_message_bytes = 64;
  so.oversized = [&](const std::string& topic, std::size_t bytes) {
    std::lock_guard<std::mutex> lock(oversized_mutex);
    oversized.emplace_back(topic, bytes);
  };
  auto sub =
      loop.loop().add(so, nullptr, [&](const std::string& t, std::string p) { inbox.add(t, std::move(p)); });
  // Echo publishes from its message callback, on the loop's thread.
  std::atomic<Session*> echo_self{nullptr};
  std::atomic<int> echoed{0};
  auto echo = loop.loop().add(
      options_for(broker.uri(), "echo", {"ping/#"}), nullptr, [&](const std::string& t, std::string p) {
        Session* self = echo_self.load();
        if (self != nullptr && self->publish("pong/" + t.substr(5), std::move(p), 1, false)) ++echoed;
      });
  echo_self = echo.get();
  auto pub = loop.loop().add(options_for(broker.uri(), "pub"), nullptr, nullptr);
  ASSERT_TRUE(
      eventually([&] { return sub->connected() && echo->connected() && pub->connected(); }, kDeadline));

  for (int qos : {0, 1, 2}) {
    const std::string topic = "rt/q" + std::to_string(qos);
    ASSERT_TRUE(pub->publish(topic, "payload " + topic, qos, false));
    EXPECT_TRUE(
        inbox.wait([&](const auto& ms) { return mqtt_test::has_payload(ms, topic, "payload " + topic); }, 5s))
        << topic;
  }
  ASSERT_TRUE(pub->publish("ping/7", "seven", 1, false));
  EXPECT_TRUE(inbox.wait([](const auto& ms) { return mqtt_test::has_payload(ms, "pong/7", "seven"); }, 5s));
  EXPECT_EQ(echoed.load(), 1);

  // The size filter: the large one is named, never handed over.
  ASSERT_TRUE(pub->publish("rt/big", std::string(65, 'x'), 1, false));
  ASSERT_TRUE(pub->publish("rt/after", "small", 1, false));
  ASSERT_TRUE(inbox.wait([](const auto& ms) { return mqtt_test::has_payload(ms, "rt/after", "small"); }, 5s));
  {
    std::lock_guard<std::mutex> lock(oversized_mutex);
    ASSERT_EQ(oversized.size(), 1u);
    EXPECT_EQ(oversized[0].first, "rt/big");
    EXPECT_EQ(oversized[0].second, 65u);
  }
  for (const auto& m : inbox.snapshot()) EXPECT_NE(m.topic, "rt/big");

  // Down: refused at once, and nothing of it arrives after the reconnect.
  broker.stop();
  ASSERT_TRUE(eventually([&] { return !pub->connected(); }, kDeadline));
  const auto dropped = pub->stats().dropped;
  EXPECT_FALSE(pub->publish("rt/while-down", "stale", 1, false));
  EXPECT_EQ(pub->stats().dropped, dropped + 1);
  broker.start();
  ASSERT_TRUE(eventually([&] { return sub->connected() && pub->connected(); }, kDeadline));
  ASSERT_TRUE(pub->publish("rt/back", "fresh", 1, false));
  ASSERT_TRUE(inbox.wait([](const auto& ms) { return mqtt_test::has_payload(ms, "rt/back", "fresh"); }, 5s));
  for (const auto& m : inbox.snapshot()) EXPECT_NE(m.topic, "rt/while-down");
  EXPECT_GE(sub->stats().connects, 2u);
}

TEST(MqttLoop, SessionsAddedAndRemovedWhileTheLoopServesOthers) {
  // Race: add() and remove() on other threads, publishers on the sessions being
  // removed, against the loop thread attaching, serving and letting go of them.
  MosquittoBroker broker;
  broker.start();
  LoopThread loop;
  loop.start();
  Inbox steady_box;
  Inbox wills;
  auto steady = loop.loop().add(options_for(broker.uri(), "steady", {"churn/#", "will/#"}), nullptr,
                                [&](const std::string& t, std::string p) {
                                  (t.rfind("will/", 0) == 0 ? wills : steady_box).add(t, std::move(p));
                                });
  ASSERT_TRUE(eventually([&] { return steady->connected(); }, kDeadline));
  constexpr int kThreads = 4;
  constexpr int kRounds = 8;
  std::atomic<int> delivered_ok{0};
  std::atomic<int> failures{0};
  std::vector<std::thread> churners;
  for (int t = 0; t < kThreads; ++t) {
    churners.emplace_back([&, t] {
      for (int r = 0; r < kRounds; ++r) {
        const std::string id = "churn-" + std::to_string(t) + "-" + std::to_string(r);
        Options o = options_for(broker.uri(), id);
        o.will = mission_adapters::mqtt::Message{"will/" + id, "gone", 1, false};
        auto s = loop.loop().add(o, nullptr, nullptr);
        std::atomic<bool> publishing{true};
        // A publisher that keeps going while the session is removed under it.
        std::thread publisher([&] {
          while (publishing) {
            (void)s->publish("churn/" + id, "x", 0, false);
            std::this_thread::sleep_for(1ms);
          }
        });
        const bool up = eventually([&] { return s->connected(); }, kDeadline);
        if (up && s->publish("churn/" + id, "hello", 1, false)) ++delivered_ok;
        auto gone = loop.loop().remove(s, 200ms);
        if (gone.wait_for(5s) != std::future_status::ready || !up) ++failures;
        publishing = false;
        publisher.join();
        EXPECT_FALSE(s->publish("churn/" + id, "after", 0, false));
      }
    });
  }
  for (auto& c : churners) c.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(delivered_ok.load(), kThreads * kRounds);
  EXPECT_TRUE(steady_box.wait(
      [&](const auto& ms) {
        return std::count_if(ms.begin(), ms.end(), [](const auto& m) { return m.payload == "hello"; }) ==
               kThreads * kRounds;
      },
      5s));
  EXPECT_TRUE(eventually([&] { return loop.loop().size() == 1; }, 5s)) << loop.loop().size();
  // Removed cleanly: a DISCONNECT each, so no will; the steady one never dropped.
  std::this_thread::sleep_for(300ms);
  EXPECT_TRUE(wills.snapshot().empty())
      << wills.snapshot().size() << " wills, first " << wills.snapshot()[0].topic;
  EXPECT_TRUE(steady->connected());
  EXPECT_EQ(steady->stats().connects, 1u);
}

TEST(MqttLoop, FailsOverToTheNextAddressAndLeavesItsWillWhenDroppedAbruptly) {
  MosquittoBroker broker;
  broker.start();
  Inbox wills;
  LoopThread watcher;
  watcher.start();
  auto w = watcher.loop().add(options_for(broker.uri(), "watcher", {"will/#"}), nullptr,
                              [&](const std::string& t, std::string p) { wills.add(t, std::move(p)); });
  ASSERT_TRUE(eventually([&] { return w->connected(); }, kDeadline));

  // A loop driven by a thread of the test's own through run_once().
  auto loop = std::make_unique<Loop>();
  Options o = options_for("tcp://127.0.0.1:" + std::to_string(mqtt_test::detail::free_port()), "dropped");
  o.server_uris = {broker.uri()};
  o.will = mission_adapters::mqtt::Message{"will/dropped", "gone", 1, false};
  std::atomic<int> connects{0};
  auto s = loop->add(
      o, [&] { ++connects; }, nullptr);
  std::atomic<bool> done{false};
  std::thread driver([&] {
    while (!done) loop->run_once(20ms);
  });
  const bool up = eventually([&] { return s->connected(); }, kDeadline);
  done = true;
  driver.join();
  ASSERT_TRUE(up);
  EXPECT_EQ(s->stats().attempts, 2u) << "the refused address first, then the broker at once";
  EXPECT_EQ(connects.load(), 1);
  EXPECT_TRUE(wills.snapshot().empty());
  loop.reset();  // drops the session without a DISCONNECT
  EXPECT_TRUE(
      wills.wait([](const auto& ms) { return mqtt_test::has_payload(ms, "will/dropped", "gone"); }, 5s));
  EXPECT_FALSE(s->connected());
  EXPECT_FALSE(s->publish("x", "y", 0, false));
}

// A TCP listener that accepts and records every byte, never answering: a broker
// that has gone silent in the middle of the handshake.
// bytes_mutex_ guards conns_.
class SilentBroker {
 public:
  SilentBroker() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd_, 16) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) != 0)
      throw std::runtime_error("silent broker: no listening socket");
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] { serve(); });
  }
  ~SilentBroker() {
    done_ = true;
    thread_.join();
    for (const int c : fds_) ::close(c);
    ::close(fd_);
  }
  std::string uri() const { return "tcp://127.0.0.1:" + std::to_string(port_); }
  // Thread-safe.
  std::vector<std::string> connections() const {
    std::lock_guard<std::mutex> lock(bytes_mutex_);
    return conns_;
  }

 private:
  // The listener's thread: accepts and reads until destroyed (bounded by done_).
  void serve() {
    while (!done_) {
      std::vector<pollfd> p{{fd_, POLLIN, 0}};
      for (const int c : fds_) p.push_back({c, POLLIN, 0});
      if (::poll(p.data(), p.size(), 20) <= 0) continue;
      if (p[0].revents & POLLIN) {
        const int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (c >= 0) {
          fds_.push_back(c);
          std::lock_guard<std::mutex> lock(bytes_mutex_);
          conns_.emplace_back();
        }
      }
      for (std::size_t k = 1; k < p.size(); ++k) {
        if ((p[k].revents & (POLLIN | POLLHUP)) == 0) continue;
        char buf[512];
        const ssize_t got = ::read(p[k].fd, buf, sizeof buf);
        if (got > 0) {
          std::lock_guard<std::mutex> lock(bytes_mutex_);
          conns_[k - 1].append(buf, static_cast<std::size_t>(got));
        }
      }
    }
  }

  int fd_ = -1;
  int port_ = 0;
  std::atomic<bool> done_{false};
  std::vector<int> fds_;  // the listener's thread only
  mutable std::mutex bytes_mutex_;
  std::vector<std::string> conns_;
  std::thread thread_;
};

bool is_connect_then_disconnect(const std::string& bytes) {
  return bytes.size() >= 4 && static_cast<unsigned char>(bytes[0]) == 0x10 &&
         bytes.compare(bytes.size() - 2, 2, std::string("\xE0\x00", 2)) == 0;
}

TEST(MqttLoop, AHandshakeWithNoAnswerEndsWithADisconnect) {
  struct Case {
    const char* name;
    bool stop_during;  // false: the connect timeout ends it
  };
  for (const Case c : {Case{"stop while connecting", true}, Case{"connect timeout", false}}) {
    SCOPED_TRACE(c.name);
    SilentBroker silent;
    LoopThread loop;
    loop.start();
    Options o = options_for(silent.uri(), "silent");
    o.connect_timeout = 1s;
    o.reconnect_min = 100ms;
    auto s = loop.loop().add(o, nullptr, nullptr);
    const std::size_t want = c.stop_during ? 1 : 2;
    ASSERT_TRUE(eventually(
        [&] {
          const auto conns = silent.connections();
          return conns.size() >= want && !conns[0].empty();
        },
        kDeadline));
    if (c.stop_during) {
      const auto t = Clock::now();
      loop.stop();
      // Stop returns within its drain plus the 200 ms a DISCONNECT may take.
      EXPECT_LT(Clock::now() - t, 2s);
      EXPECT_EQ(loop.loop().size(), 0u);
      EXPECT_THROW(loop.loop().add(o, nullptr, nullptr), std::logic_error);
    }
    ASSERT_TRUE(eventually([&] { return is_connect_then_disconnect(silent.connections()[0]); }, 5s))
        << "first connection: " << silent.connections()[0].size() << " bytes";
    EXPECT_FALSE(s->connected());
    if (!c.stop_during) {
      EXPECT_GE(s->stats().attempts, 2u);
    }
  }
}

TEST(MqttLoop, RunningOutIsAnErrorOfThoseSessionsNeverACrash) {
  MosquittoBroker broker;
  broker.start();
  LoopThread loop;
  loop.start();
  std::mutex log_mutex;
  std::vector<std::string> errors;  // guarded by log_mutex
  auto log = [&](LogLevel level, const std::string& line) {
    if (level != LogLevel::error) return;
    std::lock_guard<std::mutex> lock(log_mutex);
    errors.push_back(line);
  };
  // Callbacks that throw on the loop's thread: logged, the session goes on.
  Options to = options_for(broker.uri(), "thrower", {"throw/#"});
  to.log = log;
  auto thrower = loop.loop().add(
      to, [] { throw std::runtime_error("connected boom"); },
      [](const std::string&, std::string) { throw std::runtime_error("message boom"); });
  ASSERT_TRUE(eventually([&] { return thrower->connected(); }, kDeadline));
  // An address it cannot dial is refused at add(), on the caller's thread.
  EXPECT_THROW(loop.loop().add(options_for("ws://127.0.0.1:1", "bad"), nullptr, nullptr),
               std::invalid_argument);
  ASSERT_TRUE(thrower->publish("throw/1", "x", 1, false));
  ASSERT_TRUE(eventually([&] { return thrower->stats().received >= 1; }, kDeadline));

  // Descriptors: a soft limit a few above what is open now.
  rlimit saved{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
  constexpr std::size_t kSessions = 40;
  rlimit tight = saved;
  tight.rlim_cur = entries("/proc/self/fd") + 3 * 10;
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &tight), 0);
  // One at a time, each connected or failed before the next.
  std::vector<std::shared_ptr<Session>> sessions;
  bool all_settled = true;
  for (std::size_t i = 0; i < kSessions && all_settled; ++i) {
    Options o = options_for(broker.uri(), "tight-" + std::to_string(i));
    o.log = log;
    sessions.push_back(loop.loop().add(o, nullptr, nullptr));
    const auto& s = sessions.back();
    all_settled = eventually([&] { return s->connected() || !s->failure().empty(); }, kDeadline);
  }
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &saved), 0);
  ASSERT_TRUE(all_settled);
  std::size_t up = 0;
  std::size_t refused = 0;
  for (const auto& s : sessions) {
    if (s->connected()) {
      ++up;
    } else {
      ++refused;
      EXPECT_NE(s->failure().find("cannot start"), std::string::npos) << s->failure();
      EXPECT_NE(s->failure().find("Too many open files"), std::string::npos) << s->failure();
    }
  }
  EXPECT_GT(up, 0u);
  EXPECT_GT(refused, 0u);
  // The failed ones are let go of; the others and the loop go on.
  EXPECT_TRUE(eventually([&] { return loop.loop().size() == up + 1; }, 5s)) << loop.loop().size();
  EXPECT_TRUE(thrower->connected());
  ASSERT_TRUE(thrower->publish("throw/2", "y", 1, false));
  EXPECT_TRUE(eventually([&] { return thrower->stats().received >= 2; }, kDeadline));
  std::lock_guard<std::mutex> lock(log_mutex);
  const auto has = [&](const std::string& text) {
    return std::any_of(errors.begin(), errors.end(),
                       [&](const std::string& e) { return e.find(text) != std::string::npos; });
  };
  EXPECT_TRUE(has("the connected callback threw: connected boom"));
  EXPECT_TRUE(has("the message callback threw: message boom"));
  EXPECT_TRUE(has("cannot start: no socket for " + broker.uri()));
}

}  // namespace
