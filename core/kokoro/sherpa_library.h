// The sherpa-onnx library, opened when the Kokoro engine is first loaded rather than when the
// program starts: a window start or a command that never speaks does not pay for loading and
// relocating it and onnxruntime.
#pragma once

#include <expected>
#include <filesystem>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/kokoro/sherpa_onnx_c.h"

namespace core {

inline constexpr std::string_view SHERPA_LIBRARY_NAME = "libsherpa-onnx-c-api.so";

// The library functions Vossel calls, with the declared signatures.
struct SherpaLibrary {
  decltype(&SherpaOnnxCreateOfflineTts) create_offline_tts = nullptr;
  decltype(&SherpaOnnxDestroyOfflineTts) destroy_offline_tts = nullptr;
  decltype(&SherpaOnnxOfflineTtsSampleRate) sample_rate = nullptr;
  decltype(&SherpaOnnxOfflineTtsGenerateWithConfig) generate_with_config = nullptr;
  decltype(&SherpaOnnxDestroyOfflineTtsGeneratedAudio) destroy_generated_audio = nullptr;
};

// The process's library, opened on the first call from any thread and never closed. A failure
// is a finished message; it is not kept, so a later call tries again.
std::expected<const SherpaLibrary*, std::string> sherpa_library();

// Where a shared object of the program is looked for, in order: the folder of the program or
// library that holds this code, that folder's ../lib, then the bare name for the system loader's
// own search.
std::vector<std::filesystem::path> library_candidates(std::string_view file_name);
// The candidates of the speech library.
std::vector<std::filesystem::path> sherpa_library_candidates();

// Tries `open` on each of `candidates` in order until one succeeds; a path that does not exist is
// passed over, a bare name is left to the system loader. The failure is the finished message
// "The Kokoro engine failed: WHAT could not be loaded: …", naming the first failure and the folders.
std::expected<void, std::string> open_first_library(
    std::span<const std::filesystem::path> candidates, std::string_view what, std::string_view file_name,
    const std::function<std::expected<void, std::string>(const std::filesystem::path&)>& open);

// Opens the first of `candidates` that loads and has every function; a path that does not exist is
// passed over, a bare name is left to the system loader. The message names the first failure.
// Not cached: each call opens again.
std::expected<SherpaLibrary, std::string> open_sherpa_library(
    std::span<const std::filesystem::path> candidates);

}  // namespace core
