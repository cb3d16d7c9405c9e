// The agent's --stdio transport: each line on standard input is one message
// {"topic": "order" | "instantActions" | "local", "payload": {...}}; each message the
// vehicle publishes is one line {"topic": ..., "payload": {...}} on standard output,
// written whole. A line that is not such a message, or is longer than
// --max-inbound-bytes, is reported in the state's errors and changes nothing else.
//
// Input and output are independent: the main thread blocks in poll(2) on standard
// input (no stdio streams, so no tie and no shared lock with the output), and the
// output goes through a bounded queue written by its own thread (agent/stdio.hpp).
// Threads: the main thread, the output writer and the vehicle's own.

#include <poll.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <iostream>
#include <string>
#include <vector>

#include "mission_adapters/agent/log.hpp"
#include "mission_adapters/agent/stdio.hpp"
#include "mission_adapters/agent/transport.hpp"

namespace mission_adapters::agent {
namespace {

using mission_adapters::vda5050::PublishFn;
using mission_adapters::vda5050::Topic;

// Output waiting beyond this is coalesced (older states and factsheets dropped).
constexpr std::size_t kMaxQueuedOutput = std::size_t{256} << 10;

class StdioTransport : public Transport {
 public:
  StdioTransport() : output_(STDOUT_FILENO, kMaxQueuedOutput) {
    if (::pipe(shutdown_pipe_) != 0) shutdown_pipe_[0] = shutdown_pipe_[1] = -1;
  }
  ~StdioTransport() override {
    for (const int fd : shutdown_pipe_)
      if (fd >= 0) ::close(fd);
  }
  StdioTransport(const StdioTransport&) = delete;
  StdioTransport& operator=(const StdioTransport&) = delete;

  PublishFn sink() override {
    return [this](Topic topic, std::string payload) {
      std::string line;
      line.reserve(payload.size() + 32);
      line.append("{\"topic\":\"")
          .append(mission_adapters::vda5050::topic_name(topic))
          .append("\",\"payload\":");
      line.append(payload).append("}\n");
      output_.push(topic, std::move(line));
    };
  }

  int run(Session& session) override {
    auto& vehicle = session.vehicle;
    // A shutdown instant action ends the session once its OFFLINE is queued.
    vehicle.setDisconnectHandler([this] {
      shut_down_ = true;
      const char byte = 1;
      (void)!::write(shutdown_pipe_[1], &byte, 1);
    });
    vehicle.start();
    logger().info("vehicle " + session.options.manufacturer + "/" + session.options.serial +
                  " on standard input and output");
    vehicle.connected();
    const std::size_t limit = session.options.broker.max_inbound_bytes;
    stdio::LineSplitter lines(
        limit,
        [&](unsigned long number, std::string_view line) {
          const std::string problem = stdio::handle_line(session, line);
          if (!problem.empty())
            vehicle.reportInputError("input line " + std::to_string(number) + ": " + problem);
        },
        [&](unsigned long number) {
          vehicle.reportInputError("input line " + std::to_string(number) + ": longer than " +
                                   std::to_string(limit) + " bytes (--max-inbound-bytes)");
        });
    std::vector<char> buffer(std::size_t{64} << 10);
    while (!shut_down_) {
      std::array<pollfd, 2> p = {{{STDIN_FILENO, POLLIN, 0}, {shutdown_pipe_[0], POLLIN, 0}}};
      const int ready = ::poll(p.data(), p.size(), -1);
      if (ready < 0 && errno == EINTR) continue;
      if (ready < 0 || (p[1].revents & POLLIN) != 0) break;
      if ((p[0].revents & (POLLIN | POLLHUP | POLLERR)) == 0) continue;
      const ssize_t n = ::read(STDIN_FILENO, buffer.data(), buffer.size());
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      lines.feed(std::string_view(buffer.data(), static_cast<std::size_t>(n)));
    }
    lines.finish();
    if (shut_down_) {
      logger().info("shutdown: stopping");
    } else if (!session.options.exit_on_eof) {
      logger().info("end of input; finishing the base");
      while (!vehicle.waitBaseDone(std::chrono::hours(1))) {
      }
    } else {
      logger().info("end of input; stopping (--exit-on-eof)");
    }
    vehicle.stop();
    vehicle.disconnecting();
    if (!output_.finish()) {
      logger().error("cannot write the output to standard output; exit 1");
      return 1;
    }
    logger().info("exit 0");
    return 0;
  }

 private:
  stdio::OutputQueue output_;
  int shutdown_pipe_[2] = {-1, -1};
  std::atomic<bool> shut_down_{false};  // a shutdown instant action asked to disconnect
};

}  // namespace

std::unique_ptr<Transport> detail::make_stdio_transport() { return std::make_unique<StdioTransport>(); }

}  // namespace mission_adapters::agent
