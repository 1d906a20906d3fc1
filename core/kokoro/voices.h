// The built-in Kokoro voices: their ids, speaker indexes and the library's language options.
#pragma once

#include <array>
#include <optional>
#include <string>
#include <string_view>

namespace core {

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

// The speaker index of a voice id ("hf_omega" is an alias of "hm_omega"), or none.
std::optional<int> kokoro_voice_index(std::string_view voice_id);

// The library's "lang" option for a voice id, by its first character; empty for none.
std::string_view kokoro_lang_option(std::string_view voice_id);

// The generation options as compact JSON: {"lang":"en-us"} or {}.
std::string kokoro_extra_options(std::string_view voice_id);

}  // namespace core
