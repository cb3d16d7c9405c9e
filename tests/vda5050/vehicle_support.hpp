#pragma once
// Helpers for the vehicle tests: orders written from a short path text, a driver
// the test moves by hand, and a sink that records what the vehicle publishes.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "mission_adapters/vda5050/codec.hpp"
#include "mission_adapters/vda5050/driver.hpp"
#include "mission_adapters/vda5050/simulated_driver.hpp"
#include "mission_adapters/vda5050/vehicle.hpp"

namespace vtest {

namespace v = mission_adapters::vda5050;

inline v::Header header() {
  v::Header h;
  h.headerId = 1;
  h.timestamp = "2024-05-01T10:00:00.00Z";
  h.manufacturer = "acme";
  h.serialNumber = "t-1";
  return h;
}

inline v::Action action(const std::string& type, const std::string& id) {
  v::Action a;
  a.actionType = type;
  a.actionId = id;
  return a;
}

// Path text, tokens separated by spaces: "A" a node; "B+pick:p1" a node with an
// action of type pick and id p1 (several '+' allowed), blocking NONE, "pick:p1/S" SOFT,
// "pick:p1/H" HARD, "pick:p1/1" SINGLE (3.0), a further "R" retriable ("pick:p1/HR", "pick:p1/R");
// "-beep:e1" an action on the edge leading to the next node; "|" everything after is
// horizon. Node k gets sequenceId first_seq + 2k, edges are named after their two nodes.
inline v::Order order(const std::string& orderId, std::uint32_t update, const std::string& path,
                      std::uint32_t first_seq = 0) {
  v::Order o;
  o.header = header();
  o.orderId = orderId;
  o.orderUpdateId = update;
  std::istringstream in(path);
  std::string token;
  bool released = true;
  std::vector<v::Action> edge_actions;
  while (in >> token) {
    if (token == "|") {
      released = false;
      continue;
    }
    const auto split = [](const std::string& t) {
      const auto colon = t.find(':');
      const auto slash = t.find('/');
      v::Action a =
          action(t.substr(0, colon),
                 t.substr(colon + 1, slash == std::string::npos ? std::string::npos : slash - colon - 1));
      if (slash != std::string::npos) {
        const std::string flags = t.substr(slash + 1);
        if (flags.find('H') != std::string::npos) a.blockingType = v::BlockingType::HARD;
        if (flags.find('S') != std::string::npos) a.blockingType = v::BlockingType::SOFT;
        if (flags.find('1') != std::string::npos) a.blockingType = v::BlockingType::SINGLE;
        if (flags.find('R') != std::string::npos) a.retriable = true;
      }
      return a;
    };
    if (token[0] == '-') {
      edge_actions.push_back(split(token.substr(1)));
      continue;
    }
    std::istringstream parts(token);
    std::string part;
    std::getline(parts, part, '+');
    v::Node n;
    n.nodeId = part;
    n.sequenceId = first_seq + static_cast<std::uint32_t>(2 * o.nodes.size());
    n.released = released;
    while (std::getline(parts, part, '+')) n.actions.push_back(split(part));
    if (!o.nodes.empty()) {
      v::Edge e;
      e.startNodeId = o.nodes.back().nodeId;
      e.endNodeId = n.nodeId;
      e.edgeId = e.startNodeId + e.endNodeId;
      e.sequenceId = n.sequenceId - 1;
      e.released = released;
      e.actions = std::move(edge_actions);
      edge_actions.clear();
      o.edges.push_back(std::move(e));
    }
    o.nodes.push_back(std::move(n));
  }
  return o;
}

inline std::string instant(const std::vector<v::Action>& actions) {
  v::InstantActions m;
  m.header = header();
  m.actions = actions;
  return v::write(m);
}

// "B C D*": the node states' ids, '*' marking horizon nodes.
inline std::string node_states(const v::State& s) {
  std::string out;
  for (const auto& n : s.nodeStates) out += (out.empty() ? "" : " ") + n.nodeId + (n.released ? "" : "*");
  return out;
}

// The action listed with this id: the order's first, then (3.0) the instant actions'.
inline const v::ActionState* action_state(const v::State& s, const std::string& id) {
  for (const auto* list : {&s.actionStates, &s.instantActionStates})
    for (const auto& a : *list)
      if (a.actionId == id) return &a;
  return nullptr;
}

// Polls `pred` until it holds or 3 s pass.
inline bool eventually(const std::function<bool()>& pred) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(3);
  while (!pred()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

// A driver that only records commands; the test reports through the vehicle. Like a
// real robot it confirms a pause or stop of a drive it was given (standing) from
// within the command, unless told not to.
class ManualDriver : public v::Driver {
  // log_mutex guards log, segments, started and reports.
 public:
  ManualDriver() = default;
  explicit ManualDriver(v::DriverCapabilities c) : caps(std::move(c)) {}
  ManualDriver(const ManualDriver&) = delete;
  ManualDriver& operator=(const ManualDriver&) = delete;

  v::DriverCapabilities capabilities() const override { return caps; }
  void attach(v::DriverReports* r) override {
    std::lock_guard<std::mutex> lock(log_mutex);
    reports = r;
  }
  void drive(const v::DriveSegment& s) override {
    std::string nodes;
    for (const auto& n : s.nodes) nodes += (nodes.empty() ? "" : "-") + n.nodeId;
    std::lock_guard<std::mutex> lock(log_mutex);
    log.push_back("drive " + nodes);
    segments.push_back(s);
  }
  void pause() override { record("pause", true); }
  void resume() override { record("resume", false); }
  void stop() override { record("stop", true); }
  void startAction(std::uint64_t run, const v::SegmentAction& a) override {
    std::lock_guard<std::mutex> lock(log_mutex);
    log.push_back("start " + a.action.actionId);
    started.emplace_back(run, a.action.actionId);
  }
  void stopAction(std::uint64_t, const std::string& id) override {
    std::lock_guard<std::mutex> lock(log_mutex);
    log.push_back("stopAction " + id);
  }

  std::vector<std::string> commands() const {
    std::lock_guard<std::mutex> lock(log_mutex);
    return log;
  }
  // The driver commands except action starts and stops.
  std::vector<std::string> motions() const {
    std::vector<std::string> out;
    for (const std::string& c : commands())
      if (c.rfind("start ", 0) != 0 && c.rfind("stopAction ", 0) != 0) out.push_back(c);
    return out;
  }
  std::vector<v::DriveSegment> drives() const {
    std::lock_guard<std::mutex> lock(log_mutex);
    return segments;
  }
  std::vector<std::pair<std::uint64_t, std::string>> started_actions() const {
    std::lock_guard<std::mutex> lock(log_mutex);
    return started;
  }

  v::DriverCapabilities caps = v::SimulatedDriver::default_capabilities();
  bool confirm_stops = true;

 private:
  void record(const char* what, bool stand) {
    v::DriverReports* r = nullptr;
    std::uint64_t run = 0;
    {
      std::lock_guard<std::mutex> lock(log_mutex);
      log.emplace_back(what);
      if (stand && confirm_stops && !segments.empty()) {
        r = reports;
        run = segments.back().run;
      }
    }
    if (r != nullptr) r->standing(run);
  }
  mutable std::mutex log_mutex;
  std::vector<std::string> log;
  std::vector<v::DriveSegment> segments;
  std::vector<std::pair<std::uint64_t, std::string>> started;
  v::DriverReports* reports = nullptr;
};

// Records every published message with its topic.
class Recorder {
  // sent_mutex guards sent.
 public:
  v::PublishFn sink() {
    return [this](v::Topic t, std::string payload) {
      std::lock_guard<std::mutex> lock(sent_mutex);
      sent.emplace_back(t, std::move(payload));
    };
  }
  std::size_t count(v::Topic t) const {
    std::lock_guard<std::mutex> lock(sent_mutex);
    std::size_t n = 0;
    for (const auto& m : sent) n += m.first == t ? 1 : 0;
    return n;
  }
  std::vector<std::pair<v::Topic, std::string>> all() const {
    std::lock_guard<std::mutex> lock(sent_mutex);
    return sent;
  }

 private:
  mutable std::mutex sent_mutex;
  std::vector<std::pair<v::Topic, std::string>> sent;
};

}  // namespace vtest
