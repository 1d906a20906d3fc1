// Speaks one text in a process of its own, so that a test can see whether the process survives.
//
//   kokoro_speak engine MODEL_DIR VOICE TEXT   through kokoro_synthesize
//   kokoro_speak direct MODEL_DIR VOICE TEXT   in one library call, as the engine would call it
//
// Exit 0 when audio came back, 1 on a failure message (printed), 2 on bad use; the library's own
// end of the process shows as its exit status (255).
#include <cstdio>
#include <string>

#include "core/kokoro/engine.h"
#include "core/kokoro/sherpa_library.h"
#include "tests/support/direct_kokoro.h"

int main(int argc, char** argv) {
  if (argc != 5) {
    std::fprintf(stderr, "usage: kokoro_speak engine|direct MODEL_DIR VOICE TEXT\n");
    return 2;
  }
  const std::string mode = argv[1], voice = argv[3], text = argv[4];
  auto engine = core::kokoro_load(argv[2]);
  if (!engine) {
    std::fprintf(stderr, "%s\n", engine.error().c_str());
    return 2;
  }
  if (mode == "engine") {
    const auto samples = core::kokoro_synthesize(*engine, text, voice, 1.0f);
    if (!samples) std::fprintf(stderr, "%s\n", samples.error().c_str());
    else std::printf("%zu\n", samples->size());
    return samples ? 0 : 1;
  }
  const std::string extra = core::kokoro_extra_options(voice);
  const auto config = test_support::generation_config(voice, extra);
  auto handle = (*engine)->tts.lock();
  const auto* audio = (*engine)->library.generate_with_config(**handle, text.c_str(), &config, nullptr, nullptr);
  const bool spoken = audio != nullptr && audio->n > 0;
  if (spoken) std::printf("%d\n", audio->n);
  (*engine)->library.destroy_generated_audio(audio);
  return spoken ? 0 : 1;
}
