#pragma once
// mission-fleet's master control: orders, order updates and instant actions for every
// vehicle, in the vehicle's version, and the checks on every state it gets back.

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "fleet/options.hpp"
#include "fleet_floor.hpp"
#include "mission_adapters/vda5050/codec.hpp"
#include "mission_adapters/vda5050/transport.hpp"

namespace fleet {

inline std::string node_id(std::size_t position) { return "P" + std::to_string(position); }

// Nodes P(4k) .. P(4k+4) of order k; the first three released, or, for the update,
// the stitching node P(4k+2) and the two after it, all released.
inline v::Order make_order(const std::string& serial, std::size_t k, bool update, std::uint32_t header_id,
                           v::ProtocolVersion protocol) {
  v::Order o;
  o.header.headerId = header_id;
  o.header.timestamp = v::iso8601_utc_now(protocol);
  o.header.version = v::version_string(protocol);
  o.header.manufacturer = kManufacturer;
  o.header.serialNumber = serial;
  o.orderId = serial + "-order-" + std::to_string(k);
  o.orderUpdateId = update ? 1 : 0;
  const std::size_t base = 4 * k;
  const std::size_t first = update ? 2 : 0;
  for (std::size_t j = first; j <= 4; ++j) {
    v::Node n;
    n.nodeId = node_id(base + j);
    n.sequenceId = static_cast<std::uint32_t>(2 * j);
    n.released = update || j <= 2;
    v::NodePosition pos;
    pos.x = static_cast<double>(base + j);
    pos.y = 0.0;
    pos.mapId = kMapId;
    n.nodePosition = pos;
    o.nodes.push_back(std::move(n));
    if (j < 4) {
      v::Edge e;
      e.edgeId = "E" + std::to_string(base + j);
      e.sequenceId = static_cast<std::uint32_t>(2 * j + 1);
      e.released = update || j < 2;
      e.startNodeId = node_id(base + j);
      e.endNodeId = node_id(base + j + 1);
      o.edges.push_back(std::move(e));
    }
  }
  return o;
}

inline v::InstantActions make_state_request(const std::string& serial, std::size_t k, std::uint32_t header_id,
                                            v::ProtocolVersion protocol) {
  v::InstantActions m;
  m.header.headerId = header_id;
  m.header.timestamp = v::iso8601_utc_now(protocol);
  m.header.version = v::version_string(protocol);
  m.header.manufacturer = kManufacturer;
  m.header.serialNumber = serial;
  v::Action a;
  a.actionType = "stateRequest";
  a.actionId = serial + "-request-" + std::to_string(k);
  a.blockingType = v::BlockingType::NONE;
  m.actions.push_back(std::move(a));
  return m;
}

struct Outgoing {
  std::string topic;
  std::string payload;
};

struct Track {
  enum class Phase { waiting, order_sent, update_sent, driving, done };
  std::string serial;
  v::ProtocolVersion protocol = v::ProtocolVersion::V2_0;
  Phase phase = Phase::waiting;
  std::size_t k = 0;  // current order
  Clock::time_point sent_at;
  Clock::time_point accepted_at;
  bool awaiting_drive = false;  // accepted, no state with driving: true yet
  std::optional<std::size_t> last_pos;
  bool request_finished = false;
  std::uint32_t last_header = 0;
  bool seen_state = false;
  std::uint32_t order_header = 0;
  std::uint32_t actions_header = 0;
  std::size_t states = 0;
};

// What the master control counted, per shard and merged for the report.
struct Tally {
  std::vector<double> accept_ms;
  std::vector<double> update_ms;
  std::vector<double> drive_ms;  // accepted state to the first state with driving: true
  std::map<std::string, std::size_t> failures;
  std::vector<std::string> examples;
  std::size_t states_received = 0;
  std::size_t orders_done = 0;
  std::size_t sent = 0;

  void merge(const Tally& o) {
    accept_ms.insert(accept_ms.end(), o.accept_ms.begin(), o.accept_ms.end());
    update_ms.insert(update_ms.end(), o.update_ms.begin(), o.update_ms.end());
    drive_ms.insert(drive_ms.end(), o.drive_ms.begin(), o.drive_ms.end());
    for (const auto& f : o.failures) failures[f.first] += f.second;
    for (const auto& e : o.examples)
      if (examples.size() < 10) examples.push_back(e);
    states_received += o.states_received;
    orders_done += o.orders_done;
    sent += o.sent;
  }
};

// The vehicles one master client serves: their tracks and what was counted.
// Thread-safe; its network thread and the pacing thread call in.
// shard_mutex_ guards tracks_, tally_.
class Shard {
 public:
  Shard(std::size_t orders, std::vector<std::pair<std::string, v::ProtocolVersion>> vehicles)
      : orders_(orders) {
    for (auto& [serial, protocol] : vehicles) {
      Track t;
      t.serial = std::move(serial);
      t.protocol = protocol;
      tracks_.push_back(std::move(t));
    }
  }
  Shard(const Shard&) = delete;
  Shard& operator=(const Shard&) = delete;

  // Not thread-safe: once, before the first kick.
  void set_client(fleet::MosqClient* c) { client_ = c; }

  // The first order of local vehicle i. Does not block on the network.
  void kick(std::size_t i) {
    std::vector<Outgoing> out;
    {
      std::lock_guard<std::mutex> lock(shard_mutex_);
      send_order_locked(tracks_[i], false, out);
    }
    send(out);
  }

  // The client's network thread: a state of local vehicle i.
  void on_state(std::size_t i, const std::string& payload) {
    std::vector<Outgoing> out;
    {
      std::lock_guard<std::mutex> lock(shard_mutex_);
      ++tally_.states_received;
      check_locked(tracks_[i], payload, out);
    }
    send(out);
  }

  void fail(const std::string& what) {
    std::lock_guard<std::mutex> lock(shard_mutex_);
    fail_locked(what);
  }

  std::size_t done() const {
    std::lock_guard<std::mutex> lock(shard_mutex_);
    return tally_.orders_done;
  }
  Tally tally() const {
    std::lock_guard<std::mutex> lock(shard_mutex_);
    return tally_;
  }

 private:
  void send(std::vector<Outgoing>& out) {
    for (auto& m : out) {
      if (!client_->publish(m.topic, m.payload, 1)) fail("master control could not publish on " + m.topic);
    }
  }

  static std::string path(const Track& t, v::Topic topic) {
    return v::topic_path(kInterface, kManufacturer, t.serial, topic, t.protocol);
  }

  void fail_locked(const std::string& what) {
    const std::string kind = what.substr(0, what.find(':'));
    if (tally_.failures[kind]++ == 0 || tally_.examples.size() < 10) tally_.examples.push_back(what);
  }

  void send_order_locked(Track& t, bool update, std::vector<Outgoing>& out) {
    out.push_back({path(t, v::Topic::order),
                   v::write(make_order(t.serial, t.k, update, t.order_header++, t.protocol), t.protocol)});
    t.phase = update ? Track::Phase::update_sent : Track::Phase::order_sent;
    t.sent_at = Clock::now();
    ++tally_.sent;
  }

  void check_locked(Track& t, const std::string& payload, std::vector<Outgoing>& out) {
    const auto now = Clock::now();
    v::State s;
    try {
      s = v::read_state(payload, t.protocol);
    } catch (const std::exception& e) {
      fail_locked("unreadable state: " + t.serial + ": " + e.what());
      return;
    }
    ++t.states;
    const std::string who = t.serial + " (order " + std::to_string(t.k) + ")";
    if (s.header.serialNumber != t.serial || s.header.manufacturer != kManufacturer) {
      fail_locked("wrong header: " + who + " says " + s.header.manufacturer + "/" + s.header.serialNumber);
    }
    if (t.seen_state && s.header.headerId <= t.last_header) {
      fail_locked("headerId not increasing: " + who + " " + std::to_string(s.header.headerId) + " after " +
                  std::to_string(t.last_header));
    }
    t.seen_state = true;
    t.last_header = s.header.headerId;
    if (!s.errors.empty()) {
      fail_locked("error in state: " + who + ": " + s.errors.front().errorType + " " +
                  s.errors.front().errorDescription.value_or(""));
    }
    if (t.phase == Track::Phase::waiting || t.phase == Track::Phase::done) return;

    const std::string current = t.serial + "-order-" + std::to_string(t.k);
    const bool is_current = s.orderId == current;
    if (!is_current) {
      // Until the order is accepted the state may still name the previous one.
      const std::string previous = t.k == 0 ? "" : t.serial + "-order-" + std::to_string(t.k - 1);
      if (t.phase != Track::Phase::order_sent || s.orderId != previous) {
        fail_locked("wrong orderId: " + who + " state has '" + s.orderId + "'");
      }
      return;
    }
    const std::size_t base = 4 * t.k;
    // Nodes passed in order: lastNodeId moves forward one node at a time. A new
    // vehicle has no last node until it passes the first one; at the first node of
    // a later order the previous order's sequence id may still stand.
    std::optional<std::size_t> pos;
    if (!s.lastNodeId.empty() && s.lastNodeId[0] == 'P')
      pos = std::strtoul(s.lastNodeId.c_str() + 1, nullptr, 10);
    if (!pos && !(s.lastNodeId.empty() && t.k == 0 && !t.last_pos)) {
      fail_locked("lastNodeId outside the order: " + who + " '" + s.lastNodeId + "'");
      return;
    }
    if (pos && (*pos < base || *pos > base + 4)) {
      fail_locked("lastNodeId outside the order: " + who + " '" + s.lastNodeId + "'");
      return;
    }
    if (pos) {
      const bool seq_ok =
          s.lastNodeSequenceId == 2 * (*pos - base) || (*pos == base && t.k > 0 && s.lastNodeSequenceId == 8);
      if (!seq_ok) {
        fail_locked("lastNodeSequenceId: " + who + " " + std::to_string(s.lastNodeSequenceId) + " at " +
                    s.lastNodeId);
      }
      if (t.last_pos && (*pos < *t.last_pos || *pos > *t.last_pos + 1)) {
        fail_locked("node skipped or repeated: " + who + " " + node_id(*t.last_pos) + " then " +
                    s.lastNodeId);
      }
      t.last_pos = pos;
    }

    const double ms = std::chrono::duration<double, std::milli>(now - t.sent_at).count();
    if (t.phase == Track::Phase::order_sent) {
      if (s.orderUpdateId != 0) fail_locked("orderUpdateId: " + who + " " + std::to_string(s.orderUpdateId));
      tally_.accept_ms.push_back(ms);
      t.accepted_at = now;
      t.awaiting_drive = !s.driving;
      if (s.driving) tally_.drive_ms.push_back(0.0);
      t.request_finished = false;
      send_order_locked(t, true, out);
      return;
    }
    if (t.awaiting_drive && s.driving) {
      tally_.drive_ms.push_back(std::chrono::duration<double, std::milli>(now - t.accepted_at).count());
      t.awaiting_drive = false;
    }
    if (t.phase == Track::Phase::update_sent) {
      if (s.orderUpdateId == 0) return;  // states before the update was applied
      if (s.orderUpdateId != 1) fail_locked("orderUpdateId: " + who + " " + std::to_string(s.orderUpdateId));
      tally_.update_ms.push_back(ms);
      t.phase = Track::Phase::driving;
      out.push_back(
          {path(t, v::Topic::instantActions),
           v::write(make_state_request(t.serial, t.k, t.actions_header++, t.protocol), t.protocol)});
      ++tally_.sent;
    } else if (s.orderUpdateId != 1) {
      fail_locked("orderUpdateId: " + who + " " + std::to_string(s.orderUpdateId) + " after the update");
    }
    const std::string request = t.serial + "-request-" + std::to_string(t.k);
    // 3.0 keeps instant actions apart (instantActionStates), 2.x among actionStates.
    for (const auto* list : {&s.actionStates, &s.instantActionStates}) {
      for (const auto& a : *list) {
        if (a.actionId != request) continue;
        if (a.actionStatus == v::ActionStatus::FAILED) fail_locked("instant action failed: " + who);
        if (a.actionStatus == v::ActionStatus::FINISHED) t.request_finished = true;
      }
    }
    if (pos && *pos == base + 4 && s.nodeStates.empty() && s.edgeStates.empty() && !s.driving &&
        t.request_finished) {
      if (t.awaiting_drive) fail_locked("order done without a state that shows it driving: " + who);
      t.awaiting_drive = false;
      ++tally_.orders_done;
      ++t.k;
      t.last_pos.reset();
      if (t.k == orders_) {
        t.phase = Track::Phase::done;
      } else {
        send_order_locked(t, false, out);
      }
    }
  }

  const std::size_t orders_;
  fleet::MosqClient* client_ = nullptr;

  mutable std::mutex shard_mutex_;
  std::vector<Track> tracks_;
  Tally tally_;
};

// The master control: vehicle i is served by shard i % M, each shard by its own
// libmosquitto client (own connection, own network thread) subscribed to the
// states of its vehicles only, so a vehicle's states arrive in order on one thread.
// states_mutex_ guards states_.
class Master {
 public:
  // Client j connects to client_uris[j] and serves vehicles i with client_of(i) == j.
  // Throws std::runtime_error when a client cannot connect or subscribe.
  // Vehicle i has serials[i] and speaks protocols[i].
  Master(const std::vector<std::string>& serials, const std::vector<v::ProtocolVersion>& protocols,
         const std::vector<std::string>& client_uris,
         const std::function<std::size_t(std::size_t)>& client_of, std::size_t orders, int state_qos,
         const std::string& states_path) {
    const std::size_t m = client_uris.size();
    std::vector<std::vector<std::pair<std::string, v::ProtocolVersion>>> split(m);
    for (std::size_t i = 0; i < serials.size(); ++i) {
      const std::size_t j = client_of(i);
      index_[serials[i]] = {j, split[j].size()};
      local_[i] = {j, split[j].size()};
      split[j].emplace_back(serials[i], protocols[i]);
    }
    if (!states_path.empty()) states_.open(states_path, std::ios::app);
    write_states_ = states_.is_open();
    for (std::size_t j = 0; j < m; ++j) shards_.push_back(std::make_unique<Shard>(orders, split[j]));
    for (std::size_t j = 0; j < m; ++j) {
      clients_.push_back(std::make_unique<fleet::MosqClient>(
          client_uris[j], "master-control-" + std::to_string(j),
          [this](const std::string& topic, const char* payload, std::size_t size) {
            on_message(topic, std::string(payload, size));
          }));
      shards_[j]->set_client(clients_.back().get());
      std::vector<std::string> filters;
      for (const auto& [serial, protocol] : split[j])
        filters.push_back(v::topic_path(kInterface, kManufacturer, serial, v::Topic::state, protocol));
      clients_.back()->subscribe(filters, state_qos);
    }
  }
  Master(const Master&) = delete;
  Master& operator=(const Master&) = delete;
  // The clients (and their threads) go before the shards they call.
  ~Master() { clients_.clear(); }

  // The first order of vehicle i (global index). Thread-safe.
  void kick(std::size_t i) {
    const auto& [j, local] = local_.at(i);
    shards_[j]->kick(local);
  }

  std::size_t done() const {
    std::size_t sum = 0;
    for (const auto& s : shards_) sum += s->done();
    return sum;
  }
  Tally tally() const {
    Tally all;
    for (const auto& s : shards_) all.merge(s->tally());
    std::uint64_t drops = 0;
    for (const auto& c : clients_) drops += c->drops();
    if (drops > 0) all.failures["master control lost its link"] += drops;
    return all;
  }

 private:
  // A client's network thread: uagv/v2|v3/<manufacturer>/<serial>/state.
  void on_message(const std::string& topic, std::string payload) {
    const auto last = topic.rfind('/');
    const auto before =
        last == std::string::npos || last == 0 ? std::string::npos : topic.rfind('/', last - 1);
    if (before == std::string::npos || topic.compare(last + 1, std::string::npos, "state") != 0) return;
    if (write_states_) {
      std::lock_guard<std::mutex> lock(states_mutex_);
      states_ << "{\"topic\":\"state\",\"payload\":" << payload << "}\n";
    }
    const auto it = index_.find(topic.substr(before + 1, last - before - 1));
    if (it == index_.end()) {
      shards_.front()->fail("state from an unknown vehicle: " + topic);
      return;
    }
    shards_[it->second.first]->on_state(it->second.second, payload);
  }

  std::unordered_map<std::string, std::pair<std::size_t, std::size_t>> index_;  // serial: shard, local
  std::map<std::size_t, std::pair<std::size_t, std::size_t>> local_;            // vehicle: shard, local
  std::vector<std::unique_ptr<Shard>> shards_;
  std::mutex states_mutex_;
  std::ofstream states_;
  bool write_states_ = false;  // set before the clients start
  std::vector<std::unique_ptr<fleet::MosqClient>> clients_;
};

}  // namespace fleet
