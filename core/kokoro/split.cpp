// How many tokens a text may become, and cutting long text into pieces that the library takes.
//
// The library ends the process when one chunk of tokens reaches the model's limit, and how many
// tokens a character becomes depends on the language and its neighbours ("±" is read "plus or
// minus", emoji by their names, unknown characters by long descriptions). The weights below are
// at least the most tokens each character was measured to become, on its own and in runs, for
// every voice language. A letter alone is spelled out, so a plain word (one espeak reads rather
// than spells) has a weight of its own by its length, far below its letters'. Both were measured
// by tests/fixtures/kokoro_weights.py; tests/core/kokoro/property.cpp checks the bound on random text.
#include <algorithm>
#include <array>

#include "core/kokoro/engine.h"
#include "core/kokoro/probe.h"
#include "core/text.h"

namespace core {
namespace {

#include "core/kokoro/weights.inc"

std::size_t lang_index(std::string_view lang) {
  for (std::size_t i = 0; i < kWeightLangs.size(); ++i) {
    if (kWeightLangs[i] == lang) return i;
  }
  return kWeightLangs.size() - 1;  // no option: the model's own default
}

// Marks, joiners and selectors that belong to the character before them.
bool extends_previous(char32_t c) {
  return (c >= 0x0300 && c <= 0x036F) || (c >= 0x1AB0 && c <= 0x1AFF) || (c >= 0x1DC0 && c <= 0x1DFF) ||
         (c >= 0x20D0 && c <= 0x20FF) || (c >= 0xFE00 && c <= 0xFE0F) || (c >= 0xFE20 && c <= 0xFE2F) ||
         c == 0x200C || c == 0x200D || (c >= 0x1F3FB && c <= 0x1F3FF) || (c >= 0xE0000 && c <= 0xE01EF);
}

std::size_t class_weight(char32_t c, std::size_t lang) {
  for (const auto& range : kWeightRanges) {
    if (c >= range.first && c <= range.last) return range.weights[lang];
  }
  return kOtherWeight[lang];
}

std::size_t token_weight(char32_t c, std::size_t lang) {
  if (c < 0x80) return kAsciiWeight[c];
  if (is_white_space(c)) return kAsciiWeight[' '];
  return class_weight(c, lang);
}

bool is_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_vowel(char c) { return c == 'a' || c == 'e' || c == 'i' || c == 'o' || c == 'u'; }

// What may stand beside a plain word: only the neighbours it was measured with.
bool ends_word(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == ',' || c == '.'; }

// A w that espeak spells out: after a consonant, or first but not before a vowel, "wh" or "wr".
bool spelled_w(std::string_view lower, std::size_t i) {
  if (i > 0) return !is_vowel(lower[i - 1]);
  if (lower.size() > 1 && is_vowel(lower[1])) return false;
  return !(lower.size() > 2 && (lower[1] == 'h' || lower[1] == 'r') && is_vowel(lower[2]));
}

bool is_roman(char c) { return std::string_view("ivxlcdmIVXLCDM").find(c) != std::string_view::npos; }

// Letters by their own weights. Espeak reads a run of Roman-numeral letters as a number ("xi" is
// "eleven"), which can pass what the letters weigh alone; every such run or part of one gets the
// measured extra, so the parts of a run cut in pieces weigh no less than the run.
std::size_t letters_weight(std::string_view letters, std::size_t lang) {
  std::size_t cost = 0;
  for (const char c : letters) cost += kAsciiWeight[static_cast<unsigned char>(c)];
  if (std::all_of(letters.begin(), letters.end(), is_roman)) cost += kRomanExtra[lang];
  return cost;
}

// The consonants a plain word may start with before its first vowel, besides a single one:
// espeak spells a word whose start it cannot say.
bool is_onset(std::string_view consonants) {
  constexpr std::string_view kOnsets[] = {
      "bl", "br", "ch", "cl", "cr", "dr", "fl", "fr", "gl", "gr", "kl", "kn", "pl", "pr", "ph", "sc",  "sh",
      "sk", "sl", "sm", "sn", "sp", "st", "sw", "th", "tr", "tw", "wh", "wr", "chr", "sch", "scr", "shr",
      "spl", "spr", "str", "thr"};
  return consonants.size() <= 1 || std::find(std::begin(kOnsets), std::end(kOnsets), consonants) != std::end(kOnsets);
}

// Letters espeak reads as a word: lower case after the first, a vowel, no run of more than three
// consonants, a start it can say, not all Roman-numeral letters ("xiv" is read as a number), no
// spelled w.
bool is_plain_word(std::string_view word) {
  if (word.size() < kWordShortest || word.size() > kWordLongest) return false;
  std::string lower(word);
  lower[0] = static_cast<char>(lower[0] | 0x20);
  bool vowel = false, roman = true;
  std::size_t run = 0;
  for (std::size_t i = 0; i < lower.size(); ++i) {
    const char c = lower[i];
    if (c < 'a' || c > 'z') return false;  // a capital after the first letter
    vowel = vowel || is_vowel(c);
    roman = roman && is_roman(c);
    run = is_vowel(c) ? 0 : run + 1;
    if (run > 3 || (c == 'w' && spelled_w(lower, i))) return false;
  }
  if (!vowel || roman) return false;
  const std::string_view view(lower);
  return is_onset(view.substr(0, std::min(view.find_first_of("aeiou"), view.size())));
}

std::size_t word_weight(std::string_view word, std::size_t lang) {
  const std::size_t length = std::min(word.size(), kWordShortest + kWordExtra[lang].size() - 1);
  return kWordSlope * word.size() + kWordExtra[lang][length - kWordShortest];
}

// The estimate of text[begin, end) as a part of `text`: a run of letters counts as a plain word
// only when the whole run lies inside and its neighbours in `text` end words. So the estimates of
// adjacent parts add up to at least the estimate of the parts joined.
std::size_t estimate(std::string_view text, std::size_t begin, std::size_t end, std::size_t lang) {
  std::size_t cost = 0;
  for (std::size_t i = begin; i < end;) {
    if (!is_letter(text[i])) {
      cost += token_weight(next_code_point(text, i), lang);
      continue;
    }
    std::size_t stop = i;
    while (stop < text.size() && is_letter(text[stop])) ++stop;
    const std::string_view letters = text.substr(i, std::min(stop, end) - i);
    std::size_t weight = letters_weight(letters, lang);
    const bool whole = (i == 0 || ends_word(text[i - 1])) && stop <= end &&
                       (stop == text.size() || ends_word(text[stop]));
    if (whole && is_plain_word(letters)) weight = std::min(weight, word_weight(letters, lang));
    cost += weight;
    i += letters.size();
  }
  return cost;
}

std::size_t estimate(std::string_view text, std::size_t lang) { return estimate(text, 0, text.size(), lang); }

enum class Level { sentences, clauses, words, clusters, code_points };

Level finer(Level level) { return static_cast<Level>(static_cast<int>(level) + 1); }

bool ends_unit(char32_t c, Level level) {
  switch (level) {
    case Level::sentences:
      return c == '.' || c == '!' || c == '?' || c == ';' || c == '\n' || c == 0x3002 ||
             c == 0xFF01 || c == 0xFF1F || c == 0xFF1B || c == 0x2026;
    case Level::clauses:
      return c == ',' || c == ':' || c == 0x2014 || c == 0x2013 || c == 0x3001 || c == 0xFF0C ||
             c == 0xFF1A;
    case Level::words:
      return is_white_space(c);
    default:
      return true;
  }
}

// The East Asian marks, which end a sentence or clause with no space after them.
bool is_wide_mark(char32_t c) { return c >= 0x3000 && c <= 0xFFEF; }

// Cuts the text after each unit end of `level`, keeping the white space that follows with it. A
// cluster keeps its marks, joiners and selectors, and the character after a joiner.
std::vector<std::string_view> units(std::string_view text, Level level) {
  std::vector<std::string_view> out;
  std::size_t start = 0;
  char32_t previous = 0;
  for (std::size_t i = 0; i < text.size();) {
    const std::size_t at = i;
    const char32_t c = next_code_point(text, i);
    if (level == Level::clusters && at > start && !extends_previous(c) && previous != 0x200D) {
      out.push_back(text.substr(start, at - start));
      start = at;
    }
    previous = c;
    if (level == Level::clusters || !ends_unit(c, level)) continue;
    // A mark inside a number or an address ("3.5", "1,000", "test.org", "10:30") ends nothing.
    if (level <= Level::clauses && !is_wide_mark(c) && i < text.size()) {
      std::size_t j = i;
      if (!is_white_space(next_code_point(text, j))) continue;
    }
    for (std::size_t j = i; j < text.size();) {
      if (!is_white_space(next_code_point(text, j))) break;
      i = j;
    }
    out.push_back(text.substr(start, i - start));
    start = i;
  }
  if (start < text.size()) out.push_back(text.substr(start));
  return out;
}

// Packs units into pieces up to the budget; a unit heavier than the budget is cut at the next
// finer level, and its parts are packed with what comes before and after.
struct Splitter {
  std::string_view whole;
  std::size_t lang;
  std::size_t budget;
  std::vector<std::string>& pieces;
  std::string current{};
  std::size_t current_cost = 0;

  std::size_t cost_of(std::string_view unit) const {
    const auto begin = static_cast<std::size_t>(unit.data() - whole.data());
    return estimate(whole, begin, begin + unit.size(), lang);
  }

  void flush() {
    if (!current.empty()) pieces.push_back(std::exchange(current, {}));
    current_cost = 0;
  }

  void split(std::string_view text, Level level) {
    for (const auto unit : units(text, level)) {
      const std::size_t cost = cost_of(unit);
      if (current_cost + cost <= budget) {
        current.append(unit);
        current_cost += cost;
      } else if (cost <= budget) {
        flush();
        current.assign(unit);
        current_cost = cost;
      } else if (level != Level::code_points) {
        split(unit, finer(level));
      } else {
        // A single code point heavier than the whole budget cannot be spoken safely: left out,
        // and its neighbours are not joined into one word.
        flush();
      }
    }
  }
};

// Packs units into pieces that the library takes whole: from each unit on, the longest run of units
// that fits is one piece, found by doubling the run and then halving the step, so every candidate
// is at most twice the piece it ends up as and the rest of the text is never measured whole again.
// A unit that does not fit alone is cut at the next finer level.
struct ProbeSplitter {
  std::string_view lang;
  std::size_t max_tokens;
  const KokoroFits& measure;
  std::vector<std::string>& pieces;
  std::string failure{};  // set when the probe cannot run: the pieces are then not to be used

  bool fits(std::string_view text) {
    if (!failure.empty()) return false;
    if (kokoro_bound_admits(text, lang, max_tokens)) return true;
    const auto measured = measure(text);
    if (!measured) failure = measured.error();
    return measured && *measured;
  }

  static std::string_view joined(const std::vector<std::string_view>& parts, std::size_t from, std::size_t to) {
    const char* begin = parts[from].data();
    return {begin, static_cast<std::size_t>(parts[to - 1].data() + parts[to - 1].size() - begin)};
  }

  void pack(std::string_view text, Level level) {
    const auto parts = units(text, level);
    for (std::size_t i = 0; i < parts.size() && failure.empty();) {
      if (!fits(parts[i])) {
        // A single code point that does not fit cannot be spoken safely: left out.
        if (level != Level::code_points) pack(parts[i], finer(level));
        ++i;
        continue;
      }
      std::size_t good = i + 1, top = parts.size() + 1;
      while (good < parts.size()) {
        const std::size_t next = std::min(parts.size(), i + 2 * (good - i));
        if (!fits(joined(parts, i, next))) {
          top = next;
          break;
        }
        good = next;
      }
      while (top <= parts.size() && top > good + 1) {
        const std::size_t middle = good + (top - good) / 2;
        if (fits(joined(parts, i, middle))) good = middle;
        else top = middle;
      }
      pieces.emplace_back(joined(parts, i, good));
      i = good;
    }
  }
};

}  // namespace

std::size_t kokoro_token_estimate(std::string_view text, std::string_view lang) {
  return estimate(text, lang_index(lang));
}

std::vector<std::string> split_for_synthesis(std::string_view text, std::string_view lang,
                                             std::size_t budget) {
  std::vector<std::string> pieces;
  const std::size_t index = lang_index(lang);
  if (estimate(text, index) <= budget) {
    pieces.emplace_back(text);
    return pieces;
  }
  Splitter splitter{text, index, budget, pieces};
  splitter.split(text, Level::sentences);
  splitter.flush();
  return pieces;
}

// The per-character bound holds every token of the text, the probe's margin kept.
bool kokoro_bound_admits(std::string_view text, std::string_view lang, std::size_t max_tokens) {
  return estimate(text, lang_index(lang)) + 2 + KOKORO_PROBE_MARGIN <= max_tokens + 1;
}

std::vector<std::string> split_for_synthesis(std::string_view text, std::string_view lang, const KokoroFits& fits,
                                             std::size_t max_tokens, std::size_t budget) {
  std::vector<std::string> pieces;
  ProbeSplitter splitter{lang, max_tokens, fits, pieces};
  if (splitter.fits(text)) return {std::string(text)};
  splitter.pack(text, Level::sentences);
  if (!splitter.failure.empty()) return split_for_synthesis(text, lang, budget);
  return pieces;
}

}  // namespace core
