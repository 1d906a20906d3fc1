// Reading files and trimming texts, shared by the manifest, the registry and the log tail.
#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

namespace bridge {

// The whole file, which must be UTF-8 ("stream did not contain valid UTF-8" otherwise).
std::expected<std::string, std::string> read_text_file(const std::filesystem::path& path);


// The last `count` code points of the valid UTF-8 `text` (all of it when shorter).
std::string_view last_code_points(std::string_view text, std::size_t count);


}  // namespace bridge
