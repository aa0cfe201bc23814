// The viewer's icon: the application's mark with its colours swapped (the
// screen-side shape below in the primary blue), so that the two programs
// read as one family and apart in a menu or a taskbar.
#pragma once

#include <cstdint>
#include <vector>

#include "desktop/mark.hpp"

namespace corvel::viewer {

// `size` × `size`, 4 bytes a pixel (R, G, B, A, not premultiplied).
inline std::vector<std::uint8_t> draw_viewer_icon(int size) {
  const desktop::Rgba upper = {0x16, 0x17, 0x1a, 255};
  const desktop::Rgba lower = {0x28, 0x67, 0xe4, 255};
  return desktop::draw_mark(size, upper, lower);
}

}  // namespace corvel::viewer
