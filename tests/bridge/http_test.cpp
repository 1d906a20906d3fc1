// The loopback HTTP client against real servers: the Python test server under uvicorn, and raw
// sockets for replies no real server sends.
#include "bridge/http.h"

#include <chrono>
#include <optional>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "tests/bridge/loopback.h"
#include "tests/support/temp_env.h"

namespace {

using Clock = std::chrono::steady_clock;
using nlohmann::json;
using test_support::CannedServer;
using test_support::TestServer;

// One uvicorn server for the whole suite: it starts in seconds on a loaded machine.
class Http : public ::testing::Test {
 protected:
  // The server is built once before the first test and deleted after the last, so every test using
  // server() shares one process; a test that needs a server to die starts its own TestServer
  // instead.
  static void SetUpTestSuite() { server_ = new TestServer(); }
  static void TearDownTestSuite() {
    delete server_;
    server_ = nullptr;
  }
  // Dereferences without a check, so it is only valid between SetUpTestSuite and
  // TearDownTestSuite.
  static TestServer& server() { return *server_; }

  // The error text of a post that the server rejects with `status` and `body`.
  static std::string rejection(int status, const std::string& body, int repeat = 1) {
    // The /generate body tells the test server which status to answer with and which body to send,
    // repeated `repeat` times; 30 is the read limit in seconds passed through to post_bridge_json.
    auto reply = bridge::post_bridge_json(server().url("/generate"),
                                          {{"status", status}, {"body", body}, {"repeat", repeat}}, 30);
    // An accepted post fails this expectation, and the marker string then also fails the caller's
    // comparison with a readable value instead of calling error() on a success.
    EXPECT_FALSE(reply.has_value());
    return reply ? std::string("(accepted)") : reply.error();
  }

  // The test server plays the `steps` back over the reply body (send, send_hex, sleep, wait_file
  // and die in the tests below); `read_limit` is the longest silence the client accepts, in
  // seconds.
  static std::expected<bridge::BridgeReply, std::string> stream(const json& steps, std::uint64_t read_limit = 30) {
    return bridge::post_bridge_json(server().url("/install"), {{"steps", steps}}, read_limit);
  }

 private:
  static inline TestServer* server_ = nullptr;
};

// Builds the raw bytes a CannedServer writes; the default rest ends the headers with an empty
// body, and callers pass their own headers and blank line for any other shape.
std::string http_reply(const std::string& status_line, const std::string& rest = "Content-Length: 0\r\n\r\n") {
  return "HTTP/1.1 " + status_line + "\r\n" + rest;
}

TEST_F(Http, HealthIsAStatusBelow400WithinTheLimit) {
  EXPECT_TRUE(bridge::bridge_is_healthy(server().port())) << "uvicorn's /health";
  // The cases show that only the final status decides: an interim 100 is passed over, and a 200
  // counts even though its promised body never arrives.
  const struct {
    const char* what;
    std::string reply;
    bool healthy;
  } cases[] = {
      {"200, empty body", http_reply("200 OK"), true},
      {"204", http_reply("204 No Content", "\r\n"), true},
      {"301", http_reply("301 Moved Permanently", "Location: /elsewhere\r\nContent-Length: 0\r\n\r\n"), true},
      {"100 first, then 200", http_reply("100 Continue", "\r\n") + http_reply("200 OK"), true},
      {"200 with a body that never comes", http_reply("200 OK", "Content-Length: 100000\r\n\r\nab"), true},
      {"404", http_reply("404 Not Found"), false},
      {"500", http_reply("500 Internal Server Error"), false},
      {"not HTTP", "hello\r\n\r\n", false},
      {"closed without a word", "", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    CannedServer canned(c.reply);
    EXPECT_EQ(bridge::bridge_is_healthy(canned.port()), c.healthy);
  }
  // free_port closes its socket before returning, so nothing listens there and the connection is
  // refused.
  EXPECT_FALSE(bridge::bridge_is_healthy(test_support::free_port())) << "nobody listening";
}

TEST_F(Http, HealthGivesUpOnASilentServerAtItsLimit) {
  // With hold the connection is accepted but never answered, so only the client's own 400 ms limit
  // can end the check.
  CannedServer silent("", /*hold=*/true);
  const auto started = Clock::now();
  EXPECT_FALSE(bridge::bridge_is_healthy(silent.port(), std::chrono::milliseconds(400)));
  const auto took = Clock::now() - started;
  // libcurl measures its limit on its own clock, which may run a little behind ours.
  EXPECT_GE(took, std::chrono::milliseconds(390));
  // The upper bound is loose on purpose, to absorb scheduling delays on a loaded machine while
  // still catching a check that ignores its limit.
  EXPECT_LT(took, std::chrono::seconds(3));
}

TEST_F(Http, PostsCompactJsonWithItsContentType) {
  // Keys are given out of order, with non-ASCII text, escaped quotes, a float, an array and a
  // null, so the echo shows sorted keys, no spaces and UTF-8 sent unescaped.
  const json body = {{"text", "Grüße \"x\""}, {"speed", 1.5}, {"b", {1, 2}}, {"a", nullptr}};
  auto reply = bridge::post_bridge_json(server().url("/echo"), body, 30);
  ASSERT_TRUE(reply.has_value()) << reply.error();
  EXPECT_EQ(reply->status(), 200);
  const auto text = reply->read_to_end(1 << 20);
  ASSERT_TRUE(text.has_value()) << text->size();
  const json echoed = json::parse(*text);
  EXPECT_EQ(echoed["body"], R"({"a":null,"b":[1,2],"speed":1.5,"text":"Grüße \"x\""})");
  EXPECT_EQ(echoed["headers"]["content-type"], "application/json");
  // No Expect header means the body goes out with the request instead of waiting for a 100 reply
  // first.
  EXPECT_FALSE(echoed["headers"].contains("expect"));
}

TEST_F(Http, RejectionsGiveTheirDetail) {
  const std::string thousand(1000, 'x');
  const struct {
    const char* what;
    int status;
    std::string body;
    std::string detail;
  } cases[] = {
      {"detail string", 404, R"({"detail":"Model not found"})", "Model not found"},
      {"detail object, keys sorted", 422, R"({"detail":{"b":1,"a":[true,null]}})", R"({"a":[true,null],"b":1})"},
      {"detail null", 400, R"({"detail":null})", "null"},
      {"detail number", 400, R"({"detail":12.5})", "12.5"},
      {"white space outside, spaces inside kept", 500, " \r\n{\"detail\": \"  spaced  \"}\n ", "  spaced  "},
      {"object without detail", 500, R"({"error":"x"})", R"({"error":"x"})"},
      {"JSON string", 500, R"("detail")", R"("detail")"},
      {"JSON list", 500, R"([{"detail":"x"}])", R"([{"detail":"x"}])"},
      {"object then more text", 500, R"({"detail":"x"} and more)", R"({"detail":"x"} and more)"},
      {"plain text", 503, "Service Unavailable!!", "Service Unavailable!!"},
      {"1000 characters: the first 400", 500, thousand, thousand.substr(0, 400)},
      {"empty body", 500, "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(rejection(c.status, c.body), c.detail);
  }
}

TEST_F(Http, ErrorDetailCountsCharactersAndReplacesBadBytes) {
  std::string accents;
  // 500 two-byte characters: the cut keeps 400 characters, which is 800 bytes, so the limit counts
  // characters, not bytes.
  for (int i = 0; i < 500; ++i) accents += "é";
  std::string first_400;
  for (int i = 0; i < 400; ++i) first_400 += "é";
  EXPECT_EQ(bridge::bridge_error_detail(accents), first_400);
  EXPECT_EQ(first_400.size(), 800u);
  EXPECT_EQ(bridge::bridge_error_detail("🙂 ok"), "🙂 ok");
  // The test server sends text, so bad bytes come through a raw socket.
  CannedServer canned(http_reply("500 Internal Server Error", "Content-Length: 5\r\n\r\nab\xFF\xFE" "c"));
  const auto reply = bridge::post_bridge_json(canned.url("/generate"), json::object(), 30);
  ASSERT_FALSE(reply.has_value());
  EXPECT_EQ(reply.error(), "ab\xEF\xBF\xBD\xEF\xBF\xBD" "c");
}

TEST_F(Http, AnErrorBodyOver10MiBCountsAsEmpty) {
  // 10 MiB of "a" is the largest body still read, and its detail is cut to 400 characters; one
  // byte more and the error text is empty rather than a partial read.
  EXPECT_EQ(rejection(500, "a", 10 * 1024 * 1024), std::string(400, 'a')) << "exactly 10 MiB is read";
  EXPECT_EQ(rejection(500, "a", 10 * 1024 * 1024 + 1), "") << "one byte more is not";
}

TEST_F(Http, NoReplyGivesTheClientsDescription) {
  // The free port has no listener, so the error is libcurl's own description of a refused
  // connection.
  const auto refused = bridge::post_bridge_json("http://127.0.0.1:" + std::to_string(test_support::free_port()) + "/generate",
                                                json::object(), 30);
  ASSERT_FALSE(refused.has_value());
  EXPECT_NE(refused.error().find("Couldn't connect to server"), std::string::npos) << refused.error();

  // A server that answers with a non-HTTP line; only the presence of some description is checked,
  // since its wording comes from libcurl.
  CannedServer not_http("SSH-2.0-OpenSSH_9.2\r\n");
  const auto garbage = bridge::post_bridge_json(not_http.url("/generate"), json::object(), 30);
  ASSERT_FALSE(garbage.has_value());
  EXPECT_FALSE(garbage.error().empty());

  // An empty reply means the connection closes right after the request is read.
  CannedServer closing("");
  const auto closed = bridge::post_bridge_json(closing.url("/generate"), json::object(), 30);
  ASSERT_FALSE(closed.has_value());
  EXPECT_FALSE(closed.error().empty());
}

TEST_F(Http, TheReadLimitBoundsEachSilenceNotTheWhole) {
  // Before the status line: a server that never answers.
  CannedServer silent("", /*hold=*/true);
  auto started = Clock::now();
  const auto waited = bridge::post_bridge_json(silent.url("/generate"), json::object(), 1);
  ASSERT_FALSE(waited.has_value());
  EXPECT_EQ(waited.error(), "Operation timed out: nothing was received for 1 seconds");
  // At least one second shows the client waited its full limit before giving up.
  EXPECT_GE(Clock::now() - started, std::chrono::seconds(1));

  // Inside the body: lines 0.6 s apart for over 2 s pass under a 1 s limit...
  json steps = json::array();
  for (int i = 0; i < 4; ++i) {
    steps.push_back({{"send", std::to_string(i) + "\n"}});
    steps.push_back({{"sleep", 0.6}});
  }
  steps.push_back({{"send", "end\n"}});
  auto steady = stream(steps, 1);
  ASSERT_TRUE(steady.has_value()) << steady.error();
  std::string seen;
  while (true) {
    auto line = steady->read_line(1024);
    ASSERT_TRUE(line.has_value()) << line.error().text;
    // read_line gives nullopt at the end of the stream, so the loop stops there rather than on an
    // error.
    if (!*line) break;
    seen += **line + ",";
  }
  EXPECT_EQ(seen, "0,1,2,3,end,");

  // ...but one silence of 2.5 s does not, and it is reported as a time-out.
  auto stalled = stream({{{"send", "first\n"}}, {{"sleep", 2.5}}, {{"send", "late\n"}}}, 1);
  ASSERT_TRUE(stalled.has_value()) << stalled.error();
  EXPECT_EQ(stalled->read_line(1024).value(), "first");
  started = Clock::now();
  const auto late = stalled->read_line(1024);
  ASSERT_FALSE(late.has_value());
  EXPECT_TRUE(late.error().timed_out);
  EXPECT_EQ(late.error().text, "Operation timed out: nothing was received for 1 seconds");
  // Staying under 2.4 s shows the read gave up after about 1 s instead of waiting out the 2.5 s
  // pause.
  EXPECT_LT(Clock::now() - started, std::chrono::milliseconds(2400));
}

TEST_F(Http, LinesArriveAsTheServerSendsThem) {
  test_support::TempDir dir;
  // The server waits for this file before sending the rest, so the first line must reach the
  // client while the reply is still incomplete.
  const auto go = dir.path() / "go";
  // The rest is sent only after the first line has been read here.
  auto reply = stream({{{"send", "first\n"}},
                       {{"wait_file", go.string()}},
                       {{"send", "crlf\r\n\n  spaced  \r\n"}},
                       {{"send", "inner\rcr\nsplit "}},
                       {{"send", "across chunks\nlast without line feed\r"}}});
  ASSERT_TRUE(reply.has_value()) << reply.error();
  EXPECT_EQ(reply->read_line(1024).value(), "first");
  test_support::write_file(go, "");
  // "\r\n" ends a line like "\n", while a lone "\r" inside a line is kept. A line split across two
  // sends is joined, and a last line without "\n" still comes back with its "\r". nullopt marks
  // the end.
  const std::optional<std::string> expected[] = {"crlf", "", "  spaced  ", "inner\rcr", "split across chunks",
                                                 "last without line feed\r", std::nullopt};
  for (const auto& want : expected) {
    const auto line = reply->read_line(1024);
    ASSERT_TRUE(line.has_value()) << line.error().text;
    EXPECT_EQ(*line, want);
  }
}

TEST_F(Http, ALineReadFailsOnBadBytesALongLineOrABrokenStream) {
  // The second line goes out from hex because the test server sends text otherwise; its bytes are
  // not valid UTF-8, so that read fails while the earlier line was already delivered.
  auto bad = stream({{{"send", "good\n"}}, {{"send_hex", "6f6bff0a"}}});
  ASSERT_TRUE(bad.has_value());
  EXPECT_EQ(bad->read_line(1024).value(), "good");
  const auto bad_line = bad->read_line(1024);
  ASSERT_FALSE(bad_line.has_value());
  EXPECT_EQ(bad_line.error().text, "stream did not contain valid UTF-8");

  // 5000 bytes before the newline exceed the 4096 passed to read_line, and the message quotes that
  // limit.
  auto long_line = stream({{{"send", std::string(5000, 'x') + "\n"}}});
  ASSERT_TRUE(long_line.has_value());
  const auto too_long = long_line->read_line(4096);
  ASSERT_FALSE(too_long.has_value());
  EXPECT_EQ(too_long.error().text, "a line of the reply is longer than 4096 bytes");

  // The server dies mid-stream: the lines sent before still come, then the break.
  TestServer doomed;
  auto dying = bridge::post_bridge_json(doomed.url("/install"), {{"steps", {{{"send", "one\ntwo\n"}}, {{"die", 3}}}}}, 30);
  ASSERT_TRUE(dying.has_value()) << dying.error();
  EXPECT_EQ(dying->read_line(1024).value(), "one");
  EXPECT_EQ(dying->read_line(1024).value(), "two");
  const auto broken = dying->read_line(1024);
  ASSERT_FALSE(broken.has_value());
  // A broken stream is reported as a plain error, not as a time-out, so callers can tell the two
  // apart.
  EXPECT_FALSE(broken.error().timed_out);
  EXPECT_FALSE(broken.error().text.empty());
}

TEST_F(Http, AReplyReadsWholeAsOneDocument) {
  auto reply = bridge::post_bridge_json(server().url("/generate"), json::object(), 30);
  ASSERT_TRUE(reply.has_value()) << reply.error();
  const auto text = reply->read_to_end(1 << 20);
  ASSERT_TRUE(text.has_value()) << text.error().text;
  const json value = json::parse(*text);
  EXPECT_TRUE(value["audioBase64"].get<std::string>().starts_with("UklGR"));  // "RIFF"
  EXPECT_EQ(value["sampleRate"], 24000);

  // 3 MiB fits under the 4 MiB cap and comes back whole; the 1 MiB cap below rejects the same body
  // and names 1048576, which is 1 << 20.
  const std::string big(3 << 20, 'z');
  auto large = bridge::post_bridge_json(server().url("/generate"), {{"status", 200}, {"body", big}}, 30);
  ASSERT_TRUE(large.has_value());
  EXPECT_EQ(large->read_to_end(4 << 20).value(), big);

  auto capped = bridge::post_bridge_json(server().url("/generate"), {{"status", 200}, {"body", big}}, 30);
  ASSERT_TRUE(capped.has_value());
  EXPECT_EQ(capped->read_to_end(1 << 20).error().text, "the reply is longer than 1048576 bytes");

  // Half a JSON document followed by 2.5 s of silence: read_to_end keeps the same per-silence
  // limit as read_line.
  auto stalled = stream({{{"send", "{\"audioBase64\":"}}, {{"sleep", 2.5}}, {{"send", "\"\"}"}}}, 1);
  ASSERT_TRUE(stalled.has_value());
  const auto timed_out = stalled->read_to_end(1 << 20);
  ASSERT_FALSE(timed_out.has_value());
  EXPECT_TRUE(timed_out.error().timed_out);
}

}  // namespace
