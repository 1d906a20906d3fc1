// Files: owned descriptors, whole writes, and replacing a file without ever leaving a half-written
// file under its name.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

namespace core {

// The message for a path that holds a NUL character: the system would read such a path cut short
// at the NUL and so reach another file.
inline constexpr std::string_view nul_in_path_message = "the path contains a NUL character";

// True when the path holds a NUL character anywhere.
bool has_nul(std::string_view path);

// An owned file descriptor, closed when dropped.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  UniqueFd(UniqueFd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept;
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd() { reset(); }

  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  void reset(int fd = -1);

 private:
  int fd_ = -1;
};

// Writes every byte, retrying short and interrupted writes; the error is the system's text.
std::expected<void, std::string> write_all(int fd, std::string_view bytes);

// Opens the file for writing, created when missing and emptied when present (links followed); the
// error is the system's text.
std::expected<UniqueFd, std::string> open_truncated(const std::filesystem::path& path);

// Writes the whole file in place: open_truncated, then write_all. Not atomic: a failure can leave
// the file cut short.
std::expected<void, std::string> write_file(const std::filesystem::path& path, std::string_view bytes);

// True for a regular file, also behind a link; a folder, a missing or an unreadable path is not.
bool is_file(const std::filesystem::path& path);

// Writes `bytes` to a fresh temporary file beside `target` (".{name}.{pid}.tmp", never following a
// link or reusing a file there) and renames it over the target, so the target always holds either
// its old or its new bytes. Temporary files of earlier writes of the same target whose process is
// gone are removed first. A target that exists and is not a regular file (folder, device, FIFO,
// socket) is refused and nothing is touched. The error is the system's text ("... (os error N)"),
// "missing file name" (no last component, or one that is not UTF-8), or a sentence naming the fault.
std::expected<void, std::string> write_atomic(const std::filesystem::path& target,
                                              std::span<const std::uint8_t> bytes);

// The same for text content.
std::expected<void, std::string> write_atomic(const std::filesystem::path& target,
                                              std::string_view text);

// The whole file as bytes; the error is the system's text ("... (os error N)").
std::expected<std::string, std::string> read_file(const std::filesystem::path& path);

// A regular file of at most `limit` bytes. Anything else (a folder, FIFO, device or socket, also
// behind a link, or a larger file) is refused without reading it and without waiting on it.
std::expected<std::string, std::string> read_regular_file(const std::filesystem::path& path,
                                                          std::size_t limit);

// The folder that holds the running executable, when it can be told.
std::optional<std::filesystem::path> executable_dir();

// A path as text; bytes that are not UTF-8 become U+FFFD.
std::string path_text(const std::filesystem::path& path);

}  // namespace core
