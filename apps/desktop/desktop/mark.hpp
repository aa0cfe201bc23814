// The application's mark: an upper trapezoid over a wider lower one, drawn on
// a 1000 × 1000 canvas with 60-unit outlines and round joins, rasterised for
// the tray icon and the application icons.
#pragma once

#include <array>
#include <cstdint>
#include <vector>

namespace corvel::desktop {

using Rgba = std::array<std::uint8_t, 4>;

// A `size` × `size` picture, rows top to bottom, 4 bytes a pixel (R, G, B, A,
// not premultiplied), the upper shape in `upper` and the lower in `lower`,
// edges antialiased; transparent elsewhere.
std::vector<std::uint8_t> draw_mark(int size, Rgba upper, Rgba lower);

// The tray's template image: 44 × 44, black, the upper shape opaque and the
// lower at alpha 115.
std::vector<std::uint8_t> tray_icon_rgba();
inline constexpr int kTrayIconSize = 44;

// The application's icon: the mark in its own colours.
std::vector<std::uint8_t> app_icon_rgba(int size);

// A tray icon that reads on dark and light panels alike: the mark in white on
// a rounded square of `badge`, `size` × `size`.
std::vector<std::uint8_t> tray_badge_rgba(int size, Rgba badge);
// The badges' colours: waiting (the page's primary blue) and while a device
// is connected (green).
inline constexpr Rgba kWaitingBadge = {0x28, 0x67, 0xe4, 255};
inline constexpr Rgba kConnectedBadge = {0x1b, 0x8a, 0x4a, 255};

}  // namespace corvel::desktop
