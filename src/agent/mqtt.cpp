// The agent's --broker transport: the vehicle on an MQTT broker through
// mqtt::VehicleLink (topics, QoS, retain flags, last will, ONLINE after every
// connect, OFFLINE and a clean disconnect on SIGINT or SIGTERM). Standard input
// takes the robot's own `local` lines, as with --stdio.
//
// Threads on MQTT: one, the client's own loop thread (libmosquitto starts none);
// besides it the main thread waits for a signal and one thread reads standard
// input, both asleep until something arrives.

#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <memory>
#include <string>
#include <string_view>
#include <thread>

#include <nlohmann/json.hpp>

#include "mission_adapters/agent/log.hpp"
#include "mission_adapters/agent/mqtt_options.hpp"
#include "mission_adapters/agent/stdio.hpp"
#include "mission_adapters/agent/transport.hpp"
#include "mission_adapters/mqtt/vehicle_link.hpp"

namespace mission_adapters::agent {

bool detail::is_broker_option(const std::string& arg) {
  return arg == "--broker" || arg == "--interface" || arg == "--password-file" || arg == "--tls-ca" ||
         arg == "--tls-cert" || arg == "--tls-key" || arg == "--state-qos" || arg == "--max-inbound-bytes" ||
         arg == "--client-id";
}

bool detail::is_broker_flag(const std::string& arg) {
  return arg == "--persistent-session" || arg == "--allow-core-dumps";
}

namespace {

// Digits only, so signs and spaces are refused. At most 19 digits fit an unsigned 64-bit number,
// so strtoull cannot overflow. out may be written even when the result is false because of max.
bool whole_number(const std::string& text, unsigned long long max, unsigned long long& out) {
  if (text.empty() || text.size() > 19 || text.find_first_not_of("0123456789") != std::string::npos)
    return false;
  out = std::strtoull(text.c_str(), nullptr, 10);
  return out <= max;
}

bool readable(const std::string& path) { return std::ifstream(path).good(); }

}  // namespace

std::string detail::set_broker_option(BrokerOptions& b, const std::string& arg, const std::string& value) {
  unsigned long long n = 0;
  if (arg == "--broker") {
    // Repeated or comma-separated; each address checked now, TLS decided at connect.
    std::size_t from = 0;
    for (;;) {
      const auto comma = value.find(',', from);
      const std::string one =
          value.substr(from, comma == std::string::npos ? std::string::npos : comma - from);
      try {
        mission_adapters::mqtt::detail::parse_endpoint(one, false);
      } catch (const std::invalid_argument& e) {
        return "--broker expects tcp://HOST:PORT (or mqtt://, ssl://, mqtts://): " + std::string(e.what());
      }
      b.uris.push_back(one);
      if (comma == std::string::npos) break;
      from = comma + 1;
    }
    b.uri = b.uris.front();
  } else if (arg == "--client-id") {
    if (value.empty() || value.size() > 256 || !mission_adapters::vda5050::valid_topic_level(value))
      return "--client-id '" + value + "' may use only 1 to 256 of A-Z a-z 0-9 _ . : -";
    b.client_id = value;
  } else if (arg == "--persistent-session") {
    b.persistent_session = true;
  } else if (arg == "--allow-core-dumps") {
    b.allow_core_dumps = true;
  } else if (arg == "--interface") {
    if (!mission_adapters::vda5050::valid_topic_level(value))
      return "--interface '" + value + "' may use only A-Z a-z 0-9 _ . : -";
    b.interface_name = value;
  } else if (arg == "--password-file") {
    if (!readable(value)) return "--password-file: cannot read '" + value + "'";
    b.password_file = value;
  } else if (arg == "--tls-ca") {
    if (!readable(value)) return "--tls-ca: cannot read '" + value + "'";
    b.tls_ca_file = value;
  } else if (arg == "--tls-cert" || arg == "--tls-key") {
    if (!readable(value)) return arg + ": cannot read '" + value + "'";
    (arg == "--tls-cert" ? b.tls_cert_file : b.tls_key_file) = value;
  } else if (arg == "--state-qos") {
    if (value != "0" && value != "1") return "--state-qos expects 0 or 1, not '" + value + "'";
    b.state_qos = value == "1" ? 1 : 0;
  } else if (arg == "--max-inbound-bytes") {
    if (!whole_number(value, 1ull << 30, n) || n == 0)
      return "--max-inbound-bytes expects a whole number of bytes (1 to 1073741824), not '" + value + "'";
    b.max_inbound_bytes = static_cast<std::size_t>(n);
  } else {
    return "unknown option '" + arg + "'";
  }
  return "";
}

namespace {

using mission_adapters::vda5050::PublishFn;

// A `local` line's problem, or "" once applied.
std::string handle_local_line(Session& session, const std::string& line) {
  using nlohmann::json;
  // With exceptions switched off a malformed line comes back as a discarded value, so bad input
  // becomes a message and does not throw out of the input thread.
  const json message = json::parse(line, nullptr, false);
  if (message.is_discarded() || !message.is_object())
    return "expected a JSON object {\"topic\": \"local\", ...}";
  const auto topic = message.find("topic");
  if (topic == message.end() || !topic->is_string() || topic->get<std::string>() != "local")
    return "with --broker standard input takes only {\"topic\": \"local\", ...} lines";
  const auto payload = message.find("payload");
  if (payload == message.end() || !payload->is_object())
    return "a local input needs a string \"command\" in its payload";
  const auto command = payload->find("command");
  if (command == payload->end() || !command->is_string())
    return "a local input needs a string \"command\" in its payload";
  // Reached once topic, payload and command have the expected types, so get<std::string>() cannot
  // throw here. Topics other than local were refused above, since orders come from the broker.
  if (!apply_local_command(session, command->get<std::string>()))
    return "unknown local command '" + command->get<std::string>() + "'";
  return "";
}

class MqttTransport : public Transport {
 public:
  explicit MqttTransport(mqtt::LinkOptions o) : link_(std::move(o)) {
    if (::pipe(stop_pipe_) != 0) throw std::runtime_error("pipe failed");
  }
  ~MqttTransport() override {
    ::close(stop_pipe_[0]);
    ::close(stop_pipe_[1]);
  }
  MqttTransport(const MqttTransport&) = delete;
  MqttTransport& operator=(const MqttTransport&) = delete;

  PublishFn sink() override { return link_.sink(); }

  int run(Session& session) override {
    // SIGINT and SIGTERM are taken by sigwait below; blocked before any thread
    // starts so every thread inherits the mask.
    sigset_t stop_signals;
    sigemptyset(&stop_signals);
    sigaddset(&stop_signals, SIGINT);
    sigaddset(&stop_signals, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);

    // A shutdown instant action ends the agent as a SIGTERM does; its OFFLINE went out.
    const pthread_t main_thread = pthread_self();
    session.vehicle.setDisconnectHandler([this, main_thread] {
      shut_down_ = true;
      pthread_kill(main_thread, SIGTERM);
    });
    session.vehicle.start();
    try {
      link_.attach(session.vehicle);
    } catch (const std::exception& e) {
      logger().error(std::string("--broker: ") + e.what() + "; exit 1");
      session.vehicle.stop();
      return 1;
    }
    std::thread input([&] { read_local_lines(session); });

    int sig = 0;
    while (sigwait(&stop_signals, &sig) != 0) {
    }
    logger().info(std::string("stopping on ") + (shut_down_      ? "shutdown"
                                                 : sig == SIGINT ? "SIGINT"
                                                                 : "SIGTERM"));
    const char byte = 1;
    (void)!::write(stop_pipe_[1], &byte, 1);
    session.vehicle.stop();
    link_.detach();  // OFFLINE, then a clean disconnect: the broker drops the will
    input.join();
    logger().info("exit 0");
    return 0;
  }

 private:
  // Standard input, asleep until a line or the stop arrives; at its end the agent
  // keeps running until a signal.
  void read_local_lines(Session& session) {
    // Bytes are fed in as they arrive, at most 4096 at a time, and the splitter calls back with
    // whole lines and their numbers. A bad or overlong line is reported through the vehicle and
    // reading goes on.
    stdio::LineSplitter lines(
        std::size_t{1} << 20,
        [&](unsigned long number, std::string_view line) {
          // Empty lines and lines of just spaces or tabs are skipped without an error.
          if (line.find_first_not_of(" \t") == std::string_view::npos) return;
          const std::string problem = handle_local_line(session, std::string(line));
          if (!problem.empty())
            session.vehicle.reportInputError("input line " + std::to_string(number) + ": " + problem);
        },
        [&](unsigned long number) {
          session.vehicle.reportInputError("input line " + std::to_string(number) + ": longer than 1 MiB");
        });
    char buf[4096];
    for (;;) {
      // Standard input and the stop pipe are watched together with no timeout. A plain blocking
      // read would leave join() waiting until someone typed a line.
      std::array<pollfd, 2> p = {{{0, POLLIN, 0}, {stop_pipe_[0], POLLIN, 0}}};
      const int ready = ::poll(p.data(), p.size(), -1);
      if (ready < 0 && errno == EINTR) continue;
      // The stop is looked at before the input, so when both are ready the pending input is left
      // unread.
      if (ready < 0 || (p[1].revents & POLLIN)) return;
      if ((p[0].revents & (POLLIN | POLLHUP | POLLERR)) == 0) continue;
      const ssize_t n = ::read(0, buf, sizeof buf);
      // Ends this thread alone; run() stays in sigwait, so closing standard input does not stop
      // the agent.
      if (n <= 0) {
        lines.finish();
        return;
      }
      lines.feed(std::string_view(buf, static_cast<std::size_t>(n)));
    }
  }

  mqtt::VehicleLink link_;
  int stop_pipe_[2] = {-1, -1};
  std::atomic<bool> shut_down_{false};  // a shutdown instant action asked to disconnect
};

// The value of MISSION_AGENT_PASSWORD into `out` when set, its bytes in the
// environment block then overwritten (what /proc/PID/environ shows) and the variable removed (what a
// child process inherits). Not thread-safe: the environment is the process's.
void take_password_from_environment(std::string& out) {
  char* value = std::getenv("MISSION_AGENT_PASSWORD");
  if (value == nullptr) return;
  out = value;
  volatile char* p = value;
  for (std::size_t i = 0, n = std::strlen(value); i < n; ++i) p[i] = '\0';
  ::unsetenv("MISSION_AGENT_PASSWORD");
}

// First line of the file, without its line end.
bool first_line(const std::string& path, std::string& out) {
  std::ifstream in(path);
  if (!in) return false;
  std::getline(in, out);
  // Takes off the '\r' of a file with Windows line ends, which would otherwise become part of the
  // password.
  if (!out.empty() && out.back() == '\r') out.pop_back();
  return true;
}

}  // namespace

std::unique_ptr<Transport> detail::make_mqtt_transport(const Options& options, std::string& problem) {
  mqtt::LinkOptions l;
  l.broker = options.broker.uri;
  if (options.broker.uris.size() > 1)
    l.brokers.assign(options.broker.uris.begin() + 1, options.broker.uris.end());
  l.client_id = options.broker.client_id;
  l.persistent_session = options.broker.persistent_session;
  l.log = [](mission_adapters::mqtt::LogLevel level, const std::string& text) {
    logger().write(static_cast<Level>(static_cast<int>(level)), text);
  };
  l.interface_name = options.broker.interface_name;
  l.protocol = options.protocol;
  l.manufacturer = options.manufacturer;
  l.serial = options.serial;
  l.tls_ca_file = options.broker.tls_ca_file;
  l.state_qos = options.broker.state_qos;
  l.max_inbound_bytes = options.broker.max_inbound_bytes;
  if (const char* user = std::getenv("MISSION_AGENT_USERNAME")) l.username = user;
  // Taken (and wiped) even when the file gives the password: never left behind.
  take_password_from_environment(l.password);
  if (!options.broker.password_file.empty() && !first_line(options.broker.password_file, l.password)) {
    problem = "--password-file: cannot read '" + options.broker.password_file + "'";
    return nullptr;
  }
  if (options.broker.tls_cert_file.empty() != options.broker.tls_key_file.empty()) {
    problem = "--tls-cert and --tls-key go together";
    return nullptr;
  }
  if (!options.broker.tls_cert_file.empty() && options.broker.tls_ca_file.empty()) {
    problem = "--tls-cert needs --tls-ca (the CA that checks the broker)";
    return nullptr;
  }
  l.tls_cert_file = options.broker.tls_cert_file;
  l.tls_key_file = options.broker.tls_key_file;
  // A core file would hold the password or the key (libmosquitto reads the key into
  // memory at every connect).
  if ((!l.password.empty() || !l.tls_key_file.empty()) && !options.broker.allow_core_dumps)
    ::prctl(PR_SET_DUMPABLE, 0, 0, 0, 0);
  if (l.username.empty() && !l.password.empty()) {
    problem = "a password was given without MISSION_AGENT_USERNAME";
    return nullptr;
  }
  try {
    // Every address dialled as the link will (TLS options included), so a bad one
    // is refused before anything starts.
    mission_adapters::mqtt::Options check;
    check.server_uri = l.broker;
    check.server_uris = l.brokers;
    check.tls_ca_file = l.tls_ca_file;
    check.tls_cert_file = l.tls_cert_file;
    check.tls_key_file = l.tls_key_file;
    (void)mission_adapters::mqtt::detail::endpoints(check);
    return std::make_unique<MqttTransport>(std::move(l));
  } catch (const std::exception& e) {
    problem = std::string("--broker: ") + e.what();
    return nullptr;
  }
}

}  // namespace mission_adapters::agent
