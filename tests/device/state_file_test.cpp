/*
 * Tests saving the device's state to a JSON file and loading it back. Saving must leave a file
 * that only its owner can read and write, whatever the umask or the mode of an earlier file, and
 * no temporary beside it. Loading must tell a file it cannot read from one whose content is
 * damaged, and name the path and the reason. Each test works in a directory of its own, which the
 * fixture creates and removes.
 */
#include "device/state_file.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

namespace corvel::device {
namespace {

namespace fs = std::filesystem;

// 64 lower-case hex digits, the form that both the secret and the host's fingerprint must have.
const std::string kHex64 = "00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff";

class StateFileTest : public ::testing::Test {
 protected:
  StateFileTest() {
    // The process id and the test's name keep concurrent runs apart. The directory is still
    // cleared first, since an earlier process with the same id may have left one behind.
    dir_ = fs::temp_directory_path() / ("corvel-device-state-" + std::to_string(::getpid()) + "-" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  ~StateFileTest() override { fs::remove_all(dir_); }

  // The stream is a temporary, so the file is flushed and closed when the statement ends and can
  // be loaded right after.
  void write(const fs::path& path, const std::string& text) { std::ofstream(path, std::ios::binary) << text; }

  fs::path dir_;
  // The name ends in a two-byte UTF-8 character, so the round trip covers text beyond ASCII.
  const DeviceState state_{"device-1", "Tablet \xC3\xA9", kHex64, std::string(64, 'a'), "Office Mac"};
};

mode_t mode_of(const fs::path& path) {
  // Zeroed, so a failed stat() yields mode 0, which matches no expected value. The mask drops the
  // file type and keeps the permission and special bits.
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0);
  return st.st_mode & 07777;
}

TEST_F(StateFileTest, SavedStateReadsBackAndIsPrivate) {
  const fs::path path = dir_ / "state.json";
  // The umask belongs to the whole process, so it is put back before any assertion can leave the
  // test.
  const mode_t old_umask = ::umask(0);  // a permissive umask must not widen the mode
  auto saved = save_state(path, state_);
  ::umask(old_umask);
  ASSERT_TRUE(saved.ok()) << saved.error().display();
  EXPECT_EQ(mode_of(path), 0600u);
  auto loaded = load_state(path);
  ASSERT_TRUE(loaded.ok()) << loaded.error().display();
  EXPECT_EQ(*loaded, state_);
  // Only the file itself is left behind: the temporary was renamed over it.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir_), fs::directory_iterator()), 1);
}

TEST_F(StateFileTest, SavingReplacesAnOpenFileAndMakesItPrivate) {
  const fs::path path = dir_ / "state.json";
  write(path, "old");
  // Opened to everyone first: rewriting the content in place would keep this mode, so 0600
  // afterwards shows that saving sets the mode itself.
  fs::permissions(path, fs::perms::all);
  DeviceState next = state_;
  next.secret = std::string(64, 'b');
  ASSERT_TRUE(save_state(path, next).ok());
  EXPECT_EQ(mode_of(path), 0600u);
  EXPECT_EQ(load_state(path)->secret, next.secret);
}

TEST_F(StateFileTest, SavingIntoAMissingDirectoryFailsWithThePath) {
  // The parent directory is never created, and saving is expected to fail instead of creating it.
  const fs::path path = dir_ / "missing" / "state.json";
  auto saved = save_state(path, state_);
  ASSERT_FALSE(saved.ok());
  EXPECT_EQ(saved.error().display(), "writing " + path.string() + ": No such file or directory");
}

TEST_F(StateFileTest, DamagedFilesAreRefusedWithTheReason) {
  // The valid last three fields, so that a case about the id or the name has a single fault. Cases
  // with a fault in these fields write them out in full.
  const std::string good_tail =
      "\"secret\":\"" + kHex64 + "\",\"host_fingerprint\":\"" + kHex64 + "\",\"host_name\":\"Mac\"}";
  struct Case {
    std::string text;
    std::string reason;
  };
  // An empty file counts as invalid JSON, just like an object that is cut off. "abc" is proper hex
  // but too short, while 64 capital letters have the right length and the wrong case.
  const Case cases[] = {
      {"", "it is not valid JSON"},
      {"{\"device_id\":\"d\"", "it is not valid JSON"},
      {"[]", "it is not a JSON object"},
      {"{\"device_name\":\"n\"," + good_tail, "\"device_id\" is missing"},
      {"{\"device_id\":7,\"device_name\":\"n\"," + good_tail, "\"device_id\" is not a string"},
      {"{\"device_id\":\"\",\"device_name\":\"n\"," + good_tail, "\"device_id\" is empty"},
      {"{\"device_id\":\"d\",\"device_name\":null," + good_tail, "\"device_name\" is not a string"},
      {"{\"device_id\":\"d\",\"device_name\":\"n\",\"secret\":\"abc\",\"host_fingerprint\":\"" + kHex64 +
           "\",\"host_name\":\"Mac\"}",
       "\"secret\" is not 64 lower-case hex digits"},
      {"{\"device_id\":\"d\",\"device_name\":\"n\",\"secret\":\"" + kHex64 + "\",\"host_fingerprint\":\"" +
           std::string(64, 'A') + "\",\"host_name\":\"Mac\"}",
       "\"host_fingerprint\" is not 64 lower-case hex digits"},
      {"{\"device_id\":\"d\",\"device_name\":\"n\",\"secret\":\"" + kHex64 + "\",\"host_fingerprint\":\"" +
           kHex64 + "\"}",
       "\"host_name\" is missing"},
  };
  const fs::path path = dir_ / "state.json";
  for (const Case& c : cases) {
    // Each write truncates the file, so nothing of the previous case remains.
    write(path, c.text);
    auto loaded = load_state(path);
    ASSERT_FALSE(loaded.ok()) << c.text;
    EXPECT_EQ(loaded.error().display(), "state file " + path.string() + " is damaged: " + c.reason) << c.text;
  }
  // Unknown keys are no damage.
  write(path, "{\"device_id\":\"d\",\"device_name\":\"n\",\"extra\":[1]," + good_tail);
  EXPECT_TRUE(load_state(path).ok());
}

// The message starts with "reading", not with the "is damaged" wording, so a file that does not
// exist is not mistaken for a broken one.
TEST_F(StateFileTest, MissingFileIsAReadError) {
  auto loaded = load_state(dir_ / "none.json");
  ASSERT_FALSE(loaded.ok());
  EXPECT_EQ(loaded.error().display(),
            "reading " + (dir_ / "none.json").string() + ": No such file or directory");
}

}  // namespace
}  // namespace corvel::device
