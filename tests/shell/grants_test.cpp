/*
 * Checks the shell's grant rules on four fronts: window label patterns, the catalogue that maps
 * permission names to sets of "plugin|command" services, resolve_grants turning window grant
 * records into an authority with allowed and denied tables, and check_service deciding a call
 * against that authority.
 */
#include "shell/grants.h"

#include <gtest/gtest.h>

namespace {

// Only '*' is a wildcard: it matches any run of characters, including none ("ma*n" ~ "man", "*" ~
// ""). '?' is an ordinary character, case matters, and the whole label must be matched.
TEST(LabelPatterns, MatchWithStarAsTheOnlyWildcard) {
  struct Case {
    const char* pattern;
    const char* label;
    bool matches;
  };
  const Case cases[] = {
      {"main", "main", true},  {"main", "main2", false}, {"main", "mai", false}, {"main", "Main", false},
      {"*", "anything", true}, {"*", "", true},          {"ma*n", "maaan", true}, {"ma*n", "man", true},
      {"ma*n", "mane", false}, {"*-pane", "left-pane", true}, {"a*b*c", "axxbyyc", true}, {"a*b*c", "axxcyyb", false},
      {"ma?n", "main", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.pattern << " ~ " << c.label);
    EXPECT_EQ(shell::label_matches(c.pattern, c.label), c.matches);
  }
}

TEST(Permissions, NameSetsOfTheCatalogue) {
  EXPECT_EQ(*shell::permission_services("dialog:allow-open"), std::vector<std::string>{"dialog|open"});
  EXPECT_EQ(*shell::permission_services("core:window:allow-close"), std::vector<std::string>{"window|close"});
  // core:default expands to the same set as core:window:default. That set holds inner_size but not
  // close, which needs its own allow-close grant.
  const auto defaults = *shell::permission_services("core:default");
  EXPECT_EQ(defaults, *shell::permission_services("core:window:default"));
  EXPECT_EQ(std::count(defaults.begin(), defaults.end(), "window|close"), 0);
  EXPECT_EQ(std::count(defaults.begin(), defaults.end(), "window|inner_size"), 1);
  const auto dialogs = *shell::permission_services("dialog:default");
  EXPECT_EQ(dialogs.size(), 5u);
  // The catalogue accepts no partial or mixed name. A wrong plugin prefix, a missing "core:" and
  // the empty string all fail with the same "Permission X not found" text.
  for (const char* unknown : {"dialog:allow-everything", "core:dialog:default", "window:allow-close", ""}) {
    SCOPED_TRACE(unknown);
    const auto services = shell::permission_services(unknown);
    ASSERT_FALSE(services);
    EXPECT_EQ(services.error(), std::string("Permission ") + unknown + " not found");
  }
}

TEST(ResolveGrants, AppendsOneGrantPerRecordAndMergesIdenticalOnes) {
  // Through dialog:allow-open and again through dialog:default, main grants dialog|open twice. The
  // other record grants it once under the pattern "side-*", which later matches the label
  // "side-left".
  const shell::WindowGrants main{{"main"}, {}, true, {}, {"dialog:allow-open", "dialog:default"}};
  const shell::WindowGrants other{{"side-*"}, {}, true, {}, {"dialog:allow-open"}};
  const auto authority = shell::resolve_grants({main, other});
  ASSERT_TRUE(authority);
  EXPECT_EQ(authority->allowed.at("dialog|open").size(), 2u);  // main's twice-granted one counts once
  EXPECT_EQ(authority->allowed.at("dialog|save").size(), 1u);
  EXPECT_TRUE(shell::check_service(*authority, "dialog|open", {"side-left", "", true, ""}));
  EXPECT_FALSE(shell::check_service(*authority, "dialog|save", {"side-left", "", true, ""}));
  // One unknown permission name anywhere fails the whole resolution with the catalogue's error,
  // not just that record.
  EXPECT_EQ(shell::resolve_grants({{{"main"}, {}, true, {}, {"nope"}}}).error(), "Permission nope not found");
}

TEST(CheckService, RefusesWhatTheDeniedTableHoldsEvenWhenAllowed) {
  auto authority = *shell::resolve_grants({{{"main"}, {}, true, {}, {"dialog:allow-open"}}});
  // Adds a denial for the label main by hand after resolution. The denied table wins over the
  // allowed grant, and the refusal names the service with a dot ("dialog.open") rather than the
  // pipe.
  authority.denied["dialog|open"].push_back({true, {}, {"main"}, {}});
  const auto decision = shell::check_service(authority, "dialog|open", {"main", "main", true, ""});
  ASSERT_FALSE(decision);
  EXPECT_EQ(decision.error(), "dialog.open not allowed on window \"main\"");
}

}  // namespace
