// Child processes: nvidia-smi, uv, the environment's Python, the bridge servers and the helpers.
//
// A child gets exactly the argument list it is given (no shell), standard input from /dev/null
// unless asked otherwise, and no terminal. Errors are the system's text ("... (os error N)").
#pragma once

#include <sys/types.h>

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/fs.h"

namespace core {

// Where one standard stream of the child goes.
struct Stdio {
  enum class Kind { inherit, null, pipe, fd };
  Kind kind = Kind::inherit;
  int fd = -1;  // for Kind::fd: duplicated into the child, still owned by the caller

  static Stdio inherit() { return {Kind::inherit, -1}; }
  static Stdio null() { return {Kind::null, -1}; }
  static Stdio piped() { return {Kind::pipe, -1}; }
  static Stdio to(int fd) { return {Kind::fd, fd}; }
};

struct Command {
  std::string program;  // a name without "/" is looked up in PATH (the child's PATH when set here)
  std::vector<std::string> args;
  std::vector<std::pair<std::string, std::string>> set_env;
  std::vector<std::string> remove_env;
  std::optional<std::filesystem::path> cwd;
  Stdio in = Stdio::null();
  Stdio out = Stdio::inherit();
  Stdio err = Stdio::inherit();
  // The child is killed when the thread that started it ends (PR_SET_PDEATHSIG), and leads its own
  // process group. Start such children from a thread that lives as long as the process.
  bool die_with_parent = false;
};

// How a child ended, as waitpid reported it.
struct ExitStatus {
  int raw = 0;

  bool success() const;
  std::optional<int> code() const;
  // "exit code: N", or "signal: N (SIGNAME)" with " (core dumped)" when it dumped core.
  std::string text() const;
};

struct Output {
  ExitStatus status;
  std::string out;
  std::string err;
};

class Child {
 public:
  Child() = default;
  Child(Child&& other) noexcept;
  Child& operator=(Child&& other) noexcept;
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  // Dropping a child neither kills nor waits for it.
  ~Child() = default;

  pid_t pid() const { return pid_; }
  // The parent's ends of the streams that were Stdio::piped().
  UniqueFd& stdin_pipe() { return stdin_; }
  UniqueFd& stdout_pipe() { return stdout_; }
  UniqueFd& stderr_pipe() { return stderr_; }

  // Waits for the end without a time limit; a second call gives the same status.
  std::expected<ExitStatus, std::string> wait();
  // The status when the child has ended, nothing while it runs.
  std::expected<std::optional<ExitStatus>, std::string> try_wait();
  // Reads the piped standard output and standard error to their end, then waits. A read that
  // fails kills and reaps the child and gives the error.
  std::expected<Output, std::string> wait_with_output();
  // Sends SIGKILL, to the child's whole process group when it leads one; an error (the child
  // already ended) is ignored.
  void kill();

 private:
  friend std::expected<Child, std::string> spawn(const Command& command);
  pid_t pid_ = -1;
  bool leads_group_ = false;
  std::optional<ExitStatus> status_;
  UniqueFd stdin_, stdout_, stderr_;
};

// Starts the command. Fails with the system's text when the program is not found or cannot run.
std::expected<Child, std::string> spawn(const Command& command);

// Runs the command to its end, collecting standard output and standard error completely.
std::expected<Output, std::string> output(Command command);

// The path that a program name resolves to in `search_path` (a PATH value).
std::optional<std::filesystem::path> find_program(std::string_view name, std::string_view search_path);

}  // namespace core
