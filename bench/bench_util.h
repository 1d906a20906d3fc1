// Shared bits of the benchmarks: timers, one output line per figure ("name value unit"), and the
// table rows that scripts/bench.sh gathers ("row name median min max rounds goal").
#pragma once

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <functional>
#include <limits>
#include <string>
#include <string_view>
#include <vector>
#include <utility>

namespace bench {

// The fastest of `rounds` runs of `body`, in seconds; the minimum is the least noisy estimate.
inline double best_seconds(int rounds, const std::function<void()>& body) {
  double best = std::numeric_limits<double>::infinity();
  for (int i = 0; i < rounds; ++i) {
    const auto start = std::chrono::steady_clock::now();
    body();
    best = std::min(best, std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
  }
  return best;
}

// The fastest runs of two bodies timed in alternation, so that a change in the machine's load
// weighs on both alike; gives {best of a, best of b} in seconds.
inline std::pair<double, double> best_alternating(int rounds, const std::function<void()>& a,
                                                  const std::function<void()>& b) {
  double best_a = std::numeric_limits<double>::infinity();
  double best_b = best_a;
  for (int i = 0; i < rounds; ++i) {
    best_a = std::min(best_a, best_seconds(1, a));
    best_b = std::min(best_b, best_seconds(1, b));
  }
  return {best_a, best_b};
}

// Seconds of one run of `body`.
inline double seconds(const std::function<void()>& body) {
  const auto start = std::chrono::steady_clock::now();
  body();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// Per-round ratios time(a) / time(b); the side that runs first changes every round, so neither
// side is always the one that meets a cold cache or a busy machine.
inline std::vector<double> alternating_ratios(int rounds, const std::function<void()>& a,
                                              const std::function<void()>& b) {
  std::vector<double> ratios;
  for (int i = 0; i < rounds; ++i) {
    double ta = 0, tb = 0;
    if (i % 2 == 0) {
      ta = seconds(a);
      tb = seconds(b);
    } else {
      tb = seconds(b);
      ta = seconds(a);
    }
    ratios.push_back(ta / tb);
  }
  return ratios;
}

inline double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  const std::size_t n = values.size();
  return n == 0 ? 0 : (n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2);
}

// The median, least and greatest of a set of figures; all zero for none.
struct Spread {
  double median, min, max;
};

inline Spread spread(const std::vector<double>& values) {
  if (values.empty()) return {0, 0, 0};
  const auto [low, high] = std::minmax_element(values.begin(), values.end());
  return {median(values), *low, *high};
}

// One row of the closing table: the median, min and max of per-round values and their goal
// ("<=1.05", ">=1000").
inline void report_row(std::string_view name, const std::vector<double>& values, std::string_view goal) {
  const Spread s = spread(values);
  std::printf("row %.*s %.6g %.6g %.6g %zu %.*s\n", static_cast<int>(name.size()), name.data(), s.median, s.min,
              s.max, values.size(), static_cast<int>(goal.size()), goal.data());
  std::fflush(stdout);
}

inline void report(std::string_view name, double value, std::string_view unit) {
  std::printf("%.*s %.6g %.*s\n", static_cast<int>(name.size()), name.data(), value,
              static_cast<int>(unit.size()), unit.data());
  std::fflush(stdout);
}

// Three figure lines: name_median, name_min and name_max.
inline void report_spread(const std::string& name, const Spread& s, const char* unit) {
  report(name + "_median", s.median, unit);
  report(name + "_min", s.min, unit);
  report(name + "_max", s.max, unit);
}

}  // namespace bench
