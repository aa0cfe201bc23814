/*
 * Turns raw machine names into a tidy display name. A candidate is decoded from UTF-8, trimmed of
 * Unicode white space at both ends and encoded again; the first candidate with something left
 * wins, and a fixed fallback stands in when there is none. Reading a PRETTY_HOSTNAME assignment
 * out of machine-info text is a separate step whose result is not tidied, so it can still be empty
 * or padded.
 */
#include "corvel/host/service/machine_name.hpp"

#include <sstream>
#include <vector>

#include "corvel/core/utf8.hpp"
#include "corvel/host/platform/platform.hpp"

namespace corvel::host {

namespace {

constexpr const char* kFallback = "Mac";

// The Unicode White_Space property.
bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

// The tidied name; none when `raw` is not UTF-8 or only white space.
std::optional<std::string> tidy(std::string_view raw) {
  // Trimming works on code points, so a space of several bytes, such as U+3000, goes as a whole.
  const auto points = core::decode_utf8(raw);
  if (!points) return std::nullopt;
  std::size_t begin = 0;
  std::size_t end = points->size();
  while (begin < end && is_white_space((*points)[begin])) ++begin;
  while (end > begin && is_white_space((*points)[end - 1])) --end;
  if (begin == end) return std::nullopt;
  std::string out;
  for (std::size_t i = begin; i < end; ++i) {
    const char32_t c = (*points)[i];
    // Inside the name only the no-break space is changed; other inner white space stays as it is.
    core::append_utf8(c == 0xA0 ? U' ' : c, out);
  }
  return out;
}

}  // namespace

std::string tidy_machine_name(std::optional<std::string_view> raw) {
  if (!raw) return kFallback;
  return tidy(*raw).value_or(kFallback);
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
    // The quote now open, or 0 outside quotes. Quoted and bare pieces join up: a"b c"d gives ab
    // cd.
    char quote = 0;
    for (std::size_t i = 0; i < value.size(); ++i) {
      const char c = value[i];
      if (quote == '\'') {
        if (c == '\'')
          quote = 0;
        else
          text.push_back(c);
      } else if (c == '\\' && i + 1 < value.size()) {
        // Takes the next character literally, so an escaped quote does not close the string. A
        // backslash at the end of the line has nothing to escape and is kept.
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
    if (auto name = tidy(candidate)) return *name;
  }
  return kFallback;
}

}  // namespace corvel::host
