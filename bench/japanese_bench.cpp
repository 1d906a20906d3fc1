// The Japanese reading against the length of the text: 24,000 characters of natural Japanese
// (kanji, kana, numbers with counters, punctuation, dialogue in 「」) against four times 6,000.
// A reading linear in the text's length gives a ratio of about 1.
// Usage: japanese_bench
#include <cstdio>
#include <cstdlib>
#include <string>

#include "bench/bench_util.h"
#include "core/kokoro/japanese.h"
#include "core/text.h"

namespace {

constexpr const char* kParagraphs[] = {
    "昔々、ある山の奥に小さな村がありました。村には3人の兄弟が住んでいて、毎朝早く起きては畑を耕し、"
    "夕方になると川で魚を釣っていました。",
    "「今日はいい天気だね。」と長男が言いました。「うん、でも午後から雨が降るかもしれないよ。」と次男が"
    "答えました。末っ子は黙って空を見上げていました。",
    "2024年3月15日、東京の会議室で新しい計画が発表されました。参加者は約120人で、説明は2時間ほど"
    "続きました。質問も多く、担当者は丁寧に答えていました。",
    "駅前の喫茶店で、彼女はコーヒーを飲みながら本を読んでいた。窓の外では、子供たちが楽しそうに走り回って"
    "いる。「また明日ね！」という声が聞こえた。",
};

std::string japanese_text(std::size_t characters) {
  std::string text;
  std::size_t count = 0;
  for (std::size_t i = 0; count < characters; ++i) {
    const std::string_view paragraph = kParagraphs[i % std::size(kParagraphs)];
    for (std::size_t at = 0; at < paragraph.size() && count < characters; ++count) {
      const std::size_t start = at;
      core::next_code_point(paragraph, at);
      text.append(paragraph.substr(start, at - start));
    }
  }
  return text;
}

void read(const core::JapaneseReader& reader, const std::string& text) {
  const auto kana = core::japanese_kana_text(reader, text);
  if (!kana) {
    std::fprintf(stderr, "%s\n", kana.error().c_str());
    std::exit(1);
  }
}

}  // namespace

int main() {
  const auto reader = core::japanese_reader();
  if (!reader) {
    std::fprintf(stderr, "%s\n", reader.error().c_str());
    return 1;
  }
  const std::string small = japanese_text(6000), large = japanese_text(24000);
  read(**reader, small);  // the dictionary's pages, faulted in once
  bench::report("japanese_kana_6000_chars_ms", 1e3 * bench::best_seconds(5, [&] { read(**reader, small); }), "ms");
  bench::report("japanese_kana_24000_chars_ms", 1e3 * bench::best_seconds(5, [&] { read(**reader, large); }), "ms");
  bench::report_row("japanese_kana_24000_vs_4x6000_chars",
                    bench::alternating_ratios(
                        11, [&] { read(**reader, large); },
                        [&] {
                          for (int i = 0; i < 4; ++i) read(**reader, small);
                        }),
                    "<=1.1");
  return 0;
}
