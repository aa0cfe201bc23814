// UTF-8: the one decoder every check of outside text goes through.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace corvel::core {

// One decoded code point and the bytes it took.
struct CodePoint {
  char32_t value = 0;
  std::size_t length = 0;
};

// Decodes the code point at the start of `text`; none when it does not start
// with a well-formed sequence (truncated, over-long, a surrogate, past
// U+10FFFF) or is empty.
std::optional<CodePoint> decode_one(std::string_view text);

// Whether all of `text` is well-formed UTF-8.
bool is_valid_utf8(std::string_view text);

// The code points of `text`; none when it is not well-formed UTF-8.
std::optional<std::vector<char32_t>> decode_utf8(std::string_view text);

// Appends the UTF-8 form of `cp` (a Unicode scalar value) to `out`.
void append_utf8(char32_t cp, std::string& out);

// Replaces every byte that does not start a well-formed sequence by U+FFFD.
std::string sanitize_utf8(std::string_view in);

}  // namespace corvel::core
