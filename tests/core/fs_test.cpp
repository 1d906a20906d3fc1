/*
 * Exercises the POSIX file helpers. write_atomic must replace a target through a temporary in the
 * same folder and never leave a partial file. read_regular_file, write_file, is_file and
 * executable_dir are checked too. The fixture gives every test its own folder under the system
 * temp path, removes it afterwards, and leftovers() finds temporaries by their ".tmp" suffix.
 * Tests build FIFOs, sockets, links, a device node and forked processes. They check which existing
 * entries are refused untouched, which are replaced, and that killed writers leave either the old
 * or the new bytes.
 */
#include "core/fs.h"

#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <fstream>
#include <random>
#include <sstream>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

namespace {
namespace fs = std::filesystem;

class WriteAtomic : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id keeps concurrent test binaries apart and the counter keeps tests within one
    // run apart, so no test sees another's files.
    dir_ = fs::temp_directory_path() / fmt::format("vossel-fs-{}-{}", ::getpid(), counter_++);
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }

  static std::string read(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }
  std::vector<fs::path> leftovers() const {
    std::vector<fs::path> found;
    for (const auto& entry : fs::recursive_directory_iterator(dir_)) {
      if (entry.path().filename().string().ends_with(".tmp")) found.push_back(entry.path());
    }
    return found;
  }

  fs::path dir_;
  static inline int counter_ = 0;
};

TEST_F(WriteAtomic, CreatesReplacesAndLeavesNoTemporary) {
  // The two missing parent folders must be created by the write itself.
  const fs::path target = dir_ / "deep" / "chain" / "clip.wav";
  ASSERT_TRUE(core::write_atomic(target, std::string_view("first")));
  EXPECT_EQ(read(target), "first");
  // The longer second text must replace the first in full.
  ASSERT_TRUE(core::write_atomic(target, std::string_view("second, longer")));
  EXPECT_EQ(read(target), "second, longer");
  EXPECT_TRUE(leftovers().empty());
}

TEST_F(WriteAtomic, BareFileNameGoesToTheCurrentFolder) {
  const fs::path before = fs::current_path();
  // The working folder is restored before any assertion, so a failing check cannot leave later
  // tests running inside this folder.
  fs::current_path(dir_);
  const auto result = core::write_atomic("bare.txt", std::string_view("x"));
  fs::current_path(before);
  ASSERT_TRUE(result) << result.error();
  EXPECT_EQ(read(dir_ / "bare.txt"), "x");
}

TEST_F(WriteAtomic, FailuresNameTheirCause) {
  fs::create_directories(dir_ / "taken");
  const auto onto_folder = core::write_atomic(dir_ / "taken", std::string_view("x"));
  ASSERT_FALSE(onto_folder);
  // Errors read as the system message followed by the errno value in parentheses.
  EXPECT_EQ(onto_folder.error(), "Is a directory (os error 21)");
  EXPECT_TRUE(fs::is_directory(dir_ / "taken"));
  EXPECT_TRUE(leftovers().empty()) << "a refused target gets no temporary file beside it";

  // None of these names gives a file name the function will use, so each is refused with the same
  // message.
  for (const char* name : {"..", "\xFF.wav", "clip\xC3.wav"}) {
    SCOPED_TRACE(name);
    const auto no_name = core::write_atomic(dir_ / "names" / name, std::string_view("x"));
    ASSERT_FALSE(no_name);
    EXPECT_EQ(no_name.error(), "missing file name");
  }
  // fs::is_empty throws on a missing path, so this also requires the parent folder to exist after
  // the refusals, with nothing written into it.
  EXPECT_TRUE(fs::is_empty(dir_ / "names"));

  std::ofstream(dir_ / "file") << "x";
  // A regular file standing where a parent folder is needed gives ENOTDIR.
  const auto under_file = core::write_atomic(dir_ / "file" / "clip.wav", std::string_view("x"));
  ASSERT_FALSE(under_file);
  EXPECT_EQ(under_file.error(), "Not a directory (os error 20)");
}

TEST_F(WriteAtomic, PathWithANulIsRefusedBeforeAnythingIsWritten) {
  std::ofstream(dir_ / "victim.txt") << "keep me";
  // The length-5 constructor keeps the NUL, where a plain literal would end at it. Cut at the NUL,
  // the first path would name the existing victim.txt and the second a file in a folder not yet
  // made.
  const std::string cut = (dir_ / "new" / "victim.txt").string() + std::string("\0.wav", 5);
  for (const std::string& path : {(dir_ / "victim.txt").string() + std::string("\0.wav", 5), cut}) {
    const auto written = core::write_atomic(fs::path(path), std::string_view("clip"));
    ASSERT_FALSE(written);
    EXPECT_EQ(written.error(), "the path contains a NUL character");
  }
  EXPECT_EQ(read(dir_ / "victim.txt"), "keep me");
  // The NUL check comes before any parent folder is made.
  EXPECT_FALSE(fs::exists(dir_ / "new")) << "not even the folder is created";
  EXPECT_TRUE(leftovers().empty());
}

// A device node, FIFO, socket or folder under the target's name stays exactly as it was, also
// when it is reached through a link; a link to a regular file is replaced, not written through.
TEST_F(WriteAtomic, OnlyRegularFilesAreReplaced) {
  ASSERT_EQ(::mkfifo((dir_ / "fifo").c_str(), 0600), 0);
  const int sock = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  const std::string socket_path = (dir_ / "sock").string();
  // sun_path needs room for the terminating NUL, which the zero-initialised address supplies.
  ASSERT_LT(socket_path.size(), sizeof address.sun_path);
  std::copy(socket_path.begin(), socket_path.end(), address.sun_path);
  // bind leaves a socket entry on disk under that name, which is what the write must refuse.
  ASSERT_EQ(::bind(sock, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  fs::create_symlink(dir_ / "fifo", dir_ / "link-to-fifo");

  const struct {
    const char* name;
    fs::file_type type;
  } refused[] = {{"fifo", fs::file_type::fifo}, {"sock", fs::file_type::socket}, {"link-to-fifo", fs::file_type::symlink}};
  for (const auto& c : refused) {
    SCOPED_TRACE(c.name);
    const auto written = core::write_atomic(dir_ / c.name, std::string_view("x"));
    ASSERT_FALSE(written);
    EXPECT_EQ(written.error(), "the target exists and is not a regular file");
    // symlink_status looks at the entry itself, so the link must still be a link and not have
    // become a file.
    EXPECT_EQ(fs::symlink_status(dir_ / c.name).type(), c.type);
  }
  ::close(sock);
  // Followed through the link, the FIFO is still a FIFO, so nothing was written through it either.
  EXPECT_EQ(fs::status(dir_ / "fifo").type(), fs::file_type::fifo);
  EXPECT_TRUE(leftovers().empty());

  std::ofstream(dir_ / "real") << "old";
  fs::create_symlink(dir_ / "real", dir_ / "link");
  fs::create_symlink(dir_ / "nowhere", dir_ / "dangling");
  for (const char* name : {"link", "dangling"}) {
    // A link to a regular file and a dangling link are both replaced by a regular file of their
    // own.
    ASSERT_TRUE(core::write_atomic(dir_ / name, std::string_view("new")));
    EXPECT_EQ(fs::symlink_status(dir_ / name).type(), fs::file_type::regular);
    EXPECT_EQ(read(dir_ / name), "new");
  }
  // The link's former target keeps its bytes, and the dangling link's target is never created.
  EXPECT_EQ(read(dir_ / "real"), "old");
  EXPECT_FALSE(fs::exists(dir_ / "nowhere"));
}

TEST_F(WriteAtomic, DeviceNodeIsRefusedUntouched) {
  // A private copy of /dev/null: char device 1,3.
  if (::mknod((dir_ / "null").c_str(), S_IFCHR | 0666, ::makedev(1, 3)) != 0) {
    // Skipped rather than failed when mknod is not permitted.
    GTEST_SKIP() << "cannot make a device node here (needs root): " << std::strerror(errno);
  }
  const auto written = core::write_atomic(dir_ / "null", std::string_view("x"));
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error(), "the target exists and is not a regular file");
  struct stat st {};
  ASSERT_EQ(::lstat((dir_ / "null").c_str(), &st), 0);
  EXPECT_TRUE(S_ISCHR(st.st_mode));
  // The same device numbers show the node was not swapped for another one.
  EXPECT_EQ(st.st_rdev, ::makedev(1, 3));
  EXPECT_TRUE(leftovers().empty());
}

// What stands at a temporary name is never followed or reused: this process's own stale file or
// link is removed, as are those of processes that are gone; a running process's file stays.
TEST_F(WriteAtomic, TemporaryNamesAreNeverFollowedAndStaleOnesGo) {
  const fs::path target = dir_ / "clip.wav";
  const auto temporary = [&](long pid) { return dir_ / fmt::format(".clip.wav.{}.tmp", pid); };
  std::ofstream(dir_ / "victim") << "victim";
  // A link at this process's own temporary name points at victim; the write must neither write
  // through it nor keep it.
  fs::create_symlink(dir_ / "victim", temporary(::getpid()));

  // The child exits at once and is reaped, leaving a process id with no running process behind it.
  const pid_t gone = ::fork();
  if (gone == 0) ::_exit(0);
  ASSERT_GT(gone, 0);
  ASSERT_EQ(::waitpid(gone, nullptr, 0), gone);
  std::ofstream(temporary(gone)) << "half a clip";
  // Its owner is alive, so this file must survive the cleanup.
  std::ofstream(temporary(1)) << "a write in progress elsewhere";  // init always runs
  // "x1" is not a number, so this name is not taken for a temporary.
  std::ofstream(dir_ / ".clip.wav.x1.tmp") << "not a temporary name";
  // The cleanup only concerns temporaries of the target being written.
  std::ofstream(dir_ / ".other.wav.99999999.tmp") << "another target's";

  ASSERT_TRUE(core::write_atomic(target, std::string_view("clip")));
  EXPECT_EQ(read(target), "clip");
  EXPECT_EQ(read(dir_ / "victim"), "victim");
  // symlink_status checks the link entry itself; following it would find victim and report it
  // present.
  EXPECT_FALSE(fs::exists(fs::symlink_status(temporary(::getpid()))));
  EXPECT_FALSE(fs::exists(temporary(gone)));
  EXPECT_TRUE(fs::exists(temporary(1)));
  EXPECT_TRUE(fs::exists(dir_ / ".clip.wav.x1.tmp"));
  EXPECT_TRUE(fs::exists(dir_ / ".other.wav.99999999.tmp"));
}

// Real child processes killed at random moments of their saves: the target always holds one
// whole version, and the next write removes what the killed ones left behind.
TEST_F(WriteAtomic, KilledWritesLeaveOldOrNewBytes) {
  const fs::path target = dir_ / "settings.json";
  // 1 MiB of 'a' and 1.5 MiB of 'b': the sizes differ, so any truncated or mixed file fails the
  // comparison below.
  const std::string versions[] = {std::string(1 << 20, 'a'), std::string(3 << 19, 'b')};
  ASSERT_TRUE(core::write_atomic(target, std::string_view(versions[0])));
  // A fixed seed makes the kill delays repeat from run to run.
  std::mt19937 random(1234);
  int interrupted = 0;
  for (int round = 0; round < 60; ++round) {
    const pid_t child = ::fork();
    if (child == 0) {
      // The child writes the two versions alternately until killed, so it never returns into the
      // test framework.
      for (int i = 0;; ++i) (void)core::write_atomic(target, std::string_view(versions[i % 2]));
    }
    ASSERT_GT(child, 0);
    // A random delay under 20 ms lets kills land at varied points inside a write.
    std::this_thread::sleep_for(std::chrono::microseconds(random() % 20000));
    ::kill(child, SIGKILL);
    ::waitpid(child, nullptr, 0);
    const std::string now = read(target);
    ASSERT_TRUE(now == versions[0] || now == versions[1]) << "round " << round << ": " << now.size() << " bytes";
    // A temporary left behind means this kill landed in the middle of a write.
    interrupted += static_cast<int>(!leftovers().empty());
  }
  EXPECT_GT(interrupted, 0) << "no kill landed inside a write";
  // The killed children are gone, so this write must remove all their temporaries.
  ASSERT_TRUE(core::write_atomic(target, std::string_view("after")));
  EXPECT_EQ(read(target), "after");
  EXPECT_TRUE(leftovers().empty());
}

TEST_F(WriteAtomic, ReadsOnlyBoundedRegularFiles) {
  std::ofstream(dir_ / "small") << "12345";
  std::ofstream(dir_ / "large") << "123456";
  ASSERT_EQ(::mkfifo((dir_ / "fifo").c_str(), 0600), 0);
  // A link to a character device, refused as not regular once followed.
  fs::create_symlink("/dev/zero", dir_ / "zero");
  fs::create_directory(dir_ / "folder");
  // The limit is inclusive: five bytes read with a limit of 5, while six are refused.
  EXPECT_EQ(core::read_regular_file(dir_ / "small", 5).value(), "12345");
  const struct {
    const char* name;
    const char* error;
  } refused[] = {{"large", "the file is larger than 5 bytes"},
                 {"fifo", "not a regular file"},  // with no writer, an open would wait for ever
                 {"zero", "not a regular file"},
                 {"folder", "not a regular file"},
                 {"missing", "No such file or directory (os error 2)"}};
  for (const auto& c : refused) {
    SCOPED_TRACE(c.name);
    const auto read = core::read_regular_file(dir_ / c.name, 5);
    ASSERT_FALSE(read);
    EXPECT_EQ(read.error(), c.error);
  }
}

// The in-place writer empties what was there (a shorter write leaves no tail), follows links, and
// names the system's cause; is_file counts only regular files, also behind links.
TEST_F(WriteAtomic, InPlaceWritesAndTheRegularFileCheck) {
  const fs::path file = dir_ / "marker.json";
  // The shorter second write must leave no tail of the first.
  ASSERT_TRUE(core::write_file(file, "a long first text"));
  ASSERT_TRUE(core::write_file(file, "short"));
  EXPECT_EQ(read(file), "short");
  fs::create_symlink(file, dir_ / "link");
  // write_file follows the link and changes the file it points to.
  ASSERT_TRUE(core::write_file(dir_ / "link", "through"));
  EXPECT_EQ(read(file), "through");

  const std::pair<fs::path, std::string> failures[] = {
      {dir_, "Is a directory (os error 21)"},
      {dir_ / "missing" / "file", "No such file or directory (os error 2)"},
  };
  for (const auto& [path, error] : failures) {
    SCOPED_TRACE(path);
    const auto written = core::write_file(path, "x");
    ASSERT_FALSE(written.has_value());
    EXPECT_EQ(written.error(), error);
  }

  fs::create_symlink(dir_ / "nowhere", dir_ / "dangling");
  const std::pair<fs::path, bool> files[] = {
      {file, true}, {dir_ / "link", true}, {dir_, false}, {dir_ / "dangling", false}, {dir_ / "none", false},
  };
  // is_file follows links: a link to a file counts, while a dangling link and a missing path do
  // not.
  for (const auto& [path, regular] : files) {
    SCOPED_TRACE(path);
    EXPECT_EQ(core::is_file(path), regular);
  }
}

TEST(ExecutableDir, IsTheFolderOfTheRunningProgram) {
  const auto dir = core::executable_dir();
  ASSERT_TRUE(dir);
  // The tests run from a binary named core_tests, so its folder must contain it.
  EXPECT_TRUE(fs::exists(*dir / "core_tests"));
}

}  // namespace
