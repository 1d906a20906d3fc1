// Runs part of a test in a fresh process: the test binary re-executed for that one test, so
// once-per-process state (the GPU probe, the bridge registry and locks) starts untouched there even
// when every test of the binary runs in one process.
#pragma once

#include <cstdlib>
#include <functional>
#include <iostream>

#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

namespace test_support {

// Runs `body` and prints every failure it recorded to standard error, which the parent shows when
// the fresh process fails. Returns the exit code for the parent to check.
inline int run_and_report(const std::function<void()>& body) {
  ::testing::TestPartResultArray results;
  {
    ::testing::ScopedFakeTestPartResultReporter intercept(
        ::testing::ScopedFakeTestPartResultReporter::INTERCEPT_ALL_THREADS, &results);
    body();
  }
  int failures = 0;
  for (int i = 0; i < results.size(); ++i) {
    const auto& result = results.GetTestPartResult(i);
    if (!result.failed()) continue;
    ++failures;
    std::cerr << (result.file_name() ? result.file_name() : "?") << ":" << result.line_number() << ": "
              << result.message() << "\n";
  }
  return failures == 0 ? 0 : 1;
}

}  // namespace test_support

// The statements run in the fresh process; the calling test fails when any of their
// expectations fails there. Code of the test before this line runs in both processes.
#define EXPECT_IN_FRESH_PROCESS(...)                                                                \
  do {                                                                                              \
    GTEST_FLAG_SET(death_test_style, "threadsafe");                                                 \
    EXPECT_EXIT(std::exit(test_support::run_and_report([&] { __VA_ARGS__; })),                      \
                ::testing::ExitedWithCode(0), "");                                                  \
  } while (0)
