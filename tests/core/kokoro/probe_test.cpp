// The probe against the library itself on the tiny model, whose callback gets 600 samples per token.
#include "core/kokoro/probe.h"

#include <sys/wait.h>
#include <unistd.h>

#include <fstream>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "core/kokoro/engine.h"
#include "core/kokoro/sherpa_library.h"
#include "tests/support/direct_kokoro.h"
#include "tests/support/tiny_engine_suite.h"
#include "tests/support/temp_env.h"

namespace {
namespace fs = std::filesystem;
using test_support::ScopedEnv;
using test_support::TempDir;

const fs::path kTinyModel = VOSSEL_TINY_KOKORO_DIR;

// Records each chunk the library hands back as its length in tokens, at 600 samples per token; for
// example, 1800 samples are stored as 3. It returns 1 on every chunk.
std::int32_t collect(const float*, std::int32_t n, float, void* arg) {
  static_cast<std::vector<std::size_t>*>(arg)->push_back(static_cast<std::size_t>(n) / 600);
  return 1;
}

// Each helper goes through the suite's shared engine, so the direct call and the probe use the
// same model and library.
class KokoroProbeTest : public test_support::TinyEngineSuite {
 protected:
  // Each vector's length as the library's callback reports it, in one call on the tiny model.
  static std::vector<std::size_t> library_vectors(const std::string& text, std::string_view voice) {
    // The extra options string must stay alive for the whole call, since the config built from it
    // is used below.
    const std::string extra = core::kokoro_extra_options(voice);
    const auto config = test_support::generation_config(voice, extra);
    std::vector<std::size_t> vectors;
    // Holds the engine's tts lock for the whole generation, so no other caller uses the handle
    // meanwhile.
    auto handle = engine_->tts.lock();
    const auto* audio = engine_->library.generate_with_config(**handle, text.c_str(), &config, collect, &vectors);
    // The vectors are already gathered by the callback; the returned audio is only freed.
    engine_->library.destroy_generated_audio(audio);
    return vectors;
  }

  // An unknown voice name has no index and falls back to index 2. The same fallback must be used
  // wherever a probe result is compared with a library call.
  static std::expected<core::KokoroMeasure, std::string> measure(const std::string& text, std::string_view voice) {
    return engine_->probe().measure(core::kokoro_voice_index(voice).value_or(2), core::kokoro_extra_options(voice), text);
  }
};

std::string repeated(std::string_view text, int times) {
  std::string out;
  for (int i = 0; i < times; ++i) out += text;
  return out;
}

// Each case is measured by the probe and by one direct library call. The vectors must match
// exactly and the probe must report the text complete. The "jx_unknown" case checks that an
// unknown voice gets the same fallback index in both paths.
TEST_F(KokoroProbeTest, VectorsAreTheLibrarys) {
  const struct Case {
    std::string text;
    const char* voice;
  } cases[] = {
      {"Hello world.", "af_bella"},
      {repeated("The river ran slowly past the old mill, and the boats drifted by. ", 12), "af_bella"},
      {repeated("one two three four five six seven eight nine ten ", 14) + "end.", "bf_emma"},  // cut inside
      {"Wait,? No;. Yes:? Really...? Fine\u2026! Done\u2014? ok, then.", "af_bella"},
      {repeated("\u3042\u3044\u3046\u3048\u304a\u304b\u304d\u304f\u3051\u3053\u3002", 30), "jf_alpha"},
      {"\u4eca\u5929\u5929\u6c14\u5f88\u597d\u3002\u6211\u4eec\u53bb\u516c\u56ed\u5427\uff01", "zf_xiaobei"},
      {"Cost $3783.23 at http://test.org on 2024-05-01, 356,394 items \U0001F600.", "ef_dora"},
      {repeated("Bonjour, je suis ici. ", 20), "jx_unknown"},  // measured as the fallback voice
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const auto measured = measure(c.text, c.voice);
    ASSERT_TRUE(measured) << measured.error();
    EXPECT_TRUE(measured->complete);
    EXPECT_EQ(measured->vectors, library_vectors(c.text, c.voice));
  }
}

// The texts of the report: the library joins two sentences into one vector past its limit.
TEST_F(KokoroProbeTest, ATextThatEndsTheLibraryEndsOnlyTheHelper) {
  // The threadsafe style runs the death statement in a freshly started copy of the test binary
  // rather than a bare fork of this threaded process.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const struct Case {
    std::string text;
    const char* voice;
  } cases[] = {{test_support::joined_marks_text(), "af_bella"}, {test_support::kana_clause_text(), "jf_alpha"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.voice);
    // The library ends the process (with 255, or a fault when its threads race to the exit).
    EXPECT_EXIT(library_vectors(c.text, c.voice), [](int status) { return status != 0; }, "Bad things happened");
    const auto measured = measure(c.text, c.voice);
    ASSERT_TRUE(measured) << measured.error();
    // The probe's helper dies on this text, so the measure comes back incomplete and is never
    // taken as fitting the limit of 510.
    EXPECT_FALSE(measured->complete);
    EXPECT_FALSE(core::kokoro_measure_fits(*measured, 510));

    // The next text gets a new helper.
    const auto after = measure("Hello again.", "af_bella");
    ASSERT_TRUE(after) << after.error();
    EXPECT_EQ(after->vectors, library_vectors("Hello again.", "af_bella"));

    // The engine cuts it into pieces that each fit, and speaks them all.
    const auto plan = core::kokoro_plan(*engine_, c.text, c.voice);
    ASSERT_TRUE(plan) << plan.error();
    // The text must be cut, since it does not fit whole.
    ASSERT_GT(plan->pieces.size(), 1u);
    std::string joined;
    for (const auto& piece : plan->pieces) {
      joined += piece;
      const auto piece_measure = measure(piece, c.voice);
      ASSERT_TRUE(piece_measure && core::kokoro_measure_fits(*piece_measure, 510)) << piece;
    }
    // Concatenating the pieces must give back the planned text, so cutting drops and adds nothing.
    EXPECT_EQ(joined, plan->text);
    // Runs the speak program as a separate process through the shell, with its output discarded.
    // Exit status 0 means the engine spoke every piece without the library ending it.
    const std::string command =
        fmt::format("'{}' engine '{}' {} '{}' >/dev/null", VOSSEL_KOKORO_SPEAK, kTinyModel.string(), c.voice, c.text);
    EXPECT_EQ(std::system(command.c_str()), 0);
  }
}

TEST_F(KokoroProbeTest, AForkedCopyStartsItsOwnHelper) {
  // The fast style forks this process directly, so the child inherits the probe that the measure
  // below has already started.
  GTEST_FLAG_SET(death_test_style, "fast");
  ASSERT_TRUE(measure("Before the fork.", "af_bella"));
  EXPECT_EXIT(
      {
        const auto measured = measure("In the copy.", "af_bella");
        std::_Exit(measured && measured->complete ? 7 : 1);
      },
      ::testing::ExitedWithCode(7), "");
  // The parent's probe still works after the child has used and left its copy.
  const auto after = measure("After the fork.", "af_bella");
  ASSERT_TRUE(after) << after.error();
  EXPECT_TRUE(after->complete);
}

// Stand-ins for a helper that cannot run: the probe gives up on each, and the engine keeps the
// per-character bound.
TEST(KokoroProbeStandIn, AHelperThatCannotRunLeavesTheBound) {
  TempDir dir;
  // Writes a shell script into the temporary directory and makes it runnable by its owner only.
  const auto script = [&](const char* name, const char* body) {
    const fs::path path = dir.path() / name;
    std::ofstream(path) << "#!/bin/sh\n" << body << "\n";
    fs::permissions(path, fs::perms::owner_all);
    return path;
  };
  // One path does not exist, one fails before answering, one answers and then exits on the first
  // text, and one answers and then never replies.
  const fs::path cases[] = {
      dir.path() / "missing",
      script("fails-to-start", "echo 'error no model'; exit 1"),
      script("dies-on-every-text", "echo ok; read line; exit 1"),
      script("hangs", "echo ok; exec sleep 60"),
  };
  const std::string text = repeated("The river ran slowly past the old mill, and the boats drifted by. ", 12);
  for (const auto& program : cases) {
    SCOPED_TRACE(program.filename().string());
    core::KokoroProbe probe(program, kTinyModel, (kTinyModel / "espeak-ng-data").string());
    EXPECT_FALSE(probe.measure(2, "{}", "Hello."));
    EXPECT_FALSE(probe.measure(2, "{}", "Hello."));  // not tried again

    const ScopedEnv env("VOSSEL_KOKORO_PROBE", program.string());
    auto engine = core::kokoro_load(kTinyModel);
    ASSERT_TRUE(engine) << engine.error();
    const auto plan = core::kokoro_plan(**engine, text, "af_bella");
    ASSERT_TRUE(plan) << plan.error();
    // With no working probe, the plan must equal the plain split under the engine's per-character
    // token budget.
    EXPECT_EQ(plan->pieces, core::split_for_synthesis(text, "en-us", (*engine)->token_budget));
    // Synthesis must still produce audio through that fallback plan.
    const auto samples = core::kokoro_synthesize(*engine, text, "af_bella", 1.0f);
    ASSERT_TRUE(samples) << samples.error();
    EXPECT_FALSE(samples->empty());
  }
}

}  // namespace
