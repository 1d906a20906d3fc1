// One call straight into the sherpa-onnx library with the settings Vossel uses for af_bella, past
// kokoro_synthesize: the reference that tests and benchmarks compare the engine with.
#pragma once

#include <string>
#include <vector>

#include "core/kokoro.h"
#include "core/sherpa_library.h"

namespace test_support {

inline std::vector<float> speak_directly(core::KokoroEngine& engine, const std::string& text) {
  SherpaOnnxGenerationConfig config{};
  config.silence_scale = 0.2f;
  config.speed = 1.0f;
  config.sid = 2;
  config.num_steps = 5;
  config.extra = R"({"lang":"en-us"})";
  auto handle = engine.tts.lock();
  const auto* audio = engine.library.generate_with_config(**handle, text.c_str(), &config, nullptr, nullptr);
  std::vector<float> samples;
  if (audio != nullptr) samples.assign(audio->samples, audio->samples + audio->n);
  engine.library.destroy_generated_audio(audio);
  return samples;
}

}  // namespace test_support
