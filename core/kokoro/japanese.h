// Japanese text in kana for the Japanese voices. The library reads every run of ideographs with its
// Chinese lexicon, so kanji would be spoken in Mandarin; instead each word is replaced by its
// pronunciation from MeCab with the IPA dictionary (particles and long vowels as they are said:
// "東京は" becomes "トーキョーワ"), and everything else is handed on as it was.
#pragma once

#include <expected>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

namespace core {

// Where Debian's mecab-ipadic-utf8 puts the dictionary.
inline constexpr std::string_view JAPANESE_DICTIONARY_DIR = "/var/lib/mecab/dic/ipadic-utf8";

struct JapaneseReader;

// Opens the analyser on a dictionary folder; the failure is a finished message.
std::expected<std::shared_ptr<const JapaneseReader>, std::string> open_japanese_reader(
    const std::filesystem::path& dictionary_dir);

// The process's reader on the system dictionary, opened on the first call. A failure is not kept,
// so installing the dictionary helps without a restart.
std::expected<std::shared_ptr<const JapaneseReader>, std::string> japanese_reader();

// The text with every word the dictionary knows in katakana. A word it does not know keeps its
// characters, except that each ideograph in it is read alone or, when it has no reading of its
// own, left out: no ideograph reaches the library. A number is read with its counter: where the
// dictionary knows the two as one word the word's reading replaces both ("3月" becomes サンガツ,
// "3つ" ミッツ), else the counter's reading follows the digits ("3人" becomes "3ニン"). White
// space, digits, Latin letters and punctuation are otherwise kept as they are.
std::expected<std::string, std::string> japanese_kana_text(const JapaneseReader& reader,
                                                           std::string_view text);


}  // namespace core
