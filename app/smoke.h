// The command-line smoke test: one clip through the built-in engine, checked and reported.
#pragma once

#include <string>
#include <vector>

namespace app {

// Runs the smoke test with the arguments after "--smoke"; returns the exit code (0 ok, 1 failed,
// 2 bad arguments).
int run_smoke_test(const std::vector<std::string>& args);

}  // namespace app
