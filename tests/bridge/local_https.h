// A local HTTPS server (tests/bridge/https_server.py) with its own self-signed certificate, and
// uv archives to serve from it.
#pragma once

#include <unistd.h>

#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "bridge/uv.h"
#include "core/process.h"
#include "tests/support/run_process.h"
#include "tests/support/temp_env.h"

namespace test_support {

class LocalHttps {
 public:
  // Serves `folder / "served"`, whose content the tests replace as they go.
  explicit LocalHttps(const std::filesystem::path& folder) : folder_(folder) {
    core::Command command;
    command.program = "/usr/bin/python3";
    command.args = {BRIDGE_TEST_DIR "/https_server.py", folder.string(), served().string()};
    command.remove_env = {"PYTHONHOME", "PYTHONPATH"};
    command.out = core::Stdio::piped();
    command.die_with_parent = true;
    auto child = core::spawn(command);
    if (!child) {
      ADD_FAILURE() << child.error();
      return;
    }
    child_ = std::move(*child);
    std::string line;
    char c = 0;
    while (::read(child_.stdout_pipe().get(), &c, 1) == 1 && c != '\n') line += c;
    port_ = line;
    if (port_.empty()) ADD_FAILURE() << "the HTTPS server did not start";
  }
  ~LocalHttps() {
    child_.kill();
    (void)child_.wait();
  }
  LocalHttps(const LocalHttps&) = delete;
  LocalHttps& operator=(const LocalHttps&) = delete;

  std::string url(const std::string& path) const { return "https://127.0.0.1:" + port_ + path; }
  std::filesystem::path ca_file() const { return folder_ / "cert.pem"; }
  std::filesystem::path served() const { return folder_ / "served"; }

  // A source of `path` on this server that trusts its certificate and expects `digest`.
  bridge::UvSource source(const std::string& path, const std::string& digest) const {
    bridge::UvSource source;
    source.download.url = url(path);
    source.download.ca_file = ca_file();
    source.sha256 = digest;
    return source;
  }

 private:
  std::filesystem::path folder_;
  core::Child child_;
  std::string port_;
};

// A gzip tar archive laid out like uv's release: `top`/uv (the stand-in uv) and `top`/uvx; `top`
// empty puts them at the top level. Gives the archive's bytes.
inline std::string make_uv_archive(const std::filesystem::path& work, const std::string& top = "uv-x86_64-unknown-linux-gnu",
                                   bool with_uv = true) {
  const std::filesystem::path tree = work / "tree";
  std::filesystem::remove_all(tree);
  const std::filesystem::path dir = top.empty() ? tree : tree / top;
  std::filesystem::create_directories(dir);
  if (with_uv) std::filesystem::copy_file(BRIDGE_TEST_DIR "/fake_uv/uv", dir / "uv");
  write_file(dir / "uvx", "#!/bin/sh\n");
  const auto archive = work / "archive.tar.gz";
  std::vector<std::string> command = {"/usr/bin/tar", "-czf", archive.string(), "-C", tree.string()};
  if (top.empty()) {
    if (with_uv) command.push_back("uv");
    command.push_back("uvx");
  } else {
    command.push_back(top);
  }
  const auto made = run_process(command);
  EXPECT_EQ(made.exit_code, 0) << made.err;
  return read_file(archive);
}

}  // namespace test_support
