// Replacing a file without ever leaving a half-written file under its name.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace core {

// Writes `bytes` to a temporary file beside `target` (".{name}.{pid}.tmp"), removes the old target
// and renames the temporary file into its place. The error is the system's text ("... (os error N)")
// or "missing file name".
std::expected<void, std::string> write_atomic(const std::filesystem::path& target,
                                              std::span<const std::uint8_t> bytes);

// The same for text content.
std::expected<void, std::string> write_atomic(const std::filesystem::path& target,
                                              std::string_view text);

// The whole file as bytes; the error is the system's text ("... (os error N)").
std::expected<std::string, std::string> read_file(const std::filesystem::path& path);

// The folder that holds the running executable, when it can be told.
std::optional<std::filesystem::path> executable_dir();

}  // namespace core
