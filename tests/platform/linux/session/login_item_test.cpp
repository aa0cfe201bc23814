// Open at login on Linux: the XDG autostart entry's text, how it is read, and
// switching it on and off in a private configuration directory.
#include <gtest/gtest.h>

#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "corvel/host/platform/platform.hpp"
#include "platform/linux/login_item.hpp"

namespace corvel::host {
namespace {

// Checks the autostart entry in three steps: the text built for a program path, the reading of
// such text as on or off, and the public switch, which writes and deletes a real file. The first
// two work on strings alone; the last points XDG_CONFIG_HOME at a scratch directory so that the
// user's own autostart entries stay untouched.
TEST(Autostart, ExecQuotesWhatTheFormatReserves) {
  struct Case {
    std::string path;
    std::string exec_line;
  };
  // A space, `$` or `"` puts the path in double quotes. Inside them `$` and `"` get a backslash,
  // which is doubled again because the entry's string values have their own escaping: `a$b` ends
  // up with two backslashes before the `$`. A percent sign starts a field code, so it is doubled,
  // without needing quotes.
  const std::vector<Case> cases = {
      {"/usr/bin/corvel", "Exec=/usr/bin/corvel"},
      {"/home/a/My Apps/corvel", "Exec=\"/home/a/My Apps/corvel\""},
      {"/opt/a$b/corvel", "Exec=\"/opt/a\\\\$b/corvel\""},
      {"/opt/100%/corvel", "Exec=/opt/100%%/corvel"},
      {"/opt/\"q\"/corvel", "Exec=\"/opt/\\\\\"q\\\\\"/corvel\""},
  };
  for (const auto& c : cases) {
    auto text = linux_autostart::entry_text(c.path);
    ASSERT_TRUE(text.ok()) << c.path;
    // The newlines on both sides demand the whole line, so extra text after the path would fail.
    EXPECT_NE(text->find("\n" + c.exec_line + "\n"), std::string::npos) << *text;
    EXPECT_TRUE(text->starts_with("[Desktop Entry]\n")) << *text;
  }
  // A line break in the path would end the Exec line and begin another, so it is refused.
  EXPECT_FALSE(linux_autostart::entry_text("/opt/a\nb").ok());
}

// An entry is written only for a program file that is there: not for one
// the kernel names "(deleted)" because it was replaced after the start.
TEST(Autostart, OnlyAProgramFileThatIsThereCanBeStarted) {
  const std::filesystem::path dir =
      std::filesystem::temp_directory_path() / ("corvel-autostart-exe-" + std::to_string(::getpid()));
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  const std::filesystem::path program = dir / "corvel";
  std::ofstream(program) << "#!/bin/sh\n";
  struct Case {
    std::filesystem::path executable;
    const char* error;  // a part of it; none when it may be started
  };
  const std::vector<Case> cases = {
      {program, nullptr},
      {program.string() + " (deleted)", "replaced or removed after it started; quit Corvel and open it again"},
      {dir / "gone", "is not there"},
      {dir, "is not there"},
  };
  for (const auto& c : cases) {
    const auto checked = linux_autostart::check_executable(c.executable);
    if (c.error == nullptr) {
      EXPECT_TRUE(checked.ok()) << c.executable;
    } else {
      ASSERT_FALSE(checked.ok()) << c.executable;
      EXPECT_NE(checked.error().display().find(c.error), std::string::npos) << checked.error().display();
    }
  }
  std::filesystem::remove_all(dir);
}

TEST(Autostart, EnabledUnlessHiddenOrSwitchedOff) {
  struct Case {
    const char* text;
    bool enabled;
  };
  const std::vector<Case> cases = {
      {"[Desktop Entry]\nExec=corvel\n", true},
      {"[Desktop Entry]\nHidden=true\n", false},
      {"[Desktop Entry]\nHidden = true\n", false},
      {"[Desktop Entry]\nHidden=false\n", true},
      {"[Desktop Entry]\nX-GNOME-Autostart-enabled=false\n", false},
      {"[Desktop Entry]\n# Hidden=true\n", true},
      {"[Desktop Action x]\nHidden=true\n[Desktop Entry]\nExec=corvel\n", true},  // another group
  };
  for (const auto& c : cases) EXPECT_EQ(linux_autostart::entry_enabled(c.text), c.enabled) << c.text;
}

TEST(Autostart, SwitchingWritesAndRemovesTheEntryForThisProgram) {
  // The process ID keeps test processes running at the same time out of each other's directory.
  const std::filesystem::path config =
      std::filesystem::temp_directory_path() / ("corvel-autostart-" + std::to_string(::getpid()));
  // Clears leftovers of an earlier process with the same ID; the first check needs a directory
  // without an entry.
  std::filesystem::remove_all(config);
  ::setenv("XDG_CONFIG_HOME", config.c_str(), 1);

  EXPECT_FALSE(login_item_enabled());
  ASSERT_TRUE(set_login_item_enabled(true).ok());
  EXPECT_TRUE(login_item_enabled());
  const auto entry = config / "autostart" / "app.corvel.host.desktop";
  std::ifstream file(entry);
  std::string text((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  // The entry must name the running executable, here the test binary. The expected line has no
  // quotes, so it fits a build path without reserved characters.
  const std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
  EXPECT_NE(text.find("Exec=" + self + "\n"), std::string::npos) << text;

  ASSERT_TRUE(set_login_item_enabled(false).ok());
  // Switching off deletes the entry instead of marking it hidden.
  EXPECT_FALSE(std::filesystem::exists(entry));
  EXPECT_FALSE(login_item_enabled());
  EXPECT_TRUE(set_login_item_enabled(false).ok());  // already off

  ::unsetenv("XDG_CONFIG_HOME");
  std::filesystem::remove_all(config);
}

// A copy started with the entry on takes it over when the entry starts
// another copy; an entry switched off, or already its own, stays as it is.
TEST(Autostart, AnEntryForAnotherCopyIsPointedAtThisOne) {
  const std::filesystem::path config =
      std::filesystem::temp_directory_path() / ("corvel-autostart-adopt-" + std::to_string(::getpid()));
  std::filesystem::remove_all(config);
  ::setenv("XDG_CONFIG_HOME", config.c_str(), 1);
  const auto entry = config / "autostart" / "app.corvel.host.desktop";
  const auto write = [&](const std::string& text) {
    std::filesystem::create_directories(entry.parent_path());
    std::ofstream(entry, std::ios::trunc) << text;
  };
  const auto read = [&] {
    std::ifstream file(entry);
    return std::string((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  };
  const std::string self = std::filesystem::read_symlink("/proc/self/exe").string();

  auto adopted = adopt_login_item();
  ASSERT_TRUE(adopted.ok());
  EXPECT_FALSE(*adopted) << "no entry: nothing to take over";
  EXPECT_FALSE(std::filesystem::exists(entry));

  const std::string other = "[Desktop Entry]\nType=Application\nExec=/home/a/src/build/dev/corvel\n";
  write(other + "Hidden=true\n");
  adopted = adopt_login_item();
  ASSERT_TRUE(adopted.ok());
  EXPECT_FALSE(*adopted) << "switched off: left so";
  EXPECT_EQ(read(), other + "Hidden=true\n");

  write(other);
  adopted = adopt_login_item();
  ASSERT_TRUE(adopted.ok());
  EXPECT_TRUE(*adopted);
  EXPECT_NE(read().find("\nExec=" + self + "\n"), std::string::npos) << read();
  EXPECT_TRUE(login_item_enabled());

  adopted = adopt_login_item();
  ASSERT_TRUE(adopted.ok());
  EXPECT_FALSE(*adopted) << "already this copy's";

  EXPECT_EQ(linux_autostart::entry_exec("[Desktop Entry]\nExec = /usr/bin/corvel\n"), "/usr/bin/corvel");
  EXPECT_EQ(linux_autostart::entry_exec("[Other]\nExec=x\n"), std::nullopt);

  ::unsetenv("XDG_CONFIG_HOME");
  std::filesystem::remove_all(config);
}

}  // namespace
}  // namespace corvel::host
