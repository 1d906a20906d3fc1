#include "core/kokoro/probe.h"

#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>

#include <fmt/format.h>

#include "core/fs.h"

extern char** environ;

namespace core {
namespace {

constexpr time_t kAnswerSeconds = 10;

std::expected<KokoroMeasure, std::string> lost(std::string message) { return std::unexpected(std::move(message)); }

}  // namespace

bool kokoro_measure_fits(const KokoroMeasure& measure, std::size_t max_tokens) {
  if (!measure.complete) return false;
  // The library ends the process on a vector of max_tokens + 2 or more.
  const std::size_t longest = max_tokens + 1;
  return std::ranges::all_of(measure.vectors, [&](std::size_t tokens) {
    return tokens == longest || tokens + KOKORO_PROBE_MARGIN <= longest;
  });
}

std::filesystem::path kokoro_probe_program() {
  if (const char* program = std::getenv("VOSSEL_KOKORO_PROBE"); program != nullptr && *program != '\0') {
    return program;
  }
  const auto folder = executable_dir();
  return folder ? *folder / "vossel-kokoro-probe" : std::filesystem::path("vossel-kokoro-probe");
}

KokoroProbe::KokoroProbe(std::filesystem::path program, std::filesystem::path model_dir,
                         std::string espeak_data_path)
    : program_(std::move(program)), model_dir_(std::move(model_dir)), data_path_(std::move(espeak_data_path)) {}

KokoroProbe::~KokoroProbe() {
  const std::lock_guard hold(mutex_);
  stop_locked();
}

std::expected<KokoroMeasure, std::string> KokoroProbe::measure(std::int32_t sid, std::string_view extra,
                                                              std::string_view text) {
  const std::lock_guard hold(mutex_);
  if (fd_ >= 0 && owner_ != ::getpid()) {
    // A forked copy of the program: the helper belongs to the parent; this copy starts its own.
    ::close(fd_);
    fd_ = pid_ = -1;
  }
  if (!broken_.empty()) return lost(broken_);
  if (fd_ < 0) {
    if (auto started = start_locked(); !started) {
      broken_ = started.error();
      stop_locked();
      return lost(broken_);
    }
  }
  auto measured = exchange(sid, extra, text);
  if (!measured || !measured->complete) {
    // A hang is the probe's fault; a death may be the text's, and the helper starts again on the next.
    if (timed_out_) broken_ = fmt::format("{} stopped answering", program_.filename().string());
    stop_locked();
  }
  return measured;
}

std::expected<void, std::string> KokoroProbe::start_locked() {
  int ends[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) != 0) return std::unexpected("no socket for the probe");
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, ends[1], 0);
  posix_spawn_file_actions_adddup2(&actions, ends[1], 1);
  std::string program = program_.string(), model = model_dir_.string(), data = data_path_;
  char* argv[] = {program.data(), model.data(), data.data(), nullptr};
  const int spawned = posix_spawn(&pid_, program.c_str(), &actions, nullptr, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(ends[1]);
  if (spawned != 0) {
    ::close(ends[0]);
    pid_ = -1;
    return std::unexpected(fmt::format("{} could not be started", program));
  }
  fd_ = ends[0];
  owner_ = ::getpid();
  buffer_.clear();
  timed_out_ = false;
  const timeval timeout{kAnswerSeconds, 0};
  ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof(timeout));
  std::string line;
  if (!read_line(line) || line != "ok") {
    return std::unexpected(line.starts_with("error ") ? "the probe could not start: " + line.substr(6)
                                                       : std::string("the probe could not start"));
  }
  // A helper that dies on one letter would take every text for one that ends the library.
  const auto letter = exchange(0, "{}", "a");
  if (!letter || !letter->complete) return std::unexpected("the probe fails on every text");
  return {};
}

void KokoroProbe::stop_locked() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
  if (pid_ > 0 && owner_ == ::getpid()) {
    ::kill(pid_, SIGKILL);  // it may hang; it is ours and is not used again
    int status = 0;
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {}
  }
  pid_ = -1;
}

bool KokoroProbe::send_all(std::string_view bytes) const {
  while (!bytes.empty()) {
    const ssize_t sent = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (sent < 0 && errno == EINTR) continue;
    if (sent <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(sent));
  }
  return true;
}

bool KokoroProbe::read_line(std::string& line) {
  for (;;) {
    if (const auto end = buffer_.find('\n'); end != std::string::npos) {
      line.assign(buffer_, 0, end);
      buffer_.erase(0, end + 1);
      return true;
    }
    char chunk[4096];
    const ssize_t got = ::recv(fd_, chunk, sizeof chunk, 0);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) timed_out_ = true;
    if (got <= 0) {
      line = buffer_;
      return false;
    }
    buffer_.append(chunk, static_cast<std::size_t>(got));
  }
}

std::expected<KokoroMeasure, std::string> KokoroProbe::exchange(std::int32_t sid, std::string_view extra,
                                                               std::string_view text) {
  KokoroMeasure measured;
  if (!send_all(fmt::format("{} {} {}\n", sid, extra.size(), text.size())) || !send_all(extra) || !send_all(text)) {
    return measured;  // the helper is gone: the death of the previous text, or of this one
  }
  std::string line;
  while (read_line(line)) {
    if (line == "end") {
      measured.complete = true;
      return measured;
    }
    std::size_t tokens = 0;
    if (std::sscanf(line.c_str(), "vector %zu", &tokens) != 1) return lost("the probe answered out of turn");
    measured.vectors.push_back(tokens);
  }
  if (timed_out_) return lost(fmt::format("{} stopped answering", program_.filename().string()));
  return measured;
}

}  // namespace core
