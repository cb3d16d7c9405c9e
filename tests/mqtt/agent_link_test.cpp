// The link between a vehicle and its broker, against a real Mosquitto and the real
// mission-agent: TLS whatever the scheme, a refused subscription, the log lines
// of connect, reconnect and exit, SIGTERM in every link state, the client id and a
// session taken over, the will's header id, an oversize message's memory, header
// ids in order, retained commands (stale), an ONLINE the broker's ACL drops, and the
// topic levels VehicleLink checks itself.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>
#include <algorithm>

#include <atomic>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "child_process.hpp"
#include "mission_adapters/mqtt/client.hpp"
#include "mission_adapters/mqtt/vehicle_link.hpp"
#include "mission_adapters/vda5050/codec.hpp"
#include "mission_adapters/vda5050/simulated_driver.hpp"
#include "mosquitto_broker.hpp"
#include "mqtt_test_support.hpp"

#ifndef MOSQUITTO_DYNSEC_PATH
// Runs the agent as a child process, or the vehicle link inside the test process, and judges it
// from outside by its log, its exit status and the messages a second MQTT client receives. The
// fixture starts agents with a log file each, and the tests poll that log or an inbox until the
// expected event shows or a deadline passes. A real broker is stopped, killed and restarted under
// a running agent, while a mute TCP listener stands in where a broker must not answer. Checks that
// something did not happen come after a wait for a later event or a fixed pause, since an early
// look would prove nothing.
#define MOSQUITTO_DYNSEC_PATH "/usr/lib/x86_64-linux-gnu/mosquitto_dynamic_security.so"
#endif

namespace {

namespace v = mission_adapters::vda5050;
using mqtt_test::MosquittoBroker;
using mqtt_test::Received;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// An upper bound for polling, not a pause: a wait returns as soon as its condition holds. Waits
// that include the agent's growing reconnect pauses get 20 s instead.
constexpr auto kDeadline = 15s;

// The manufacturer level is fixed, so an agent watched through this helper has to be started as
// "acme".
std::string topic(const std::string& serial, const char* leaf) {
  return "uagv/v2/acme/" + serial + "/" + leaf;
}

// The search resumes one character after each hit, so overlapping matches count too: "aa" is found
// twice in "aaa".
std::size_t count_of(const std::string& text, const std::string& what) {
  std::size_t n = 0;
  for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

// A TCP listener on 127.0.0.1 that accepts and records what a client sends, and
// never answers.
class SilentListener {
 public:
  SilentListener() {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    // The port in the zeroed address is 0, so the kernel picks a free one at bind. getsockname
    // then overwrites the address with the real port, which makes it the last of the three calls.
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd_, 4) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) != 0)
      throw std::runtime_error("listen failed");
    port_ = ntohs(a.sin_port);
  }
  ~SilentListener() {
    for (int c : clients_) ::close(c);
    ::close(fd_);
  }
  int port() const { return port_; }
  // Accepts and reads for up to `within`; returns the bytes of the first client.
  std::string first_bytes(std::chrono::milliseconds within) {
    std::string got;
    const auto until = Clock::now() + within;
    while (Clock::now() < until) {
      // Rebuilt on each pass because clients_ may have grown. Entry 0 is the listener and entry i
      // belongs to clients_[i - 1], so i == 1 below is the first client accepted.
      std::vector<pollfd> fds = {{fd_, POLLIN, 0}};
      for (int c : clients_) fds.push_back({c, POLLIN, 0});
      // The 50 ms limit brings the loop back to its deadline check even when nobody connects or
      // sends.
      if (::poll(fds.data(), fds.size(), 50) <= 0) continue;
      if (fds[0].revents & POLLIN) clients_.push_back(::accept(fd_, nullptr, nullptr));
      for (std::size_t i = 1; i < fds.size(); ++i) {
        if (!(fds[i].revents & POLLIN)) continue;
        char buf[4096];
        const ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
        // Later clients are read as well, but their bytes are dropped, so a reconnect cannot mix
        // into the first client's opening bytes.
        if (n > 0 && i == 1) got.append(buf, static_cast<std::size_t>(n));
      }
      // More than 64 bytes is enough to judge the opening. A shorter message does not end the
      // wait, and the call then lasts the full `within`.
      if (got.size() > 64) break;
    }
    return got;
  }

 private:
  int fd_ = -1;
  int port_ = 0;
  // Accepted sockets stay open until the destructor. Closing one earlier would look to the client
  // like a lost connection instead of a peer that stays mute.
  std::vector<int> clients_;
};

// "YYYY-MM-DDTHH:MM:SS.mmmZ mission-agent LEVEL: text"
bool log_line(const std::string& line) {
  // A 'd' stands for any digit and every other character for itself. This works because the
  // literal part of the prefix contains no 'd'.
  const std::string shape = "dddd-dd-ddTdd:dd:dd.dddZ mission-agent ";
  // Guarantees that the loop can index the line over the whole prefix, and that at least one
  // character is left for the level.
  if (line.size() <= shape.size()) return false;
  for (std::size_t i = 0; i < shape.size(); ++i) {
    if (shape[i] == 'd' ? !std::isdigit(static_cast<unsigned char>(line[i])) : line[i] != shape[i])
      return false;
  }
  const std::string rest = line.substr(shape.size());
  // The size check refuses a line that ends right after its level, so "info: " with no text does
  // not pass.
  for (const char* level : {"error: ", "warn: ", "info: ", "debug: "})
    if (rest.rfind(level, 0) == 0 && rest.size() > std::strlen(level)) return true;
  return false;
}

// A one-node order the simulated vehicle takes where it stands.
v::Order one_node_order(const std::string& serial, const std::string& id) {
  v::Order o;
  o.header.timestamp = v::iso8601_utc_now();
  o.header.manufacturer = "acme";
  o.header.serialNumber = serial;
  o.orderId = id;
  v::Node n;
  n.nodeId = "N0";
  n.released = true;
  o.nodes.push_back(n);
  return o;
}

std::string start_pause(const std::string& serial, const std::string& action_id) {
  v::InstantActions m;
  m.header.timestamp = v::iso8601_utc_now();
  m.header.manufacturer = "acme";
  m.header.serialNumber = serial;
  v::Action a;
  a.actionType = "startPause";
  a.actionId = action_id;
  m.actions.push_back(a);
  return v::write(m);
}

// The errors of level WARNING in the state whose description contains `what`.
std::size_t errors_with(const v::State& s, const std::string& what) {
  return static_cast<std::size_t>(std::count_if(s.errors.begin(), s.errors.end(), [&](const v::Error& e) {
    return e.errorLevel == v::ErrorLevel::WARNING && e.errorDescription &&
           e.errorDescription->find(what) != std::string::npos;
  }));
}

// A started client with credentials, subscribed to `subs`.
std::unique_ptr<mission_adapters::mqtt::Client> client_as(const std::string& uri, const std::string& user,
                                                          const std::string& password,
                                                          std::vector<std::string> subs,
                                                          mqtt_test::Inbox* box) {
  mission_adapters::mqtt::Options o;
  o.server_uri = uri;
  o.client_id = user + "-test";
  o.username = user;
  o.password = password;
  o.subscriptions = std::move(subs);
  o.reconnect_min = 100ms;
  o.reconnect_max = 200ms;
  auto c = std::make_unique<mission_adapters::mqtt::Client>(
      o, nullptr, [box](const std::string& t, std::string p) { box->add(t, std::move(p)); });
  c->start();
  return c;
}

// Log files are named after the serial, and ChildProcess truncates them when it starts a child. A
// second agent() call with the same serial therefore begins with an empty log, and two agents
// alive at once need different file names.
class AgentLink : public ::testing::Test {
 protected:
  std::unique_ptr<mqtt_test::ChildProcess> agent(const std::string& serial, std::vector<std::string> args,
                                                 std::vector<std::string> env = {}) {
    std::vector<std::string> argv = {MISSION_AGENT_PATH, "--manufacturer", "acme", "--serial", serial};
    argv.insert(argv.end(), args.begin(), args.end());
    return std::make_unique<mqtt_test::ChildProcess>(argv, env, dir_.path(serial + ".out"),
                                                     dir_.path(serial + ".err"));
  }
  // Counts over the whole log since the child started, not since the call. To wait for a second
  // connect, pass 2 and not 1, or the line of the first connect satisfies it at once.
  static bool logged(mqtt_test::ChildProcess& p, const std::string& what, std::size_t times = 1,
                     std::chrono::milliseconds within = kDeadline) {
    return mqtt_test::eventually([&] { return count_of(p.err(), what) >= times; }, within);
  }
  // Also the ordinary way to end an agent in tests that ignore the time. `status` is the raw wait
  // status, or -1 if the child outlives the 10 s; WIFEXITED(-1) is false, so a hang cannot pass as
  // a normal exit. The time is accurate to about the 5 ms step at which wait() polls.
  static double exit_ms_after_sigterm(mqtt_test::ChildProcess& p, int& status) {
    const auto t0 = Clock::now();
    p.signal(SIGTERM);
    const auto s = p.wait(10s);
    status = s ? *s : -1;
    return std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
  }

  mqtt_test::ScratchDir dir_{"agent-link"};
};

TEST_F(AgentLink, AnyTlsOptionMeansTlsWhateverTheSchemeAndCredentialsNeverInClear) {
  const std::string ca = dir_.path("ca.crt");
  // A throwaway self-signed certificate, so that --tls-ca names a real CA file. The listener never
  // completes a handshake, so no server certificate is needed.
  ASSERT_EQ(std::system(("openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2 "
                         "-subj /CN=test-ca -keyout '" +
                         dir_.path("ca.key") + "' -out '" + ca + "' >/dev/null 2>&1")
                            .c_str()),
            0);
  for (const char* scheme : {"tcp", "mqtt", "ssl", "mqtts"}) {
    SCOPED_TRACE(scheme);
    SilentListener plain;
    auto a = agent(
        std::string("tls-") + scheme,
        {"--broker", std::string(scheme) + "://127.0.0.1:" + std::to_string(plain.port()), "--tls-ca", ca},
        {"MISSION_AGENT_USERNAME=robot", "MISSION_AGENT_PASSWORD=s3cret-pw"});
    const std::string bytes = plain.first_bytes(3s);
    ASSERT_FALSE(bytes.empty()) << a->err();
    // 0x16 is the TLS record type for a handshake, whereas an MQTT CONNECT in clear would begin
    // with 0x10. The first byte alone tells the two apart.
    EXPECT_EQ(static_cast<unsigned char>(bytes[0]), 0x16u) << "not a TLS handshake record";
    EXPECT_EQ(bytes.find("s3cret-pw"), std::string::npos) << "password in clear";
    EXPECT_EQ(bytes.find("MQTT"), std::string::npos) << "an MQTT CONNECT in clear";
    int status = 0;
    exit_ms_after_sigterm(*a, status);
  }
  // A scheme this client cannot carry is refused at start, by name.
  for (const char* uri : {"ws://127.0.0.1:1", "wss://127.0.0.1:1", "http://127.0.0.1:1"}) {
    SCOPED_TRACE(uri);
    auto a = agent("refused", {"--broker", uri, "--tls-ca", ca});
    // No signal is sent here: the agent has to end by itself, with exit code 2.
    const auto status = a->wait(kDeadline);
    ASSERT_TRUE(status.has_value());
    EXPECT_EQ(WEXITSTATUS(*status), 2);
    const std::string scheme = std::string(uri).substr(0, std::string(uri).find(':'));
    EXPECT_NE(a->err().find("scheme '" + scheme + "'"), std::string::npos) << a->err();
  }
}

TEST_F(AgentLink, RefusedSubscriptionFailsTheConnectAndNoOnlineIsSent) {
  // Mosquitto's dynamic security plugin: anonymous clients may subscribe to
  // anything but the vehicle's order topic (SUBACK 0x80).
  {
    // The enclosing block closes the stream, so the JSON is on disk before the broker reads it.
    // The rule denies one exact topic, which leaves the test's own anonymous client free to
    // subscribe to state and connection.
    std::ofstream dynsec(dir_.path("dynsec.json"));
    dynsec << R"({"defaultACLAccess": {"publishClientSend": true, "publishClientReceive": true,
      "subscribe": true, "unsubscribe": true},
      "clients": [], "groups": [{"groupname": "anon", "roles": [{"rolename": "vehicle"}], "clients": []}],
      "anonymousGroup": "anon",
      "roles": [{"rolename": "vehicle", "acls": [{"acltype": "subscribePattern",
        "topic": "uagv/v2/acme/acl/order", "priority": 0, "allow": false}]}]})";
  }
  MosquittoBroker broker(
      {"plugin " MOSQUITTO_DYNSEC_PATH, "plugin_opt_config_file " + dir_.path("dynsec.json")});
  broker.start();
  mqtt_test::Inbox box;
  auto master = mqtt_test::make_client(broker.uri(), "master",
                                       {topic("acl", "state"), topic("acl", "connection")}, &box);
  ASSERT_TRUE(mqtt_test::eventually([&] { return master->connected(); }, kDeadline));
  auto a = agent("acl", {"--broker", broker.uri()});
  // Logged with the reason code at each attempt, with the pause before the next.
  ASSERT_TRUE(logged(*a, "refused the subscription to 'uagv/v2/acme/acl/order' (reason code 0x80)", 2))
      << a->err();
  EXPECT_NE(a->err().find("next attempt in"), std::string::npos) << a->err();
  // By now two attempts have been refused, so a state or ONLINE sent after either refusal has had
  // time to arrive. Other connection states are allowed, which is why only ONLINE is ruled out.
  for (const auto& m : box.snapshot()) {
    EXPECT_NE(m.topic, topic("acl", "state"));
    if (m.topic == topic("acl", "connection")) {
      EXPECT_NE(v::read_connection(m.payload).connectionState, v::ConnectionState::ONLINE);
    }
  }
  EXPECT_EQ(a->err().find("info: connected to"), std::string::npos) << a->err();
  int status = 0;
  exit_ms_after_sigterm(*a, status);
}

TEST_F(AgentLink, LogsConnectEveryReconnectAttemptAndExit) {
  MosquittoBroker broker;
  broker.start();
  auto a = agent("logs", {"--broker", broker.uri()}, {"MISSION_AGENT_PASSWORD_UNUSED=zz-secret"});
  ASSERT_TRUE(logged(*a, "info: connected to " + broker.uri() + " as client id '")) << a->err();
  broker.stop();
  ASSERT_TRUE(logged(*a, "warn: lost the connection to " + broker.uri())) << a->err();
  // Every failed attempt while the broker is away, each with the pause that follows.
  ASSERT_TRUE(logged(*a, "warn: cannot connect to " + broker.uri(), 2)) << a->err();
  // The second failed attempt must announce a longer pause than the first, so both values have to
  // be in the log by now.
  EXPECT_NE(a->err().find("next attempt in 1000 ms"), std::string::npos) << a->err();
  EXPECT_NE(a->err().find("next attempt in 2000 ms"), std::string::npos) << a->err();
  broker.start();
  ASSERT_TRUE(logged(*a, "info: connected to " + broker.uri(), 2, 20s)) << a->err();
  // Orders from the broker: the one taken and the one refused, by id and error type.
  auto sender = mqtt_test::make_client(broker.uri(), "m1", {}, nullptr);
  ASSERT_TRUE(mqtt_test::eventually([&] { return sender->connected(); }, kDeadline));
  // The smallest order this test needs accepted: a header naming this vehicle, an order id and one
  // released node.
  v::Order o;
  o.header.timestamp = v::iso8601_utc_now();
  o.header.manufacturer = "acme";
  o.header.serialNumber = "logs";
  o.orderId = "o-taken";
  v::Node n;
  n.nodeId = "N0";
  n.released = true;
  o.nodes.push_back(n);
  ASSERT_TRUE(sender->publish(topic("logs", "order"), v::write(o), 1, false));
  // Only the order id is present, so the order fails validation, yet the log can still name it.
  ASSERT_TRUE(sender->publish(topic("logs", "order"), R"({"orderId":"o-unreadable"})", 1, false));
  ASSERT_TRUE(logged(*a, "info: order 'o-taken' (update 0) accepted")) << a->err();
  ASSERT_TRUE(logged(*a, "warn: order 'o-unreadable' rejected: validationError")) << a->err();
  int status = 0;
  exit_ms_after_sigterm(*a, status);
  EXPECT_EQ(WEXITSTATUS(status), 0);
  // Read after the child has exited, so the exit line is included and no half-written line can
  // upset the format check below.
  const std::string err = a->err();
  EXPECT_NE(err.find("info: exit 0"), std::string::npos) << err;
  // One line per event, each "TIMESTAMP mission-agent LEVEL: text".
  std::istringstream lines(err);
  for (std::string line; std::getline(lines, line);) EXPECT_TRUE(log_line(line)) << line;

  // --log-level error keeps the connect and exit lines out.
  auto quiet = agent("quiet", {"--broker", broker.uri(), "--log-level", "error"});
  mqtt_test::Inbox box;
  auto master = mqtt_test::make_client(broker.uri(), "m2", {topic("quiet", "connection")}, &box);
  // At level error the log cannot show that the agent is up, so its connection message serves
  // instead. Without this wait, an empty log might only mean that SIGTERM came before the connect.
  ASSERT_TRUE(box.wait([](auto& ms) { return !ms.empty(); }, kDeadline));
  exit_ms_after_sigterm(*quiet, status);
  EXPECT_EQ(quiet->err(), "");
}

TEST_F(AgentLink, SigtermExitsWithinASecondInEveryLinkState) {
  MosquittoBroker broker;
  broker.start();
  SilentListener silent;  // accepts the TCP connection, never answers the CONNECT
  const int closed = mqtt_test::detail::free_port();
  mqtt_test::Inbox box;
  auto master = mqtt_test::make_client(broker.uri(), "master", {topic("sig", "connection")}, &box);
  ASSERT_TRUE(mqtt_test::eventually([&] { return master->connected(); }, kDeadline));
  // `reached` blocks until the agent is in the state under test; a signal sent sooner would time
  // some other state.
  struct Case {
    const char* name;
    std::string uri;
    std::function<bool()> reached;  // the link is in that state
  };
  // The connected case accepts any message in the box, which is never cleared, so it relies on the
  // box being empty when it starts. The other two agents are pointed at other ports and add
  // nothing to it.
  const Case cases[] = {
      {"connected", broker.uri(), [&] { return box.wait([](auto& ms) { return !ms.empty(); }, kDeadline); }},
      {"broker never answers", "tcp://127.0.0.1:" + std::to_string(silent.port()),
       [&] { return !silent.first_bytes(kDeadline).empty(); }},
      {"broker unreachable, in the back-off", "tcp://127.0.0.1:" + std::to_string(closed),
       [] {
         // Long enough for a refused loopback connect, and well short of the 1000 ms first pause,
         // so the signal lands inside that pause.
         std::this_thread::sleep_for(300ms);
         return true;
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto a = agent("sig", {"--broker", c.uri});
    ASSERT_TRUE(c.reached()) << a->err();
    int status = 0;
    const double ms = exit_ms_after_sigterm(*a, status);
    std::printf("[ figure ] SIGTERM -> exit, %s: %.1f ms\n", c.name, ms);
    EXPECT_LT(ms, 1000.0);
    // Needed beside the exit code: a process killed by SIGTERM has raw status 15, for which
    // WEXITSTATUS also yields 0.
    EXPECT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
  }
}

TEST_F(AgentLink, ClientIdWithin23CharactersAndASessionTakenOverIsLogged) {
  MosquittoBroker broker;
  broker.start();
  // The serial alone is 23 characters and the manufacturer 26, so the id cannot simply be the two
  // joined together.
  const std::string serial = "serial-number-000000001";
  auto a = std::make_unique<mqtt_test::ChildProcess>(
      std::vector<std::string>{MISSION_AGENT_PATH, "--broker", broker.uri(), "--manufacturer",
                               "a-rather-long-manufacturer", "--serial", serial},
      std::vector<std::string>{}, dir_.path("id.out"), dir_.path("id.err"));
  ASSERT_TRUE(logged(*a, "info: connected to")) << a->err();
  const std::string err = a->err();
  // 14 is the length of "as client id '", so `at` points at the first character of the id, which
  // runs up to the closing quote.
  const auto at = err.find("as client id '") + 14;
  const std::string id = err.substr(at, err.find('\'', at) - at);
  // 23 letters and digits is what MQTT 3.1.1 requires every server to accept as a client id.
  EXPECT_LE(id.size(), 23u) << id;
  EXPECT_EQ(id.find_first_not_of("0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ"),
            std::string::npos)
      << id;
  EXPECT_EQ(id, mission_adapters::mqtt::default_client_id("a-rather-long-manufacturer", serial));
  // Another client with our id: the broker hands it our session; the agent says so.
  auto intruder = mqtt_test::make_client(broker.uri(), id, {}, nullptr);
  EXPECT_TRUE(logged(*a, "takes the session over")) << a->err();
  intruder->stop();
  int status = 0;
  exit_ms_after_sigterm(*a, status);

  auto named = agent("named", {"--broker", broker.uri(), "--client-id", "robot-7"});
  EXPECT_TRUE(logged(*named, "as client id 'robot-7'")) << named->err();
  exit_ms_after_sigterm(*named, status);
}

// Log levels that match what happened: the previous run's retained OFFLINE read at
// start is expected, a broker killed is a lost connection, and two agents with one
// serial taking the session from each other are an error that names the serial,
// with pauses that grow.
TEST_F(AgentLink, RestartBrokerKillAndASecondVehicleWithTheSerialAreLoggedForWhatTheyAre) {
  MosquittoBroker broker;
  broker.start();
  int status = 0;
  {
    // Run only for what it leaves behind: a clean exit puts the retained OFFLINE on the broker
    // that the next agent reads at start.
    auto first = agent("again", {"--broker", broker.uri()});
    ASSERT_TRUE(logged(*first, "info: connected to")) << first->err();
    exit_ms_after_sigterm(*first, status);
  }
  auto a = agent("again", {"--broker", broker.uri(), "--log-level", "debug"});
  ASSERT_TRUE(logged(*a, "debug: connection topic read OFFLINE kept from before this connection"))
      << a->err();
  EXPECT_EQ(a->err().find("warn: connection topic read"), std::string::npos) << a->err();
  ::kill(broker.pid(), SIGKILL);
  broker.stop();
  ASSERT_TRUE(logged(*a, "warn: cannot connect to " + broker.uri())) << a->err();
  broker.start();
  ASSERT_TRUE(logged(*a, "info: connected to " + broker.uri(), 2, 20s)) << a->err();
  EXPECT_NE(
      a->err().find("warn: lost the connection to " + broker.uri() + ": the broker closed the connection"),
      std::string::npos)
      << a->err();
  EXPECT_EQ(a->err().find("takes the session over"), std::string::npos) << a->err();
  // The leading space ties the match to the level column, so the word "error" inside a message
  // does not count.
  EXPECT_EQ(a->err().find(" error: "), std::string::npos) << a->err();
  exit_ms_after_sigterm(*a, status);

  auto one = agent("twin", {"--broker", broker.uri()});
  ASSERT_TRUE(logged(*one, "info: connected to")) << one->err();
  // Started by hand because agent() would give it the same log files as `one` and truncate them
  // while `one` is writing.
  auto two = std::make_unique<mqtt_test::ChildProcess>(
      std::vector<std::string>{MISSION_AGENT_PATH, "--manufacturer", "acme", "--serial", "twin", "--broker",
                               broker.uri()},
      std::vector<std::string>{}, dir_.path("twin2.out"), dir_.path("twin2.err"));
  const std::string named =
      "takes the session over (is a second vehicle with manufacturer 'acme' and serial number 'twin' "
      "running?)";
  // Which of the two loses the session at a given moment is a matter of timing, so the lines are
  // sought in both logs together.
  const auto both = [&](const std::string& what) { return count_of(one->err() + two->err(), what); };
  // Each takeover follows a successful connect, so a pause that started afresh on every connect
  // would not grow to 4000 ms.
  ASSERT_TRUE(mqtt_test::eventually([&] { return both("reconnecting in 4000 ms") > 0; }, 20s))
      << one->err() << two->err();
  EXPECT_GT(both(" error: lost the connection to " + broker.uri() + ": the broker closed it "), 0u)
      << one->err() << two->err();
  EXPECT_GT(both(named), 0u) << one->err() << two->err();
  std::printf("[ figure ] two agents with one serial: %zu connects until a 4 s pause\n",
              both("info: connected to"));
  exit_ms_after_sigterm(*one, status);
  exit_ms_after_sigterm(*two, status);
}

TEST_F(AgentLink, WillHeaderIdFollowsTheConnectionMessagesBeforeIt) {
  MosquittoBroker broker;
  broker.start();
  mqtt_test::Inbox box;
  auto master = mqtt_test::make_client(broker.uri(), "master", {topic("will", "connection")}, &box);
  ASSERT_TRUE(mqtt_test::eventually([&] { return master->connected(); }, kDeadline));
  auto a = agent("will", {"--broker", broker.uri()});
  // Collects from the whole inbox in order of arrival, so front() is the oldest message of that
  // state and back() the newest.
  const auto ids = [&](v::ConnectionState s) {
    std::vector<std::uint32_t> out;
    for (const auto& m : box.snapshot()) {
      const auto c = v::read_connection(m.payload);
      if (c.connectionState == s) out.push_back(c.header.headerId);
    }
    return out;
  };
  ASSERT_TRUE(mqtt_test::eventually([&] { return ids(v::ConnectionState::ONLINE).size() == 1; }, kDeadline));
  broker.stop();
  broker.start();
  // The subscriber lost the same broker and has to be back before the later messages can be
  // counted.
  ASSERT_TRUE(mqtt_test::eventually([&] { return master->connected(); }, kDeadline));
  ASSERT_TRUE(mqtt_test::eventually([&] { return ids(v::ConnectionState::ONLINE).size() == 2; }, 20s))
      << a->err();
  // A connect attempt the client gave up on under load may already have left a will
  // behind (and a healing ONLINE after it): wait for the will of the kill itself.
  const std::size_t wills_before = ids(v::ConnectionState::CONNECTIONBROKEN).size();
  // SIGKILL leaves the agent no chance to say goodbye, so the broker publishes the will on its
  // behalf.
  a->signal(SIGKILL);
  ASSERT_TRUE(a->wait(kDeadline));
  ASSERT_TRUE(mqtt_test::eventually(
      [&] { return ids(v::ConnectionState::CONNECTIONBROKEN).size() > wills_before; }, kDeadline));
  // The will of the second connect was made after the first connect's ONLINE, and
  // that connect's ONLINE took the id right after it.
  const auto online = ids(v::ConnectionState::ONLINE);
  // With ONLINE ids 1 and 3, the will must be 2: it is greater than 1, and 2 + 1 is in the list.
  // The list is searched instead of taking its last entry because extra connects may have added
  // ONLINE messages.
  const std::uint32_t will = ids(v::ConnectionState::CONNECTIONBROKEN).back();
  EXPECT_GT(will, online.front());
  EXPECT_NE(std::find(online.begin(), online.end(), will + 1), online.end()) << will;
}

// VmHWM is the kernel's high-water mark of resident memory, in KiB, and it keeps a peak that has
// already passed. stol skips the padding after the label and stops before the unit. The result is
// -1 when the line cannot be read, for example once the process is gone.
long vm_hwm_kib(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);)
    if (line.rfind("VmHWM:", 0) == 0) return std::stol(line.substr(6));
  return -1;
}

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
// GCC defines these macros itself, while Clang is asked through __has_feature. That test sits in a
// nested #if so that a preprocessor without __has_feature never has to parse the call.
#define MISSION_ADAPTERS_SANITIZED 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define MISSION_ADAPTERS_SANITIZED 1
#endif
#endif

TEST_F(AgentLink, OversizeMessageCostsNoCopyBeyondTheClientLibrary) {
#ifdef MISSION_ADAPTERS_SANITIZED
  GTEST_SKIP() << "a sanitizer's shadow memory hides the agent's own peak";
#endif
  MosquittoBroker broker;
  broker.start();
  mqtt_test::Inbox box;
  auto master = mqtt_test::make_client(broker.uri(), "master", {topic("big", "state")}, &box);
  ASSERT_TRUE(mqtt_test::eventually([&] { return master->connected(); }, kDeadline));
  auto a = agent("big", {"--broker", broker.uri()});
  // The first state message shows that the agent is up, so its startup memory is already part of
  // the baseline.
  ASSERT_TRUE(box.wait([](auto& ms) { return !ms.empty(); }, kDeadline)) << a->err();
  const long before = vm_hwm_kib(a->pid());
  // 104857600 bytes, 100 times the 1048576-byte limit quoted in the expected error.
  constexpr std::size_t kSize = std::size_t{100} << 20;
  ASSERT_TRUE(master->publish(topic("big", "order"), std::string(kSize, 'x'), 1, false));
  // The refusal is observed through the error text in the agent's state message. back() is valid
  // because the box already holds the state awaited above.
  ASSERT_TRUE(box.wait(
      [](auto& ms) {
        return ms.back().payload.find("exceeds the limit of 1048576 bytes") != std::string::npos;
      },
      30s))
      << a->err();
  const long after = vm_hwm_kib(a->pid());
  // KiB to MiB. Two copies of the payload add about 200 MiB and stay under the bound of 250; a
  // third would bring it to about 300 and fail.
  const double grew = static_cast<double>(after - before) / 1024.0;
  std::printf("[ figure ] peak RSS for one 100 MiB order: %.1f MiB before, %.1f MiB after (+%.1f MiB)\n",
              static_cast<double>(before) / 1024.0, static_cast<double>(after) / 1024.0, grew);
  // libmosquitto's own packet buffer and message copy, nothing of ours.
  EXPECT_LT(grew, 2.5 * 100.0);
  int status = 0;
  exit_ms_after_sigterm(*a, status);
}

TEST_F(AgentLink, PersistentSessionGetsTheOrderSentWhileTheLinkWasDown) {
  MosquittoBroker broker;
  broker.start();
  mqtt_test::Inbox box;
  auto master = mqtt_test::make_client(broker.uri(), "master", {"uagv/v2/acme/+/state"}, &box);
  ASSERT_TRUE(mqtt_test::eventually([&] { return master->connected(); }, kDeadline));
  // A message the broker queued for a persistent session arrives unretained and
  // counts, also when it was sent retained; without a session only the retained copy
  // arrives, and that is stale.
  struct Case {
    const char* serial;
    bool persistent;
    bool retained;
  };
  for (const Case c : {Case{"keep", true, false}, Case{"clean", false, false}, Case{"keepret", true, true},
                       Case{"cleanret", false, true}}) {
    SCOPED_TRACE(c.serial);
    std::vector<std::string> args = {"--broker", broker.uri()};
    if (c.persistent) args.emplace_back("--persistent-session");
    const auto states_with = [&](const std::string& order) {
      std::size_t n = 0;
      for (const auto& m : box.snapshot())
        if (m.topic == topic(c.serial, "state") && v::read_state(m.payload).orderId == order) ++n;
      return n;
    };
    {
      auto first = agent(c.serial, args);
      ASSERT_TRUE(mqtt_test::eventually([&] { return states_with("") > 0; }, kDeadline)) << first->err();
      first->signal(SIGKILL);
      ASSERT_TRUE(first->wait(kDeadline));
    }
    // While no vehicle is connected: a QoS 1 order.
    ASSERT_TRUE(master->publish(topic(c.serial, "order"), v::write(one_node_order(c.serial, "queued")), 1,
                                c.retained));
    std::this_thread::sleep_for(200ms);
    auto second = agent(c.serial, args);
    ASSERT_TRUE(logged(*second, "info: connected to")) << second->err();
    if (c.retained) {
      EXPECT_TRUE(
          logged(*second, "warn: order message on '" + topic(c.serial, "order") + "' delivered retained"))
          << second->err();
    }
    if (c.persistent) {
      EXPECT_TRUE(mqtt_test::eventually([&] { return states_with("queued") > 0; }, kDeadline))
          << second->err();
    } else {
      std::this_thread::sleep_for(1s);
      EXPECT_EQ(states_with("queued"), 0u);
    }
    int status = 0;
    exit_ms_after_sigterm(*second, status);
  }
}

// A retained order or instant action on the vehicle's own topic is stale, left on
// the broker by whoever sent it: never taken, at the first connect nor after a
// restart; a warning in the log names the topic, one in the state says it once. An
// order and an instant action sent live are taken as always.
TEST_F(AgentLink, RetainedOrderAndInstantActionAreStaleAtEveryConnect) {
  MosquittoBroker broker;
  broker.start();
  mqtt_test::Inbox box;
  auto master = mqtt_test::make_client(broker.uri(), "master", {topic("ret", "state")}, &box);
  ASSERT_TRUE(mqtt_test::eventually([&] { return master->connected(); }, kDeadline));
  ASSERT_TRUE(master->publish(topic("ret", "order"), v::write(one_node_order("ret", "stale")), 1, true));
  ASSERT_TRUE(master->publish(topic("ret", "instantActions"), start_pause("ret", "stale-pause"), 1, true));
  const std::string warned[] = {
      "order message on '" + topic("ret", "order") + "' delivered retained",
      "instantActions message on '" + topic("ret", "instantActions") + "' delivered retained"};
  const auto states = [&] {
    std::vector<v::State> out;
    for (const auto& m : box.snapshot()) out.push_back(v::read_state(m.payload));
    return out;
  };
  const auto has_action = [](const v::State& s, const std::string& id) {
    return std::any_of(s.actionStates.begin(), s.actionStates.end(),
                       [&](const v::ActionState& a) { return a.actionId == id; });
  };
  for (const char* run : {"first start", "after a restart"}) {
    SCOPED_TRACE(run);
    box.clear();
    auto a = agent("ret", {"--broker", broker.uri()});
    for (const auto& w : warned) ASSERT_TRUE(logged(*a, "warn: " + w)) << a->err();
    // The state after both warnings carries each once; no state took either message.
    ASSERT_TRUE(mqtt_test::eventually(
        [&] {
          const auto all = states();
          return !all.empty() && errors_with(all.back(), warned[0]) > 0 &&
                 errors_with(all.back(), warned[1]) > 0;
        },
        kDeadline))
        << a->err();
    std::this_thread::sleep_for(300ms);
    const auto all = states();
    for (const auto& w : warned) EXPECT_EQ(errors_with(all.back(), w), 1u) << w;
    for (const auto& s : all) {
      EXPECT_NE(s.orderId, "stale");
      EXPECT_FALSE(has_action(s, "stale-pause"));
    }
    if (std::string(run) == "after a restart") {
      ASSERT_TRUE(master->publish(topic("ret", "order"), v::write(one_node_order("ret", "live")), 1, false));
      ASSERT_TRUE(
          master->publish(topic("ret", "instantActions"), start_pause("ret", "live-pause"), 1, false));
      EXPECT_TRUE(mqtt_test::eventually(
          [&] {
            const auto now = states();
            return !now.empty() && now.back().orderId == "live" && has_action(now.back(), "live-pause") &&
                   now.back().paused;
          },
          kDeadline))
          << a->err();
    }
    int status = 0;
    exit_ms_after_sigterm(*a, status);
  }
}

// The broker's ACL drops what a vehicle publishes on its connection topic (and its
// state): MQTT 3.1.1 acknowledges a dropped message as any other, so the vehicle
// watches for its own ONLINE to come back. Not back: an error in the log and, where
// the state gets through, a warning in it, gone once ONLINE is read back again.
TEST_F(AgentLink, OnlineTheBrokerDropsIsAnErrorInTheLogAndAWarningInTheState) {
  const std::vector<mqtt_test::BrokerUser> users = {
      {"master", "master-pw-1"}, {"mute", "mute-pw-2"}, {"stateonly", "state-pw-3"}, {"full", "full-pw-4"}};
  const auto acl = [](bool stateonly_connection) {
    std::string text = "user master\ntopic readwrite uagv/#\n";
    for (const std::string u : {"mute", "stateonly"}) {
      text += "user " + u + "\n";
      for (const char* leaf : {"order", "instantActions", "connection"})
        text += "topic read uagv/v2/acme/" + u + "/" + leaf + "\n";
      text += "topic write uagv/v2/acme/" + u + "/factsheet\n";
    }
    text += "topic write uagv/v2/acme/stateonly/state\n";
    if (stateonly_connection) text += "topic write uagv/v2/acme/stateonly/connection\n";
    return text + "user full\ntopic readwrite uagv/v2/acme/full/#\n";
  };
  MosquittoBroker broker(mqtt_test::access_control_lines());
  mqtt_test::write_access_files(broker, users, acl(false));
  broker.start();
  mqtt_test::Inbox box;
  auto master = client_as(broker.uri(), "master", "master-pw-1",
                          {"uagv/v2/acme/+/state", "uagv/v2/acme/+/connection"}, &box);
  ASSERT_TRUE(mqtt_test::eventually([&] { return master->connected(); }, kDeadline));
  std::map<std::string, std::unique_ptr<mqtt_test::ChildProcess>> agents;
  for (const auto& u : users) {
    if (u.name == "master") continue;
    std::ofstream(dir_.path(u.name + ".pw")) << u.password << "\n";
    agents[u.name] = agent(u.name, {"--broker", broker.uri(), "--password-file", dir_.path(u.name + ".pw")},
                           {"MISSION_AGENT_USERNAME=" + u.name});
  }
  const auto not_back = [&](const std::string& u) {
    return "error: own ONLINE on '" + topic(u, "connection") + "' not read back within 5000 ms";
  };
  const std::string warning = "not read back";
  const auto last_state = [&](const std::string& u) -> std::optional<v::State> {
    std::optional<v::State> s;
    for (const auto& m : box.snapshot())
      if (m.topic == topic(u, "state")) s = v::read_state(m.payload);
    return s;
  };
  for (const char* u : {"mute", "stateonly"}) {
    SCOPED_TRACE(u);
    EXPECT_TRUE(logged(*agents[u], "info: connected to")) << agents[u]->err();
    EXPECT_TRUE(logged(*agents[u], not_back(u))) << agents[u]->err();
  }
  EXPECT_TRUE(mqtt_test::eventually(
      [&] {
        const auto s = last_state("stateonly");
        return s && errors_with(*s, warning) == 1;
      },
      kDeadline));
  for (const auto& m : box.snapshot()) {
    EXPECT_NE(m.topic, topic("mute", "state"));
    EXPECT_NE(m.topic, topic("mute", "connection"));
  }

  // The site fixes the ACL; after the broker's restart the ONLINE comes back: the
  // warning goes, and the log says so.
  broker.stop();
  mqtt_test::write_access_files(broker, users, acl(true));
  broker.start();
  EXPECT_TRUE(logged(*agents["stateonly"],
                     "info: own ONLINE on '" + topic("stateonly", "connection") + "' read back", 1, 20s))
      << agents["stateonly"]->err();
  EXPECT_TRUE(mqtt_test::eventually(
      [&] {
        const auto s = last_state("stateonly");
        return s && errors_with(*s, warning) == 0;
      },
      kDeadline));
  // The vehicle the broker lets publish: no such error, no such warning, all along.
  EXPECT_EQ(agents["full"]->err().find("not read back"), std::string::npos) << agents["full"]->err();
  const auto full = last_state("full");
  ASSERT_TRUE(full.has_value());
  EXPECT_EQ(errors_with(*full, warning), 0u);
  for (auto& [name, a] : agents) {
    int status = 0;
    exit_ms_after_sigterm(*a, status);
  }
}

TEST(MqttLink, FactsheetHeaderIdsGoOutInTheOrderTheyWereTaken) {
  MosquittoBroker broker;
  broker.start();
  mqtt_test::Inbox box;
  auto sub = mqtt_test::make_client(broker.uri(), "sub", {"uagv/v2/acme/order/factsheet"}, &box);
  ASSERT_TRUE(mqtt_test::eventually([&] { return sub->connected(); }, kDeadline));
  mission_adapters::mqtt::LinkOptions o;
  o.broker = broker.uri();
  o.manufacturer = "acme";
  o.serial = "order";
  mission_adapters::mqtt::VehicleLink link(o);
  v::SimulatedDriver driver{std::chrono::milliseconds(10)};
  v::VehicleConfig config;
  config.manufacturer = "acme";
  config.serialNumber = "order";
  // The link must exist first because the vehicle takes its sink; attach() then hands the started
  // vehicle back to the link.
  v::Vehicle vehicle(config, driver, link.sink());
  vehicle.start();
  link.attach(vehicle);
  // The connect sends a factsheet unasked, with header id 0. The 8 * 100 calls below therefore
  // take ids 1 to 800.
  ASSERT_TRUE(box.wait([](auto& ms) { return !ms.empty(); }, kDeadline));
  constexpr int kThreads = 8;
  constexpr int kEach = 100;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&] {
      for (int i = 0; i < kEach; ++i) vehicle.publishFactsheet();
    });
  for (auto& t : threads) t.join();
  // The newest (headerId kThreads * kEach: the connect's factsheet was 0) always goes out.
  ASSERT_TRUE(box.wait(
      [](auto& ms) { return v::read_factsheet(ms.back().payload).header.headerId == kThreads * kEach; },
      kDeadline));
  std::uint32_t last = 0;
  std::size_t inversions = 0;
  const auto all = box.snapshot();
  for (std::size_t i = 0; i < all.size(); ++i) {
    const auto id = v::read_factsheet(all[i].payload).header.headerId;
    // Gaps are allowed, steps back and repeats are not: 0, 3, 7 counts none, while 0, 7, 3 and 0,
    // 3, 3 count one each. The i > 0 test spares the first message, whose id 0 equals the initial
    // `last`.
    if (i > 0 && id <= last) ++inversions;
    last = id;
  }
  EXPECT_EQ(inversions, 0u) << all.size() << " factsheets";
  // Detached before the vehicle stops and is destroyed, so the link no longer refers to it by
  // then.
  link.detach();
  vehicle.stop();
}

TEST(MqttLink, NoReadBackCheckRunsAfterDetachAndNoneOutlivesTheLink) {
  // Race: detach() (then the link's end) against the process's deadline thread
  // running, or about to run, this link's check of its own ONLINE.
  MosquittoBroker broker(mqtt_test::access_control_lines());
  mqtt_test::write_access_files(
      broker, {{"mute", "mute-pw-5"}},
      "user mute\ntopic read uagv/v2/acme/mute/#\ntopic write uagv/v2/acme/mute/state\n");
  broker.start();
  std::uint64_t missed = 0;
  for (int i = 0; i < 30; ++i) {
    mission_adapters::mqtt::LinkOptions o;
    o.broker = broker.uri();
    o.manufacturer = "acme";
    o.serial = "mute";
    o.username = "mute";
    o.password = "mute-pw-5";
    o.online_echo_timeout = 1ms;  // due about when the detach comes
    v::SimulatedDriver driver{std::chrono::milliseconds(10)};
    v::VehicleConfig config;
    config.manufacturer = "acme";
    config.serialNumber = "mute";
    auto link = std::make_unique<mission_adapters::mqtt::VehicleLink>(o);
    v::Vehicle vehicle(config, driver, link->sink());
    vehicle.start();
    link->attach(vehicle);
    ASSERT_TRUE(mqtt_test::eventually([&] { return link->connected(); }, kDeadline));
    std::this_thread::sleep_for(std::chrono::microseconds(300 * (i % 10)));
    link->detach();
    missed += link->stats().unechoed;
    vehicle.stop();
    link.reset();  // a check set during the detach must not run on the freed link (sanitizers)
    std::this_thread::sleep_for(2ms);
  }
  // The broker drops every ONLINE: checks were due around the detaches.
  EXPECT_GT(missed, 0u);
}

// The read-back check runs on the link's client thread, on its timer: a vehicle on a
// link costs its own four threads, its driver's and the client's, and no more.
TEST(MqttLink, TheReadBackCheckTakesNoThreadOfItsOwn) {
  MosquittoBroker broker(mqtt_test::access_control_lines());
  mqtt_test::write_access_files(
      broker, {{"mute", "mute-pw-5"}},
      "user mute\ntopic read uagv/v2/acme/mute/#\ntopic write uagv/v2/acme/mute/state\n");
  broker.start();
  std::thread([] {}).join();  // ThreadSanitizer's helper thread starts with the first one
  const std::size_t before = mqtt_test::entries("/proc/self/task");
  mission_adapters::mqtt::LinkOptions o;
  o.broker = broker.uri();
  o.manufacturer = "acme";
  o.serial = "mute";
  o.username = "mute";
  o.password = "mute-pw-5";
  o.online_echo_timeout = 50ms;
  v::SimulatedDriver driver{std::chrono::milliseconds(10)};
  v::VehicleConfig config;
  config.manufacturer = "acme";
  config.serialNumber = "mute";
  mission_adapters::mqtt::VehicleLink link(o);
  v::Vehicle vehicle(config, driver, link.sink());
  vehicle.start();
  link.attach(vehicle);
  // The broker drops every ONLINE: the check runs and counts it.
  ASSERT_TRUE(mqtt_test::eventually([&] { return link.stats().unechoed >= 1; }, kDeadline));
  EXPECT_EQ(mqtt_test::entries("/proc/self/task"), before + 4 + 1 + 1);
  link.detach();
  vehicle.stop();
}

TEST(MqttLink, RefusesTopicLevelsThatAreNotOne) {
  const char* bad[] = {"", "+", "#", "a/b", "a b", "x+y", "$SYS"};
  for (const char* field : {"interface", "manufacturer", "serial"}) {
    for (const char* value : bad) {
      SCOPED_TRACE(std::string(field) + " '" + value + "'");
      // Fresh options on each round, with the other fields valid, so the throw can only come from
      // the one field set below. The conditional selects that string itself, not a copy, and so
      // can be assigned to.
      mission_adapters::mqtt::LinkOptions o;
      o.broker = "tcp://127.0.0.1:1";
      o.manufacturer = "acme";
      o.serial = "s1";
      (std::string(field) == "interface"      ? o.interface_name
       : std::string(field) == "manufacturer" ? o.manufacturer
                                              : o.serial) = value;
      EXPECT_THROW(mission_adapters::mqtt::VehicleLink{o}, std::invalid_argument);
    }
  }
}

}  // namespace
