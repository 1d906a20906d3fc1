// Random text against the real library on the tiny model, for every voice language.
//
//   kokoro_property crash MODEL_DIR TEXTS SEED   each text spoken with kokoro_synthesize in a child
//                                                process of its own; any exit status but 0 fails
//   kokoro_property bound MODEL_DIR TEXTS SEED   on a model with a large token limit: the tokens the
//                                                library makes of each text never pass the estimate
//   kokoro_property measure MODEL_DIR            stdin "voice<TAB>text" lines; prints the tokens
//                                                (pads left out) and the chunk count of each
//
// Prints "N passed, N failed"; a failing text is printed with its code points in hex. Exit 1 on
// any failure.
#include <sched.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <iostream>
#include <random>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "core/kokoro.h"
#include "core/sherpa_library.h"
#include "tests/support/direct_kokoro.h"
#include "core/text.h"

namespace {

// One voice per language option, and one with none (Chinese).
constexpr const char* kVoices[] = {"af_bella", "bf_emma", "ef_dora",  "ff_siwis",  "hf_alpha",
                                   "if_sara",  "jf_alpha", "pf_dora", "zf_xiaobei"};

using core::append_utf8;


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
constexpr std::string_view kAsciiSymbols = "!\"#$%&'()*+,-./:;<=>?@[\\]^_`{|}~";

class TextMaker {
 public:
  explicit TextMaker(std::uint64_t seed) : rng_(seed) {}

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
  std::size_t pick(std::size_t low, std::size_t high) {
    return std::uniform_int_distribution<std::size_t>(low, high)(rng_);
  }
  template <std::size_t N>
  char32_t from(const Range (&ranges)[N]) {
    const Range& r = ranges[pick(0, N - 1)];
    return static_cast<char32_t>(pick(r.first, r.last));
  }
  char32_t letter() { return static_cast<char32_t>(pick(0, 1) ? pick('a', 'z') : pick('A', 'Z')); }

  void emoji(std::string& out) {
    append_utf8(out, from(kEmoji));
    const auto extra = pick(0, 5);
    if (extra == 1) append_utf8(out, 0xFE0F);
    if (extra == 2) append_utf8(out, static_cast<char32_t>(pick(0x1F3FB, 0x1F3FF)));
    if (extra == 3) {
      for (std::size_t n = pick(1, 6); n > 0; --n) {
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
    const std::size_t length = pick(1, 22);
    std::string w;
    while (w.size() < length) {
      if (pick(0, 1)) {
        w.append(pick(0, 3) == 0 ? 2 : 1, vowels[pick(0, vowels.size() - 1)]);
      } else {
        for (std::size_t n = pick(0, 2) == 0 ? pick(2, 4) : 1; n > 0; --n) w += consonants[pick(0, consonants.size() - 1)];
      }
    }
    if (pick(0, 3) == 0) w[0] = static_cast<char>(w[0] - 'a' + 'A');
    if (pick(0, 19) == 0) w[pick(0, w.size() - 1)] &= ~0x20;  // a capital inside
    out += w;
  }

  void add_run(std::string& out) {
    const std::size_t n = pick(0, 9) == 0 ? pick(20, 120) : pick(1, 8);  // sometimes a long run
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
          out += " ,.  '-"[pick(0, 6)];
          break;
        default: append_utf8(out, static_cast<char32_t>(pick(0x20, 0x2FFFF))); break;
      }
    }
  }

  void add_separator(std::string& out) {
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

std::string hex_of(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size();) {
    if (!out.empty()) out += ' ';
    out += fmt::format("{:04X}", static_cast<std::uint32_t>(core::next_code_point(text, i)));
  }
  return out;
}

// Inference on one thread, so that a child forked from this process has all it needs.
void use_one_processor() {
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

void allow_every_processor() {
  cpu_set_t set;
  CPU_ZERO(&set);
  for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) CPU_SET(cpu, &set);
  sched_setaffinity(0, sizeof(set), &set);
}

std::shared_ptr<core::KokoroEngine> load_or_exit(const char* dir) {
  auto engine = core::kokoro_load(dir);
  if (!engine) {
    std::fprintf(stderr, "kokoro_property: %s\n", engine.error().c_str());
    std::exit(2);
  }
  return *engine;
}

int report(int passed, int failed) {
  std::printf("%d passed, %d failed\n", passed, failed);
  return failed == 0 ? 0 : 1;
}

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
      std::printf("FAILED %s status %d: %s\n", it->voice, status, hex_of(it->text).c_str());
    }
    running.erase(it);
    return;
  }
}

int run_crash(const char* dir, int texts, std::uint64_t seed) {
  use_one_processor();
  const auto engine = load_or_exit(dir);
  const long processors = std::max(1L, std::min(4L, ::sysconf(_SC_NPROCESSORS_ONLN)));
  TextMaker maker(seed);
  std::vector<Child> running;
  int passed = 0, failed = 0;
  for (int i = 0; i < texts; ++i) {
    for (const char* voice : kVoices) {
      std::string text = maker.make(1500);
      std::fflush(stdout);
      const pid_t pid = ::fork();
      if (pid == 0) {
        allow_every_processor();
        ::alarm(120);  // a hang fails too
        const auto result = core::kokoro_synthesize(engine, text, voice, 1.0f);
        ::_exit(result || !result.error().empty() ? 0 : 3);
      }
      if (pid < 0) {
        std::perror("fork");
        return 2;
      }
      running.push_back({pid, std::move(text), voice});
      while (static_cast<long>(running.size()) >= processors) reap(running, passed, failed);
    }
  }
  while (!running.empty()) reap(running, passed, failed);
  return report(passed, failed);
}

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

// Words that look plain but that espeak spells or reads as something longer in some language,
// and prose beside the punctuation a plain word may touch.
constexpr const char* kHardTexts[] = {
    "xi vi iv", "Mix mild", "cwi hwmon Vxwo", "two swim", "fyi ieee ucl atk", "url usb uk", "Wu with",
    "qtmux vjtiijeu", "zwja wdo", "Whve wrmouh", "iss etc icc", "hawk Which window warwick",
    "The river ran slowly past the old mill, and the miller's daughter counted the boats.",
    "Jan. Feb. Sept. Approx. etc. Inc. Ave. vol. rev.", "a\u3002abc\u3002de", "caf\u00e9 na\u00efve",
};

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
  const std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "measure" && argc == 3) return run_measure(argv[2]);
  if ((mode == "crash" || mode == "bound") && argc == 5) {
    const int texts = std::atoi(argv[3]);
    const auto seed = std::strtoull(argv[4], nullptr, 10);
    return mode == "crash" ? run_crash(argv[2], texts, seed) : run_bound(argv[2], texts, seed);
  }
  std::fprintf(stderr, "usage: kokoro_property crash|bound MODEL_DIR TEXTS SEED | measure MODEL_DIR\n");
  return 2;
}
