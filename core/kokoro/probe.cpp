#include "core/kokoro/probe.h"

#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>

#include <fmt/format.h>

#include "core/fs.h"
#include "core/process.h"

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
  if (socket_.valid() && owner_ != ::getpid()) {
    // A forked copy of the program: the helper belongs to the parent (dropping it neither kills
    // nor waits); this copy starts its own.
    socket_.reset();
    helper_ = Child();
  }
  if (!broken_.empty()) return lost(broken_);
  if (!socket_.valid()) {
    if (auto started = start_locked(); !started) {
      broken_ = started.error();
      stop_locked();
      return lost(broken_);
    }
  }
  auto measured = exchange(sid, extra, text);
  if (!measured || !measured->complete) {
    // A hang is the probe's fault; a death may be the text's, and the helper starts again on the next.
    if (!measured && timed_out_) broken_ = measured.error();
    stop_locked();
  }
  return measured;
}

std::expected<void, std::string> KokoroProbe::start_locked() {
  int ends[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) != 0) return std::unexpected("no socket for the probe");
  UniqueFd ours(ends[0]), theirs(ends[1]);
  const std::string program = program_.string();
  Command command;
  command.program = program;
  command.args = {model_dir_.string(), data_path_};
  command.in = command.out = Stdio::to(theirs.get());
  auto spawned = spawn(command);
  // Only the helper may hold its end, or its death would not end our reads.
  theirs.reset();
  if (!spawned) return std::unexpected(fmt::format("{} could not be started", program));
  helper_ = std::move(*spawned);
  socket_ = std::move(ours);
  owner_ = ::getpid();
  buffer_.clear();
  timed_out_ = false;
  const timeval timeout{kAnswerSeconds, 0};
  ::setsockopt(socket_.get(), SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof(timeout));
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
  socket_.reset();
  if (helper_.pid() > 0 && owner_ == ::getpid()) {
    helper_.kill();  // it may hang; it is ours and is not used again
    (void)helper_.wait();
  }
  helper_ = Child();
}

bool KokoroProbe::send_all(std::string_view bytes) const {
  while (!bytes.empty()) {
    const ssize_t sent = ::send(socket_.get(), bytes.data(), bytes.size(), MSG_NOSIGNAL);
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
    const ssize_t got = ::recv(socket_.get(), chunk, sizeof chunk, 0);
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
