/*
 * Finds or installs the uv program under the data folder. ensure_uv returns the override
 * variable's value or the kept copy when there is one. Otherwise it downloads the archive,
 * compares its SHA-256 with the source's digest, and only then lets store_and_unpack write it to
 * runtime/uv/download, unpack it with tar into the version folder and delete it. kept_uv_path
 * alone spells the final location, so the early lookup and the check after unpacking name the same
 * file.
 */
#include "bridge/uv.h"

#include <cstdlib>
#include <system_error>

#include <fmt/format.h>

#include "core/fs.h"
#include "core/process.h"
#include "core/text.h"

namespace bridge {
namespace fs = std::filesystem;
namespace {

fs::path uv_dir(const fs::path& data_dir) { return data_dir / "runtime" / "uv"; }

// create_directories reports no error when the folder already exists, so repeated installs pass;
// any other failure becomes the OS message for its error code.
std::expected<void, std::string> make_folder(const fs::path& folder) {
  std::error_code error;
  fs::create_directories(folder, error);
  if (error) return std::unexpected(core::os_error_text(error.value()));
  return {};
}

// Writes the verified archive and unpacks it into the version folder.
std::expected<fs::path, std::string> store_and_unpack(const fs::path& data_dir, std::string_view archive_bytes) {
  const fs::path download_dir = uv_dir(data_dir) / "download";
  const fs::path archive = download_dir / "uv.tar.gz";
  const fs::path version_dir = uv_dir(data_dir) / std::string(UV_VERSION);
  if (auto made = make_folder(download_dir); !made) return std::unexpected(made.error());
  if (auto written = core::write_file(archive, archive_bytes); !written) return std::unexpected(written.error());
  // tar's -C needs the version folder to exist before it runs.
  if (auto made = make_folder(version_dir); !made) return std::unexpected(made.error());

  core::Command tar;
  tar.program = "tar";
  // The archive holds uv inside one top folder.
  tar.args = {"-xf", archive.string(), "-C", version_dir.string(), "--strip-components=1"};
  tar.in = core::Stdio::inherit();
  auto child = core::spawn(tar);
  if (!child) return std::unexpected(fmt::format("Could not unpack uv: {}", child.error()));
  const auto status = child->wait();
  std::error_code ignored;
  // The archive is deleted whatever tar's outcome, and a failed removal is ignored, since only the
  // check below decides success.
  fs::remove(archive, ignored);

  const fs::path kept = kept_uv_path(data_dir);
  // Success needs all three: wait returned a status, tar exited successfully, and a file exists at
  // kept_uv_path, which is where the archive's top-level uv lands once --strip-components=1 drops
  // the folder.
  if (!status || !status->success() || !core::is_file(kept)) return std::unexpected("Could not unpack uv.");
  return kept;
}

}  // namespace

UvSource official_uv_source() {
  return UvSource{
      .download = {.url = "https://github.com/astral-sh/uv/releases/download/0.13.5/uv-x86_64-unknown-linux-gnu.tar.gz",
                   .limits = {},
                   .ca_file = std::nullopt},
      .sha256 = "f68d291c75783122dad58ab77def0e13f3233f358731db5d6d7e8715603b928f",
  };
}

fs::path kept_uv_path(const fs::path& data_dir) { return uv_dir(data_dir) / std::string(UV_VERSION) / "uv"; }

std::expected<fs::path, std::string> ensure_uv(const BridgePaths& paths, const ProgressSink& progress) {
  return ensure_uv(paths, progress, official_uv_source());
}

std::expected<fs::path, std::string> ensure_uv(const BridgePaths& paths, const ProgressSink& progress,
                                               const UvSource& source) {
  // Used exactly as set; an empty value counts as set.
  if (const char* override_path = std::getenv("VOSSEL_UV"); override_path != nullptr) return fs::path(override_path);
  // A copy kept by an earlier run returns at once, with no progress report and no download.
  if (const fs::path kept = kept_uv_path(paths.data_dir); core::is_file(kept)) return kept;

  progress(InstallProgress{"setup", 0.0f, "Downloading the Python installer"});
  auto bytes = https_get(source.download);
  if (!bytes) return std::unexpected(fmt::format("Could not download uv: {}", bytes.error()));
  // Nothing touches the disk before the digest matched.
  if (const std::string digest = sha256_hex(*bytes); digest != source.sha256) {
    // The comparison is exact text equality, so the expected digest must be written in the same
    // case as sha256_hex produces.
    return std::unexpected(fmt::format("The uv download did not match its checksum (got {}).", digest));
  }
  return store_and_unpack(paths.data_dir, *bytes);
}

}  // namespace bridge
