// The AppKit shell's arithmetic: Cocoa's bottom-left, point-based screen
// coordinates through `place_window` and back, and the page's messages.
#include "desktop/cocoa.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace corvel::desktop {
namespace {

TEST(CocoaPlacement, UnderTheStatusItemOrInTheCorner) {
  struct Case {
    std::string name;
    CocoaRect primary;
    double scale;
    std::optional<CocoaRect> icon;
    CocoaPoint top_left;
  };
  // The window is 380 points wide; a Retina screen of 1512 × 982 points.
  const std::vector<Case> cases = {
      // Icon 30 × 24 points at the top: centred under it, 8 points below.
      {"retina icon", {0, 0, 1512, 982}, 2.0, CocoaRect{1200, 958, 30, 24}, {1025, 982 - 32}},
      // No icon: 8 points from the right edge, below the 60-point band.
      {"retina no icon", {0, 0, 1512, 982}, 2.0, std::nullopt, {1512 - 380 - 8, 982 - 68}},
      // An icon near the right edge: kept 8 points inside.
      {"clamped", {0, 0, 1920, 1080}, 1.0, CocoaRect{1900, 1056, 20, 24}, {1920 - 380 - 8, 1080 - 32}},
      // An icon below the band (a second screen's menu bar lower down): the corner.
      {"icon below band", {0, 0, 1920, 1080}, 1.0, CocoaRect{900, 900, 30, 24}, {1920 - 380 - 8, 1080 - 68}},
  };
  for (const Case& c : cases) {
    const auto at = place_window(cocoa_placement_input(c.primary, c.scale, 380, c.icon));
    ASSERT_TRUE(at.has_value()) << c.name;
    EXPECT_EQ(cocoa_top_left(*at, c.scale, c.primary), c.top_left) << c.name;
  }
}

TEST(CocoaPage, EmitScriptAndCommandMessages) {
  EXPECT_EQ(emit_script("host-event", R"({"kind":"x"})"), R"(window.__corvelEmit("host-event", {"kind":"x"});)");
  // A name cannot end its literal or the line.
  EXPECT_EQ(emit_script("a\"b\u2028", "null"), R"(window.__corvelEmit("a\"b\u2028", null);)");

  EXPECT_EQ(parse_command_message(R"({"name":"status","args":{}})"), (CommandMessage{"status", "{}"}));
  EXPECT_EQ(parse_command_message(R"({"name":"set_keep_awake","args":{"enabled":true}})"),
            (CommandMessage{"set_keep_awake", R"({"enabled":true})"}));
  EXPECT_EQ(parse_command_message(R"({"name":"status"})"), (CommandMessage{"status", "null"}));
  for (const char* bad : {"", "[]", "{\"args\":{}}", "{\"name\":3}", "{\"name\":"}) {
    EXPECT_FALSE(parse_command_message(bad).has_value()) << bad;
  }
}

TEST(CocoaPage, PageFilesStayInsideThePageFolder) {
  struct Case {
    std::string url_path;
    std::optional<std::string> file;
  };
  const std::vector<Case> cases = {{"/", "index.html"},
                                   {"", "index.html"},
                                   {"/index.html", "index.html"},
                                   {"/assets/app.js", "assets/app.js"},
                                   {"/../secret", std::nullopt},
                                   {"/assets/../../x", std::nullopt}};
  for (const Case& c : cases) EXPECT_EQ(page_file(c.url_path), c.file) << c.url_path;
  EXPECT_EQ(page_content_type("assets/app.mjs"), "text/javascript; charset=utf-8");
  EXPECT_EQ(page_content_type("index.html"), "text/html; charset=utf-8");
  EXPECT_EQ(page_content_type("font.ttf"), "application/octet-stream");
}

// The window shows, and the bridge answers, only the application's own page.
TEST(CocoaPage, OnlyThePagesOwnAddressesAreThePage) {
  for (const char* own : {"corvel://app/index.html", "corvel://app/", "corvel://app/assets/app.js",
                          "corvel://app/index.html#settings"}) {
    EXPECT_TRUE(is_page_address(own)) << own;
  }
  for (const char* foreign :
       {"", "about:blank", "http://127.0.0.1:8080/", "https://corvel.app/", "corvel://app", "corvel://apps/x",
        "corvel://app.evil/", "corvel://evil/app/", "CORVEL://app/", "corvel://app/../x",
        "data:text/html,<p>", "file:///tmp/x.html", "corvel://app/\\evil", "javascript:alert(1)"}) {
    EXPECT_FALSE(is_page_address(foreign)) << foreign;
  }
}

}  // namespace
}  // namespace corvel::desktop
