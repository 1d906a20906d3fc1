// The measuring model of the probe helper: an ONNX graph that puts out one sample per token, so that
// each generation callback's sample count is the length of the vector the library ran.
#pragma once

#include <string>

#include "core/kokoro/engine.h"

namespace core {

// The ONNX model (one Cast of the token ids to float) with the real model's metadata: its speaker
// count, sample rate, version, voice and style_dim "A,1,1" with the real A, so the library cuts and
// ends the process where it would on the real model.
std::string kokoro_probe_model(const KokoroModelShape& shape);

// voices.bin for that model: speakers x A x 1 floats.
std::string kokoro_probe_voices(const KokoroModelShape& shape);

}  // namespace core
