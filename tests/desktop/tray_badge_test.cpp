// The drawn tray icons: a rounded square in the badge's colour with the white
// mark inside, readable on dark and light panels, distinct while connected.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <vector>

#include "desktop/mark.hpp"

namespace corvel::desktop {
namespace {

// WCAG relative luminance of an sRGB colour.
double luminance(int r, int g, int b) {
  const auto channel = [](int v) {
    const double c = v / 255.0;
    return c <= 0.03928 ? c / 12.92 : std::pow((c + 0.055) / 1.055, 2.4);
  };
  return 0.2126 * channel(r) + 0.7152 * channel(g) + 0.0722 * channel(b);
}
double contrast(double a, double b) { return (std::max(a, b) + 0.05) / (std::min(a, b) + 0.05); }

TEST(TrayBadge, ReadsOnDarkAndLightPanelsAndDiffersWhileConnected) {
  for (const int size : {22, 44}) {
    for (const Rgba badge : {kWaitingBadge, kConnectedBadge}) {
      const std::vector<std::uint8_t> rgba = tray_badge_rgba(size, badge);
      ASSERT_EQ(rgba.size(), static_cast<std::size_t>(size * size * 4));
      const auto at = [&](int x, int y) { return &rgba[static_cast<std::size_t>((y * size + x) * 4)]; };
      EXPECT_EQ(at(0, 0)[3], 0) << size;  // the rounded corner is clear
      const std::uint8_t* edge = at(1, size / 2);  // inside the square, outside the mark
      EXPECT_EQ(edge[3], 255) << size;
      EXPECT_EQ(edge[0], badge[0]) << size;
      int white = 0;
      for (int y = 0; y < size; ++y) {
        for (int x = 0; x < size; ++x) white += at(x, y)[0] == 255 && at(x, y)[1] == 255 && at(x, y)[2] == 255;
      }
      EXPECT_GT(white, size * size / 20) << size;  // the mark's upper shape is there
      // The square stands out from a dark and a light panel, the mark from the square (3:1).
      const double square = luminance(badge[0], badge[1], badge[2]);
      EXPECT_GE(contrast(square, luminance(0x20, 0x20, 0x20)), 3.0);
      EXPECT_GE(contrast(square, luminance(0xf0, 0xf0, 0xf0)), 3.0);
      EXPECT_GE(contrast(square, 1.0), 3.0);
    }
    EXPECT_NE(tray_badge_rgba(size, kWaitingBadge), tray_badge_rgba(size, kConnectedBadge));
  }
}

}  // namespace
}  // namespace corvel::desktop
