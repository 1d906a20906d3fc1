// Declarations of the sherpa-onnx 1.13.8 C interface that Vossel uses.
//
// The npm package ships only the shared objects, so the layout is written here and pinned with
// static_asserts: a wrong offset fails the build instead of crashing inside the library. The layout
// is that of 1.13.8 on x86_64; 2.x changed it and must not be linked.
#pragma once

#include <cstddef>
#include <cstdint>

extern "C" {

// Members must keep this order and these types: the static_asserts at the end of the file check
// sizes and offsets, so an inserted or reordered member fails the build. Here four pointers fill
// bytes 0–31, the floats sit at 32, 36 and 40, and four bytes of padding move dict_dir to 48, for
// 56 bytes in all.
struct SherpaOnnxOfflineTtsVitsModelConfig {
  const char* model;
  const char* lexicon;
  const char* tokens;
  const char* data_dir;
  float noise_scale;
  float noise_scale_w;
  float length_scale;
  const char* dict_dir;
};

// Five pointers end at 40, so the two floats fill 40–47 and dict_dir lands at 48 with no padding.
struct SherpaOnnxOfflineTtsMatchaModelConfig {
  const char* acoustic_model;
  const char* vocoder;
  const char* lexicon;
  const char* tokens;
  const char* data_dir;
  float noise_scale;
  float length_scale;
  const char* dict_dir;
};

// Four pointers end at 32, length_scale takes 32–35, and padding moves dict_dir to 40, so lexicon
// and lang land at 48 and 56 and the size is 64.
struct SherpaOnnxOfflineTtsKokoroModelConfig {
  const char* model;
  const char* voices;
  const char* tokens;
  const char* data_dir;
  float length_scale;
  const char* dict_dir;
  const char* lexicon;
  const char* lang;
};

// Four pointers and one float make 36 bytes, rounded up to 40 by the struct's 8-byte alignment.
struct SherpaOnnxOfflineTtsKittenModelConfig {
  const char* model;
  const char* voices;
  const char* tokens;
  const char* data_dir;
  float length_scale;
};

struct SherpaOnnxOfflineTtsZipvoiceModelConfig {
  const char* tokens;
  const char* encoder;
  const char* decoder;
  const char* vocoder;
  const char* data_dir;
  const char* lexicon;
  float feat_scale;
  float t_shift;
  float target_rms;
  float guidance_scale;
};

// Seven pointers fill 56 bytes and the int32 takes 56–59; the struct is padded to 64.
struct SherpaOnnxOfflineTtsPocketModelConfig {
  const char* lm_flow;
  const char* lm_main;
  const char* encoder;
  const char* decoder;
  const char* text_conditioner;
  const char* vocab_json;
  const char* token_scores_json;
  int32_t voice_embedding_cache_capacity;
};

struct SherpaOnnxOfflineTtsSupertonicModelConfig {
  const char* duration_predictor;
  const char* text_encoder;
  const char* vector_estimator;
  const char* vocoder;
  const char* tts_json;
  const char* unicode_indexer;
  const char* voice_style;
};

// Each engine's block is held by value, so later offsets are the running sum of earlier sizes. For
// example, vits is 56 bytes, num_threads and debug sit at 56 and 60, provider at 64, matcha at 72,
// and kokoro at 72 + 56 = 128.
struct SherpaOnnxOfflineTtsModelConfig {
  SherpaOnnxOfflineTtsVitsModelConfig vits;
  int32_t num_threads;
  int32_t debug;
  const char* provider;
  SherpaOnnxOfflineTtsMatchaModelConfig matcha;
  SherpaOnnxOfflineTtsKokoroModelConfig kokoro;
  SherpaOnnxOfflineTtsKittenModelConfig kitten;
  SherpaOnnxOfflineTtsZipvoiceModelConfig zipvoice;
  SherpaOnnxOfflineTtsPocketModelConfig pocket;
  SherpaOnnxOfflineTtsSupertonicModelConfig supertonic;
};

// This is the configuration passed to SherpaOnnxCreateOfflineTts. The 416-byte model block comes
// first. Four bytes of padding after max_num_sentences (424) align rule_fars at 432, and the
// trailing float is padded out to 448.
struct SherpaOnnxOfflineTtsConfig {
  SherpaOnnxOfflineTtsModelConfig model;
  const char* rule_fsts;
  int32_t max_num_sentences;
  const char* rule_fars;
  float silence_scale;
};

// These are per-call options for SherpaOnnxOfflineTtsGenerateWithConfig. Padding after sid (bytes
// 12–15) aligns reference_audio at 16, and padding after num_steps (44–47) aligns extra at 48.
struct SherpaOnnxGenerationConfig {
  float silence_scale;
  float speed;
  int32_t sid;
  const float* reference_audio;
  int32_t reference_audio_len;
  int32_t reference_sample_rate;
  const char* reference_text;
  int32_t num_steps;
  const char* extra;  // JSON object text
};

// The layout is an 8-byte pointer to the samples, then the count n and the rate as two 32-bit
// integers: 16 bytes with no padding.
struct SherpaOnnxGeneratedAudio {
  const float* samples;
  int32_t n;
  int32_t sample_rate;
};

// It is declared with no body, so it is only ever handled through the pointers that creation
// returns and the other calls take.
struct SherpaOnnxOfflineTts;  // opaque

using SherpaOnnxGeneratedAudioProgressCallback = int32_t (*)(const float* samples, int32_t n,
                                                             float progress, void* arg);

// sherpa_library.h takes these signatures with decltype for its function pointers, so changing a
// declaration here changes those pointer types too.
const SherpaOnnxOfflineTts* SherpaOnnxCreateOfflineTts(const SherpaOnnxOfflineTtsConfig* config);
void SherpaOnnxDestroyOfflineTts(const SherpaOnnxOfflineTts* tts);
int32_t SherpaOnnxOfflineTtsSampleRate(const SherpaOnnxOfflineTts* tts);
const SherpaOnnxGeneratedAudio* SherpaOnnxOfflineTtsGenerateWithConfig(
    const SherpaOnnxOfflineTts* tts, const char* text, const SherpaOnnxGenerationConfig* config,
    SherpaOnnxGeneratedAudioProgressCallback callback, void* arg);
void SherpaOnnxDestroyOfflineTtsGeneratedAudio(const SherpaOnnxGeneratedAudio* audio);
const char* SherpaOnnxGetVersionStr(void);

}  // extern "C"

// The layout of 1.13.8, x86_64.
static_assert(sizeof(SherpaOnnxOfflineTtsVitsModelConfig) == 56);
static_assert(offsetof(SherpaOnnxOfflineTtsVitsModelConfig, noise_scale) == 32);
static_assert(offsetof(SherpaOnnxOfflineTtsVitsModelConfig, length_scale) == 40);
static_assert(offsetof(SherpaOnnxOfflineTtsVitsModelConfig, dict_dir) == 48);

static_assert(sizeof(SherpaOnnxOfflineTtsMatchaModelConfig) == 56);
static_assert(offsetof(SherpaOnnxOfflineTtsMatchaModelConfig, noise_scale) == 40);
static_assert(offsetof(SherpaOnnxOfflineTtsMatchaModelConfig, length_scale) == 44);
static_assert(offsetof(SherpaOnnxOfflineTtsMatchaModelConfig, dict_dir) == 48);

static_assert(sizeof(SherpaOnnxOfflineTtsKokoroModelConfig) == 64);
static_assert(offsetof(SherpaOnnxOfflineTtsKokoroModelConfig, data_dir) == 24);
static_assert(offsetof(SherpaOnnxOfflineTtsKokoroModelConfig, length_scale) == 32);
static_assert(offsetof(SherpaOnnxOfflineTtsKokoroModelConfig, dict_dir) == 40);
static_assert(offsetof(SherpaOnnxOfflineTtsKokoroModelConfig, lexicon) == 48);
static_assert(offsetof(SherpaOnnxOfflineTtsKokoroModelConfig, lang) == 56);

static_assert(sizeof(SherpaOnnxOfflineTtsKittenModelConfig) == 40);
static_assert(offsetof(SherpaOnnxOfflineTtsKittenModelConfig, length_scale) == 32);

static_assert(sizeof(SherpaOnnxOfflineTtsZipvoiceModelConfig) == 64);
static_assert(offsetof(SherpaOnnxOfflineTtsZipvoiceModelConfig, lexicon) == 40);
static_assert(offsetof(SherpaOnnxOfflineTtsZipvoiceModelConfig, feat_scale) == 48);
static_assert(offsetof(SherpaOnnxOfflineTtsZipvoiceModelConfig, guidance_scale) == 60);

static_assert(sizeof(SherpaOnnxOfflineTtsPocketModelConfig) == 64);
static_assert(offsetof(SherpaOnnxOfflineTtsPocketModelConfig, token_scores_json) == 48);
static_assert(offsetof(SherpaOnnxOfflineTtsPocketModelConfig, voice_embedding_cache_capacity) == 56);

static_assert(sizeof(SherpaOnnxOfflineTtsSupertonicModelConfig) == 56);
static_assert(offsetof(SherpaOnnxOfflineTtsSupertonicModelConfig, voice_style) == 48);

// 416 is vits 56 + num_threads and debug 8 + provider 8 + matcha 56 + kokoro 64 + kitten 40 +
// zipvoice 64 + pocket 64 + supertonic 56.
static_assert(sizeof(SherpaOnnxOfflineTtsModelConfig) == 416);
static_assert(offsetof(SherpaOnnxOfflineTtsModelConfig, num_threads) == 56);
static_assert(offsetof(SherpaOnnxOfflineTtsModelConfig, debug) == 60);
static_assert(offsetof(SherpaOnnxOfflineTtsModelConfig, provider) == 64);
static_assert(offsetof(SherpaOnnxOfflineTtsModelConfig, matcha) == 72);
static_assert(offsetof(SherpaOnnxOfflineTtsModelConfig, kokoro) == 128);
static_assert(offsetof(SherpaOnnxOfflineTtsModelConfig, kitten) == 192);
static_assert(offsetof(SherpaOnnxOfflineTtsModelConfig, zipvoice) == 232);
static_assert(offsetof(SherpaOnnxOfflineTtsModelConfig, pocket) == 296);
static_assert(offsetof(SherpaOnnxOfflineTtsModelConfig, supertonic) == 360);

static_assert(sizeof(SherpaOnnxOfflineTtsConfig) == 448);
static_assert(offsetof(SherpaOnnxOfflineTtsConfig, rule_fsts) == 416);
static_assert(offsetof(SherpaOnnxOfflineTtsConfig, max_num_sentences) == 424);
static_assert(offsetof(SherpaOnnxOfflineTtsConfig, rule_fars) == 432);
static_assert(offsetof(SherpaOnnxOfflineTtsConfig, silence_scale) == 440);

// Five 4-byte fields and four 8-byte pointers would make 52 bytes; the 4 bytes of padding after
// sid bring it to 56.
static_assert(sizeof(SherpaOnnxGenerationConfig) == 56);
static_assert(offsetof(SherpaOnnxGenerationConfig, speed) == 4);
static_assert(offsetof(SherpaOnnxGenerationConfig, sid) == 8);
static_assert(offsetof(SherpaOnnxGenerationConfig, reference_audio) == 16);
static_assert(offsetof(SherpaOnnxGenerationConfig, reference_audio_len) == 24);
static_assert(offsetof(SherpaOnnxGenerationConfig, reference_sample_rate) == 28);
static_assert(offsetof(SherpaOnnxGenerationConfig, reference_text) == 32);
static_assert(offsetof(SherpaOnnxGenerationConfig, num_steps) == 40);
static_assert(offsetof(SherpaOnnxGenerationConfig, extra) == 48);

static_assert(sizeof(SherpaOnnxGeneratedAudio) == 16);
static_assert(offsetof(SherpaOnnxGeneratedAudio, n) == 8);
static_assert(offsetof(SherpaOnnxGeneratedAudio, sample_rate) == 12);
