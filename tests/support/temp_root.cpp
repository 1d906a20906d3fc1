// Linked into every test executable: before main, the process gets a private temporary folder
// (TMPDIR and XDG_RUNTIME_DIR point into it) with a private home folder inside (HOME and the XDG
// data, cache, config and state folders), removed when the process ends: GLib, GTK and the
// programs the tests start write there, not into the real home folder. Whatever a test and
// its children leave there goes with it: the fresh processes and death tests end with exit()
// before their folders' destructors run, and the speech library ends some children outright.
// A child that finds the folder already set (a re-executed death test, a spawned program) uses it
// and leaves it to the process that made it.
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <system_error>

namespace {

namespace fs = std::filesystem;

constexpr const char* kRootVariable = "VOSSEL_TEST_TEMP_ROOT";

class TempRoot {
 public:
  TempRoot() {
    if (::getenv(kRootVariable) != nullptr) return;
    std::error_code error;
    const fs::path base = fs::temp_directory_path(error);
    std::string pattern = ((error ? fs::path("/tmp") : base) / "vossel-test-run-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) {
      std::perror("no private temporary folder for the tests");
      return;
    }
    path_ = pattern;
    owner_ = ::getpid();
    ::setenv(kRootVariable, path_.c_str(), 1);
    ::setenv("TMPDIR", path_.c_str(), 1);
    ::setenv("XDG_RUNTIME_DIR", path_.c_str(), 1);
    const fs::path home = path_ / "home";
    if (!fs::create_directory(home, error)) {
      std::fprintf(stderr, "no private home folder for the tests: %s\n", error.message().c_str());
      return;
    }
    ::setenv("HOME", home.c_str(), 1);
    ::setenv("XDG_DATA_HOME", (home / ".local/share").c_str(), 1);
    ::setenv("XDG_STATE_HOME", (home / ".local/state").c_str(), 1);
    ::setenv("XDG_CACHE_HOME", (home / ".cache").c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", (home / ".config").c_str(), 1);
  }
  ~TempRoot() {
    if (path_.empty() || owner_ != ::getpid()) return;
    std::error_code ignored;
    fs::remove_all(path_, ignored);
  }
  TempRoot(const TempRoot&) = delete;
  TempRoot& operator=(const TempRoot&) = delete;

 private:
  fs::path path_;
  pid_t owner_ = 0;
};

const TempRoot temp_root;

}  // namespace
