/*
 * Exercises core::spawn and core::output by running sh scripts and small programs, then checks the
 * status text, both captured streams, the environment, the working folder, descriptor redirection,
 * read errors, refused programs, kill and wait. Most cases go through the shell helper, so a
 * single command line can exit with a code, signal itself or write to both streams. core::output
 * runs the child to the end and returns out, err and status, or an error string. spawn returns a
 * Child, and the later tests drive its wait, try_wait, kill and wait_with_output calls directly.
 */
#include "core/process.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <thread>

#include <gtest/gtest.h>

#include "tests/support/temp_env.h"

namespace {

namespace fs = std::filesystem;
using core::Command;
using test_support::TempDir;

// Wraps the script as sh -c; any args appended later become $0, $1 and so on inside the script, so
// the first pushed argument is $0 and the second prints as $1.
Command shell(std::string script) {
  Command command;
  command.program = "sh";
  command.args = {"-c", std::move(script)};
  return command;
}

// kill -N $$ makes the shell signal itself, so the status must name the signal instead of an exit
// code, and success holds only for exit 0.
TEST(Process, ReportsHowTheChildEnded) {
  const struct {
    std::string script;
    bool success;
    std::string text;
  } cases[] = {
      {"exit 0", true, "exit code: 0"},
      {"exit 3", false, "exit code: 3"},
      {"kill -9 $$", false, "signal: 9 (SIGKILL)"},
      {"kill -15 $$", false, "signal: 15 (SIGTERM)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.script);
    const auto ran = core::output(shell(c.script));
    ASSERT_TRUE(ran.has_value()) << ran.error();
    EXPECT_EQ(ran->status.success(), c.success);
    EXPECT_EQ(ran->status.text(), c.text);
  }
}

TEST(Process, CollectsBothStreamsPastThePipeBuffer) {
  // Writes 300000 bytes to stdout and 200000 to stderr, well over a pipe buffer, so the expected
  // text can only arrive if both pipes are drained while the child still runs.
  const auto ran = core::output(shell(
      "head -c 300000 /dev/zero | tr '\\0' a; head -c 200000 /dev/zero | tr '\\0' b >&2; echo end"));
  ASSERT_TRUE(ran.has_value()) << ran.error();
  EXPECT_EQ(ran->out, std::string(300000, 'a') + "end\n");
  EXPECT_EQ(ran->err, std::string(200000, 'b'));
}

TEST(Process, PassesArgumentsEnvironmentFolderAndNullInput) {
  TempDir dir;
  // The variable is set in the parent, so the printed "unset" shows remove_env drops it for the
  // child.
  test_support::ScopedEnv env("VOSSEL_TEST_GONE", "still here");
  Command command = shell("printf '%s|%s|%s|' \"$1\" \"$VOSSEL_TEST_SET\" \"${VOSSEL_TEST_GONE-unset}\"; pwd; "
                          "readlink /proc/self/fd/0; cat");
  command.args.push_back("name");
  // The $(not run) text must come back verbatim, so each arg reaches the program as one argv entry
  // with no expansion.
  command.args.push_back("one arg; $(not run)");
  command.set_env = {{"VOSSEL_TEST_SET", "a b"}};
  command.remove_env = {"VOSSEL_TEST_GONE"};
  command.cwd = dir.path();
  const auto ran = core::output(command);
  ASSERT_TRUE(ran.has_value()) << ran.error();
  // pwd prints the resolved path, hence canonical on the temp folder; /dev/null from readlink on
  // fd 0 shows output() gives the child null input, so cat reads nothing.
  EXPECT_EQ(ran->out, "one arg; $(not run)|a b|unset|" + fs::canonical(dir.path()).string() + "\n/dev/null\n");
}

TEST(Process, WritesToAGivenDescriptor) {
  TempDir dir;
  const auto log = dir.path() / "out.log";
  // With O_CLOEXEC the descriptor reaches the child only as the stdout and stderr that spawn
  // installs, so the log holds just what the script wrote there.
  core::UniqueFd fd(::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
  Command command = shell("echo to-out; echo to-err >&2");
  command.out = core::Stdio::to(fd.get());
  command.err = core::Stdio::to(fd.get());
  auto child = core::spawn(command);
  ASSERT_TRUE(child.has_value()) << child.error();
  ASSERT_TRUE(child->wait().has_value());
  EXPECT_EQ(test_support::read_file(log), "to-out\nto-err\n");
}

TEST(Process, ReadErrorIsAnErrorNotTheEnd) {
  TempDir dir;
  // exec makes sleep the spawned pid itself, so the child stays alive until the failed read forces
  // it to end.
  Command command = shell("exec sleep 30");
  command.out = core::Stdio::piped();
  command.err = core::Stdio::piped();
  auto child = core::spawn(command);
  ASSERT_TRUE(child.has_value()) << child.error();
  // A folder polls as readable and fails every read.
  child->stdout_pipe() = core::UniqueFd(::open(dir.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  const auto ran = child->wait_with_output();
  ASSERT_FALSE(ran.has_value());
  EXPECT_EQ(ran.error(), "Is a directory (os error 21)");
  // The status is SIGKILL, not a 30-second exit, so the failing wait_with_output had already
  // killed the child.
  EXPECT_EQ(child->wait()->text(), "signal: 9 (SIGKILL)");
}

TEST(Process, RefusesWhatCannotRun) {
  TempDir dir;
  const auto plain = dir.path() / "plain";
  test_support::write_file(plain, "#!/bin/sh\n");
  ::chmod(plain.c_str(), 0644);
  const struct {
    std::string program;
    std::string error;
  } cases[] = {
      {"vossel-no-such-program", "No such file or directory (os error 2)"},
      {(dir.path() / "missing").string(), "No such file or directory (os error 2)"},
      {plain.string(), "Permission denied (os error 13)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.program);
    Command command;
    command.program = c.program;
    const auto ran = core::spawn(command);
    ASSERT_FALSE(ran.has_value());
    EXPECT_EQ(ran.error(), c.error);
  }
}

TEST(Process, KillEndsTheChildAndWaitIsRepeatable) {
  Command command;
  command.program = "sleep";
  command.args = {"30"};
  auto child = core::spawn(command);
  ASSERT_TRUE(child.has_value()) << child.error();
  // value() would throw on an error; a held nullopt means the child is still running.
  EXPECT_EQ(child->try_wait().value(), std::nullopt);
  child->kill();
  EXPECT_EQ(child->wait()->text(), "signal: 9 (SIGKILL)");
  // A second wait returns the stored status instead of waiting again on the reaped pid.
  EXPECT_EQ(child->wait()->text(), "signal: 9 (SIGKILL)");
  child->kill();  // already reaped: no signal goes anywhere
}

TEST(Process, ChildTiedToItsThreadEndsWithIt) {
  std::optional<core::Child> child;
  // The thread ends right after spawning; with die_with_parent the child must be killed when it
  // does, and getpgid shows the child leads its own process group.
  std::thread starter([&] {
    Command command;
    command.program = "sleep";
    command.args = {"30"};
    command.die_with_parent = true;
    auto started = core::spawn(command);
    if (started) child = std::move(*started);
  });
  starter.join();
  ASSERT_TRUE(child.has_value());
  EXPECT_EQ(::getpgid(child->pid()), child->pid());
  EXPECT_EQ(child->wait()->text(), "signal: 9 (SIGKILL)");
}

}  // namespace
