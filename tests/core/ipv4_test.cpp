/*
 * Checks the address classifiers against boundary addresses, both the ends of a range and its
 * neighbours just outside. Each row stores three flags, and the expected is_local answer is
 * derived from them.
 */
#include "corvel/core/net/ipv4.hpp"

#include <gtest/gtest.h>

namespace corvel::core::ipv4 {
namespace {

TEST(Ipv4Ranges, EdgesOfEachRange) {
  struct Case {
    Address address;
    bool private_range, loopback, shared;
  };
  const Case cases[] = {
      {{10, 0, 0, 0}, true, false, false},        {{10, 255, 255, 255}, true, false, false},
      {{9, 255, 255, 255}, false, false, false},  {{11, 0, 0, 0}, false, false, false},
      {{172, 16, 0, 0}, true, false, false},      {{172, 31, 255, 255}, true, false, false},
      {{172, 15, 255, 255}, false, false, false}, {{172, 32, 0, 0}, false, false, false},
      {{192, 168, 0, 1}, true, false, false},     {{192, 169, 0, 1}, false, false, false},
      {{192, 167, 0, 1}, false, false, false},    {{127, 0, 0, 1}, false, true, false},
      {{127, 255, 255, 255}, false, true, false}, {{100, 64, 0, 0}, false, false, true},
      {{100, 127, 255, 255}, false, false, true}, {{100, 63, 255, 255}, false, false, false},
      {{100, 128, 0, 0}, false, false, false},    {{0, 0, 0, 0}, false, false, false},
      {{8, 8, 8, 8}, false, false, false},        {{169, 254, 1, 1}, false, false, false},
  };
  for (const Case& c : cases) {
    // The conversion to int makes an octet print as a number where a byte type would print as a
    // character.
    SCOPED_TRACE(::testing::Message() << int{c.address[0]} << "." << int{c.address[1]} << "."
                                      << int{c.address[2]} << "." << int{c.address[3]});
    EXPECT_EQ(is_private(c.address), c.private_range);
    EXPECT_EQ(is_loopback(c.address), c.loopback);
    EXPECT_EQ(is_shared(c.address), c.shared);
    EXPECT_EQ(is_local(c.address), c.private_range || c.loopback || c.shared);
  }
}

}  // namespace
}  // namespace corvel::core::ipv4
