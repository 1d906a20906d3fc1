#include "core/fs.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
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

// Creates or truncates `path` and writes every byte.
std::expected<void, std::string> write_file(const fs::path& path, std::span<const std::uint8_t> bytes) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) return std::unexpected(os_error_text(errno));
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      const int error = errno;
      ::close(fd);
      return std::unexpected(os_error_text(error));
    }
    done += static_cast<std::size_t>(n);
  }
  if (::close(fd) != 0) return std::unexpected(os_error_text(errno));
  return {};
}

// The last component as UTF-8, or nothing for a root or a path ending in "..".
std::optional<std::string> file_name_of(const fs::path& target) {
  const fs::path name = target.filename();
  if (name.empty() || name == "." || name == "..") return std::nullopt;
  return name.string();
}

}  // namespace

std::expected<void, std::string> write_atomic(const fs::path& target,
                                              std::span<const std::uint8_t> bytes) {
  fs::path parent = target.parent_path();
  if (parent.empty()) parent = ".";
  std::error_code error;
  fs::create_directories(parent, error);
  if (error) return std::unexpected(error_text(error));

  const auto name = file_name_of(target);
  if (!name) return std::unexpected("missing file name");
  const fs::path temporary = parent / fmt::format(".{}.{}.tmp", *name, ::getpid());

  if (auto written = write_file(temporary, bytes); !written) return written;
  // unlink() refuses a folder (EISDIR), so a folder under the target's name is never deleted.
  if (fs::exists(target, error) && ::unlink(target.c_str()) != 0) {
    return std::unexpected(os_error_text(errno));
  }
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
  std::string bytes;
  char buffer[16384];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      const int error = errno;
      ::close(fd);
      return std::unexpected(os_error_text(error));
    }
    if (n == 0) break;
    bytes.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return bytes;
}

std::optional<fs::path> executable_dir() {
  std::error_code error;
  const fs::path exe = fs::read_symlink("/proc/self/exe", error);
  if (error || !exe.has_parent_path()) return std::nullopt;
  return exe.parent_path();
}

}  // namespace core
