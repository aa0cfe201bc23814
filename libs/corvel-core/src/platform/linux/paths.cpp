// The data directory on Linux: the XDG base directory rules.
#include <cstdlib>

#include "corvel/core/system/paths.hpp"

namespace corvel::core {

std::filesystem::path data_directory(std::string_view app_id) {
  if (const char* xdg = std::getenv("XDG_DATA_HOME"); xdg != nullptr && *xdg == '/') {
    return std::filesystem::path(xdg) / app_id;
  }
  const char* home = std::getenv("HOME");
  return std::filesystem::path(home != nullptr ? home : ".") / ".local/share" / app_id;
}

}  // namespace corvel::core
