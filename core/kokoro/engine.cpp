#include "core/kokoro/engine.h"

#include <sched.h>

#include <algorithm>
#include <cstdlib>
#include <system_error>

#include <fmt/format.h>

#include "core/fs.h"
#include "core/kokoro/chinese.h"
#include "core/kokoro/japanese.h"
#include "core/kokoro/probe.h"
#include "core/kokoro/sherpa_library.h"
#include "core/text.h"

namespace core {
namespace fs = std::filesystem;
namespace {

constexpr int kFallbackSpeaker = 2;  // af_bella

unsigned available_processors() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof(set), &set) != 0) return 0;
  return static_cast<unsigned>(CPU_COUNT(&set));
}


// Tokens a chunk may hold besides its two pads, with one to spare: the library ends the process
// on a chunk that reaches the model's limit.
std::size_t token_budget_of(const KokoroModelShape& shape) {
  return static_cast<std::size_t>(std::max<std::int64_t>(shape.max_tokens - 3, 1));
}

// A library message as one line of bounded length.
std::string one_line(std::string_view text) {
  constexpr std::size_t kMax = 600;
  std::string out;
  for (const char c : to_utf8_lossy(text)) {
    const bool space = c == '\n' || c == '\r' || c == '\t';
    if (space && (out.empty() || out.back() == ' ')) continue;
    out += space ? ' ' : c;
  }
  out = std::string(trim_white_space(out));
  if (out.size() > kMax) {
    std::size_t cut = kMax;
    while (cut > 0 && (static_cast<unsigned char>(out[cut]) & 0xC0) == 0x80) --cut;
    out = out.substr(0, cut) + "…";
  }
  return out.empty() ? std::string("unknown error") : out;
}

// The model's shape, once the folder is complete and free of the faults on which the library
// would end the process rather than fail.
std::expected<KokoroModelShape, std::string> checked_shape(const fs::path& model_dir) {
  if (const auto missing = find_missing_kokoro_file(model_dir)) {
    return std::unexpected(fmt::format("The Kokoro model is incomplete: {} is missing from {}.",
                                       *missing, path_text(model_dir)));
  }
  const auto shape = check_kokoro_files(model_dir);
  if (!shape) return std::unexpected("Could not load the Kokoro ONNX model.");
  return shape;
}

// Full-width ASCII forms (U+FF01-FF5E) as ASCII: espeak reads them by their letter names, and the
// Chinese rules and MeCab read full-width digits one by one ("２０２４年" as ニゼロニヨンネン).
// Every other byte, an invalid one included, stays.
std::string fold_full_width(std::string text) {
  std::size_t out = 0;
  for (std::size_t i = 0; i < text.size();) {
    const auto b1 = static_cast<unsigned char>(text[i]);
    const auto b2 = i + 2 < text.size() ? static_cast<unsigned char>(text[i + 1]) : 0u;
    const auto b3 = i + 2 < text.size() ? static_cast<unsigned char>(text[i + 2]) : 0u;
    // U+FF01-FF3F is EF BC 81-BF, U+FF40-FF5E is EF BD 80-9E.
    if (b1 == 0xEF && ((b2 == 0xBC && b3 >= 0x81 && b3 <= 0xBF) || (b2 == 0xBD && b3 >= 0x80 && b3 <= 0x9E))) {
      text[out++] = static_cast<char>(b2 == 0xBC ? b3 - 0x80 + 0x20 : b3 - 0x80 + 0x60);
      i += 3;
    } else {
      text[out++] = text[i++];
    }
  }
  text.resize(out);
  return text;
}

// The text as the library should get it for the voice's language: a Chinese voice's numbers,
// dates and phone numbers in Chinese words, a Japanese voice's words in kana. Every other voice's
// text goes unchanged but for its full-width forms, its digits to espeak as digits.
std::expected<std::string, std::string> text_for_voice(const KokoroEngine& engine, std::string text,
                                                       std::string_view voice_id) {
  text = fold_full_width(std::move(text));
  if (voice_id.starts_with('z')) {
    const auto rules = engine.chinese_rules();
    if (!rules) return std::unexpected(rules.error());
    return apply_kokoro_chinese_rules(**rules, text);
  }
  if (kokoro_lang_option(voice_id) != "ja") return text;
  const auto reader = japanese_reader();
  if (!reader) return std::unexpected(reader.error());
  return japanese_kana_text(**reader, text);
}

// A folder already in the list is not added again: the smoke test passes the executable's folder
// as its base, and the message would name each of its two folders twice.
void add_candidates(std::vector<fs::path>& candidates, const fs::path& folder) {
  for (auto candidate : {folder / "kokoro", folder / "resources" / "kokoro"}) {
    if (std::ranges::find(candidates, candidate) == candidates.end()) candidates.push_back(std::move(candidate));
  }
}

// Speaks each piece under one hold of the engine lock and joins the samples. A piece the library
// gives no audio for (punctuation only, say) is skipped; the whole fails only when none speaks.
// The first piece's samples per byte size the buffer for the whole text, so that it is not grown
// (copied and faulted in again) piece by piece; each piece's audio is freed as soon as it is copied.
std::vector<float> generate_locked(const SherpaLibrary& library, const SherpaOnnxOfflineTts* handle,
                                   const std::vector<std::string>& pieces,
                                   const SherpaOnnxGenerationConfig& config) {
  std::size_t text_bytes = 0, spoken_bytes = 0;
  for (const auto& piece : pieces) text_bytes += piece.size();
  std::vector<float> samples;
  for (const auto& piece : pieces) {
    const SherpaOnnxGeneratedAudio* audio =
        library.generate_with_config(handle, piece.c_str(), &config, nullptr, nullptr);
    spoken_bytes += piece.size();
    if (audio != nullptr && audio->samples != nullptr && audio->n > 0) {
      if (samples.capacity() == 0 && spoken_bytes < text_bytes) {
        // An odd first piece (a symbol read by a long name) may guess high: reserved but unused
        // pages are never touched, and the guess is bounded.
        constexpr double kMostReserved = 16.0 * 1024 * 1024;
        const double per_byte = static_cast<double>(audio->n) / static_cast<double>(spoken_bytes);
        samples.reserve(static_cast<std::size_t>(std::min(per_byte * static_cast<double>(text_bytes) * 1.1, kMostReserved)));
      }
      samples.insert(samples.end(), audio->samples, audio->samples + audio->n);
    }
    library.destroy_generated_audio(audio);
  }
  return samples;
}

// The text as the library takes it, measured by the probe with the generation options the engine
// will use (so an unknown voice is measured as the voice it falls back to).
std::vector<std::string> pieces_for_library(const KokoroEngine& engine, const std::string& text,
                                            std::string_view voice_id) {
  const auto lang = kokoro_lang_option(voice_id);
  const std::size_t max_tokens = engine.probe_source.max_tokens;
  const int sid = kokoro_voice_index(voice_id).value_or(kFallbackSpeaker);
  const std::string extra = kokoro_extra_options(voice_id);
  const KokoroFits fits = [&](std::string_view piece) -> std::expected<bool, std::string> {
    const auto measured = engine.probe().measure(sid, extra, piece);
    if (!measured) return std::unexpected(measured.error());
    return kokoro_measure_fits(*measured, max_tokens);
  };
  return split_for_synthesis(text, lang, fits, max_tokens, engine.token_budget);
}

}  // namespace

int kokoro_thread_count(unsigned processors) {
  if (processors == 0) return 4;
  return static_cast<int>(std::min(processors, 8u));
}

KokoroProbe& KokoroEngine::probe() const {
  std::call_once(probe_once_, [this] {
    probe_ = std::make_unique<KokoroProbe>(kokoro_probe_program(), model_dir, probe_source.espeak_data_path);
  });
  return *probe_;
}

std::expected<std::shared_ptr<const KokoroChineseRules>, std::string> KokoroEngine::chinese_rules() const {
  const std::lock_guard hold(chinese_mutex_);
  if (!chinese_rules_) {
    auto rules = load_kokoro_chinese_rules(model_dir);
    if (!rules) return rules;
    chinese_rules_ = std::move(*rules);
  }
  return chinese_rules_;
}

KokoroEngine::KokoroEngine(const SherpaLibrary& lib, fs::path dir, const SherpaOnnxOfflineTts* handle,
                           std::int32_t rate, std::size_t budget)
    : library(lib), model_dir(std::move(dir)), tts(handle), sample_rate(rate), token_budget(budget) {}

KokoroEngine::~KokoroEngine() {
  if (auto handle = tts.lock()) library.destroy_offline_tts(**handle);
}

std::string join_model_path(const fs::path& model_dir, std::string_view name) {
  return path_text(model_dir / name);
}

std::string join_model_paths(const fs::path& model_dir, std::span<const std::string_view> names) {
  std::string joined;
  for (const auto name : names) {
    if (!joined.empty()) joined += ',';
    joined += join_model_path(model_dir, name);
  }
  return joined;
}

std::optional<std::string> find_missing_kokoro_file(const fs::path& model_dir) {
  for (const auto entry : KOKORO_MODEL_FILES) {
    std::error_code error;
    // Metadata must be readable, links followed; the kind of entry is not compared.
    const auto status = fs::status(model_dir / entry, error);
    if (error || !fs::exists(status)) return std::string(entry);
  }
  return std::nullopt;
}

std::expected<fs::path, std::string> find_kokoro_model_dir(const std::optional<fs::path>& base_dir) {
  std::vector<fs::path> candidates;
  if (const char* value = std::getenv("VOSSEL_KOKORO_DIR")) candidates.emplace_back(value);
  if (base_dir) add_candidates(candidates, *base_dir);
  if (const auto exe_dir = executable_dir()) add_candidates(candidates, *exe_dir);

  for (const auto& candidate : candidates) {
    if (!find_missing_kokoro_file(candidate)) return candidate;
  }
  std::string looked_in;
  for (const auto& candidate : candidates) {
    if (!looked_in.empty()) looked_in += "; ";
    looked_in += path_text(candidate);
  }
  return std::unexpected("The Kokoro model was not found. Reinstall Vossel. Looked in: " + looked_in);
}

namespace {

// The load once the folder is checked and the library is open.
std::expected<std::shared_ptr<KokoroEngine>, std::string> load_checked(const fs::path& model_dir,
                                                                       const KokoroModelShape& shape,
                                                                       const SherpaLibrary& library) {
  const std::string model = join_model_path(model_dir, "model.int8.onnx");
  const std::string voices = join_model_path(model_dir, "voices.bin");
  const std::string tokens = join_model_path(model_dir, "tokens.txt");
  const std::string data_dir = kokoro_espeak_data_path(model_dir / "espeak-ng-data");
  const std::string dict_dir = join_model_path(model_dir, "dict");
  constexpr std::string_view lexicon_names[] = {"lexicon-us-en.txt", "lexicon-zh.txt"};
  const std::string lexicon = join_model_paths(model_dir, lexicon_names);

  SherpaOnnxOfflineTtsConfig config{};
  config.model.kokoro.model = model.c_str();
  config.model.kokoro.voices = voices.c_str();
  config.model.kokoro.tokens = tokens.c_str();
  config.model.kokoro.data_dir = data_dir.c_str();
  config.model.kokoro.length_scale = 1.0f;
  config.model.kokoro.dict_dir = dict_dir.c_str();
  config.model.kokoro.lexicon = lexicon.c_str();
  config.model.num_threads = kokoro_thread_count(available_processors());
  config.model.debug = 0;
  config.model.provider = "cpu";
  // No rule_fsts: the library would apply the Chinese rules to every voice's text (see
  // kokoro_chinese.h); the engine applies them to Chinese voices' text itself.
  config.max_num_sentences = 1;

  // A corrupt model file makes the library throw through its C interface; that is a failed load,
  // not a reason to end the process.
  const SherpaOnnxOfflineTts* handle = nullptr;
  try {
    handle = library.create_offline_tts(&config);
  } catch (...) {
    handle = nullptr;
  }
  if (handle == nullptr) return std::unexpected("Could not load the Kokoro ONNX model.");

  std::int32_t rate = library.sample_rate(handle);
  if (rate < 0) rate = 24000;
  auto engine = std::make_shared<KokoroEngine>(library, model_dir, handle, rate, token_budget_of(shape));
  // The helper is a process of its own: the descriptor path would name nothing there.
  std::error_code error;
  const fs::path helper_data = fs::canonical(model_dir / "espeak-ng-data", error);
  engine->probe_source = {error ? data_dir : path_text(helper_data), static_cast<std::size_t>(shape.max_tokens)};
  return engine;
}

}  // namespace

// The folder is checked before the library is opened: an incomplete folder is reported as such
// even where the library cannot be loaded.
std::expected<std::shared_ptr<KokoroEngine>, std::string> kokoro_load(const fs::path& model_dir) {
  const auto shape = checked_shape(model_dir);
  if (!shape) return std::unexpected(shape.error());
  const auto library = sherpa_library();
  if (!library) return std::unexpected(library.error());
  return load_checked(model_dir, *shape, **library);
}

std::expected<std::shared_ptr<KokoroEngine>, std::string> kokoro_load(const fs::path& model_dir,
                                                                      const SherpaLibrary& library) {
  const auto shape = checked_shape(model_dir);
  if (!shape) return std::unexpected(shape.error());
  return load_checked(model_dir, *shape, library);
}

std::expected<KokoroPlan, std::string> kokoro_plan(const KokoroEngine& engine, std::string_view text,
                                                   std::string_view voice_id) {
  std::string cleaned;
  cleaned.reserve(text.size());
  for (const char c : text) {
    if (c != '\0') cleaned += c;
  }
  if (is_blank(cleaned)) return std::unexpected(std::string(KOKORO_BLANK_TEXT_MESSAGE));
  auto spoken = text_for_voice(engine, std::move(cleaned), voice_id);
  if (!spoken) return std::unexpected(spoken.error());
  const auto pieces = pieces_for_library(engine, *spoken, voice_id);
  return KokoroPlan{std::move(*spoken), pieces};
}

std::expected<std::vector<float>, std::string> kokoro_synthesize(
    const std::shared_ptr<KokoroEngine>& engine, std::string_view text, std::string_view voice_id,
    float speed) {
  const auto plan = kokoro_plan(*engine, text, voice_id);
  if (!plan) return std::unexpected(plan.error());
  const std::string extra = kokoro_extra_options(voice_id);
  SherpaOnnxGenerationConfig config{};
  config.silence_scale = 0.2f;
  config.speed = std::clamp(speed, 0.5f, 2.0f);
  config.sid = kokoro_voice_index(voice_id).value_or(kFallbackSpeaker);
  config.num_steps = 5;
  config.extra = extra.c_str();
  const auto& pieces = plan->pieces;

  std::vector<float> samples;
  // A failure thrown out of the library (onnxruntime, say) unwinds through the guard, which
  // breaks the engine lock: the native engine may be half-changed and is not used again.
  try {
    auto handle = engine->tts.lock();
    if (!handle) return std::unexpected(std::string(KOKORO_ENGINE_STOPPED_MESSAGE));
    samples = generate_locked(engine->library, **handle, pieces, config);
  } catch (const std::exception& error) {
    return std::unexpected("The Kokoro engine failed: " + one_line(error.what()));
  } catch (...) {
    return std::unexpected("The Kokoro engine failed: unknown error");
  }
  if (samples.empty()) return std::unexpected("No audio was generated");
  return samples;
}

}  // namespace core
