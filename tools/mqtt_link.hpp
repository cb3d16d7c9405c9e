#pragma once
// A Vehicle on an MQTT broker: the topic paths of one vehicle, the QoS and retain
// flag of each topic, the last will, ONLINE and a full state after every connect
// and reconnect, OFFLINE before a clean disconnect, and the inbound filter (own
// topics only, size limit). What a payload means is the vehicle's business.
// Shared by mission-agent's --broker transport and mission-fleet.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <memory>
#include <mutex>
#include <string>
#include <utility>

#include "mission_adapters/mqtt/client.hpp"
#include "mission_adapters/vda5050/transport.hpp"
#include "mission_adapters/vda5050/vehicle.hpp"

namespace mqtt_link {

struct LinkOptions {
  std::string broker;  // tcp://host:port
  std::string interface_name = "uagv";
  std::string manufacturer;
  std::string serial;
  std::string username;  // empty: no credentials
  std::string password;
  std::string tls_ca_file;  // non-empty: TLS
  int state_qos = 0;
  std::size_t max_inbound_bytes = std::size_t{1} << 20;
  std::chrono::milliseconds reconnect_min{1000};
  std::chrono::milliseconds reconnect_max{30000};
};

// Counters for tests and the fleet. Thread-safe reads.
struct LinkStats {
  std::atomic<std::uint64_t> inbound{0};    // messages handed to the vehicle
  std::atomic<std::uint64_t> oversized{0};  // refused for their size
  std::atomic<std::uint64_t> foreign{0};    // on a topic that is not this vehicle's
};

// Two steps, because the vehicle needs the sink before the link can use the
// vehicle: construct, build the Vehicle with sink(), then attach(vehicle) after
// vehicle.start(). detach() says OFFLINE and disconnects cleanly.
class VehicleLink {
  // client_mutex_ guards client_ (the pointer; the client is thread-safe itself).
 public:
  explicit VehicleLink(LinkOptions options) : options_(std::move(options)) {
    using mission_adapters::vda5050::Topic;
    using mission_adapters::vda5050::topic_path;
    order_topic_ = topic_path(options_.interface_name, options_.manufacturer, options_.serial, Topic::order);
    actions_topic_ =
        topic_path(options_.interface_name, options_.manufacturer, options_.serial, Topic::instantActions);
  }
  VehicleLink(const VehicleLink&) = delete;
  VehicleLink& operator=(const VehicleLink&) = delete;
  ~VehicleLink() { detach(); }

  // The vehicle's publishing sink: maps the topic to its path, QoS and retain flag.
  // Drops the message while disconnected (the next connect sends a full state).
  // Thread-safe once attach() has run; before that, drops.
  mission_adapters::vda5050::PublishFn sink() {
    return [this](mission_adapters::vda5050::Topic topic, std::string payload) {
      const auto c = client();
      if (!c) return;
      int qos = 0;
      bool retained = false;
      switch (topic) {
        case mission_adapters::vda5050::Topic::state: qos = options_.state_qos; break;
        case mission_adapters::vda5050::Topic::connection:
          qos = 1;
          retained = true;
          break;
        case mission_adapters::vda5050::Topic::factsheet: retained = true; break;
        default: break;
      }
      c->publish(path(topic), std::move(payload), qos, retained);
    };
  }

  // Creates the client with the CONNECTIONBROKEN will and starts connecting; on
  // every connect the vehicle publishes ONLINE and a full state, then the factsheet
  // (retained) goes out. Not thread-safe; call once, after vehicle.start().
  void attach(mission_adapters::vda5050::Vehicle& vehicle) {
    using mission_adapters::vda5050::ConnectionState;
    using mission_adapters::vda5050::Topic;
    vehicle_ = &vehicle;
    mission_adapters::mqtt::Options o;
    o.server_uri = options_.broker;
    o.client_id = options_.manufacturer + "/" + options_.serial;
    o.username = options_.username;
    o.password = options_.password;
    o.tls_ca_file = options_.tls_ca_file;
    o.reconnect_min = options_.reconnect_min;
    o.reconnect_max = options_.reconnect_max;
    o.will = mission_adapters::mqtt::Message{
        path(Topic::connection), vehicle.connectionMessage(ConnectionState::CONNECTIONBROKEN), 1, true};
    o.subscriptions = {order_topic_, actions_topic_};
    o.subscription_qos = 1;
    auto c = std::make_shared<mission_adapters::mqtt::Client>(
        std::move(o),
        [this] {
          vehicle_->connected();
          vehicle_->publishFactsheet();
        },
        [this](const std::string& topic, std::string payload) { inbound(topic, std::move(payload)); });
    {
      std::lock_guard<std::mutex> lock(client_mutex_);
      client_ = c;
    }
    c->start();
  }

  // Publishes OFFLINE (when connected), then disconnects cleanly so the broker
  // drops the will. Idempotent. Blocks up to a few seconds. Not from a callback.
  void detach() {
    const auto c = client();
    if (!c) return;
    if (c->connected()) vehicle_->disconnecting();
    {
      std::lock_guard<std::mutex> lock(client_mutex_);
      client_.reset();
    }
    c->stop();  // a sink call still holding c finishes first; the client lives until then
  }

  // Thread-safe.
  bool connected() const {
    const auto c = client();
    return c && c->connected();
  }
  const LinkStats& stats() const { return stats_; }
  // Thread-safe.
  mission_adapters::mqtt::Stats client_stats() const {
    const auto c = client();
    return c ? c->stats() : mission_adapters::mqtt::Stats{};
  }

 private:
  std::shared_ptr<mission_adapters::mqtt::Client> client() const {
    std::lock_guard<std::mutex> lock(client_mutex_);
    return client_;
  }

  std::string path(mission_adapters::vda5050::Topic t) const {
    return mission_adapters::vda5050::topic_path(options_.interface_name, options_.manufacturer,
                                                 options_.serial, t);
  }

  // Paho's thread: only this vehicle's two topics reach it, within the size limit.
  void inbound(const std::string& topic, std::string payload) {
    using mission_adapters::vda5050::Topic;
    Topic t;
    if (topic == order_topic_) {
      t = Topic::order;
    } else if (topic == actions_topic_) {
      t = Topic::instantActions;
    } else {
      ++stats_.foreign;
      return;
    }
    if (payload.size() > options_.max_inbound_bytes) {
      ++stats_.oversized;
      vehicle_->reportInputError(std::string(mission_adapters::vda5050::topic_name(t)) + " message of " +
                                 std::to_string(payload.size()) + " bytes exceeds the limit of " +
                                 std::to_string(options_.max_inbound_bytes) + " bytes");
      return;
    }
    ++stats_.inbound;
    vehicle_->receive(t, payload);
  }

  const LinkOptions options_;
  std::string order_topic_;
  std::string actions_topic_;
  mission_adapters::vda5050::Vehicle* vehicle_ = nullptr;
  mutable std::mutex client_mutex_;
  std::shared_ptr<mission_adapters::mqtt::Client> client_;
  LinkStats stats_;
};

}  // namespace mqtt_link
