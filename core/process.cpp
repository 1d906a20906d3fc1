// Starting a child: its program, arguments, environment and streams, prepared before fork.
#include "core/process.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "core/text.h"

extern char** environ;

namespace core {
namespace fs = std::filesystem;
namespace {

std::string os_error(int error_number) { return core::os_error_text(error_number); }

// The child's environment: the parent's, less the removed and replaced names, plus the set ones.
std::vector<std::string> child_environment(const Command& command) {
  auto dropped = [&](std::string_view entry) {
    const std::string_view name = entry.substr(0, entry.find('='));
    for (const auto& removed : command.remove_env) {
      if (name == removed) return true;
    }
    for (const auto& [set_name, value] : command.set_env) {
      if (name == set_name) return true;
    }
    return false;
  };
  std::vector<std::string> env;
  for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
    if (!dropped(*entry)) env.emplace_back(*entry);
  }
  for (const auto& [name, value] : command.set_env) env.push_back(name + "=" + value);
  return env;
}

std::string search_path_for(const Command& command) {
  for (const auto& [name, value] : command.set_env) {
    if (name == "PATH") return value;
  }
  for (const auto& removed : command.remove_env) {
    if (removed == "PATH") return "/bin:/usr/bin";
  }
  const char* path = std::getenv("PATH");
  return path != nullptr ? path : "/bin:/usr/bin";
}

// In the child between fork and exec: only async-signal-safe calls from here on.
[[noreturn]] void fail_in_child(int report_fd) {
  const int error = errno;
  [[maybe_unused]] ssize_t ignored = ::write(report_fd, &error, sizeof error);
  ::_exit(127);
}

struct ChildSetup {
  const char* program;
  char* const* argv;
  char* const* envp;
  const char* cwd;
  int sources[3];  // descriptors to become 0, 1 and 2; -1 keeps the parent's
  bool die_with_parent;
  pid_t parent;
  int report_fd;
};

[[noreturn]] void run_child(const ChildSetup& setup) {
  if (setup.die_with_parent) {
    if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0) fail_in_child(setup.report_fd);
    // The parent may have ended before the request took effect.
    if (::getppid() != setup.parent) ::_exit(127);
    if (::setpgid(0, 0) != 0) fail_in_child(setup.report_fd);
  }
  // Move every source above 2 first, so that one dup2 can never overwrite another source.
  int moved[3] = {-1, -1, -1};
  for (int target = 0; target < 3; ++target) {
    if (setup.sources[target] < 0) continue;
    moved[target] = ::fcntl(setup.sources[target], F_DUPFD_CLOEXEC, 3);
    if (moved[target] < 0) fail_in_child(setup.report_fd);
  }
  for (int target = 0; target < 3; ++target) {
    if (moved[target] >= 0 && ::dup2(moved[target], target) < 0) fail_in_child(setup.report_fd);
  }
  // A parent that ignores SIGPIPE must not pass that on.
  struct sigaction default_action{};
  default_action.sa_handler = SIG_DFL;
  ::sigaction(SIGPIPE, &default_action, nullptr);
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  if (setup.cwd != nullptr && ::chdir(setup.cwd) != 0) fail_in_child(setup.report_fd);
  ::execve(setup.program, setup.argv, setup.envp);
  fail_in_child(setup.report_fd);
}

std::expected<UniqueFd, std::string> open_null() {
  const int fd = ::open("/dev/null", O_RDWR | O_CLOEXEC);
  if (fd < 0) return std::unexpected(os_error(errno));
  return UniqueFd(fd);
}

struct Pipe {
  UniqueFd read, write;
};

std::expected<Pipe, std::string> make_pipe() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return std::unexpected(os_error(errno));
  return Pipe{UniqueFd(fds[0]), UniqueFd(fds[1])};
}

// The program's path: a name without "/" is looked up in the child's PATH.
std::expected<fs::path, std::string> resolve_program(const Command& command) {
  if (command.program.find('/') != std::string::npos) return fs::path(command.program);
  auto found = find_program(command.program, search_path_for(command));
  if (!found) return std::unexpected(os_error(ENOENT));
  return std::move(*found);
}

// What execve is given, prepared before fork: after it the child may not allocate.
struct ExecImage {
  std::vector<std::string> args;
  std::vector<std::string> env;
  std::string cwd;  // empty: the parent's
};

ExecImage exec_image(const Command& command) {
  ExecImage image;
  image.args.push_back(command.program);
  image.args.insert(image.args.end(), command.args.begin(), command.args.end());
  image.env = child_environment(command);
  if (command.cwd) image.cwd = command.cwd->string();
  return image;
}

// A null-terminated array pointing into `strings`, which must outlive it.
std::vector<char*> exec_array(std::vector<std::string>& strings) {
  std::vector<char*> pointers;
  pointers.reserve(strings.size() + 1);
  for (auto& text : strings) pointers.push_back(text.data());
  pointers.push_back(nullptr);
  return pointers;
}

// The descriptors that become the child's standard streams (-1 keeps the parent's), and the
// parent's ends of the pipes.
struct Streams {
  UniqueFd null_fd;
  Pipe pipes[3];
  int sources[3] = {-1, -1, -1};
};

std::expected<void, std::string> open_stream(const Stdio& stdio, int target, Streams& streams) {
  switch (stdio.kind) {
    case Stdio::Kind::inherit: return {};
    case Stdio::Kind::fd: streams.sources[target] = stdio.fd; return {};
    case Stdio::Kind::null: {
      if (!streams.null_fd.valid()) {
        auto opened = open_null();
        if (!opened) return std::unexpected(opened.error());
        streams.null_fd = std::move(*opened);
      }
      streams.sources[target] = streams.null_fd.get();
      return {};
    }
    case Stdio::Kind::pipe: {
      auto made = make_pipe();
      if (!made) return std::unexpected(made.error());
      streams.pipes[target] = std::move(*made);
      streams.sources[target] = target == 0 ? streams.pipes[target].read.get() : streams.pipes[target].write.get();
      return {};
    }
  }
  return {};
}

std::expected<Streams, std::string> open_streams(const Command& command) {
  Streams streams;
  const Stdio* wanted[3] = {&command.in, &command.out, &command.err};
  for (int target = 0; target < 3; ++target) {
    if (auto opened = open_stream(*wanted[target], target, streams); !opened) {
      return std::unexpected(opened.error());
    }
  }
  return streams;
}

// The report pipe closes at exec (nothing) or carries the errno of the step that failed.
std::optional<int> exec_failure(int report_fd) {
  int child_error = 0;
  ssize_t n;
  do {
    n = ::read(report_fd, &child_error, sizeof child_error);
  } while (n < 0 && errno == EINTR);
  if (n == sizeof child_error) return child_error;
  return std::nullopt;
}

}  // namespace

std::optional<fs::path> find_program(std::string_view name, std::string_view search_path) {
  while (true) {
    const auto colon = search_path.find(':');
    const std::string_view dir = search_path.substr(0, colon);
    const fs::path candidate = (dir.empty() ? fs::path(".") : fs::path(dir)) / name;
    struct stat info{};
    if (::stat(candidate.c_str(), &info) == 0 && S_ISREG(info.st_mode) && ::access(candidate.c_str(), X_OK) == 0) {
      return candidate;
    }
    if (colon == std::string_view::npos) return std::nullopt;
    search_path.remove_prefix(colon + 1);
  }
}

std::expected<Child, std::string> spawn(const Command& command) {
  auto program = resolve_program(command);
  if (!program) return std::unexpected(program.error());
  ExecImage image = exec_image(command);
  std::vector<char*> argv = exec_array(image.args);
  std::vector<char*> envp = exec_array(image.env);
  auto streams = open_streams(command);
  if (!streams) return std::unexpected(streams.error());
  auto report = make_pipe();
  if (!report) return std::unexpected(report.error());

  const ChildSetup setup{program->c_str(), argv.data(), envp.data(), image.cwd.empty() ? nullptr : image.cwd.c_str(),
                         {streams->sources[0], streams->sources[1], streams->sources[2]}, command.die_with_parent,
                         ::getpid(), report->write.get()};
  const pid_t pid = ::fork();
  if (pid < 0) return std::unexpected(os_error(errno));
  if (pid == 0) run_child(setup);

  Child child;
  child.pid_ = pid;
  child.leads_group_ = command.die_with_parent;
  report->write.reset();
  if (const auto error = exec_failure(report->read.get())) {
    (void)child.wait();
    return std::unexpected(os_error(*error));
  }
  // Streams that were not piped left these ends empty.
  child.stdin_ = std::move(streams->pipes[0].write);
  child.stdout_ = std::move(streams->pipes[1].read);
  child.stderr_ = std::move(streams->pipes[2].read);
  return child;
}

}  // namespace core
