#pragma once
// Many mqtt::Sessions on one thread: one epoll set over their sockets, one timer
// heap for their keep-alives, connect deadlines, back-off pauses and drains, and an
// eventfd through which other threads wake it. A loop of one is a client.
//
// Contract
// - run() and run_once() block in epoll_wait only, until a socket is ready, the
//   earliest session timer is due, or a wake: add(), remove(), request_stop(),
//   interrupt(), or a Session::publish() / request_stop() from another thread (one
//   eventfd write per batch; from the loop's own thread, none).
// - add(), remove(), request_stop(), interrupt() and size() never wait for the
//   network or the loop; they take the inbox lock briefly.
// - The loop thread waits elsewhere only inside a session, for publish() calls
//   already inside libmosquitto, before it replaces or drops that session's handle.
// - Every callback runs on the loop thread, one at a time; a slow callback delays
//   every session of the loop.
// - No exception leaves run() from a session: one whose step throws ends with
//   failure() naming it and the others go on. run_once() throws only when the
//   epoll set itself fails.
// - The loop watches only what mosquitto_socket() hands out and its own eventfd.
//   Registrations are one-shot and re-armed after each event: a socket libmosquitto
//   closed while a child process still held a copy can report once, never spin.

#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <random>
#include <stdexcept>
#include <string>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include "mission_adapters/mqtt/session.hpp"

namespace mission_adapters::mqtt {

namespace detail {

struct LoopTimer {
  Session::Clock::time_point at;
  std::uint32_t slot;
  std::uint32_t gen;
};

// Min-heap order for std::push_heap / std::pop_heap.
inline bool later(const LoopTimer& a, const LoopTimer& b) { return a.at > b.at; }

inline std::uint64_t mix(std::uint64_t x) {
  x += 0x9E3779B97F4A7C15ull;
  x = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9ull;
  x = (x ^ (x >> 27)) * 0x94D049BB133111EBull;
  return x ^ (x >> 31);
}

inline std::uint64_t key_of(std::uint32_t slot, std::uint32_t tag) {
  return (static_cast<std::uint64_t>(tag) << 32) | slot;
}

}  // namespace detail

struct LoopSettings {
  // Each session's back-off pause is drawn from [pause x (1 - jitter), pause].
  double reconnect_jitter = 0.5;
  // 0: from std::random_device.
  std::uint64_t seed = 0;
};

// inbox_mutex_ guards adds_, removes_, woken_, all_woken_, wake_pending_,
// stop_wanted_, stop_drain_, held_, added_ and loop_thread_. Everything else (the slots,
// the timer heap, the epoll registrations) belongs to the thread that runs it.
class Loop final : private Session::Waker {
 public:
  using Clock = Session::Clock;

  using Settings = LoopSettings;

  // Makes the epoll set and the eventfd; starts no thread. Throws
  // std::runtime_error naming what the kernel refused.
  explicit Loop(Settings settings = {}) : settings_(settings) {
    if (settings_.seed == 0) {
      std::random_device device;
      settings_.seed = (static_cast<std::uint64_t>(device()) << 32) ^ device();
    }
    epoll_fd_ = ::epoll_create1(EPOLL_CLOEXEC);
    if (epoll_fd_ < 0) throw std::runtime_error("epoll_create1 failed: " + detail::errno_text(errno));
    wake_fd_ = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.u64 = kWakeKey;
    if (wake_fd_ < 0 || ::epoll_ctl(epoll_fd_, EPOLL_CTL_ADD, wake_fd_, &ev) != 0) {
      const std::string why = detail::errno_text(errno);
      if (wake_fd_ >= 0) ::close(wake_fd_);
      ::close(epoll_fd_);
      throw std::runtime_error("the loop's eventfd failed: " + why);
    }
  }

  Loop(const Loop&) = delete;
  Loop& operator=(const Loop&) = delete;
  Loop(Loop&&) = delete;
  Loop& operator=(Loop&&) = delete;

  // Sessions still held are dropped without a DISCONNECT (their brokers send the
  // wills); remove() futures become ready. Not thread-safe: no thread may be
  // running the loop.
  ~Loop() {
    for (std::uint32_t i = 0; i < slots_.size(); ++i) {
      if (slots_[i].session) release(i);
    }
    std::vector<std::shared_ptr<Session>> adds;
    std::vector<Removal> removes;
    {
      std::lock_guard<std::mutex> lock(inbox_mutex_);
      adds.swap(adds_);
      removes.swap(removes_);
    }
    for (auto& s : adds) s->retire();
    for (auto& r : removes) r.done.set_value();
    ::close(wake_fd_);
    ::close(epoll_fd_);
  }

  // Makes a session and hands it to the loop, which starts connecting it on its
  // next round. Throws std::invalid_argument for an address it cannot dial,
  // std::runtime_error (or std::bad_alloc) when it cannot get memory, and
  // std::logic_error once a stop was asked; the loop and its other sessions are
  // unaffected. A session that then finds no descriptor fails its start: it ends,
  // and failure() says why. Thread-safe. Does not block.
  std::shared_ptr<Session> add(Options options, Session::ConnectedFn connected, Session::MessageFn message) {
    std::uint64_t n = 0;
    {
      std::lock_guard<std::mutex> lock(inbox_mutex_);
      if (stop_wanted_) throw std::logic_error("mqtt::Loop::add after request_stop");
      n = ++added_;
    }
    SessionTuning tuning;
    tuning.reconnect_jitter = settings_.reconnect_jitter;
    tuning.seed = detail::mix(settings_.seed ^ detail::mix(n));
    auto session =
        std::make_shared<Session>(std::move(options), std::move(connected), std::move(message), tuning);
    {
      std::lock_guard<std::mutex> lock(inbox_mutex_);
      if (stop_wanted_) throw std::logic_error("mqtt::Loop::add after request_stop");
      adds_.push_back(session);
      ++held_;
    }
    poke();
    return session;
  }

  // Ends the session as Session::request_stop() does and lets go of it once it has
  // closed; the future becomes ready then (or when the loop is destroyed). Never
  // wait on it from the loop's thread. Thread-safe. Does not block.
  std::future<void> remove(const std::shared_ptr<Session>& session,
                           std::chrono::milliseconds drain = std::chrono::milliseconds(500)) {
    std::promise<void> done;
    auto future = done.get_future();
    if (!session) {
      done.set_value();
      return future;
    }
    session->request_stop(drain);
    {
      std::lock_guard<std::mutex> lock(inbox_mutex_);
      removes_.push_back({session.get(), std::move(done)});
    }
    poke();
    return future;
  }

  // Ends every session (each as request_stop(drain)); run() returns once all have
  // closed. Idempotent; the first drain counts. Thread-safe. Does not block.
  void request_stop(std::chrono::milliseconds drain = std::chrono::milliseconds(500)) {
    {
      std::lock_guard<std::mutex> lock(inbox_mutex_);
      if (stop_wanted_) return;
      stop_wanted_ = true;
      stop_drain_ = drain;
    }
    poke();
  }

  // Ends the loop thread's current or next wait (run_once() returns), for an owner
  // that keeps work of its own beside the sessions. Thread-safe. Does not block.
  void interrupt() { poke(); }

  // Sessions added and not yet let go of. Thread-safe. Does not block.
  std::size_t size() const {
    std::lock_guard<std::mutex> lock(inbox_mutex_);
    return held_;
  }

  // Runs rounds until a stop was asked and every session has closed. Blocks.
  // Not thread-safe: one thread runs the loop (the callbacks' thread).
  void run() {
    while (run_once(std::chrono::hours(1))) {
    }
  }

  // One round: what the other threads handed in, the timers that are due, then up
  // to `max_wait` for sockets, timers or a wake. Returns false once a stop was
  // asked and every session has closed. Not thread-safe: the loop's one thread.
  bool run_once(std::chrono::milliseconds max_wait) {
    drain_inbox(Clock::now());
    fire_timers(Clock::now());
    if (stopping_ && live_ == 0 && !inbox_waiting()) return false;
    int timeout = static_cast<int>(std::min<long long>(max_wait.count(), 3'600'000));
    if (inbox_waiting()) {
      timeout = 0;
    } else if (!timers_.empty()) {
      const auto left = timers_.front().at - Clock::now();
      // Rounded up: a timer never fires before its time.
      const auto ms = std::chrono::ceil<std::chrono::milliseconds>(left).count();
      timeout = static_cast<int>(std::clamp<long long>(ms, 0, timeout));
    }
    const int n = ::epoll_wait(epoll_fd_, events_.data(), static_cast<int>(events_.size()), timeout);
    if (n < 0 && errno != EINTR) throw std::runtime_error("epoll_wait failed: " + detail::errno_text(errno));
    const auto now = Clock::now();
    for (int e = 0; e < n; ++e) {
      const epoll_event& ev = events_[static_cast<std::size_t>(e)];
      if (ev.data.u64 == kWakeKey) {
        std::uint64_t count = 0;
        (void)!::read(wake_fd_, &count, sizeof count);
        std::lock_guard<std::mutex> lock(inbox_mutex_);
        wake_pending_ = false;
        continue;
      }
      const auto i = static_cast<std::uint32_t>(ev.data.u64 & 0xFFFFFFFFu);
      const auto reg = static_cast<std::uint32_t>(ev.data.u64 >> 32);
      // A registration of a socket since closed, or of a slot since reused.
      if (i >= slots_.size() || !slots_[i].session || slots_[i].reg != reg || slots_[i].fd < 0) continue;
      slots_[i].armed = false;
      unsigned what = 0;
      if ((ev.events & EPOLLIN) != 0) what |= Session::readable;
      if ((ev.events & EPOLLOUT) != 0) what |= Session::writable;
      if ((ev.events & (EPOLLERR | EPOLLHUP)) != 0) what |= Session::broken;
      slots_[i].session->handle_io(what, now);
      sync(i, now);
    }
    fire_timers(Clock::now());
    return true;
  }

 private:
  static constexpr std::uint64_t kWakeKey = ~std::uint64_t{0};

  struct Removal {
    Session* session;
    std::promise<void> done;
  };

  struct Slot {
    std::shared_ptr<Session> session;
    std::uint32_t gen = 0;  // changes each time the slot is taken: wake keys, timers
    std::uint32_t reg = 0;  // changes with each epoll registration: event keys
    int fd = -1;            // the registered descriptor, or -1
    std::uint64_t epoch = 0;
    std::uint32_t events = 0;
    bool armed = false;
    Clock::time_point scheduled = Clock::time_point::max();  // the live timer entry
    std::vector<std::promise<void>> closers;
  };

  // Session::Waker: a session has work for the loop.
  void wake(std::uint64_t key) noexcept override {
    bool write = false;
    {
      std::lock_guard<std::mutex> lock(inbox_mutex_);
      try {
        woken_.push_back(key);
      } catch (...) {
        all_woken_ = true;
      }
      if (std::this_thread::get_id() != loop_thread_ && !wake_pending_) {
        wake_pending_ = true;
        write = true;
      }
    }
    if (write) {
      const std::uint64_t one = 1;
      (void)!::write(wake_fd_, &one, sizeof one);
    }
  }

  void poke() {
    {
      std::lock_guard<std::mutex> lock(inbox_mutex_);
      if (wake_pending_) return;
      wake_pending_ = true;
    }
    const std::uint64_t one = 1;
    (void)!::write(wake_fd_, &one, sizeof one);
  }

  bool inbox_waiting() const {
    std::lock_guard<std::mutex> lock(inbox_mutex_);
    return !adds_.empty() || !removes_.empty() || !woken_.empty() || all_woken_ ||
           (stop_wanted_ && !stopping_);
  }

  Session* live(std::uint64_t key) {
    const auto i = static_cast<std::uint32_t>(key & 0xFFFFFFFFu);
    if (i >= slots_.size() || !slots_[i].session || slots_[i].gen != static_cast<std::uint32_t>(key >> 32))
      return nullptr;
    return slots_[i].session.get();
  }

  void drain_inbox(Clock::time_point now) {
    std::vector<std::shared_ptr<Session>> adds;
    std::vector<Removal> removes;
    std::vector<std::uint64_t> woken;
    bool all = false;
    bool stop = false;
    std::chrono::milliseconds drain{0};
    {
      std::lock_guard<std::mutex> lock(inbox_mutex_);
      loop_thread_ = std::this_thread::get_id();
      adds.swap(adds_);
      removes.swap(removes_);
      woken.swap(woken_);
      all = all_woken_;
      all_woken_ = false;
      stop = stop_wanted_;
      drain = stop_drain_;
    }
    for (auto& s : adds) {
      try {
        attach(s, now);
      } catch (const std::exception& ex) {
        // No room for one more: that session fails its start, the others go on.
        s->fault(std::string("the loop could not take it: ") + ex.what());
        forget(*s);
      }
    }
    for (auto& r : removes) {
      const auto at = index_.find(r.session);
      if (at == index_.end()) {
        r.done.set_value();
      } else {
        slots_[at->second].closers.push_back(std::move(r.done));
      }
    }
    if (stop && !stopping_) {
      stopping_ = true;
      for (auto& sl : slots_) {
        if (sl.session) sl.session->request_stop(drain);
      }
      all = true;
    }
    if (all) {
      for (std::uint32_t i = 0; i < slots_.size(); ++i) {
        if (!slots_[i].session) continue;
        slots_[i].session->handle_wake(now);
        sync(i, now);
      }
      return;
    }
    for (const std::uint64_t key : woken) {
      Session* s = live(key);
      if (s == nullptr) continue;
      s->handle_wake(now);
      sync(static_cast<std::uint32_t>(key & 0xFFFFFFFFu), now);
    }
  }

  // Takes a slot for the session and begins it. Throws std::bad_alloc before the
  // session is in any table.
  void attach(const std::shared_ptr<Session>& session, Clock::time_point now) {
    std::uint32_t i = 0;
    if (!free_.empty()) {
      i = free_.back();
    } else {
      i = static_cast<std::uint32_t>(slots_.size());
      slots_.emplace_back();
      free_.push_back(i);
    }
    free_.reserve(slots_.size());  // so that release() never allocates
    index_.emplace(session.get(), i);
    free_.pop_back();
    Slot& sl = slots_[i];
    sl.session = session;
    ++sl.gen;
    sl.fd = -1;
    sl.epoch = ~std::uint64_t{0};  // never a session's: the first sync registers
    sl.armed = false;
    sl.scheduled = Clock::time_point::max();
    ++live_;
    sl.session->attach(this, detail::key_of(i, sl.gen));
    if (stopping_) sl.session->request_stop(std::chrono::milliseconds(0));
    sl.session->begin(now);
    sync(i, now);
  }

  // A session that never got a slot.
  void forget(Session& s) {
    s.retire();
    std::lock_guard<std::mutex> lock(inbox_mutex_);
    --held_;
  }

  void release(std::uint32_t i) {
    Slot& sl = slots_[i];
    std::shared_ptr<Session> s = std::move(sl.session);
    sl.session.reset();
    index_.erase(s.get());
    s->retire();  // closes a socket still open; the kernel takes it out of the set
    sl.fd = -1;
    sl.scheduled = Clock::time_point::max();
    for (auto& p : sl.closers) p.set_value();
    sl.closers.clear();
    free_.push_back(i);
    --live_;
    std::lock_guard<std::mutex> lock(inbox_mutex_);
    --held_;
  }

  static std::uint32_t epoll_events(unsigned interest) {
    std::uint32_t ev = EPOLLONESHOT;
    if ((interest & Session::want_read) != 0) ev |= EPOLLIN;
    if ((interest & Session::want_write) != 0) ev |= EPOLLOUT;
    return ev;
  }

  // Brings the slot's registration and timer in line with what the session wants
  // now; lets go of a finished session.
  void sync(std::uint32_t i, Clock::time_point now) {
    Slot& sl = slots_[i];
    Session& s = *sl.session;
    if (s.finished()) return release(i);
    const int fd = s.socket();
    if (fd != sl.fd || s.socket_epoch() != sl.epoch) {
      // The old descriptor was closed by libmosquitto and left the set with it.
      sl.fd = -1;
      sl.armed = false;
      sl.epoch = s.socket_epoch();
      if (fd >= 0) {
        sl.reg = ++next_reg_;
        if (!watch(sl, i, fd, EPOLL_CTL_ADD, s, now)) return sync(i, now);
        sl.fd = fd;
      }
    } else if (fd >= 0 && (!sl.armed || epoll_events(s.interest()) != sl.events)) {
      if (!watch(sl, i, fd, EPOLL_CTL_MOD, s, now)) return sync(i, now);
    }
    const auto due = s.poll_timeout();
    if (due < sl.scheduled) {
      try {
        timers_.push_back({due, i, sl.gen});
      } catch (const std::bad_alloc&) {
        s.fault("no memory for a timer");
        return release(i);
      }
      std::push_heap(timers_.begin(), timers_.end(), detail::later);
      sl.scheduled = due;
    }
  }

  // One epoll_ctl; on failure the session's attempt ends (its socket closes).
  bool watch(Slot& sl, std::uint32_t i, int fd, int op, Session& s, Clock::time_point now) const {
    epoll_event ev{};
    ev.events = epoll_events(s.interest());
    ev.data.u64 = detail::key_of(i, sl.reg);
    if (::epoll_ctl(epoll_fd_, op, fd, &ev) == 0) {
      sl.events = ev.events;
      sl.armed = true;
      return true;
    }
    const int err = errno;
    sl.fd = -1;
    sl.armed = false;
    s.abort_attempt("cannot watch the socket: " + detail::errno_text(err), err, now);
    return false;
  }

  // Fires the timers due now. One whose session is due again at once waits for the
  // next round, so a session cannot hold the loop.
  void fire_timers(Clock::time_point now) {
    due_.clear();
    while (!timers_.empty() && timers_.front().at <= now) {
      std::pop_heap(timers_.begin(), timers_.end(), detail::later);
      due_.push_back(timers_.back());
      timers_.pop_back();
    }
    for (const detail::LoopTimer& t : due_) {
      Slot& sl = slots_[t.slot];
      // An entry for a session since let go of, or one superseded by an earlier one.
      if (!sl.session || sl.gen != t.gen || sl.scheduled != t.at) continue;
      sl.scheduled = Clock::time_point::max();
      sl.session->handle_timeout(now);
      sync(t.slot, now);
    }
  }

  Settings settings_;
  int epoll_fd_ = -1;
  int wake_fd_ = -1;

  mutable std::mutex inbox_mutex_;
  std::vector<std::shared_ptr<Session>> adds_;
  std::vector<Removal> removes_;
  std::vector<std::uint64_t> woken_;
  bool all_woken_ = false;
  bool wake_pending_ = false;
  bool stop_wanted_ = false;
  std::chrono::milliseconds stop_drain_{500};
  std::size_t held_ = 0;
  std::uint64_t added_ = 0;
  std::thread::id loop_thread_{};

  // The loop's thread only.
  std::vector<Slot> slots_;
  std::vector<std::uint32_t> free_;
  std::unordered_map<const Session*, std::uint32_t> index_;
  std::vector<detail::LoopTimer> timers_;
  std::vector<detail::LoopTimer> due_;
  std::array<epoll_event, 256> events_{};
  std::uint32_t next_reg_ = 0;
  std::size_t live_ = 0;
  bool stopping_ = false;
};

// The thread that runs a Loop. The constructor makes the loop and no thread;
// start() starts the one thread; stop() ends every session cleanly and joins it;
// the destructor stops. state_mutex_ guards fault_ and runner_; thread_ and
// started_ belong to the owner's thread (the loop's thread never reads them).
class LoopThread {
 public:
  // Throws as Loop's constructor does.
  explicit LoopThread(Loop::Settings settings = {}) : loop_(settings) {}

  LoopThread(const LoopThread&) = delete;
  LoopThread& operator=(const LoopThread&) = delete;

  // Stops as stop() does, with its default drain.
  ~LoopThread() {
    try {
      stop();
    } catch (...) {
      // Only a stop from the loop's own thread throws; the thread is then left to end.
    }
  }

  // Starts the loop's thread and returns at once. Throws std::logic_error when
  // called twice, std::system_error when no thread can be had. Not thread-safe.
  void start() {
    if (started_) throw std::logic_error("mqtt::LoopThread::start called twice");
    thread_ = std::thread([this] { body(); });
    started_ = true;
  }

  // Ends every session (publications outstanding get up to `drain`, then a
  // DISCONNECT) and joins the thread. Idempotent. Blocks for about drain + 200 ms.
  // From the loop's own thread (a callback) it asks all the same, then throws
  // std::logic_error: a thread cannot join itself. Not thread-safe: the owner's
  // thread, or a callback.
  void stop(std::chrono::milliseconds drain = std::chrono::milliseconds(500)) {
    loop_.request_stop(drain);
    if (on_loop_thread()) throw std::logic_error("mqtt::LoopThread::stop from the loop's own thread");
    if (thread_.joinable()) thread_.join();
  }

  // The loop, to add() and remove() sessions on. Thread-safe (the loop outlives
  // the thread); its run() and run_once() are the thread's alone.
  Loop& loop() { return loop_; }

  // What ended the thread early (the epoll set failed), or empty. Thread-safe.
  std::string fault() const {
    std::lock_guard<std::mutex> lock(state_mutex_);
    return fault_;
  }

 private:
  // Whether the caller is the loop's thread, told without reading thread_ (which
  // start() may still be assigning). Thread-safe.
  bool on_loop_thread() const {
    std::lock_guard<std::mutex> lock(state_mutex_);
    return runner_ == std::this_thread::get_id();
  }

  void body() noexcept {
    {
      std::lock_guard<std::mutex> lock(state_mutex_);
      runner_ = std::this_thread::get_id();
    }
    std::string why;
    try {
      loop_.run();
    } catch (const std::exception& ex) {
      why = ex.what();
    } catch (...) {
      why = "unknown exception";
    }
    // Cleared before the thread ends: a later thread may be given the same id.
    std::lock_guard<std::mutex> lock(state_mutex_);
    fault_ = why;
    runner_ = std::thread::id();
  }

  Loop loop_;
  std::thread thread_;
  bool started_ = false;
  mutable std::mutex state_mutex_;
  std::string fault_;
  std::thread::id runner_;  // the loop's thread while it runs the loop, else none
};

}  // namespace mission_adapters::mqtt
