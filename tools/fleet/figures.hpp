#pragma once
// What mission-fleet measures of a process: CPU time, resident memory, threads and
// their context switches, from /proc.

#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <sstream>
#include <string>
#include <vector>

namespace fleet {

inline double percentile(std::vector<double> xs, double p) {
  if (xs.empty()) return std::nan("");
  std::sort(xs.begin(), xs.end());
  const double rank = p / 100.0 * static_cast<double>(xs.size() - 1);
  const auto lo = static_cast<std::size_t>(std::floor(rank));
  const auto hi = static_cast<std::size_t>(std::ceil(rank));
  return xs[lo] + (xs[hi] - xs[lo]) * (rank - static_cast<double>(lo));
}

inline double cpu_seconds_self() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

inline double cpu_seconds_of(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const auto close = text.rfind(')');
  if (close == std::string::npos) return 0;
  std::istringstream rest(text.substr(close + 2));
  std::string field;
  double utime = 0, stime = 0;
  for (int i = 3; i <= 15 && rest >> field; ++i) {
    if (i == 14) utime = std::stod(field);
    if (i == 15) stime = std::stod(field);
  }
  return (utime + stime) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

inline double rss_kib_of(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/statm");
  long size = 0, resident = 0;
  in >> size >> resident;
  return static_cast<double>(resident) * static_cast<double>(sysconf(_SC_PAGESIZE)) / 1024.0;
}

// Per thread of a process: context switches (each one a thread going to sleep or
// being put off the CPU, so about one per wake-up) and CPU time in nanoseconds
// (schedstat, finer than the clock ticks of /proc/PID/stat).
struct ThreadTimes {
  std::map<long, std::uint64_t> cpu_ns;  // by thread id
  std::uint64_t switches = 0;
  std::uint64_t total_ns() const {
    std::uint64_t sum = 0;
    for (const auto& t : cpu_ns) sum += t.second;
    return sum;
  }
};
inline ThreadTimes thread_times_of(const std::string& pid) {
  ThreadTimes s;
  std::error_code ec;
  for (const auto& task : std::filesystem::directory_iterator("/proc/" + pid + "/task", ec)) {
    const long tid = std::strtol(task.path().filename().c_str(), nullptr, 10);
    std::ifstream sched(task.path() / "schedstat");
    std::uint64_t ns = 0;
    sched >> ns;
    s.cpu_ns[tid] = ns;
    std::ifstream in(task.path() / "status");
    std::string line;
    while (std::getline(in, line)) {
      if (line.rfind("voluntary_ctxt_switches:", 0) == 0 || line.rfind("nonvoluntary_ctxt_switches:", 0) == 0)
        s.switches += std::strtoull(line.c_str() + line.find(':') + 1, nullptr, 10);
    }
  }
  return s;
}

// The largest CPU time any one thread spent between two snapshots, in seconds.
inline double busiest_thread_seconds(const ThreadTimes& before, const ThreadTimes& after) {
  std::uint64_t most = 0;
  for (const auto& [tid, ns] : after.cpu_ns) {
    const auto it = before.cpu_ns.find(tid);
    most = std::max(most, ns - (it == before.cpu_ns.end() ? 0 : std::min(ns, it->second)));
  }
  return static_cast<double>(most) / 1e9;
}
inline std::string load_average() {
  std::ifstream in("/proc/loadavg");
  std::string a, b, c;
  in >> a >> b >> c;
  return a + " " + b + " " + c;
}

}  // namespace fleet
