// The model folder's Chinese text rules: dates, phone numbers and numbers written out in Chinese
// words. Handed to the library they would rewrite the digits of every voice ("3 cats" read "san
// cats" by an English voice), so the engine applies them itself, to Chinese voices' text only.
#pragma once

#include <array>
#include <expected>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

namespace core {

// The rule files in the order they are applied, each to the output of the one before.
inline constexpr std::array<std::string_view, 3> KOKORO_CHINESE_RULE_FILES = {
    "date-zh.fst", "phone-zh.fst", "number-zh.fst"};

struct KokoroChineseRules;

// Reads the rules of a model folder, opening the OpenFst module on the first call of the process.
// The failure is a finished message: "Could not load the Kokoro ONNX model." for a rule file that
// cannot be read, as when the library read them.
std::expected<std::shared_ptr<const KokoroChineseRules>, std::string> load_kokoro_chinese_rules(
    const std::filesystem::path& model_dir);

// The text rewritten by every rule in turn, each taking its best (lowest-cost) rewriting, as the
// library does. A rule that has no rewriting for the text leaves it as it is, where the library
// would drop the whole text.
std::string apply_kokoro_chinese_rules(const KokoroChineseRules& rules, std::string_view text);

}  // namespace core
