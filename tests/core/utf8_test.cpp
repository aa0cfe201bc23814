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

namespace corvel::core {
namespace {

// Outside text shown on a terminal or in a log: nothing in it may move the
// cursor, recolour the screen, reorder what follows or hide what it is.
TEST(PrintableText, EscapesWhatCouldChangeHowTextIsShownAndCapsTheLength) {
  struct Case {
    std::string in;
    std::size_t limit;
    std::string out;
  };
  const Case cases[] = {
      {"iPad de Zoé", 64, "iPad de Zoé"},
      {"", 64, ""},
      {"a\x1b[2Jb", 64, "a\\x1b[2Jb"},  // a terminal escape sequence
      {"line\nnext\r\t", 64, "line\\x0anext\\x0d\\x09"},
      {std::string("nul\0x", 5), 64, "nul\\x00x"},
      {"del\x7f", 64, "del\\x7f"},
      {"c1\xc2\x9b"
       "31m",
       64, "c1\\u{009b}31m"},  // the one-character CSI
      {"abc\xe2\x80\xae"
       "txt.exe",
       64, "abc\\u{202e}txt.exe"},                               // right-to-left override
      {"\xe2\x81\xa6x\xe2\x81\xa9", 64, "\\u{2066}x\\u{2069}"},  // isolates
      {"\xe2\x80\x8f\xd8\x9c\xe2\x80\xa8", 64, "\\u{200f}\\u{061c}\\u{2028}"},
      // Characters that draw nothing: a name cannot hide text or fake a prompt with them.
      {"pa\xe2\x80\x8b" "d", 64, "pa\\u{200b}d"},                              // zero-width space
      {"so\xc2\xad" "ft", 64, "so\\u{00ad}ft"},                                 // soft hyphen
      {"\xef\xbb\xbf" "bom", 64, "\\u{feff}bom"},                              // byte-order mark
      {"j\xe2\x80\x8c\xe2\x80\x8d\xe2\x81\xa0", 64, "j\\u{200c}\\u{200d}\\u{2060}"},  // joiners
      {"\xe3\x85\xa4\xef\xb8\x8f", 64, "\\u{3164}\\u{fe0f}"},                  // filler, variation selector
      {"t\xf3\xa0\x80\x81", 64, "t\\u{e0001}"},                             // a tag character
      {"back\\x1b", 64, "back\\\\x1b"},      // a forged escape stays visible
      {"bad\xff\xc3", 64, "bad\\xff\\xc3"},  // not UTF-8
      {"abcdef", 3, "abc…"},
      {"abc", 3, "abc"},
      {"ééééé", 2, "éé…"},
      {"\x1b\x1b\x1b", 2, "\\x1b\\x1b…"},
  };
  for (const Case& c : cases) EXPECT_EQ(printable_text(c.in, c.limit), c.out) << c.in;
  EXPECT_EQ(printable_text(std::string(1000, 'a')), std::string(kPrintableTextLimit, 'a') + "…");
}

}  // namespace
}  // namespace corvel::core
