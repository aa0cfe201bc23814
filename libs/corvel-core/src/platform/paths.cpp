// The parts of the data directory's rules that need no system call, built on
// every system.
#include "corvel/core/system/paths.hpp"

namespace corvel::core {

std::string application_support_directory(std::string_view home, std::string_view app_id) {
  std::string path(home);
  if (path.empty() || path.back() != '/') path += '/';
  path += "Library/Application Support/";
  path += app_id;
  return path;
}

}  // namespace corvel::core
