// HTTPS downloads into memory (the uv archive), and the SHA-256 digest that checks them.
#pragma once

#include <chrono>
#include <cstddef>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace bridge {

struct DownloadLimits {
  std::chrono::seconds connect{20};
  // The longest silence while waiting for data; the download as a whole has no limit.
  std::chrono::seconds read{60};
  std::size_t max_bytes = 209'715'200;  // the body is cut here, without an error
  long max_redirects = 5;
};

struct DownloadRequest {
  std::string url;
  DownloadLimits limits;
  // Trusted certificates instead of the system's (tests use their own authority).
  std::optional<std::filesystem::path> ca_file;
};

// One GET over HTTPS with a fresh connection, following redirects (HTTPS only). A connection
// failure, a time-out, a status of 400 or above or a read error gives the HTTP client's own
// description of it.
std::expected<std::string, std::string> https_get(const DownloadRequest& request);

// 64 lower-case hexadecimal digits.
std::string sha256_hex(std::string_view bytes);

}  // namespace bridge
