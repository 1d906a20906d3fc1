// The token vectors the sherpa-onnx library will make of a text, predicted outside it.
//
// The library ends the process when one model run's vector reaches the model's limit, so the
// splitter must know those vectors before it calls. They come from the library's own front end,
// replayed here: its punctuation replacement, Chinese runs by longest match in lexicon-zh.txt,
// everything else through espeak-ng (Debian's libespeak-ng in the vossel-espeak helper process,
// reading the model folder's espeak-ng-data) clause by clause, the library's cut of a long sentence
// and its merge of small vectors into the one before.
#pragma once

#include <cstddef>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace core {

// One model run: its token count, the two pads included, and the surcharge of the characters it
// came from whose reading the replay may miss (see kokoro_surcharge).
struct KokoroRun {
  std::size_t tokens = 0;
  std::size_t surcharge = 0;
};

struct KokoroWordHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view word) const { return std::hash<std::string_view>{}(word); }
};

struct KokoroTokenPredictor {
  // Every symbol of tokens.txt, by code point.
  std::unordered_set<char32_t> symbols;
  // lexicon-zh.txt: a word's token count, for words the library keeps.
  std::unordered_map<std::string, std::size_t, KokoroWordHash, std::equal_to<>> zh_words;
  std::size_t zh_longest = 1;  // in code points, at most the library's search length
  // The model's longest vector less its pads (style_dim's first value).
  std::size_t max_tokens = 0;
  // The language espeak reads a text in when the voice gives none (the model's "voice").
  std::string default_voice;
};

// Reads the folder's tokens.txt and lexicon-zh.txt and starts the espeak helper on
// `espeak_data_path` (once per process, as the library starts its espeak). Fails when the helper
// cannot be started or espeak cannot read the data; the caller then keeps the per-character bound.
std::expected<std::shared_ptr<const KokoroTokenPredictor>, std::string> load_kokoro_token_predictor(
    const std::filesystem::path& model_dir, const std::string& espeak_data_path, std::size_t max_tokens,
    std::string default_voice);

// The vectors of the model runs, in order, that the library makes of `text` with a voice's
// language option ("" for none). Fails on text that is not UTF-8 or when espeak gives nothing.
std::expected<std::vector<KokoroRun>, std::string> predict_kokoro_runs(const KokoroTokenPredictor& predictor,
                                                                       std::string_view text,
                                                                       std::string_view lang);

// Tokens kept free under the longest vector the library takes (the model's limit and its two pads
// less one: 511 for 510): the library's espeak is a later fork than Debian's.
inline constexpr std::size_t KOKORO_TOKEN_MARGIN = 24;

// Whether every run stays the margin under the library's limit, its surcharge included.
bool kokoro_runs_fit(const std::vector<KokoroRun>& runs, std::size_t max_tokens);

// The surcharge of one character for a language option: the most tokens it was measured to become
// (the per-character bound) for a digit, symbol, emoji or full-width character, or any character
// outside the voices' own scripts; else 0.
std::size_t kokoro_surcharge(char32_t c, std::string_view lang);

// Characters that Debian's espeak is not given (a blank stands in): those outside the voices' own
// scripts, and joiners. That espeak (1.51) crashes on some of them, emoji sequences with joiners
// and modifiers among them, where the library's later fork reads them; their surcharge stands in.
bool kokoro_hidden_from_espeak(char32_t c);

}  // namespace core
