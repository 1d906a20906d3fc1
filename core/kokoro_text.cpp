// How many tokens a text may become, and cutting long text into pieces that the library takes.
//
// The library ends the process when one chunk of tokens reaches the model's limit, and how many
// tokens a character becomes depends on the language and its neighbours ("±" is read "plus or
// minus", emoji by their names, unknown characters by long descriptions). The weights below are
// at least the most tokens each character was measured to become, on its own and in runs, for
// every voice language; tests/core/kokoro_property.cpp checks the bound on random text.
#include <algorithm>
#include <array>

#include "core/kokoro.h"
#include "core/text.h"

namespace core {
namespace {

#include "core/kokoro_weights.inc"

std::size_t lang_index(std::string_view lang) {
  for (std::size_t i = 0; i < kWeightLangs.size(); ++i) {
    if (kWeightLangs[i] == lang) return i;
  }
  return kWeightLangs.size() - 1;  // no option: the model's own default
}

bool is_white_space(char32_t c) {
  return c == ' ' || (c >= 0x09 && c <= 0x0D) || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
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

std::size_t estimate(std::string_view text, std::size_t lang) {
  std::size_t cost = 0;
  for (std::size_t i = 0; i < text.size();) cost += token_weight(next_code_point(text, i), lang);
  return cost;
}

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

struct Splitter {
  std::size_t lang;
  std::size_t budget;
  std::vector<std::string>& pieces;

  void split(std::string_view text, Level level) {
    std::string current;
    std::size_t current_cost = 0;
    for (const auto unit : units(text, level)) {
      const std::size_t cost = estimate(unit, lang);
      if (current_cost + cost <= budget) {
        current.append(unit);
        current_cost += cost;
        continue;
      }
      if (!current.empty()) pieces.push_back(std::exchange(current, {}));
      current_cost = 0;
      if (cost <= budget) {
        current.assign(unit);
        current_cost = cost;
      } else if (level != Level::code_points) {
        split(unit, finer(level));
      }
      // A single code point heavier than the whole budget cannot be spoken safely: left out.
    }
    if (!current.empty()) pieces.push_back(std::move(current));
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
  Splitter{index, budget, pieces}.split(text, Level::sentences);
  return pieces;
}

}  // namespace core
