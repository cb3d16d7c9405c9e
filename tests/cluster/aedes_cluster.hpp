#pragma once
// A clustered broker for the failover tests: one redis-server and N Aedes nodes
// over it (tests/cluster/node_modules, installed by `npm ci`), each on its own
// free port on 127.0.0.1, started as child processes and stopped by their pids:
// the nodes first, Redis last (killing Redis stops every node). A node can be
// killed and started again on its port.

#include <signal.h>

#include <chrono>
#include <memory>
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
#ifndef NODE_PATH
#define NODE_PATH "/usr/bin/node"
#endif

class AedesCluster {
 public:
  explicit AedesCluster(int nodes) : dir_("aedes-cluster") {
    redis_port_ = mqtt_test::detail::free_port();
    redis_ = std::make_unique<mqtt_test::ChildProcess>(
        std::vector<std::string>{REDIS_SERVER_PATH, "--bind", "127.0.0.1", "--port",
                                 std::to_string(redis_port_), "--save", "", "--appendonly", "no", "--dir",
                                 dir_.path()},
        std::vector<std::string>{}, dir_.path("redis.out"), dir_.path("redis.err"));
    wait_ready(*redis_, redis_port_, "redis-server");
    for (int i = 0; i < nodes; ++i) ports_.push_back(mqtt_test::detail::free_port());
    nodes_.resize(ports_.size());
    for (std::size_t i = 0; i < ports_.size(); ++i) start(i);
  }
  AedesCluster(const AedesCluster&) = delete;
  AedesCluster& operator=(const AedesCluster&) = delete;

  ~AedesCluster() {
    for (auto& n : nodes_) stop_child(n);
    stop_child(redis_);
  }

  std::string uri(std::size_t i) const { return "tcp://127.0.0.1:" + std::to_string(ports_.at(i)); }
  int port(std::size_t i) const { return ports_.at(i); }

  // Starts node i on its port; returns once it accepts connections.
  void start(std::size_t i) {
    if (nodes_[i] && nodes_[i]->running()) return;
    const std::string name = "node" + std::to_string(i + 1);
    nodes_[i] = std::make_unique<mqtt_test::ChildProcess>(
        std::vector<std::string>{NODE_PATH, std::string(CLUSTER_DIR) + "/node_modules/.bin/aedes", "--config",
                                 std::string(CLUSTER_DIR) + "/aedes-node.config.js"},
        std::vector<std::string>{"AEDES_PORT=" + std::to_string(ports_[i]), "AEDES_ID=" + name,
                                 "REDIS_PORT=" + std::to_string(redis_port_)},
        dir_.path(name + ".out"), dir_.path(name + ".err"));
    wait_ready(*nodes_[i], ports_[i], name);
  }

  // SIGKILL to node i's own pid; returns once it is reaped.
  void kill(std::size_t i) {
    nodes_[i]->signal(SIGKILL);
    if (!nodes_[i]->wait(std::chrono::seconds(5))) throw std::runtime_error("node did not die");
  }

  std::string log(std::size_t i) const { return nodes_[i] ? nodes_[i]->out() + nodes_[i]->err() : ""; }

 private:
  static void wait_ready(mqtt_test::ChildProcess& p, int port, const std::string& what) {
    if (!mqtt_test::eventually([&] { return mqtt_test::detail::accepts(port) || !p.running(); },
                               std::chrono::seconds(15)) ||
        !p.running())
      throw std::runtime_error(what + " did not start:\n" + p.out() + p.err());
  }

  static void stop_child(std::unique_ptr<mqtt_test::ChildProcess>& p) {
    if (!p) return;
    p->signal(SIGTERM);
    if (!p->wait(std::chrono::seconds(3))) p->signal(SIGKILL);
    p.reset();
  }

  mqtt_test::ScratchDir dir_;
  int redis_port_ = 0;
  std::unique_ptr<mqtt_test::ChildProcess> redis_;
  std::vector<int> ports_;
  std::vector<std::unique_ptr<mqtt_test::ChildProcess>> nodes_;
};

}  // namespace cluster_test
