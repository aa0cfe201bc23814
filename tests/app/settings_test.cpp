// "settings.json": the exact text written, the lenient read, and the files on
// disk (missing, damaged, rewritten).
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "corvel/app/settings.hpp"

namespace corvel::desktop {
namespace {

TEST(Settings, WrittenTextIsExact) {
  EXPECT_EQ(serialize_settings({}),
            "{\n  \"showInDock\": false,\n  \"keepAwake\": false,\n  \"fitToIphone\": true\n}");
  EXPECT_EQ(serialize_settings({.show_in_dock = true, .keep_awake = true, .fit_to_iphone = false}),
            "{\n  \"showInDock\": true,\n  \"keepAwake\": true,\n  \"fitToIphone\": false\n}");
}

TEST(Settings, ReadsLenientlyAndFallsBackWhole) {
  const StoredSettings defaults;
  const StoredSettings all_on{.show_in_dock = true, .keep_awake = true, .fit_to_iphone = true};
  struct Case {
    const char* text;
    StoredSettings expected;
  };
  const std::vector<Case> cases = {
      {"{\"showInDock\":true,\"keepAwake\":true,\"fitToIphone\":true}", all_on},
      {"{\"fitToIphone\":true,\"keepAwake\":true,\"showInDock\":true}", all_on},  // any order
      {"{\"fitToIphone\":false}", {.show_in_dock = false, .keep_awake = false, .fit_to_iphone = false}},
      {"{}", defaults},
      {" \n{\"keepAwake\": true, \"other\": [1, {\"keepAwake\": 3}], \"x\": null}\n\t",
       {.show_in_dock = false, .keep_awake = true, .fit_to_iphone = true}},  // unknown keys, nested included
      // Anything wrong loses all three, so fitToIphone is back to true.
      {"{\"keepAwake\":\"yes\",\"fitToIphone\":false}", defaults},
      {"{\"fitToIphone\":false,\"keepAwake\":1}", defaults},
      {"{\"fitToIphone\":false,\"showInDock\":null}", defaults},
      {"{\"fitToIphone\":false,\"showInDock\":{}}", defaults},
      {"{\"fitToIphone\":false,\"fitToIphone\":false}", defaults},  // a key given twice
      {"{\"fitToIphone\":false} x", defaults},                      // text after the object
      {"{\"fitToIphone\":false}{}", defaults},
      {"{\"fitToIphone\":false", defaults},  // truncated
      {"[{\"fitToIphone\":false}]", defaults},
      {"false", defaults},
      {"", defaults},
      {"\xff\xfe{}", defaults},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_settings(c.text), c.expected) << c.text;
}

class SettingsFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = std::filesystem::temp_directory_path() /
            ("corvel-settings-" + std::to_string(::getpid()) + "-" +
             ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::remove_all(root_);
  }
  void TearDown() override { std::filesystem::remove_all(root_); }

  std::string read(const std::filesystem::path& path) {
    std::ifstream file(path, std::ios::binary);
    std::ostringstream text;
    text << file.rdbuf();
    return text.str();
  }

  std::filesystem::path root_;
};

TEST_F(SettingsFileTest, MissingFileGivesDefaultsAndCreatesNothing) {
  EXPECT_EQ(load_settings(root_ / "app"), StoredSettings{});
  EXPECT_FALSE(std::filesystem::exists(root_));
}

TEST_F(SettingsFileTest, SaveCreatesTheDirectoriesAndReplacesTheWholeFile) {
  const auto dir = root_ / "a" / "b";
  const StoredSettings first{.show_in_dock = true, .keep_awake = true, .fit_to_iphone = false};
  ASSERT_TRUE(save_settings(dir, first).ok());
  EXPECT_EQ(read(dir / "settings.json"), serialize_settings(first));
  EXPECT_EQ(load_settings(dir), first);

  // A longer earlier file leaves nothing behind.
  { std::ofstream(dir / "settings.json") << std::string(500, ' ') << "{}"; }
  ASSERT_TRUE(save_settings(dir, StoredSettings{}).ok());
  EXPECT_EQ(read(dir / "settings.json"), serialize_settings({}));
}

TEST_F(SettingsFileTest, DamagedFileIsLeftAloneUntilTheNextSave) {
  std::filesystem::create_directories(root_);
  { std::ofstream(root_ / "settings.json") << "{\"keepAwake\": tru"; }
  EXPECT_EQ(load_settings(root_), StoredSettings{});
  EXPECT_EQ(read(root_ / "settings.json"), "{\"keepAwake\": tru");
}

TEST_F(SettingsFileTest, WriteFailureNamesTheFile) {
  std::filesystem::create_directories(root_);
  std::filesystem::create_directory(root_ / "settings.json");  // a directory where the file goes
  auto saved = save_settings(root_, {});
  ASSERT_FALSE(saved.ok());
  EXPECT_NE(saved.error().display().find("settings.json"), std::string::npos) << saved.error().display();
}

}  // namespace
}  // namespace corvel::desktop
