#pragma once
// The fleet host: many simulated vehicles (HostedVehicle) on a few loop threads. Each
// loop thread holds its share of the vehicles, each vehicle with its own MQTT session
// (its own client id, last will and keep-alive) on the thread's mqtt::Loop, and one
// heap of the vehicles' deadlines. An order takes one thread from end to end: the
// socket read, the parse, the core, the inline plan, the simulated robot, the state
// text and the socket write all happen inside the loop's read of that socket, and no
// other thread is woken. Each call into a vehicle sends at most one state
// (HostedVehicle::coalesce_states): what several events produce at once goes out as
// one message, with consecutive headerIds per topic.
//
// What the session does for the vehicle, as mqtt::VehicleLink does for a Vehicle: the
// vehicle's topics, QoS and retain flags; the will (CONNECTIONBROKEN, made before each
// connect from the vehicle's connection counter); ONLINE, a full state and the
// factsheet (retained) after every connect; OFFLINE before a clean stop; an order or instant action delivered
// retained is ignored and reported in the state; a CONNECTIONBROKEN or OFFLINE read back on the vehicle's own
// connection topic while connected is answered with ONLINE again. Needs mission_adapters::vda5050 and
// mission_adapters::mqtt (mission_adapters::vda5050_host).

#include <pthread.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "mission_adapters/mqtt/loop.hpp"
#include "mission_adapters/mqtt/vehicle_link.hpp"
#include "mission_adapters/vda5050/codec.hpp"
#include "mission_adapters/vda5050/host/hosted_vehicle.hpp"
#include "mission_adapters/vda5050/transport.hpp"

namespace mission_adapters::vda5050 {

// One hosted vehicle: what it is (config: manufacturer, serial, protocol version),
// its simulated robot and where it connects.
struct HostedVehicleSetup {
  VehicleConfig config;
  SimulatedTiming timing;
  DriverCapabilities capabilities;
  std::vector<Map> maps;             // the maps it holds from the start (orders name them from 2.1 on)
  std::vector<std::string> brokers;  // tcp://host:port, the first tried first (failover)
  std::string interface_name = "uagv";
  std::string client_id;  // empty: mqtt::default_client_id(manufacturer, serial)
  int state_qos = 0;
};

struct FleetHostSettings {
  // Loop threads; 0: one per hardware thread. Never more than vehicles.
  std::size_t threads = 0;
  std::chrono::seconds keep_alive{15};
  std::chrono::seconds connect_timeout{5};
  std::chrono::milliseconds reconnect_min{1000};
  std::chrono::milliseconds reconnect_max{30000};
  std::size_t max_inbound_bytes = std::size_t{1} << 20;
  // What stop() gives outstanding publications (the OFFLINE among them).
  std::chrono::milliseconds drain{500};
  // The sessions' link events (never a payload); called on the loop threads.
  std::function<void(mqtt::LogLevel, const std::string&)> log;
};

// Counters over all vehicles since start.
struct FleetHostStats {
  std::uint64_t inbound = 0;    // orders and instant actions handed to vehicles
  std::uint64_t states = 0;     // state messages published
  std::uint64_t published = 0;  // every message published
  std::uint64_t dropped = 0;    // messages the session refused (link down, stopping)
  std::uint64_t retained = 0;   // commands delivered retained (ignored)
  std::uint64_t healed = 0;     // ONLINE sent again after a stale connection state
};

namespace detail {

// One loop thread and its vehicles. The constructor makes the loop and no thread;
// add() (before start()) gives it vehicles; start() starts the one thread; stop()
// publishes each connected vehicle's OFFLINE, ends the sessions and joins; the
// destructor stops. It owns no lock: stop_wanted_ and the counters are atomics;
// entries_ is fixed before start() and read-only for other threads after it; the
// vehicles, the timer heap and stopping_ belong to the loop thread once started.
class HostLoop {
 public:
  using Clock = std::chrono::steady_clock;

  explicit HostLoop(FleetHostSettings settings) : settings_(std::move(settings)) {}
  HostLoop(const HostLoop&) = delete;
  HostLoop& operator=(const HostLoop&) = delete;
  ~HostLoop() { stop(); }

  // Throws std::invalid_argument for a bad topic level or broker address, what
  // HostedVehicle throws. Not thread-safe: the owner's thread, before start().
  void add(const HostedVehicleSetup& setup) {
    if (started_) throw std::logic_error("FleetHost::add after start");
    for (const std::string* level :
         {&setup.interface_name, &setup.config.manufacturer, &setup.config.serialNumber})
      if (!valid_topic_level(*level)) throw std::invalid_argument("'" + *level + "' is not a topic level");
    if (setup.brokers.empty()) throw std::invalid_argument("a hosted vehicle needs a broker address");
    const auto i = static_cast<std::uint32_t>(entries_.size());
    auto e = std::make_unique<Entry>(setup, Clock::now());
    e->vehicle.coalesce_states(true);
    if (!setup.maps.empty()) e->vehicle.load_maps(setup.maps, Clock::now());
    for (Topic t : {Topic::order, Topic::instantActions, Topic::state, Topic::connection, Topic::factsheet,
                    Topic::visualization})
      e->paths[static_cast<std::size_t>(t)] = topic_path(setup.interface_name, setup.config.manufacturer,
                                                         setup.config.serialNumber, t, setup.config.protocol);
    mqtt::Options o;
    o.server_uri = setup.brokers.front();
    o.server_uris.assign(setup.brokers.begin() + 1, setup.brokers.end());
    o.client_id = setup.client_id.empty()
                      ? mqtt::default_client_id(setup.config.manufacturer, setup.config.serialNumber)
                      : setup.client_id;
    o.keep_alive = settings_.keep_alive;
    o.connect_timeout = settings_.connect_timeout;
    o.reconnect_min = settings_.reconnect_min;
    o.reconnect_max = settings_.reconnect_max;
    o.make_will = [this, i] { return will(i); };
    o.subscriptions = {e->path(Topic::order), e->path(Topic::instantActions), e->path(Topic::connection)};
    o.subscription_qos = 1;
    o.max_message_bytes = settings_.max_inbound_bytes;
    o.oversized = [this, i](const std::string& topic, std::size_t bytes) { oversized(i, topic, bytes); };
    o.log = settings_.log;
    o.takeover_hint = "is a second vehicle with manufacturer '" + setup.config.manufacturer +
                      "' and serial number '" + setup.config.serialNumber + "' running?";
    Entry& held = *e;
    entries_.push_back(std::move(e));
    try {
      held.session = loop_.add(
          std::move(o), [this, i] { connected(i); },
          [this, i](const std::string& topic, const std::string& payload) { message(i, topic, payload); });
    } catch (...) {
      entries_.pop_back();
      throw;
    }
  }

  // Starts the thread. Throws std::system_error when no thread can be had. Not
  // thread-safe: the owner's thread, once.
  void start() {
    if (started_) return;
    thread_ = std::thread([this] { body(); });
    pthread_setname_np(thread_.native_handle(), "fleet-host");
    started_ = true;
  }

  // OFFLINE from every connected vehicle, then the sessions end (their publications
  // get settings.drain, then a DISCONNECT) and the thread is joined. Idempotent.
  // Blocks for about drain + 200 ms. Not thread-safe: the owner's thread.
  void stop() {
    request_stop();
    if (thread_.joinable()) thread_.join();
  }

  // Asks what stop() does and returns at once. Thread-safe.
  void request_stop() {
    stop_wanted_.store(true);
    loop_.interrupt();
  }

  std::size_t size() const { return entries_.size(); }

  // Vehicles connected now. Thread-safe once start() has run (entries_ is fixed).
  std::size_t connected() const {
    std::size_t n = 0;
    for (const auto& e : entries_)
      if (e->session && e->session->connected()) ++n;
    return n;
  }

  // Thread-safe.
  void add_stats(FleetHostStats& s) const {
    s.inbound += inbound_.load(std::memory_order_relaxed);
    s.states += states_.load(std::memory_order_relaxed);
    s.published += published_.load(std::memory_order_relaxed);
    s.dropped += dropped_.load(std::memory_order_relaxed);
    s.retained += retained_.load(std::memory_order_relaxed);
    s.healed += healed_.load(std::memory_order_relaxed);
  }

  // What ended the thread early (the epoll set failed), or empty. Not thread-safe:
  // the owner's thread, after stop().
  const std::string& fault() const { return fault_; }

 private:
  struct Entry {
    Entry(const HostedVehicleSetup& setup, Clock::time_point now)
        : vehicle(setup.config, setup.timing, setup.capabilities, now),
          version(setup.config.protocol),
          state_qos(setup.state_qos) {}
    const std::string& path(Topic t) const { return paths[static_cast<std::size_t>(t)]; }

    HostedVehicle vehicle;
    const ProtocolVersion version;
    const int state_qos;
    std::array<std::string, 6> paths;  // by Topic
    std::shared_ptr<mqtt::Session> session;
    std::string will;  // the last will made, and whether a connect has used it
    bool will_used = false;
    Clock::time_point scheduled = Clock::time_point::max();  // the live timer entry
  };

  struct Timer {
    Clock::time_point at;
    std::uint32_t entry;
  };
  static bool later(const Timer& a, const Timer& b) { return a.at > b.at; }

  // ---- the loop thread ----

  void body() noexcept {
    try {
      for (;;) {
        if (stop_wanted_.load() && !stopping_) begin_stop();
        std::chrono::milliseconds wait = std::chrono::hours(1);
        if (!stopping_) {
          fire(Clock::now());
          if (!timers_.empty()) {
            const auto left = std::chrono::ceil<std::chrono::milliseconds>(timers_.front().at - Clock::now());
            wait = std::clamp(left, std::chrono::milliseconds(0), wait);
          }
        }
        if (!loop_.run_once(wait)) break;
      }
    } catch (const std::exception& ex) {
      fault_ = ex.what();
    } catch (...) {
      fault_ = "unknown exception";
    }
  }

  void begin_stop() {
    stopping_ = true;
    const auto now = Clock::now();
    for (auto& e : entries_) {
      if (!e->session->connected()) continue;
      e->vehicle.disconnecting(now);
      flush(*e);
    }
    loop_.request_stop(settings_.drain);
  }

  // The vehicles' deadlines due at `now`, each vehicle's once.
  void fire(Clock::time_point now) {
    due_.clear();
    while (!timers_.empty() && timers_.front().at <= now) {
      std::pop_heap(timers_.begin(), timers_.end(), later);
      due_.push_back(timers_.back());
      timers_.pop_back();
    }
    for (const Timer& t : due_) {
      Entry& e = *entries_[t.entry];
      if (e.scheduled != t.at) continue;  // superseded by an earlier one
      e.scheduled = Clock::time_point::max();
      e.vehicle.handle_timeout(now);
      after(t.entry);
    }
  }

  // What a call into vehicle i left: its messages out, its next deadline kept.
  void after(std::uint32_t i) {
    Entry& e = *entries_[i];
    flush(e);
    const auto due = e.vehicle.poll_timeout();
    if (due && *due < e.scheduled) {
      timers_.push_back({*due, i});
      std::push_heap(timers_.begin(), timers_.end(), later);
      e.scheduled = *due;
    }
  }

  void flush(Entry& e) {
    for (OutboundMessage& m : e.vehicle.take_outgoing()) {
      int qos = 0;
      bool retained = false;
      switch (m.topic) {
        case Topic::state: qos = e.state_qos; break;
        case Topic::connection:
          qos = 1;
          retained = true;
          break;
        case Topic::factsheet: retained = true; break;
        default: break;
      }
      const bool state = m.topic == Topic::state;
      if (e.session->publish(e.path(m.topic), std::move(m.payload), qos, retained)) {
        published_.fetch_add(1, std::memory_order_relaxed);
        if (state) states_.fetch_add(1, std::memory_order_relaxed);
      } else {
        dropped_.fetch_add(1, std::memory_order_relaxed);
      }
    }
  }

  // ---- the sessions' callbacks, on the loop thread ----

  mqtt::Message will(std::uint32_t i) {
    Entry& e = *entries_[i];
    if (e.will.empty() || e.will_used) {
      e.will = e.vehicle.connection_message(ConnectionState::CONNECTIONBROKEN);
      e.will_used = false;
    }
    return {e.path(Topic::connection), e.will, 1, true};
  }

  void connected(std::uint32_t i) {
    Entry& e = *entries_[i];
    e.will_used = true;
    if (stopping_) return;
    const auto now = Clock::now();
    e.vehicle.connected(now);
    e.vehicle.publish_factsheet(now);
    after(i);
  }

  void message(std::uint32_t i, const std::string& topic, const std::string& payload) {
    if (stopping_) return;
    Entry& e = *entries_[i];
    const auto now = Clock::now();
    if (topic == e.path(Topic::connection)) {
      heal(i, payload, now);
      return;
    }
    const Topic t = topic == e.path(Topic::order) ? Topic::order : Topic::instantActions;
    if (topic != e.path(t)) return;
    if (e.session->message_retained()) {
      retained_.fetch_add(1, std::memory_order_relaxed);
      e.vehicle.handle_inbound(input_error(std::string(topic_name(t)) + " message on '" + topic +
                                           "' delivered retained: a stale message the broker kept, ignored"),
                               now);
    } else {
      inbound_.fetch_add(1, std::memory_order_relaxed);
      e.vehicle.handle_message(t, payload, now);
    }
    after(i);
  }

  // Its own connection topic read while connected: anything but ONLINE is stale
  // (the last session's will or OFFLINE, a takeover's will landing late).
  void heal(std::uint32_t i, const std::string& payload, Clock::time_point now) {
    Entry& e = *entries_[i];
    if (!e.session->connected()) return;  // before the connect's own ONLINE
    try {
      if (read_connection(payload, e.version).connectionState == ConnectionState::ONLINE) return;
    } catch (const std::exception&) {
      return;
    }
    healed_.fetch_add(1, std::memory_order_relaxed);
    e.vehicle.connected(now);
    after(i);
  }

  void oversized(std::uint32_t i, const std::string& topic, std::size_t bytes) {
    if (stopping_) return;
    Entry& e = *entries_[i];
    if (topic != e.path(Topic::order) && topic != e.path(Topic::instantActions)) return;
    e.vehicle.handle_inbound(
        input_error("message on '" + topic + "' of " + std::to_string(bytes) +
                    " bytes exceeds the limit of " + std::to_string(settings_.max_inbound_bytes) + " bytes"),
        Clock::now());
    after(i);
  }

  const FleetHostSettings settings_;
  mqtt::Loop loop_;
  std::vector<std::unique_ptr<Entry>> entries_;
  std::thread thread_;
  bool started_ = false;
  std::atomic<bool> stop_wanted_{false};
  std::atomic<std::uint64_t> inbound_{0}, states_{0}, published_{0}, dropped_{0}, retained_{0}, healed_{0};

  // The loop thread only.
  std::vector<Timer> timers_;
  std::vector<Timer> due_;
  bool stopping_ = false;
  std::string fault_;  // read by others only after the join
};

}  // namespace detail

// The host: vehicles spread over its loop threads in the order they are added
// (vehicle j on thread j mod K). Owns no lock (its loops own their state); add()
// and start() belong to the owner's thread, the reads are thread-safe.
class FleetHost {
 public:
  // Makes the loops (epoll sets, eventfds) and no thread. Throws std::runtime_error
  // naming what the kernel refused.
  explicit FleetHost(FleetHostSettings settings = {}) : settings_(std::move(settings)) {
    std::size_t k = settings_.threads;
    if (k == 0) k = std::max(1u, std::thread::hardware_concurrency());
    for (std::size_t j = 0; j < k; ++j) loops_.push_back(std::make_unique<detail::HostLoop>(settings_));
  }
  FleetHost(const FleetHost&) = delete;
  FleetHost& operator=(const FleetHost&) = delete;
  // Stops as stop() does.
  ~FleetHost() { stop(); }

  // One more vehicle; it starts connecting with start(). Throws as HostLoop::add
  // does. Not thread-safe: the owner's thread, before start().
  void add(const HostedVehicleSetup& setup) { loops_[added_++ % loops_.size()]->add(setup); }

  // Starts one thread per loop that holds a vehicle. Not thread-safe: the owner's thread.
  void start() {
    for (auto& l : loops_)
      if (l->size() > 0) l->start();
  }

  // Every vehicle says OFFLINE and disconnects cleanly, all threads at once; they
  // are joined. Idempotent. Blocks for about drain + 200 ms. Not thread-safe: the
  // owner's thread.
  void stop() {
    for (auto& l : loops_) l->request_stop();
    for (auto& l : loops_) l->stop();
  }

  // Loop threads that run (or would run) vehicles. Thread-safe.
  std::size_t threads() const { return std::min(loops_.size(), added_); }
  std::size_t size() const { return added_; }
  // Thread-safe after start().
  std::size_t connected() const {
    std::size_t n = 0;
    for (const auto& l : loops_) n += l->connected();
    return n;
  }
  // Thread-safe.
  FleetHostStats stats() const {
    FleetHostStats s;
    for (const auto& l : loops_) l->add_stats(s);
    return s;
  }
  // What ended a loop thread early, or empty. Not thread-safe: after stop().
  std::string fault() const {
    for (const auto& l : loops_)
      if (!l->fault().empty()) return l->fault();
    return {};
  }

 private:
  const FleetHostSettings settings_;
  std::vector<std::unique_ptr<detail::HostLoop>> loops_;
  std::size_t added_ = 0;
};

}  // namespace mission_adapters::vda5050
