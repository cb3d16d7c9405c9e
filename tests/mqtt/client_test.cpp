// mqtt::Client against a real Mosquitto: round trip, last will on an abrupt drop
// and none on a clean stop, reconnect with back-off after the broker restarts on
// the same port (connected callback again, subscriptions back), nothing queued
// while disconnected, a bound on publications in flight, large payloads handed
// whole to the owner, credentials and TLS.

#include <gtest/gtest.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/wait.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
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

TEST(MqttClient, RoundTripAtEachQos) {
  MosquittoBroker broker;
  broker.start();
  Probe sub(options_for(broker, "sub", {"rt/#"}));
  Probe pub(options_for(broker, "pub"));
  ASSERT_TRUE(sub.wait_connects(1));
  ASSERT_TRUE(pub.wait_connects(1));
  for (int qos : {0, 1, 2}) {
    const std::string topic = "rt/q" + std::to_string(qos);
    ASSERT_TRUE(pub.client->publish(topic, "payload " + topic, qos, false));
    EXPECT_TRUE(sub.inbox.wait(
        [&](auto& ms) { return mqtt_test::has_payload(ms, topic, "payload " + topic); }, kDeadline))
        << topic;
  }
  EXPECT_EQ(sub.connects.load(), 1);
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

// The most bytes waiting in any Unix stream socket of this process: libmosquitto
// writes one to its handle's internal pair per queued packet.
int most_unread_in_unix_sockets() {
  int most = 0;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    const int fd = std::atoi(entry.path().filename().c_str());
    int domain = 0;
    socklen_t len = sizeof domain;
    if (::getsockopt(fd, SOL_SOCKET, SO_DOMAIN, &domain, &len) != 0 || domain != AF_UNIX) continue;
    int unread = 0;
    if (::ioctl(fd, FIONREAD, &unread) == 0) most = std::max(most, unread);
  }
  return most;
}

// Left unread, libmosquitto's wake-up pair fills after a few hundred packets and
// every publish after that makes a failing write: each client reads its own, also
// when many are made and connect at once (they race for descriptor numbers).
TEST(MqttClient, LibraryWakeUpBytesAreRead) {
  MosquittoBroker broker;
  broker.start();
  constexpr int kClients = 20;
  std::vector<std::unique_ptr<Probe>> probes(kClients);
  std::vector<std::thread> threads;
  std::atomic<int> refused{0};
  for (int i = 0; i < kClients; ++i) {
    threads.emplace_back([&, i] {
      auto& p = probes[static_cast<std::size_t>(i)];
      p = std::make_unique<Probe>(options_for(broker, "pair" + std::to_string(i)));
      if (!p->wait_connects(1)) return;
      for (int k = 0; k < 400; ++k) {
        refused += p->client->publish("pair", "x", 0, false) ? 0 : 1;
        if (k % 10 == 0) std::this_thread::sleep_for(100us);
      }
    });
  }
  for (auto& t : threads) t.join();
  for (const auto& p : probes) ASSERT_TRUE(p->client->connected());
  EXPECT_EQ(refused.load(), 0);
  EXPECT_TRUE(mqtt_test::eventually([] { return most_unread_in_unix_sockets() == 0; }, kDeadline))
      << most_unread_in_unix_sockets() << " bytes unread";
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

TEST(MqttClient, TlsChecksTheBrokerAgainstTheGivenCa) {
  mqtt_test::ScratchDir dir("mqtt-tls");
  const std::string d = dir.path();
  const std::string make_ca =
      "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2 ";
  const std::string script =
      "cd '" + d + "' && " + make_ca + "-subj /CN=test-ca -keyout ca.key -out ca.crt && " + make_ca +
      "-subj /CN=other-ca -keyout other.key -out other.crt && "
      "openssl req -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -subj /CN=127.0.0.1 "
      "-keyout server.key -out server.csr && "
      "printf 'subjectAltName=IP:127.0.0.1\\n' > san.ext && "
      "openssl x509 -req -in server.csr -CA ca.crt -CAkey ca.key -CAcreateserial -days 2 -extfile san.ext "
      "-out server.crt";
  ASSERT_EQ(std::system(("(" + script + ") >/dev/null 2>&1").c_str()), 0);
  MosquittoBroker broker(
      {"cafile " + d + "/ca.crt", "certfile " + d + "/server.crt", "keyfile " + d + "/server.key"});
  broker.start();
  struct Case {
    const char* ca;
    bool connects;
  };
  const Case cases[] = {{"ca.crt", true}, {"other.crt", false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.ca);
    Options o = options_for(broker, std::string("tls-") + c.ca);
    o.tls_ca_file = d + "/" + c.ca;
    Probe p(o);
    if (c.connects) {
      EXPECT_TRUE(p.wait_connects(1)) << broker.log();
    } else {
      EXPECT_TRUE(mqtt_test::eventually([&] { return p.client->stats().attempts >= 2; }, kDeadline));
      EXPECT_EQ(p.connects.load(), 0);
    }
  }
}

}  // namespace
