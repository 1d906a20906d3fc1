// The built-in Kokoro engine over the sherpa-onnx C library.
//
// Calling order: find_kokoro_model_dir, then kokoro_load with its result, then any number of
// kokoro_synthesize calls. Every failure is a finished message for the user; nothing throws.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/breakable_lock.h"

struct SherpaOnnxOfflineTts;

namespace core {

struct SherpaLibrary;
struct KokoroChineseRules;
struct KokoroTokenPredictor;

// The entries a model folder must hold, in the order they are tested.
inline constexpr std::array<std::string_view, 10> KOKORO_MODEL_FILES = {
    "model.int8.onnx", "voices.bin",        "tokens.txt",     "espeak-ng-data", "dict",
    "lexicon-us-en.txt", "lexicon-zh.txt", "date-zh.fst", "number-zh.fst", "phone-zh.fst",
};

// The 54 voice ids; a voice's position is its speaker index in voices.bin.
inline constexpr std::array<std::string_view, 54> KOKORO_VOICE_IDS = {
    "af_alloy",   "af_aoede",   "af_bella",      "af_heart",    "af_jessica",  "af_kore",
    "af_nicole",  "af_nova",    "af_river",      "af_sarah",    "af_sky",      "am_adam",
    "am_echo",    "am_eric",    "am_fenrir",     "am_liam",     "am_michael",  "am_onyx",
    "am_puck",    "am_santa",   "bf_alice",      "bf_emma",     "bf_isabella", "bf_lily",
    "bm_daniel",  "bm_fable",   "bm_george",     "bm_lewis",    "ef_dora",     "em_alex",
    "ff_siwis",   "hf_alpha",   "hf_beta",       "hm_omega",    "hm_psi",      "if_sara",
    "im_nicola",  "jf_alpha",   "jf_gongitsune", "jf_nezumi",   "jf_tebukuro", "jm_kumo",
    "pf_dora",    "pm_alex",    "pm_santa",      "zf_xiaobei",  "zf_xiaoni",   "zf_xiaoxiao",
    "zf_xiaoyi",  "zm_yunjian", "zm_yunxi",      "zm_yunxia",   "zm_yunyang",  "em_santa",
};

// The text with every full-width ASCII form (U+FF01-FF5E) as its ASCII character, as every voice's
// text reaches the library. Every other byte, an invalid one included, stays.
std::string kokoro_fold_full_width(std::string text);

// The speaker index of a voice id ("hf_omega" is an alias of "hm_omega"), or none.
std::optional<int> kokoro_voice_index(std::string_view voice_id);

// The library's "lang" option for a voice id, by its first character; empty for none.
std::string_view kokoro_lang_option(std::string_view voice_id);

// The generation options as compact JSON: {"lang":"en-us"} or {}.
std::string kokoro_extra_options(std::string_view voice_id);

// The number of inference threads: the processors available to the process, 4 when that is
// unknown (0), at most 8.
int kokoro_thread_count(unsigned processors);

// What the model's metadata says: the speaker count, the longest token chunk the model takes
// (its pads included) and the width of a style row.
struct KokoroModelShape {
  std::int64_t speakers = 0;
  std::int64_t max_tokens = 0;
  std::int64_t style_width = 0;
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
  // Predicts the library's own token vectors; none when espeak cannot be started (then the
  // per-character bound and token_budget decide the pieces). Loaded on the first text that the
  // per-character bound cannot admit whole: most texts never need it, and starting espeak and
  // reading lexicon-zh.txt would slow every load.
  const KokoroTokenPredictor* token_predictor() const;
  // What the predictor is loaded from; set once at load, before the engine is shared.
  struct PredictorSource {
    std::string espeak_data_path;
    std::size_t max_tokens = 0;  // the model's longest vector less its pads
    std::string default_voice;
  } predictor_source;

 private:
  mutable std::mutex chinese_mutex_;
  mutable std::shared_ptr<const KokoroChineseRules> chinese_rules_;
  mutable std::once_flag predictor_once_;
  mutable std::shared_ptr<const KokoroTokenPredictor> predictor_;
};

std::expected<std::filesystem::path, std::string> find_kokoro_model_dir(
    const std::optional<std::filesystem::path>& base_dir);
std::optional<std::string> find_missing_kokoro_file(const std::filesystem::path& model_dir);
std::expected<std::shared_ptr<KokoroEngine>, std::string> kokoro_load(
    const std::filesystem::path& model_dir);
// The same with the library's functions taken from `library` (which must outlive the engine).
std::expected<std::shared_ptr<KokoroEngine>, std::string> kokoro_load(
    const std::filesystem::path& model_dir, const SherpaLibrary& library);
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

// The pieces that the engine hands the library, one call each. With a predictor a text goes whole
// when every vector the library will make of it stays under the limit; otherwise only a sentence
// that would not is cut, at clauses, then words, then characters. Without one (or on text the
// predictor cannot read) the per-character bound decides.
std::vector<std::string> split_for_synthesis(std::string_view text, std::string_view lang,
                                             const KokoroTokenPredictor* predictor, std::size_t budget);
// Whether the per-character bound holds `text` the predictor's margin under `max_tokens`: then no
// vector can pass the limit, and the text goes whole without the replay.
bool kokoro_bound_admits(std::string_view text, std::string_view lang, std::size_t max_tokens);

}  // namespace core
