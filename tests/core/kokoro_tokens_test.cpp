// The predicted token vectors against the real library on the tiny model, and what the engine hands
// the library because of them.
#include "core/kokoro_japanese.h"
#include "core/kokoro_tokens.h"

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <future>
#include <numeric>
#include <sstream>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "core/kokoro.h"
#include "core/sherpa_library.h"
#include "tests/support/direct_kokoro.h"
#include "core/text.h"
#include "tests/support/run_process.h"
#include "tests/support/temp_env.h"

namespace {
namespace fs = std::filesystem;
using test_support::TempDir;

// Set at build time. The suite loads the engine from a copy made by realistic_model, not from this
// directory itself.
const fs::path kTinyModel = VOSSEL_TINY_KOKORO_DIR;

// The tiny model with a Chinese lexicon like the real one: words of several characters besides
// single ones, three to seven symbols a character with its tone.
fs::path realistic_model(const TempDir& dir) {
  const fs::path out = dir.path() / "model";
  // Copies the whole tree, keeping symbolic links as links, then overwrites the copy's
  // lexicon-zh.txt. The copy lives inside the temporary directory, so it goes away with it.
  fs::copy(kTinyModel, out, fs::copy_options::recursive | fs::copy_options::copy_symlinks);
  fs::copy_file(VOSSEL_KOKORO_LEXICON_ZH, out / "lexicon-zh.txt", fs::copy_options::overwrite_existing);
  return out;
}

// Keeps only each run's token count, so predicted runs compare directly with what library_runs
// returns.
std::vector<std::size_t> sizes_of(const std::vector<core::KokoroRun>& runs) {
  std::vector<std::size_t> sizes;
  for (const auto& run : runs) sizes.push_back(run.tokens);
  return sizes;
}

// Tokens besides the pads, summed over the runs: the library's merge keeps that sum.
std::size_t inner_tokens(const std::vector<core::KokoroRun>& runs) {
  // Each run's count includes two pads, so runs of 12 and 7 tokens give 10 + 5 = 15.
  return std::accumulate(runs.begin(), runs.end(), std::size_t{0},
                         [](std::size_t sum, const core::KokoroRun& run) { return sum + run.tokens - 2; });
}

int32_t count_run(const float*, int32_t n, float, void* arg) {
  // One entry per callback call: 7,200 samples record a run of 12 tokens, and integer division
  // drops any remainder.
  static_cast<std::vector<std::size_t>*>(arg)->push_back(static_cast<std::size_t>(n) / 600);
  return 1;
}

// The tokens of each model run of one library call: the tiny model speaks 600 samples a token at
// speed 1, and the library hands each run's samples to the callback.
std::vector<std::size_t> library_runs(core::KokoroEngine& engine, const std::string& text, std::string_view voice) {
  const std::string extra = core::kokoro_extra_options(voice);
  const auto config = test_support::generation_config(voice, extra);
  std::vector<std::size_t> runs;
  // The handle from tts.lock() is held until the function returns. Only the counts gathered by
  // count_run are kept; the audio itself is destroyed right away.
  auto handle = engine.tts.lock();
  const auto* audio = engine.library.generate_with_config(**handle, text.c_str(), &config, count_run, &runs);
  engine.library.destroy_generated_audio(audio);
  return runs;
}

// Every text the engine hands the library while one of these lives.
class RecordedCalls {
 public:
  // Saves the table's real generate_with_config and puts record in its place; the table from
  // sherpa_library() is const and is cast to writable. Because real_ and texts_ are static, at
  // most one RecordedCalls may live at a time, and each one starts with an empty list.
  RecordedCalls() : table_(const_cast<core::SherpaLibrary*>(*core::sherpa_library())) {
    real_ = table_->generate_with_config;
    texts_.clear();
    table_->generate_with_config = &record;
  }
  // Puts the real function back, so engine calls after the scope reach the library with nothing
  // recorded.
  ~RecordedCalls() { table_->generate_with_config = real_; }
  RecordedCalls(const RecordedCalls&) = delete;
  RecordedCalls& operator=(const RecordedCalls&) = delete;

  // Hands over the texts in the order the calls came and leaves the list empty for the next take.
  static std::vector<std::string> take() { return std::exchange(texts_, {}); }

 private:
  static const SherpaOnnxGeneratedAudio* record(const SherpaOnnxOfflineTts* tts, const char* text,
                                                const SherpaOnnxGenerationConfig* config,
                                                int32_t (*callback)(const float*, int32_t, float, void*),
                                                void* arg) {
    // Copies the text first, then passes every argument on unchanged, so the engine gets the
    // library's own result.
    texts_.emplace_back(text);
    return real_(tts, text, config, callback, arg);
  }

  core::SherpaLibrary* table_;
  // Static because record is a plain function pointer with no object to reach, so it can only find
  // the saved function through class state.
  static inline decltype(&SherpaOnnxOfflineTtsGenerateWithConfig) real_ = nullptr;
  static inline std::vector<std::string> texts_;
};

// Concatenates `times` copies; a count of zero or less gives an empty string.
std::string repeated(std::string_view text, int times) {
  std::string out;
  for (int i = 0; i < times; ++i) out += text;
  return out;
}

const std::string kZhShort = "今天早上天气很好，我们一起去公园散步，看见很多老人在打太极拳，孩子们在草地上跑来跑去，大家都很开心。";
const std::string kZhLong =
    "我们的城市在过去十年里发生了很大的变化，新的地铁线路把东边和西边连在一起，很多年轻人从外地来到这里工作和"
    "生活，街道两旁开了许多新的商店和饭馆，晚上的时候到处都是灯光和音乐，可是老城区的小巷子里还是保留着原来的"
    "样子，老人们坐在门口喝茶聊天，好像时间在那里走得特别慢。";
// Has no end mark of its own: kWholeSentences appends a full stop to it.
const std::string kEnLong =
    "When the old lighthouse keeper finally retired after forty long years on the rocky island, he packed his "
    "few belongings into a wooden crate, said goodbye to the gulls that had kept him company through every "
    "winter storm, and rowed slowly toward the mainland while the sun rose behind him and painted the quiet "
    "water in shades of orange and pink that he had never once grown tired of watching from his lonely tower";

struct VoiceText {
  const char* voice;
  std::string text;
};

// Ordinary sentences of every voice language that the model takes whole (50 to 450 characters).
const VoiceText kWholeSentences[] = {
    {"af_bella", "The committee met on Thursday afternoon to discuss the new library, and after a long debate "
                 "they agreed that the building should stay open late on weekdays."},
    {"af_bella", kEnLong + "."},
    {"bf_emma", "Would you mind telling me whether the last train to the coast still leaves from the second "
                "platform, or has the timetable changed again this summer?"},
    {"ef_dora", "Cuando llegamos al pueblo ya era de noche, así que buscamos una posada pequeña cerca de la "
                "plaza, cenamos sopa caliente y dormimos hasta que sonaron las campanas de la iglesia."},
    {"ff_siwis", "Le matin, la boulangère ouvre sa boutique avant le lever du soleil, et les premiers clients "
                 "attendent déjà devant la porte pour acheter leur pain encore chaud."},
    {"jf_alpha", "きょうはとてもいいてんきなので、ともだちといっしょにこうえんへいって、おべんとうをたべながら、"
                 "いけのまわりをゆっくりさんぽしました。"},
    {"zf_xiaobei", kZhShort},
    {"zf_xiaobei", kZhLong},
};

// One engine for the whole suite, loaded from a copy of the tiny model with the realistic Chinese
// lexicon. Setup fails when loading fails or when the token predictor is missing, which every test
// here relies on.
class KokoroTokensTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new TempDir();
    auto loaded = core::kokoro_load(realistic_model(*dir_));
    ASSERT_TRUE(loaded) << loaded.error();
    engine_ = *loaded;
    ASSERT_NE(engine_->token_predictor(), nullptr) << "espeak-ng did not start";
  }
  static void TearDownTestSuite() {
    // The engine goes first and the directory second, because the engine was loaded from files
    // inside dir_.
    engine_.reset();
    delete dir_;
  }

  static std::vector<core::KokoroRun> predict(std::string_view text, std::string_view voice) {
    // A failed prediction is recorded as a test failure and gives no runs, so the comparison that
    // follows fails instead of reading an error.
    auto runs = core::predict_kokoro_runs(*engine_->token_predictor(), text, core::kokoro_lang_option(voice));
    EXPECT_TRUE(runs) << runs.error();
    return runs ? *runs : std::vector<core::KokoroRun>{};
  }

  static inline TempDir* dir_ = nullptr;
  static inline std::shared_ptr<core::KokoroEngine> engine_;
};

TEST_F(KokoroTokensTest, PredictsTheLibrarysOwnVectors) {
  const VoiceText cases[] = {
      {"af_bella", "Hello there, how are you today? I am fine; thanks for asking! See you soon."},
      {"af_bella", "He said \"wait...\" and left \u2014 quickly. Really?! Yes (mostly): maybe."},
      {"af_bella", "no end mark here, just a clause"},
      {"bf_emma", "The colour of the harbour at dawn, grey then gold.  Lovely.\n\nA new paragraph."},
      {"ef_dora", "\u00bfD\u00f3nde est\u00e1 la biblioteca? \u00a1Qu\u00e9 d\u00eda tan bonito! Vamos a la playa."},
      {"ff_siwis", "\u00ab Bonjour \u00bb, dit-elle. Il \u00e9tait une fois un roi tr\u00e8s sage."},
      {"hf_alpha", "\u0928\u092e\u0938\u094d\u0924\u0947, \u0906\u092a \u0915\u0948\u0938\u0947 \u0939\u0948\u0902?"},
      {"if_sara", "Buongiorno a tutti, oggi andiamo al mercato."},
      {"jf_alpha", "きょうはいいてんきですね。こうえんへいきましょう！"},
      {"pf_dora", "O cachorro correu pela casa, e a crian\u00e7a riu muito."},
      {"zf_xiaobei", "我们在 Google 工作，每天都很忙。银行行长说话很慢。"},
      {"zf_xiaobei", repeated("一，", 20)},
      {"af_bella", "Tea\uff1a milk\u3001sugar\uff1b done\u3002 Yes\uff01 \u4f60\u597d\uff1f"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(fmt::format("{}: {}", c.voice, c.text));
    // The library's own runs, counted through its callback, are what the prediction must match run
    // by run.
    const auto expected = library_runs(*engine_, c.text, c.voice);
    // Stops this case when the library gave no runs, since an empty match would show nothing.
    ASSERT_FALSE(expected.empty());
    EXPECT_EQ(sizes_of(predict(c.text, c.voice)), expected);
  }
  // The whole sentences are compared the same way, without the check for an empty result.
  for (const auto& c : kWholeSentences) {
    SCOPED_TRACE(fmt::format("{}: {}", c.voice, c.text));
    EXPECT_EQ(sizes_of(predict(c.text, c.voice)), library_runs(*engine_, c.text, c.voice));
  }
}

// The espeak helpers this process started, by their ids.
std::vector<pid_t> espeak_helpers() {
  std::vector<pid_t> found;
  for (const auto& entry : fs::directory_iterator("/proc")) {
    std::ifstream stat(entry.path() / "stat");
    std::string line;
    if (!std::getline(stat, line)) continue;
    // The name in /proc/PID/stat sits between parentheses and may itself hold a ')', so the last
    // ')' ends it. The state and the parent id follow after ") ", which close + 2 skips.
    const auto close = line.rfind(')');
    const auto open = line.find('(');
    if (open == std::string::npos || close == std::string::npos) continue;
    std::istringstream rest(line.substr(close + 2));
    char state = 0;
    pid_t parent = 0;
    rest >> state >> parent;
    // Only children of this process with the name vossel-espeak count. The line begins with the
    // process id, which stol reads up to the first space.
    if (parent == ::getpid() && line.substr(open + 1, close - open - 1) == "vossel-espeak") {
      found.push_back(static_cast<pid_t>(std::stol(line)));
    }
  }
  return found;
}

TEST_F(KokoroTokensTest, AnEspeakHelperThatDiesIsStartedAgain) {
  const std::string text = "The helper reads this, dies, and reads it again.";
  const auto before = sizes_of(predict(text, "af_bella"));
  const auto helpers = espeak_helpers();
  // The first prediction leaves exactly one helper running, and that is the one to kill.
  ASSERT_EQ(helpers.size(), 1u);
  // SIGKILL gives the helper no chance to exit cleanly. The next prediction must still give the
  // same sizes as before.
  ASSERT_EQ(::kill(helpers[0], SIGKILL), 0);
  EXPECT_EQ(sizes_of(predict(text, "af_bella")), before);
  EXPECT_EQ(espeak_helpers().size(), 1u) << "the dead one is reaped, one new one runs";
}

// Whole texts of one call each: the engine does not cut a sentence that the model takes whole.
TEST_F(KokoroTokensTest, OrdinarySentencesReachTheLibraryInOneCall) {
  for (const auto& c : kWholeSentences) {
    SCOPED_TRACE(fmt::format("{}: {}", c.voice, c.text));
    const auto size = core::count_code_points(c.text);
    // Checks the list itself: every sentence must be between 50 and 450 code points.
    ASSERT_TRUE(size >= 50 && size <= 450) << size;
    // Japanese voices hand the library the sentence in kana, still as one text; every voice its
    // full-width forms ("，") in ASCII.
    std::string expected = core::kokoro_fold_full_width(c.text);
    if (std::string_view(c.voice).starts_with('j')) {
      const auto reader = core::japanese_reader();
      ASSERT_TRUE(reader) << reader.error();
      const auto kana = core::japanese_kana_text(**reader, expected);
      ASSERT_TRUE(kana) << kana.error();
      expected = *kana;
    }
    // One recorder for each sentence; it is destroyed at the end of each pass, which restores the
    // library before the next sentence.
    RecordedCalls calls;
    ASSERT_TRUE(core::kokoro_synthesize(engine_, c.text, c.voice, 1.0f));
    EXPECT_EQ(RecordedCalls::take(), std::vector<std::string>{expected});
  }
}

TEST_F(KokoroTokensTest, AParagraphIsCutOnlyInsideTheSentenceThatCannotGoWhole) {
  const std::string before = "The first sentence is short. The second one asks a question? ";
  std::string monster = "This sentence goes on and on";
  // Fourteen clauses of 49 bytes after a 28-byte start, plus ". ", make one sentence of 716 bytes
  // that the engine must cut.
  for (int i = 0; i < 14; ++i) monster += ", and then the walkers crossed another windy hill";
  monster += ". ";
  const std::string after = "A quiet ending follows. It has two sentences.";
  const std::string paragraph = before + monster + after;

  RecordedCalls calls;
  ASSERT_TRUE(core::kokoro_synthesize(engine_, paragraph, "af_bella", 1.0f));
  const auto texts = RecordedCalls::take();
  // At least four calls: the sentences before, two or more pieces of the long sentence, and the
  // sentences after.
  ASSERT_GE(texts.size(), 4u);
  EXPECT_EQ(texts.front(), before) << "the sentences before go whole, in one call";
  EXPECT_EQ(texts.back(), after) << "and so do the ones after";
  std::string joined;
  for (const auto& text : texts) {
    joined += text;
    // Each text sent must fit by the predictor's own measure, judged against its max_tokens.
    EXPECT_TRUE(core::kokoro_runs_fit(predict(text, "af_bella"), engine_->token_predictor()->max_tokens)) << text;
  }
  EXPECT_EQ(joined, paragraph) << "nothing is lost or repeated";
  // The middle calls are pieces of the long sentence, so each must end at a clause comma or at its
  // full stop.
  for (std::size_t i = 1; i + 1 < texts.size(); ++i) {
    EXPECT_TRUE(texts[i].ends_with(", ") || texts[i].ends_with(". ")) << "cut at clauses: " << texts[i];
  }
}

// --- the texts at the edge, each in a process of its own --------------------------------------

struct Speech {
  const char* voice;
  std::string text;
};

// Each text spoken by kokoro_speak in a process of its own, a few at a time.
std::vector<test_support::ProcessResult> speak_in_children(const std::string& mode, const fs::path& model,
                                                           const std::vector<Speech>& speeches) {
  // Four children at a time. Each batch is waited for in full before the next one starts, so the
  // results keep the order of speeches.
  constexpr std::size_t kAtOnce = 4;
  std::vector<test_support::ProcessResult> results;
  for (std::size_t first = 0; first < speeches.size(); first += kAtOnce) {
    std::vector<std::future<test_support::ProcessResult>> running;
    for (std::size_t i = first; i < std::min(first + kAtOnce, speeches.size()); ++i) {
      // Captures mode, model and speeches by reference; they stay alive because every future is
      // drained with get() before the function returns.
      running.push_back(std::async(std::launch::async, [&, i] {
        return test_support::run_process({VOSSEL_KOKORO_SPEAK, mode, model.string(), speeches[i].voice, speeches[i].text});
      }));
    }
    for (auto& child : running) results.push_back(child.get());
  }
  return results;
}

// An English sentence whose predicted tokens besides the pads are exactly `inner`, ending in `mark`.
std::string sentence_of(const core::KokoroTokenPredictor& predictor, std::size_t inner, std::string_view mark) {
  static constexpr const char* kWords[] = {"the",   "river", "ran",    "past", "a",      "quiet",  "mill",
                                           "where", "long",  "boats",  "we",   "slowly", "drifted", "by",
                                           "under", "grey",  "skies",  "and",  "old",    "stones"};
  const auto inner_of = [&](const std::string& text) {
    const auto runs = core::predict_kokoro_runs(predictor, text, "en-us");
    // A failed prediction counts as 0 tokens, so it can match only when inner is 0.
    return runs ? inner_tokens(*runs) : 0;
  };
  // Grows a sentence word by word. At each length it tries every word as the last one and returns
  // the first candidate that lands exactly on inner.
  std::string text = "The";
  for (std::size_t i = 0; i < 400; ++i) {
    const std::string base = text;
    for (const char* word : kWords) {
      const std::string candidate = base + " " + word;
      if (inner_of(candidate + std::string(mark)) == inner) return candidate + std::string(mark);
    }
    text += " ";
    text += kWords[i % std::size(kWords)];
    // After an overshoot it starts again from "The". Because i keeps counting, the words added
    // next differ from those of the last attempt.
    if (inner_of(text + std::string(mark)) > inner) text = "The";  // passed it: start over, shifted
  }
  // An empty result means no sentence hit inner within 400 steps.
  return {};
}

TEST_F(KokoroTokensTest, TextsAtTheEdgeNeverEndTheProcess) {
  struct Edge {
    std::size_t inner;
    std::string_view mark;
    bool deadly;
  };
  std::vector<Edge> edges;
  std::vector<Speech> speeches;
  for (const std::string_view mark : {".", "?", ""}) {
    // Twelve inner counts, 505 to 516, for each of three endings (full stop, question mark, none):
    // 36 sentences in all.
    for (std::size_t inner = 505; inner <= 516; ++inner) {
      std::string text = sentence_of(*engine_->token_predictor(), inner, mark);
      ASSERT_FALSE(text.empty()) << "no sentence of " << inner << " tokens ending in \"" << mark << "\"";
      // The library cuts the sentence and merges a small rest back: whether its own call ends the
      // process is predicted, and the prediction must hold.
      const auto runs = predict(text, "af_bella");
      // A run counts as deadly when it passes max_tokens by more than one; with a max_tokens of
      // 510, that means runs of 512 and up.
      const bool deadly = std::any_of(runs.begin(), runs.end(), [&](const core::KokoroRun& run) {
        return run.tokens > engine_->token_predictor()->max_tokens + 1;
      });
      edges.push_back({inner, mark, deadly});
      speeches.push_back({"af_bella", std::move(text)});
    }
  }
  const fs::path model = engine_->model_dir;
  // Every sentence is spoken in both modes, each in its own process, so a death ends only that
  // child.
  const auto direct = speak_in_children("direct", model, speeches);
  const auto spoken = speak_in_children("engine", model, speeches);
  for (std::size_t i = 0; i < edges.size(); ++i) {
    const auto& edge = edges[i];
    SCOPED_TRACE(fmt::format("{} tokens, \"{}\": {}", edge.inner, edge.mark, speeches[i].text));
    if (edge.mark == ".") {
      // For a full stop, the prediction must mark inner 510 and 511 as deadly and no other count.
      EXPECT_EQ(edge.deadly, edge.inner == 510 || edge.inner == 511);
    }
    // Direct calls must die with status 255 exactly where predicted and exit 0 elsewhere. Through
    // the engine, every call must exit 0.
    EXPECT_EQ(direct[i].exit_code, edge.deadly ? 255 : 0) << direct[i].err;
    EXPECT_EQ(spoken[i].exit_code, 0) << spoken[i].err;
  }
}

TEST_F(KokoroTokensTest, TheHardeningTextsNeverEndTheProcess) {
  const std::string plus_minus = test_support::plus_minus_text();
  const std::string party = test_support::emoji_party_text();
  const VoiceText cases[] = {
      {"zf_xiaobei", repeated("一，", 300)},
      {"af_bella", "The quick brown fox jumps over the lazy dog while the farmer walks slowly across the green "
                   "field to the old red barn where his horses wait patiently for their morning hay and fresh "
                   "water from the deep stone well that his grandfather built many years ago before the long "
                   "war when the village was still small and quiet and every family knew each other by name "
                   "and shared bread on sunday evenings after the market closed and the children played games "
                   "in the narrow streets together"},
      {"af_bella", "BBB BCW BFS BHP BKL BMH BPD BQZ BSV BVR BXN CBK CDG CGC CHX CKT CMQ CPM CRJ CTF CWB CXW "
                   "DBS DDP DGL DJH DLD DMZ DPV DRR DTN DWK DZG FCC FDX FGT FJQ BB"},
      {"af_bella", repeated("\u1190", 15)},
      {"af_bella", plus_minus},
      {"af_bella", party},
  };
  const fs::path model = engine_->model_dir;
  // Only the first text goes straight to the library, in a child of its own.
  const auto direct = speak_in_children("direct", model, {{cases[0].voice, cases[0].text}});
  EXPECT_EQ(direct[0].exit_code, 255) << "the library itself ends the process on the chain of small pieces";
  EXPECT_NE(direct[0].err.find("900 vs 510"), std::string::npos) << direct[0].err;
  std::vector<Speech> speeches;
  for (const auto& c : cases) speeches.push_back({c.voice, c.text});
  const auto spoken = speak_in_children("engine", model, speeches);
  for (std::size_t i = 0; i < speeches.size(); ++i) {
    SCOPED_TRACE(speeches[i].text);
    EXPECT_EQ(spoken[i].exit_code, 0) << spoken[i].err;
    // The child prints its sample count. More than 400 × 600 = 240,000 samples means over 400
    // tokens of speech; empty output reads as 0 and fails.
    EXPECT_GT(std::stoul(spoken[i].out.empty() ? "0" : spoken[i].out), 400u * 600u) << "the whole text is spoken";
  }
}

}  // namespace
