// The name this computer shows to devices: tidying and the pretty host name.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "corvel/host/service/machine_name.hpp"

namespace corvel::host {
namespace {

TEST(MachineName, TrimsWhiteSpaceAndFallsBack) {
  struct Case {
    std::optional<std::string_view> raw;
    const char* name;
  };
  const std::vector<Case> cases = {
      {"desk", "desk"},
      {" Office\u00a0Box \n", "Office Box"},  // no-break space inside becomes a space
      {"\u00a0\u2003Büro\u3000", "Büro"},     // Unicode white space at both ends
      {"a\u00a0\u00a0b", "a  b"},             // each no-break space is replaced
      {"", "Mac"},
      {" \t\u00a0", "Mac"},
      {"bad \xff name", "Mac"},  // not UTF-8
      {"\xc0\x80", "Mac"},       // overlong encoding
      {std::nullopt, "Mac"},
  };
  for (const auto& c : cases) EXPECT_EQ(tidy_machine_name(c.raw), c.name) << (c.raw ? *c.raw : "(none)");
}

TEST(MachineName, ReadsThePrettyHostNameFromMachineInfo) {
  struct Case {
    const char* file;
    std::optional<std::string> pretty;
  };
  const std::vector<Case> cases = {
      {"PRETTY_HOSTNAME=desk\n", "desk"},
      {"CHASSIS=laptop\nPRETTY_HOSTNAME=\"Anna's Laptop\"\nDEPLOYMENT=production\n", "Anna's Laptop"},
      {"PRETTY_HOSTNAME='Big \"Box\"'", "Big \"Box\""},
      {"PRETTY_HOSTNAME=\"say \\\"hi\\\"\"\n", "say \"hi\""},
      {"PRETTY_HOSTNAME=one\nPRETTY_HOSTNAME=two\n", "two"},
      {"PRETTY_HOSTNAME=\n", ""},
      {"ICON_NAME=computer\n# PRETTY_HOSTNAME=commented\n", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(pretty_hostname(c.file), c.pretty) << c.file;
}

}  // namespace
}  // namespace corvel::host
