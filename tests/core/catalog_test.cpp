/*
 * Pins the static model catalog and the Kokoro voice list. It checks their sizes and end rows, the
 * rows that differ from all others in runtime or features, a sample of voice names, languages and
 * genders, and the per-language counts. It also checks that is_kokoro_voice matches ids exactly.
 * Loops use SCOPED_TRACE so a failing row names its id.
 */
#include "core/catalog.h"

#include <map>

#include <gtest/gtest.h>

namespace {

TEST(ModelCatalog, TellingRows) {
  const auto catalog = core::model_catalog();
  ASSERT_EQ(catalog.size(), 9u);
  EXPECT_EQ(catalog.front().id, "kokoro");
  EXPECT_EQ(catalog.back().id, "fish-s2-pro");
  // Each check is a two-way equality, so it proves a property for the named row and for no other.
  // Only kokoro is bundled, has preset voices and lacks a download size; only fish-s2-pro is
  // coming soon; only breeze-tts-2 takes style instructions.
  for (const auto& entry : catalog) {
    SCOPED_TRACE(entry.id);
    const bool kokoro = entry.id == "kokoro";
    EXPECT_EQ(entry.runtime == core::ModelRuntime::bundled, kokoro);
    EXPECT_EQ(entry.features.presetVoices, kokoro);
    EXPECT_EQ(!entry.downloadGb.has_value(), kokoro);
    EXPECT_EQ(entry.runtime == core::ModelRuntime::coming_soon, entry.id == "fish-s2-pro");
    EXPECT_EQ(entry.features.styleInstruction, entry.id == "breeze-tts-2");
    // A bridge name is present exactly when the runtime is python_bridge.
    EXPECT_EQ(entry.bridge.has_value(), entry.runtime == core::ModelRuntime::python_bridge);
  }
  EXPECT_FALSE(catalog[4].features.referenceCloning);  // qwen3-voice-design
  EXPECT_FALSE(catalog[6].features.languageSelection);  // breeze-tts-2
  EXPECT_EQ(*catalog[6].bridge, "qwen3");
  // Exact float equality holds because both sides round the same 7.63f literal.
  EXPECT_EQ(*catalog[6].downloadGb, 7.63f);
  // Runtime names are written in camel case.
  EXPECT_EQ(core::runtime_name(catalog[1].runtime), "pythonBridge");
}

TEST(KokoroVoices, NamesLanguagesAndGenders) {
  const auto voices = core::kokoro_voices();
  ASSERT_EQ(voices.size(), 54u);
  EXPECT_EQ(voices[2].id, "af_bella");
  EXPECT_EQ(voices[2].name, "Bella");
  EXPECT_EQ(voices[2].languageName, "English (US)");
  const auto& last = voices.back();
  EXPECT_EQ(last.id, "em_santa");
  EXPECT_EQ(last.name, "Santa");
  EXPECT_EQ(last.languageCode, "es");
  EXPECT_EQ(last.languageName, "Spanish");
  EXPECT_EQ(last.gender, "male");
  EXPECT_EQ(voices[38].name, "Gongitsune");
  EXPECT_EQ(voices[26].languageCode, "en-GB");

  // std::map keeps the languages sorted, so the comparison ignores voice order; the expected
  // counts sum to 20+8+3+1+4+2+5+3+8 = 54, matching the size check above.
  std::map<std::string, int> per_language;
  for (const auto& voice : voices) {
    ++per_language[voice.languageName];
    EXPECT_NE(voice.gender, "unknown") << voice.id;
  }
  const std::map<std::string, int> expected = {
      {"English (US)", 20}, {"English (UK)", 8}, {"Spanish", 3},
      {"French", 1},        {"Hindi", 4},        {"Italian", 2},
      {"Japanese", 5},      {"Portuguese (Brazil)", 3}, {"Chinese", 8}};
  EXPECT_EQ(per_language, expected);
}

TEST(IsKokoroVoice, ExactIdsAndTheOneAlias) {
  // Matching is exact: a trailing space or upper case fails, and hf_omega is accepted while
  // hf_gamma is not.
  const std::pair<const char*, bool> cases[] = {
      {"af_bella", true}, {"em_santa", true}, {"hf_omega", true}, {"", false},
      {"af_bella ", false}, {"AF_BELLA", false}, {"hf_gamma", false},
  };
  for (const auto& [id, expected] : cases) {
    SCOPED_TRACE(id);
    EXPECT_EQ(core::is_kokoro_voice(id), expected);
  }
}

}  // namespace
