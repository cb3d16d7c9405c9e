#pragma once
// One MQTT 3.1.1 session over libmosquitto with no thread of its own, and the link rules of mqtt::Client and
// mqtt::Loop: a last will before every connect, back-off over one or several addresses, resubscribe and tell
// the owner after every connect, the inbound size filter, never a publish queued while the link is down,
// every way out of a handshake that may have been accepted ends with a DISCONNECT, and a failed TLS
// handshake named for what it was. Driven by whoever owns it: an mqtt::Loop with many sessions on one epoll
// (a Client is a loop of one).
//
// The driver watches socket() for interest(), calls handle_io() when it is ready, handle_timeout() once
// poll_timeout() has passed and handle_wake() after the session woke it (a publish or a stop from another
// thread); after each call it reads socket(), interest() and poll_timeout() again. Only libmosquitto's
// external-loop calls touch the network (mosquitto_loop_read, _write, _misc, mosquitto_want_write), and the
// one descriptor it hands out (mosquitto_socket) is the only one the driver may watch: libmosquitto's
// internal wake-up pair is never looked for, so every publish costs libmosquitto one failing write to it
// once it is full.

#include <mosquitto.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <exception>
#include <functional>
#include <mutex>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "mission_adapters/mqtt/attempt.hpp"
#include "mission_adapters/mqtt/backoff.hpp"
#include "mission_adapters/mqtt/options.hpp"
#include "mission_adapters/mqtt/session_parts.hpp"

namespace mission_adapters::mqtt {

// session_mutex_ guards up_, stopping_, drain_, in_flight_, publishing_, stats_,
// waker_, wake_key_ and failure_. Everything else belongs to the driving thread.
//
// Callbacks (`connected`, `message`, Options' `oversized`, `make_will`, `log`)
// run on the driving thread, inside handle_*(); one that throws is logged and
// the session goes on. They may call publish() on any session; they must not
// destroy this one.
class Session {
 public:
  using Clock = std::chrono::steady_clock;
  using ConnectedFn = std::function<void()>;
  using MessageFn = std::function<void(const std::string& topic, std::string payload)>;

  // interest() bits.
  static constexpr unsigned want_read = 1;
  static constexpr unsigned want_write = 2;
  // handle_io() bits.
  static constexpr unsigned readable = 1;
  static constexpr unsigned writable = 2;
  static constexpr unsigned broken = 4;  // error or hang-up on the socket

  using Waker = SessionWaker;  // whom the session tells that it has work for its driver

  // Throws std::invalid_argument for an address it cannot dial, std::runtime_error
  // when libmosquitto cannot make a client (out of memory). Does not connect.
  Session(Options options, ConnectedFn connected, MessageFn message, SessionTuning tuning = {})
      : options_(std::move(options)),
        endpoints_(detail::endpoints(options_)),
        connected_(std::move(connected)),
        message_(std::move(message)),
        backoff_(options_.reconnect_min, options_.reconnect_max, endpoints_.size(), tuning.reconnect_jitter,
                 tuning.seed) {
    detail::library_init();
    mosq_ = mosquitto_new(options_.client_id.empty() ? nullptr : options_.client_id.c_str(),
                          options_.clean_session, this);
    if (mosq_ == nullptr)
      throw std::runtime_error("libmosquitto could not make a client (client id '" + options_.client_id +
                               "'): " + detail::errno_text(errno));
  }

  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;
  Session(Session&&) = delete;
  Session& operator=(Session&&) = delete;

  // Drops the handle; a socket still open closes without a DISCONNECT (the broker
  // sends the will). Not thread-safe: no driver and no publisher may be inside.
  ~Session() { retire(); }

  // ---- the owner's side ----

  // True while connected and subscribed. Thread-safe. Does not block.
  bool connected() const {
    std::lock_guard<std::mutex> lock(session_mutex_);
    return up_ && !stopping_;
  }

  // Queues one message and returns true, or drops it and returns false when the
  // link is down, the session is stopping or max_in_flight publications are
  // outstanding. In the order of the calls. Thread-safe. Does not wait for the
  // network; from another thread it wakes the driver.
  bool publish(const std::string& topic, std::string payload, int qos, bool retained) {
    Waker* waker = nullptr;
    std::uint64_t key = 0;
    {
      std::lock_guard<std::mutex> lock(session_mutex_);
      if (!up_ || stopping_ || in_flight_ >= options_.max_in_flight) {
        ++stats_.dropped;
        return false;
      }
      ++in_flight_;
      ++publishing_;
      waker = waker_;
      key = wake_key_;
    }
    // mosq_ is replaced only while up_ is false and no publisher is inside.
    const int rc = mosquitto_publish(mosq_, nullptr, topic.c_str(), static_cast<int>(payload.size()),
                                     payload.data(), qos, retained);
    // Before leaving: retire() waits for publishers, so the waker is still there.
    if (rc == MOSQ_ERR_SUCCESS && waker != nullptr) waker->wake(key);
    {
      std::lock_guard<std::mutex> lock(session_mutex_);
      --publishing_;
      if (rc == MOSQ_ERR_SUCCESS) {
        ++stats_.published;
      } else {
        if (in_flight_ > 0) --in_flight_;
        ++stats_.dropped;
      }
    }
    session_cv_.notify_all();
    return rc == MOSQ_ERR_SUCCESS;
  }

  // Asks the session to end: publications are refused from now on; when up, the
  // outstanding ones get up to `drain`, then a DISCONNECT (the broker drops the
  // will). The driver does the rest; finished() tells when. Idempotent (the first
  // drain counts). Thread-safe. Does not block.
  void request_stop(std::chrono::milliseconds drain) {
    {
      std::lock_guard<std::mutex> lock(session_mutex_);
      if (stopping_) return;
      stopping_ = true;
      drain_ = drain;
    }
    wake_driver();
  }

  // Calls `fn` on the driving thread once `when` has come, or at an earlier deadline
  // already set (one call, the latest `fn`), on the driver's timer; never once the
  // session has finished. `fn` runs as the other callbacks do. Thread-safe; from
  // another thread it wakes the driver. Does not block.
  void call_at(Clock::time_point when, std::function<void()> fn) {
    if (call_.set(when, std::move(fn))) wake_driver();
  }
  // Drops the call set, if any (one running now finishes). Thread-safe.
  void cancel_call() { call_.cancel(); }

  // Why the session gave up without being asked to (it could not start: no
  // descriptor, no memory), or empty. Thread-safe.
  std::string failure() const {
    std::lock_guard<std::mutex> lock(session_mutex_);
    return failure_;
  }

  // Counters since construction. Thread-safe. Does not block.
  Stats stats() const {
    std::lock_guard<std::mutex> lock(session_mutex_);
    return stats_;
  }

  // Within the message callback: whether the broker set RETAIN on the message.
  // The driving thread only.
  bool message_retained() const { return message_retained_; }

  // As given to the constructor. Thread-safe (never changes).
  const Options& options() const { return options_; }

  // ---- the driver's side ----

  // Tells the session whom to wake and with which key. Thread-safe.
  void attach(Waker* waker, std::uint64_t key) {
    std::lock_guard<std::mutex> lock(session_mutex_);
    waker_ = waker;
    wake_key_ = key;
  }

  // Ends everything at once: publications refused, the waker forgotten, the
  // handle dropped (a socket still open closes without a DISCONNECT). Blocks
  // until publish() calls already inside libmosquitto have returned. Idempotent.
  // The driving thread, or any thread once no driver runs.
  void retire() {
    {
      std::lock_guard<std::mutex> lock(session_mutex_);
      stopping_ = true;
      up_ = false;
      waker_ = nullptr;
    }
    wait_publishers_gone();
    drop_handle();
    phase_ = Phase::done;
  }

  // The first attempt. The driving thread only.
  void begin(Clock::time_point now) {
    if (phase_ != Phase::idle) return;
    guarded([&] {
      for (const auto& e : endpoints_) {
        if (e.tls && !e.tls_scheme)
          log(LogLevel::info,
              e.uri + " is dialled over TLS (TLS is asked for), port " + std::to_string(e.port));
      }
      if (stop_wanted()) {
        phase_ = Phase::done;
        return;
      }
      attempt(now);
    });
  }

  // The socket is ready (readable, writable, broken bits). The driving thread only.
  void handle_io(unsigned events, Clock::time_point now) {
    guarded([&] {
      if (socket() < 0) return settle(now);
      if (phase_ == Phase::closing) {
        // Writes only: after its DISCONNECT libmosquitto takes an inbound CONNACK
        // or SUBACK for a protocol error and would close without sending it.
        if ((events & broken) != 0) {
          finish_close(now);
        } else {
          write_out(now);
        }
        return settle(now);
      }
      if ((events & (readable | broken)) != 0) {
        if (phase_ == Phase::up || phase_ == Phase::draining) last_in_ = now;
        if (phase_ == Phase::connecting) tls_witness_.hold(mosq_);
        mosquitto_loop_read(mosq_, 1);
      }
      // A TLS handshake on a refused or reset connection keeps its socket (and its hang-up): ends here.
      if ((events & broken) != 0 && phase_ == Phase::connecting && socket() >= 0 &&
          endpoints_[backoff_.address()].tls) {
        fail_reason_ = !tls_problem_.empty() ? tls_problem_ : detail::tls_hang_up(socket());
        phase_ = Phase::failed;
      }
      write_out(now);
      settle(now);
    });
  }

  // Time has reached poll_timeout() (earlier calls do nothing). The driving
  // thread only.
  void handle_timeout(Clock::time_point now) {
    guarded([&] {
      if (std::function<void()> fn = call_.take_due(now)) owner_call("timed", fn);
      switch (phase_) {
        case Phase::waiting:
          if (now >= retry_at_) attempt(now);
          return;
        case Phase::connecting:
        case Phase::subscribing:
          if (now >= connect_deadline_) {
            fail_reason_ = "no answer within " + std::to_string(options_.connect_timeout.count()) + " s";
            end_session(Outcome::failed, now);
          }
          break;
        case Phase::up:
        case Phase::draining:
          if (options_.keep_alive.count() > 0 && now >= misc_due() && socket() >= 0) {
            // libmosquitto pings (or gives up on a silent broker) and resets its own
            // clocks to now; ours follow.
            mosquitto_loop_misc(mosq_);
            last_in_ = now;
            last_out_ = now;
            write_out(now);
          }
          break;
        default: break;
      }
      settle(now);
    });
  }

  // The session woke its driver (a publish or request_stop()). The driving
  // thread only.
  void handle_wake(Clock::time_point now) {
    guarded([&] {
      if (phase_ == Phase::up || phase_ == Phase::draining) write_out(now);
      settle(now);
    });
  }

  // The driver could not watch socket() (`why` says what failed, `err` is its
  // errno): this attempt ends; on the first attempt, when it ran out of
  // resources, the session fails its start. The driving thread only.
  void abort_attempt(const std::string& why, int err, Clock::time_point now) {
    guarded([&] {
      fail_reason_ = why;
      go_down();
      drop_handle();
      if (attempts_ == 1 && detail::out_of_resources(err)) return fail_start("cannot start: " + why);
      if (phase_ == Phase::closing) return finish_close(now);
      phase_ = Phase::failed;
      settle(now);
    });
  }

  // Something the session did threw where it could not handle it: give up for
  // good, naming it. The driving thread only.
  void fault(const std::string& why) noexcept {
    try {
      fail_start("gave up: " + why);
    } catch (...) {
      phase_ = Phase::done;
    }
  }

  // The descriptor to watch, or -1. The driving thread only.
  int socket() const { return mosq_ == nullptr ? -1 : mosquitto_socket(mosq_); }

  // Changes with every connect: a new socket even where the number is the same.
  // The driving thread only.
  std::uint64_t socket_epoch() const { return epoch_; }

  // What to watch socket() for. The driving thread only.
  unsigned interest() const {
    if (socket() < 0) return 0;
    const unsigned write = mosquitto_want_write(mosq_) ? want_write : 0u;
    return phase_ == Phase::closing ? write : want_read | write;
  }

  // When handle_timeout() is next due; Clock::time_point::max() for never.
  // The driving thread only.
  Clock::time_point poll_timeout() const {
    switch (phase_) {
      case Phase::waiting: return std::min(retry_at_, call_.due());
      case Phase::connecting:
      case Phase::subscribing: return std::min(connect_deadline_, call_.due());
      case Phase::up: return std::min(misc_due(), call_.due());
      case Phase::draining: return std::min({misc_due(), drain_until_, call_.due()});
      case Phase::closing: return std::min(flush_until_, call_.due());
      default: return Clock::time_point::max();
    }
  }

  // Ended for good (stopped, failed to start, faulted): nothing more to drive.
  // The driving thread only.
  bool finished() const { return phase_ == Phase::done; }

 private:
  // Where the session stands. connecting, subscribing, up: libmosquitto's
  // callbacks move these to failed or lost; draining: stop asked while up;
  // closing: our DISCONNECT is on its way and the callbacks stand aside.
  enum class Phase { idle, waiting, connecting, subscribing, up, failed, lost, draining, closing, done };
  enum class Outcome { failed, lost, stopped };

  static Session& self(void* obj) { return *static_cast<Session*>(obj); }

  void log(LogLevel level, const std::string& text) const {
    if (!options_.log) return;
    try {
      options_.log(level, text);
    } catch (...) {
      // A log sink that throws loses its line, not the session.
    }
  }

  // Runs one step of the driver's. The owner's callbacks are caught where they run
  // (owner_call) and logged; anything else that escapes ends the session (fault).
  template <typename F>
  void guarded(F&& step) noexcept {
    try {
      step();
    } catch (const std::exception& ex) {
      fault(ex.what());
    } catch (...) {
      fault("unknown exception");
    }
  }

  template <typename F>
  void owner_call(const char* what, F&& call) {
    try {
      call();
    } catch (const std::exception& ex) {
      log(LogLevel::error, std::string("the ") + what + " callback threw: " + ex.what());
    } catch (...) {
      log(LogLevel::error, std::string("the ") + what + " callback threw");
    }
  }

  // Wakes the driver; the waker is kept alive meanwhile, as a publisher keeps it.
  void wake_driver() {
    Waker* waker = nullptr;
    std::uint64_t key = 0;
    {
      std::lock_guard<std::mutex> lock(session_mutex_);
      waker = waker_;
      key = wake_key_;
      ++publishing_;
    }
    if (waker != nullptr) waker->wake(key);
    {
      std::lock_guard<std::mutex> lock(session_mutex_);
      --publishing_;
    }
    session_cv_.notify_all();
  }

  bool stop_wanted() const {
    std::lock_guard<std::mutex> lock(session_mutex_);
    return stopping_;
  }

  std::size_t in_flight() const {
    std::lock_guard<std::mutex> lock(session_mutex_);
    return in_flight_;
  }

  void wait_publishers_gone() {
    std::unique_lock<std::mutex> lock(session_mutex_);
    session_cv_.wait(lock, [this] { return publishing_ == 0; });
  }

  void go_down() {
    {
      std::lock_guard<std::mutex> lock(session_mutex_);
      up_ = false;
    }
    wait_publishers_gone();
  }

  void drop_handle() {
    if (mosq_ == nullptr) return;
    mosquitto_destroy(mosq_);
    mosq_ = nullptr;
  }

  // Ends the session for good without being asked to; `why` is what failure() says.
  void fail_start(const std::string& why) {
    go_down();
    drop_handle();
    {
      std::lock_guard<std::mutex> lock(session_mutex_);
      failure_ = why;
    }
    phase_ = Phase::done;
    log(LogLevel::error, "client id '" + options_.client_id + "': " + why);
  }

  Clock::time_point misc_due() const {
    if (options_.keep_alive.count() <= 0) return Clock::time_point::max();
    return std::min(last_in_, last_out_) + options_.keep_alive;
  }

  // ---- libmosquitto's callbacks, inside its calls on the driving thread ----

  static void on_connect(mosquitto*, void* obj, int rc) {
    Session& s = self(obj);
    if (s.phase_ != Phase::connecting) return;
    if (rc != 0) {
      s.fail_reason_ = std::string("broker refused the connection: ") + mosquitto_connack_string(rc);
      s.phase_ = Phase::failed;
      return;
    }
    if (s.options_.subscriptions.empty()) {
      s.phase_ = Phase::up;
      return;
    }
    s.fail_reason_ = detail::subscribe_all(s.mosq_, s.options_, &s.subscribe_mid_);
    s.phase_ = s.fail_reason_.empty() ? Phase::subscribing : Phase::failed;
  }

  static void on_subscribe(mosquitto*, void* obj, int mid, int count, const int* granted) {
    Session& s = self(obj);
    if (s.phase_ != Phase::subscribing || mid != s.subscribe_mid_) return;
    s.fail_reason_ = detail::refused_subscription(s.options_, count, granted);
    s.phase_ = s.fail_reason_.empty() ? Phase::up : Phase::failed;
  }

  static void on_disconnect(mosquitto*, void* obj, int rc) {
    const int error = errno;  // of the failing read or write, for MOSQ_ERR_ERRNO
    Session& s = self(obj);
    if (s.phase_ != Phase::connecting && s.phase_ != Phase::subscribing && s.phase_ != Phase::up &&
        s.phase_ != Phase::draining)
      return;
    s.broker_closed_ = detail::closed_by_broker(rc, error);
    if (s.phase_ == Phase::connecting && s.tls_problem_.empty()) s.tls_problem_ = s.tls_witness_.refusal();
    s.fail_reason_ = s.phase_ == Phase::connecting && !s.tls_problem_.empty()
                         ? s.tls_problem_
                         : detail::disconnect_reason(rc, s.broker_closed_);
    s.phase_ = s.phase_ == Phase::up || s.phase_ == Phase::draining ? Phase::lost : Phase::failed;
  }

  static void on_publish(mosquitto*, void* obj, int) {
    Session& s = self(obj);
    std::lock_guard<std::mutex> lock(s.session_mutex_);
    if (s.in_flight_ > 0) --s.in_flight_;
  }

  // libmosquitto's own lines, set only while a TLS attempt connects: its TLS errors
  // name why the handshake failed.
  static void on_library_log(mosquitto* m, void* obj, int level, const char* text) {
    Session& s = self(obj);
    if (s.phase_ != Phase::connecting || !s.tls_problem_.empty()) return;
    const detail::Endpoint& e = s.endpoints_[s.backoff_.address()];
    s.tls_problem_ = detail::tls_problem(m, level, text, e.host, s.options_.tls_ca_file);
  }

  static void on_message(mosquitto*, void* obj, const mosquitto_message* m) {
    Session& s = self(obj);
    // A persistent session's queued messages come right after CONNACK, before
    // the SUBACK: they are handed over too.
    if ((s.phase_ != Phase::connecting && s.phase_ != Phase::subscribing && s.phase_ != Phase::up) ||
        m == nullptr || m->topic == nullptr)
      return;
    const std::size_t size = m->payloadlen > 0 ? static_cast<std::size_t>(m->payloadlen) : 0;
    {
      std::lock_guard<std::mutex> lock(s.session_mutex_);
      if (s.stopping_) return;
      ++s.stats_.received;
    }
    // Never unwinds into libmosquitto: owner_call catches.
    s.owner_call("message", [&] {
      const std::string topic(m->topic);
      s.message_retained_ = m->retain;
      if (s.options_.max_message_bytes != 0 && size > s.options_.max_message_bytes) {
        if (s.options_.oversized) s.options_.oversized(topic, size);
        return;
      }
      if (s.message_) s.message_(topic, std::string(static_cast<const char*>(m->payload), size));
    });
  }

  // ---- the driving thread ----
  // Sets up the handle for one attempt: a fresh one after any earlier attempt
  // (nothing of an earlier connection is resent), options, credentials, TLS, will.
  bool prepare(const detail::Endpoint& e) {
    if (mosq_ == nullptr || handle_used_) {
      wait_publishers_gone();
      drop_handle();
      errno = 0;
      mosq_ = mosquitto_new(options_.client_id.empty() ? nullptr : options_.client_id.c_str(),
                            options_.clean_session, this);
      if (mosq_ == nullptr) {
        resource_errno_ = errno == 0 ? ENOMEM : errno;
        fail_reason_ = "libmosquitto could not make a client: " + detail::errno_text(resource_errno_);
        return false;
      }
      handle_used_ = false;
    }
    mosquitto_connect_callback_set(mosq_, &Session::on_connect);
    mosquitto_disconnect_callback_set(mosq_, &Session::on_disconnect);
    mosquitto_subscribe_callback_set(mosq_, &Session::on_subscribe);
    mosquitto_publish_callback_set(mosq_, &Session::on_publish);
    mosquitto_message_callback_set(mosq_, &Session::on_message);
    // Each line costs libmosquitto a formatted copy: only while a TLS attempt connects.
    mosquitto_log_callback_set(mosq_, e.tls ? &Session::on_library_log : nullptr);
    fail_reason_ = detail::set_up_attempt(mosq_, options_, e);
    return fail_reason_.empty();
  }

  // One attempt on the current address.
  void attempt(Clock::time_point now) {
    const detail::Endpoint& e = endpoints_[backoff_.address()];
    {
      std::lock_guard<std::mutex> lock(session_mutex_);
      ++stats_.attempts;
    }
    ++attempts_;
    fail_reason_.clear();
    tls_problem_.clear();
    tls_witness_.arm(e, options_.tls_ca_file);
    broker_closed_ = false;
    announced_ = false;
    resource_errno_ = 0;
    phase_ = Phase::connecting;
    if (!prepare(e)) {
      if (attempts_ == 1 && detail::out_of_resources(resource_errno_))
        return fail_start("cannot start: " + fail_reason_);
      phase_ = Phase::failed;
      return settle(now);
    }
    log(LogLevel::debug, "connecting to " + e.uri + " as client id '" + options_.client_id + "'");
    handle_used_ = true;
    ++epoch_;
    errno = 0;
    const int rc =
        mosquitto_connect_async(mosq_, e.host.c_str(), e.port, static_cast<int>(options_.keep_alive.count()));
    const int err = errno;
    if (rc != MOSQ_ERR_SUCCESS) {
      // A handshake can fail within the call (its lines named why); errno text for MOSQ_ERR_ERRNO.
      fail_reason_ = !tls_problem_.empty()  ? tls_problem_
                     : rc == MOSQ_ERR_ERRNO ? detail::errno_text(err)
                                            : std::string(mosquitto_strerror(rc));
      const bool short_of = rc == MOSQ_ERR_NOMEM || (rc == MOSQ_ERR_ERRNO && detail::out_of_resources(err));
      if (attempts_ == 1 && short_of)
        return fail_start("cannot start: no socket for " + e.uri + ": " + fail_reason_);
      phase_ = Phase::failed;
      return settle(now);
    }
    detail::close_on_exec(mosquitto_socket(mosq_));
    tls_witness_.hold(mosq_);
    connect_deadline_ = now + options_.connect_timeout;
    settle(now);
  }

  // Writes what libmosquitto has queued, as far as the socket takes it.
  void write_out(Clock::time_point now) {
    if (socket() < 0 || !mosquitto_want_write(mosq_)) return;
    if (phase_ == Phase::up || phase_ == Phase::draining) last_out_ = now;
    if (phase_ == Phase::connecting) tls_witness_.hold(mosq_);
    mosquitto_loop_write(mosq_, 1);
  }

  // Ends a connection the broker may have accepted (a CONNECT was written) with
  // a DISCONNECT written out before the socket closes, so the broker drops the
  // will; then `after`. Bounded by 200 ms.
  void end_session(Outcome after, Clock::time_point now) {
    phase_ = Phase::closing;
    after_close_ = after;
    if (socket() < 0) return finish_close(now);
    mosquitto_disconnect(mosq_);
    flush_until_ = now + std::chrono::milliseconds(200);
    write_out(now);
    if (socket() < 0) finish_close(now);
  }

  // The DISCONNECT is out (libmosquitto closed the socket) or its time is up.
  void finish_close(Clock::time_point now) {
    if (socket() >= 0) {
      go_down();
      drop_handle();  // closes the socket
    }
    if (after_close_ == Outcome::stopped) {
      go_down();
      phase_ = Phase::done;
      return;
    }
    attempt_over(after_close_, now);
  }

  // Announces a link that is up, or ends it when a stop came first.
  void announce(Clock::time_point now) {
    announced_ = true;
    if (socket() >= 0) mosquitto_log_callback_set(mosq_, nullptr);  // before any publisher is let in
    {
      std::lock_guard<std::mutex> lock(session_mutex_);
      if (!stopping_) {
        up_ = true;
        in_flight_ = 0;
        ++stats_.connects;
      }
    }
    if (stop_wanted()) return end_session(Outcome::stopped, now);
    up_since_ = now;
    last_in_ = now;
    last_out_ = now;
    log(LogLevel::info,
        "connected to " + endpoints_[backoff_.address()].uri + " as client id '" + options_.client_id + "'");
    if (connected_) owner_call("connected", connected_);
  }

  // Moves the session on from what the last call left behind.
  void settle(Clock::time_point now) {
    for (;;) {
      const bool linked = phase_ == Phase::connecting || phase_ == Phase::subscribing ||
                          phase_ == Phase::up || phase_ == Phase::draining;
      if (linked && socket() < 0) {
        // Closed with no word through on_disconnect (in a TLS handshake: a certificate refused).
        if (tls_problem_.empty()) tls_problem_ = tls_witness_.refusal();
        if (fail_reason_.empty())
          fail_reason_ = !tls_problem_.empty() ? tls_problem_ : "the connection closed";
        phase_ = announced_ ? Phase::lost : Phase::failed;
      }
      switch (phase_) {
        case Phase::connecting:
        case Phase::subscribing:
          if (!stop_wanted()) return;
          end_session(Outcome::stopped, now);
          break;
        case Phase::up:
          if (!announced_) {
            announce(now);
          } else if (stop_wanted()) {
            std::lock_guard<std::mutex> lock(session_mutex_);
            drain_until_ = now + drain_;
            phase_ = Phase::draining;
          } else {
            return;
          }
          break;
        case Phase::draining:
          if (in_flight() != 0 && now < drain_until_) return;
          end_session(Outcome::stopped, now);
          break;
        case Phase::failed:
          if (socket() >= 0) {
            end_session(Outcome::failed, now);  // after the broker may have accepted it
          } else {
            attempt_over(Outcome::failed, now);
          }
          break;
        case Phase::lost: attempt_over(Outcome::lost, now); break;
        case Phase::waiting:
          if (stop_wanted()) phase_ = Phase::done;
          return;
        case Phase::closing:
          if (socket() >= 0 && now < flush_until_) return;
          finish_close(now);
          break;
        case Phase::idle:
        case Phase::done: return;
      }
    }
  }

  // Where to go after an attempt or a session ended (Backoff), told in the log.
  void attempt_over(Outcome out, Clock::time_point now) {
    go_down();
    if (stop_wanted()) {
      phase_ = Phase::done;
      return;
    }
    const std::string was = endpoints_[backoff_.address()].uri;
    const Backoff::Next next =
        backoff_.after(out == Outcome::lost ? Backoff::Ended::lost : Backoff::Ended::failed, broker_closed_,
                       now - up_since_);
    const std::string& to = endpoints_[next.address].uri;
    if (out == Outcome::lost && next.closed_soon >= 2) {
      log(LogLevel::error,
          "lost the connection to " + was + ": the broker closed it " + std::to_string(next.closed_soon) +
              " times in a row soon after each connect; another client connecting with client id '" +
              options_.client_id + "' takes the session over" +
              (options_.takeover_hint.empty() ? std::string() : " (" + options_.takeover_hint + ")"));
    } else if (out == Outcome::lost) {
      log(LogLevel::warn, "lost the connection to " + was + ": " + fail_reason_);
    }
    if (!next.wait) {
      if (out == Outcome::failed) {
        log(LogLevel::warn, "cannot connect to " + was + ": " + fail_reason_ + "; trying " + to);
      } else {
        log(LogLevel::info, "reconnecting at once to " + to);
      }
      return attempt(now);
    }
    const std::string pause =
        detail::ms_text(std::chrono::duration_cast<std::chrono::milliseconds>(next.pause));
    if (out == Outcome::failed) {
      log(LogLevel::warn,
          "cannot connect to " + was + ": " + fail_reason_ + "; next attempt in " + pause + " (" + to + ")");
    } else {
      log(LogLevel::info, "reconnecting in " + pause + " (" + to + ")");
    }
    retry_at_ = now + next.pause;
    phase_ = Phase::waiting;
  }

  const Options options_;
  const std::vector<detail::Endpoint> endpoints_;
  const ConnectedFn connected_;
  const MessageFn message_;

  mutable std::mutex session_mutex_;
  std::condition_variable session_cv_;
  bool up_ = false;
  bool stopping_ = false;
  std::chrono::milliseconds drain_{500};
  std::size_t in_flight_ = 0;
  int publishing_ = 0;  // publish() calls past the check, not yet out
  Stats stats_;
  Waker* waker_ = nullptr;
  std::uint64_t wake_key_ = 0;
  std::string failure_;
  detail::OwnerCall call_;  // the owner's timed call (thread-safe itself)

  // The driving thread only.
  Phase phase_ = Phase::idle;
  Outcome after_close_ = Outcome::stopped;
  Backoff backoff_;
  std::uint64_t attempts_ = 0;
  std::uint64_t epoch_ = 0;
  int subscribe_mid_ = 0;
  int resource_errno_ = 0;
  bool handle_used_ = false;
  bool announced_ = false;
  bool broker_closed_ = false;
  bool message_retained_ = false;
  Clock::time_point up_since_{};
  Clock::time_point connect_deadline_{};
  Clock::time_point retry_at_{};
  Clock::time_point drain_until_{};
  Clock::time_point flush_until_{};
  Clock::time_point last_in_{};   // last read while up (libmosquitto's last_msg_in follows it)
  Clock::time_point last_out_{};  // last write while up (and its next_msg_out)
  std::string fail_reason_;
  std::string tls_problem_;  // why this attempt's TLS handshake failed, from libmosquitto's lines
  detail::HandshakeWitness tls_witness_;  // this attempt's TLS connection, read when its log stayed silent
  mosquitto* mosq_ = nullptr;
};

}  // namespace mission_adapters::mqtt
