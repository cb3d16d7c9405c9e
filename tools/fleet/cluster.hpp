#pragma once
// mission-fleet's clustered broker: Aedes nodes over Redis, started and stopped by the
// project's script.

#include <sys/wait.h>

#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "child_process.hpp"
#include "fleet/options.hpp"
#include "mqtt_test_support.hpp"

namespace fleet {

// Aedes nodes over one Redis, started and stopped by the project's script
// (`SCRIPT N DIR` prints one address per node once all accept connections, writes
// their pids to DIR/nodes and Redis's to DIR/redis.pid; `SCRIPT stop DIR` stops each
// by its pid). Throws std::runtime_error with the script's output when it fails.
class Cluster {
 public:
  Cluster(const std::string& script, std::size_t nodes) : script_(script), dir_("mission-fleet-cluster") {
    mqtt_test::ChildProcess start({"/bin/bash", script_, std::to_string(nodes), dir_.path("cluster")}, {},
                                  dir_.path("start.out"), dir_.path("start.err"));
    start.close_stdin();
    const auto status = start.wait(120s);
    if (!status || !WIFEXITED(*status) || WEXITSTATUS(*status) != 0)
      throw std::runtime_error("the cluster did not start: " + start.err());
    std::istringstream out(start.out());
    for (std::string line; std::getline(out, line);)
      if (line.rfind("tcp://", 0) == 0) uris_.push_back(line);
    std::ifstream list(dir_.path("cluster/nodes"));
    long port = 0, pid = 0;
    while (list >> port >> pid) pids_.push_back(static_cast<pid_t>(pid));
    std::ifstream redis(dir_.path("cluster/redis.pid"));
    if (redis >> pid) pids_.push_back(static_cast<pid_t>(pid));
    if (uris_.size() != nodes)
      throw std::runtime_error("the cluster script named " + std::to_string(uris_.size()) + " nodes");
  }
  Cluster(const Cluster&) = delete;
  Cluster& operator=(const Cluster&) = delete;
  ~Cluster() {
    mqtt_test::ChildProcess stop({"/bin/bash", script_, "stop", dir_.path("cluster")}, {},
                                 dir_.path("stop.out"), dir_.path("stop.err"));
    stop.close_stdin();
    stop.wait(60s);
  }

  const std::vector<std::string>& uris() const { return uris_; }
  // The nodes' and Redis's.
  const std::vector<pid_t>& pids() const { return pids_; }

 private:
  std::string script_;
  mqtt_test::ScratchDir dir_;
  std::vector<std::string> uris_;
  std::vector<pid_t> pids_;
};
}  // namespace fleet
