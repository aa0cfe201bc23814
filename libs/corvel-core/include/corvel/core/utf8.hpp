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

// A name as people write it: leading and trailing Unicode white space (the
// White_Space property, the no-break space included) trimmed, and every
// remaining no-break space made a plain space. None when `text` is not UTF-8
// or nothing is left.
std::optional<std::string> tidy_name(std::string_view text);

// Replaces every byte that does not start a well-formed sequence by U+FFFD.
std::string sanitize_utf8(std::string_view in);

// How many code points of outside text `printable_text` shows by default.
inline constexpr std::size_t kPrintableTextLimit = 64;

// `text`, which came from outside (a device name, an id), made safe to show on
// a terminal or in a log line: ASCII control characters and bytes that are not
// well-formed UTF-8 become "\xNN"; C1 controls, the bidirectional marks,
// embeddings, overrides and isolates, the line and paragraph separators, and
// the characters that draw nothing (the soft hyphen, zero-width spaces and
// joiners, the byte-order mark, fillers, variation selectors, tags and the
// other format characters) become "\u{NNNN}"; a backslash becomes "\\", so that an escape cannot be
// forged. At most `max_code_points` code points are shown (an escape counts as
// one), followed by "…" when some were left out.
std::string printable_text(std::string_view text, std::size_t max_code_points = kPrintableTextLimit);

}  // namespace corvel::core
