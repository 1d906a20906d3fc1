/*
 * Loads each file in KOKORO_CHINESE_RULE_FILES from the model folder as a rule transducer,
 * stopping at the first that fails, then applies the rules in that order.
 */
#include "core/kokoro_chinese.h"

#include <vector>

#include "core/kokoro_chinese_fst.h"

namespace core {

struct KokoroChineseRules {
  std::vector<fst_rules::RulePtr> rules;
};

std::expected<std::shared_ptr<const KokoroChineseRules>, std::string> load_kokoro_chinese_rules(
    const std::filesystem::path& model_dir) {
  auto loaded = std::make_shared<KokoroChineseRules>();
  for (const auto name : KOKORO_CHINESE_RULE_FILES) {
    auto rule = fst_rules::read_rule((model_dir / name).string());
    if (!rule) return std::unexpected(std::string(name) + " is not a rule transducer");
    loaded->rules.push_back(std::move(rule));
  }
  return loaded;
}

std::string apply_kokoro_chinese_rules(const KokoroChineseRules& rules, std::string_view text) {
  std::string out(text);
  for (const auto& rule : rules.rules) {
    // A rule that yields no rewrite leaves the text unchanged, and the next rule still runs.
    if (auto rewritten = fst_rules::rewrite(*rule, out)) out = std::move(*rewritten);
  }
  return out;
}

}  // namespace core
