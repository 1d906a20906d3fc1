// The process entry: "--smoke" as the first argument runs the smoke test, anything else the window.
#include <string>
#include <vector>

#include "app/smoke.h"
#include "app/windowed.h"

int main(int argc, char** argv) {
  // Linux hands over arguments as bytes; they are used as UTF-8 text unchanged.
  const std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  if (!args.empty() && args.front() == "--smoke") {
    return app::run_smoke_test(std::vector<std::string>(args.begin() + 1, args.end()));
  }
  return app::run_windowed();
}
