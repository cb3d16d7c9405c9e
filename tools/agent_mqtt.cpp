// mission-agent's --broker transport: the vehicle on an MQTT broker through
// mqtt_link::VehicleLink (topics, QoS, retain flags, last will, ONLINE after every
// connect, OFFLINE and a clean disconnect on SIGINT or SIGTERM). Standard input
// takes the robot's own `local` lines, as with --stdio.

#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <memory>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "agent_mqtt.hpp"
#include "agent_transport.hpp"
#include "mqtt_link.hpp"

namespace mission_agent {

// Collects the broker settings one option at a time, turns them with the credentials into link
// options, and runs the vehicle on that link until a stop signal arrives. Option names are
// recognised first, then each value is checked before it is stored. Bad settings come back as
// problem text, and exceptions from building or attaching the link are turned into text too. While
// running, the calling thread waits for the signal and a second thread feeds standard input to the
// session, the two coordinating through one atomic stop flag.
bool is_broker_option(const std::string& arg) {
  return arg == "--broker" || arg == "--interface" || arg == "--password-file" || arg == "--tls-ca" ||
         arg == "--state-qos" || arg == "--max-inbound-bytes";
}

namespace {

// At most 19 digits are accepted because the largest such number, 9999999999999999999, still fits
// in 64 bits, so strtoull cannot overflow. The digits-only test also keeps out signs and spaces,
// which strtoull would accept. `out` is written even when the value exceeds `max`, so use it only
// after true.
bool whole_number(const std::string& text, unsigned long long max, unsigned long long& out) {
  if (text.empty() || text.size() > 19 || text.find_first_not_of("0123456789") != std::string::npos)
    return false;
  out = std::strtoull(text.c_str(), nullptr, 10);
  return out <= max;
}

bool readable(const std::string& path) { return std::ifstream(path).good(); }

}  // namespace

// Returns "" on success, else the problem. Each branch checks before it assigns, so a refused
// value leaves `b` as it was.
std::string set_broker_option(BrokerOptions& b, const std::string& arg, const std::string& value) {
  unsigned long long n = 0;
  if (arg == "--broker") {
    // rfind with position 0 can match only at the start, which makes it a prefix test. Only the
    // scheme is checked here, not the host or port.
    if (value.rfind("tcp://", 0) != 0 && value.rfind("ssl://", 0) != 0 && value.rfind("mqtt://", 0) != 0 &&
        value.rfind("mqtts://", 0) != 0)
      return "--broker expects tcp://HOST:PORT (or ssl://), not '" + value + "'";
    b.uri = value;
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
  } else if (arg == "--state-qos") {
    if (value != "0" && value != "1") return "--state-qos expects 0 or 1, not '" + value + "'";
    b.state_qos = value == "1" ? 1 : 0;
  } else if (arg == "--max-inbound-bytes") {
    // 1ull << 30 is 1073741824, the upper bound named in the message. Zero passes whole_number, so
    // it is refused separately.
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
  // With exceptions turned off, malformed text yields a discarded value, so a bad line becomes a
  // message instead of an exception that would end the input thread.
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
  if (!apply_local_command(session, command->get<std::string>()))
    return "unknown local command '" + command->get<std::string>() + "'";
  return "";
}

class MqttTransport : public Transport {
 public:
  explicit MqttTransport(mqtt_link::LinkOptions o) : link_(std::move(o)) {}

  PublishFn sink() override { return link_.sink(); }

  int run(Session& session) override {
    // SIGINT and SIGTERM are taken by sigwait below; blocked before any thread
    // starts so every thread inherits the mask.
    sigset_t stop_signals;
    // sigwait needs these signals blocked: left unblocked, their default action would end the
    // process before OFFLINE is sent.
    sigemptyset(&stop_signals);
    sigaddset(&stop_signals, SIGINT);
    sigaddset(&stop_signals, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);

    session.vehicle.start();
    try {
      // The input thread does not exist yet, so a failure here has only the vehicle to stop.
      link_.attach(session.vehicle);
    } catch (const std::exception& e) {
      std::cerr << "mission-agent: --broker: " << e.what() << "\n";
      session.vehicle.stop();
      return 1;
    }
    std::thread input([&] { read_local_lines(session); });

    int sig = 0;
    while (sigwait(&stop_signals, &sig) != 0) {
    }
    // Set before the join, since the input thread leaves its loop only on this flag or at the end
    // of its input.
    stopping_ = true;
    session.vehicle.stop();
    link_.detach();  // OFFLINE, then a clean disconnect: the broker drops the will
    input.join();
    return 0;
  }

 private:
  // Standard input, polled so that the thread ends when the agent stops; at its
  // end the agent keeps running until a signal.
  void read_local_lines(Session& session) {
    std::string pending;
    unsigned long number = 0;
    char buf[4096];
    while (!stopping_) {
      pollfd p{0, POLLIN, 0};
      // The 100 ms timeout bounds how long an idle reader takes to notice stopping_.
      const int ready = ::poll(&p, 1, 100);
      if (ready < 0 && errno == EINTR) continue;
      if (ready <= 0) continue;
      const ssize_t n = ::read(0, buf, sizeof buf);
      if (n <= 0) return;
      pending.append(buf, static_cast<std::size_t>(n));
      // One read may hold several lines or part of one. After "a\nb", "a" is handled and "b" waits
      // in `pending` for its line end.
      for (auto eol = pending.find('\n'); eol != std::string::npos; eol = pending.find('\n')) {
        std::string line = pending.substr(0, eol);
        pending.erase(0, eol + 1);
        // Blank lines count too, so reported numbers match the input.
        ++number;
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (line.find_first_not_of(" \t") == std::string::npos) continue;
        const std::string problem = handle_local_line(session, line);
        if (!problem.empty())
          session.vehicle.reportInputError("input line " + std::to_string(number) + ": " + problem);
      }
      // No line end is left in `pending` here, so its size is that of one unfinished line, not yet
      // counted, hence number + 1.
      if (pending.size() > (std::size_t{1} << 20)) {
        session.vehicle.reportInputError("input line " + std::to_string(number + 1) + ": longer than 1 MiB");
        pending.clear();
      }
    }
  }

  mqtt_link::VehicleLink link_;
  std::atomic<bool> stopping_{false};
};

// First line of the file, without its line end.
bool first_line(const std::string& path, std::string& out) {
  std::ifstream in(path);
  if (!in) return false;
  std::getline(in, out);
  if (!out.empty() && out.back() == '\r') out.pop_back();
  return true;
}

}  // namespace

std::unique_ptr<Transport> make_mqtt_transport(const Options& options, std::string& problem) {
  mqtt_link::LinkOptions l;
  l.broker = options.broker.uri;
  l.interface_name = options.broker.interface_name;
  l.manufacturer = options.manufacturer;
  l.serial = options.serial;
  l.tls_ca_file = options.broker.tls_ca_file;
  l.state_qos = options.broker.state_qos;
  l.max_inbound_bytes = options.broker.max_inbound_bytes;
  if (const char* user = std::getenv("MISSION_AGENT_USERNAME")) l.username = user;
  if (const char* password = std::getenv("MISSION_AGENT_PASSWORD")) l.password = password;
  // The file is read after the environment, so its first line replaces MISSION_AGENT_PASSWORD,
  // even when that line is empty.
  if (!options.broker.password_file.empty() && !first_line(options.broker.password_file, l.password)) {
    problem = "--password-file: cannot read '" + options.broker.password_file + "'";
    return nullptr;
  }
  // Tested once both password sources are settled. MQTT 3.1.1 does not allow a password without a
  // user name.
  if (l.username.empty() && !l.password.empty()) {
    problem = "a password was given without MISSION_AGENT_USERNAME";
    return nullptr;
  }
  try {
    return std::make_unique<MqttTransport>(std::move(l));
  } catch (const std::exception& e) {
    problem = std::string("--broker: ") + e.what();
    return nullptr;
  }
}

}  // namespace mission_agent
