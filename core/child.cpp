// The parent's side of a started child: how it ended, waiting, killing and collecting its output.
#include "core/process.h"

#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "core/text.h"

namespace core {
namespace {

// Reads both descriptors (-1: none) to their end at once, so that a child filling one pipe never
// blocks on it while the other is read. A failed poll or read is an error, never an end.
std::expected<void, std::string> read_both(std::array<int, 2> fds, std::array<std::string*, 2> sinks) {
  pollfd polled[2] = {{fds[0], POLLIN, 0}, {fds[1], POLLIN, 0}};
  int open_streams = (fds[0] >= 0 ? 1 : 0) + (fds[1] >= 0 ? 1 : 0);
  char buffer[16384];
  while (open_streams > 0) {
    if (::poll(polled, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(os_error_text(errno));
    }
    for (int i = 0; i < 2; ++i) {
      if (polled[i].fd < 0 || polled[i].revents == 0) continue;
      const ssize_t n = ::read(polled[i].fd, buffer, sizeof buffer);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return std::unexpected(os_error_text(errno));
      if (n == 0) {
        polled[i].fd = -1;
        --open_streams;
        continue;
      }
      sinks[i]->append(buffer, static_cast<std::size_t>(n));
    }
  }
  return {};
}

}  // namespace

bool ExitStatus::success() const { return WIFEXITED(raw) && WEXITSTATUS(raw) == 0; }

std::optional<int> ExitStatus::code() const {
  if (WIFEXITED(raw)) return WEXITSTATUS(raw);
  return std::nullopt;
}

std::string ExitStatus::text() const {
  if (WIFEXITED(raw)) return fmt::format("exit code: {}", WEXITSTATUS(raw));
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

Child& Child::operator=(Child&& other) noexcept {
  pid_ = std::exchange(other.pid_, -1);
  leads_group_ = std::exchange(other.leads_group_, false);
  status_ = std::exchange(other.status_, std::nullopt);
  stdin_ = std::move(other.stdin_);
  stdout_ = std::move(other.stdout_);
  stderr_ = std::move(other.stderr_);
  return *this;
}

std::expected<ExitStatus, std::string> Child::wait() {
  if (status_) return *status_;
  stdin_.reset();
  int raw = 0;
  for (;;) {
    if (::waitpid(pid_, &raw, 0) == pid_) break;
    if (errno != EINTR) return std::unexpected(os_error_text(errno));
  }
  status_ = ExitStatus{raw};
  return *status_;
}

std::expected<std::optional<ExitStatus>, std::string> Child::try_wait() {
  if (status_) return status_;
  int raw = 0;
  const pid_t done = ::waitpid(pid_, &raw, WNOHANG);
  if (done < 0) return std::unexpected(os_error_text(errno));
  if (done == 0) return std::optional<ExitStatus>{};
  status_ = ExitStatus{raw};
  return status_;
}

void Child::kill() {
  // Once reaped the pid may belong to another process: never signal it then. Until then the
  // group id cannot be reused either, so the group reaches whatever the child started.
  if (pid_ <= 0 || status_) return;
  if (leads_group_ && ::kill(-pid_, SIGKILL) == 0) return;
  ::kill(pid_, SIGKILL);
}

std::expected<Output, std::string> Child::wait_with_output() {
  // A child that reads its input to the end must see that end, or both sides wait for ever.
  stdin_.reset();
  Output result;
  if (auto read = read_both({stdout_.get(), stderr_.get()}, {&result.out, &result.err}); !read) {
    kill();
    (void)wait();
    return std::unexpected(read.error());
  }
  auto status = wait();
  if (!status) return std::unexpected(status.error());
  result.status = *status;
  return result;
}

std::expected<Output, std::string> output(Command command) {
  command.out = Stdio::piped();
  command.err = Stdio::piped();
  auto child = spawn(command);
  if (!child) return std::unexpected(child.error());
  return child->wait_with_output();
}

}  // namespace core
