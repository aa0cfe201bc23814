// The machine's name and the application's data directory on Linux.
#include <unistd.h>

#include <array>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include "corvel/host/platform/platform.hpp"
#include "corvel/host/service/machine_name.hpp"

namespace corvel::host {

std::vector<std::string> machine_name_candidates() {
  std::vector<std::string> names;
  // The pretty host name, as hostnamectl keeps it.
  if (std::ifstream file("/etc/machine-info"); file) {
    std::ostringstream text;
    text << file.rdbuf();
    if (auto pretty = pretty_hostname(text.str())) names.push_back(std::move(*pretty));
  }
  std::array<char, 256> host{};
  if (::gethostname(host.data(), host.size() - 1) == 0) names.emplace_back(host.data());
  return names;
}

std::filesystem::path data_directory(std::string_view app_id) {
  if (const char* xdg = std::getenv("XDG_DATA_HOME"); xdg != nullptr && *xdg == '/') {
    return std::filesystem::path(xdg) / app_id;
  }
  const char* home = std::getenv("HOME");
  return std::filesystem::path(home != nullptr ? home : ".") / ".local/share" / app_id;
}

}  // namespace corvel::host
