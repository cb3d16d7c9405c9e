/*
 * Turns measured rows into Markdown tables on stdout, marks figures against their targets and,
 * when a path is set, appends the raw latencies to a data file. print_report walks the rows once
 * for latency and once for load; latency_target picks the ratio limit, and ratio_cell and verdict
 * add the marks. Both raise the caller's missed counter, which the closing line prints, so that
 * line has to come after the tables. Missed targets and failed checks stay apart: only failed
 * checks make the result false. The two parsers are independent of the report.
 */
#pragma once
// mission-fleet's report: the Markdown tables, the targets flagged in them, and the
// command line's small parsers.

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "fleet/figures.hpp"
#include "fleet/options.hpp"
#include "fleet/run.hpp"
#include "fleet/workers.hpp"

namespace fleet {

inline std::string fmt(double x, int digits = 1) {
  // NaN marks a figure that was not measured, as in floor-only rows, and an infinite ratio comes
  // from a zero floor; both show as a dash.
  if (!std::isfinite(x)) return "-";
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.*f", digits, x);
  return buf;
}

// "a / b" with " **missed**" when a target (> 0) applies and either ratio is above it.
inline std::string ratio_cell(double p50, double floor50, double p99, double floor99, double target,
                              std::size_t& missed) {
  // A zero floor gives infinity or NaN here rather than a trap, and the finite check below then
  // leaves the cell without a verdict.
  const double r50 = p50 / floor50, r99 = p99 / floor99;
  std::string cell = fmt(r50, 2) + " / " + fmt(r99, 2);
  if (target <= 0 || !std::isfinite(r50) || !std::isfinite(r99)) return cell;
  // The unrounded ratios are compared, so 1.504 against 1.5 prints as 1.50 and still misses. A
  // cell adds one miss even when both ratios are too high: 1.20 / 1.60 against 1.5 counts once.
  if (!(r50 <= target && r99 <= target)) {
    ++missed;
    return cell + " **missed**";
  }
  return cell + " met";
}

// Reads a comma-separated list of fleet sizes, each from 1 to 100000. The output is cleared first,
// so after a failure it holds the items read before the bad one, not its former content.
inline bool parse_sizes(const std::string& text, std::vector<std::size_t>& out) {
  out.clear();
  std::istringstream in(text);
  std::string item;
  while (std::getline(in, item, ',')) {
    char* end = nullptr;
    const unsigned long n = std::strtoul(item.c_str(), &end, 10);
    // The empty test refuses "1,,2", where strtoul would stop at once on the terminator and look
    // successful. Trailing characters as in "10x" leave end short of the terminator. A number too
    // large for the type comes back as ULONG_MAX and fails the upper bound. A trailing comma as in
    // "1,100," yields no further item and is accepted.
    if (item.empty() || *end != '\0' || n == 0 || n > 100000) return false;
    out.push_back(n);
  }
  return !out.empty();
}

// Bounds are inclusive, and out is written only on success, so a default held there survives bad
// input. On overflow strtol returns LONG_MAX or LONG_MIN, which the range test refuses as long as
// the bounds are tighter than those.
inline bool parse_long(const std::string& text, long min, long max, long& out) {
  char* end = nullptr;
  const long n = std::strtol(text.c_str(), &end, 10);
  if (text.empty() || *end != '\0' || n < min || n > max) return false;
  out = n;
  return true;
}
// The latency target of a row: 1.3 at N = 1, 1.5 up to 1,000 on one broker, 2 on
// sharded brokers from 10,000; none elsewhere.
inline double latency_target(const Row& r) {
  // Tested first, so a single vehicle gets the stricter limit in every configuration but the
  // cluster; a later test would give "single" the looser one.
  if (r.n == 1 && r.config != "cluster") return kTargetRatioOne;
  if (r.n <= kTargetMaxN && r.config == "single") return kTargetRatio;
  if (r.n >= 10000 && r.config == "sharded") return kTargetRatioSharded;
  // Zero tells ratio_cell to print the ratios without a verdict, for example for sharded at N =
  // 5000 or any cluster row.
  return 0;
}

// " met" or " **missed**" (counted) after a figure with a target.
inline std::string verdict(bool met, std::size_t& missed) {
  // A comparison with NaN is false and would count as a miss, so callers whose figure may be
  // unmeasured test it with isfinite first.
  if (!met) ++missed;
  return met ? " met" : " **missed**";
}

// The tables on stdout and the gnuplot rows; true when every check passed and
// nothing was lost. `missed` counts the targets missed.
inline bool print_report(const std::vector<Row>& rows, const std::vector<IdleRow>& idle,
                         const std::vector<std::string>& notes, const FleetOptions& o, std::size_t& missed) {
  std::cout
      << "Latency, ms. Ratios are to the floor measured in the same run: accepted to the idle-link\n"
         "floor, update to the closed-loop floor. Targets: ratio <= "
      << fmt(kTargetRatioOne, 1) << " at N = 1, <= " << fmt(kTargetRatio, 1) << " up to N = " << kTargetMaxN
      << " on one broker, <= " << fmt(kTargetRatioSharded, 1)
      << " at N >= 10000 sharded, at p50 and p99; accepted -> driving p99 <= " << fmt(kTargetDriveMs, 1)
      << " ms at N = 1.\n\n"
      << "| configuration | N | brokers | master clients | floor closed p50 / p99 | floor idle p50 / p99"
         " | accepted p50 / p99 | accepted / idle floor | update p50 / p99 | update / closed floor"
         " | accepted → driving p50 / p99 | orders |\n"
      << "|---|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|\n";
  bool ok = true;
  for (const Row& r : rows) {
    const double target = latency_target(r);
    std::string drive = fmt(r.drive_p50, 2) + " / " + fmt(r.drive_p99, 2);
    // Only the p99 is judged, and only for one vehicle; larger fleets show the figures alone.
    if (r.n == 1 && std::isfinite(r.drive_p99)) drive += verdict(r.drive_p99 <= kTargetDriveMs, missed);
    std::cout << "| " << r.config << " | " << r.n << " | " << r.brokers << " | " << r.master_clients << " | "
              << fmt(r.floor_closed_p50, 2) << " / " << fmt(r.floor_closed_p99, 2) << " | "
              << fmt(r.floor_idle_p50, 2) << " / " << fmt(r.floor_idle_p99, 2) << " | "
              << fmt(r.accept_p50, 2) << " / " << fmt(r.accept_p99, 2) << " | "
              << ratio_cell(r.accept_p50, r.floor_idle_p50, r.accept_p99, r.floor_idle_p99, target, missed)
              << " | " << fmt(r.update_p50, 2) << " / " << fmt(r.update_p99, 2) << " | "
              << ratio_cell(r.update_p50, r.floor_closed_p50, r.update_p99, r.floor_closed_p99, target,
                            missed)
              << " | " << drive << " | " << r.orders_expected << " |\n";
    // A run that hit its deadline has fewer orders done than expected and fails here. A floor-only
    // row expects zero orders and has zero done, so it passes on failures and lost pings alone.
    ok = ok && r.failures == 0 && r.floor_lost == 0 && r.orders_done == r.orders_expected;
  }
  std::cout
      << "\nLoad. Per vehicle: the vehicles' worker processes (threads counted over all of them), CPU\n"
         "while driving. Targets: <= "
      << fmt(kTargetThreadsPerVehicle, 2) << " threads per vehicle from N = " << kTargetMaxN
      << ", <= " << fmt(kTargetRssKib, 0) << " KiB RSS and <= " << fmt(kTargetCpuMsPerS, 1)
      << " ms CPU per second per vehicle (from N = 100).\n\n"
      << "| configuration | N | threads each | RSS KiB each | CPU ms/s each | states per order | master CPU s"
         " | broker CPU s | brokers' share of CPU % | broker busy % (each) | master busiest thread %"
         " | msgs/s per broker | run s | states checked | orders done | floor lost | failures |\n"
      << "|---|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|\n";
  for (const Row& r : rows) {
    // CPU seconds per vehicle over the run become milliseconds per second of run: 0.015 s over 30
    // s gives 0.5, which just meets the target.
    const double cpu_ms = 1000.0 * r.cpu_per_vehicle / r.seconds;
    std::string threads = fmt(r.threads_per_vehicle, 3), rss = fmt(r.rss_per_vehicle, 0),
                cpu = fmt(cpu_ms, 3);
    if (std::isfinite(r.threads_per_vehicle) && r.n >= kTargetMaxN)
      threads += verdict(r.threads_per_vehicle <= kTargetThreadsPerVehicle, missed);
    if (std::isfinite(r.rss_per_vehicle) && r.n >= 100)
      rss += verdict(r.rss_per_vehicle <= kTargetRssKib, missed);
    if (std::isfinite(cpu_ms) && r.n >= 100) cpu += verdict(cpu_ms <= kTargetCpuMsPerS, missed);
    const double all_cpu = r.vehicles_cpu + r.master_cpu + r.broker_cpu;
    // Floor-only rows expect no orders; NaN makes the cell a dash.
    const double per_order = r.orders_expected == 0
                                 ? std::nan("")
                                 : static_cast<double>(r.states) / static_cast<double>(r.orders_expected);
    // Broker load is averaged over the brokers: 6 s of CPU in a 30 s run on 2 brokers is 10 %.
    // master_busiest is already a share of the run, so it is only scaled to percent.
    std::cout << "| " << r.config << " | " << r.n << " | " << threads << " | " << rss << " | " << cpu << " | "
              << fmt(per_order, 1) << " | " << fmt(r.master_cpu, 2) << " | " << fmt(r.broker_cpu, 2) << " | "
              << fmt(100 * r.broker_cpu / all_cpu, 0) << " | "
              << fmt(100 * r.broker_cpu / r.seconds / static_cast<double>(r.brokers), 0) << " | "
              << fmt(100 * r.master_busiest, 0) << " | "
              << fmt(r.msgs_per_s / static_cast<double>(r.brokers), 0) << " | " << fmt(r.seconds, 1) << " | "
              << r.states << " | " << r.orders_done << "/" << r.orders_expected << " | " << r.floor_lost
              << " | " << r.failures << " |\n";
  }
  if (!idle.empty()) {
    std::cout
        << "\nIdle, " << o.idle_units << " units, " << o.idle_seconds
        << " s. Target for the host: <= " << fmt(kTargetIdleWakeups, 1) << " wake-up/s per loop thread.\n\n"
        << "| what | threads each | wake-ups/s each | wake-ups/s per thread | CPU µs/s each | target |\n"
        << "|---|---:|---:|---:|---:|---|\n";
    for (std::size_t i = 0; i < idle.size(); ++i) {
      const IdleRow& r = idle[i];
      // The host is recognised by position, so the caller must put its row first; the other rows
      // are for comparison and get no verdict.
      const std::string target = i == 0 ? verdict(r.wakeups_per_thread <= kTargetIdleWakeups, missed) : " -";
      std::cout << "| " << r.what << " | " << fmt(r.threads, 2) << " | " << fmt(r.wakeups, 2) << " | "
                << fmt(r.wakeups_per_thread, 2) << " | " << fmt(r.cpu_us, 1) << " |" << target << " |\n";
      ok = ok && r.ended_ok;
    }
  }
  if (!o.data_path.empty()) {
    // Append mode lets successive runs collect in one file. There is no header, so a plot script
    // finds the columns by position and their order is part of the format.
    std::ofstream data(o.data_path, std::ios::app);
    for (const Row& r : rows) {
      data << r.config << ' ' << r.n << ' ' << r.floor_closed_p50 << ' ' << r.floor_closed_p99 << ' '
           << r.floor_idle_p50 << ' ' << r.floor_idle_p99 << ' ' << r.accept_p50 << ' ' << r.accept_p99 << ' '
           << r.update_p50 << ' ' << r.update_p99 << ' ' << r.drive_p50 << ' ' << r.drive_p99 << '\n';
    }
  }
  for (const auto& note : notes) std::cout << "\n" << note << "\n";
  std::cout << "\nEach order: order, update, stateRequest; at least " << o.orders << " per vehicle and "
            << o.min_samples << " in all; " << o.edge_ms << " ms per edge, state QoS " << o.state_qos
            << ", protocols " << protocols_text(o.protocols) << " (vehicle i the (i mod count)th), up to "
            << o.per_process << " vehicles per worker process on the fleet host, "
            << std::thread::hardware_concurrency() << " hardware threads, load average at the end "
            << load_average() << ". Targets missed: " << missed << ".\n";
  return ok;
}

}  // namespace fleet
