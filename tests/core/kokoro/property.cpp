// Random text against the real library on the tiny model, for every voice language.
//
//   kokoro_property crash MODEL_DIR TEXTS SEED   each text spoken with kokoro_synthesize in a child
//                                                process of its own; any exit status but 0 fails
//   kokoro_property bound MODEL_DIR TEXTS SEED   on a model with a large token limit: the tokens the
//                                                library makes of each text never pass the estimate
//   kokoro_property probe MODEL_DIR TEXTS SEED   TEXTS texts of each category: the probe's vectors
//                                                equal the library's (a direct call in a child
//                                                process), a text whose vectors all fit goes to the
//                                                library in one call, and the engine (in a child
//                                                process) survives every text; prints a table
//   kokoro_property measure MODEL_DIR            stdin "voice<TAB>text" lines; prints the tokens
//                                                (pads left out) and the chunk count of each
//
// Prints "N passed, N failed"; a failing text is printed with its code points in hex. Exit 1 on
// any failure.
#include <sched.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <algorithm>
#include <map>
#include <iostream>
#include <random>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "core/kokoro/engine.h"
#include "core/kokoro/probe.h"
#include "core/kokoro/sherpa_library.h"
#include "tests/support/direct_kokoro.h"
#include "core/text.h"

namespace {

// One voice per language option, and one with none (Chinese).
constexpr const char* kVoices[] = {"af_bella", "bf_emma", "ef_dora",  "ff_siwis",  "hf_alpha",
                                   "if_sara",  "jf_alpha", "pf_dora", "zf_xiaobei"};

using core::append_utf8;


// An inclusive range of code points; both ends can be drawn, since pick uses a closed interval.
struct Range {
  char32_t first, last;
};

// Where random characters come from: scripts, symbols, emoji and their joiners.
constexpr Range kLatin1[] = {{0xA1, 0xFF}, {0x100, 0x24F}};
constexpr Range kScripts[] = {{0x370, 0x3FF}, {0x400, 0x4FF}, {0x590, 0x5FF}, {0x600, 0x6FF},
                              {0x900, 0x97F}, {0xE00, 0xE7F}, {0x1E00, 0x1EFF}, {0x3040, 0x30FF},
                              {0x4E00, 0x9FFF}, {0xAC00, 0xD7A3}, {0x10A0, 0x10FF}, {0x0530, 0x058F}};
constexpr Range kSymbols[] = {{0x2000, 0x206F}, {0x20A0, 0x20C0}, {0x2100, 0x218F}, {0x2190, 0x21FF},
                              {0x2200, 0x22FF}, {0x2300, 0x23FF}, {0x2460, 0x24FF}, {0x2500, 0x27BF},
                              {0x2800, 0x28FF}, {0x2B00, 0x2BFF}, {0x3000, 0x303F}, {0xFF00, 0xFFEF},
                              {0x1D400, 0x1D7FF}};
constexpr Range kEmoji[] = {{0x1F000, 0x1F0FF}, {0x1F100, 0x1F2FF}, {0x1F300, 0x1F5FF},
                            {0x1F600, 0x1F64F}, {0x1F680, 0x1F6FF}, {0x1F900, 0x1F9FF},
                            {0x1FA70, 0x1FAFF}, {0x2600, 0x26FF}, {0x2700, 0x27BF}};
// Every printable ASCII character that is neither a letter, a digit nor a space.
constexpr std::string_view kAsciiSymbols = "!\"#$%&'()*+,-./:;<=>?@[\\]^_`{|}~";

// Every text comes from one seeded mt19937_64 engine, so the same seed and the same sequence of
// make calls give the same texts. Changing any draw shifts every text after it.
class TextMaker {
 public:
  explicit TextMaker(std::uint64_t seed) : rng_(seed) {}

  // A text of one of kCategories.
  std::string make(std::string_view category, std::size_t max_len) {
    // "mixed" uses the other overload; any category not named below gets plain words and marks, as
    // "prose" does.
    if (category == "mixed") return make(max_len);
    // The target is in code points. Whole units are appended until it is reached, so a text can
    // pass it by the last unit; a 400-kana run is one such unit.
    const std::size_t target = pick(1, max_len);
    std::string out;
    while (core::count_code_points(out) < target) {
      if (category == "kana") {
        kana(out);
      } else if (category == "chinese") {
        for (std::size_t n = pick(1, 40); n > 0; --n) append_utf8(out, static_cast<char32_t>(pick(0x4E00, 0x4FFF)));
        out += pick(0, 2) == 0 ? "\uFF0C" : "\u3002";
      } else {
        word(out);
        // In "numbers", one word in three is followed by a number.
        if (category == "numbers" && pick(0, 2) == 0) number(out);
        // In "emoji", one word in four is followed by a space and an emoji sequence.
        if (category == "emoji" && pick(0, 3) == 0) {
          out += ' ';
          emoji(out);
        }
        // A mark follows one word in four in "marks" and one in twelve elsewhere; a space always
        // follows.
        mark(out, category == "marks" ? 4 : 12);
      }
    }
    return out;
  }

  // The mixed text counts only the code points each run and separator add, until at least the
  // target is reached.
  std::string make(std::size_t max_len) {
    const std::size_t target = pick(1, max_len);
    std::string out;
    std::size_t length = 0;
    while (length < target) {
      const std::size_t before = core::count_code_points(out);
      add_run(out);
      add_separator(out);
      length += core::count_code_points(out) - before;
    }
    return out;
  }

 private:
  // A uniform draw from low to high, both included; high must not be below low.
  std::size_t pick(std::size_t low, std::size_t high) {
    return std::uniform_int_distribution<std::size_t>(low, high)(rng_);
  }
  template <std::size_t N>
  char32_t from(const Range (&ranges)[N]) {
    const Range& r = ranges[pick(0, N - 1)];
    return static_cast<char32_t>(pick(r.first, r.last));
  }
  // Upper and lower case are equally likely.
  char32_t letter() { return static_cast<char32_t>(pick(0, 1) ? pick('a', 'z') : pick('A', 'Z')); }

  void emoji(std::string& out) {
    append_utf8(out, from(kEmoji));
    // Of six outcomes, one adds FE0F, one adds a modifier from 1F3FB to 1F3FF, and one adds a
    // chain. The other three leave the emoji bare.
    const auto extra = pick(0, 5);
    if (extra == 1) append_utf8(out, 0xFE0F);
    if (extra == 2) append_utf8(out, static_cast<char32_t>(pick(0x1F3FB, 0x1F3FF)));
    if (extra == 3) {
      for (std::size_t n = pick(1, 6); n > 0; --n) {
        // Each link of the chain is 200D followed by another emoji, which itself gets FE0F half
        // the time.
        append_utf8(out, 0x200D);
        append_utf8(out, from(kEmoji));
        if (pick(0, 1)) append_utf8(out, 0xFE0F);
      }
    }
  }

  // A word of vowels and consonant runs, as prose has, but also with the clusters, capitals and
  // lengths at the edges of what the estimate takes for a plain word.
  void word(std::string& out) {
    constexpr std::string_view vowels = "aeiouy";
    constexpr std::string_view consonants = "bcdfghjklmnpqrstvwxyz";
    // This is the target length. The loop can pass it by up to three letters, since a consonant
    // run can be four long and a vowel can come doubled.
    const std::size_t length = pick(1, 22);
    std::string w;
    while (w.size() < length) {
      if (pick(0, 1)) {
        // A vowel is doubled one time in four.
        w.append(pick(0, 3) == 0 ? 2 : 1, vowels[pick(0, vowels.size() - 1)]);
      } else {
        // One consonant turn in three is a cluster of 2 to 4; the rest are single letters.
        for (std::size_t n = pick(0, 2) == 0 ? pick(2, 4) : 1; n > 0; --n) w += consonants[pick(0, consonants.size() - 1)];
      }
    }
    // One word in four starts with a capital; every letter is lowercase ASCII at this point, so
    // the shift is exact.
    if (pick(0, 3) == 0) w[0] = static_cast<char>(w[0] - 'a' + 'A');
    // Clearing bit 0x20 turns a lowercase ASCII letter into its capital, for example 'm' into 'M'.
    if (pick(0, 19) == 0) w[pick(0, w.size() - 1)] &= ~0x20;  // a capital inside
    out += w;
  }

  // Kana runs, sometimes long, with 。 (or another mark) directly before more kana.
  void kana(std::string& out) {
    // One run in five is 100 to 400 kana long, and the rest are 1 to 30. Each character is
    // katakana from 30A2 to 30F3 one time in four, otherwise hiragana from 3042 to 3093.
    for (std::size_t n = pick(0, 4) == 0 ? pick(100, 400) : pick(1, 30); n > 0; --n) {
      append_utf8(out, static_cast<char32_t>(pick(0, 3) == 0 ? pick(0x30A2, 0x30F3) : pick(0x3042, 0x3093)));
    }
    constexpr const char* kMarks[] = {"\u3002", "\u3001", "\uFF01", "\uFF1F", "\u3002\u300C", "\u300D", " "};
    out += kMarks[pick(0, std::size(kMarks) - 1)];
  }

  void number(std::string& out) {
    switch (pick(0, 5)) {
      // The six forms are a dollar amount, a thousands-grouped number, a URL, a date, a clock time
      // and a bare string of 1 to 30 digits.
      case 0: out += fmt::format(" ${}.{:02}", pick(0, 99999), pick(0, 99)); break;
      case 1: out += fmt::format(" {},{:03}", pick(1, 999), pick(0, 999)); break;
      case 2: out += fmt::format(" http://{}.org/{}", pick(1, 999), pick(1, 99)); break;
      case 3: out += fmt::format(" {}-{:02}-{:02}", pick(1900, 2100), pick(1, 12), pick(1, 28)); break;
      case 4: out += fmt::format(" {}:{:02}", pick(0, 23), pick(0, 59)); break;
      default: for (std::size_t n = pick(1, 30); n > 0; --n) out += static_cast<char>(pick('0', '9'));
    }
  }

  // A space mostly, sometimes a mark or one of the adjacent pairs the library joins sentences at.
  void mark(std::string& out, std::size_t one_in) {
    constexpr const char* kPairs[] = {",?", ",!", ",.", ";.", ";?", ":.", ":?", "...?", "\u2026?", "\u2026!",
                                      "\u2026.", "\u2014?", ".", "?", "!", ",", ";", ":", "\u2026", "\u2014"};
    // A mark or pair is added once in one_in calls. For example, one_in 4 draws 0 to 3 and adds on
    // 0.
    if (pick(0, one_in - 1) == 0) out += kPairs[pick(0, std::size(kPairs) - 1)];
    out += ' ';
  }

  void add_run(std::string& out) {
    // The same kind is repeated n times, so a run can be, say, 120 digits or 120 words.
    const std::size_t n = pick(0, 9) == 0 ? pick(20, 120) : pick(1, 8);  // sometimes a long run
    // Kinds 0 and 1 are lowercase, 2 is any letter, 3 is a digit, 4 ASCII symbols, 5 to 8 the
    // tables and emoji. Kind 9 falls to the default, and 10 to 12 are words.
    const auto kind = pick(0, 12);
    for (std::size_t i = 0; i < n; ++i) {
      switch (kind) {
        case 0: case 1: append_utf8(out, static_cast<char32_t>(pick('a', 'z'))); break;
        case 2: append_utf8(out, letter()); break;
        case 3: append_utf8(out, static_cast<char32_t>(pick('0', '9'))); break;
        case 4: out += kAsciiSymbols[pick(0, kAsciiSymbols.size() - 1)]; break;
        case 5: append_utf8(out, from(kLatin1)); break;
        case 6: append_utf8(out, from(kScripts)); break;
        case 7: append_utf8(out, from(kSymbols)); break;
        case 8: emoji(out); break;
        case 10: case 11: case 12:
          word(out);
          // After a word comes one of seven characters, three of which are spaces.
          out += " ,.  '-"[pick(0, 6)];
          break;
        // Any code point from 0x20 to 0x2FFFF.
        default: append_utf8(out, static_cast<char32_t>(pick(0x20, 0x2FFFF))); break;
      }
    }
  }

  void add_separator(std::string& out) {
    // Of eight outcomes, one adds nothing, one a comma and space, one a period and space, one a
    // newline, and four a single space.
    switch (pick(0, 7)) {
      case 0: break;  // runs without spaces
      case 1: out += ", "; break;
      case 2: out += ". "; break;
      case 3: out += '\n'; break;
      default: out += ' '; break;
    }
  }

  std::mt19937_64 rng_;
};

// Each code point becomes at least four uppercase hex digits, separated by spaces; "Hi" gives
// "0048 0069".
std::string hex_of(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size();) {
    if (!out.empty()) out += ' ';
    // next_code_point advances i past the code point it returns, which is what moves the loop
    // forward.
    out += fmt::format("{:04X}", static_cast<std::uint32_t>(core::next_code_point(text, i)));
  }
  return out;
}

// Inference on one thread, so that a child forked from this process has all it needs.
void use_one_processor() {
  // Pins the process to the first processor in its current mask. If the mask cannot be read, the
  // process is left as it is.
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof(set), &set) != 0) return;
  for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
    if (!CPU_ISSET(cpu, &set)) continue;
    CPU_ZERO(&set);
    CPU_SET(cpu, &set);
    sched_setaffinity(0, sizeof(set), &set);
    return;
  }
}

// Sets every bit of the mask, so a forked child can run on any processor again before it does its
// own inference.
void allow_every_processor() {
  cpu_set_t set;
  CPU_ZERO(&set);
  for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) CPU_SET(cpu, &set);
  sched_setaffinity(0, sizeof(set), &set);
}

// A model that fails to load ends the program with status 2, as a usage error does, not with a
// test failure.
std::shared_ptr<core::KokoroEngine> load_or_exit(const char* dir) {
  auto engine = core::kokoro_load(dir);
  if (!engine) {
    std::fprintf(stderr, "kokoro_property: %s\n", engine.error().c_str());
    std::exit(2);
  }
  return *engine;
}

// The exit code is 1 as soon as one text failed.
int report(int passed, int failed) {
  std::printf("%d passed, %d failed\n", passed, failed);
  return failed == 0 ? 0 : 1;
}

// The text and voice are kept so that a failing child can be printed.
struct Child {
  pid_t pid;
  std::string text;
  const char* voice;
};

// Waits for one child and counts it.
void reap(std::vector<Child>& running, int& passed, int& failed) {
  int status = 0;
  const pid_t pid = ::wait(&status);
  for (auto it = running.begin(); it != running.end(); ++it) {
    if (it->pid != pid) continue;
    if (WIFEXITED(status) && WEXITSTATUS(status) == 0) {
      ++passed;
    } else {
      ++failed;
      // The status is printed raw from wait, so a signal and an exit code show as different
      // numbers.
      std::printf("FAILED %s status %d: %s\n", it->voice, status, hex_of(it->text).c_str());
    }
    running.erase(it);
    return;
  }
}

// Speaks a text through the engine in a child process of its own; any exit status but 0 is a fault.
pid_t speak_in_child(const std::shared_ptr<core::KokoroEngine>& engine, const std::string& text, const char* voice) {
  // Flushes stdout so the child starts with an empty copy of the buffer.
  std::fflush(stdout);
  const pid_t pid = ::fork();
  if (pid == 0) {
    allow_every_processor();
    ::alarm(120);  // a hang fails too
    const auto result = core::kokoro_synthesize(engine, text, voice, 1.0f);
    ::_exit(result || !result.error().empty() ? 0 : 3);
  }
  return pid;
}

int run_crash(const char* dir, int texts, std::uint64_t seed) {
  use_one_processor();
  const auto engine = load_or_exit(dir);
  // At most min(4, online processors) children run at once, and never fewer than one.
  const long processors = std::max(1L, std::min(4L, ::sysconf(_SC_NPROCESSORS_ONLN)));
  TextMaker maker(seed);
  std::vector<Child> running;
  int passed = 0, failed = 0;
  for (int i = 0; i < texts; ++i) {
    for (const char* voice : kVoices) {
      // Each voice gets a text of its own, so one round makes nine children.
      std::string text = maker.make(1500);
      const pid_t pid = speak_in_child(engine, text, voice);
      if (pid < 0) {
        std::perror("fork");
        return 2;
      }
      // The child already holds its own copy of the text, so the parent can move it into the
      // record.
      running.push_back({pid, std::move(text), voice});
      while (static_cast<long>(running.size()) >= processors) reap(running, passed, failed);
    }
  }
  while (!running.empty()) reap(running, passed, failed);
  return report(passed, failed);
}

// Counts the chunks; the samples are read from the returned audio instead.
int32_t count_chunk(const float*, int32_t, float, void* arg) {
  ++*static_cast<int*>(arg);
  return 1;
}

// The library's tokens for a text, pads left out, and its chunk count.
std::pair<long, int> library_tokens(core::KokoroEngine& engine, const std::string& text, const char* voice) {
  const std::string extra = core::kokoro_extra_options(voice);
  const auto config = test_support::generation_config(voice, extra);
  int chunks = 0;
  auto handle = engine.tts.lock();
  const auto* audio = engine.library.generate_with_config(**handle, text.c_str(), &config, count_chunk, &chunks);
  const long samples = audio != nullptr ? audio->n : 0;
  engine.library.destroy_generated_audio(audio);
  return {samples / 600 - 2L * chunks, chunks};  // 600 samples per token at speed 1
}

// Every round of run_probe makes one text of each category, in this order.
constexpr const char* kCategories[] = {"mixed", "prose", "marks", "numbers", "emoji", "kana", "chinese"};

// Kana alternates between jf_alpha and jf_nezumi by round. Chinese goes through jf_alpha one round
// in three. The others cycle through kVoices by round number.
const char* voice_for(std::string_view category, int i) {
  if (category == "kana") return i % 2 == 0 ? "jf_alpha" : "jf_nezumi";
  if (category == "chinese") return i % 3 == 0 ? "jf_alpha" : "zf_xiaobei";
  return kVoices[static_cast<std::size_t>(i) % std::size(kVoices)];
}

std::int32_t collect_vector(const float*, std::int32_t n, float, void* arg) {
  static_cast<std::vector<std::size_t>*>(arg)->push_back(static_cast<std::size_t>(n) / 600);
  return 1;
}

// Sends each chunk's token count down the pipe whose write end is in arg, as a 4-byte value. A
// failed write ends the child with status 4, which the parent reads as not surviving.
std::int32_t write_vector(const float*, std::int32_t n, float, void* arg) {
  const std::uint32_t tokens = static_cast<std::uint32_t>(n) / 600;  // 600 samples per token
  if (::write(*static_cast<int*>(arg), &tokens, sizeof tokens) != sizeof tokens) ::_exit(4);
  return 1;
}

// The library's vectors of one direct call in a child process, and whether it got through.
std::pair<std::vector<std::size_t>, bool> library_vectors(core::KokoroEngine& engine, const std::string& text,
                                                          const char* voice) {
  int ends[2];
  if (::pipe(ends) != 0) std::exit(2);
  std::fflush(stdout);
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(ends[0]);
    allow_every_processor();
    const std::string extra = core::kokoro_extra_options(voice);
    const auto config = test_support::generation_config(voice, extra);
    auto handle = engine.tts.lock();
    const auto* audio = engine.library.generate_with_config(**handle, text.c_str(), &config, write_vector, &ends[1]);
    engine.library.destroy_generated_audio(audio);
    ::_exit(0);
  }
  ::close(ends[1]);
  std::vector<std::size_t> vectors;
  std::uint32_t tokens = 0;
  while (::read(ends[0], &tokens, sizeof tokens) == sizeof tokens) vectors.push_back(tokens);
  ::close(ends[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  return {vectors, WIFEXITED(status) && WEXITSTATUS(status) == 0};
}

// Formats the counts as a bracketed list, for example {3, 12} as "[3,12]".
std::string sizes(const std::vector<std::size_t>& vectors) {
  std::string out;
  for (const auto n : vectors) out += fmt::format("{}{}", out.empty() ? "" : ",", n);
  return "[" + out + "]";
}

// Per-category counters for the printed table. Only ended, disagree and wrongly cut texts add to
// the failure count.
struct Row {
  int texts = 0, ended = 0, library_died = 0, whole = 0, cut_whole = 0, cut_in_margin = 0, disagree = 0;
  int pieces = 0, engine_disagree = 0;
};

int run_probe(const char* dir, int texts, std::uint64_t seed) {
  use_one_processor();
  const auto engine = load_or_exit(dir);
  // The token limit that decides below whether the library would take a text whole.
  const std::size_t limit = engine->probe_source.max_tokens;
  const long processors = std::max(1L, std::min(4L, ::sysconf(_SC_NPROCESSORS_ONLN)));
  TextMaker maker(seed);
  // Engine children by pid, with the category and text to print if they fail.
  std::map<pid_t, std::pair<std::string, std::string>> running;  // the engine's children
  std::map<std::string, Row> rows;
  int failed = 0;
  // Exit 5 means the pieces came out unlike the probe's measure; this is counted in the table but
  // not as a failure. Any other status but 0, a hang included, counts as ended and fails.
  const auto reap_engine = [&] {
    int status = 0;
    const pid_t pid = ::wait(&status);
    const auto it = running.find(pid);
    if (it == running.end()) return;
    if (WIFEXITED(status) && WEXITSTATUS(status) == 5) {
      ++rows[it->second.first].engine_disagree;
      std::printf("ENGINE DISAGREES %s: %s\n", it->second.first.c_str(), hex_of(it->second.second).c_str());
    } else if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
      ++rows[it->second.first].ended;
      ++failed;
      std::printf("ENDED %s status %d: %s\n", it->second.first.c_str(), status, hex_of(it->second.second).c_str());
    }
    running.erase(it);
  };
  for (int i = 0; i < texts; ++i) {
    for (const char* category : kCategories) {
      const char* voice = voice_for(category, i);
      const std::string text = maker.make(category, 1500);
      Row& row = rows[category];
      ++row.texts;
      const auto plan = core::kokoro_plan(*engine, text, voice);
      if (!plan) {
        // An empty text has no plan and is skipped, though it was already counted in texts.
        if (plan.error() == "Type some text to generate.") continue;
        ++failed;
        std::printf("NO PLAN %s %s: %s\n", category, voice, plan.error().c_str());
        continue;
      }
      const int sid = core::kokoro_voice_index(voice).value_or(2);
      const std::string extra = core::kokoro_extra_options(voice);
      // The planned text is measured, not the raw text, since the plan's text is what gets spoken.
      const auto measured = engine->probe().measure(sid, extra, plan->text);
      const auto [vectors, survived] = library_vectors(*engine, plan->text, voice);
      if (!survived) ++row.library_died;
      // Disagreement covers three cases: the probe failing, different vectors, or a completeness
      // that differs from whether the direct call survived.
      if (!measured || measured->vectors != vectors || measured->complete != survived) {
        ++row.disagree;
        ++failed;
        std::printf("DISAGREE %s %s: probe %s%s, library %s%s: %s\n", category, voice,
                    measured ? sizes(measured->vectors).c_str() : measured.error().c_str(),
                    measured && !measured->complete ? " died" : "", sizes(vectors).c_str(), survived ? "" : " died",
                    hex_of(plan->text).c_str());
      }
      // Whole means the library survived and every vector is at most limit + 1. With limit 510,
      // [511, 200] is whole.
      const bool takes_whole = survived && std::ranges::all_of(vectors, [&](std::size_t n) { return n <= limit + 1; });
      if (takes_whole) {
        ++row.whole;
        if (plan->pieces.size() > 1) {
          ++row.cut_whole;
          // A whole text that the plan cut although kokoro_measure_fits accepts its vectors fails.
          // One that fits rejects is only counted as cut in the margin.
          if (core::kokoro_measure_fits({vectors, true}, limit)) {
            ++failed;
            std::printf("CUT %s %s %s into %zu: %s\n", category, voice, sizes(vectors).c_str(), plan->pieces.size(),
                        hex_of(plan->text).c_str());
          } else {
            ++row.cut_in_margin;
          }
        }
      }
      // The engine's pieces, each as the probe measures it now, against what the library makes of
      // them one after another in the engine's process (its espeak remembering the ones before).
      std::vector<std::vector<std::size_t>> expected;
      // Piece counts are summed per category for the table.
      row.pieces += static_cast<int>(plan->pieces.size());
      for (const auto& piece : plan->pieces) {
        const auto piece_measure = engine->probe().measure(sid, extra, piece);
        // A piece the probe cannot measure gets an empty expectation, so any output for it
        // disagrees.
        expected.push_back(piece_measure ? piece_measure->vectors : std::vector<std::size_t>{});
      }
      std::fflush(stdout);
      // The pieces are spoken in a child, so a crash or hang of the library only ends that child.
      const pid_t pid = ::fork();
      if (pid == 0) {
        allow_every_processor();
        ::alarm(120);  // a hang fails too
        const auto config = test_support::generation_config(voice, extra);
        bool agree = true;
        auto handle = engine->tts.lock();
        for (std::size_t p = 0; p < plan->pieces.size(); ++p) {
          std::vector<std::size_t> made;
          const auto* audio = engine->library.generate_with_config(**handle, plan->pieces[p].c_str(), &config,
                                                                   collect_vector, &made);
          engine->library.destroy_generated_audio(audio);
          // Every piece is still generated after the first mismatch, so a crash in a later piece
          // shows as ended.
          agree = agree && made == expected[p];
        }
        ::_exit(agree ? 0 : 5);
      }
      // The raw text is stored, not plan->text, for the failure printout.
      running.emplace(pid, std::make_pair(std::string(category), text));
      while (static_cast<long>(running.size()) >= processors) reap_engine();
    }
  }
  while (!running.empty()) reap_engine();
  std::printf("%-8s %6s %6s %8s %6s %6s %9s %8s %7s %9s\n", "category", "texts", "ended", "lib-died", "whole", "cut",
              "in-margin", "disagree", "pieces", "piece-dis");
  // Sums every category into the "all" row.
  Row total;
  for (const auto& [name, row] : rows) {
    std::printf("%-8s %6d %6d %8d %6d %6d %9d %8d %7d %9d\n", name.c_str(), row.texts, row.ended, row.library_died,
                row.whole, row.cut_whole, row.cut_in_margin, row.disagree, row.pieces, row.engine_disagree);
    total.texts += row.texts, total.ended += row.ended, total.library_died += row.library_died;
    total.whole += row.whole, total.cut_whole += row.cut_whole, total.cut_in_margin += row.cut_in_margin;
    total.disagree += row.disagree, total.pieces += row.pieces, total.engine_disagree += row.engine_disagree;
  }
  std::printf("%-8s %6d %6d %8d %6d %6d %9d %8d %7d %9d\n", "all", total.texts, total.ended, total.library_died,
              total.whole, total.cut_whole, total.cut_in_margin, total.disagree, total.pieces, total.engine_disagree);
  return failed == 0 ? 0 : 1;
}

// Words that look plain but that espeak spells or reads as something longer in some language,
// and prose beside the punctuation a plain word may touch.
constexpr const char* kHardTexts[] = {
    "xi vi iv", "Mix mild", "cwi hwmon Vxwo", "two swim", "fyi ieee ucl atk", "url usb uk", "Wu with",
    "qtmux vjtiijeu", "zwja wdo", "Whve wrmouh", "iss etc icc", "hawk Which window warwick",
    "The river ran slowly past the old mill, and the miller's daughter counted the boats.",
    "Jan. Feb. Sept. Approx. etc. Inc. Ave. vol. rev.", "a\u3002abc\u3002de", "caf\u00e9 na\u00efve",
};

// Negative rounds go through kHardTexts first; with 16 hard texts, i runs from -16 to -1 before
// any random text. Every text is tried with every voice. Random texts are at most 300 code points
// long.
int run_bound(const char* dir, int texts, std::uint64_t seed) {
  const auto engine = load_or_exit(dir);
  TextMaker maker(seed);
  int passed = 0, failed = 0;
  constexpr int kHard = static_cast<int>(std::size(kHardTexts));
  for (int i = -kHard; i < texts; ++i) {
    for (const char* voice : kVoices) {
      const std::string text = i < 0 ? kHardTexts[i + kHard] : maker.make(300);
      const long tokens = library_tokens(*engine, text, voice).first;
      const auto bound = core::kokoro_token_estimate(text, core::kokoro_lang_option(voice));
      // Passes when the library's tokens, pads left out, are at most the estimate for that voice's
      // language option.
      if (tokens <= static_cast<long>(bound)) {
        ++passed;
        continue;
      }
      ++failed;
      std::printf("FAILED %s tokens %ld > estimate %zu: %s\n", voice, tokens, bound, hex_of(text).c_str());
    }
  }
  return report(passed, failed);
}

// Lines without a tab are skipped. Output is flushed after each line so that a reader on a pipe
// gets each answer at once.
int run_measure(const char* dir) {
  const auto engine = load_or_exit(dir);
  std::string line;
  while (std::getline(std::cin, line)) {
    const auto tab = line.find('\t');
    if (tab == std::string::npos) continue;
    const std::string voice = line.substr(0, tab);
    const auto [tokens, chunks] = library_tokens(*engine, line.substr(tab + 1), voice.c_str());
    std::printf("%ld %d\n", tokens, chunks);
    std::fflush(stdout);
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  // A missing mode becomes the empty string and falls through to the usage message.
  const std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "measure" && argc == 3) return run_measure(argv[2]);
  if ((mode == "crash" || mode == "bound" || mode == "probe") && argc == 5) {
    // The counts are not checked: a nonnumeric TEXTS becomes 0, which gives no random texts.
    const int texts = std::atoi(argv[3]);
    const auto seed = std::strtoull(argv[4], nullptr, 10);
    if (mode == "probe") return run_probe(argv[2], texts, seed);
    return mode == "crash" ? run_crash(argv[2], texts, seed) : run_bound(argv[2], texts, seed);
  }
  std::fprintf(stderr, "usage: kokoro_property crash|bound|probe MODEL_DIR TEXTS SEED | measure MODEL_DIR\n");
  return 2;
}
