#pragma once
// Small numeric helpers for readings and error texts.
#include <cmath>
#include <optional>
#include <string>

namespace mission_adapters::vda5050::detail {

inline bool finite(double v) noexcept { return std::isfinite(v); }
inline bool finite(const std::optional<double>& v) noexcept { return !v || std::isfinite(*v); }

// A length or angle for an error text, two decimals.
std::string figure(double v);

inline double angle_between(double a, double b) {
  const double pi = 3.14159265358979323846;
  double d = std::fmod(std::fabs(a - b), 2 * pi);
  return d > pi ? 2 * pi - d : d;
}

}  // namespace mission_adapters::vda5050::detail
