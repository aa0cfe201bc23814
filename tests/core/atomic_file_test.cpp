#include "corvel/core/fs/atomic_file.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

namespace corvel::core {
namespace {

namespace fs = std::filesystem;

class AtomicFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("corvel-atomic-" + std::to_string(::getpid()));
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }
  static std::string read(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
  }
  std::size_t entries() const {
    return static_cast<std::size_t>(std::distance(fs::directory_iterator(dir_), fs::directory_iterator()));
  }
  fs::path dir_;
};

// The file is replaced whole, takes the given mode whatever the umask, and
// no temporary is left beside it.
TEST_F(AtomicFileTest, ReplacesTheFileWholeWithItsModeAndNothingBeside) {
  const fs::path file = dir_ / "settings.json";
  const mode_t old_mask = ::umask(0);
  const auto first = write_file_atomically(file, "first", 0600);
  ::umask(old_mask);
  ASSERT_TRUE(first) << first.error().display();
  const auto second = write_file_atomically(file, "second, longer", 0644);
  ASSERT_TRUE(second) << second.error().display();
  EXPECT_EQ(read(file), "second, longer");
  struct stat info {};
  ASSERT_EQ(::stat(file.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0644u);
  EXPECT_EQ(entries(), 1u);
}

// A link in the file's place is replaced, not followed: the file it pointed
// at keeps what it held.
TEST_F(AtomicFileTest, ALinkInThePlaceIsReplacedNotFollowed) {
  const fs::path elsewhere = dir_ / "elsewhere";
  std::ofstream(elsewhere) << "someone else's";
  const fs::path file = dir_ / "state.json";
  fs::create_symlink(elsewhere, file);
  ASSERT_TRUE(write_file_atomically(file, "ours", 0600));
  EXPECT_FALSE(fs::is_symlink(file));
  EXPECT_EQ(read(file), "ours");
  EXPECT_EQ(read(elsewhere), "someone else's");
}

// A write that cannot finish keeps the old file and leaves no temporary; the
// error is the system's own.
TEST_F(AtomicFileTest, AFailedWriteKeepsTheOldFile) {
  const fs::path file = dir_ / "a";
  ASSERT_TRUE(write_file_atomically(file, "old", 0600));
  // A folder where the file should be: the rename over it fails.
  const fs::path blocked = dir_ / "blocked";
  fs::create_directories(blocked / "inside");
  const auto refused = write_file_atomically(blocked, "new", 0600);
  ASSERT_FALSE(refused);
  EXPECT_FALSE(refused.error().display().empty());
  EXPECT_EQ(entries(), 2u);  // "a" and "blocked", no temporary
  const auto missing = write_file_atomically(dir_ / "no-such-folder" / "b", "x", 0600);
  EXPECT_FALSE(missing);
  EXPECT_EQ(read(file), "old");
}

}  // namespace
}  // namespace corvel::core
