// mission-agent's --stdio transport: each line on standard input is one message
// {"topic": "order" | "instantActions" | "local", "payload": {...}}; each message the
// vehicle publishes is one line {"topic": ..., "payload": {...}} on standard output,
// written whole and flushed. A line that is not such a message is reported in the
// state's errors and changes nothing else.

#include <chrono>
#include <cstdio>
#include <iostream>
#include <mutex>
#include <string>

#include <nlohmann/json.hpp>

#include "agent_transport.hpp"
#include "mission_adapters/detail/json_syntax.hpp"

namespace mission_agent {
namespace {

using mission_adapters::vda5050::PublishFn;
using mission_adapters::vda5050::Topic;

class StdioTransport : public Transport {
  // out_mutex guards writes to standard output and write_failed.
 public:
  PublishFn sink() override {
    return [this](Topic topic, std::string payload) {
      std::string line;
      line.reserve(payload.size() + 32);
      line.append("{\"topic\":\"")
          .append(mission_adapters::vda5050::topic_name(topic))
          .append("\",\"payload\":");
      line.append(payload).append("}\n");
      std::lock_guard<std::mutex> lock(out_mutex);
      if (std::fwrite(line.data(), 1, line.size(), stdout) != line.size() || std::fflush(stdout) != 0)
        write_failed = true;
    };
  }

  int run(Session& session) override {
    auto& vehicle = session.vehicle;
    vehicle.start();
    vehicle.connected();
    std::string line;
    unsigned long number = 0;
    while (std::getline(std::cin, line)) {
      ++number;
      if (!line.empty() && line.back() == '\r') line.pop_back();
      if (line.find_first_not_of(" \t") == std::string::npos) continue;
      const std::string problem = handle(session, line);
      if (!problem.empty()) vehicle.reportInputError("input line " + std::to_string(number) + ": " + problem);
    }
    if (!session.options.exit_on_eof) {
      while (!vehicle.waitBaseDone(std::chrono::hours(1))) {
      }
    }
    vehicle.stop();
    vehicle.disconnecting();
    std::lock_guard<std::mutex> lock(out_mutex);
    if (write_failed) {
      std::cerr << "mission-agent: cannot write the output to standard output\n";
      return 1;
    }
    return 0;
  }

 private:
  // "" when the line was taken, else what is wrong with it.
  static std::string handle(Session& session, const std::string& line) {
    using nlohmann::json;
    const json message = json::parse(line, nullptr, false);
    if (message.is_discarded()) {
      const auto at = mission_adapters::detail::locate_syntax_error(line);
      return "malformed JSON at column " + std::to_string(at.position.column) + ": " + at.reason;
    }
    if (!message.is_object()) return "expected an object {\"topic\": ..., \"payload\": {...}}";
    const auto topic = message.find("topic");
    if (topic == message.end() || !topic->is_string()) return "expected a string member \"topic\"";
    const auto payload = message.find("payload");
    if (payload == message.end()) return "expected a member \"payload\"";
    const std::string name = topic->get<std::string>();
    if (name == "local") {
      const auto command = payload->is_object() ? payload->find("command") : payload->end();
      if (!payload->is_object() || command == payload->end() || !command->is_string())
        return "a local input needs a string \"command\" in its payload";
      if (!apply_local_command(session, command->get<std::string>()))
        return "unknown local command '" + command->get<std::string>() + "'";
      return "";
    }
    if (name != "order" && name != "instantActions")
      return "topic '" + name + "' is not an input (order, instantActions or local)";
    session.vehicle.receive(name == "order" ? Topic::order : Topic::instantActions,
                            payload->dump(-1, ' ', false, json::error_handler_t::replace));
    return "";
  }

  std::mutex out_mutex;
  bool write_failed = false;
};

}  // namespace

std::unique_ptr<Transport> make_stdio_transport() { return std::make_unique<StdioTransport>(); }

}  // namespace mission_agent
