/*
 * Loads the sherpa-onnx speech library at run time and resolves its five text-to-speech entry
 * points into a SherpaLibrary table. The candidate files are, in order: the folder of the object
 * that holds this code, that folder's ../lib, and finally the bare file name left to the system
 * loader. open_first_library tries them in order, skips paths that do not exist, and reports the
 * first failure together with every folder it looked in. sherpa_library keeps the first success
 * for the whole process behind a mutex; a failure is not kept, so the next call tries again.
 */
#include "core/kokoro/sherpa_library.h"

#include <dlfcn.h>
#include <link.h>

#include <algorithm>
#include <mutex>
#include <optional>
#include <system_error>

#include <fmt/format.h>

#include "core/fs.h"
#include "core/text.h"

namespace core {
namespace fs = std::filesystem;
namespace {

// Uses dlerror's message when there is one, else the path that was tried, converted lossily to
// UTF-8 for the user-facing message.
std::string last_dl_error(const fs::path& tried) {
  const char* reason = dlerror();
  return to_utf8_lossy(reason != nullptr ? std::string_view(reason) : std::string_view(tried.native()));
}

// The folder of the object this code was linked into: the executable, or the window library
// that the executable opened.
std::optional<fs::path> own_folder() {
  // With RTLD_DL_LINKMAP, dladdr1 returns the link_map of the object that contains own_folder's
  // address; its l_name is that object's path.
  Dl_info info{};
  link_map* map = nullptr;
  if (dladdr1(reinterpret_cast<void*>(&own_folder), &info, reinterpret_cast<void**>(&map),
              RTLD_DL_LINKMAP) == 0 ||
      map == nullptr) {
    return executable_dir();
  }
  // The program's own entry has no name (dladdr reports argv[0] for it, which may be relative
  // or a bare name found on PATH).
  if (map->l_name == nullptr || map->l_name[0] == '\0') return executable_dir();
  std::error_code error;
  // A relative l_name is made absolute against the current directory.
  const fs::path object = fs::absolute(map->l_name, error);
  if (error || !object.has_parent_path()) return executable_dir();
  return object.parent_path();
}

template <typename Function>
bool resolve(void* handle, const char* name, Function& slot) {
  // A null dlsym result fails. In the && chain in open_one, resolution stops at the first missing
  // symbol, and that symbol's dlerror becomes the reason.
  slot = reinterpret_cast<Function>(dlsym(handle, name));
  return slot != nullptr;
}

std::expected<SherpaLibrary, std::string> open_one(const fs::path& file) {
  // Clears any earlier dlerror so that a stale message is not reported for this file.
  dlerror();
  // RTLD_NOW makes unresolved dependencies fail here rather than at the first call into the
  // library.
  void* handle = dlopen(file.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) return std::unexpected(last_dl_error(file));
  SherpaLibrary table;
  const bool complete =
      resolve(handle, "SherpaOnnxCreateOfflineTts", table.create_offline_tts) &&
      resolve(handle, "SherpaOnnxDestroyOfflineTts", table.destroy_offline_tts) &&
      resolve(handle, "SherpaOnnxOfflineTtsSampleRate", table.sample_rate) &&
      resolve(handle, "SherpaOnnxOfflineTtsGenerateWithConfig", table.generate_with_config) &&
      resolve(handle, "SherpaOnnxDestroyOfflineTtsGeneratedAudio", table.destroy_generated_audio);
  if (!complete) {
    std::string reason = last_dl_error(file);
    // The handle is closed only on failure. On success it stays open, so the function pointers in
    // the table remain valid.
    dlclose(handle);
    return std::unexpected(std::move(reason));
  }
  return table;
}

// For example: "/opt/v/bin; /opt/v/lib; the system's library folders".
std::string looked_in(std::span<const fs::path> candidates) {
  std::string text;
  for (const auto& candidate : candidates) {
    if (!text.empty()) text += "; ";
    text += candidate.has_parent_path() ? to_utf8_lossy(candidate.parent_path().native())
                                        : std::string("the system's library folders");
  }
  return text;
}

}  // namespace

std::vector<fs::path> library_candidates(std::string_view file_name) {
  std::vector<fs::path> candidates;
  if (const auto folder = own_folder()) {
    // Normalising makes duplicates comparable. From /usr/lib, "../lib" normalises back to
    // /usr/lib, so it is added only once.
    for (const fs::path& dir : {folder->lexically_normal(), (*folder / ".." / "lib").lexically_normal()}) {
      const fs::path file = dir / file_name;
      if (std::find(candidates.begin(), candidates.end(), file) == candidates.end()) {
        candidates.push_back(file);
      }
    }
  }
  candidates.emplace_back(file_name);
  return candidates;
}

std::vector<fs::path> sherpa_library_candidates() { return library_candidates(SHERPA_LIBRARY_NAME); }

std::expected<void, std::string> open_first_library(
    std::span<const fs::path> candidates, std::string_view what, std::string_view file_name,
    const std::function<std::expected<void, std::string>(const fs::path&)>& open) {
  // Only the first failure is kept, since it comes from the preferred candidate. If no candidate
  // was tried at all, the message says the file was not found.
  std::optional<std::string> first_failure;
  for (const auto& candidate : candidates) {
    std::error_code error;
    // A bare name is left to the system loader's search; a path is tried only where it exists.
    if (candidate.has_parent_path() && !fs::exists(candidate, error)) continue;
    auto opened = open(candidate);
    if (opened) return opened;
    if (!first_failure) first_failure = std::move(opened.error());
  }
  return std::unexpected(fmt::format("The Kokoro engine failed: {} could not be loaded: {}. Reinstall Vossel. Looked in: {}",
                                     what, first_failure.value_or(fmt::format("{} was not found", file_name)),
                                     looked_in(candidates)));
}

std::expected<SherpaLibrary, std::string> open_sherpa_library(std::span<const fs::path> candidates) {
  // The lambda fills the table on success, because open_first_library reports only success or an
  // error.
  SherpaLibrary table;
  const auto opened = open_first_library(candidates, "the speech library", SHERPA_LIBRARY_NAME,
                                         [&](const fs::path& file) -> std::expected<void, std::string> {
                                           auto one = open_one(file);
                                           if (!one) return std::unexpected(std::move(one.error()));
                                           table = *one;
                                           return {};
                                         });
  if (!opened) return std::unexpected(opened.error());
  return table;
}

std::expected<const SherpaLibrary*, std::string> sherpa_library() {
  static std::mutex mutex;
  // The lock is held for the whole load, so concurrent first calls load the library once. Once
  // set, loaded is never cleared, so the returned pointer stays valid.
  static std::optional<SherpaLibrary> loaded;
  const std::lock_guard hold(mutex);
  if (!loaded) {
    const auto candidates = sherpa_library_candidates();
    auto opened = open_sherpa_library(candidates);
    if (!opened) return std::unexpected(std::move(opened.error()));
    loaded = *opened;
  }
  return &*loaded;
}

}  // namespace core
