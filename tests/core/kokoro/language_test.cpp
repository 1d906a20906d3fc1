// Digits and Japanese: what configuration and which text reach the library for each voice
// language, recorded through the library's function table on the real library and tiny model.
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <optional>
#include <tuple>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "core/kokoro/engine.h"
#include "core/kokoro/chinese.h"
#include "core/kokoro/japanese.h"
#include "core/kokoro/sherpa_library.h"
#include "core/text.h"
#include "tests/support/direct_kokoro.h"
#include "tests/support/fresh_process.h"
#include "tests/support/run_process.h"
#include "tests/support/temp_env.h"

namespace {
namespace fs = std::filesystem;
using test_support::TempDir;

const fs::path kTinyModel = VOSSEL_TINY_KOKORO_DIR;

struct Call {
  std::string text;
  std::string extra;
};

// What the engine handed the library, and the library's own functions to pass it on to.
struct Recording {
  const core::SherpaLibrary* real = nullptr;
  std::optional<std::string> rule_fsts, rule_fars, lexicon, lang;
  std::vector<Call> calls;
  // Set to hand the library the folder's rules at create, as the engine once did.
  std::optional<std::string> add_rule_fsts;
};
Recording recording;

std::optional<std::string> text_or_null(const char* text) {
  return text != nullptr ? std::optional<std::string>(text) : std::nullopt;
}

const SherpaOnnxOfflineTts* recording_create(const SherpaOnnxOfflineTtsConfig* config) {
  recording.rule_fsts = text_or_null(config->rule_fsts);
  recording.rule_fars = text_or_null(config->rule_fars);
  recording.lexicon = text_or_null(config->model.kokoro.lexicon);
  recording.lang = text_or_null(config->model.kokoro.lang);
  SherpaOnnxOfflineTtsConfig changed = *config;
  if (recording.add_rule_fsts) changed.rule_fsts = recording.add_rule_fsts->c_str();
  return recording.real->create_offline_tts(&changed);
}

const SherpaOnnxGeneratedAudio* recording_generate(const SherpaOnnxOfflineTts* tts, const char* text,
                                                   const SherpaOnnxGenerationConfig* config,
                                                   int32_t (*callback)(const float*, int32_t, float, void*),
                                                   void* arg) {
  recording.calls.push_back({text, config->extra != nullptr ? config->extra : ""});
  return recording.real->generate_with_config(tts, text, config, callback, arg);
}

const core::SherpaLibrary& recording_library() {
  static const core::SherpaLibrary table = [] {
    const auto real = core::sherpa_library();
    EXPECT_TRUE(real) << real.error();
    recording.real = *real;
    core::SherpaLibrary out = **real;
    out.create_offline_tts = recording_create;
    out.generate_with_config = recording_generate;
    return out;
  }();
  return table;
}

std::shared_ptr<core::KokoroEngine> load_recorded(const fs::path& folder) {
  auto engine = core::kokoro_load(folder, recording_library());
  EXPECT_TRUE(engine) << engine.error();
  return engine ? *engine : nullptr;
}

std::vector<float> speak(const std::shared_ptr<core::KokoroEngine>& engine, std::string_view text,
                         std::string_view voice) {
  auto samples = core::kokoro_synthesize(engine, text, voice, 1.0f);
  EXPECT_TRUE(samples) << samples.error();
  return samples ? *samples : std::vector<float>{};
}

// The text of the recorded calls, joined: long text may reach the library in pieces.
std::string handed_text() {
  std::string joined;
  for (const auto& call : recording.calls) joined += call.text;
  return joined;
}

bool has_ideograph(std::string_view text) {
  for (std::size_t i = 0; i < text.size();) {
    if (core::is_ideograph(core::next_code_point(text, i))) return true;
  }
  return false;
}

TEST(KokoroLanguages, EachVoiceLanguageHandsTheLibraryItsOwnReading) {
  const auto engine = load_recorded(kTinyModel);
  ASSERT_TRUE(engine);
  EXPECT_EQ(recording.rule_fsts, std::nullopt) << "the library would apply the Chinese rules to every voice";
  EXPECT_EQ(recording.rule_fars, std::nullopt);
  EXPECT_EQ(recording.lang, std::nullopt);
  EXPECT_EQ(recording.lexicon, (kTinyModel / "lexicon-us-en.txt").string() + "," +
                                   (kTinyModel / "lexicon-zh.txt").string());

  const std::string japanese = "1995年に猫を3匹飼っていた。";
  const std::string japanese_kana = "1995ネンニネコヲ3ヒキカッテイタ。";
  const struct Case {
    const char* voice;
    std::string text;
    std::string handed;
    const char* extra;
  } cases[] = {
      {"af_bella", "In 1995 we had 3 cats.", "In 1995 we had 3 cats.", R"({"lang":"en-us"})"},
      {"ef_dora", "En 1995 teníamos 3 gatos.", "En 1995 teníamos 3 gatos.", R"({"lang":"es"})"},
      // The tiny model's number rule writes each digit as its Chinese numeral.
      {"zf_xiaobei", "1995年我们有3只猫。", "一九九五年我们有三只猫。", "{}"},
      {"zx_unknown", "3只猫", "三只猫", "{}"},
      // Not a Chinese voice: no language option, and af_bella speaks it.
      {"ZF_XIAOBEI", "3只猫", "3只猫", "{}"},
      {"jf_alpha", japanese, japanese_kana, R"({"lang":"ja"})"},
      {"jx_unknown", japanese, japanese_kana, R"({"lang":"ja"})"},
      // Other voices read kanji with the Chinese lexicon, as they always did.
      {"af_bella", "東京", "東京", R"({"lang":"en-us"})"},
      // Full-width ASCII forms, U+FF01 to U+FF5E, reach every voice's front end as ASCII.
      {"af_bella", "＄１００ for ＡＢＣ！～｟", "$100 for ABC!~｟", R"({"lang":"en-us"})"},
      {"zf_xiaobei", "２０２４年", "二零二四年", "{}"},
      // A number with its counter: the dictionary's reading of the two, or the counter's.
      {"jf_alpha", "3月", "サンガツ", R"({"lang":"ja"})"},
      {"jf_alpha", "3人", "3ニン", R"({"lang":"ja"})"},
      {"jf_alpha", "2024年", "2024ネン", R"({"lang":"ja"})"},
      {"jf_alpha", "２０２４年", "2024ネン", R"({"lang":"ja"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(fmt::format("{}: {}", c.voice, c.text));
    recording.calls.clear();
    speak(engine, c.text, c.voice);
    ASSERT_FALSE(recording.calls.empty());
    EXPECT_EQ(handed_text(), c.handed);
    for (const auto& call : recording.calls) EXPECT_EQ(call.extra, c.extra);
  }
  // Inside the library nothing rewrites the digits either: they are spoken as espeak reads them.
  EXPECT_NE(speak(engine, "In 1995 we had 3 cats.", "af_bella"),
            speak(engine, "In 一九九五 we had 三 cats.", "af_bella"));
}

// The text of an FST in fstcompile's form, labels being UTF-8 bytes. Every byte passes unchanged
// except those in `skip`; `paths` adds (input, output, cost) rewritings.
std::string rule_text(std::string_view skip, const std::vector<std::tuple<std::string, std::string, float>>& paths) {
  std::string text;
  for (int b = 1; b < 256; ++b) {
    if (skip.find(static_cast<char>(b)) == std::string_view::npos) text += fmt::format("0 0 {} {}\n", b, b);
  }
  int next = 1;
  for (const auto& [input, output, cost] : paths) {
    const std::size_t steps = std::max(input.size(), output.size());
    for (std::size_t i = 0; i < steps; ++i) {
      const int from = i == 0 ? 0 : next - 1;
      const int to = i + 1 == steps ? 0 : next++;
      const int in = i < input.size() ? static_cast<unsigned char>(input[i]) : 0;
      const int out = i < output.size() ? static_cast<unsigned char>(output[i]) : 0;
      text += fmt::format("{} {} {} {} {}\n", from, to, in, out, i == 0 ? cost : 0.0f);
    }
  }
  return text + "0\n";
}

// fst_type "vector" or "const": model folders may hold either form.
void compile_rule(const fs::path& target, const std::string& text, std::string_view fst_type = "vector") {
  const fs::path source = target.string() + ".txt";
  std::ofstream(source) << text;
  fs::remove(target);
  const std::string command = fmt::format("fstcompile --fst_type={} '{}' '{}'", fst_type, source.string(), target.string());
  ASSERT_EQ(std::system(command.c_str()), 0) << command;
}

// A folder whose rules can tell their order and their best path apart: the date rule turns "#"
// into "7", the number rule reads digits one by one (cost 1 each) or "10" as 十 (cost 0.5).
fs::path folder_with_rules(const TempDir& dir) {
  const fs::path folder = dir.path() / "model";
  fs::copy(kTinyModel, folder, fs::copy_options::recursive | fs::copy_options::copy_symlinks);
  compile_rule(folder / "date-zh.fst", rule_text("#", {{"#", "7", 0.0f}}), "const");
  std::vector<std::tuple<std::string, std::string, float>> numbers;
  const char* const numerals[] = {"零", "一", "二", "三", "四", "五", "六", "七", "八", "九"};
  for (int d = 0; d < 10; ++d) numbers.emplace_back(std::to_string(d), numerals[d], 1.0f);
  numbers.emplace_back("10", "十", 0.5f);
  compile_rule(folder / "number-zh.fst", rule_text("0123456789", numbers));
  return folder;
}

// One library call with the settings of zf_xiaobei, past the engine.
std::vector<float> speak_chinese_directly(core::KokoroEngine& engine, const std::string& text) {
  return test_support::speak_directly(engine, text, "zf_xiaobei");
}

TEST(KokoroLanguages, ChineseRulesReadAsTheLibraryWouldReadThem) {
  TempDir dir;
  const fs::path folder = folder_with_rules(dir);
  const auto ours = load_recorded(folder);
  std::string paths;
  for (const auto name : core::KOKORO_CHINESE_RULE_FILES) paths += (paths.empty() ? "" : ",") + (folder / name).string();
  recording.add_rule_fsts = paths;
  const auto library_rules = load_recorded(folder);
  recording.add_rule_fsts.reset();
  ASSERT_TRUE(ours && library_rules);

  const struct Case {
    std::string text;
    std::string handed;
  } cases[] = {
      {"#10个苹果", "七十个苹果"},  // dates first, then numbers; the cheaper reading of "10"
      {"电话 2-10-3。", "电话 二-十-三。"},
      {"没有数字。", "没有数字。"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    recording.calls.clear();
    const auto samples = speak(ours, c.text, "zf_xiaobei");
    EXPECT_EQ(handed_text(), c.handed);
    EXPECT_EQ(samples, speak_chinese_directly(*library_rules, c.text));
  }

  // A rule with no path for the text leaves it as it is (the library would speak nothing).
  std::string only_ascii;
  for (int b = 1; b < 128; ++b) only_ascii += fmt::format("0 0 {} {}\n", b, b);
  compile_rule(folder / "phone-zh.fst", only_ascii + "0\n");
  const auto rules = core::load_kokoro_chinese_rules(folder);
  ASSERT_TRUE(rules) << rules.error();
  EXPECT_EQ(core::apply_kokoro_chinese_rules(**rules, "#10个"), "七十个");
  EXPECT_EQ(core::apply_kokoro_chinese_rules(**rules, "#10 apples"), "七十 apples");
}

bool fst_library_mapped() {
  std::ifstream maps("/proc/self/maps");
  const std::string all{std::istreambuf_iterator<char>(maps), std::istreambuf_iterator<char>()};
  return all.find("/libfst.so") != std::string::npos;
}

// OpenFst is opened and the rules read at the first Chinese text, not at load: a start of the
// program does not pay for them, and a rule file that cannot be read fails that text, not the load.
TEST(KokoroLanguages, ChineseRulesAreReadAtTheFirstChineseText) {
  TempDir dir;
  const fs::path folder = dir.path() / "model";
  fs::copy(kTinyModel, folder, fs::copy_options::recursive | fs::copy_options::copy_symlinks);
  std::ofstream(folder / "phone-zh.fst", std::ios::trunc) << "not an FST";
  EXPECT_IN_FRESH_PROCESS({
    EXPECT_FALSE(fst_library_mapped()) << "libfst is linked into the program";
    const auto engine = load_recorded(folder);
    ASSERT_TRUE(engine);
    speak(engine, "Hello there.", "af_bella");
    EXPECT_FALSE(fst_library_mapped());

    auto failed = core::kokoro_synthesize(engine, "3只猫", "zf_xiaobei", 1.0f);
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error(), "Could not load the Kokoro ONNX model.");
    // The failure is not kept: the repaired file is read at the next Chinese text.
    fs::copy_file(kTinyModel / "phone-zh.fst", folder / "phone-zh.fst", fs::copy_options::overwrite_existing);
    recording.calls.clear();
    speak(engine, "3只猫", "zf_xiaobei");
    EXPECT_EQ(handed_text(), "三只猫");
    EXPECT_TRUE(fst_library_mapped());
  });
}

// The rules module is looked for like the speech library; an install without it still speaks every
// other language, and a Chinese text gets the reason.
TEST(KokoroLanguages, WithoutTheRulesModuleAChineseTextIsAMessage) {
  TempDir dir;
  const fs::path bin = dir.path() / "bin", lib = dir.path() / "lib";
  fs::create_directories(bin);
  fs::create_directories(lib);
  const fs::path speak = fs::path(VOSSEL_KOKORO_SPEAK);
  fs::copy_file(speak, bin / "kokoro_speak");
  for (const char* name : {"libsherpa-onnx-c-api.so", "libonnxruntime.so"}) {
    fs::create_symlink(speak.parent_path() / ".." / "lib" / name, lib / name);
  }
  const auto run = [&](const char* voice, const char* text) {
    return test_support::run_process({(bin / "kokoro_speak").string(), "engine", kTinyModel.string(), voice, text},
                                     {{"LD_LIBRARY_PATH", std::nullopt}});
  };
  EXPECT_EQ(run("af_bella", "Hello.").exit_code, 0);
  const auto chinese = run("zf_xiaobei", "3只猫");
  EXPECT_EQ(chinese.exit_code, 1);
  EXPECT_TRUE(chinese.err.starts_with("The Kokoro engine failed: the Chinese text rules could not be loaded: ") &&
              chinese.err.find("libvossel-chinese-rules.so: cannot open shared object file") != std::string::npos &&
              chinese.err.ends_with(fmt::format(". Reinstall Vossel. Looked in: {}; {}; the system's library folders\n",
                                                bin.string(), lib.string())))
      << chinese.err;
}

TEST(KokoroLanguages, JapaneseWordsInKanaAndNoIdeographLeft) {
  const auto reader = core::japanese_reader();
  ASSERT_TRUE(reader) << reader.error();
  const struct Case {
    const char* text;
    const char* kana;
  } cases[] = {
      // Pronunciations: particles and long vowels as said, okurigana with their word.
      {"東京へ行きます。", "トーキョーエイキマス。"},
      {"東京は今日、晴れです。", "トーキョーワキョー、ハレデス。"},
      {"人々と会う", "ヒトビトトアウ"},
      {"〆切", "シメキリ"},
      // White space, Latin letters and digits stay as they were.
      {"東京\n 大阪\tabc 42", "トーキョー\n オーサカ\tabc 42"},
      // A word the dictionary does not know: each ideograph read alone, or left out.
      {"丒猫", "ネコ"},
      {"齉", ""},
      {"𠮷野家", "ノヤ"},
      {"かなだけ", "カナダケ"},
      // Numbers stay digits for the library to read whole; a counter takes its counter reading,
      // and where the dictionary knows number and counter as one word, that word's reading.
      {"12月25日", "ジューニガツ25ニチ"},
      {"4月と7月", "シガツトシチガツ"},
      {"3つ", "ミッツ"},
      {"1,000円で3.5キロ", "1,000エンデ3.5キロ"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const auto kana = core::japanese_kana_text(**reader, c.text);
    ASSERT_TRUE(kana) << kana.error();
    EXPECT_EQ(*kana, c.kana);
    EXPECT_FALSE(has_ideograph(*kana));
  }
}

TEST(KokoroLanguages, AMissingJapaneseDictionaryIsAClearMessage) {
  TempDir dir;
  const auto reader = core::open_japanese_reader(dir.path() / "ipadic-utf8");
  ASSERT_FALSE(reader);
  EXPECT_TRUE(reader.error().starts_with(fmt::format(
      "Japanese voices need MeCab's Japanese dictionary, which could not be opened in {} (",
      (dir.path() / "ipadic-utf8").string())))
      << reader.error();
  EXPECT_TRUE(reader.error().ends_with("Install the Debian package mecab-ipadic-utf8.")) << reader.error();
}

}  // namespace
