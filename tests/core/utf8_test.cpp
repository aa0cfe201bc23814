// The one UTF-8 decoder: what counts as well-formed, including around the
// eight-byte ASCII steps of the validator, and what sanitizing replaces.
#include "corvel/core/utf8.hpp"

#include <string>

#include <gtest/gtest.h>

namespace corvel::core {
namespace {

TEST(Utf8, ValidatesWellFormedTextOnly) {
  struct Case {
    const char* name;
    std::string text;
    bool valid;
  };
  // A step is eight bytes, so the rows put multi-byte and bad sequences inside a step, right after
  // one and at the end of the second. The last literal is split because a hex escape takes in all
  // hex digits that follow, and "defgh" begins with three.
  const Case cases[] = {
      {"empty", "", true},
      {"ascii shorter than a step", "abc", true},
      {"ascii of two steps", "abcdefghijklmnop", true},
      {"every length of sequence", "a\u00e9\u20ac\U0001F600", true},
      {"highest code point", "\U0010FFFF", true},
      {"just below the surrogates", "\uD7FF", true},
      {"multi-byte after a full ascii step", "abcdefgh\u00e9", true},
      {"multi-byte inside a step", "abc\u00e9defgh", true},
      {"over-long NUL", "\xC0\x80", false},
      {"over-long three-byte", "\xE0\x80\x80", false},
      {"over-long four-byte", "\xF0\x8F\xBF\xBF", false},
      {"surrogate", "\xED\xA0\x80", false},
      {"above U+10FFFF", "\xF4\x90\x80\x80", false},
      {"F5 lead", "\xF5\x80\x80\x80", false},
      {"lone continuation", "\x80", false},
      {"truncated at the end", "abcdefgh\xE2\x82", false},
      {"bad byte in the second step", "abcdefghijklmno\xFF", false},
      {"bad continuation inside a step",
       "ab\xC3\x28"
       "defgh",
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(is_valid_utf8(c.text), c.valid);
    // Validator and decoder have to agree on every row, so text that passes one cannot fail the
    // other.
    EXPECT_EQ(decode_utf8(c.text).has_value(), c.valid);
  }
}

TEST(Utf8, SanitizeReplacesEachBadByte) {
  EXPECT_EQ(sanitize_utf8("ok \u00e9"), "ok \u00e9");
  EXPECT_EQ(sanitize_utf8("a\xFF"
                          "b"),
            "a\uFFFD"
            "b");
  // A truncated three-byte sequence yields one replacement for each of its two bytes, not one for
  // the whole sequence.
  EXPECT_EQ(sanitize_utf8("\xE2\x82"), "\uFFFD\uFFFD");
}

}  // namespace
}  // namespace corvel::core
