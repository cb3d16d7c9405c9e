// mqtt::Client against a real Mosquitto: round trip, last will on an abrupt drop
// and none on a clean stop, reconnect with back-off after the broker restarts on
// the same port (connected callback again, subscriptions back), nothing queued
// while disconnected, a bound on publications in flight, large payloads handed
// whole to the owner, credentials, TLS (each refusal named, mutual TLS, TLS on
// every address of a list once asked anywhere), and no byte taken from descriptors
// that other code in the process owns; one thread per client, which also runs the
// owner's timed call; a first attempt with no descriptor fails the start, named.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "child_process.hpp"
#include "mission_adapters/mqtt/client.hpp"
#include "mosquitto_broker.hpp"
#include "mqtt_test_support.hpp"

namespace {

using mission_adapters::mqtt::Client;
using mission_adapters::mqtt::Options;
using mqtt_test::Inbox;
using mqtt_test::MosquittoBroker;
using namespace std::chrono_literals;

constexpr auto kDeadline = 10s;

Options options_for(const MosquittoBroker& broker, const std::string& id,
                    std::vector<std::string> subs = {}) {
  Options o;
  o.server_uri = broker.uri();
  o.client_id = id;
  o.subscriptions = std::move(subs);
  o.reconnect_min = 100ms;
  o.reconnect_max = 400ms;
  o.connect_timeout = 2s;
  return o;
}

// A client whose inbox and connect count the test reads.
struct Probe {
  Inbox inbox;
  std::atomic<int> connects{0};
  std::unique_ptr<Client> client;

  explicit Probe(Options o) {
    client = std::make_unique<Client>(
        std::move(o), [this] { ++connects; },
        [this](const std::string& t, std::string p) { inbox.add(t, std::move(p)); });
    client->start();
  }
  bool wait_connects(int n) {
    return mqtt_test::eventually([&] { return connects.load() >= n && client->connected(); }, kDeadline);
  }
};

// Also: each client costs the process one thread, its own loop's.
TEST(MqttClient, RoundTripAtEachQos) {
  MosquittoBroker broker;
  broker.start();
  // ThreadSanitizer starts a helper thread with the process's first thread: not ours.
  std::thread([] {}).join();
  const std::size_t threads_before = mqtt_test::entries("/proc/self/task");
  Probe sub(options_for(broker, "sub", {"rt/#"}));
  Probe pub(options_for(broker, "pub"));
  ASSERT_TRUE(sub.wait_connects(1));
  ASSERT_TRUE(pub.wait_connects(1));
  EXPECT_EQ(mqtt_test::entries("/proc/self/task"), threads_before + 2);
  for (int qos : {0, 1, 2}) {
    const std::string topic = "rt/q" + std::to_string(qos);
    ASSERT_TRUE(pub.client->publish(topic, "payload " + topic, qos, false));
    EXPECT_TRUE(sub.inbox.wait(
        [&](auto& ms) { return mqtt_test::has_payload(ms, topic, "payload " + topic); }, kDeadline))
        << topic;
  }
  EXPECT_EQ(sub.connects.load(), 1);
}

// stop() from a callback only asks: the link ends, no reconnect follows, the
// client's thread ends by itself, and the destructor then has nothing to wait for.
TEST(MqttClient, StopFromACallbackEndsTheLinkAndItsThread) {
  MosquittoBroker broker;
  broker.start();
  std::thread([] {}).join();  // ThreadSanitizer's helper thread, as above
  const std::size_t threads_before = mqtt_test::entries("/proc/self/task");
  std::atomic<int> connects{0};
  std::unique_ptr<Client> client;
  client = std::make_unique<Client>(
      options_for(broker, "self-stop"),
      [&] {
        ++connects;
        client->stop();
      },
      nullptr);
  client->start();
  ASSERT_TRUE(mqtt_test::eventually([&] { return connects.load() >= 1; }, kDeadline));
  EXPECT_TRUE(mqtt_test::eventually([&] { return mqtt_test::entries("/proc/self/task") == threads_before; },
                                    kDeadline));
  EXPECT_FALSE(client->connected());
  EXPECT_FALSE(client->publish("self/stop", "late", 0, false));
  std::this_thread::sleep_for(300ms);  // reconnect_min is 100 ms: a reconnect would be in
  EXPECT_EQ(connects.load(), 1);
  client.reset();
}

// How a client with a last will ends, and whether the broker must send the will.
TEST(MqttClient, WillOnAbruptDropOnlyNotOnCleanStop) {
  struct Case {
    const char* name;
    bool kill_hard;
    bool will_expected;
  };
  const Case cases[] = {{"kill -9", true, true}, {"clean stop", false, false}};
  MosquittoBroker broker;
  broker.start();
  mqtt_test::ScratchDir dir("will-probe");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string topic = std::string("will/") + (c.kill_hard ? "hard" : "clean");
    Probe watcher(options_for(broker, std::string("watch-") + (c.kill_hard ? "h" : "c"), {topic, "marker"}));
    ASSERT_TRUE(watcher.wait_connects(1));
    // Each case its own output file: an "up" left from another case would stop
    // the probe before it is connected.
    const std::string name = c.kill_hard ? "hard" : "clean";
    mqtt_test::ChildProcess probe({WILL_PROBE_PATH, broker.uri(), "probe-" + name, topic, "BROKEN"}, {},
                                  dir.path(name + ".out"), dir.path(name + ".err"));
    ASSERT_TRUE(mqtt_test::eventually([&] { return probe.out().find("up") != std::string::npos; }, kDeadline))
        << probe.err();
    if (c.kill_hard) {
      probe.signal(SIGKILL);
    } else {
      probe.close_stdin();
    }
    ASSERT_TRUE(probe.wait(kDeadline));
    if (c.will_expected) {
      EXPECT_TRUE(watcher.inbox.wait([&](auto& ms) { return mqtt_test::has_payload(ms, topic, "BROKEN"); },
                                     kDeadline));
    } else {
      // The broker handled the probe's disconnect before this later marker.
      Probe marker(options_for(broker, "marker"));
      ASSERT_TRUE(marker.wait_connects(1));
      ASSERT_TRUE(marker.client->publish("marker", "m", 1, false));
      ASSERT_TRUE(
          watcher.inbox.wait([](auto& ms) { return mqtt_test::has_payload(ms, "marker", "m"); }, kDeadline));
      EXPECT_FALSE(mqtt_test::has_payload(watcher.inbox.snapshot(), topic, "BROKEN")) << broker.log();
    }
  }
}

TEST(MqttClient, StopDuringTheHandshakeSendsNoWill) {
  MosquittoBroker broker;
  broker.start();
  Probe watcher(options_for(broker, "hs-watch", {"hs/will", "hs/marker"}));
  ASSERT_TRUE(watcher.wait_connects(1));
  constexpr int kClients = 500;
  constexpr int kAtOnce = 25;
  int started = 0;
  for (int batch = 0; batch < kClients / kAtOnce; ++batch) {
    std::vector<std::unique_ptr<Client>> clients;
    for (int i = 0; i < kAtOnce; ++i, ++started) {
      Options o =
          options_for(broker, "hs" + std::to_string(started),
                      started % 2 == 0 ? std::vector<std::string>{"hs/cmd"} : std::vector<std::string>{});
      o.will = mission_adapters::mqtt::Message{"hs/will", "BROKEN " + std::to_string(started), 1, false};
      clients.push_back(std::make_unique<Client>(std::move(o), nullptr, nullptr));
    }
    std::vector<std::thread> stoppers;
    for (int i = 0; i < kAtOnce; ++i) {
      stoppers.emplace_back([&clients, i, at = batch * kAtOnce + i] {
        clients[static_cast<std::size_t>(i)]->start();
        std::this_thread::sleep_for(std::chrono::microseconds(at * 7919 % 301));
        clients[static_cast<std::size_t>(i)]->stop();
      });
    }
    for (auto& t : stoppers) t.join();
  }
  // The broker handled every disconnect before this later marker.
  Probe marker(options_for(broker, "hs-marker"));
  ASSERT_TRUE(marker.wait_connects(1));
  ASSERT_TRUE(marker.client->publish("hs/marker", "m", 1, false));
  ASSERT_TRUE(
      watcher.inbox.wait([](auto& ms) { return mqtt_test::has_payload(ms, "hs/marker", "m"); }, kDeadline));
  std::string wills;
  for (const auto& m : watcher.inbox.snapshot()) {
    if (m.topic == "hs/will") wills += m.payload + "\n";
  }
  EXPECT_EQ(wills, "") << "of " << kClients << " clients stopped during the handshake\n" << broker.log();
}

TEST(MqttClient, ReconnectsWithBackoffAndDropsWhatIsPublishedWhileDown) {
  MosquittoBroker broker;
  broker.start();
  Probe vehicle(options_for(broker, "vehicle", {"cmd"}));
  ASSERT_TRUE(vehicle.wait_connects(1));
  const auto attempts_before = vehicle.client->stats().attempts;

  broker.stop();
  ASSERT_TRUE(mqtt_test::eventually([&] { return !vehicle.client->connected(); }, kDeadline));
  EXPECT_FALSE(vehicle.client->publish("state", "while down", 1, false));
  EXPECT_EQ(vehicle.client->stats().dropped, 1u);
  // Down for 2 s with pauses of 100, 200, 400, 400, ... ms: about five attempts
  // (ten without the doubling), neither a tight loop nor a give-up.
  std::this_thread::sleep_for(2s);
  const auto attempts_down = vehicle.client->stats().attempts - attempts_before;
  EXPECT_GE(attempts_down, 3u);
  EXPECT_LE(attempts_down, 7u);

  broker.start();
  ASSERT_TRUE(vehicle.wait_connects(2)) << broker.log();
  // Subscriptions are back: a command reaches the vehicle, and only what was
  // published after the reconnect reaches a listener.
  Probe master(options_for(broker, "master", {"state"}));
  ASSERT_TRUE(master.wait_connects(1));
  ASSERT_TRUE(master.client->publish("cmd", "go", 1, false));
  EXPECT_TRUE(
      vehicle.inbox.wait([](auto& ms) { return mqtt_test::has_payload(ms, "cmd", "go"); }, kDeadline));
  ASSERT_TRUE(vehicle.client->publish("state", "fresh", 1, false));
  ASSERT_TRUE(
      master.inbox.wait([](auto& ms) { return mqtt_test::has_payload(ms, "state", "fresh"); }, kDeadline));
  EXPECT_FALSE(mqtt_test::has_payload(master.inbox.snapshot(), "state", "while down"));
  EXPECT_EQ(vehicle.connects.load(), 2);
}

// A log the test reads: one "LEVEL text" line per call.
struct LogBook {
  std::mutex mutex;
  std::string text;
  std::function<void(mission_adapters::mqtt::LogLevel, const std::string&)> sink() {
    return [this](mission_adapters::mqtt::LogLevel level, const std::string& line) {
      static const char* const names[] = {"error", "warn", "info", "debug"};
      std::lock_guard<std::mutex> lock(mutex);
      text += std::string(names[static_cast<int>(level)]) + " " + line + "\n";
    };
  }
  std::string read() {
    std::lock_guard<std::mutex> lock(mutex);
    return text;
  }
};

// The broker killed and back on the same port is a lost connection (a warning,
// no takeover claimed); two clients with one client id taking the session from
// each other back off and say so as an error naming who else may use the id.
TEST(MqttClient, BrokerKillIsALostConnectionAndRepeatedTakeoversBackOff) {
  MosquittoBroker broker;
  broker.start();
  {
    LogBook book;
    Options o = options_for(broker, "killed");
    o.log = book.sink();
    Probe p(o);
    ASSERT_TRUE(p.wait_connects(1));
    ::kill(broker.pid(), SIGKILL);
    broker.stop();
    ASSERT_TRUE(mqtt_test::eventually(
        [&] { return book.read().find("warn cannot connect") != std::string::npos; }, kDeadline))
        << book.read();
    broker.start();
    ASSERT_TRUE(p.wait_connects(2)) << book.read();
    const std::string log = book.read();
    EXPECT_NE(log.find("warn lost the connection to " + broker.uri() + ": the broker closed the connection"),
              std::string::npos)
        << log;
    EXPECT_EQ(log.find("takes the session over"), std::string::npos) << log;
    EXPECT_EQ(log.find("error "), std::string::npos) << log;
  }
  LogBook book;
  std::vector<std::unique_ptr<Probe>> twins;
  for (int i = 0; i < 2; ++i) {
    Options o = options_for(broker, "twin");
    o.reconnect_min = 100ms;
    o.reconnect_max = 800ms;
    o.takeover_hint = "a second twin?";
    o.log = book.sink();
    twins.push_back(std::make_unique<Probe>(o));
  }
  // Without the back-off the two take turns every 100 ms: about 60 connects in 6 s;
  // with it the pauses grow to 800 ms: about 12.
  std::this_thread::sleep_for(6s);
  const int connects = twins[0]->connects.load() + twins[1]->connects.load();
  std::printf("[ figure ] two clients with one id, 6 s: %d connects\n", connects);
  EXPECT_GE(connects, 4);
  EXPECT_LE(connects, 24);
  const std::string log = book.read();
  EXPECT_NE(log.find("error lost the connection to " + broker.uri() + ": the broker closed it "),
            std::string::npos)
      << log;
  EXPECT_NE(
      log.find("another client connecting with client id 'twin' takes the session over (a second twin?)"),
      std::string::npos)
      << log;
  EXPECT_NE(log.find("reconnecting in 800 ms"), std::string::npos) << log;
}

// A will that cannot be made fails the attempt (never a connect without it, never
// the client's thread ended); the next attempt's will connects.
TEST(MqttClient, WillThatThrowsFailsTheAttemptAndTheNextConnects) {
  MosquittoBroker broker;
  broker.start();
  LogBook book;
  std::atomic<int> asked{0};
  Options o = options_for(broker, "will-throws");
  o.log = book.sink();
  o.make_will = [&asked] {
    if (++asked <= 2) throw std::runtime_error("no header id");
    return mission_adapters::mqtt::Message{"wt/will", "BROKEN", 1, false};
  };
  Probe p(o);
  ASSERT_TRUE(p.wait_connects(1)) << book.read();
  EXPECT_EQ(asked.load(), 3);
  EXPECT_EQ(p.client->stats().attempts, 3u);
  EXPECT_NE(book.read().find("warn cannot connect to " + broker.uri() +
                             ": could not make the last will: no header id"),
            std::string::npos)
      << book.read();
}

TEST(MqttClient, PublicationsInFlightAreBounded) {
  MosquittoBroker broker;
  broker.start();
  Options o = options_for(broker, "burst");
  o.max_in_flight = 4;
  Probe burst(o);
  ASSERT_TRUE(burst.wait_connects(1));
  int accepted = 0;
  for (int i = 0; i < 2000; ++i)
    accepted += burst.client->publish("burst", std::string(512, 'x'), 1, false) ? 1 : 0;
  const auto s = burst.client->stats();
  EXPECT_GT(s.dropped, 0u);
  EXPECT_EQ(s.published, static_cast<std::uint64_t>(accepted));
  EXPECT_EQ(s.published + s.dropped, 2000u);
  // Once the acknowledgements are in, publishing works again.
  EXPECT_TRUE(
      mqtt_test::eventually([&] { return burst.client->publish("burst", "after", 1, false); }, kDeadline));
}

// Race: many clients publishing at once, each handle's internal wake-up pair long
// full (only libmosquitto's own select() loop reads it): no publish is refused,
// blocks or waits unwoken, and every message arrives.
TEST(MqttClient, PublishesGoOutWithTheLibrarysWakeUpPairFull) {
  MosquittoBroker broker;
  broker.start();
  constexpr int kClients = 20;
  constexpr int kEach = 400;
  Probe sub(options_for(broker, "pair-sub", {"pair/#"}));
  ASSERT_TRUE(sub.wait_connects(1));
  std::vector<std::unique_ptr<Probe>> probes(kClients);
  std::vector<std::thread> threads;
  std::atomic<int> refused{0};
  for (int i = 0; i < kClients; ++i) {
    threads.emplace_back([&, i] {
      auto& p = probes[static_cast<std::size_t>(i)];
      p = std::make_unique<Probe>(options_for(broker, "pair" + std::to_string(i)));
      if (!p->wait_connects(1)) return;
      for (int k = 0; k < kEach; ++k) {
        refused += p->client->publish("pair/" + std::to_string(i), std::to_string(k), 1, false) ? 0 : 1;
        if (k % 10 == 0) std::this_thread::sleep_for(100us);
      }
    });
  }
  for (auto& t : threads) t.join();
  for (const auto& p : probes) ASSERT_TRUE(p->client->connected());
  EXPECT_EQ(refused.load(), 0);
  EXPECT_TRUE(sub.inbox.wait([](auto& ms) { return ms.size() >= kClients * kEach; }, kDeadline))
      << sub.inbox.snapshot().size() << " of " << kClients * kEach;
}

// Race: clients made, connected and destroyed while other threads of the process
// make, fill and drain pipes and socket pairs of their own, so descriptor numbers
// pass between the two all the time: not one of the other threads' bytes may go
// missing. MQTT_FD_PROBE_SECONDS sets the length (3 s by default).
TEST(MqttClient, OtherThreadsPipesAndSocketPairsLoseNoByte) {
  MosquittoBroker broker;
  broker.start();
  const char* env = std::getenv("MQTT_FD_PROBE_SECONDS");
  const auto length = std::chrono::seconds(env != nullptr ? std::max(1, std::atoi(env)) : 3);
  const auto until = std::chrono::steady_clock::now() + length;
  std::atomic<long long> written{0};
  std::atomic<long long> lost{0};
  std::atomic<long long> cycles{0};
  std::atomic<int> not_connected{0};
  std::vector<std::thread> threads;
  // Each of these threads keeps up to 64 pipes or socket pairs of its own in flight,
  // made at full speed: empty for up to 75 us, then one byte (or a few) written (what
  // a client's fresh wake-up pair looks like just before and after its CONNECT), read
  // back a few milliseconds later. A byte that does not come back is lost.
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      struct Pair {
        int r;
        int w;
        std::chrono::steady_clock::time_point made;
        std::chrono::microseconds empty_for;
        std::size_t bytes;  // 0 until written
      };
      std::deque<Pair> open;
      const auto settle = [&](Pair& p) {
        std::size_t got = 0;
        char buf[64];
        pollfd q{p.r, POLLIN, 0};
        while (got < p.bytes && ::poll(&q, 1, 100) == 1) {
          const ssize_t n = ::read(p.r, buf, sizeof buf);
          if (n <= 0) break;
          got += static_cast<std::size_t>(n);
        }
        lost += static_cast<long long>(p.bytes - std::min(got, p.bytes));
        ::close(p.r);
        ::close(p.w);
      };
      for (unsigned round = 0; std::chrono::steady_clock::now() < until || !open.empty(); ++round) {
        const auto now = std::chrono::steady_clock::now();
        if (now < until && open.size() < 64) {
          int fds[2] = {-1, -1};
          const int made = (round + static_cast<unsigned>(t)) % 2 == 0
                               ? ::pipe2(fds, O_NONBLOCK | O_CLOEXEC)
                               : ::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, fds);
          if (made == 0) open.push_back({fds[0], fds[1], now, std::chrono::microseconds(round % 6 * 15), 0});
        }
        for (Pair& p : open) {
          if (p.bytes != 0 || now - p.made < p.empty_for) continue;
          p.bytes = round % 8 == 0 ? 1 + round % 64 : 1;
          const std::string data(p.bytes, static_cast<char>('a' + round % 26));
          if (::write(p.w, data.data(), p.bytes) != static_cast<ssize_t>(p.bytes))
            ADD_FAILURE() << "short write";
          written += static_cast<long long>(p.bytes);
        }
        while (!open.empty() && open.front().bytes != 0 &&
               (now - open.front().made > 3ms || now >= until || open.size() >= 64)) {
          settle(open.front());
          open.pop_front();
        }
        if (open.size() >= 64 || now >= until) std::this_thread::sleep_for(50us);
      }
    });
  }
  for (int t = 0; t < 2; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; std::chrono::steady_clock::now() < until; ++i) {
        Probe p(options_for(broker, "fd" + std::to_string(t) + "-" + std::to_string(i)));
        if (!p.wait_connects(1)) {
          ++not_connected;
          continue;
        }
        for (int k = 0; k < 20; ++k) (void)p.client->publish("fd/probe", "x", 0, false);
        ++cycles;
      }
    });
  }
  for (auto& th : threads) th.join();
  std::printf(
      "[ figure ] %lld s: %lld clients made, connected and destroyed; %lld bytes through other "
      "threads' pipes and socket pairs, %lld lost\n",
      static_cast<long long>(length.count()), cycles.load(), written.load(), lost.load());
  EXPECT_EQ(not_connected.load(), 0);
  EXPECT_GT(cycles.load(), 0);
  EXPECT_EQ(lost.load(), 0) << "of " << written.load() << " bytes";
}

TEST(MqttClient, LargePayloadReachesTheOwnerWhole) {
  MosquittoBroker broker;
  broker.start();
  Probe sub(options_for(broker, "big-sub", {"big"}));
  Probe pub(options_for(broker, "big-pub"));
  ASSERT_TRUE(sub.wait_connects(1));
  ASSERT_TRUE(pub.wait_connects(1));
  std::string big(5u << 20, '\0');
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>('a' + i % 26);
  ASSERT_TRUE(pub.client->publish("big", big, 1, false));
  ASSERT_TRUE(sub.inbox.wait([](auto& ms) { return !ms.empty(); }, kDeadline));
  EXPECT_EQ(sub.inbox.snapshot().front().payload, big);
}

TEST(MqttClient, CredentialsDecideWhetherItConnects) {
  mqtt_test::ScratchDir dir("mqtt-passwd");
  const std::string file = dir.path("passwd");
  ASSERT_EQ(std::system(("mosquitto_passwd -b -c '" + file + "' robot s3cret >/dev/null 2>&1").c_str()), 0);
  MosquittoBroker broker({"allow_anonymous false", "password_file " + file});
  broker.start();
  struct Case {
    const char* user;
    const char* password;
    bool connects;
  };
  const Case cases[] = {{"robot", "s3cret", true}, {"robot", "wrong", false}, {"", "", false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.user) + ":" + c.password);
    Options o = options_for(broker, std::string("cred-") + c.password);
    o.username = c.user;
    o.password = c.password;
    Probe p(o);
    if (c.connects) {
      EXPECT_TRUE(p.wait_connects(1));
    } else {
      EXPECT_TRUE(mqtt_test::eventually([&] { return p.client->stats().attempts >= 2; }, kDeadline));
      EXPECT_EQ(p.connects.load(), 0);
    }
  }
}

// The first failed attempt's line in a log, or "".
std::string first_failure(const std::string& log) {
  const auto at = log.find("warn cannot connect to ");
  return at == std::string::npos ? std::string() : log.substr(at, log.find('\n', at) - at);
}

// The broker's certificate checked against the given CA, a client certificate for
// a broker that demands one, and every refusal named for what it is, at the
// handshake (not "no answer" after the connect timeout).
TEST(MqttClient, TlsChecksTheBrokerAndNamesEachRefusal) {
  mqtt_test::ScratchDir dir("mqtt-tls");
  const std::string d = dir.path();
  mqtt_test::make_test_certificates(d);
  struct Case {
    const char* name;
    const char* server_cert;
    bool require_certificate;
    const char* ca;
    bool client_cert;
    const char* said;  // nullptr: connects
  };
  const Case cases[] = {
      {"trusted", "server.crt", false, "ca.crt", false, nullptr},
      {"other CA", "server.crt", false, "other.crt", false, "TLS handshake failed: certificate not trusted"},
      {"host name", "wronghost.crt", false, "ca.crt", false,
       "TLS handshake failed: host name mismatch (the broker's certificate is not for '127.0.0.1')"},
      {"expired", "expired.crt", false, "ca.crt", false,
       "TLS handshake failed: the broker's certificate has expired"},
      {"mutual, none shown", "server.crt", true, "ca.crt", false,
       "TLS handshake failed: the broker refused it"},
      {"mutual", "server.crt", true, "ca.crt", true, nullptr},
      // A TLS handshake that never starts: the refused TCP connection, at once.
      {"nothing listening", nullptr, false, "ca.crt", false, "no connection (refused or unreachable)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    MosquittoBroker broker(c.server_cert == nullptr
                               ? std::vector<std::string>{}
                               : mqtt_test::tls_listener(d, c.server_cert, c.require_certificate));
    if (c.server_cert != nullptr) broker.start();
    LogBook book;
    Options o = options_for(broker, "tls");
    o.tls_ca_file = d + "/" + c.ca;
    if (c.client_cert) {
      o.tls_cert_file = d + "/client.crt";
      o.tls_key_file = d + "/client.key";
    }
    o.connect_timeout = 5s;
    o.log = book.sink();
    Probe p(o);
    if (c.said == nullptr) {
      EXPECT_TRUE(p.wait_connects(1)) << book.read() << broker.log();
      continue;
    }
    ASSERT_TRUE(mqtt_test::eventually([&] { return !first_failure(book.read()).empty(); }, kDeadline));
    const std::string line = first_failure(book.read());
    EXPECT_NE(line.find(": " + std::string(c.said)), std::string::npos) << line;
    EXPECT_EQ(line.find("no answer"), std::string::npos) << line;
    EXPECT_EQ(p.connects.load(), 0);
  }
}

// A client certificate without its key, or without a CA to check the broker with,
// is refused when the client is made.
TEST(MqttClient, ClientCertificateNeedsItsKeyAndACa) {
  struct Case {
    const char* ca;
    const char* cert;
    const char* key;
  };
  const Case cases[] = {
      {"ca.crt", "client.crt", ""}, {"ca.crt", "", "client.key"}, {"", "client.crt", "client.key"}};
  for (const Case& c : cases) {
    Options o;
    o.server_uri = "mqtts://127.0.0.1:8883";
    o.tls_ca_file = c.ca;
    o.tls_cert_file = c.cert;
    o.tls_key_file = c.key;
    EXPECT_THROW(Client(o, nullptr, nullptr), std::invalid_argument) << c.ca << " " << c.cert << " " << c.key;
  }
}

// TLS asked on one address of a failover list means TLS on all of them: when the
// TLS broker fails, the plain one gets a TLS handshake, never a CONNECT that carries
// the password in clear.
TEST(MqttClient, TlsAskedAnywhereDialsEveryAddressOverTls) {
  mqtt_test::ScratchDir dir("mqtt-mixed");
  const std::string d = dir.path();
  mqtt_test::make_test_certificates(d);
  ASSERT_EQ(std::system(("mosquitto_passwd -b -c '" + d + "/passwd' robot s3cret >/dev/null 2>&1").c_str()),
            0);
  // Its certificate is from the test CA, which the system's store does not hold.
  MosquittoBroker tls_broker(mqtt_test::tls_listener(d, "server.crt"));
  tls_broker.start();
  MosquittoBroker plain({"allow_anonymous false", "password_file " + d + "/passwd"});
  plain.start();
  LogBook book;
  Options o = options_for(plain, "mixed");
  o.server_uri.clear();
  o.server_uris = {"mqtts://127.0.0.1:" + std::to_string(tls_broker.port()), plain.uri()};
  o.username = "robot";
  o.password = "s3cret";
  o.log = book.sink();
  Probe p(o);
  ASSERT_TRUE(mqtt_test::eventually([&] { return p.client->stats().attempts >= 4 || p.connects.load() > 0; },
                                    kDeadline))
      << book.read();
  EXPECT_EQ(p.connects.load(), 0) << book.read();
  EXPECT_EQ(plain.log().find("u'robot'"), std::string::npos) << plain.log();
  const std::string log = book.read();
  EXPECT_NE(log.find("info " + plain.uri() + " is dialled over TLS"), std::string::npos) << log;
  // No CA given: the system's store, which does not hold the test CA.
  EXPECT_NE(log.find("warn cannot connect to " + o.server_uris[0] +
                     ": TLS handshake failed: certificate not trusted"),
            std::string::npos)
      << log;
}

// The owner's timed call runs on the client's thread, at the earliest deadline set
// (the latest function), once; none runs after stop().
TEST(MqttClient, TimedCallRunsOnTheClientsThreadOnceAndNeverAfterStop) {
  MosquittoBroker broker;
  broker.start();
  std::mutex m;
  std::vector<std::string> ran;  // guarded by m
  std::thread::id loop_thread;   // guarded by m
  std::unique_ptr<Client> client;
  client = std::make_unique<Client>(
      options_for(broker, "timed"),
      [&] {
        std::lock_guard<std::mutex> lock(m);
        loop_thread = std::this_thread::get_id();
      },
      nullptr);
  client->start();
  ASSERT_TRUE(mqtt_test::eventually([&] { return client->connected(); }, kDeadline));
  const auto mark = [&](const char* what) {
    return [&, what] {
      std::lock_guard<std::mutex> lock(m);
      ran.push_back(std::string(what) + (std::this_thread::get_id() == loop_thread ? "" : " elsewhere"));
    };
  };
  const auto now = std::chrono::steady_clock::now();
  client->call_at(now + 30s, mark("first"));
  client->call_at(now + 50ms, mark("second"));  // earlier: it moves the deadline
  client->call_at(now + 20s, mark("third"));    // later: the deadline stays, the function is this one
  ASSERT_TRUE(mqtt_test::eventually(
      [&] {
        std::lock_guard<std::mutex> lock(m);
        return !ran.empty();
      },
      kDeadline));
  std::this_thread::sleep_for(200ms);
  {
    std::lock_guard<std::mutex> lock(m);
    EXPECT_EQ(ran, std::vector<std::string>{"third"});
  }
  client->call_at(std::chrono::steady_clock::now() + 100ms, mark("cancelled"));
  client->cancel_call();
  client->call_at(std::chrono::steady_clock::now() + 150ms, mark("after stop"));
  client->stop();
  std::this_thread::sleep_for(300ms);
  std::lock_guard<std::mutex> lock(m);
  EXPECT_EQ(ran, std::vector<std::string>{"third"});
}

// The lowest soft limit on descriptors that leaves exactly `n` of them free (the
// numbers below it that no descriptor holds).
rlim_t limit_leaving(int n) {
  int fd = 0;
  for (int free = 0;; ++fd) {
    if (::fcntl(fd, F_GETFD) != -1) continue;
    if (free == n) break;
    ++free;
  }
  return static_cast<rlim_t>(fd);
}

// A client whose first attempt finds no descriptor gives up for good, with the
// reason in failure() and in an error line; the process and a later client go on.
TEST(MqttClient, AFirstAttemptWithNoDescriptorFailsTheStartNamingIt) {
  MosquittoBroker broker;
  broker.start();
  std::mutex m;
  std::vector<std::string> errors;  // guarded by m
  Options o = options_for(broker, "no-fd");
  o.log = [&](mission_adapters::mqtt::LogLevel level, const std::string& line) {
    std::lock_guard<std::mutex> lock(m);
    if (level == mission_adapters::mqtt::LogLevel::error) errors.push_back(line);
  };
  {
    // A client that runs first: UndefinedBehaviorSanitizer checks a type it has not
    // seen through a pipe of its own, which it could not have below.
    Probe before(options_for(broker, "before"));
    ASSERT_TRUE(before.wait_connects(1));
  }
  rlimit saved{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
  rlimit tight = saved;
  // The loop's epoll set and eventfd, libmosquitto's wake-up pair; no socket.
  tight.rlim_cur = limit_leaving(4);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &tight), 0);
  auto client = std::make_unique<Client>(o, nullptr, nullptr);
  client->start();
  const bool failed = mqtt_test::eventually([&] { return !client->failure().empty(); }, kDeadline);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &saved), 0);
  ASSERT_TRUE(failed);
  EXPECT_NE(client->failure().find("cannot start: no socket for " + broker.uri()), std::string::npos)
      << client->failure();
  EXPECT_NE(client->failure().find("Too many open files"), std::string::npos) << client->failure();
  std::this_thread::sleep_for(300ms);  // reconnect_min is 100 ms: it tries no more
  EXPECT_EQ(client->stats().attempts, 1u);
  EXPECT_FALSE(client->connected());
  {
    std::lock_guard<std::mutex> lock(m);
    ASSERT_FALSE(errors.empty());
    EXPECT_NE(errors.back().find(client->failure()), std::string::npos) << errors.back();
  }
  client.reset();
  Probe later(options_for(broker, "later"));
  EXPECT_TRUE(later.wait_connects(1));
}

}  // namespace
