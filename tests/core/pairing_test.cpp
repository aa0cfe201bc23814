#include "corvel/core/pairing/pairing.hpp"

#include <algorithm>
#include <cstdint>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace corvel::core {
namespace {

const std::string kFingerprint(64, 'f');
const std::string kToken = "0123456789abcdef0123456789abcdef";

bool all_lower_hex(const std::string& s) {
  return std::all_of(s.begin(), s.end(),
                     [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

TEST(PairingOffer, LinkListsEveryKeyInOrderAndEncodesOnlyTheName) {
  struct Case {
    const char* what;
    std::vector<std::string> addresses;
    std::uint16_t port;
    std::string host_name;
    std::string expected_rest;  // after "&f=<fingerprint>&t=<token>"
    std::string expected_head;  // between "corvel://pair?" and "&f="
  };
  const Case cases[] = {
      {"two addresses",
       {"192.168.1.20", "100.101.102.103"},
       47820,
       "Office Mac",
       "&n=Office%20Mac",
       "h=192.168.1.20,100.101.102.103&p=47820"},
      {"no addresses keeps an empty h", {}, 47820, "Mac", "&n=Mac", "h=&p=47820"},
      {"one address, port 0, empty name", {"10.0.0.1"}, 0, "", "&n=", "h=10.0.0.1&p=0"},
      {"highest port, reserved characters",
       {"127.0.0.1"},
       65535,
       "a&b=c?d",
       "&n=a%26b%3Dc%3Fd",
       "h=127.0.0.1&p=65535"},
  };
  for (const Case& c : cases) {
    const PairingOffer offer{c.addresses, c.port, kFingerprint, kToken, c.host_name};
    EXPECT_EQ(offer.to_uri(),
              "corvel://pair?" + c.expected_head + "&f=" + kFingerprint + "&t=" + kToken + c.expected_rest)
        << c.what;
  }
}

TEST(PercentEncode, KeepsUnreservedAndColonAndEscapesEveryOtherByte) {
  struct Case {
    std::string in;
    std::string out;
  };
  const Case cases[] = {
      {"", ""},
      {"AZaz09-._~:", "AZaz09-._~:"},
      {"/", "%2F"},
      {" ", "%20"},
      {"%", "%25"},
      {"\xC3\xA9", "%C3%A9"},                       // e with acute accent
      {"B\xC3\xBCro: Mac", "B%C3%BCro:%20Mac"},     // the worked example
      {std::string("\0\x7f\xff", 3), "%00%7F%FF"},  // edges of the byte range
      {"!*'()+,;=@[]", "%21%2A%27%28%29%2B%2C%3B%3D%40%5B%5D"},
  };
  for (const Case& c : cases) EXPECT_EQ(percent_encode(c.in), c.out) << c.in;
}

TEST(RandomHex, GivesTwoLowerCaseDigitsPerByte) {
  EXPECT_EQ(random_hex(0), "");
  for (const std::size_t n : {std::size_t{1}, std::size_t{16}, std::size_t{32}, std::size_t{300}}) {
    const std::string s = random_hex(n);
    EXPECT_EQ(s.size(), 2 * n);
    EXPECT_TRUE(all_lower_hex(s)) << s;
  }
  // Fresh bytes each call: two 16-byte draws colliding would mean a broken source.
  EXPECT_NE(random_hex(16), random_hex(16));
}

TEST(HashSecret, IsLowerCaseSha256OfTheBytes) {
  EXPECT_EQ(hash_secret(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(hash_secret("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  const std::string h = hash_secret(random_hex(32));
  EXPECT_EQ(h.size(), 64U);
  EXPECT_TRUE(all_lower_hex(h));
}

TEST(ConstantTimeEq, ComparesWholeByteStrings) {
  struct Case {
    std::string a;
    std::string b;
    bool equal;
  };
  const Case cases[] = {
      {"", "", true},
      {"abc", "abc", true},
      {"abc", "abd", false},   // differs only in the last byte
      {"xbc", "abc", false},   // differs only in the first byte
      {"abc", "abcd", false},  // different lengths
      {"abc", "ABC", false},
      {std::string("a\0b", 3), std::string("a\0c", 3), false},  // bytes after a NUL count
      {"\x80", "\x00", false},                                  // high bit alone
      {std::string(1000, 'x'), std::string(1000, 'x'), true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(constant_time_eq(c.a, c.b), c.equal) << c.a << " vs " << c.b;
    EXPECT_EQ(constant_time_eq(c.b, c.a), c.equal) << c.b << " vs " << c.a;
  }
  // Every pair of distinct byte values differs, whatever bits they share.
  for (unsigned x = 0; x < 256; ++x) {
    for (unsigned y = 0; y < 256; ++y) {
      const std::uint8_t a[] = {static_cast<std::uint8_t>(x)};
      const std::uint8_t b[] = {static_cast<std::uint8_t>(y)};
      ASSERT_EQ(constant_time_eq(a, b), x == y) << x << " vs " << y;
    }
  }
}

TEST(RandomConfirmationCode, IsAlwaysSixDecimalDigits) {
  std::set<std::string> seen;
  bool leading_zero = false;
  for (int i = 0; i < 20000; ++i) {
    const std::string code = random_confirmation_code();
    ASSERT_EQ(code.size(), 6U) << code;
    ASSERT_TRUE(std::all_of(code.begin(), code.end(), [](char c) { return c >= '0' && c <= '9'; })) << code;
    leading_zero = leading_zero || code[0] == '0';
    seen.insert(code);
  }
  // About 10% of codes are below 100,000 and must keep their zeros; missing
  // them all in 20,000 draws, or drawing few distinct codes, means a fault.
  EXPECT_TRUE(leading_zero);
  EXPECT_GT(seen.size(), 15000U);
}

}  // namespace
}  // namespace corvel::core
