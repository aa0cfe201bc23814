/*
 * Holds the pairing link parser to two rules: it gives back the offer that to_uri wrote, and it
 * refuses the malformed links listed here with an exact reason. The first test goes from offer to
 * link and back. The second joins valid fragments with a damaged part and compares the full error
 * text, so rewording a message in the parser means changing its row here.
 */
#include "corvel/core/pairing/link.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace corvel::core {
namespace {

// 64 lower-case hex digits, and 32 for the token below, are the exact lengths the parser demands.
// The refusal table relies on this: dropping the first fingerprint digit leaves 63, and adding a 0
// to the token makes 33.
const std::string kFingerprint = "00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff";
const std::string kToken = "0123456789abcdef0123456789abcdef";

TEST(PairingLink, ParsesWhatToUriWrites) {
  // Covers the ends of the accepted input: no addresses, ports 1 and 65535, an empty name, a name
  // full of bytes that need escaping, and one whose characters all stay as they are.
  const PairingOffer offers[] = {
      {{"192.168.1.20", "100.101.102.103"}, 47820, kFingerprint, kToken, "Office Mac"},
      {{}, 1, kFingerprint, kToken, ""},
      {{"127.0.0.1"}, 65535, kFingerprint, kToken, "B\xC3\xBCro: Mac / 100% & more=yes?"},
      {{"0.0.0.0", "255.255.255.255", "10.0.0.1"}, 9, kFingerprint, kToken, "-._~:AZaz09"},
  };
  for (const PairingOffer& offer : offers) {
    const std::string link = offer.to_uri();
    auto parsed = parse_pairing_link(link);
    ASSERT_TRUE(parsed.ok()) << link << ": " << parsed.error().display();
    EXPECT_EQ(*parsed, offer) << link;
  }
}

TEST(PairingLink, RefusesMalformedLinksWithTheReason) {
  // Each fragment brings its own leading '&', so a row can drop, swap or replace one and leave the
  // rest of the link well-formed.
  const std::string f = "&f=" + kFingerprint;
  const std::string t = "&t=" + kToken;
  const std::string good_tail = f + t + "&n=Mac";
  struct Case {
    std::string link;
    std::string reason;  // the cause under "invalid pairing link"
  };
  // A value has one accepted spelling: 047820 is in range as a number but has a leading zero, and
  // %4D is refused because M needs no escape. An empty item inside the address list is reported as
  // the address "", whereas a trailing comma has its own reason.
  const Case cases[] = {
      {"", "it does not begin with \"corvel://pair?\""},
      {"CORVEL://pair?h=&p=1" + good_tail, "it does not begin with \"corvel://pair?\""},
      {"corvel://pair?p=1&h=" + good_tail, "expected the key \"h\" in position 1"},
      {"corvel://pair?h=&p=1" + t + f + "&n=Mac", "expected the key \"f\" in position 3"},
      {"corvel://pair?h=&p=1" + f + t, "it ends before the key \"n\""},
      {"corvel://pair?h=&p=1" + good_tail + "&x=1", "it has more than the five keys h, p, f, t, n"},
      {"corvel://pair?h=&p=1" + good_tail + "&", "it has more than the five keys h, p, f, t, n"},
      {"corvel://pair?h&p=1" + good_tail, "expected the key \"h\" in position 1"},
      {"corvel://pair?h=1.2.3&p=1" + good_tail, "\"1.2.3\" is not a dotted-decimal IPv4 address"},
      {"corvel://pair?h=1.2.3.256&p=1" + good_tail, "\"1.2.3.256\" is not a dotted-decimal IPv4 address"},
      {"corvel://pair?h=01.2.3.4&p=1" + good_tail, "\"01.2.3.4\" is not a dotted-decimal IPv4 address"},
      {"corvel://pair?h=1.2.3.4.5&p=1" + good_tail, "\"1.2.3.4.5\" is not a dotted-decimal IPv4 address"},
      {"corvel://pair?h=::1&p=1" + good_tail, "\"::1\" is not a dotted-decimal IPv4 address"},
      {"corvel://pair?h=1.2.3.4,,5.6.7.8&p=1" + good_tail, "\"\" is not a dotted-decimal IPv4 address"},
      {"corvel://pair?h=1.2.3.4,&p=1" + good_tail, "the address list ends with ','"},
      {"corvel://pair?h=&p=0" + good_tail, "port is not a number from 1 to 65535"},
      {"corvel://pair?h=&p=65536" + good_tail, "port is not a number from 1 to 65535"},
      {"corvel://pair?h=&p=047820" + good_tail, "port is not a number from 1 to 65535"},
      {"corvel://pair?h=&p=+1" + good_tail, "port is not a number from 1 to 65535"},
      {"corvel://pair?h=&p=" + good_tail, "port is not a number from 1 to 65535"},
      {"corvel://pair?h=&p=1&f=" + kFingerprint.substr(1) + t + "&n=M",
       "fingerprint is not 64 lower-case hex digits"},
      {"corvel://pair?h=&p=1&f=" + std::string(64, 'F') + t + "&n=M",
       "fingerprint is not 64 lower-case hex digits"},
      {"corvel://pair?h=&p=1" + f + "&t=" + kToken + "0&n=M", "token is not 32 lower-case hex digits"},
      {"corvel://pair?h=&p=1" + f + "&t=" + std::string(32, 'g') + "&n=M",
       "token is not 32 lower-case hex digits"},
      {"corvel://pair?h=&p=1" + f + t + "&n=Office Mac", "name contains an unescaped ' '"},
      {"corvel://pair?h=&p=1" + f + t + "&n=a=b", "name contains an unescaped '='"},
      {"corvel://pair?h=&p=1" + f + t + "&n=Office%2",
       "name has a '%' not followed by two upper-case hex digits"},
      {"corvel://pair?h=&p=1" + f + t + "&n=%c3%a9",
       "name has a '%' not followed by two upper-case hex digits"},
      {"corvel://pair?h=&p=1" + f + t + "&n=%4D", "name escapes 'M', which needs no escape"},
      {"corvel://pair?h=&p=1" + f + t + "&n=%C3", "name is not valid UTF-8"},
      {"corvel://pair?h=&p=1" + f + t + "&n=%C0%80", "name is not valid UTF-8"},
      {"corvel://pair?h=&p=1" + f + t + "&n=%ED%A0%80", "name is not valid UTF-8"},
  };
  for (const Case& c : cases) {
    auto parsed = parse_pairing_link(c.link);
    ASSERT_FALSE(parsed.ok()) << c.link;
    EXPECT_EQ(parsed.error().display(), "invalid pairing link: " + c.reason) << c.link;
  }
}

}  // namespace
}  // namespace corvel::core
