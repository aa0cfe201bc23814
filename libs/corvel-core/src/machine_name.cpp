#include "corvel/core/system/machine_name.hpp"

#include <unistd.h>

#include <array>
#include <fstream>
#include <sstream>

namespace corvel::core {

std::optional<std::string> pretty_hostname(std::string_view machine_info) {
  constexpr std::string_view kKey = "PRETTY_HOSTNAME=";
  std::optional<std::string> found;
  std::istringstream lines{std::string(machine_info)};
  for (std::string line; std::getline(lines, line);) {
    if (!std::string_view(line).starts_with(kKey)) continue;
    const std::string_view value = std::string_view(line).substr(kKey.size());
    // Shell-style: single quotes keep everything, double quotes and bare
    // words take backslash escapes.
    std::string text;
    char quote = 0;
    for (std::size_t i = 0; i < value.size(); ++i) {
      const char c = value[i];
      if (quote == '\'') {
        if (c == '\'')
          quote = 0;
        else
          text.push_back(c);
      } else if (c == '\\' && i + 1 < value.size()) {
        text.push_back(value[++i]);
      } else if (quote == '"') {
        if (c == '"')
          quote = 0;
        else
          text.push_back(c);
      } else if (c == '"' || c == '\'') {
        quote = c;
      } else {
        text.push_back(c);
      }
    }
    found = std::move(text);  // the last assignment wins, as in a shell
  }
  return found;
}

std::vector<std::string> posix_machine_names() {
  std::vector<std::string> names;
  if (std::ifstream file("/etc/machine-info"); file) {
    std::ostringstream text;
    text << file.rdbuf();
    if (auto pretty = pretty_hostname(text.str()); pretty && !pretty->empty()) names.push_back(std::move(*pretty));
  }
  std::array<char, 256> host{};
  if (::gethostname(host.data(), host.size() - 1) == 0 && host[0] != '\0') names.emplace_back(host.data());
  return names;
}

}  // namespace corvel::core
