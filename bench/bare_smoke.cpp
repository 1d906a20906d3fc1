// The bare limit of a smoke run: the same sherpa-onnx C calls on the same model as "vossel --smoke"
// (one engine, the default sentence with af_bella, a 16-bit WAV written out), written as a C
// program; compiled as C++ only to share the library's declarations. It links nothing else.
// Usage: bare_smoke KOKORO_DIR OUT.wav
#include <math.h>
#include <sched.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "core/kokoro/sherpa_onnx_c.h"

static void join(char* out, size_t size, const char* dir, const char* name) {
  snprintf(out, size, "%s/%s", dir, name);
}

// Uses the CPUs this process may run on, capped at 8: 12 allowed CPUs give 8 and 4 give 4. If the
// affinity query fails, 4 is used.
static int thread_count(void) {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof(set), &set) != 0) return 4;
  const int count = CPU_COUNT(&set);
  return count > 8 ? 8 : count;
}

// Writes little-endian, so 0x12345678 is stored as the bytes 78 56 34 12.
static void put_u32(unsigned char* at, uint32_t value) {
  for (int i = 0; i < 4; ++i) at[i] = (unsigned char)(value >> (8 * i));
}

static int write_wav(const char* path, const float* samples, int32_t n, int32_t rate) {
  // The array holds 45 bytes for the literal's closing NUL, but only 44 are written. The code
  // patches the RIFF size (data + 36), the sample rate, the byte rate (rate × 2, one 16-bit
  // channel) and the data size. Example: 24000 samples at 24000 Hz give data 48000, RIFF 48036 and
  // byte rate 48000.
  unsigned char header[45] = "RIFF\0\0\0\0WAVEfmt \x10\0\0\0\x01\0\x01\0\0\0\0\0\0\0\0\0\x02\0\x10\0data";
  put_u32(header + 4, (uint32_t)n * 2 + 36);
  put_u32(header + 24, (uint32_t)rate);
  put_u32(header + 28, (uint32_t)rate * 2);
  put_u32(header + 40, (uint32_t)n * 2);
  int16_t* pcm = (int16_t*)malloc((size_t)n * 2 + 1);
  for (int32_t i = 0; i < n; ++i) {
    // Clamps to [-1, 1], then scales by 32767 and rounds to nearest. So 1.5 becomes 32767, and 0.5
    // becomes 16384 (16383.5 rounds to even).
    float s = samples[i] > 1.0f ? 1.0f : (samples[i] < -1.0f ? -1.0f : samples[i]);
    pcm[i] = (int16_t)lrintf(s * 32767.0f);
  }
  FILE* file = fopen(path, "wb");
  if (file == nullptr) return 1;
  fwrite(header, 1, 44, file);
  fwrite(pcm, 2, (size_t)n, file);
  free(pcm);
  return fclose(file) != 0;
}

int main(int argc, char** argv) {
  if (argc < 3) {
    fprintf(stderr, "usage: bare_smoke KOKORO_DIR OUT.wav\n");
    return 2;
  }
  const char* dir = argv[1];
  // The lexicon buffer is twice as large because it joins two paths.
  char model[4096], voices[4096], tokens[4096], data_dir[4096], dict_dir[4096], lexicon[8192];
  join(model, sizeof model, dir, "model.int8.onnx");
  join(voices, sizeof voices, dir, "voices.bin");
  join(tokens, sizeof tokens, dir, "tokens.txt");
  join(data_dir, sizeof data_dir, dir, "espeak-ng-data");
  join(dict_dir, sizeof dict_dir, dir, "dict");
  // Both lexicon files are passed as one comma-separated list.
  snprintf(lexicon, sizeof lexicon, "%s/lexicon-us-en.txt,%s/lexicon-zh.txt", dir, dir);

  SherpaOnnxOfflineTtsConfig config{};
  config.model.kokoro.model = model;
  config.model.kokoro.voices = voices;
  config.model.kokoro.tokens = tokens;
  config.model.kokoro.data_dir = data_dir;
  config.model.kokoro.length_scale = 1.0f;
  config.model.kokoro.dict_dir = dict_dir;
  config.model.kokoro.lexicon = lexicon;
  config.model.num_threads = thread_count();
  config.model.provider = "cpu";
  config.max_num_sentences = 1;
  const SherpaOnnxOfflineTts* tts = SherpaOnnxCreateOfflineTts(&config);
  if (tts == nullptr) return 1;

  SherpaOnnxGenerationConfig generation{};
  generation.silence_scale = 0.2f;
  generation.speed = 1.0f;
  generation.sid = 2;
  generation.num_steps = 5;
  generation.extra = "{\"lang\":\"en-us\"}";
  const SherpaOnnxGeneratedAudio* audio = SherpaOnnxOfflineTtsGenerateWithConfig(
      tts, "Hello from Vossel on Windows. This clip was made offline.", &generation, nullptr, nullptr);
  // A null or empty result gives exit code 1, the same as a failed engine creation.
  if (audio == nullptr || audio->n == 0) return 1;
  // The exit code is write_wav's result: 0 on success, 1 when the file cannot be opened or closed.
  const int failed = write_wav(argv[2], audio->samples, audio->n, audio->sample_rate);
  SherpaOnnxDestroyOfflineTtsGeneratedAudio(audio);
  SherpaOnnxDestroyOfflineTts(tts);
  return failed;
}
