/*
 * Starts child processes with fork and execve, wiring their standard streams, environment and
 * working folder, and owns the resulting descriptors and process. spawn prepares every string and
 * pointer array before forking; the child then runs run_child, which sets the parent-death signal
 * and process group, places the stream sources on 0 to 2 and execs. A close-on-exec report pipe
 * tells the parent whether exec happened or which errno stopped it. Child caches the exit status
 * once reaped, and output drains both output pipes with poll.
 */
#include "bridge/process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include <fmt/format.h>

#include "core/text.h"

extern char** environ;

namespace bridge {
namespace fs = std::filesystem;
namespace {

std::string os_error(int error_number) { return core::os_error_text(error_number); }

// The child's environment: the parent's, less the removed and replaced names, plus the set ones.
std::vector<std::string> child_environment(const Command& command) {
  // A name is everything before the first '='; names being set are dropped here so each appears
  // once, with its new value, after the inherited entries.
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

// The program is searched with the PATH the child will see: a set PATH wins, a removed one falls
// back to /bin:/usr/bin, otherwise the parent's PATH or that same fallback.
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
  // errno is saved first so the write cannot change it; the parent treats exactly sizeof(int)
  // bytes as the failure cause.
  const int error = errno;
  [[maybe_unused]] ssize_t ignored = ::write(report_fd, &error, sizeof error);
  ::_exit(127);
}

// Everything run_child needs, as plain pointers and numbers built before fork, so the child only
// touches memory that already exists.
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
    // setpgid(0, 0) makes the child lead a group whose id is its pid, which is what Child::kill
    // signals.
    if (::setpgid(0, 0) != 0) fail_in_child(setup.report_fd);
  }
  // Move every source above 2 first, so that one dup2 can never overwrite another source.
  int moved[3] = {-1, -1, -1};
  for (int target = 0; target < 3; ++target) {
    if (setup.sources[target] < 0) continue;
    // F_DUPFD_CLOEXEC gives the lowest free descriptor at or above 3, closed at exec. Example:
    // with sources {1, 0, -1}, dup2(1, 0) straight away would replace source 0 before it was
    // copied to 1.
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
  // exec keeps the blocked signal set, so an empty mask is installed explicitly.
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  // A failed chdir or execve reports its errno; a successful execve closes the report pipe, since
  // it is close-on-exec.
  if (setup.cwd != nullptr && ::chdir(setup.cwd) != 0) fail_in_child(setup.report_fd);
  ::execve(setup.program, setup.argv, setup.envp);
  fail_in_child(setup.report_fd);
}

std::expected<UniqueFd, std::string> open_null() {
  // Opened read-write so one descriptor can serve stdin and the output streams alike.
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

}  // namespace

UniqueFd& UniqueFd::operator=(UniqueFd&& other) noexcept {
  // Closes the current descriptor and takes the other's, leaving the other at -1; a self-move does
  // nothing.
  if (this != &other) reset(std::exchange(other.fd_, -1));
  return *this;
}

void UniqueFd::reset(int fd) {
  if (fd_ >= 0) ::close(fd_);
  fd_ = fd;
}

std::expected<void, std::string> write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    // A partial write continues with the remaining bytes; an interrupted one is retried.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::unexpected(os_error(errno));
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

// Only a normal exit with code 0 counts; death by a signal never does.
bool ExitStatus::success() const { return WIFEXITED(raw) && WEXITSTATUS(raw) == 0; }

std::optional<int> ExitStatus::code() const {
  if (WIFEXITED(raw)) return WEXITSTATUS(raw);
  return std::nullopt;
}

std::string ExitStatus::text() const {
  if (WIFEXITED(raw)) return fmt::format("exit code: {}", WEXITSTATUS(raw));
  // For example a process killed by signal 9 gives "signal: 9 (SIGKILL)".
  if (WIFSIGNALED(raw)) {
    const int signal = WTERMSIG(raw);
    const char* name = ::sigabbrev_np(signal);
    std::string out = name != nullptr ? fmt::format("signal: {} (SIG{})", signal, name)
                                      : fmt::format("signal: {}", signal);
    if (WCOREDUMP(raw)) out += " (core dumped)";
    return out;
  }
  return fmt::format("unrecognised wait status: {} {:#x}", raw, raw);
}

Child::Child(Child&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)),
      leads_group_(std::exchange(other.leads_group_, false)),
      status_(std::exchange(other.status_, std::nullopt)),
      stdin_(std::move(other.stdin_)),
      stdout_(std::move(other.stdout_)),
      stderr_(std::move(other.stderr_)) {}

// The old descriptors are closed by UniqueFd's move assignment; the moved-from child is left with
// pid -1, so its kill does nothing.
Child& Child::operator=(Child&& other) noexcept {
  pid_ = std::exchange(other.pid_, -1);
  leads_group_ = std::exchange(other.leads_group_, false);
  status_ = std::exchange(other.status_, std::nullopt);
  stdin_ = std::move(other.stdin_);
  stdout_ = std::move(other.stdout_);
  stderr_ = std::move(other.stderr_);
  return *this;
}

// stdin is closed first so a child reading to end of input can finish; the cached status makes
// later waits return without calling waitpid.
std::expected<ExitStatus, std::string> Child::wait() {
  if (status_) return *status_;
  stdin_.reset();
  int raw = 0;
  for (;;) {
    if (::waitpid(pid_, &raw, 0) == pid_) break;
    if (errno != EINTR) return std::unexpected(os_error(errno));
  }
  status_ = ExitStatus{raw};
  return *status_;
}

std::expected<std::optional<ExitStatus>, std::string> Child::try_wait() {
  if (status_) return status_;
  int raw = 0;
  const pid_t done = ::waitpid(pid_, &raw, WNOHANG);
  if (done < 0) return std::unexpected(os_error(errno));
  // WNOHANG returns 0 while the child still runs, which becomes an empty optional.
  if (done == 0) return std::optional<ExitStatus>{};
  status_ = ExitStatus{raw};
  return status_;
}

void Child::kill() {
  // Once reaped the pid may belong to another process: never signal it then. Until then the
  // group id cannot be reused either, so the group reaches whatever the child started.
  if (pid_ <= 0 || status_) return;
  // The group signal also reaches whatever the child started; when it fails, the child alone is
  // signalled.
  if (leads_group_ && ::kill(-pid_, SIGKILL) == 0) return;
  ::kill(pid_, SIGKILL);
}

// Entries are tried in order and an empty one means the current folder, so "/usr/bin::/bin" checks
// /usr/bin, then ., then /bin; a hit must be a regular file the caller may execute.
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
  fs::path program = command.program;
  // A name containing '/' is used directly as a path; only bare names are searched, and a miss
  // reports ENOENT.
  if (command.program.find('/') == std::string::npos) {
    auto found = find_program(command.program, search_path_for(command));
    if (!found) return std::unexpected(os_error(ENOENT));
    program = std::move(*found);
  }

  // Everything the child needs is prepared here: after fork it may not allocate.
  std::vector<std::string> args;
  // argv[0] is the name as given, not the resolved path.
  args.push_back(command.program);
  args.insert(args.end(), command.args.begin(), command.args.end());
  std::vector<char*> argv;
  for (auto& arg : args) argv.push_back(arg.data());
  argv.push_back(nullptr);
  std::vector<std::string> env = child_environment(command);
  std::vector<char*> envp;
  for (auto& entry : env) envp.push_back(entry.data());
  envp.push_back(nullptr);
  const std::string cwd = command.cwd ? command.cwd->string() : std::string();

  Child child;
  UniqueFd null_fd;
  Pipe pipes[3];
  int sources[3] = {-1, -1, -1};
  const Stdio* streams[3] = {&command.in, &command.out, &command.err};
  // inherit leaves -1, fd passes the caller's descriptor, null shares one /dev/null opened on
  // first need, and pipe gives the child the read end for stdin and the write end for the outputs.
  for (int target = 0; target < 3; ++target) {
    switch (streams[target]->kind) {
      case Stdio::Kind::inherit: break;
      case Stdio::Kind::fd: sources[target] = streams[target]->fd; break;
      case Stdio::Kind::null: {
        if (!null_fd.valid()) {
          auto opened = open_null();
          if (!opened) return std::unexpected(opened.error());
          null_fd = std::move(*opened);
        }
        sources[target] = null_fd.get();
        break;
      }
      case Stdio::Kind::pipe: {
        auto made = make_pipe();
        if (!made) return std::unexpected(made.error());
        pipes[target] = std::move(*made);
        sources[target] = target == 0 ? pipes[target].read.get() : pipes[target].write.get();
        break;
      }
    }
  }
  auto report = make_pipe();
  if (!report) return std::unexpected(report.error());

  const ChildSetup setup{program.c_str(), argv.data(), envp.data(), cwd.empty() ? nullptr : cwd.c_str(),
                         {sources[0], sources[1], sources[2]}, command.die_with_parent, ::getpid(),
                         report->write.get()};
  const pid_t pid = ::fork();
  if (pid < 0) return std::unexpected(os_error(errno));
  if (pid == 0) run_child(setup);

  child.pid_ = pid;
  child.leads_group_ = command.die_with_parent;
  // The parent's copy of the write end must close here, or read would never see end of file after
  // a successful exec.
  report->write.reset();
  // The report pipe closes at exec (success) or carries the errno of the failed step.
  int child_error = 0;
  ssize_t n;
  do {
    n = ::read(report->read.get(), &child_error, sizeof child_error);
  } while (n < 0 && errno == EINTR);
  // A full errno means a setup step or exec failed and the child is exiting with 127, so it is
  // reaped before the errno is returned; zero bytes mean exec succeeded.
  if (n == sizeof child_error) {
    child.wait();
    return std::unexpected(os_error(child_error));
  }
  // Only the parent's ends are kept; the child's ends close when pipes goes out of scope.
  if (command.in.kind == Stdio::Kind::pipe) child.stdin_ = std::move(pipes[0].write);
  if (command.out.kind == Stdio::Kind::pipe) child.stdout_ = std::move(pipes[1].read);
  if (command.err.kind == Stdio::Kind::pipe) child.stderr_ = std::move(pipes[2].read);
  return child;
}

std::expected<Output, std::string> output(Command command) {
  // Both outputs are forced to pipes; stdin stays as the command set it.
  command.out = Stdio::piped();
  command.err = Stdio::piped();
  auto child = spawn(command);
  if (!child) return std::unexpected(child.error());

  Output result;
  pollfd fds[2] = {{child->stdout_pipe().get(), POLLIN, 0}, {child->stderr_pipe().get(), POLLIN, 0}};
  std::string* sinks[2] = {&result.out, &result.err};
  int open_streams = 2;
  char buffer[16384];
  // Both pipes are read as data arrives, so a child filling one pipe is not stalled while the
  // other is waited on.
  while (open_streams > 0) {
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      const int error = errno;
      child->kill();
      child->wait();
      return std::unexpected(os_error(error));
    }
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      const ssize_t n = ::read(fds[i].fd, buffer, sizeof buffer);
      if (n < 0 && errno == EINTR) continue;
      if (n > 0) {
        sinks[i]->append(buffer, static_cast<std::size_t>(n));
      } else {
        // End of file or a read error takes the stream out of polling, since poll ignores a
        // negative fd; the loop ends once both are out.
        fds[i].fd = -1;
        --open_streams;
      }
    }
  }
  // The exit status is collected only after both streams have ended.
  auto status = child->wait();
  if (!status) return std::unexpected(status.error());
  result.status = *status;
  return result;
}

}  // namespace bridge
