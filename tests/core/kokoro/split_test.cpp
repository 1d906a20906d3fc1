// Cutting a text the library would not take whole, against a stand-in measure.
#include <gtest/gtest.h>

#include "core/kokoro/engine.h"
#include "core/text.h"

namespace {

// Passed to split_for_synthesis as its limit in every call here. The byte caps that ByteMeasure
// enforces (700, 900) are separate from it.
constexpr std::size_t kLimit = 510;  // the model's style_dim[0]

std::string repeated(std::string_view text, int times) {
  std::string out;
  for (int i = 0; i < times; ++i) out += text;
  return out;
}

// Takes a text whole up to `bytes`, and counts what it was asked.
struct ByteMeasure {
  std::size_t bytes;
  std::size_t calls = 0, measured = 0;
  // The returned function captures `this`, so the ByteMeasure must outlive every call of it. Each
  // call adds one to calls and the text's size to measured, and fits when the size is at most
  // bytes.
  core::KokoroFits fits() {
    return [this](std::string_view text) -> std::expected<bool, std::string> {
      ++calls;
      measured += text.size();
      return text.size() <= bytes;
    };
  }
};

// The last byte decides: a space or newline counts as white space, and an empty piece never ends
// at a space.
bool ends_at_space(std::string_view piece) {
  return !piece.empty() && (piece.back() == ' ' || piece.back() == '\n');
}

TEST(KokoroProbeSplit, LongestRunsOfTheCoarsestUnits) {
  const std::string sentence = "The river ran slowly past the old mill, and the boats drifted by. ";
  const std::string clause = "and the boats drifted slowly by the mill, ";
  const std::string numbers = "It cost $3783.23 at http://test.org/a.b on 10:30, 356,394 items; 4.5? Yes. ";
  const struct Case {
    const char* name;
    std::string text;
    std::size_t bytes;
    bool at_spaces;  // every cut falls after white space
  } cases[] = {
      {"sentences", repeated(sentence, 40), 700, true},
      {"clauses of one long sentence", repeated(clause, 40) + "end.", 700, true},
      {"no cut inside numbers or addresses", repeated(numbers, 30), 700, true},
      {"words when no clause fits", repeated("word ", 400), 700, true},
      {"inside a word only when nothing else cuts", "a " + std::string(3000, 'w') + " b", 700, false},
      {"Japanese sentences end without a space", repeated("\u3042\u3044\u3046\u3048\u304a\u3002", 200), 700, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ByteMeasure measure{c.bytes};
    const auto pieces = core::split_for_synthesis(c.text, "en-us", measure.fits(), kLimit, 100);
    // Every text is far over its cap; for example, 40 sentences of 66 bytes come to 2,640 bytes,
    // so more than one piece must come back.
    ASSERT_GT(pieces.size(), 1u);
    std::string joined;
    for (std::size_t i = 0; i < pieces.size(); ++i) {
      EXPECT_LE(pieces[i].size(), c.bytes);
      EXPECT_TRUE(core::is_valid_utf8(pieces[i]));
      if (c.at_spaces && i + 1 < pieces.size()) {
        EXPECT_TRUE(ends_at_space(pieces[i])) << pieces[i];
      }
      joined += pieces[i];
    }
    // The pieces joined give back the input, so the split drops, adds or reorders nothing.
    EXPECT_EQ(joined, c.text);
  }
  // The runs are the longest: one more sentence would not have fitted.
  ByteMeasure measure{700};
  const auto pieces = core::split_for_synthesis(repeated(sentence, 40), "en-us", measure.fits(), kLimit, 100);
  // A full piece plus one more 66-byte sentence must pass 700 bytes. Ten sentences (660 bytes)
  // pass, since 726 > 700, but nine (594 bytes) would not, since 660 <= 700. The last piece may be
  // short.
  for (std::size_t i = 0; i + 1 < pieces.size(); ++i) EXPECT_GT(pieces[i].size() + sentence.size(), 700u);
}

TEST(KokoroProbeSplit, WholeWhenItFitsAndTheBoundWhenTheMeasureFails) {
  const std::string text = repeated("The river ran slowly past the old mill, and the boats drifted by. ", 40);
  ByteMeasure whole{100000};
  // With a cap of 100000, the 2,640-byte text fits at once: it is measured in a single call and
  // returned as one piece.
  EXPECT_EQ(core::split_for_synthesis(text, "en-us", whole.fits(), kLimit, 100), std::vector<std::string>{text});
  EXPECT_EQ(whole.calls, 1u);

  // A short text the per-character bound admits is never measured.
  ByteMeasure unused{0};
  EXPECT_EQ(core::split_for_synthesis("Hello there.", "en-us", unused.fits(), kLimit, 100),
            std::vector<std::string>{"Hello there."});
  EXPECT_EQ(unused.calls, 0u);

  std::size_t calls = 0;
  const core::KokoroFits broken = [&](std::string_view text) -> std::expected<bool, std::string> {
    // The first three calls answer by size under 300 bytes; from the fourth call on, the measure
    // fails. The whole result must then equal that of the overload that takes no measure at all.
    if (++calls > 3) return std::unexpected("the probe stopped");
    return text.size() < 300;
  };
  EXPECT_EQ(core::split_for_synthesis(text, "en-us", broken, kLimit, 100),
            core::split_for_synthesis(text, "en-us", 100));
}

// No re-measuring of the whole rest after each cut: twice the text costs about twice the work.
TEST(KokoroProbeSplit, MeasuringGrowsLinearlyWithTheText) {
  // Ten kana and an ideographic full stop, six times over: 66 characters or 198 bytes, so 90
  // copies come to 17,820 bytes.
  const std::string kana = repeated("\u3042\u3044\u3046\u3048\u304a\u304b\u304d\u304f\u3051\u3053\u3002", 6);
  std::size_t measured[2] = {};
  for (int doubled = 0; doubled < 2; ++doubled) {
    const std::string text = repeated(kana, 90 << doubled);  // 6,000 then 12,000 characters
    ByteMeasure measure{900};
    const auto pieces = core::split_for_synthesis(text, "ja", measure.fits(), kLimit, 100);
    ASSERT_GT(pieces.size(), 10u);
    measured[doubled] = measure.measured;
    // The bytes measured stay under twenty times the text's bytes, e.g. under 356,400 for the
    // 17,820-byte text.
    EXPECT_LT(measure.measured, 20 * text.size());
  }
  // Doubling the text may multiply the bytes measured by at most 2.3, a little room above exact
  // doubling.
  EXPECT_LT(static_cast<double>(measured[1]) / static_cast<double>(measured[0]), 2.3);
}

}  // namespace
