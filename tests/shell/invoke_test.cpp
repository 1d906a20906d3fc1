/*
 * Tests the helpers that commands use on a call: the error texts, the argument readers string_arg,
 * number_arg and channel_arg on calls built by testing::make_call, per-type managed state on an
 * App, and the App's blocking pool of worker threads. Most tests build an App on the root folder.
 * The pool tests depend on destroying the App waiting for the work it was handed, so their checks
 * come after the App is gone.
 */
#include "shell/invoke.h"

#include <atomic>
#include <stdexcept>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "shell/testing.h"

namespace {

using nlohmann::json;

TEST(ArgumentTexts, MatchTheShellsWording) {
  EXPECT_EQ(shell::invalid_args("speed", "save_preferences", "boom"),
            "invalid args `speed` for command `save_preferences`: boom");
  EXPECT_EQ(shell::missing_key("export_wav", "path"), "command export_wav missing required key path");
}

// For each args object, the expected text is the reader's value on success and its error text
// otherwise. Integers and floats both pass number_arg, while strings, null, booleans, arrays and
// objects are refused with the JSON type named in the message.
TEST(ArgumentReaders, ReportMissingAndMistypedValues) {
  struct Case {
    json args;
    std::string string_result;  // of string_arg("key")
    std::string number_result;  // of number_arg("key")
  };
  const std::string missing = "invalid args `key` for command `cmd`: command cmd missing required key key";
  const std::string prefix = "invalid args `key` for command `cmd`: invalid type: ";
  const Case cases[] = {
      {json::object(), missing, missing},
      {{{"key", "fast"}}, "fast", prefix + "string \"fast\", expected f32"},
      // Control characters are shown as the JSON reader's own messages show them.
      {{{"key", "a\x01\nb"}}, "a\x01\nb", prefix + "string \"a\\u{1}\\nb\", expected f32"},
      {{{"key", 1.5}}, prefix + "floating point `1.5`, expected a string", "1.5"},
      {{{"key", 3}}, prefix + "integer `3`, expected a string", "3"},
      {{{"key", -3}}, prefix + "integer `-3`, expected a string", "-3"},
      {{{"key", nullptr}}, prefix + "null, expected a string", prefix + "null, expected f32"},
      {{{"key", true}}, prefix + "boolean `true`, expected a string", prefix + "boolean `true`, expected f32"},
      {{{"key", json::array()}}, prefix + "sequence, expected a string", prefix + "sequence, expected f32"},
      {{{"key", json::object()}}, prefix + "map, expected a string", prefix + "map, expected f32"},
  };
  // One App serves every case; only the call is rebuilt, so the cases cannot affect each other
  // through the call.
  auto app = std::make_shared<shell::App>(std::filesystem::path("/"));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args.dump());
    auto call = shell::testing::make_call(app, "cmd", c.args);
    const auto text = shell::string_arg(call.invoke, "key");
    EXPECT_EQ(text ? *text : text.error(), c.string_result);
    const auto number = shell::number_arg(call.invoke, "key");
    // The number is printed with fmt's shortest form, so an integer 3 prints as "3" and 1.5 as
    // "1.5", matching the expected texts.
    EXPECT_EQ(number ? fmt::format("{}", *number) : number.error(), c.number_result);
  }
}

// The number after "__CHANNEL__:" picks the channel: 42 here. What is sent through the opened
// channel lands on the call record's channel 42 in order.
TEST(ChannelArgument, OpensTheChannelOfAValidReference) {
  auto app = std::make_shared<shell::App>(std::filesystem::path("/"));
  auto call = shell::testing::make_call(app, "install_model", {{"onProgress", "__CHANNEL__:42"}});
  auto channel = shell::channel_arg(call.invoke, "onProgress");
  ASSERT_TRUE(channel) << channel.error();
  (*channel)->send("{\"a\":1}");
  EXPECT_EQ(call.record->channel(42)->messages(), std::vector<std::string>{"{\"a\":1}"});
}

// Refused: a missing key, a non-string, an empty id, an id with trailing non-digits, a string
// without the prefix, and an id too long to fit its integer type (23 digits). Each one gets the
// format message except the first two, which get the usual reader texts.
TEST(ChannelArgument, RejectsWhatIsNoChannelReference) {
  const std::string lead = "invalid args `onProgress` for command `install_model`: ";
  const std::pair<json, std::string> cases[] = {
      {json::object(), lead + "command install_model missing required key onProgress"},
      {{{"onProgress", 5}}, lead + "invalid type: integer `5`, expected a string"},
      {{{"onProgress", "__CHANNEL__:"}},
       lead + "invalid channel value `__CHANNEL__:`, expected a string in the `__CHANNEL__:ID` format"},
      {{{"onProgress", "__CHANNEL__:1x"}},
       lead + "invalid channel value `__CHANNEL__:1x`, expected a string in the `__CHANNEL__:ID` format"},
      {{{"onProgress", "channel 1"}},
       lead + "invalid channel value `channel 1`, expected a string in the `__CHANNEL__:ID` format"},
      {{{"onProgress", "__CHANNEL__:99999999999999999999999"}},
       lead + "invalid channel value `__CHANNEL__:99999999999999999999999`, expected a string in the "
              "`__CHANNEL__:ID` format"},
  };
  auto app = std::make_shared<shell::App>(std::filesystem::path("/"));
  for (const auto& [args, expected] : cases) {
    SCOPED_TRACE(args.dump());
    auto call = shell::testing::make_call(app, "install_model", args);
    auto channel = shell::channel_arg(call.invoke, "onProgress");
    ASSERT_FALSE(channel);
    EXPECT_EQ(channel.error(), expected);
  }
}

TEST(ManagedState, KeepsOneValuePerTypeAndTheFirstRegistrationWins) {
  shell::App app(std::unexpected(std::string("no folder")));
  EXPECT_EQ(app.state<int>(), nullptr);
  // The second int is ignored, so the first registration stays; a std::string is a different type
  // and is stored beside it.
  app.manage(std::make_shared<int>(1));
  app.manage(std::make_shared<int>(2));
  app.manage(std::make_shared<std::string>("text"));
  ASSERT_NE(app.state<int>(), nullptr);
  EXPECT_EQ(*app.state<int>(), 1);
  EXPECT_EQ(*app.state<std::string>(), "text");
  // An App built from an error keeps that error and hands it back from resource_dir.
  EXPECT_EQ(app.resource_dir().error(), "no folder");
}

TEST(BlockingPool, RunsBodiesConcurrentlyOffTheCallingThread) {
  // Two bodies that each wait for the other can only finish when the pool runs them at once.
  auto app = std::make_shared<shell::App>(std::filesystem::path("/"));
  std::atomic<int> arrived{0};
  std::atomic<int> finished{0};
  const auto caller = std::this_thread::get_id();
  std::atomic<bool> on_caller{false};
  for (int i = 0; i < 2; ++i) {
    // Each body records whether it ever ran on the test's thread, then waits up to 10 s for the
    // other body. A pool that runs them one at a time leaves arrived at 1, so the bodies time out
    // and the test fails instead of hanging.
    app->spawn_blocking([&] {
      on_caller = on_caller || std::this_thread::get_id() == caller;
      ++arrived;
      const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(10);
      while (arrived < 2 && std::chrono::steady_clock::now() < limit) std::this_thread::yield();
      ++finished;
    });
  }
  app.reset();  // joins: every body handed over has run
  EXPECT_EQ(finished, 2);
  EXPECT_EQ(arrived, 2);
  EXPECT_FALSE(on_caller);
}

TEST(BlockingPool, HandsTheFailureTextToTheFailureHandler) {
  struct Case {
    std::function<void()> body;
    std::string expected;
  };
  // A std::exception hands its what() text to the failure handler; anything else thrown gets the
  // fixed text.
  const Case cases[] = {
      {[] { throw std::runtime_error("disk on fire"); }, "disk on fire"},
      {[] { throw 42; }, "task ended by a non-standard exception"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.expected);
    std::string seen;
    {
      shell::App app(std::filesystem::path("/"));
      app.spawn_blocking(c.body, [&](std::string failure) { seen = std::move(failure); });
    }
    EXPECT_EQ(seen, c.expected);
  }
}

TEST(BlockingPool, SurvivesTheLastOwnerReleasingTheAppOnAPoolThread) {
  auto app = std::make_shared<shell::App>(std::filesystem::path("/"));
  auto record = std::make_shared<shell::testing::Record>();
  // The body keeps its own copy of the shared App. After the reset below, that copy is the last
  // one, so the App is destroyed on one of its own pool threads.
  app->spawn_blocking([app, record]() mutable {
    shell::testing::RecordingResponder(record).resolve_json("null");
  });
  app.reset();  // the body's copy is now the last one
  ASSERT_TRUE(record->wait());
  // Gives the pool thread time to finish dropping the App while the process still runs, so a crash
  // or hang there shows up in this test.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
}

}  // namespace
