#pragma once
// Outbound: the core's decisions to (topic, payload). Which messages a publish turn
// sends (PublishWants, PublishSnapshot), each topic's header counter, the state
// compared without its header and then given its headerId and timestamp, and the
// connection, factsheet and visualization texts. No thread, no lock, no I/O: the
// caller sends what it gets.

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "mission_adapters/logger.hpp"
#include "mission_adapters/vda5050/codec/connection.hpp"
#include "mission_adapters/vda5050/codec/factsheet.hpp"
#include "mission_adapters/vda5050/codec/visualization.hpp"
#include "mission_adapters/vda5050/codec/write.hpp"
#include "mission_adapters/vda5050/messages.hpp"
#include "mission_adapters/vda5050/transport.hpp"
#include "mission_adapters/vda5050/vehicle_core.hpp"
#include "mission_adapters/vda5050/version_rules.hpp"

namespace mission_adapters::vda5050 {

// One whole message to send.
struct OutboundMessage {
  Topic topic = Topic::state;
  std::string payload;
};

// What inputs asked to publish since the last turn, coalesced; the connection's steps
// are kept in order. Not thread-safe.
struct PublishWants {
  bool state = false;      // a state is due
  bool forced = false;     // even if it equals the last one sent
  bool factsheet = false;  // the factsheet is due
  std::vector<ConnectionStep> connection;

  void add(const Decisions& d) {
    state = state || d.state || d.forceState;
    forced = forced || d.forceState;
    factsheet = factsheet || d.factsheet;
    connection.insert(connection.end(), d.connection.begin(), d.connection.end());
  }
  bool any() const noexcept { return state || factsheet || !connection.empty(); }
  // The wants so far; none are left.
  PublishWants take() noexcept { return std::exchange(*this, PublishWants{}); }
};

// What one publish turn sends, taken from the core at one moment.
struct PublishSnapshot {
  std::optional<State> state;  // without its header
  bool forced = false;
  std::optional<Factsheet> factsheet;  // without its header
  bool visualization = false;
  std::optional<AgvPosition> position;
  std::optional<Velocity> velocity;
  std::vector<ConnectionStep> connection;  // after the state, in order
};

// What `wants` and a due visualization need from `core`. A factsheet the core cannot
// make (a bad site file) is logged and left out. Not thread-safe: call under whatever
// guards the core. Does not block.
inline PublishSnapshot publish_snapshot(const VehicleCore& core, const PublishWants& wants,
                                        bool visualization) {
  PublishSnapshot s;
  if (wants.state) s.state = core.state();
  s.forced = wants.forced;
  s.connection = wants.connection;
  if (wants.factsheet) {
    try {
      s.factsheet = core.factsheet();
    } catch (...) {
      mission_adapters::detail::log_caught("Vehicle: making the factsheet");
    }
  }
  if (visualization) {
    s.visualization = true;
    s.position = core.agvPosition();
    s.velocity = core.velocity();
  }
  return s;
}

// The texts of one vehicle's outgoing messages and their header counters (one per
// topic, from 0). Not thread-safe: one caller at a time (the Vehicle's publish turn),
// so that each topic's ids leave in order. Does not block.
class Outbound {
 public:
  // The header's timestamp; iso8601_utc_now in the vehicle's version unless a host
  // keeps its own clock.
  using StampFn = std::function<std::string()>;

  explicit Outbound(const VehicleConfig& config, StampFn stamp = {})
      : manufacturer_(config.manufacturer),
        serial_(config.serialNumber),
        version_(config.protocol),
        stamp_(stamp ? std::move(stamp) : StampFn([v = config.protocol] { return iso8601_utc_now(v); })) {}

  ProtocolVersion version() const noexcept { return version_; }

  // The next header of topic `t`; its headerId is taken.
  Header header(Topic t) {
    Header h;
    h.headerId = counters_[static_cast<std::size_t>(t)]++;
    h.timestamp = stamp_();
    h.manufacturer = manufacturer_;
    h.serialNumber = serial_;
    h.version = version_string(version_);
    return h;
  }

  // What the vehicle says of its connection now (ONLINE unless the connection's steps
  // made it HIBERNATING or OFFLINE): what a connect or reconnect publishes.
  ConnectionState announced() const noexcept { return announced_; }
  // A disconnect step ran: the vehicle has said OFFLINE and leaves; nothing more is sent.
  bool closed() const noexcept { return closed_; }
  // A disconnect step ran since the last call: the shell ends the connection cleanly
  // once the messages of that turn went out.
  bool take_disconnect() noexcept { return std::exchange(disconnect_, false); }

  // A connection message with the next connection headerId. Throws what the writer throws.
  std::string connection(ConnectionState state) {
    Connection c;
    c.header = header(Topic::connection);
    c.connectionState = state;
    return write(c, version_);
  }

  // `f` with the next factsheet headerId. Throws what the writer throws (the id is taken).
  std::string factsheet(Factsheet f) {
    f.header = header(Topic::factsheet);
    return write(f, version_);
  }

  // agvPosition and velocity with the next visualization headerId and, where the
  // version has it, the last state's headerId (0 before the first); nullopt (logged,
  // the id taken) when the text cannot be written.
  std::optional<std::string> visualization(const std::optional<AgvPosition>& position,
                                           const std::optional<Velocity>& velocity) {
    const Header h = header(Topic::visualization);
    try {
      return visualization_text(h, position, velocity, version_, last_state_id_);
    } catch (...) {
      mission_adapters::detail::log_caught("Vehicle: writing a visualization message");
      return std::nullopt;
    }
  }

  // The state's text, unless it equals the last one sent apart from its header and
  // `forced` is false. It is written with a zero header and compared; only then is
  // the next state headerId taken and put in, with the timestamp. nullopt also when
  // the text cannot be written (logged, no id taken).
  std::optional<std::string> state(State s, bool forced) {
    s.header.headerId = 0;
    s.header.timestamp.clear();
    s.header.manufacturer = manufacturer_;
    s.header.serialNumber = serial_;
    std::string text;
    try {
      text = write(s, version_);
    } catch (...) {
      mission_adapters::detail::log_caught("Vehicle: writing a state");
      return std::nullopt;
    }
    if (!forced && text == last_state_) return std::nullopt;
    last_state_ = text;
    const Header h = header(Topic::state);
    last_state_id_ = h.headerId;
    // Top-level members come first unescaped; inside strings quotes are escaped, so
    // these patterns occur once.
    const std::string id_key = R"("headerId":0)";
    const std::string ts_key = R"("timestamp":"")";
    const auto id_at = text.find(id_key);
    if (id_at != std::string::npos)
      text.replace(id_at, id_key.size(), "\"headerId\":" + std::to_string(h.headerId));
    const auto ts_at = text.find(ts_key);
    if (ts_at != std::string::npos)
      text.replace(ts_at, ts_key.size(), R"("timestamp":")" + h.timestamp + "\"");
    return text;
  }

  // One publish turn's messages in the order they go: the visualization, the
  // factsheet, the state, then the connection's steps (a state held back while states
  // are suspended goes once a step resumes them). One that cannot be written is
  // logged and left out. While states are suspended no state or visualization goes.
  std::vector<OutboundMessage> messages(PublishSnapshot s) {
    std::vector<OutboundMessage> out;
    if (s.visualization && !suspended_)
      if (auto text = visualization(s.position, s.velocity))
        out.push_back({Topic::visualization, std::move(*text)});
    if (s.factsheet) {
      std::string text;
      try {
        text = factsheet(std::move(*s.factsheet));
      } catch (...) {
        mission_adapters::detail::log_caught("Vehicle: writing the factsheet");
      }
      if (!text.empty()) out.push_back({Topic::factsheet, std::move(text)});
    }
    const auto state_out = [&] {
      if (!s.state || suspended_) return;
      if (auto text = state(std::move(*s.state), s.forced)) out.push_back({Topic::state, std::move(*text)});
      s.state.reset();
    };
    state_out();
    for (const ConnectionStep& step : s.connection) {
      apply(step, out);
      state_out();
    }
    return out;
  }

 private:
  void apply(const ConnectionStep& step, std::vector<OutboundMessage>& out) {
    using K = ConnectionStep::Kind;
    switch (step.kind) {
      case K::publishConnection:
        announced_ = step.connectionState;
        try {
          out.push_back({Topic::connection, connection(step.connectionState)});
        } catch (...) {
          mission_adapters::detail::log_caught("Vehicle: writing a connection message");
        }
        break;
      case K::suspendStates: suspended_ = true; break;
      case K::resumeStates:
        if (closed_) break;
        suspended_ = false;
        last_state_.clear();  // the next state goes out even if it equals the last one
        break;
      case K::disconnect:
        suspended_ = true;
        closed_ = true;
        disconnect_ = true;
        break;
    }
  }

  std::string manufacturer_;
  std::string serial_;
  ProtocolVersion version_;
  StampFn stamp_;
  std::array<std::uint32_t, 6> counters_{};  // by Topic
  std::string last_state_;                   // the last state sent, with a zero header
  std::uint32_t last_state_id_ = 0;          // its headerId
  ConnectionState announced_ = ConnectionState::ONLINE;
  bool suspended_ = false;   // no state or visualization goes out
  bool closed_ = false;      // disconnected by a step
  bool disconnect_ = false;  // a disconnect step not taken yet
};

}  // namespace mission_adapters::vda5050
