/*
 * Checks how a voice name maps to a speaker index and a JSON language option, and how a processor
 * count maps to a thread count. A voice with no index found reads as 2 through value_or.
 */
#include "core/kokoro.h"

#include <gtest/gtest.h>

namespace {

TEST(KokoroOptions, SpeakerIndexAndLanguageOption) {
  struct Case {
    const char* voice;
    int sid;
    const char* extra;
  } cases[] = {
      {"af_bella", 2, R"({"lang":"en-us"})"}, {"bf_emma", 21, R"({"lang":"en"})"},
      {"zf_xiaobei", 45, "{}"},               {"em_santa", 53, R"({"lang":"es"})"},
      {"hf_omega", 33, R"({"lang":"hi"})"},   {"AF_BELLA", 2, "{}"},
      {"", 2, "{}"},                          {"jx_unknown", 2, R"({"lang":"ja"})"},
      {"pm_santa", 44, R"({"lang":"pt-br"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.voice);
    EXPECT_EQ(core::kokoro_voice_index(c.voice).value_or(2), c.sid);
    EXPECT_EQ(core::kokoro_extra_options(c.voice), c.extra);
  }
}

TEST(KokoroOptions, ThreadCount) {
  // Counts above 8 come out as 8 and a count of 0 as 4: 16 gives 8, 0 gives 4, while 1, 2 and 8
  // pass through unchanged.
  const std::pair<unsigned, int> cases[] = {{2, 2}, {8, 8}, {16, 8}, {0, 4}, {1, 1}};
  for (const auto& [processors, threads] : cases) {
    EXPECT_EQ(core::kokoro_thread_count(processors), threads) << processors;
  }
}

}  // namespace
