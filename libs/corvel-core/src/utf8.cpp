#include "corvel/core/utf8.hpp"

#include <array>
#include <cstdint>
#include <cstring>

#include <fmt/format.h>

namespace corvel::core {

std::optional<CodePoint> decode_one(std::string_view text) {
  if (text.empty()) return std::nullopt;
  const auto b0 = static_cast<std::uint8_t>(text[0]);
  std::size_t length = 0;
  char32_t cp = 0;
  if (b0 < 0x80) {
    return CodePoint{b0, 1};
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
    // A continuation byte (80 to BF) or a byte from F8 up cannot start a sequence.
    return std::nullopt;
  }
  if (length > text.size()) return std::nullopt;
  for (std::size_t k = 1; k < length; ++k) {
    const auto b = static_cast<std::uint8_t>(text[k]);
    if ((b & 0xC0) != 0x80) return std::nullopt;
    cp = (cp << 6) | (b & 0x3Fu);
  }
  constexpr std::array<char32_t, 5> kMinimum = {0, 0, 0x80, 0x800, 0x10000};
  // Over-long forms decode to a value that fits fewer bytes: C1 81 gives 0x41, below the two-byte
  // minimum of 0x80.
  if (cp < kMinimum[length] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return std::nullopt;
  return CodePoint{cp, length};
}

bool is_valid_utf8(std::string_view text) {
  while (!text.empty()) {
    // Eight ASCII bytes at a time: texts on the wire are mostly ASCII.
    if (text.size() >= 8) {
      std::uint64_t chunk;
      std::memcpy(&chunk, text.data(), sizeof chunk);
      // One set high bit marks a non-ASCII byte; the mask is the same for each byte, so host byte
      // order does not matter.
      if ((chunk & 0x8080808080808080U) == 0) {
        text.remove_prefix(8);
        continue;
      }
    }
    const auto point = decode_one(text);
    if (!point) return false;
    text.remove_prefix(point->length);
  }
  return true;
}

std::optional<std::vector<char32_t>> decode_utf8(std::string_view text) {
  std::vector<char32_t> out;
  while (!text.empty()) {
    const auto point = decode_one(text);
    if (!point) return std::nullopt;
    out.push_back(point->value);
    text.remove_prefix(point->length);
  }
  return out;
}

void append_utf8(char32_t cp, std::string& out) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    // U+20AC becomes E2 82 AC.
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

std::string sanitize_utf8(std::string_view in) {
  std::string out;
  while (!in.empty()) {
    if (const auto point = decode_one(in)) {
      out.append(in.substr(0, point->length));
      in.remove_prefix(point->length);
    } else {
      out += "\xEF\xBF\xBD";
      // Skipping a single byte keeps what follows a broken lead byte: E2 41 becomes U+FFFD and
      // then "A".
      in.remove_prefix(1);
    }
  }
  return out;
}

namespace {

// Characters that draw nothing, or nothing of their own: the soft hyphen,
// the zero-width spaces and joiners, the word joiner and invisible operators,
// the byte-order mark, the fillers some scripts show as blanks, variation
// selectors, tag characters and the other format characters of Unicode
// (general category Cf). A name could hide or fake text with them.
bool is_invisible(char32_t cp) {
  return cp == 0x00AD || cp == 0x034F || (cp >= 0x0600 && cp <= 0x0605) || cp == 0x06DD || cp == 0x070F ||
         cp == 0x0890 || cp == 0x0891 || cp == 0x08E2 || cp == 0x115F || cp == 0x1160 || cp == 0x17B4 ||
         cp == 0x17B5 || (cp >= 0x180B && cp <= 0x180F) || (cp >= 0x200B && cp <= 0x200D) ||
         (cp >= 0x2060 && cp <= 0x2065) || (cp >= 0x206A && cp <= 0x206F) || cp == 0x3164 ||
         (cp >= 0xFE00 && cp <= 0xFE0F) || cp == 0xFEFF || cp == 0xFFA0 || (cp >= 0xFFF9 && cp <= 0xFFFB) ||
         cp == 0x110BD || cp == 0x110CD || (cp >= 0x13430 && cp <= 0x1343F) || (cp >= 0x1BCA0 && cp <= 0x1BCA3) ||
         (cp >= 0x1D173 && cp <= 0x1D17A) || (cp >= 0xE0000 && cp <= 0xE0FFF);
}

// Characters that change how the text around them is shown: the C1 controls,
// the bidirectional marks, embeddings, overrides and isolates, and the line and
// paragraph separators.
bool is_format_control(char32_t cp) {
  return (cp >= 0x80 && cp <= 0x9F) || cp == 0x061C || cp == 0x200E || cp == 0x200F ||
         (cp >= 0x2028 && cp <= 0x202E) || (cp >= 0x2066 && cp <= 0x2069) || is_invisible(cp);
}

}  // namespace

std::string printable_text(std::string_view text, std::size_t max_code_points) {
  std::string out;
  std::size_t shown = 0;
  while (!text.empty()) {
    if (shown == max_code_points) {
      out += "\u2026";
      break;
    }
    ++shown;
    const auto point = decode_one(text);
    if (!point || point->value < 0x20 || point->value == 0x7F) {
      out += fmt::format("\\x{:02x}", static_cast<unsigned char>(text.front()));
      text.remove_prefix(1);
      continue;
    }
    if (point->value == U'\\') {
      out += "\\\\";
    } else if (is_format_control(point->value)) {
      out += fmt::format("\\u{{{:04x}}}", static_cast<std::uint32_t>(point->value));
    } else {
      out.append(text.substr(0, point->length));
    }
    text.remove_prefix(point->length);
  }
  return out;
}

namespace {

// Unicode's White_Space property.
bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

}  // namespace

std::optional<std::string> tidy_name(std::string_view text) {
  const auto points = decode_utf8(text);
  if (!points) return std::nullopt;
  std::size_t begin = 0;
  std::size_t end = points->size();
  while (begin < end && is_white_space((*points)[begin])) ++begin;
  while (end > begin && is_white_space((*points)[end - 1])) --end;
  if (begin == end) return std::nullopt;
  std::string out;
  for (std::size_t i = begin; i < end; ++i) {
    const char32_t c = (*points)[i];
    append_utf8(c == 0xA0 ? U' ' : c, out);
  }
  return out;
}

}  // namespace corvel::core
