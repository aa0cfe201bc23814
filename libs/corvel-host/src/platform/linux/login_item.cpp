#include "platform/linux/login_item.hpp"

#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include "corvel/core/fs/atomic_file.hpp"
#include "corvel/host/platform/platform.hpp"

namespace corvel::host {

namespace linux_autostart {

namespace {

// Characters that make the Exec key need quotes.
constexpr std::string_view kReserved = " \t\"'\\><~|&;$*?#()`";

std::string trim(std::string_view text) {
  const auto begin = text.find_first_not_of(" \t\r");
  if (begin == std::string_view::npos) return {};
  const auto end = text.find_last_not_of(" \t\r");
  return std::string(text.substr(begin, end - begin + 1));
}

}  // namespace

std::optional<std::filesystem::path> entry_path() {
  std::filesystem::path config;
  if (const char* xdg = std::getenv("XDG_CONFIG_HOME"); xdg != nullptr && *xdg == '/') {
    config = xdg;
  } else if (const char* home = std::getenv("HOME"); home != nullptr && *home != '\0') {
    config = std::filesystem::path(home) / ".config";
  } else {
    return std::nullopt;
  }
  return config / "autostart" / (std::string(kAppId) + ".desktop");
}

core::Result<std::string> entry_text(const std::filesystem::path& executable) {
  const std::string path = executable.string();
  if (path.find_first_of("\n\r") != std::string::npos || path.empty()) {
    return core::fail(core::Error("the executable's path cannot be written in an autostart entry"));
  }
  std::string argument = path;
  if (path.find_first_of(kReserved) != std::string::npos) {
    // One character assigned as such: from a one-character literal GCC 12
    // misreads the copy as overlapping (-Wrestrict).
    argument.assign(1, '"');
    for (const char c : path) {
      if (c == '"' || c == '`' || c == '$' || c == '\\') argument += '\\';
      argument += c;
    }
    argument += '"';
  }
  // The key's value is a string, where a backslash is itself escaped, and
  // Exec's field codes start with '%'.
  std::string value;
  for (const char c : argument) {
    if (c == '\\')
      value += "\\\\";
    else if (c == '%')
      value += "%%";
    else
      value += c;
  }
  return "[Desktop Entry]\nType=Application\nName=Corvel\nComment=Use a tablet as a display and keyboard\n"
         "Exec=" +
         value + "\nIcon=" + std::string(kAppId) + "\nTerminal=false\nX-GNOME-Autostart-enabled=true\n";
}

core::Result<void> check_executable(const std::filesystem::path& executable) {
  std::error_code ec;
  if (std::filesystem::is_regular_file(executable, ec)) return {};
  if (executable.string().ends_with(" (deleted)")) {
    return core::fail(core::Error(
        "Corvel's program file was replaced or removed after it started; quit Corvel and open it again"));
  }
  return core::fail(core::Error("Corvel's program file " + executable.string() + " is not there"));
}

namespace {

// Calls `take(key, value)` for each key of the entry's [Desktop Entry] group.
template <typename Take>
void entry_keys(std::string_view text, Take take) {
  std::istringstream lines{std::string(text)};
  bool in_entry = false;
  for (std::string line; std::getline(lines, line);) {
    const std::string trimmed = trim(line);
    if (trimmed.empty() || trimmed[0] == '#') continue;
    if (trimmed[0] == '[') {
      in_entry = trimmed == "[Desktop Entry]";
      continue;
    }
    if (!in_entry) continue;
    const auto equals = trimmed.find('=');
    if (equals == std::string::npos) continue;
    take(trim(std::string_view(trimmed).substr(0, equals)), trim(std::string_view(trimmed).substr(equals + 1)));
  }
}

}  // namespace

bool entry_enabled(std::string_view text) {
  bool enabled = true;
  entry_keys(text, [&](const std::string& key, const std::string& value) {
    if (key == "Hidden" && value == "true") enabled = false;
    if (key == "X-GNOME-Autostart-enabled" && value == "false") enabled = false;
  });
  return enabled;
}

std::optional<std::string> entry_exec(std::string_view text) {
  std::optional<std::string> exec;
  entry_keys(text, [&](const std::string& key, const std::string& value) {
    if (key == "Exec") exec = value;
  });
  return exec;
}

}  // namespace linux_autostart

bool login_item_enabled() {
  const auto path = linux_autostart::entry_path();
  if (!path) return false;
  std::ifstream file(*path, std::ios::binary);
  // A file that is missing or cannot be opened counts as disabled.
  if (!file) return false;
  std::ostringstream text;
  text << file.rdbuf();
  return linux_autostart::entry_enabled(text.str());
}

core::Result<void> set_login_item_enabled(bool enabled) {
  const auto path = linux_autostart::entry_path();
  if (!path) return core::fail(core::Error("no home directory for the autostart entry"));
  if (!enabled) {
    std::error_code ec;
    std::filesystem::remove(*path, ec);
    if (ec) return core::fail(core::Error::system(ec).context("removing " + path->string()));
    return {};
  }
  std::error_code ec;
  const std::filesystem::path executable = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return core::fail(core::Error::system(ec).context("finding this program's path"));
  if (auto usable = linux_autostart::check_executable(executable); !usable) return usable;
  auto text = linux_autostart::entry_text(executable);
  if (!text) return core::fail(std::move(text).error());
  std::filesystem::create_directories(path->parent_path(), ec);
  if (ec) return core::fail(core::Error::system(ec).context("creating " + path->parent_path().string()));
  auto written = core::write_file_atomically(*path, *text, 0644);
  if (!written) return core::fail(std::move(written).error().context("writing " + path->string()));
  return {};
}

core::Result<bool> adopt_login_item() {
  const auto path = linux_autostart::entry_path();
  if (!path) return false;
  std::ifstream file(*path, std::ios::binary);
  if (!file) return false;  // off
  std::ostringstream text;
  text << file.rdbuf();
  file.close();
  if (!linux_autostart::entry_enabled(text.str())) return false;
  std::error_code ec;
  const std::filesystem::path executable = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return core::fail(core::Error::system(ec).context("finding this program's path"));
  auto wanted = linux_autostart::entry_text(executable);
  if (!wanted) return core::fail(std::move(wanted).error());
  if (linux_autostart::entry_exec(text.str()) == linux_autostart::entry_exec(*wanted)) return false;
  if (auto written = set_login_item_enabled(true); !written) return core::fail(std::move(written).error());
  return true;
}

}  // namespace corvel::host
