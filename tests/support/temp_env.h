// Test helpers: a temporary folder and scoped environment variables.
#pragma once

#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace test_support {

namespace fs = std::filesystem;

// Makes a uniquely named folder under the system temporary folder and deletes it with all its
// contents on destruction; copying is disabled so only one object removes the folder.
class TempDir {
 public:
  TempDir() {
    std::string pattern = (fs::temp_directory_path() / "vossel-test-XXXXXX").string();
    // mkdtemp fills in the XXXXXX inside the buffer itself, so the pattern must be a writable
    // string.
    path_ = ::mkdtemp(pattern.data());
  }
  ~TempDir() {
    // The error_code overload keeps the destructor from throwing.
    std::error_code ignored;
    fs::remove_all(path_, ignored);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

// Sets or removes variables for one scope and restores the old values.
class ScopedEnv {
 public:
  ScopedEnv() = default;
  ScopedEnv(const char* name, std::optional<std::string> value) { set(name, std::move(value)); }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;
  // Saves the current value, or its absence, before changing it; returns itself so calls can be
  // chained.
  ScopedEnv& set(const char* name, std::optional<std::string> value) {
    const char* old = ::getenv(name);
    saved_.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
    apply(name, value);
    return *this;
  }
  ~ScopedEnv() {
    // Restores in reverse order, so a variable set twice ends with the value it had before the
    // first set.
    for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) apply(it->first.c_str(), it->second);
  }

 private:
  static void apply(const char* name, const std::optional<std::string>& value) {
    if (value) {
      ::setenv(name, value->c_str(), 1);
    } else {
      ::unsetenv(name);
    }
  }
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

inline void write_file(const fs::path& path, const std::string& bytes) {
  // Creates any missing parent folders before writing.
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << bytes;
}

inline std::string read_file(const fs::path& path) {
  std::ifstream file(path, std::ios::binary);
  // Reads every byte; a missing file yields an empty string.
  return {std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
}

}  // namespace test_support
