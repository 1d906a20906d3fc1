/*
 * Maps a Kokoro voice id to its speaker index by its position in KOKORO_VOICE_IDS, and to a
 * language option chosen by the id's first character, which kokoro_extra_options wraps as JSON.
 */
#include "core/kokoro/voices.h"

#include <algorithm>

#include <fmt/format.h>

namespace core {
namespace {

struct LangOption {
  char first;
  std::string_view lang;
};
constexpr LangOption kLangOptions[] = {
    {'a', "en-us"}, {'b', "en"}, {'e', "es"}, {'f', "fr"},
    {'h', "hi"},    {'i', "it"}, {'j', "ja"}, {'p', "pt-br"},
};

}  // namespace

std::optional<int> kokoro_voice_index(std::string_view voice_id) {
  if (voice_id == "hf_omega") voice_id = "hm_omega";
  const auto found = std::find(KOKORO_VOICE_IDS.begin(), KOKORO_VOICE_IDS.end(), voice_id);
  if (found == KOKORO_VOICE_IDS.end()) return std::nullopt;
  return static_cast<int>(found - KOKORO_VOICE_IDS.begin());
}

std::string_view kokoro_lang_option(std::string_view voice_id) {
  // An id whose first character has no row, such as "zf_xiaobei", gets an empty option and so
  // "{}".
  if (voice_id.empty()) return {};
  for (const auto& row : kLangOptions) {
    if (voice_id.front() == row.first) return row.lang;
  }
  return {};
}

std::string kokoro_extra_options(std::string_view voice_id) {
  const auto lang = kokoro_lang_option(voice_id);
  return lang.empty() ? std::string("{}") : fmt::format(R"({{"lang":"{}"}})", lang);
}

}  // namespace core
