// Where the main window goes: under the tray icon, pushed inside the edges,
// or in the default corner.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "desktop/placement.hpp"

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
       {retina, 2.0, 760, IconRect{1480, 0, 40, 48, false}},
       Point{1500 - 380, 48 + 16}},
      // The same icon reported in logical units.
      {"icon in logical units", {retina, 2.0, 760, IconRect{740, 0, 20, 24, true}}, Point{1120, 64}},
      // Near the right edge: the right edge ends 16 pixels inside the monitor.
      {"pushed in from the right edge",
       {retina, 2.0, 760, IconRect{2840, 0, 40, 48, false}},
       Point{2880 - 760 - 16, 64}},
      {"pushed in from the left edge", {full_hd, 1.0, 380, IconRect{10, 0, 22, 24, false}}, Point{8, 32}},
      // An icon below the primary monitor's top band (e.g. on another monitor): the default corner.
      {"icon outside the top band",
       {full_hd, 1.0, 380, IconRect{1500, 1100, 22, 24, false}},
       Point{1920 - 380 - 8, 60 + 8}},
      {"icon left of the monitor",
       {Monitor{1920, 0, 1920}, 1.0, 380, IconRect{100, 0, 22, 24, false}},
       Point{3840 - 380 - 8, 68}},
      {"no icon", {full_hd, 1.0, 380, std::nullopt}, Point{1532, 68}},
      {"unreadable scale and width", {full_hd, std::nullopt, std::nullopt, std::nullopt}, Point{1912, 68}},
      {"fractional scale truncates the margins",
       {full_hd, 1.5, 570, std::nullopt},
       Point{1920 - 570 - 12, 90 + 12}},
      {"a monitor below another",
       {Monitor{0, 1080, 1920}, 1.0, 380, IconRect{1000, 1080, 22, 24, false}},
       Point{1011 - 190, 1104 + 8}},
      {"no monitor", {std::nullopt, 2.0, 760, IconRect{1480, 0, 40, 48, false}}, std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(place_window(c.input), c.expected) << c.name;
}

}  // namespace
}  // namespace corvel::desktop
