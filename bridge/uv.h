// The uv program that builds bridge environments: VOSSEL_UV when set, else the copy of uv 0.13.5
// kept in the data folder (runtime/uv/0.13.5/uv), else the official archive downloaded over HTTPS,
// checked against its built-in SHA-256 digest and unpacked with the system's tar.
#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include "bridge/download.h"
#include "bridge/paths.h"
#include "bridge/progress.h"

namespace bridge {

inline constexpr std::string_view UV_VERSION = "0.13.5";

// Where the archive comes from and the digest it must have.
struct UvSource {
  DownloadRequest download;
  std::string sha256;  // 64 lower-case hexadecimal digits
};

// The official Linux x86-64 archive of uv 0.13.5 and its published digest.
UvSource official_uv_source();

// data_dir/runtime/uv/0.13.5/uv
std::filesystem::path kept_uv_path(const std::filesystem::path& data_dir);

// The uv program's path, or a finished message. Reports "Downloading the Python installer" once
// when it downloads. The download is written to disk, unpacked and run only after its digest
// matched.
std::expected<std::filesystem::path, std::string> ensure_uv(const BridgePaths& paths, const ProgressSink& progress);

// The same with another source of the archive (tests serve their own).
std::expected<std::filesystem::path, std::string> ensure_uv(const BridgePaths& paths, const ProgressSink& progress,
                                                            const UvSource& source);

}  // namespace bridge
