// The OpenFst side of the Chinese text rules. Debian 12's OpenFst headers (1.7.9) build only as
// C++17, so they are used in one file compiled as such, behind this C++17 interface.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace core::fst_rules {

struct Rule;
struct RuleDeleter {
  void operator()(const Rule* rule) const;
};
using RulePtr = std::unique_ptr<const Rule, RuleDeleter>;

// A rule transducer read from a file (vector or const form), or null when it cannot be read.
RulePtr read_rule(const std::string& path);

// The output of the text's lowest-cost path through the rule, or none when the rule has no path
// for the text.
std::optional<std::string> rewrite(const Rule& rule, std::string_view text);

}  // namespace core::fst_rules
