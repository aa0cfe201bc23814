// Where the main window goes: under the tray icon, pushed inside the edges,
// or in the default corner.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "corvel/app/placement.hpp"

namespace corvel::desktop {
namespace {

TEST(Placement, Table) {
  const Monitor full_hd{0, 0, 1920};
  const Monitor retina{0, 0, 2880};
  struct Case {
    std::string name;
    PlacementInput input;
    std::optional<Point> expected;
  };
  const std::vector<Case> cases = {
      // Scale 2, window 760 wide: centred under the icon (centre 1500), top 16 below its bottom (48).
      {"icon centred at scale 2",
       {retina, 2.0, 760, IconRect{1480, 0, 40, 48, false}, std::nullopt, std::nullopt},
       Point{1500 - 380, 48 + 16}},
      // The same icon reported in logical units.
      {"icon in logical units",
       {retina, 2.0, 760, IconRect{740, 0, 20, 24, true}, std::nullopt, std::nullopt},
       Point{1120, 64}},
      // Near the right edge: the right edge ends 16 pixels inside the monitor.
      {"pushed in from the right edge",
       {retina, 2.0, 760, IconRect{2840, 0, 40, 48, false}, std::nullopt, std::nullopt},
       Point{2880 - 760 - 16, 64}},
      {"pushed in from the left edge",
       {full_hd, 1.0, 380, IconRect{10, 0, 22, 24, false}, std::nullopt, std::nullopt},
       Point{8, 32}},
      // An icon below the primary monitor's top band (e.g. on another monitor): the default corner.
      {"icon outside the top band",
       {full_hd, 1.0, 380, IconRect{1500, 1100, 22, 24, false}, std::nullopt, std::nullopt},
       Point{1920 - 380 - 8, 60 + 8}},
      {"icon left of the monitor",
       {Monitor{1920, 0, 1920}, 1.0, 380, IconRect{100, 0, 22, 24, false}, std::nullopt, std::nullopt},
       Point{3840 - 380 - 8, 68}},
      {"no icon", {full_hd, 1.0, 380, std::nullopt, std::nullopt, std::nullopt}, Point{1532, 68}},
      {"unreadable scale and width",
       {full_hd, std::nullopt, std::nullopt, std::nullopt, std::nullopt, std::nullopt},
       Point{1912, 68}},
      {"fractional scale truncates the margins",
       {full_hd, 1.5, 570, std::nullopt, std::nullopt, std::nullopt},
       Point{1920 - 570 - 12, 90 + 12}},
      {"a monitor below another",
       {Monitor{0, 1080, 1920}, 1.0, 380, IconRect{1000, 1080, 22, 24, false}, std::nullopt, std::nullopt},
       Point{1011 - 190, 1104 + 8}},
      {"no monitor", {std::nullopt, 2.0, 760, IconRect{1480, 0, 40, 48, false}, std::nullopt, std::nullopt}, std::nullopt},
      // A bottom panel: the window's bottom edge 8 above the icon's top (1048).
      {"icon in the bottom band",
       {Monitor{0, 0, 1920, 1080}, 1.0, 380, IconRect{989, 1048, 32, 32, false}, 600, std::nullopt},
       Point{1005 - 190, 1048 - 600 - 8}},
      {"bottom band at scale 2",
       {Monitor{0, 0, 2880, 1800}, 2.0, 760, IconRect{1460, 1736, 64, 64, false}, 1200, std::nullopt},
       Point{1492 - 380, 1736 - 1200 - 16}},
      {"bottom band unknown without the monitor's height",
       {full_hd, 1.0, 380, IconRect{989, 1048, 32, 32, false}, 600, std::nullopt},
       Point{1532, 68}},
  };
  for (const auto& c : cases) EXPECT_EQ(place_window(c.input), c.expected) << c.name;
}

// The icon estimated from a click and the work area, then the window placed by it.
TEST(Placement, IconFromAClickInAPanel) {
  const Rect monitor{0, 0, 1280, 800};
  struct Case {
    std::string name;
    Point click;
    Rect workarea;
    std::optional<Point> window;  // none: no icon estimated
  };
  const std::vector<Case> cases = {
      // A 28-pixel top panel: centred under the click, 8 below the panel.
      {"top panel", {1000, 14}, {0, 28, 1280, 772}, Point{1000 - 190, 28 + 8}},
      {"top panel, click on its lower edge", {600, 27}, {0, 28, 1280, 772}, Point{600 - 190, 36}},
      {"top panel near the right edge", {1270, 10}, {0, 28, 1280, 772}, Point{1280 - 380 - 8, 36}},
      // A 40-pixel bottom panel: above it, 8 clear.
      {"bottom panel", {300, 780}, {0, 0, 1280, 760}, Point{300 - 190, 760 - 600 - 8}},
      {"bottom panel near the left edge", {20, 790}, {0, 0, 1280, 760}, Point{8, 152}},
      {"panels at both ends, click in the bottom one", {700, 790}, {0, 28, 1280, 732}, Point{510, 152}},
      // Not in a top or bottom strip: the default rule.
      {"click on the open desktop", {1000, 300}, {0, 28, 1280, 772}, std::nullopt},
      {"side panel", {20, 300}, {48, 0, 1232, 800}, std::nullopt},
      {"no panel at all", {1000, 10}, {0, 0, 1280, 800}, std::nullopt},
      {"click on another monitor", {1400, 10}, {0, 28, 1280, 772}, std::nullopt},
      {"click above the monitor", {1000, -5}, {0, 28, 1280, 772}, std::nullopt},
  };
  for (const auto& c : cases) {
    const auto icon = icon_from_click(c.click, monitor, c.workarea);
    ASSERT_EQ(icon.has_value(), c.window.has_value()) << c.name;
    if (!icon) continue;
    const PlacementInput input{Monitor{0, 0, 1280, 800}, 1.0, 380, icon, 600, std::nullopt};
    EXPECT_EQ(place_window(input), c.window) << c.name;
  }
  // Without a click the window keeps the same gap to a top panel as under the
  // icon, 8 pixels inside the work area's corner.
  const std::vector<std::pair<Rect, Point>> corners = {
      {{0, 28, 1280, 772}, Point{1280 - 380 - 8, 28 + 8}},
      {{0, 0, 1280, 760}, Point{1280 - 380 - 8, 8}},
      {{0, 0, 1232, 800}, Point{1232 - 380 - 8, 8}},
  };
  for (const auto& [workarea, at] : corners) {
    const PlacementInput input{Monitor{0, 0, 1280, 800}, 1.0, 380, std::nullopt, 600, workarea};
    EXPECT_EQ(place_window(input), at) << workarea.top << " " << workarea.height;
  }

  // The estimate itself: a square as tall as the strip, centred on the click.
  const auto icon = icon_from_click({1000, 14}, monitor, {0, 28, 1280, 772});
  ASSERT_TRUE(icon);
  EXPECT_EQ(icon->left, 986);
  EXPECT_EQ(icon->top, 0);
  EXPECT_EQ(icon->width, 28);
  EXPECT_EQ(icon->height, 28);
  EXPECT_FALSE(icon->logical);
}

}  // namespace
}  // namespace corvel::desktop
