#include "core/fs.h"

#include <unistd.h>

#include <fstream>
#include <sstream>

#include <fmt/format.h>
#include <gtest/gtest.h>

namespace {
namespace fs = std::filesystem;

class WriteAtomic : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / fmt::format("vossel-fs-{}-{}", ::getpid(), counter_++);
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }

  static std::string read(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }
  std::vector<fs::path> leftovers() const {
    std::vector<fs::path> found;
    for (const auto& entry : fs::recursive_directory_iterator(dir_)) {
      if (entry.path().filename().string().ends_with(".tmp")) found.push_back(entry.path());
    }
    return found;
  }

  fs::path dir_;
  static inline int counter_ = 0;
};

TEST_F(WriteAtomic, CreatesReplacesAndLeavesNoTemporary) {
  const fs::path target = dir_ / "deep" / "chain" / "clip.wav";
  ASSERT_TRUE(core::write_atomic(target, std::string_view("first")));
  EXPECT_EQ(read(target), "first");
  ASSERT_TRUE(core::write_atomic(target, std::string_view("second, longer")));
  EXPECT_EQ(read(target), "second, longer");
  EXPECT_TRUE(leftovers().empty());
}

TEST_F(WriteAtomic, BareFileNameGoesToTheCurrentFolder) {
  const fs::path before = fs::current_path();
  fs::current_path(dir_);
  const auto result = core::write_atomic("bare.txt", std::string_view("x"));
  fs::current_path(before);
  ASSERT_TRUE(result) << result.error();
  EXPECT_EQ(read(dir_ / "bare.txt"), "x");
}

TEST_F(WriteAtomic, FailuresNameTheirCause) {
  fs::create_directories(dir_ / "taken");
  const auto onto_folder = core::write_atomic(dir_ / "taken", std::string_view("x"));
  ASSERT_FALSE(onto_folder);
  EXPECT_EQ(onto_folder.error(), "Is a directory (os error 21)");
  EXPECT_TRUE(fs::is_directory(dir_ / "taken"));
  const fs::path temporary = dir_ / fmt::format(".taken.{}.tmp", ::getpid());
  EXPECT_TRUE(fs::exists(temporary)) << "the temporary file stays beside the folder";

  const auto no_name = core::write_atomic(dir_ / "..", std::string_view("x"));
  ASSERT_FALSE(no_name);
  EXPECT_EQ(no_name.error(), "missing file name");

  std::ofstream(dir_ / "file") << "x";
  const auto under_file = core::write_atomic(dir_ / "file" / "clip.wav", std::string_view("x"));
  ASSERT_FALSE(under_file);
  EXPECT_EQ(under_file.error(), "Not a directory (os error 20)");
}

TEST(ExecutableDir, IsTheFolderOfTheRunningProgram) {
  const auto dir = core::executable_dir();
  ASSERT_TRUE(dir);
  EXPECT_TRUE(fs::exists(*dir / "core_tests"));
}

}  // namespace
