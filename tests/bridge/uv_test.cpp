/*
 * Gets the uv program for a data folder and checks each way it can be found: an environment
 * override taken as set, a kept copy reused, or a download that is verified and unpacked. The
 * download follows at most five redirects and reports one "setup" progress event. Its bytes are
 * compared to a lowercase hex SHA-256 and cut at 200 MiB. Nothing is written under the data folder
 * until the digest matches. A local HTTPS server stands in for the network, and unreachable_source
 * makes any network contact fail the test.
 */
#include "bridge/uv.h"

#include <gtest/gtest.h>

#include "tests/bridge/local_https.h"
#include "tests/support/run_process.h"
#include "tests/support/temp_env.h"

namespace {

namespace fs = std::filesystem;
using test_support::LocalHttps;
using test_support::ScopedEnv;
using test_support::TempDir;
using test_support::write_file;

// The sink captures this, so the Recorder must outlive every use of the sink it hands out.
struct Recorder {
  std::vector<bridge::InstallProgress> events;
  bridge::ProgressSink sink() {
    return [this](bridge::InstallProgress event) { events.push_back(std::move(event)); };
  }
};

// A source that fails the test if it is ever contacted: nothing listens on port 9 of loopback.
bridge::UvSource unreachable_source() {
  bridge::UvSource source;
  source.download.url = "https://127.0.0.1:9/uv.tar.gz";
  source.sha256 = std::string(64, '0');
  return source;
}

// The digest is 64 lowercase hex characters; the second line covers empty input.
TEST(Download, Sha256IsLowerCaseHex) {
  EXPECT_EQ(bridge::sha256_hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(bridge::sha256_hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
}

// The override is returned as set, even for a path that does not exist or an empty value. No event
// is emitted and the data folder stays empty.
TEST(EnsureUv, OverrideIsUsedAsSetWithoutLookingFurther) {
  TempDir data;
  for (const std::string value : {"/no/such/uv", ""}) {
    SCOPED_TRACE(value);
    ScopedEnv env("VOSSEL_UV", value);
    Recorder progress;
    const auto uv = bridge::ensure_uv({data.path(), "b"}, progress.sink(), unreachable_source());
    ASSERT_TRUE(uv.has_value()) << uv.error();
    EXPECT_EQ(*uv, fs::path(value));
    EXPECT_TRUE(progress.events.empty());
  }
  EXPECT_TRUE(fs::is_empty(data.path()));
}

// A kept program is judged by its path alone, so even a link to a non-program is returned; the
// unreachable source would fail the test if the network were tried.
TEST(EnsureUv, KeptProgramIsReusedWithoutNetwork) {
  TempDir data;
  ScopedEnv env("VOSSEL_UV", std::nullopt);
  const fs::path kept = bridge::kept_uv_path(data.path());
  EXPECT_EQ(kept, data.path() / "runtime" / "uv" / "0.13.5" / "uv");
  write_file(data.path() / "real-uv", "not even a program");
  fs::create_directories(kept.parent_path());
  fs::create_symlink(data.path() / "real-uv", kept);
  Recorder progress;
  const auto uv = bridge::ensure_uv({data.path(), "b"}, progress.sink(), unreachable_source());
  ASSERT_TRUE(uv.has_value()) << uv.error();
  EXPECT_EQ(*uv, kept);
  EXPECT_TRUE(progress.events.empty());
}

// Five redirects are within the limit, since six fail below. After unpacking, uvx sits beside uv
// and the downloaded archive is deleted.
TEST(EnsureUv, DownloadsThroughRedirectsVerifiesAndUnpacks) {
  TempDir dir;
  ScopedEnv env("VOSSEL_UV", std::nullopt);
  LocalHttps server(dir.path());
  const std::string archive = test_support::make_uv_archive(dir.path());
  write_file(server.served(), archive);
  const fs::path data = dir.path() / "data";
  Recorder progress;
  const auto uv = bridge::ensure_uv({data, "b"}, progress.sink(), server.source("/redirect/5", bridge::sha256_hex(archive)));
  ASSERT_TRUE(uv.has_value()) << uv.error();
  EXPECT_EQ(*uv, bridge::kept_uv_path(data));
  ASSERT_EQ(progress.events.size(), 1u);
  EXPECT_EQ(progress.events[0].stage, "setup");
  EXPECT_EQ(progress.events[0].percent, 0.0f);
  EXPECT_EQ(progress.events[0].message, "Downloading the Python installer");
  EXPECT_TRUE(fs::exists(uv->parent_path() / "uvx"));
  EXPECT_FALSE(fs::exists(data / "runtime" / "uv" / "download" / "uv.tar.gz"));
  // The unpacked program runs.
  const auto ran = test_support::run_process({uv->string(), "python", "install", "3.12"});
  EXPECT_EQ(ran.exit_code, 0) << ran.err;
}

// Each failure still emits the single download event but leaves no data folder at all. A digest in
// capitals is rejected too, so the expected digest must be lowercase to match.
TEST(EnsureUv, FailedDownloadsWriteNothing) {
  TempDir dir;
  ScopedEnv env("VOSSEL_UV", std::nullopt);
  LocalHttps server(dir.path());
  write_file(server.served(), "archive bytes");
  const std::string served_digest = bridge::sha256_hex("archive bytes");
  const struct {
    const char* name;
    bridge::UvSource source;
    std::string message;  // the start of it
  } cases[] = {
      {"404", server.source("/missing", served_digest), "Could not download uv: The requested URL returned error: 404"},
      {"six redirects", server.source("/redirect/6", served_digest), "Could not download uv: Maximum (5) redirects followed"},
      {"no connection", unreachable_source(), "Could not download uv: Failed to connect to 127.0.0.1 port 9"},
      {"certificate not trusted", [&] {
         auto source = server.source("/file", served_digest);
         source.download.ca_file.reset();
         return source;
       }(), "Could not download uv: SSL certificate problem"},
      {"stall past the read limit", [&] {
         auto source = server.source("/stall", served_digest);
         source.download.limits.read = std::chrono::seconds(1);
         return source;
       }(), "Could not download uv: Operation too slow. Less than 1 bytes/sec transferred the last 1 seconds"},
      {"digest mismatch", server.source("/file", std::string(64, 'a')),
       "The uv download did not match its checksum (got " + served_digest + ")."},
      {"digest in capitals", server.source("/file", [&] {
         std::string upper = served_digest;
         for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
         return upper;
       }()), "The uv download did not match its checksum (got " + served_digest + ")."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path data = dir.path() / "data";
    Recorder progress;
    const auto uv = bridge::ensure_uv({data, "b"}, progress.sink(), c.source);
    ASSERT_FALSE(uv.has_value());
    EXPECT_TRUE(uv.error().starts_with(c.message)) << uv.error();
    ASSERT_EQ(progress.events.size(), 1u);
    EXPECT_EQ(progress.events[0].message, "Downloading the Python installer");
    EXPECT_FALSE(fs::exists(data)) << "nothing is written before the digest matched";
  }
}

// The server sends 3 MiB more than the 209,715,200-byte cap of the i % 256 pattern. The error
// quotes the digest of exactly the first cap bytes, which shows the body was cut at the cap rather
// than rejected.
TEST(EnsureUv, BodyIsCutAtTwoHundredMebibytes) {
  TempDir dir;
  ScopedEnv env("VOSSEL_UV", std::nullopt);
  LocalHttps server(dir.path());
  constexpr std::size_t cap = 209'715'200;
  std::string first(cap, '\0');
  for (std::size_t i = 0; i < cap; ++i) first[i] = static_cast<char>(i % 256);
  const auto uv = bridge::ensure_uv({dir.path() / "data", "b"}, bridge::ignore_progress,
                                    server.source("/big/" + std::to_string(cap + 3 * 1048576), std::string(64, 'a')));
  ASSERT_FALSE(uv.has_value());
  EXPECT_EQ(uv.error(), "The uv download did not match its checksum (got " + bridge::sha256_hex(first) + ").");
}

// Each case starts from an empty data folder with its own obstacle. A PATH that names a missing
// folder keeps tar from being started, and that is the only case that leaves the downloaded
// archive in place.
TEST(EnsureUv, UnpackFailures) {
  TempDir dir;
  ScopedEnv env("VOSSEL_UV", std::nullopt);
  LocalHttps server(dir.path());
  const std::string good = test_support::make_uv_archive(dir.path());
  const std::string flat = test_support::make_uv_archive(dir.path(), "");
  const struct {
    const char* name;
    std::string archive;
    std::function<void(const fs::path& data)> prepare;
    std::optional<std::string> path;  // PATH while unpacking
    std::string message;
    bool archive_kept;
  } cases[] = {
      {"not a tar", "this is not a tar archive", nullptr, std::nullopt, "Could not unpack uv.", false},
      {"no uv after the top folder is stripped", flat, nullptr, std::nullopt, "Could not unpack uv.", false},
      {"a folder at the kept program's path", good,
       [](const fs::path& data) { fs::create_directories(bridge::kept_uv_path(data) / "inner"); }, std::nullopt,
       "Could not unpack uv.", false},
      {"tar cannot be started", good, nullptr, "/no/such/folder",
       "Could not unpack uv: No such file or directory (os error 2)", true},
      {"download folder cannot be made", good,
       [](const fs::path& data) { write_file(data / "runtime" / "uv", "a file in the way"); }, std::nullopt,
       "Not a directory (os error 20)", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path data = dir.path() / "data";
    fs::remove_all(data);
    if (c.prepare) c.prepare(data);
    write_file(server.served(), c.archive);
    std::optional<ScopedEnv> path;
    if (c.path) path.emplace("PATH", *c.path);
    const auto uv = bridge::ensure_uv({data, "b"}, bridge::ignore_progress, server.source("/file", bridge::sha256_hex(c.archive)));
    // The PATH override ends here, before the checks.
    path.reset();
    ASSERT_FALSE(uv.has_value());
    EXPECT_EQ(uv.error(), c.message);
    EXPECT_EQ(fs::exists(data / "runtime" / "uv" / "download" / "uv.tar.gz"), c.archive_kept);
  }
}

}  // namespace
