#include "core/fs.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <system_error>

#include <fmt/format.h>

#include "core/text.h"

namespace core {
namespace fs = std::filesystem;
namespace {

std::string error_text(const std::error_code& error) {
  return error.category() == std::generic_category() || error.category() == std::system_category()
             ? os_error_text(error.value())
             : error.message();
}

// Writes every byte and makes them durable before a rename publishes them.
std::expected<void, std::string> write_durably(int fd, std::span<const std::uint8_t> bytes) {
  if (auto written = write_all(fd, std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
      !written) {
    return written;
  }
  // EINVAL: the file system cannot sync; the bytes are still written.
  if (::fsync(fd) != 0 && errno != EINVAL) return std::unexpected(os_error_text(errno));
  return {};
}

// Creates `path` as a new file and writes it; a link or any file already at that name makes the
// open fail instead of being followed or reused.
std::expected<void, std::string> write_new_file(const fs::path& path, std::span<const std::uint8_t> bytes) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
  if (fd < 0) return std::unexpected(os_error_text(errno));
  auto written = write_durably(fd, bytes);
  if (::close(fd) != 0 && written) return std::unexpected(os_error_text(errno));
  return written;
}

// The last component as UTF-8, or nothing for a root, a path ending in ".." or a name that is not
// UTF-8.
std::optional<std::string> file_name_of(const fs::path& target) {
  const fs::path name = target.filename();
  if (name.empty() || name == "." || name == ".." || !is_valid_utf8(name.native())) return std::nullopt;
  return name.string();
}

// Only a missing target or a regular file (also behind a link) may be replaced: renaming over a
// device node or a FIFO would remove it from the system.
std::expected<void, std::string> check_replaceable(const fs::path& target) {
  struct stat st {};
  if (::stat(target.c_str(), &st) != 0) return {};  // missing, or a dangling link the rename replaces
  if (S_ISREG(st.st_mode)) return {};
  if (S_ISDIR(st.st_mode)) return std::unexpected(os_error_text(EISDIR));
  return std::unexpected("the target exists and is not a regular file");
}

// The process id in a temporary name of `name` (".{name}.{pid}.tmp").
std::optional<pid_t> temporary_pid(std::string_view entry, std::string_view name) {
  const std::string prefix = fmt::format(".{}.", name);
  constexpr std::string_view suffix = ".tmp";
  if (entry.size() <= prefix.size() + suffix.size() || !entry.starts_with(prefix) || !entry.ends_with(suffix)) {
    return std::nullopt;
  }
  const std::string_view digits = entry.substr(prefix.size(), entry.size() - prefix.size() - suffix.size());
  pid_t pid = 0;
  const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), pid);
  if (ec != std::errc{} || end != digits.data() + digits.size() || pid <= 0) return std::nullopt;
  return pid;
}

// Removes what earlier writes of `name` left behind when they failed or were killed before the
// rename: this process's own temporary file and those of processes that no longer run. Another
// running process's file may be a write in progress and stays.
void remove_stale_temporaries(const fs::path& parent, std::string_view name) {
  std::error_code error;
  for (fs::directory_iterator it(parent, error), end; !error && it != end; it.increment(error)) {
    const auto pid = temporary_pid(it->path().filename().native(), name);
    if (!pid) continue;
    if (*pid == ::getpid() || (::kill(*pid, 0) != 0 && errno == ESRCH)) ::unlink(it->path().c_str());
  }
}

// Reads to the end; more than `limit` bytes is refused.
std::expected<std::string, std::string> read_all(int fd, std::size_t limit) {
  std::string bytes;
  char buffer[16384];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::unexpected(os_error_text(errno));
    if (n == 0) return bytes;
    bytes.append(buffer, static_cast<std::size_t>(n));
    if (bytes.size() > limit) return std::unexpected(fmt::format("the file is larger than {} bytes", limit));
  }
}

// The open file when it is a regular file of at most `limit` bytes.
std::expected<std::string, std::string> read_regular(int fd, std::size_t limit) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return std::unexpected(os_error_text(errno));
  if (!S_ISREG(st.st_mode)) return std::unexpected("not a regular file");
  if (static_cast<std::uintmax_t>(st.st_size) > limit) {
    return std::unexpected(fmt::format("the file is larger than {} bytes", limit));
  }
  return read_all(fd, limit);
}

}  // namespace

bool has_nul(std::string_view path) { return path.find('\0') != std::string_view::npos; }

UniqueFd& UniqueFd::operator=(UniqueFd&& other) noexcept {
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
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::unexpected(os_error_text(errno));
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

std::expected<UniqueFd, std::string> open_truncated(const fs::path& path) {
  UniqueFd file(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
  if (!file.valid()) return std::unexpected(os_error_text(errno));
  return file;
}

std::expected<void, std::string> write_file(const fs::path& path, std::string_view bytes) {
  auto file = open_truncated(path);
  if (!file) return std::unexpected(file.error());
  return write_all(file->get(), bytes);
}

bool is_file(const fs::path& path) {
  std::error_code error;
  return fs::is_regular_file(path, error);
}

std::expected<void, std::string> write_atomic(const fs::path& target,
                                              std::span<const std::uint8_t> bytes) {
  // Checked before anything is created: the system would take the path as cut at the NUL.
  if (has_nul(target.native())) return std::unexpected(std::string(nul_in_path_message));
  fs::path parent = target.parent_path();
  if (parent.empty()) parent = ".";
  std::error_code error;
  fs::create_directories(parent, error);
  if (error) return std::unexpected(error_text(error));

  const auto name = file_name_of(target);
  if (!name) return std::unexpected("missing file name");
  if (auto replaceable = check_replaceable(target); !replaceable) return replaceable;
  remove_stale_temporaries(parent, *name);
  const fs::path temporary = parent / fmt::format(".{}.{}.tmp", *name, ::getpid());

  if (auto written = write_new_file(temporary, bytes); !written) return written;
  // rename() replaces the target in one step: at every moment it holds the old or the new bytes.
  if (::rename(temporary.c_str(), target.c_str()) != 0) {
    const int rename_error = errno;
    ::unlink(temporary.c_str());
    return std::unexpected(os_error_text(rename_error));
  }
  return {};
}

std::expected<void, std::string> write_atomic(const fs::path& target, std::string_view text) {
  return write_atomic(target, std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
}

std::expected<std::string, std::string> read_file(const fs::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(os_error_text(errno));
  auto bytes = read_all(fd, std::string().max_size());
  ::close(fd);
  return bytes;
}

std::expected<std::string, std::string> read_regular_file(const fs::path& path, std::size_t limit) {
  // Looked at before opening: opening a device can have effects of its own.
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::unexpected(os_error_text(errno));
  if (!S_ISREG(st.st_mode)) return std::unexpected("not a regular file");
  // O_NONBLOCK: a FIFO put in the file's place after the check does not hold the open.
  const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(os_error_text(errno));
  auto bytes = read_regular(fd, limit);
  ::close(fd);
  return bytes;
}

std::optional<fs::path> executable_dir() {
  std::error_code error;
  const fs::path exe = fs::read_symlink("/proc/self/exe", error);
  if (error || !exe.has_parent_path()) return std::nullopt;
  return exe.parent_path();
}

std::string path_text(const fs::path& path) { return to_utf8_lossy(path.native()); }

}  // namespace core
