// The process entry: "--smoke" as the first argument runs the smoke test, anything else the window.
// The window's code (GTK, WebKit and everything behind the page) lives in lib/libvossel-window.so
// and is opened only on the windowed path, so a smoke run loads none of it.
#include <dlfcn.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "app/smoke.h"
#include "core/fs.h"

namespace {

[[noreturn]] void fail_start(const std::string& reason) {
  std::fprintf(stderr, "error while starting Vossel: %s\n", reason.c_str());
  std::fflush(nullptr);
  std::_Exit(101);
}

int run_window_library() {
  const auto dir = core::executable_dir();
  if (!dir) fail_start("the folder of the executable could not be found");
  const std::filesystem::path library = *dir / ".." / "lib" / "libvossel-window.so";
  void* handle = dlopen(library.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) {
    const char* reason = dlerror();
    fail_start("the window library could not be loaded: " + std::string(reason ? reason : library.string()));
  }
  using Entry = int (*)();
  auto entry = reinterpret_cast<Entry>(dlsym(handle, "vossel_run_windowed"));
  if (entry == nullptr) fail_start("the window library " + library.string() + " has no entry point");
  return entry();
}

}  // namespace

int main(int argc, char** argv) {
  // Linux hands over arguments as bytes; they are used as UTF-8 text unchanged.
  const std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  if (!args.empty() && args.front() == "--smoke") {
    return app::run_smoke_test(std::vector<std::string>(args.begin() + 1, args.end()));
  }
  return run_window_library();
}
