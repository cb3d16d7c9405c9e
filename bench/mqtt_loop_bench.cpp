// Idle cost of MQTT sessions on one mqtt::Loop thread against bare libmosquitto
// clients on one epoll, on the same local Mosquitto: CPU microseconds per second
// and resident KiB per session while N sessions sit connected with nothing to say
// but their keep-alives. Also the time for all N to connect, and, on the loop, for
// all to come back after the broker restarts on the same port.
//
// Each variant runs in a process of its own with its own broker, so that memory
// and CPU (getrusage of that process: every thread, not the broker) are its own.
// The bare clients call mosquitto_loop_misc for all on a fixed tick (1 s, as
// libmosquitto's own loop does, and keep-alive / 2); the loop schedules each
// session's own keep-alive on its timer heap.
//
// Usage: mqtt_loop_bench [--sessions N] [--keep-alive S] [--seconds T]
// Target: the loop at most 2x the bare clients' idle CPU.

#include <mosquitto.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "../tests/mqtt/mosquitto_broker.hpp"
#include "mission_adapters/mqtt/loop.hpp"

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

struct Config {
  std::size_t sessions = 1000;
  int keep_alive = 5;
  int seconds = 15;
};

// The child sends this struct to its parent as raw bytes, so it must stay trivially copyable: a
// string or pointer member would not survive the trip. A default Figures has ok false, which is
// what an early return reports.
struct Figures {
  double cpu_us_per_s = 0;  // the whole process, per second of idling
  double rss_kib = 0;       // growth from before the first client to all connected
  double connect_ms = 0;    // first add to all connected
  double reconnect_ms = 0;  // broker back to all reconnected (loop only)
  double reconnect_p10_ms = 0;
  double reconnect_p90_ms = 0;
  int threads = 0;
  bool ok = false;
};

double now_ms(Clock::time_point t0) {
  return std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
}

double cpu_us() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) * 1e6 +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec);
}

// The second field of statm is the resident size in pages; the first is read only to get past it.
// With 4 KiB pages, 250 resident pages give 1000 KiB.
double rss_kib() {
  std::ifstream in("/proc/self/statm");
  long pages = 0;
  long resident = 0;
  in >> pages >> resident;
  return static_cast<double>(resident) * static_cast<double>(::sysconf(_SC_PAGESIZE)) / 1024.0;
}

int threads_now() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    // "Threads:" is 8 characters long, so the number is parsed from just behind it; atoi skips the
    // white space in between.
    if (line.rfind("Threads:", 0) == 0) return std::atoi(line.c_str() + 8);
  }
  return 0;
}

// Polls every 5 ms, so a time taken after it returns can be late by about that much. The predicate
// is tested before the deadline, so one that already holds succeeds at once.
bool wait_for(const std::function<bool()>& pred, std::chrono::seconds limit) {
  const auto until = Clock::now() + limit;
  while (!pred()) {
    if (Clock::now() > until) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

// ---- N bare libmosquitto clients on one epoll, one thread ----

struct BareClient {
  // libmosquitto is handed this struct's address as its callback argument, so the struct must not
  // move while the client lives; the fleet therefore holds each one by unique_ptr.
  mosquitto* m = nullptr;
  std::atomic<bool> up{false};
  // The socket and event mask last given to epoll, which watch() compares against; -1 means
  // nothing is registered yet.
  int fd = -1;
  std::uint32_t events = 0;
};

// Runs on the fleet's thread, from within libmosquitto's loop calls, while the measuring thread
// reads the flag through up(); hence the atomic.
void bare_on_connect(mosquitto*, void* obj, int rc) { static_cast<BareClient*>(obj)->up = rc == 0; }

class BareFleet {
 public:
  BareFleet(const Config& c, int port, std::chrono::milliseconds tick) : tick_(tick) {
    ep_ = ::epoll_create1(EPOLL_CLOEXEC);
    clients_.reserve(c.sessions);
    for (std::size_t i = 0; i < c.sessions; ++i) {
      auto b = std::make_unique<BareClient>();
      const std::string id = "bare-" + std::to_string(i);
      b->m = mosquitto_new(id.c_str(), true, b.get());
      mosquitto_int_option(b->m, MOSQ_OPT_PROTOCOL_VERSION, MQTT_PROTOCOL_V311);
      mosquitto_int_option(b->m, MOSQ_OPT_TCP_NODELAY, 1);
      mosquitto_connect_callback_set(b->m, bare_on_connect);
      clients_.push_back(std::move(b));
    }
    // Started last, when clients_ is complete: from here on the vector itself is not changed, so
    // run() and up() can both walk it without a lock.
    thread_ = std::thread([this, port, ka = c.keep_alive] { run(port, ka); });
  }
  // The thread must be joined before the clients are destroyed and the epoll descriptor closed,
  // since run() uses both. It sees done_ after at most one epoll_wait, which is capped at 200 ms.
  ~BareFleet() {
    done_ = true;
    thread_.join();
    for (auto& b : clients_) mosquitto_destroy(b->m);
    ::close(ep_);
  }
  std::size_t up() const {
    std::size_t n = 0;
    for (const auto& b : clients_) n += b->up.load();
    return n;
  }

 private:
  void watch(std::size_t i) {
    BareClient& b = *clients_[i];
    const int fd = mosquitto_socket(b.m);
    // EPOLLOUT is asked for only while libmosquitto has something to send. This epoll set is
    // level-triggered, so an idle writable socket would otherwise wake the loop without end and
    // ruin the idle figure.
    const std::uint32_t ev = EPOLLIN | (mosquitto_want_write(b.m) ? EPOLLOUT : 0u);
    // Most calls change nothing; returning here saves a system call per client per tick.
    if (fd == b.fd && ev == b.events) return;
    epoll_event e{};
    e.events = ev;
    e.data.u64 = i;
    ::epoll_ctl(ep_, fd == b.fd ? EPOLL_CTL_MOD : EPOLL_CTL_ADD, fd, &e);
    b.fd = fd;
    b.events = ev;
  }

  void run(int port, int keep_alive) {
    for (std::size_t i = 0; i < clients_.size(); ++i) {
      // The async call does not wait for the broker's answer, so one thread can start all
      // connections in turn; the answers are handled in the loop below.
      mosquitto_connect_async(clients_[i]->m, "127.0.0.1", port, keep_alive);
      watch(i);
    }
    std::vector<epoll_event> evs(256);
    auto next_tick = Clock::now() + tick_;
    while (!done_) {
      // Rounded up so that the wait does not end just short of the tick: 0.4 ms left becomes 1,
      // where 0 would make the loop spin. The clamp turns an overdue tick into 0, as a negative
      // timeout would block indefinitely, and its upper bound keeps done_ checked.
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(next_tick - Clock::now()).count();
      const int n = ::epoll_wait(ep_, evs.data(), static_cast<int>(evs.size()),
                                 static_cast<int>(std::clamp<long long>(left, 0, 200)));
      for (int k = 0; k < n; ++k) {
        const auto i = static_cast<std::size_t>(evs[static_cast<std::size_t>(k)].data.u64);
        mosquitto* m = clients_[i]->m;
        // epoll reports errors and hang-ups without being asked; they go to the read call too, so
        // that libmosquitto notices the broken connection.
        if (evs[static_cast<std::size_t>(k)].events & (EPOLLIN | EPOLLERR | EPOLLHUP))
          mosquitto_loop_read(m, 1);
        // Asked again after the read, which may have queued a reply; it then goes out without
        // another epoll round.
        if (mosquitto_want_write(m)) mosquitto_loop_write(m, 1);
        watch(i);
      }
      if (Clock::now() >= next_tick) {
        for (std::size_t i = 0; i < clients_.size(); ++i) {
          // Keep-alive pings are sent from here, so a ping can go out up to one tick late. This
          // pass over all clients is the main periodic cost of the bare variant.
          mosquitto_loop_misc(clients_[i]->m);
          if (mosquitto_want_write(clients_[i]->m)) mosquitto_loop_write(clients_[i]->m, 1);
          watch(i);
        }
        // Advanced from the planned time, not from now, so a slow pass does not stretch the
        // period.
        next_tick += tick_;
      }
    }
  }

  std::chrono::milliseconds tick_;
  int ep_ = -1;
  std::vector<std::unique_ptr<BareClient>> clients_;
  std::atomic<bool> done_{false};
  std::thread thread_;
};

Figures measure_bare(const Config& c, std::chrono::milliseconds tick) {
  Figures f;
  mqtt_test::MosquittoBroker broker;
  broker.start();
  mosquitto_lib_init();
  // Taken after the broker and the library are up, so their memory is not charged to the sessions.
  const double rss0 = rss_kib();
  const auto t0 = Clock::now();
  BareFleet fleet(c, broker.port(), tick);
  if (!wait_for([&] { return fleet.up() == c.sessions; }, 60s)) return f;
  f.connect_ms = now_ms(t0);
  // Lets the work of connecting die down before memory and CPU are sampled.
  std::this_thread::sleep_for(1s);
  f.rss_kib = (rss_kib() - rss0) / static_cast<double>(c.sessions);
  f.threads = threads_now();
  const double cpu0 = cpu_us();
  const auto w0 = Clock::now();
  std::this_thread::sleep_for(std::chrono::seconds(c.seconds));
  // Divides by the time really elapsed, since a sleep may last longer than asked.
  f.cpu_us_per_s = (cpu_us() - cpu0) / std::chrono::duration<double>(Clock::now() - w0).count();
  f.ok = fleet.up() == c.sessions;
  return f;
}

// ---- N sessions on one mqtt::Loop ----

Figures measure_loop(const Config& c) {
  Figures f;
  mqtt_test::MosquittoBroker broker;
  broker.start();
  const std::size_t n = c.sessions;
  // Sized once, since atomics can be neither copied nor moved. This and back_at are declared
  // before the loop and so destroyed after it, because the connect callbacks refer to them.
  std::vector<std::atomic<int>> connects(n);
  std::vector<std::atomic<std::int64_t>> back_at(n);
  const double rss0 = rss_kib();
  const auto t0 = Clock::now();
  auto stamp = [t0] {
    return std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - t0).count();
  };
  mission_adapters::mqtt::LoopThread loop;
  loop.start();
  std::vector<std::shared_ptr<mission_adapters::mqtt::Session>> sessions;
  sessions.reserve(n);
  for (std::size_t i = 0; i < n; ++i) {
    mission_adapters::mqtt::Options o;
    o.server_uri = broker.uri();
    o.client_id = "loop-" + std::to_string(i);
    o.keep_alive = std::chrono::seconds(c.keep_alive);
    sessions.push_back(loop.loop().add(
        o,
        [&, i] {
          // The first connect only counts; the second is the return after the broker restart and
          // takes the time stamp. Later reconnects leave that stamp alone.
          if (++connects[i] == 2) back_at[i] = stamp();
        },
        nullptr));
  }
  // How many sessions have connected at least k times: k = 1 for the first connect, k = 2 for the
  // return after the restart.
  const auto count = [&](int k) {
    std::size_t m = 0;
    for (const auto& x : connects) m += x.load() >= k;
    return m;
  };
  if (!wait_for([&] { return count(1) == n; }, 60s)) return f;
  f.connect_ms = now_ms(t0);
  std::this_thread::sleep_for(1s);
  f.rss_kib = (rss_kib() - rss0) / static_cast<double>(n);
  f.threads = threads_now();
  const double cpu0 = cpu_us();
  const auto w0 = Clock::now();
  std::this_thread::sleep_for(std::chrono::seconds(c.seconds));
  f.cpu_us_per_s = (cpu_us() - cpu0) / std::chrono::duration<double>(Clock::now() - w0).count();
  f.ok = count(1) == n;

  // The idle figures are already stored, so the restart and the reconnects do not add to them.
  broker.stop();
  broker.start();
  const auto back = stamp();
  if (!wait_for([&] { return count(2) == n; }, 60s)) {
    f.ok = false;
    return f;
  }
  std::vector<std::int64_t> ts;
  for (const auto& b : back_at) ts.push_back(b.load() - back);
  std::sort(ts.begin(), ts.end());
  // Sorted, so the last entry is the slowest session. With n = 1000 the percentiles are entries
  // 100 and 900.
  f.reconnect_ms = static_cast<double>(ts.back()) / 1000.0;
  f.reconnect_p10_ms = static_cast<double>(ts[n / 10]) / 1000.0;
  f.reconnect_p90_ms = static_cast<double>(ts[n * 9 / 10]) / 1000.0;
  loop.stop();
  return f;
}

// Runs `what` in a child process and reads its figures back through a pipe.
template <typename F>
Figures in_child(F&& what) {
  int p[2];
  if (::pipe(p) != 0) return {};
  // Forked while the parent has no threads of its own from the measurements: each variant starts
  // its threads inside its child.
  const pid_t child = ::fork();
  if (child == 0) {
    ::close(p[0]);
    // The fleet or loop and its broker are torn down when this returns, before the child leaves
    // through _exit, which skips the exit handlers and stdio buffers copied from the parent.
    const Figures f = what();
    (void)!::write(p[1], &f, sizeof f);
    ::_exit(0);
  }
  ::close(p[1]);
  Figures f;
  // The parent has closed its own write end, so a child that dies without reporting gives end of
  // file here instead of a hang. That, or a failed fork, yields default figures with ok false.
  if (child < 0 || ::read(p[0], &f, sizeof f) != static_cast<ssize_t>(sizeof f)) f = {};
  ::close(p[0]);
  if (child > 0) ::waitpid(child, nullptr, 0);
  return f;
}

}  // namespace

int main(int argc, char** argv) {
  Config c;
  // Takes the arguments in pairs; a last option without a value and unknown names are ignored.
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string k = argv[i];
    const long v = std::atol(argv[i + 1]);
    if (k == "--sessions") c.sessions = static_cast<std::size_t>(v);
    if (k == "--keep-alive") c.keep_alive = static_cast<int>(v);
    if (k == "--seconds") c.seconds = static_cast<int>(v);
  }
  rlimit l{};
  getrlimit(RLIMIT_NOFILE, &l);
  // For 1000 sessions this is 4256 descriptors. The soft limit is raised only where the hard limit
  // allows it, and before the forks, because children inherit it.
  const rlim_t want = 4 * c.sessions + 256;
  if (l.rlim_cur < want && (l.rlim_max == RLIM_INFINITY || l.rlim_max >= want)) {
    l.rlim_cur = want;
    setrlimit(RLIMIT_NOFILE, &l);
  }
  if (l.rlim_cur < want) {
    std::fprintf(stderr, "mqtt_loop_bench: %zu sessions need %lu open files (ulimit -Hn is lower)\n",
                 c.sessions, static_cast<unsigned long>(want));
    return 2;
  }
  // Half the keep-alive in milliseconds: 5 s gives 2500. The floor of 500 ms keeps a keep-alive of
  // 0 from making a tick of zero length.
  const auto half = std::chrono::milliseconds(std::max(500, c.keep_alive * 500));
  // in_child waits for its child, so the variants run one after another and do not compete for the
  // CPU.
  const Figures bare_1s = in_child([&] { return measure_bare(c, 1000ms); });
  const Figures bare_half = in_child([&] { return measure_bare(c, half); });
  const Figures loop = in_child([&] { return measure_loop(c); });

  std::printf("N = %zu sessions, keep-alive %d s, idle for %d s\n\n", c.sessions, c.keep_alive, c.seconds);
  std::printf(
      "| variant | ok | threads | idle CPU us/s | per session | RSS KiB/session | connect all ms |\n");
  std::printf("|---|---|---|---|---|---|---|\n");
  const auto row = [&](const char* name, const Figures& f) {
    std::printf("| %s | %s | %d | %.0f | %.2f | %.2f | %.0f |\n", name, f.ok ? "yes" : "NO", f.threads,
                f.cpu_us_per_s, f.cpu_us_per_s / static_cast<double>(c.sessions), f.rss_kib, f.connect_ms);
  };
  row("bare libmosquitto, misc every 1 s", bare_1s);
  row("bare libmosquitto, misc every keep-alive/2", bare_half);
  row("mqtt::Loop", loop);
  // The divisor is at least 1 us/s, so a bare variant that failed and reports 0 does not cause a
  // division by zero.
  std::printf("\nloop idle CPU / bare: %.2fx (misc every 1 s), %.2fx (keep-alive/2); target at most 2x\n",
              loop.cpu_us_per_s / std::max(bare_1s.cpu_us_per_s, 1.0),
              loop.cpu_us_per_s / std::max(bare_half.cpu_us_per_s, 1.0));
  std::printf("loop reconnect after a broker restart: all back in %.0f ms; p10 %.0f ms, p90 %.0f ms\n",
              loop.reconnect_ms, loop.reconnect_p10_ms, loop.reconnect_p90_ms);
  // The exit status tells only whether all three variants ran; missing the CPU target does not
  // change it.
  return bare_1s.ok && bare_half.ok && loop.ok ? 0 : 1;
}
