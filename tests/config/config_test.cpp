/*
 * Checks the configuration built from the embedded asset record. It covers the policy text, the
 * product identity, the dev server address, the bundle icons, the single window and its flags, the
 * package metadata and the window grants. generated_context returns an expected-style result, so
 * each test asserts success first and streams the error text if it fails. The grants test feeds
 * shell::check_service a table of service, window label and locality, and then checks the wording
 * of one refusal.
 */
#include "config/context.h"

#include <gtest/gtest.h>

namespace {

TEST(PolicyText, HasTheFourDirectivesInOrderWithTheIpcOrigins) {
  EXPECT_EQ(config::policy_text(),
            "default-src 'self' ipc: http://ipc.localhost; img-src 'self' data: blob:; "
            "media-src 'self' blob: data:; style-src 'self' 'unsafe-inline'");
}

TEST(GeneratedContext, CarriesTheIdentityTheWindowAndTheSettings) {
  // The streamed error() is only evaluated when the assertion fails, so a failed build reports its
  // own message instead of crashing on the dereference below.
  auto context = config::generated_context(config::embedded_asset_record());
  ASSERT_TRUE(context) << context.error();
  const auto& c = context->config;
  EXPECT_EQ(c.product_name, "Vossel");
  EXPECT_EQ(c.main_binary_name, "Vossel");
  EXPECT_EQ(c.identifier, "com.vossel.windows");
  // The config itself carries no version; only the package section below holds one, split into
  // numeric parts.
  EXPECT_FALSE(c.version.has_value());
  EXPECT_EQ(c.security.csp, config::policy_text());
  EXPECT_FALSE(c.security.dev_csp.has_value());
  // The dev URL is compared as parsed parts (scheme, host, port 1420, path "/") rather than as one
  // string.
  EXPECT_EQ(c.build.dev_url.scheme, "http");
  EXPECT_EQ(c.build.dev_url.host, "localhost");
  EXPECT_EQ(c.build.dev_url.port, 1420);
  EXPECT_EQ(c.build.dev_url.path, "/");
  EXPECT_EQ(c.build.frontend_dist, "../dist");
  EXPECT_EQ(c.bundle.icon, (std::vector<std::string>{"icons/32x32.png", "icons/128x128.png", "icons/128x128@2x.png"}));
  EXPECT_TRUE(c.plugins.empty());

  // ASSERT rather than EXPECT, because front() on an empty vector would be undefined.
  ASSERT_EQ(c.windows.size(), 1u);
  const auto& w = c.windows.front();
  EXPECT_EQ(w.label, "main");
  EXPECT_EQ(w.url, "index.html");
  EXPECT_EQ(w.title, "Vossel");
  EXPECT_EQ(w.width, 1080);
  EXPECT_EQ(w.height, 760);
  EXPECT_EQ(w.min_width, 760);
  EXPECT_EQ(w.min_height, 560);
  // The flags expected to be on are checked in one conjunction, so a failure prints the whole
  // expression rather than naming the one flag that differs.
  EXPECT_TRUE(w.create && w.resizable && w.maximizable && w.minimizable && w.closable && w.decorations &&
              w.visible && w.focus && w.drag_drop_enabled);
  EXPECT_FALSE(w.center || w.fullscreen || w.maximized || w.transparent || w.always_on_top || w.skip_taskbar ||
               w.content_protected || w.incognito || w.zoom_hotkeys_enabled || w.use_https_scheme);
  EXPECT_FALSE(w.theme.has_value());

  // The package version 0.1.0 is checked part by part; empty pre-release and build metadata
  // strings mean none was given.
  const auto& p = context->package;
  EXPECT_EQ(p.name, "Vossel");
  EXPECT_EQ(p.version.major, 0u);
  EXPECT_EQ(p.version.minor, 1u);
  EXPECT_EQ(p.version.patch, 0u);
  EXPECT_EQ(p.version.pre_release, "");
  EXPECT_EQ(p.version.build_metadata, "");
  EXPECT_EQ(p.authors, "");
  EXPECT_EQ(p.description, "Vossel for Windows");
  EXPECT_EQ(p.package_name, "vossel-windows");

  ASSERT_TRUE(context->default_window_icon.has_value());
  // Three PNG images, the same count as the three bundle icon paths checked above.
  EXPECT_EQ(context->default_window_icon->png_images.size(), 3u);
  ASSERT_NE(context->assets, nullptr);
}

TEST(GeneratedContext, HasNoDefaultIconWhenTheBundleHoldsNone) {
  // With an empty second argument the call still succeeds but builds no default window icon.
  auto context = config::generated_context(config::embedded_asset_record(), {});
  ASSERT_TRUE(context) << context.error();
  EXPECT_FALSE(context->default_window_icon.has_value());
}

TEST(Versions, ParseAsSemanticVersions) {
  struct Case {
    const char* text;
    bool valid;
    std::uint64_t major, minor, patch;
    const char* pre;
    const char* build;
  };
  const Case cases[] = {
      {"0.1.0", true, 0, 1, 0, "", ""},
      {"12.30.4-rc.1+build.5", true, 12, 30, 4, "rc.1", "build.5"},
      {"1.2", false, 0, 0, 0, "", ""},
      {"1.2.3.4", false, 0, 0, 0, "", ""},
      {"01.2.3", false, 0, 0, 0, "", ""},
      {"1.2.x", false, 0, 0, 0, "", ""},
      {"1.2.3-", false, 0, 0, 0, "", ""},
      {"", false, 0, 0, 0, "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const auto version = config::parse_version(c.text);
    ASSERT_EQ(version.has_value(), c.valid);
    if (!c.valid) continue;
    EXPECT_EQ(version->major, c.major);
    EXPECT_EQ(version->minor, c.minor);
    EXPECT_EQ(version->patch, c.patch);
    EXPECT_EQ(version->pre_release, c.pre);
    EXPECT_EQ(version->build_metadata, c.build);
  }
}

TEST(WindowGrants, AllowExactlyTheQueriesAndTheFileDialogsToMain) {
  const auto context = config::generated_context(config::embedded_asset_record());
  ASSERT_TRUE(context) << context.error();
  const auto& authority = context->authority;
  // Nothing is denied outright and app commands are not checked, so only the allowed map decides
  // the cases below.
  EXPECT_TRUE(authority.denied.empty());
  EXPECT_FALSE(authority.app_command_check);

  struct Case {
    const char* service;
    const char* label;
    bool local;
    bool allowed;
  };
  // Six services are allowed on window "main" for local content. The same services on another
  // label are refused, including "main2", which shares the prefix. So are calls from remote
  // content and every other service.
  const Case cases[] = {
      {"dialog|open", "main", true, true},          {"dialog|save", "main", true, true},
      {"window|inner_size", "main", true, true},    {"window|is_maximized", "main", true, true},
      {"window|title", "main", true, true},         {"window|scale_factor", "main", true, true},
      {"dialog|message", "main", true, false},      {"dialog|ask", "main", true, false},
      {"dialog|confirm", "main", true, false},      {"window|close", "main", true, false},
      {"window|minimize", "main", true, false},     {"window|maximize", "main", true, false},
      {"window|set_title", "main", true, false},    {"window|set_size", "main", true, false},
      {"window|inner_size", "other", true, false},  {"dialog|open", "main2", true, false},
      {"dialog|open", "main", false, false},        {"window|title", "main", false, false},
      {"app_info", "main", true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.service << " " << c.label << (c.local ? " local" : " remote"));
    // The label fills both of the first two fields of the request; a value in the result means the
    // call is allowed, an error means refused.
    const auto decision = shell::check_service(authority, c.service, {c.label, c.label, c.local, ""});
    EXPECT_EQ(decision.has_value(), c.allowed);
  }
  const auto refused = shell::check_service(authority, "dialog|message", {"main", "main", true, ""});
  ASSERT_FALSE(refused);
  // The refusal writes the service with its "|" turned into "." and quotes the window label.
  EXPECT_EQ(refused.error(), "dialog.message not allowed on window \"main\"");

  // Every granted service carries one grant: local content, window "main", no webview.
  for (const auto& [service, grants] : authority.allowed) {
    SCOPED_TRACE(service);
    // Exactly one grant per service, so any second grant with a wider scope would fail here.
    ASSERT_EQ(grants.size(), 1u);
    EXPECT_TRUE(grants.front().local);
    EXPECT_EQ(grants.front().windows, std::vector<std::string>{"main"});
    EXPECT_TRUE(grants.front().webviews.empty());
    EXPECT_TRUE(grants.front().remote.empty());
  }
}

}  // namespace
