#pragma once
// A generic MQTT 3.1.1 client over libmosquitto: connect with a last will, keep
// the link up with back-off for as long as the client runs (over one or several
// broker addresses), resubscribe and tell the owner after every connect, hand each
// inbound message to the owner, and publish without ever queueing while the link
// is down. No protocol logic: what a topic means, what a payload may hold and how
// large it may be is the owner's.
//
// A loop of one: one mqtt::Session (session.hpp, the link rules) on an mqtt::Loop
// of its own (loop.hpp), run by one thread, the client's only one. It waits on the
// socket libmosquitto names and the loop's eventfd (publish() and stop() wake it),
// with one timer for the keep-alive, the connect deadline and the back-off pause
// (exactly as Options says: no jitter), and runs every callback. libmosquitto
// starts no thread of its own (threaded mode, external loop). TCP_NODELAY is on.
// No other descriptor is ever read, written or polled: libmosquitto's internal
// wake-up pair, which only its own select() loop reads, fills after a few hundred
// packets and from then on each publish costs one failing write
// (docs/performance.md has the figure).

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <utility>

#include "mission_adapters/mqtt/loop.hpp"
#include "mission_adapters/mqtt/options.hpp"

namespace mission_adapters::mqtt {

// Owns no lock of its own: the session guards the link's state, the loop its inbox.
//
// Callbacks: `connected`, `message`, `oversized`, `make_will` and `log` all run on
// the client's own thread; `connected` after every connect and reconnect, once the
// subscriptions are in place. None may destroy the client; stop() from one only
// asks. All may call publish().
class Client {
 public:
  using ConnectedFn = Session::ConnectedFn;
  using MessageFn = Session::MessageFn;

  // Throws std::invalid_argument for an address it cannot dial (the text names
  // the scheme or part at fault), std::runtime_error when libmosquitto cannot make
  // a client or the kernel gives no epoll set or eventfd. Does not connect; starts
  // no thread.
  Client(Options options, ConnectedFn connected, MessageFn message)
      : thread_(exact()),
        session_(thread_.loop().add(std::move(options), std::move(connected), std::move(message))) {}

  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;
  Client(Client&&) = delete;
  Client& operator=(Client&&) = delete;

  // Stops as stop() does, with its default drain (the loop thread's destructor).
  ~Client() = default;

  // Starts the client's thread, which keeps (re)connecting until stop(), and
  // returns at once. Throws std::logic_error when called twice. Not thread-safe.
  void start() { thread_.start(); }

  // True while connected and subscribed. Thread-safe. Does not block.
  bool connected() const { return session_->connected(); }

  // Queues one message for the client's thread to write and returns true, or
  // drops it and returns false when the link is down or max_in_flight
  // publications are outstanding; the owner publishes a fresh snapshot from its
  // connected callback. Messages go out in the order of the calls. Thread-safe.
  // Does not wait for the network.
  bool publish(const std::string& topic, std::string payload, int qos, bool retained) {
    return session_->publish(topic, std::move(payload), qos, retained);
  }

  // Ends the connect loop; when connected, lets outstanding publications complete
  // for up to `drain`, then disconnects cleanly (the broker drops the will).
  // Idempotent. Blocks for at most about `drain` plus 200 ms, in every link state.
  // From the owner's thread; from a callback it only asks (the thread ends after
  // the callback, and the destructor joins it). Never throws.
  void stop(std::chrono::milliseconds drain = std::chrono::milliseconds(500)) noexcept {
    try {
      thread_.stop(drain);
    } catch (...) {
      // The client's own thread cannot join itself; the stop is asked all the same.
    }
  }

  // Within the message callback: whether the broker set RETAIN on the message being
  // handed over, i.e. sent it as the stored message of a new subscription rather than
  // forwarding it live. The client's thread only.
  bool message_retained() const { return session_->message_retained(); }

  // Counters since construction. Thread-safe. Does not block.
  Stats stats() const { return session_->stats(); }

  // Why the client gave up for good without being asked to, or empty: its first
  // attempt found no descriptor or memory (it then connects no more; the reason was
  // logged as an error too), or its thread's epoll set failed. Thread-safe.
  std::string failure() const {
    std::string why = session_->failure();
    return why.empty() ? thread_.fault() : why;
  }

  // Calls `fn` on the client's thread once `when` has come, or at an earlier
  // deadline already set (one call, the latest `fn`), on the client's one timer;
  // never after stop(). `fn` runs as the other callbacks do. Thread-safe. Does not
  // block.
  void call_at(Session::Clock::time_point when, std::function<void()> fn) {
    session_->call_at(when, std::move(fn));
  }
  // Drops the call set, if any (one running now finishes). Thread-safe.
  void cancel_call() { session_->cancel_call(); }

 private:
  static LoopSettings exact() {
    LoopSettings s;
    s.reconnect_jitter = 0.0;
    s.seed = 1;  // no draw needed: without jitter the seed is never used
    return s;
  }

  LoopThread thread_;
  const std::shared_ptr<Session> session_;  // also held by the loop until it closes
};

}  // namespace mission_adapters::mqtt
