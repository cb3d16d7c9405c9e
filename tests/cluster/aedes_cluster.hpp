#pragma once
// A clustered broker for the failover tests: Redis under Sentinel (one primary, two
// replicas, three sentinels failing the primary over after 1 s without an answer)
// and N Aedes nodes over it (tests/cluster/aedes-node.js, its packages installed
// and patched by `npm ci`), each on its own free port on 127.0.0.1, started as
// child processes and stopped by their pids: the nodes first, then the sentinels,
// then the Redis servers. A node can be killed and started again on its port; the
// Redis primary can be killed (the sentinels promote a replica, the nodes follow).

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "child_process.hpp"
#include "mosquitto_broker.hpp"
#include "mqtt_test_support.hpp"

namespace cluster_test {

#ifndef CLUSTER_DIR
#define CLUSTER_DIR "tests/cluster"
#endif
#ifndef REDIS_SERVER_PATH
#define REDIS_SERVER_PATH "/usr/bin/redis-server"
#endif
#ifndef REDIS_SENTINEL_PATH
#define REDIS_SENTINEL_PATH "/usr/bin/redis-sentinel"
#endif
#ifndef NODE_PATH
#define NODE_PATH "/usr/bin/node"
#endif

namespace detail {

// One command to a Redis server or sentinel on 127.0.0.1 (RESP, arguments as bulk
// strings); the reply flattened: arrays in order, nil as "". nullopt when the
// server does not answer within a second or replies with an error.
inline std::optional<std::vector<std::string>> redis_command(int port, const std::vector<std::string>& args) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return std::nullopt;
  timeval tv{1, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<uint16_t>(port));
  std::string request = "*" + std::to_string(args.size()) + "\r\n";
  for (const auto& arg : args) request += "$" + std::to_string(arg.size()) + "\r\n" + arg + "\r\n";
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
      ::send(fd, request.data(), request.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(request.size())) {
    ::close(fd);
    return std::nullopt;
  }
  std::string in;
  std::size_t at = 0;
  const auto fill = [&](std::size_t need) {
    char buf[4096];
    while (in.size() < need) {
      const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n <= 0) return false;
      in.append(buf, static_cast<std::size_t>(n));
    }
    return true;
  };
  const auto line = [&](std::string& out) {
    for (;;) {
      const auto end = in.find("\r\n", at);
      if (end != std::string::npos) {
        out = in.substr(at, end - at);
        at = end + 2;
        return true;
      }
      if (!fill(in.size() + 1)) return false;
    }
  };
  std::vector<std::string> out;
  bool ok = true;
  // Values still to read: an array adds its elements.
  for (long pending = 1; ok && pending > 0; --pending) {
    std::string head;
    if (!line(head) || head.empty() || head[0] == '-') {
      ok = false;
      break;
    }
    const long n = std::strtol(head.c_str() + 1, nullptr, 10);
    if (head[0] == '*') {
      pending += n > 0 ? n : 0;
    } else if (head[0] == '$') {
      if (n < 0) {
        out.emplace_back();
        continue;
      }
      ok = fill(at + static_cast<std::size_t>(n) + 2);
      if (ok) out.push_back(in.substr(at, static_cast<std::size_t>(n)));
      at += static_cast<std::size_t>(n) + 2;
    } else {
      out.push_back(head.substr(1));  // +simple or :integer
    }
  }
  ::close(fd);
  if (!ok) return std::nullopt;
  return out;
}

}  // namespace detail

class AedesCluster {
 public:
  static constexpr const char* kName = "mission";  // what the sentinels monitor the primary as

  explicit AedesCluster(int nodes) : dir_("aedes-cluster") {
    for (int i = 0; i < 3; ++i) {
      const int port = mqtt_test::detail::free_port();
      const std::string name = "redis" + std::to_string(i);
      std::filesystem::create_directory(dir_.path(name));  // a replica writes what it loads there
      std::vector<std::string> argv{REDIS_SERVER_PATH, "--bind", "127.0.0.1", "--port", std::to_string(port),
                                    "--save", "", "--appendonly", "no",
                                    // no pause before a full sync: a replica is in sync at once
                                    "--repl-diskless-sync-delay", "0", "--dir", dir_.path(name)};
      if (i > 0) {
        argv.emplace_back("--replicaof");
        argv.emplace_back("127.0.0.1");
        argv.push_back(std::to_string(servers_.front().port));
      }
      servers_.push_back(
          {port, std::make_unique<mqtt_test::ChildProcess>(
                     argv, std::vector<std::string>{}, dir_.path(name + ".out"), dir_.path(name + ".err"))});
      wait_ready(*servers_.back().process, port, name);
    }
    if (!mqtt_test::eventually([&] { return replicas_online(servers_.front().port) == 2; },
                               std::chrono::seconds(10)))
      throw std::runtime_error("the Redis replicas did not sync");
    start_sentinels();
    for (int i = 0; i < nodes; ++i) ports_.push_back(mqtt_test::detail::free_port());
    nodes_.resize(ports_.size());
    for (std::size_t i = 0; i < ports_.size(); ++i) start(i);
  }
  AedesCluster(const AedesCluster&) = delete;
  AedesCluster& operator=(const AedesCluster&) = delete;

  ~AedesCluster() {
    for (auto& n : nodes_) stop_child(n);
    for (auto& s : sentinels_) stop_child(s.process);
    for (auto& s : servers_) stop_child(s.process);
  }

  std::string uri(std::size_t i) const { return "tcp://127.0.0.1:" + std::to_string(ports_.at(i)); }
  int port(std::size_t i) const { return ports_.at(i); }

  // Starts node i on its port; returns once it accepts connections.
  void start(std::size_t i) {
    if (nodes_[i] && nodes_[i]->running()) return;
    const std::string name = "node" + std::to_string(i + 1);
    std::string sentinels;
    for (const auto& s : sentinels_)
      sentinels += (sentinels.empty() ? "127.0.0.1:" : ",127.0.0.1:") + std::to_string(s.port);
    nodes_[i] = std::make_unique<mqtt_test::ChildProcess>(
        std::vector<std::string>{NODE_PATH, std::string(CLUSTER_DIR) + "/aedes-node.js"},
        std::vector<std::string>{"AEDES_PORT=" + std::to_string(ports_[i]), "AEDES_ID=" + name,
                                 "REDIS_SENTINELS=" + sentinels, std::string("REDIS_NAME=") + kName},
        dir_.path(name + ".out"), dir_.path(name + ".err"));
    wait_ready(*nodes_[i], ports_[i], name);
  }

  // SIGKILL to node i's own pid; returns once it is reaped.
  void kill(std::size_t i) { kill_child(*nodes_[i], "node"); }

  std::string log(std::size_t i) const { return nodes_[i] ? nodes_[i]->out() + nodes_[i]->err() : ""; }

  // The port of the Redis server the sentinels name primary (the first that
  // answers), or 0.
  int redis_primary() const {
    for (const auto& s : sentinels_) {
      const auto r = detail::redis_command(s.port, {"SENTINEL", "get-master-addr-by-name", kName});
      if (r && r->size() == 2) return std::atoi((*r)[1].c_str());
    }
    return 0;
  }
  // Whether every sentinel names `port` primary.
  bool sentinels_agree_on(int port) const {
    for (const auto& s : sentinels_) {
      const auto r = detail::redis_command(s.port, {"SENTINEL", "get-master-addr-by-name", kName});
      if (!r || r->size() != 2 || std::atoi((*r)[1].c_str()) != port) return false;
    }
    return true;
  }
  // SIGKILL to the pid of the Redis server the sentinels name primary; returns its
  // port once it is reaped.
  int kill_redis_primary() {
    const int port = redis_primary();
    for (auto& s : servers_) {
      if (s.port != port || !s.process) continue;
      kill_child(*s.process, "redis-server");
      return port;
    }
    throw std::runtime_error("no Redis server is primary");
  }

 private:
  struct Redis {
    int port;
    std::unique_ptr<mqtt_test::ChildProcess> process;
  };

  static int replicas_online(int port) {
    const auto r = detail::redis_command(port, {"INFO", "replication"});
    if (!r || r->empty()) return 0;
    int n = 0;
    for (auto at = r->front().find("state=online"); at != std::string::npos;
         at = r->front().find("state=online", at + 1))
      ++n;
    return n;
  }

  // Each sentinel is told of the replicas and of the other sentinels in its file
  // (what it would learn itself within seconds), so that it can fail over at once.
  void start_sentinels() {
    std::vector<int> ports;
    for (int i = 0; i < 3; ++i) ports.push_back(mqtt_test::detail::free_port());
    const auto id = [](std::size_t i) {
      char text[41];
      std::snprintf(text, sizeof text, "%040zu", i + 1);
      return std::string(text);
    };
    for (std::size_t i = 0; i < 3; ++i) {
      const std::string name = "sentinel" + std::to_string(i + 1);
      const std::string conf = dir_.path(name + ".conf");
      {
        std::ofstream out(conf);
        out << "bind 127.0.0.1\nport " << ports[i] << "\ndir " << dir_.path() << "\nsentinel myid " << id(i)
            << "\nsentinel monitor " << kName << " 127.0.0.1 " << servers_[0].port << " 2\n"
            << "sentinel down-after-milliseconds " << kName << " 1000\n"
            << "sentinel failover-timeout " << kName << " 5000\n"
            << "sentinel parallel-syncs " << kName << " 1\n";
        for (std::size_t r = 1; r < servers_.size(); ++r)
          out << "sentinel known-replica " << kName << " 127.0.0.1 " << servers_[r].port << "\n";
        for (std::size_t j = 0; j < 3; ++j)
          if (j != i)
            out << "sentinel known-sentinel " << kName << " 127.0.0.1 " << ports[j] << " " << id(j) << "\n";
      }
      sentinels_.push_back(
          {ports[i], std::make_unique<mqtt_test::ChildProcess>(
                         std::vector<std::string>{REDIS_SENTINEL_PATH, conf}, std::vector<std::string>{},
                         dir_.path(name + ".out"), dir_.path(name + ".err"))});
    }
    for (auto& s : sentinels_) {
      const bool ready = mqtt_test::eventually(
          [&] {
            const auto r = detail::redis_command(s.port, {"SENTINEL", "master", kName});
            if (!r) return false;
            int known = 0;
            for (std::size_t k = 0; k + 1 < r->size(); k += 2)
              known += ((*r)[k] == "num-slaves" || (*r)[k] == "num-other-sentinels") && (*r)[k + 1] == "2";
            return known == 2;
          },
          std::chrono::seconds(10));
      if (!ready || !s.process->running())
        throw std::runtime_error("a sentinel did not get ready:\n" + s.process->out() + s.process->err());
    }
  }

  static void wait_ready(mqtt_test::ChildProcess& p, int port, const std::string& what) {
    if (!mqtt_test::eventually([&] { return mqtt_test::detail::accepts(port) || !p.running(); },
                               std::chrono::seconds(15)) ||
        !p.running())
      throw std::runtime_error(what + " did not start:\n" + p.out() + p.err());
  }

  static void kill_child(mqtt_test::ChildProcess& p, const std::string& what) {
    p.signal(SIGKILL);
    if (!p.wait(std::chrono::seconds(5))) throw std::runtime_error(what + " did not die");
  }

  static void stop_child(std::unique_ptr<mqtt_test::ChildProcess>& p) {
    if (!p) return;
    p->signal(SIGTERM);
    if (!p->wait(std::chrono::seconds(3))) p->signal(SIGKILL);
    p.reset();
  }

  mqtt_test::ScratchDir dir_;
  std::vector<Redis> servers_;  // [0] the first primary
  std::vector<Redis> sentinels_;
  std::vector<int> ports_;
  std::vector<std::unique_ptr<mqtt_test::ChildProcess>> nodes_;
};

}  // namespace cluster_test
