#pragma once
// Small helpers shared by the benchmarks: a monotonic clock in nanoseconds,
// percentiles, and the context-switch count of the process.

#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <vector>

namespace bench {

inline std::int64_t now_ns() noexcept {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// Nearest-rank percentile (p in [0, 100]) of the samples; 0 for none. Reorders them.
inline double percentile(std::vector<std::int64_t>& samples, double p) {
  if (samples.empty()) return 0.0;
  auto rank = static_cast<std::size_t>(p / 100.0 * static_cast<double>(samples.size()) + 0.999999);
  rank = std::clamp<std::size_t>(rank, 1, samples.size());
  std::nth_element(samples.begin(), samples.begin() + static_cast<std::ptrdiff_t>(rank - 1), samples.end());
  return static_cast<double>(samples[rank - 1]);
}

// Voluntary plus involuntary context switches of every thread of the process so far.
inline std::int64_t context_switches() noexcept {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return static_cast<std::int64_t>(usage.ru_nvcsw) + static_cast<std::int64_t>(usage.ru_nivcsw);
}

}  // namespace bench
