// A pairing link pasted or typed into the viewer's window.
#include "viewer/pasted_link.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace corvel::viewer {
namespace {

TEST(ViewerPastedLink, SurroundingSpaceIsDroppedAndTheLinkChecked) {
  const std::string link = "corvel://pair?h=127.0.0.1&p=47820&f=" + std::string(64, 'a') +
                           "&t=" + std::string(32, 'b') + "&n=Desk";
  struct Case {
    std::string text;
    const char* error;  // a part of the message; null when the link is taken
  };
  const std::vector<Case> cases = {
      {link, nullptr},
      {link + "\n", nullptr},             // a copied line
      {"  \t" + link + "\r\n", nullptr},  // a copied line from elsewhere
      {"", "nothing pasted"},
      {" \n", "nothing pasted"},
      {"hello", "does not begin with \"corvel://pair?\""},
      {link.substr(0, link.size() - 8), "invalid pairing link"},  // cut short
      {link + " " + link, "invalid pairing link"},                // two links are not one
  };
  for (const auto& c : cases) {
    auto taken = link_from_text(c.text);
    if (c.error == nullptr) {
      ASSERT_TRUE(taken.ok()) << c.text << ": " << taken.error().display();
      EXPECT_EQ(*taken, link);
    } else {
      ASSERT_FALSE(taken.ok()) << c.text;
      EXPECT_NE(taken.error().display().find(c.error), std::string::npos) << taken.error().display();
    }
  }
}

}  // namespace
}  // namespace corvel::viewer
