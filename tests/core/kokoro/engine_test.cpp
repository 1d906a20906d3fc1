#include "core/kokoro/engine.h"

#include <unistd.h>

#include <cmath>
#include <cstdlib>
#include <fstream>
#include <functional>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "core/kokoro/sherpa_library.h"
#include "core/text.h"
#include "tests/support/direct_kokoro.h"
#include "tests/support/tiny_engine_suite.h"
#include "tests/support/run_process.h"
#include "tests/support/temp_env.h"

namespace {
namespace fs = std::filesystem;

// The tiny model speaks a square wave of amplitude 0.1 + 0.01 * sid, 600 samples per token at
// speed 1 (see tests/fixtures/make_kokoro_model.py).
const fs::path kTinyModel = VOSSEL_TINY_KOKORO_DIR;

int speaker_of(const std::vector<float>& samples) {
  float peak = 0;
  for (float s : samples) peak = std::max(peak, std::fabs(s));
  return static_cast<int>(std::lround((peak - 0.1f) / 0.01f));
}

std::size_t voiced(const std::vector<float>& samples) {
  return static_cast<std::size_t>(std::count_if(samples.begin(), samples.end(), [](float s) { return s != 0; }));
}

// The sign of each sample: the part of the waveform that the tokens decide.
std::vector<int> shape_of(const std::vector<float>& samples) {
  std::vector<int> shape;
  for (float s : samples) shape.push_back(s > 0 ? 1 : s < 0 ? -1 : 0);
  return shape;
}

using test_support::TempDir;

// A model folder made by the fixture script with extra options.
fs::path make_model(const TempDir& dir, const std::string& options) {
  const fs::path out = dir.path() / "model";
  const std::string command =
      fmt::format("/usr/bin/python3 '{}' '{}' {}", VOSSEL_MAKE_KOKORO_MODEL, out.string(), options);
  EXPECT_EQ(std::system(command.c_str()), 0) << command;
  return out;
}

fs::path copy_of_tiny(const TempDir& dir, std::string_view name = "copy") {
  const fs::path out = dir.path() / name;
  fs::copy(kTinyModel, out, fs::copy_options::recursive | fs::copy_options::copy_symlinks);
  return out;
}

using test_support::speak_directly;

class KokoroEngineTest : public test_support::TinyEngineSuite {
 protected:
  static std::vector<float> speak(std::string_view text, std::string_view voice, float speed = 1.0f) {
    auto samples = core::kokoro_synthesize(engine_, text, voice, speed);
    EXPECT_TRUE(samples) << samples.error();
    return samples ? *samples : std::vector<float>{};
  }
};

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
  const std::pair<unsigned, int> cases[] = {{2, 2}, {8, 8}, {16, 8}, {0, 4}, {1, 1}};
  for (const auto& [processors, threads] : cases) {
    EXPECT_EQ(core::kokoro_thread_count(processors), threads) << processors;
  }
}

TEST(KokoroModelFolder, FirstMissingEntryInTableOrder) {
  TempDir dir;
  const fs::path model = copy_of_tiny(dir);
  EXPECT_EQ(core::find_missing_kokoro_file(model), std::nullopt);

  fs::remove(model / "phone-zh.fst");
  EXPECT_EQ(core::find_missing_kokoro_file(model), "phone-zh.fst");
  fs::remove_all(model / "dict");
  fs::remove(model / "tokens.txt");
  EXPECT_EQ(core::find_missing_kokoro_file(model), "tokens.txt");

  const fs::path odd = copy_of_tiny(dir, "odd");
  fs::remove_all(odd / "dict");
  std::ofstream(odd / "dict") << "a file, not a folder";
  EXPECT_EQ(core::find_missing_kokoro_file(odd), std::nullopt) << "the kind of an entry is not compared";
}

TEST(KokoroModelFolder, LookupOrderAndMessage) {
  TempDir dir;
  const auto exe_dir = fs::read_symlink("/proc/self/exe").parent_path();

  setenv("VOSSEL_KOKORO_DIR", kTinyModel.c_str(), 1);
  EXPECT_EQ(core::find_kokoro_model_dir(dir.path()), kTinyModel);

  const fs::path incomplete = dir.path() / "incomplete";
  fs::create_directories(incomplete);
  setenv("VOSSEL_KOKORO_DIR", incomplete.c_str(), 1);
  auto found = core::find_kokoro_model_dir(dir.path());
  ASSERT_FALSE(found);
  EXPECT_EQ(found.error(),
            fmt::format("The Kokoro model was not found. Reinstall Vossel. Looked in: {}; {}; {}; {}; {}",
                        incomplete.string(), (dir.path() / "kokoro").string(),
                        (dir.path() / "resources" / "kokoro").string(), (exe_dir / "kokoro").string(),
                        (exe_dir / "resources" / "kokoro").string()));

  // A complete folder under the base's "resources" is found after the incomplete variable.
  fs::create_directories(dir.path() / "resources");
  fs::copy(kTinyModel, dir.path() / "resources" / "kokoro",
           fs::copy_options::recursive | fs::copy_options::copy_symlinks);
  EXPECT_EQ(core::find_kokoro_model_dir(dir.path()), dir.path() / "resources" / "kokoro");

  unsetenv("VOSSEL_KOKORO_DIR");
  const auto exe_only = fmt::format("The Kokoro model was not found. Reinstall Vossel. Looked in: {}; {}",
                                    (exe_dir / "kokoro").string(), (exe_dir / "resources" / "kokoro").string());
  found = core::find_kokoro_model_dir(std::nullopt);
  ASSERT_FALSE(found);
  EXPECT_EQ(found.error(), exe_only);
  // The executable's folder as the base, and the variable naming one of its folders: each once.
  found = core::find_kokoro_model_dir(exe_dir);
  ASSERT_FALSE(found);
  EXPECT_EQ(found.error(), exe_only);
  setenv("VOSSEL_KOKORO_DIR", (exe_dir / "kokoro").c_str(), 1);
  found = core::find_kokoro_model_dir(exe_dir);
  ASSERT_FALSE(found);
  EXPECT_EQ(found.error(), exe_only);
  unsetenv("VOSSEL_KOKORO_DIR");
}

// Faults on which the library itself ends the process at create; the folder check refuses them.
TEST(KokoroLoad, FolderFaultsThatWouldEndTheProcessAreRefused) {
  struct Case {
    const char* name;
    std::function<void(const fs::path&)> spoil;
  };
  const auto resize = [](const char* entry, std::intmax_t delta) {
    return [=](const fs::path& model) {
      fs::resize_file(model / entry, static_cast<std::uintmax_t>(static_cast<std::intmax_t>(fs::file_size(model / entry)) + delta));
    };
  };
  const auto append = [](const char* entry, std::string text) {
    return [=](const fs::path& model) { std::ofstream(model / entry, std::ios::app) << text; };
  };
  const Case cases[] = {
      {"empty voices.bin", [](const fs::path& m) { fs::resize_file(m / "voices.bin", 0); }},
      {"voices.bin 4 bytes short", resize("voices.bin", -4)},
      {"voices.bin 2 bytes short", resize("voices.bin", -2)},
      {"voices.bin 4 bytes long", resize("voices.bin", 4)},
      {"token of two code points", append("tokens.txt", "ab 300\n")},
      {"token line of three fields", append("tokens.txt", "x 300 7\n")},
      {"token id not a number", append("tokens.txt", "x 1.5\n")},
      {"empty model", [](const fs::path& m) { fs::resize_file(m / "model.int8.onnx", 0); }},
      {"model cut short", resize("model.int8.onnx", -100)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const fs::path model = copy_of_tiny(dir);
    c.spoil(model);
    const auto engine = core::kokoro_load(model);
    ASSERT_FALSE(engine);
    EXPECT_EQ(engine.error(), "Could not load the Kokoro ONNX model.");
  }
  // Metadata the library needs, or takes in a form it ends the process on.
  const char* const metadata[] = {"sample_rate=", "n_speakers=", "has_espeak=", "style_dim=",
                                  "style_dim=510,2,2", "style_dim=5x0,1,2", "n_speakers=-1", "sample_rate=-1"};
  for (const char* entry : metadata) {
    SCOPED_TRACE(entry);
    TempDir dir;
    const auto engine = core::kokoro_load(make_model(dir, fmt::format("--meta='{}'", entry)));
    ASSERT_FALSE(engine);
    EXPECT_EQ(engine.error(), "Could not load the Kokoro ONNX model.");
  }
  // What the library takes stays accepted: odd but harmless token lines, extra bytes short of a float.
  TempDir dir;
  const fs::path model = copy_of_tiny(dir);
  append("tokens.txt", "\n  \n\u00e9 -5\n\u00e8\t+7\n")(model);
  resize("voices.bin", 2)(model);
  EXPECT_TRUE(core::kokoro_load(model));
}

// The library's create on a folder, past every check of kokoro_load; exits 0 on a refusal.
void create_directly(const fs::path& model) {
  const std::string files[] = {(model / "model.int8.onnx").string(), (model / "voices.bin").string(),
                               (model / "tokens.txt").string(), (model / "espeak-ng-data").string()};
  SherpaOnnxOfflineTtsConfig config{};
  config.model.kokoro.model = files[0].c_str();
  config.model.kokoro.voices = files[1].c_str();
  config.model.kokoro.tokens = files[2].c_str();
  config.model.kokoro.data_dir = files[3].c_str();
  const auto library = core::sherpa_library();
  if (!library) std::exit(2);
  std::exit((*library)->create_offline_tts(&config) == nullptr ? 0 : 1);
}

// The check must be what keeps the process alive: the library itself ends it on the same folder.
TEST(KokoroLoad, TheLibraryEndsTheProcessOnAShortVoicesFile) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  TempDir dir;
  const fs::path model = copy_of_tiny(dir);
  fs::resize_file(model / "voices.bin", fs::file_size(model / "voices.bin") - 4);
  EXPECT_EXIT(create_directly(model),
      ::testing::ExitedWithCode(255), "Corrupted --kokoro-voices");
}

// A copy of the tiny model whose espeak-ng-data is a folder of its own (of links to the system's
// files), so that removing the copy removes the data the library was pointed at.
fs::path copy_with_own_espeak_data(const TempDir& dir, std::string_view name) {
  const fs::path out = copy_of_tiny(dir, name);
  const fs::path data = out / "espeak-ng-data";
  const fs::path system_data = fs::canonical(data);
  fs::remove(data);
  fs::create_directory(data);
  for (const auto& entry : fs::directory_iterator(system_data)) {
    fs::create_symlink(entry.path(), data / entry.path().filename());
  }
  return out;
}

// espeak starts once per process and later reads each language's dictionary from where it was
// first pointed: a removed folder must not leave a later folder's engine without words.
TEST(KokoroLoad, ALaterFolderSpeaksAfterARemovedOne) {
  const auto speak = [](const fs::path& folder, const char* voice, const char* text) -> std::size_t {
    auto engine = core::kokoro_load(folder);
    if (!engine) return 0;
    const auto samples = core::kokoro_synthesize(*engine, text, voice, 1.0f);
    return samples ? samples->size() : 0;
  };
  // Each language first read in a fresh process, from the tiny model's data.
  const auto fresh = [](const char* voice, const char* text) -> std::size_t {
    const auto run = test_support::run_process({VOSSEL_KOKORO_SPEAK, "engine", kTinyModel.string(), voice, text});
    EXPECT_EQ(run.exit_code, 0) << run.err;
    return std::strtoul(run.out.c_str(), nullptr, 10);
  };
  constexpr const char* kSpanish = "Buenos días, ¿cómo estás?";
  constexpr const char* kFrench = "Bonjour, comment allez-vous ?";
  const std::size_t spanish = fresh("ef_dora", kSpanish), french = fresh("ff_siwis", kFrench);
  ASSERT_GT(spanish, 0u);

  TempDir dir;
  const fs::path first = copy_with_own_espeak_data(dir, "first");
  ASSERT_GT(speak(first, "af_bella", "Hello there, how are you?"), 0u);
  fs::remove_all(first);
  const fs::path second = copy_with_own_espeak_data(dir, "second");
  EXPECT_EQ(speak(second, "ef_dora", kSpanish), spanish) << "the removed folder's data was read";
  fs::remove_all(second);
  EXPECT_EQ(speak(kTinyModel, "ff_siwis", kFrench), french) << "the removed folder's data was read";
}

TEST(KokoroLoad, FailuresAreMessagesNotCrashes) {
  TempDir dir;
  const fs::path model = copy_of_tiny(dir);
  fs::remove(model / "lexicon-zh.txt");
  auto engine = core::kokoro_load(model);
  ASSERT_FALSE(engine);
  EXPECT_EQ(engine.error(), fmt::format("The Kokoro model is incomplete: lexicon-zh.txt is missing from {}.",
                                        model.string()));

  // The library throws out of create on an empty model file; that is a failed load.
  TempDir empty_dir;
  engine = core::kokoro_load(make_model(empty_dir, "--empty-model"));
  ASSERT_FALSE(engine);
  EXPECT_EQ(engine.error(), "Could not load the Kokoro ONNX model.");

  TempDir no_espeak;
  engine = core::kokoro_load(make_model(no_espeak, "--empty-espeak"));
  ASSERT_FALSE(engine);
  EXPECT_EQ(engine.error(), "Could not load the Kokoro ONNX model.");
}

// (A negative rate cannot be tried: the library itself ends the process on one.)
TEST(KokoroLoad, SampleRateFromTheLibrary) {
  const std::pair<const char*, std::int32_t> cases[] = {{"24000", 24000}, {"0", 0}, {"16000", 16000}};
  for (const auto& [written, expected] : cases) {
    SCOPED_TRACE(written);
    TempDir dir;
    const auto engine = core::kokoro_load(make_model(dir, fmt::format("--sample-rate={}", written)));
    ASSERT_TRUE(engine) << engine.error();
    EXPECT_EQ((*engine)->sample_rate, expected);
    EXPECT_EQ((*engine)->model_dir, dir.path() / "model");
  }
}

TEST_F(KokoroEngineTest, VoiceGivesSpeakerRowAndLanguage) {
  const std::string text = "Hello there.";
  const struct Case {
    const char* voice;
    int sid;
  } cases[] = {{"af_bella", 2}, {"bf_emma", 21}, {"zf_xiaobei", 45}, {"em_santa", 53},
               {"hf_omega", 33}, {"AF_BELLA", 2}, {"", 2}, {"jx_unknown", 2}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.voice);
    EXPECT_EQ(speaker_of(speak(text, c.voice)), c.sid);
  }
  // The alias speaks exactly as hm_omega; the language option follows the requested id.
  EXPECT_EQ(speak(text, "hf_omega"), speak(text, "hm_omega"));
  EXPECT_EQ(shape_of(speak(text, "jx_unknown")), shape_of(speak(text, "jf_alpha")));
  EXPECT_NE(shape_of(speak(text, "ef_dora")), shape_of(speak(text, "af_bella")));
}

TEST_F(KokoroEngineTest, SpeedIsClamped) {
  const std::string text = "Speed test.";
  const auto normal = voiced(speak(text, "af_bella", 1.0f));
  const auto fastest = voiced(speak(text, "af_bella", 2.0f));
  const auto slowest = voiced(speak(text, "af_bella", 0.5f));
  EXPECT_NEAR(static_cast<double>(fastest), normal / 2.0, 2);
  EXPECT_NEAR(static_cast<double>(slowest), normal * 2.0, 2);
  EXPECT_EQ(voiced(speak(text, "af_bella", 3.0f)), fastest);
  EXPECT_EQ(voiced(speak(text, "af_bella", 0.1f)), slowest);
  EXPECT_NEAR(static_cast<double>(voiced(speak(text, "af_bella", 1.25f))), normal / 1.25, 2);
}

TEST_F(KokoroEngineTest, TextIsCleanedAndBlankTextRefused) {
  for (const std::string& blank : {std::string(3, '\0'), std::string(" \n\t "), std::string("\u3000"), std::string()}) {
    const auto result = core::kokoro_synthesize(engine_, blank, "af_bella", 1.0f);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), "Type some text to generate.");
  }
  EXPECT_EQ(speak(std::string("h\0i", 3), "af_bella"), speak("hi", "af_bella"));
  EXPECT_GT(voiced(speak(" hi ", "af_bella")), 0u);
}

TEST_F(KokoroEngineTest, ShortTextIsOneUnchangedLibraryCall) {
  const std::string text = "One sentence. And a second one, with a clause!";
  ASSERT_EQ(core::split_for_synthesis(text, "en-us", engine_->token_budget), std::vector<std::string>{text});

  const auto direct = speak_directly(*engine_, text);
  ASSERT_FALSE(direct.empty());
  EXPECT_EQ(speak(text, "af_bella"), direct);
}

// Texts on which the library itself ends the process ("Bad things happened! 510 vs 510"): one
// sentence whose token chunk reaches exactly the model's 510-token limit.
const char* const kDeadlyTexts[] = {
    "The quick brown fox jumps over the lazy dog while the farmer walks slowly across the green field "
    "to the old red barn where his horses wait patiently for their morning hay and fresh water from the "
    "deep stone well that his grandfather built many years ago before the long war when the village was "
    "still small and quiet and every family knew each other by name and shared bread on sunday evenings "
    "after the market closed and the children played games in the narrow streets together",
    "BBB BCW BFS BHP BKL BMH BPD BQZ BSV BVR BXN CBK CDG CGC CHX CKT CMQ CPM CRJ CTF CWB CXW DBS DDP DGL "
    "DJH DLD DMZ DPV DRR DTN DWK DZG FCC FDX FGT FJQ BB",
    // Fifteen archaic Hangul letters, each read by a long name.
    "\u1190\u1190\u1190\u1190\u1190\u1190\u1190\u1190\u1190\u1190\u1190\u1190\u1190\u1190\u1190",
};

TEST_F(KokoroEngineTest, LongSentenceAtTheTokenLimitDoesNotEndTheProcess) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  for (const char* text : kDeadlyTexts) {
    SCOPED_TRACE(text);
    // The fault is the library's: one direct call ends the process.
    EXPECT_EXIT(speak_directly(*engine_, text), ::testing::ExitedWithCode(255), "Bad things happened");
    const auto samples = speak(text, "af_bella");
    EXPECT_GT(voiced(samples), 400u * 600u) << "the whole text is spoken";
    EXPECT_EQ(speaker_of(samples), 2);
  }
}

TEST_F(KokoroEngineTest, LongTextInPiecesSoundsLikeOneCall) {
  // Many short sentences: the library speaks sentence by sentence anyway, so speaking them in
  // pieces at sentence ends gives the same samples as one call.
  std::string text;
  for (int i = 0; i < 12; ++i) text += "This is sentence number " + std::string(1, 'a' + i) + ", spoken alone. ";
  ASSERT_GT(core::split_for_synthesis(text, "en-us", engine_->token_budget).size(), 1u);
  std::string joined;
  for (const auto& piece : core::split_for_synthesis(text, "en-us", engine_->token_budget)) joined += piece;
  EXPECT_EQ(joined, text) << "pieces keep every character";

  const auto direct = speak_directly(*engine_, text);
  ASSERT_FALSE(direct.empty());
  EXPECT_EQ(speak(text, "af_bella"), direct);
}

// The texts of the reports: symbols and emoji that espeak reads by long names.
TEST_F(KokoroEngineTest, SymbolAndEmojiTextIsSpokenNotFatal) {
  const std::string plus_minus = test_support::plus_minus_text();
  const std::string party = test_support::emoji_party_text();
  ASSERT_EQ(party.size(), 218u);
  for (const std::string& text : {plus_minus, party}) {
    SCOPED_TRACE(text);
    EXPECT_EXIT(speak_directly(*engine_, text), ::testing::ExitedWithCode(255), "Bad things happened");
    const auto samples = speak(text, "af_bella");
    EXPECT_GT(voiced(samples), 400u * 600u) << "the whole text is spoken";
  }
}

const std::string kProse =
    "The river ran slowly past the old mill, and the miller's daughter counted the boats that "
    "drifted by each morning. She waved to the ones she knew by name; the others waved back! ";

std::string repeated(std::string_view text, int times) {
  std::string out;
  for (int i = 0; i < times; ++i) out += text;
  return out;
}

TEST(KokoroSplit, PiecesStayWithinTheBudgetAndKeepTheText) {
  const std::string emoji_family = "\U0001F468\u200D\U0001F469\u200D\U0001F467\uFE0F";
  struct Case {
    const char* name;
    std::string text;
    std::size_t budget;
  } cases[] = {
      {"sentences", "One. Two three! Four five six? Seven.", 40},
      {"one long word", std::string(400, 'w'), 100},
      {"digits without a break", std::string(300, '7'), 200},
      {"emoji joined", emoji_family + emoji_family + emoji_family, 200},
      {"symbols", "\u00b1\u00f7\u00a9\u00be\u2122 \u2260\u01c6", 150},
      {"prose", kProse + kProse + kProse, 120},
      // A word is plain only beside a space, comma or full stop: packed after a colon, "river"
      // weighs its letters.
      {"words after colons", repeated("x:river the:", 30), 150},
      {"a plain word over the budget", "Bananarama", 12},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto pieces = core::split_for_synthesis(c.text, "en-us", c.budget);
    std::string joined;
    for (const auto& piece : pieces) {
      EXPECT_LE(core::kokoro_token_estimate(piece, "en-us"), c.budget) << piece;
      EXPECT_TRUE(core::is_valid_utf8(piece)) << "no piece cuts a character";
      joined += piece;
    }
    EXPECT_EQ(joined, c.text);
  }
  // A joined emoji stays whole when it fits.
  const auto family = core::split_for_synthesis(emoji_family + emoji_family, "en-us",
                                                core::kokoro_token_estimate(emoji_family, "en-us"));
  EXPECT_EQ(family, (std::vector<std::string>{emoji_family, emoji_family}));
  // A character heavier than the whole budget is left out rather than sent.
  EXPECT_EQ(core::split_for_synthesis("a\u2626b", "hi", 20), (std::vector<std::string>{"a", "b"}));
}

TEST_F(KokoroEngineTest, ABrokenEngineLockStaysBroken) {
  auto loaded = core::kokoro_load(kTinyModel);
  ASSERT_TRUE(loaded);
  const auto engine = *loaded;
  try {
    auto held = engine->tts.lock();
    throw std::runtime_error("failure while holding the engine");
  } catch (const std::runtime_error&) {
  }
  auto result = core::kokoro_synthesize(engine, "Hello.", "af_bella", 1.0f);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), "The Kokoro engine stopped after an earlier error.");
  result = core::kokoro_synthesize(engine, "  ", "af_bella", 1.0f);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), "Type some text to generate.") << "the blank test comes first";
}

// onnxruntime failing inside the library: the model fixture fails on every chunk holding the token
// of "ɹ" ("error" has it, "Hi." does not).
TEST(KokoroFailure, ALibraryExceptionIsOneLineAndBreaksTheLock) {
  TempDir dir;
  auto loaded = core::kokoro_load(make_model(dir, "--fail-on=\u0279"));
  ASSERT_TRUE(loaded) << loaded.error();
  const auto engine = *loaded;
  ASSERT_TRUE(core::kokoro_synthesize(engine, "Hi.", "af_bella", 1.0f));

  const auto failed = core::kokoro_synthesize(engine, "An error.", "af_bella", 1.0f);
  ASSERT_FALSE(failed);
  EXPECT_TRUE(failed.error().starts_with("The Kokoro engine failed: ")) << failed.error();
  EXPECT_NE(failed.error().find("Reshape"), std::string::npos) << "the cause is kept";
  EXPECT_EQ(failed.error().find('\n'), std::string::npos);
  EXPECT_EQ(failed.error(), std::string(core::trim_white_space(failed.error())));
  EXPECT_TRUE(engine->tts.is_broken());

  const auto after = core::kokoro_synthesize(engine, "Hi.", "af_bella", 1.0f);
  ASSERT_FALSE(after);
  EXPECT_EQ(after.error(), "The Kokoro engine stopped after an earlier error.");
}

}  // namespace
