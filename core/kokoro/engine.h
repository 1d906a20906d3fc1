// The built-in Kokoro engine over the sherpa-onnx C library.
//
// Calling order: find_kokoro_model_dir, then kokoro_load with its result, then any number of
// kokoro_synthesize calls. Every failure is a finished message for the user; nothing throws.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <functional>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/breakable_lock.h"
#include "core/kokoro/voices.h"

struct SherpaOnnxOfflineTts;

namespace core {

struct SherpaLibrary;
struct KokoroChineseRules;
class KokoroProbe;

// Messages that the generate command gives too, for any model.
inline constexpr std::string_view KOKORO_BLANK_TEXT_MESSAGE = "Type some text to generate.";
inline constexpr std::string_view KOKORO_ENGINE_STOPPED_MESSAGE = "The Kokoro engine stopped after an earlier error.";

// The entries a model folder must hold, in the order they are tested.
inline constexpr std::array<std::string_view, 10> KOKORO_MODEL_FILES = {
    "model.int8.onnx", "voices.bin",        "tokens.txt",     "espeak-ng-data", "dict",
    "lexicon-us-en.txt", "lexicon-zh.txt", "date-zh.fst", "number-zh.fst", "phone-zh.fst",
};

// The number of inference threads: the processors available to the process, 4 when that is
// unknown (0), at most 8.
int kokoro_thread_count(unsigned processors);

// What the model's metadata says: the speaker count, the longest token chunk the model takes
// (its pads included) and the width of a style row.
struct KokoroModelShape {
  std::int64_t speakers = 0;
  std::int64_t max_tokens = 0;
  std::int64_t style_width = 0;
  std::int64_t sample_rate = 0;
  std::int64_t version = 1;  // the library reads 1 when the key is missing
  // The language the library reads a text in when the voice gives none ("voice", else "en-us").
  std::string voice = "en-us";
};

struct KokoroEngine {
  KokoroEngine(const SherpaLibrary& library, std::filesystem::path dir,
               const SherpaOnnxOfflineTts* handle, std::int32_t rate, std::size_t token_budget);
  KokoroEngine(const KokoroEngine&) = delete;
  KokoroEngine& operator=(const KokoroEngine&) = delete;
  ~KokoroEngine();

  // The library the handle came from; it stays open for the life of the process.
  const SherpaLibrary& library;
  const std::filesystem::path model_dir;
  BreakableLock<const SherpaOnnxOfflineTts*> tts;
  const std::int32_t sample_rate;
  // The most tokens one library call may become (the model's limit less its pads and a margin).
  const std::size_t token_budget;
  // The folder's Chinese text rules, for Chinese voices: read at the first Chinese text, since
  // opening OpenFst and reading them would slow every load. A failure is a finished message and is
  // not kept, so the next Chinese text tries again.
  std::expected<std::shared_ptr<const KokoroChineseRules>, std::string> chinese_rules() const;
  // Measures texts with the library's own front end in a helper process (core/kokoro/probe.h).
  // Made on the first text that the per-character bound cannot admit whole; its helper starts at
  // the first measure. Most texts never need it.
  KokoroProbe& probe() const;
  // What the probe is started on; set once at load, before the engine is shared.
  struct ProbeSource {
    std::string espeak_data_path;
    std::size_t max_tokens = 0;  // the model's longest vector less its pads (style_dim's first value)
  } probe_source;

 private:
  mutable std::mutex chinese_mutex_;
  mutable std::shared_ptr<const KokoroChineseRules> chinese_rules_;
  mutable std::once_flag probe_once_;
  mutable std::unique_ptr<KokoroProbe> probe_;
};

std::expected<std::filesystem::path, std::string> find_kokoro_model_dir(
    const std::optional<std::filesystem::path>& base_dir);
std::optional<std::string> find_missing_kokoro_file(const std::filesystem::path& model_dir);
std::expected<std::shared_ptr<KokoroEngine>, std::string> kokoro_load(
    const std::filesystem::path& model_dir);
// The same with the library's functions taken from `library` (which must outlive the engine).
std::expected<std::shared_ptr<KokoroEngine>, std::string> kokoro_load(
    const std::filesystem::path& model_dir, const SherpaLibrary& library);
// What kokoro_synthesize hands the library for a text and voice: the text as the library reads it
// (after the Chinese rules or the Japanese readings) and the pieces of it, one library call each.
struct KokoroPlan {
  std::string text;
  std::vector<std::string> pieces;
};
std::expected<KokoroPlan, std::string> kokoro_plan(const KokoroEngine& engine, std::string_view text,
                                                   std::string_view voice_id);
std::expected<std::vector<float>, std::string> kokoro_synthesize(
    const std::shared_ptr<KokoroEngine>& engine, std::string_view text, std::string_view voice_id,
    float speed);

// Checks what the library reads of a complete folder and would end the process on: the model's
// metadata, the size of voices.bin, the lines of tokens.txt and the espeak data version. The
// model's shape, or the fault found (a fragment, not a finished message).
std::expected<KokoroModelShape, std::string> check_kokoro_files(const std::filesystem::path& model_dir);

// The espeak data path to hand the library. The library starts espeak once per process and later
// reads dictionaries from the path it was first given, so every load hands the same path,
// "/proc/self/fd/N", with descriptor N moved to its own folder's data: a failed or removed folder
// is never read again, and nothing is made on disk.
std::string kokoro_espeak_data_path(const std::filesystem::path& data_dir);

std::string join_model_path(const std::filesystem::path& model_dir, std::string_view name);
std::string join_model_paths(const std::filesystem::path& model_dir,
                             std::span<const std::string_view> names);

// An upper bound of the tokens the library makes of `text` for a voice's language option ("" for
// none): every character weighs at least the most tokens it was measured to become in any context,
// and a plain word (read, not spelled) at least the most a word of its length was measured to become.
std::size_t kokoro_token_estimate(std::string_view text, std::string_view lang);

// Long text is spoken in pieces: the library ends the process on a token chunk that reaches its
// limit. Every piece's estimate stays within `budget`; a text within it comes back as one piece,
// unchanged. A single character heavier than the budget is left out.
std::vector<std::string> split_for_synthesis(std::string_view text, std::string_view lang,
                                             std::size_t budget);

// Whether the library takes a text whole in one call, as measured; an error when it cannot be measured.
using KokoroFits = std::function<std::expected<bool, std::string>(std::string_view)>;

// The pieces that the engine hands the library, one call each. A text goes whole when the
// per-character bound admits it or `fits` says so; otherwise it is cut at sentences, then clauses,
// then words, then characters, into the longest runs that fit. When `fits` fails, the per-character
// bound and `budget` decide.
std::vector<std::string> split_for_synthesis(std::string_view text, std::string_view lang, const KokoroFits& fits,
                                             std::size_t max_tokens, std::size_t budget);
// Whether the per-character bound holds `text` the probe's margin under `max_tokens`: then no
// vector can pass the limit, and the text goes whole without the probe.
bool kokoro_bound_admits(std::string_view text, std::string_view lang, std::size_t max_tokens);

}  // namespace core
