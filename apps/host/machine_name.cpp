/*
 * Finds the name this computer is shown under: the pretty host name from /etc/machine-info comes
 * first, then the system's host name, then a fixed fallback. Each candidate goes through the same
 * cleaning step, which decodes it from UTF-8, trims white space at both ends and encodes the rest
 * again. A candidate that fails this step counts as absent, so the result is valid UTF-8 and not
 * empty. No state is kept between calls.
 */
#include "machine_name.hpp"

#include <unistd.h>

#include <array>
#include <cstdint>
#include <fstream>
#include <sstream>
#include <vector>

namespace corvel::host_cli {

namespace {

constexpr const char* kFallback = "Mac";

// Decodes UTF-8 into code points; none when the text is not valid UTF-8.
std::optional<std::vector<char32_t>> decode_utf8(std::string_view text) {
  std::vector<char32_t> out;
  for (std::size_t i = 0; i < text.size();) {
    const auto b0 = static_cast<std::uint8_t>(text[i]);
    std::size_t length = 0;
    char32_t cp = 0;
    if (b0 < 0x80) {
      length = 1;
      cp = b0;
    } else if ((b0 & 0xE0) == 0xC0) {
      length = 2;
      cp = b0 & 0x1Fu;
    } else if ((b0 & 0xF0) == 0xE0) {
      length = 3;
      cp = b0 & 0x0Fu;
    } else if ((b0 & 0xF8) == 0xF0) {
      length = 4;
      cp = b0 & 0x07u;
    } else {
      return std::nullopt;
    }
    // A sequence cut off by the end of the text is refused here; the loop below would otherwise
    // read past the view.
    if (i + length > text.size()) return std::nullopt;
    for (std::size_t k = 1; k < length; ++k) {
      const auto b = static_cast<std::uint8_t>(text[i + k]);
      if ((b & 0xC0) != 0x80) return std::nullopt;
      // Each continuation byte adds six bits: E2 82 AC starts as 0x2, becomes 0x82 and ends as
      // 0x20AC.
      cp = (cp << 6) | (b & 0x3Fu);
    }
    // Indexed by sequence length: the smallest code point that needs that many bytes. This refuses
    // overlong forms, such as C0 80, which decodes to 0 although two bytes must give at least
    // 0x80.
    constexpr std::array<char32_t, 5> kMinimum = {0, 0, 0x80, 0x800, 0x10000};
    if (cp < kMinimum[length] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return std::nullopt;
    out.push_back(cp);
    i += length;
  }
  return out;
}

// Checks nothing itself: it relies on decode_utf8 having refused surrogates and values above
// 0x10FFFF.
void encode_utf8(char32_t cp, std::string& out) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

// The Unicode White_Space property.
bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

// The tidied name; none when `raw` is not UTF-8 or only white space.
std::optional<std::string> tidy(std::string_view raw) {
  const auto points = decode_utf8(raw);
  if (!points) return std::nullopt;
  std::size_t begin = 0;
  std::size_t end = points->size();
  while (begin < end && is_white_space((*points)[begin])) ++begin;
  while (end > begin && is_white_space((*points)[end - 1])) --end;
  if (begin == end) return std::nullopt;
  std::string out;
  for (std::size_t i = begin; i < end; ++i) {
    const char32_t c = (*points)[i];
    // A no-break space inside the name becomes an ordinary space; those at the ends are already
    // trimmed.
    encode_utf8(c == 0xA0 ? U' ' : c, out);
  }
  return out;
}

}  // namespace

std::string tidy_machine_name(std::optional<std::string_view> raw) {
  if (!raw) return kFallback;
  return tidy(*raw).value_or(kFallback);
}

// None means that no line sets the key. An empty assignment gives an empty string, which the
// caller's tidy step then refuses.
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
    // The open quote character, or 0 outside quotes. Quotes may open and close within a value, so
    // a"b c"d gives ab cd.
    char quote = 0;
    for (std::size_t i = 0; i < value.size(); ++i) {
      const char c = value[i];
      if (quote == '\'') {
        if (c == '\'') quote = 0; else text.push_back(c);
      } else if (c == '\\' && i + 1 < value.size()) {
        // Taking the next character here keeps an escaped quote from opening or closing anything.
        // A backslash that ends the value has nothing to escape and is kept.
        text.push_back(value[++i]);
      } else if (quote == '"') {
        if (c == '"') quote = 0; else text.push_back(c);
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
  std::ifstream file("/etc/machine-info");
  if (file) {
    std::ostringstream text;
    text << file.rdbuf();
    if (auto pretty = pretty_hostname(text.str())) {
      // A pretty name that is blank or not UTF-8 falls through to the host name instead of
      // straight to the fallback.
      if (auto name = tidy(*pretty)) return *name;
    }
  }
  std::array<char, 256> host{};
  // The last byte is held back and stays zero, so the text is terminated even if a long name is
  // cut off.
  if (::gethostname(host.data(), host.size() - 1) != 0) return kFallback;
  return tidy_machine_name(std::string_view(host.data()));
}

}  // namespace corvel::host_cli
