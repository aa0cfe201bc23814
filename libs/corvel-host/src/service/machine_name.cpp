#include "corvel/host/service/machine_name.hpp"

#include <sstream>
#include <vector>

#include "corvel/core/utf8.hpp"
#include "corvel/host/platform/platform.hpp"

namespace corvel::host {

namespace {

constexpr const char* kFallback = "Mac";

}  // namespace

std::string tidy_machine_name(std::optional<std::string_view> raw) {
  if (!raw) return kFallback;
  return core::tidy_name(*raw).value_or(kFallback);
}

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

std::string machine_name() {
  for (const std::string& candidate : machine_name_candidates()) {
    if (auto name = core::tidy_name(candidate)) return *name;
  }
  return kFallback;
}

}  // namespace corvel::host
