// Shared bits of the benchmarks: a best-of-N timer and one output line per figure,
// "name value unit", which scripts read.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <functional>
#include <limits>
#include <string_view>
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

inline void report(std::string_view name, double value, std::string_view unit) {
  std::printf("%.*s %.6g %.*s\n", static_cast<int>(name.size()), name.data(), value,
              static_cast<int>(unit.size()), unit.data());
  std::fflush(stdout);
}

}  // namespace bench
