#pragma once
// A Vehicle on an MQTT broker: the topic paths of one vehicle, the QoS and retain
// flag of each topic, the last will, ONLINE and a full state after every connect
// and reconnect, OFFLINE before a clean disconnect, the inbound filter (own topics
// only, size limit, no retained command) and a connection state that heals itself
// and is watched for coming back. What a payload means is the vehicle's business.
// Used by mission-agent's --broker transport (mission_adapters::agent) and
// mission-fleet; a robot program may use it alone. Needs mission_adapters::mqtt and
// mission_adapters::vda5050.

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "mission_adapters/mqtt/client.hpp"
#include "mission_adapters/vda5050/codec.hpp"
#include "mission_adapters/vda5050/transport.hpp"
#include "mission_adapters/vda5050/vehicle.hpp"

namespace mission_adapters::mqtt {

struct LinkOptions {
  std::string broker;                // tcp://host:port (first address)
  std::vector<std::string> brokers;  // more addresses, tried after `broker` (failover)
  std::string interface_name = "uagv";
  // The vehicle's version: its topics' major level and how the connection topic read
  // back is read (the will itself is the vehicle's connection message).
  mission_adapters::vda5050::ProtocolVersion protocol = mission_adapters::vda5050::ProtocolVersion::V2_0;
  std::string manufacturer;
  std::string serial;
  // Empty: default_client_id(manufacturer, serial), within 23 characters.
  std::string client_id;
  // Clean session off: the broker keeps the subscriptions and the QoS 1 orders
  // sent while the link was down for this (fixed) client id.
  bool persistent_session = false;
  std::string username;  // empty: no credentials
  std::string password;
  std::string tls_ca_file;  // non-empty: TLS
  bool tls = false;         // TLS with the system's CA store
  // Both or neither: the vehicle's own certificate and key (mutual TLS).
  std::string tls_cert_file;
  std::string tls_key_file;
  int state_qos = 0;
  std::size_t max_inbound_bytes = std::size_t{1} << 20;
  std::chrono::milliseconds reconnect_min{1000};
  std::chrono::milliseconds reconnect_max{30000};
  std::chrono::seconds connect_timeout{5};
  // How long the link waits to read its own ONLINE back from the broker. A broker's
  // ACL drops a message this client may not publish and, over MQTT 3.1.1, still
  // acknowledges it: an ONLINE not back in time is logged as an error and shown as a
  // warning in the state. Zero: not watched.
  std::chrono::milliseconds online_echo_timeout{5000};
  // The client's link events and the link's own (healing); never a payload.
  std::function<void(LogLevel, const std::string&)> log;
};

// Counters for tests and the fleet. Thread-safe reads.
struct LinkStats {
  std::atomic<std::uint64_t> inbound{0};    // messages handed to the vehicle
  std::atomic<std::uint64_t> oversized{0};  // refused for their size
  std::atomic<std::uint64_t> foreign{0};    // on a topic that is not this vehicle's
  std::atomic<std::uint64_t> healed{0};     // ONLINE published again after a stale state
  std::atomic<std::uint64_t> stale{0};      // connection/factsheet messages older than one already sent
  std::atomic<std::uint64_t> retained{0};   // orders and instant actions delivered retained (ignored)
  std::atomic<std::uint64_t> unechoed{0};   // ONLINE messages not read back in time
};

namespace detail {

// MQTT 3.1.1 guarantees client ids of 1 to 23 characters from 0-9 a-z A-Z.
inline bool portable_client_id(std::string_view id) {
  if (id.empty() || id.size() > 23) return false;
  return std::all_of(id.begin(), id.end(), [](char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
  });
}

// The headerId of one of the codec's messages, or -1 when it has none.
inline long long header_id(std::string_view payload) {
  const std::string_view key = "\"headerId\":";
  const auto at = payload.find(key);
  if (at == std::string_view::npos) return -1;
  long long v = 0;
  std::size_t i = at + key.size();
  while (i < payload.size() && payload[i] == ' ') ++i;
  const std::size_t first = i;
  for (; i < payload.size() && payload[i] >= '0' && payload[i] <= '9' && i - first < 12; ++i)
    v = v * 10 + (payload[i] - '0');
  return i == first ? -1 : v;
}

// Whether one of the codec's connection messages says ONLINE.
inline bool says_online(std::string_view payload, mission_adapters::vda5050::ProtocolVersion version) {
  try {
    return mission_adapters::vda5050::read_connection(payload, version).connectionState ==
           mission_adapters::vda5050::ConnectionState::ONLINE;
  } catch (const std::exception&) {
    return false;
  }
}

// The connectionState of one of the codec's connection messages as a number, -1 when unreadable.
inline int connection_state_of(std::string_view payload, mission_adapters::vda5050::ProtocolVersion version) {
  try {
    return static_cast<int>(mission_adapters::vda5050::read_connection(payload, version).connectionState);
  } catch (const std::exception&) {
    return -1;
  }
}

}  // namespace detail

// Up to 7 letters or digits of the serial number, then 16 hex digits of a hash of
// "manufacturer/serial": at most 23 characters of 0-9 a-z A-Z, the same on every
// run (a persistent session needs a fixed id). Thread-safe.
inline std::string default_client_id(const std::string& manufacturer, const std::string& serial) {
  std::string id;
  for (char c : serial) {
    if (id.size() == 7) break;
    if ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) id.push_back(c);
  }
  std::uint64_t h = 1469598103934665603ull;  // FNV-1a
  std::string key = manufacturer;
  key.append("/").append(serial);
  for (char c : key) {
    h ^= static_cast<unsigned char>(c);
    h *= 1099511628211ull;
  }
  static constexpr std::string_view hex = "0123456789abcdef";
  for (int shift = 60; shift >= 0; shift -= 4)
    id.push_back(hex[static_cast<std::size_t>((h >> shift) & 0xFu)]);
  return id;
}

// Two steps, because the vehicle needs the sink before the link can use the
// vehicle: construct, build the Vehicle with sink(), then attach(vehicle) after
// vehicle.start(). detach() says OFFLINE and disconnects cleanly.
//
// Header ids per topic go out in the order they were taken: connection and
// factsheet messages pass a sequencer that publishes them in headerId order and
// drops one older than a message already sent (a newer one said it already).
// The will is made before each connect from the vehicle's connection counter
// (kept across failed attempts), so it follows every connection message sent
// before it; it cannot follow the ONLINE sent after that connect, since MQTT
// fixes the will in CONNECT (the standard calls its header "always outdated").
//
// An order or instant action the broker delivers retained is stale by definition
// (kept from whenever someone published it so, and handed to every connect): it is
// ignored, logged as a warning naming the topic and reported once in the state. What
// a persistent session queued arrives unretained and counts.
//
// Every ONLINE the link publishes must come back on its own subscription within
// online_echo_timeout (matched by headerId, live, not retained). The client's own
// thread keeps that time on the client's timer (Client::call_at; no thread of the
// link's) and alone raises and clears the state's warning, so the two never overtake
// each other.
class VehicleLink {
  // client_mutex_ guards client_ (the pointer; the client is thread-safe itself).
  // order_mutex_ guards sequencers_, leaving_ and busy_ (order_cv_ waits on it).
  // will_mutex_ guards will_ and will_used_.
  // echo_mutex_ guards echo_.
 public:
  // Throws std::invalid_argument when the interface name, manufacturer or serial
  // is not a valid topic level, or an explicit client id is empty or too long.
  explicit VehicleLink(LinkOptions options) : options_(std::move(options)) {
    using mission_adapters::vda5050::Topic;
    using mission_adapters::vda5050::topic_path;
    using mission_adapters::vda5050::valid_topic_level;
    const std::array<std::pair<const char*, const std::string*>, 3> levels = {
        {{"interface name", &options_.interface_name},
         {"manufacturer", &options_.manufacturer},
         {"serial number", &options_.serial}}};
    for (const auto& [what, value] : levels) {
      if (!valid_topic_level(*value))
        throw std::invalid_argument(std::string(what) + " '" + *value +
                                    "' is not a topic level (1 or more of A-Z a-z 0-9 _ . : -)");
    }
    if (options_.client_id.empty()) {
      client_id_ = default_client_id(options_.manufacturer, options_.serial);
    } else if (options_.client_id.size() > 65535) {
      throw std::invalid_argument("client id longer than 65535 bytes");
    } else {
      client_id_ = options_.client_id;
    }
    order_topic_ = topic_path(options_.interface_name, options_.manufacturer, options_.serial, Topic::order,
                              options_.protocol);
    actions_topic_ = topic_path(options_.interface_name, options_.manufacturer, options_.serial,
                                Topic::instantActions, options_.protocol);
    connection_topic_ = path(Topic::connection);
  }
  VehicleLink(const VehicleLink&) = delete;
  VehicleLink& operator=(const VehicleLink&) = delete;
  ~VehicleLink() { detach(); }

  const std::string& client_id() const { return client_id_; }

  // The vehicle's publishing sink: maps the topic to its path, QoS and retain flag.
  // Drops the message while disconnected (the next connect sends a full state).
  // Thread-safe once attach() has run; before that, drops.
  mission_adapters::vda5050::PublishFn sink() {
    return [this](mission_adapters::vda5050::Topic topic, std::string payload) {
      using mission_adapters::vda5050::Topic;
      const auto c = client();
      if (!c) return;
      switch (topic) {
        case Topic::state: c->publish(path(topic), std::move(payload), options_.state_qos, false); break;
        case Topic::connection:
          announced_ = detail::connection_state_of(payload, options_.protocol);
          ordered(*c, 0, std::move(payload));
          break;
        case Topic::factsheet: ordered(*c, 1, std::move(payload)); break;
        default: c->publish(path(topic), std::move(payload), 0, false); break;
      }
    };
  }

  // Creates the client and starts connecting; on every connect the vehicle
  // publishes ONLINE and a full state, then the factsheet (retained) goes out.
  // Throws std::invalid_argument for a broker address the client cannot dial.
  // Not thread-safe; call once, after vehicle.start().
  void attach(mission_adapters::vda5050::Vehicle& vehicle) {
    vehicle_ = &vehicle;
    Options o;
    o.server_uri = options_.broker;
    o.server_uris = options_.brokers;
    o.client_id = client_id_;
    o.clean_session = !options_.persistent_session;
    o.username = options_.username;
    o.password = options_.password;
    o.tls_ca_file = options_.tls_ca_file;
    o.tls = options_.tls;
    o.tls_cert_file = options_.tls_cert_file;
    o.tls_key_file = options_.tls_key_file;
    o.reconnect_min = options_.reconnect_min;
    o.reconnect_max = options_.reconnect_max;
    o.connect_timeout = options_.connect_timeout;
    o.make_will = [this] { return will(); };
    o.subscriptions = {order_topic_, actions_topic_, connection_topic_};
    o.subscription_qos = 1;
    o.max_message_bytes = options_.max_inbound_bytes;
    o.oversized = [this](const std::string& topic, std::size_t bytes) { oversized(topic, bytes); };
    o.log = options_.log;
    o.takeover_hint = "is a second vehicle with manufacturer '" + options_.manufacturer +
                      "' and serial number '" + options_.serial + "' running?";
    auto c = std::make_shared<Client>(
        std::move(o), [this] { on_connected(); },
        [this](const std::string& topic, const std::string& payload) { inbound(topic, payload); });
    own_client_ = c.get();
    {
      std::lock_guard<std::mutex> lock(client_mutex_);
      client_ = c;
    }
    c->start();
  }

  // Publishes OFFLINE (when connected), then disconnects cleanly so the broker
  // drops the will. Idempotent. Blocks for under a second. Not from a callback.
  void detach() {
    const auto c = client();
    if (!c) return;
    {
      // No ONLINE of a connect or a heal may overtake the OFFLINE.
      std::unique_lock<std::mutex> lock(order_mutex_);
      leaving_ = true;
      order_cv_.wait(lock, [this] { return busy_ == 0; });
    }
    if (c->connected()) {
      // The OFFLINE is best effort: a detach (also from the destructor) goes on without it.
      try {
        vehicle_->disconnecting();
      } catch (const std::exception& e) {
        log(LogLevel::error, std::string("the OFFLINE message could not be made: ") + e.what());
      } catch (...) {
        log(LogLevel::error, "the OFFLINE message could not be made");
      }
    }
    {
      std::lock_guard<std::mutex> lock(client_mutex_);
      client_.reset();
    }
    c->stop();  // a sink call still holding c finishes first; the client lives until then
    stop_echo_checks();
  }

  // Thread-safe.
  bool connected() const {
    const auto c = client();
    return c && c->connected();
  }
  const LinkStats& stats() const { return stats_; }
  // Thread-safe.
  Stats client_stats() const {
    const auto c = client();
    return c ? c->stats() : Stats{};
  }

 private:
  struct Sequencer {
    std::map<long long, std::string> pending;
    long long last = -1;
    bool draining = false;
  };

  std::shared_ptr<Client> client() const {
    std::lock_guard<std::mutex> lock(client_mutex_);
    return client_;
  }

  std::string path(mission_adapters::vda5050::Topic t) const {
    return mission_adapters::vda5050::topic_path(options_.interface_name, options_.manufacturer,
                                                 options_.serial, t, options_.protocol);
  }

  void log(LogLevel level, const std::string& text) const {
    if (options_.log) options_.log(level, text);
  }

  // Connection (slot 0, QoS 1) or factsheet (slot 1, QoS 0), both retained. Whoever
  // finds the sequencer idle publishes everything pending in headerId order, outside
  // the lock; later callers only queue.
  void ordered(Client& c, int slot, std::string payload) {
    const auto topic = slot == 0 ? mission_adapters::vda5050::Topic::connection
                                 : mission_adapters::vda5050::Topic::factsheet;
    const int qos = slot == 0 ? 1 : 0;
    const long long id = detail::header_id(payload);
    if (id < 0) {
      c.publish(path(topic), std::move(payload), qos, true);
      return;
    }
    {
      std::lock_guard<std::mutex> lock(order_mutex_);
      Sequencer& s = sequencers_[static_cast<std::size_t>(slot)];
      if (id <= s.last) {
        ++stats_.stale;
        return;
      }
      s.pending.emplace(id, std::move(payload));
      if (s.draining) return;
      s.draining = true;
    }
    for (;;) {
      std::string next;
      {
        std::lock_guard<std::mutex> lock(order_mutex_);
        Sequencer& s = sequencers_[static_cast<std::size_t>(slot)];
        if (s.pending.empty()) {
          s.draining = false;
          return;
        }
        auto first = s.pending.begin();
        if (first->first <= s.last) {
          ++stats_.stale;
          s.pending.erase(first);
          continue;
        }
        s.last = first->first;
        next = std::move(first->second);
        s.pending.erase(first);
      }
      const long long next_id = detail::header_id(next);
      const bool online = slot == 0 && options_.online_echo_timeout.count() > 0 &&
                          detail::says_online(next, options_.protocol);
      if (c.publish(path(topic), std::move(next), qos, true) && online) expect_echo(c, next_id);
    }
  }

  // ---- the ONLINE read back (echo) ----

  struct Echo {
    bool armed = false;          // the ONLINE `id` is on its way back, due by `deadline`
    long long id = -1;           // the headerId of the last ONLINE sent
    std::uint64_t connects = 0;  // the client's connect count when it went out
    std::chrono::steady_clock::time_point deadline{};
    long long back = -1;  // the headerId of the last ONLINE read back
    bool missed = false;  // the last ONLINE sent did not come back in time (nor since)
    bool shown = false;   // the warning is in the vehicle's state (or on its way)
    bool closed = false;  // detach() ends the checks: no deadline is set any more
  };

  // Asks the client's thread for echo_due() by `when`, unless detach() began. A
  // client stopped meanwhile runs it never.
  void due_by(std::chrono::steady_clock::time_point when) {
    {
      std::lock_guard<std::mutex> lock(echo_mutex_);
      if (echo_.closed) return;
    }
    if (const auto c = client()) c->call_at(when, [this] { echo_due(); });
  }

  // Any thread that published an ONLINE: this one is due back.
  void expect_echo(Client& c, long long id) {
    const std::uint64_t connects = c.stats().connects;
    const auto deadline = std::chrono::steady_clock::now() + options_.online_echo_timeout;
    {
      std::lock_guard<std::mutex> lock(echo_mutex_);
      echo_.armed = true;
      echo_.id = id;
      echo_.connects = connects;
      echo_.deadline = deadline;
    }
    due_by(deadline);
  }

  // The client's thread: an ONLINE sent live on the connection topic.
  void online_read(long long id) {
    bool clear = false;
    {
      std::lock_guard<std::mutex> lock(echo_mutex_);
      echo_.back = id;
      if (echo_.id != id) return;  // an older ONLINE: the newer one is still due
      echo_.armed = false;
      echo_.missed = false;  // also when it comes late
      clear = echo_.shown;
    }
    if (clear) due_by(std::chrono::steady_clock::now());
  }

  // detach(), after the client's thread ended: no check runs or is set from now on.
  void stop_echo_checks() {
    std::lock_guard<std::mutex> lock(echo_mutex_);
    echo_.closed = true;
  }

  // The client's thread, alone: clears the warning once an ONLINE came back, and
  // reports an ONLINE not back by its deadline.
  void echo_due() {
    const auto now = std::chrono::steady_clock::now();
    bool clear = false;
    bool check = false;
    long long id = -1;
    std::uint64_t connects = 0;
    std::optional<std::chrono::steady_clock::time_point> later;
    {
      std::lock_guard<std::mutex> lock(echo_mutex_);
      if (echo_.closed) return;
      if (echo_.shown && !echo_.missed) {
        clear = true;
        echo_.shown = false;
      }
      if (echo_.armed && now >= echo_.deadline) {
        check = true;
        echo_.armed = false;
        id = echo_.id;
        connects = echo_.connects;
      } else if (echo_.armed) {
        later = echo_.deadline;  // woken early (a clear)
      }
    }
    if (later) due_by(*later);
    if (clear) echo_back();
    if (!check || !echo_missed(id, connects)) return;
    bool back = false;
    {
      std::lock_guard<std::mutex> lock(echo_mutex_);
      echo_.shown = true;
      echo_.missed = echo_.back != id;
      back = !echo_.missed;  // read back while it was reported: the warning goes next
    }
    if (back) due_by(now);
  }

  // The client's thread: the ONLINE `id` did not come back. Counts only while the
  // connection it went out on holds (a drop sends another ONLINE after the next
  // connect). Returns whether it counted.
  bool echo_missed(long long id, std::uint64_t connects) {
    const auto c = client();
    if (!c || !c->connected() || c->stats().connects != connects) return false;
    ++stats_.unechoed;
    const std::string topic = connection_topic_;
    log(LogLevel::error,
        "own ONLINE on '" + topic + "' not read back within " +
            std::to_string(options_.online_echo_timeout.count()) + " ms (headerId " + std::to_string(id) +
            "): the broker dropped it; does its ACL let this vehicle publish and read its "
            "connection topic (and its state)? the master control does not see this vehicle come online");
    vehicle_->raiseError(echo_warning());  // the same error again changes nothing
    return true;
  }

  // The client's thread: an ONLINE came back after one that did not.
  void echo_back() {
    log(LogLevel::info, "own ONLINE on '" + connection_topic_ + "' read back: the broker passes it again");
    const mission_adapters::vda5050::Error w = echo_warning();
    vehicle_->clearError(w.errorType, w.errorReferences);
  }

  mission_adapters::vda5050::Error echo_warning() const {
    mission_adapters::vda5050::Error e;
    e.errorType = "brokerAccessError";
    e.errorLevel = mission_adapters::vda5050::ErrorLevel::WARNING;
    e.errorReferences = {{"topic", connection_topic_}};
    e.errorDescription = "this vehicle's ONLINE on '" + connection_topic_ +
                         "' was not read back from the broker within " +
                         std::to_string(options_.online_echo_timeout.count()) +
                         " ms: its ACL may drop the vehicle's connection messages";
    return e;
  }

  // The client's thread, before each connect attempt: the will of the previous
  // attempt while no connect used it, else a fresh one from the connection counter.
  Message will() {
    using mission_adapters::vda5050::ConnectionState;
    {
      std::lock_guard<std::mutex> lock(will_mutex_);
      if (!will_.empty() && !will_used_) return {connection_topic_, will_, 1, true};
    }
    std::string w = vehicle_->connectionMessage(ConnectionState::CONNECTIONBROKEN);
    std::lock_guard<std::mutex> lock(will_mutex_);
    will_ = w;
    will_used_ = false;
    return {connection_topic_, std::move(w), 1, true};
  }

  // Counts a connection publication of the client's thread, unless detach() began.
  bool enter() {
    std::lock_guard<std::mutex> lock(order_mutex_);
    if (leaving_) return false;
    ++busy_;
    return true;
  }
  void leave() {
    {
      std::lock_guard<std::mutex> lock(order_mutex_);
      --busy_;
    }
    order_cv_.notify_all();
  }

  void on_connected() {
    {
      std::lock_guard<std::mutex> lock(will_mutex_);
      will_used_ = true;
    }
    if (!enter()) return;
    vehicle_->connected();
    vehicle_->publishFactsheet();
    leave();
  }

  // The client's thread: this vehicle's connection topic read back. CONNECTIONBROKEN
  // or OFFLINE while connected is stale: ONLINE again (HIBERNATING while the vehicle
  // hibernates: its own HIBERNATING is not stale), with a newer headerId. Held
  // by the broker from before this connection (retained: the last session's OFFLINE,
  // as after every restart, or its will) it is expected; sent live while connected
  // (a will of an old link, a takeover race) it is a warning.
  void connection_read(const std::string& payload) {
    using mission_adapters::vda5050::ConnectionState;
    ConnectionState state;
    long long id = -1;
    try {
      const auto c = mission_adapters::vda5050::read_connection(payload, options_.protocol);
      state = c.connectionState;
      id = c.header.headerId;
    } catch (const std::exception&) {
      return;
    }
    const bool held = own_client_->message_retained();
    if (state == ConnectionState::ONLINE) {
      if (!held) online_read(id);
      return;
    }
    if (static_cast<int>(state) == announced_) return;  // what the vehicle says now (HIBERNATING)
    if (!enter()) return;
    ++stats_.healed;
    const bool offline = state == ConnectionState::OFFLINE;
    log(!held     ? LogLevel::warn
        : offline ? LogLevel::debug
                  : LogLevel::info,
        std::string("connection topic read ") + (offline ? "OFFLINE" : "CONNECTIONBROKEN") +
            (held ? " kept from before this connection" : " while connected") + "; publishing ONLINE again");
    vehicle_->connected();
    leave();
  }

  // The vehicle's topic a command arrived on: order or instantActions, else none.
  std::optional<mission_adapters::vda5050::Topic> command_topic(const std::string& topic) const {
    using mission_adapters::vda5050::Topic;
    if (topic == order_topic_) return Topic::order;
    if (topic == actions_topic_) return Topic::instantActions;
    return std::nullopt;
  }

  void oversized(const std::string& topic, std::size_t bytes) {
    const auto t = command_topic(topic);
    if (!t) {
      ++stats_.foreign;
      return;
    }
    ++stats_.oversized;
    vehicle_->reportInputError(std::string(mission_adapters::vda5050::topic_name(*t)) + " message of " +
                               std::to_string(bytes) + " bytes exceeds the limit of " +
                               std::to_string(options_.max_inbound_bytes) + " bytes");
  }

  // The client's thread: only this vehicle's topics reach it, within the size
  // limit (larger ones went to oversized() uncopied).
  void inbound(const std::string& topic, const std::string& payload) {
    if (topic == connection_topic_) {
      connection_read(payload);
      return;
    }
    const auto t = command_topic(topic);
    if (!t) {
      ++stats_.foreign;
      return;
    }
    if (own_client_->message_retained()) {
      stale_command(*t, topic);
      return;
    }
    ++stats_.inbound;
    vehicle_->receive(*t, payload);
  }

  // The client's thread: a command the broker held as its topic's retained message.
  // The same text each time, so the state shows it once however often it comes.
  void stale_command(mission_adapters::vda5050::Topic t, const std::string& topic) {
    ++stats_.retained;
    const std::string text = std::string(mission_adapters::vda5050::topic_name(t)) + " message on '" + topic +
                             "' delivered retained: a stale message the broker kept, ignored";
    log(LogLevel::warn, text);
    vehicle_->reportInputError(text);
  }

  const LinkOptions options_;
  std::string client_id_;
  std::string order_topic_;
  std::string actions_topic_;
  std::string connection_topic_;
  mission_adapters::vda5050::Vehicle* vehicle_ = nullptr;
  Client* own_client_ = nullptr;  // set before the client starts; its callbacks only
  mutable std::mutex client_mutex_;
  std::shared_ptr<Client> client_;
  std::mutex order_mutex_;
  std::condition_variable order_cv_;
  std::array<Sequencer, 2> sequencers_;
  bool leaving_ = false;
  int busy_ = 0;
  std::mutex will_mutex_;
  std::string will_;
  bool will_used_ = false;
  std::mutex echo_mutex_;
  Echo echo_;
  LinkStats stats_;
  std::atomic<int> announced_{-1};  // the connectionState the vehicle published last
};

}  // namespace mission_adapters::mqtt
