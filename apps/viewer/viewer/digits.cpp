#include "viewer/digits.hpp"

#include <algorithm>
#include <array>
#include <cstdint>

namespace corvel::viewer {
namespace {

// Segments a–g (top, top right, bottom right, bottom, bottom left, top left,
// middle) as bits 0–6, per digit.
constexpr std::array<std::uint8_t, 10> kSegments = {0x3F, 0x06, 0x5B, 0x4F, 0x66,
                                                    0x6D, 0x7D, 0x07, 0x7F, 0x6F};

}  // namespace

std::vector<Rect> seven_segment(std::string_view text, Rect area) {
  std::vector<Rect> out;
  if (text.empty() || area.width <= 0 || area.height <= 0) return out;
  const int n = static_cast<int>(text.size());
  // Cell: width w, height 2w; gap between cells w/2: total n*w + (n-1)*w/2.
  const int by_width = (2 * area.width) / (3 * n - 1);
  const int w = std::min(by_width, area.height / 2);
  if (w < 5) return out;
  const int h = 2 * w;
  const int t = std::max(1, w / 6);  // stroke
  const int total = n * w + (n - 1) * (w / 2);
  int x = area.x + (area.width - total) / 2;
  const int y = area.y + (area.height - h) / 2;
  for (const char c : text) {
    if (c >= '0' && c <= '9') {
      const std::uint8_t bits = kSegments[static_cast<std::size_t>(c - '0')];
      const int half = h / 2;
      const std::array<Rect, 7> segments = {{
          {x, y, w, t},                        // a
          {x + w - t, y, t, half},             // b
          {x + w - t, y + half, t, h - half},  // c
          {x, y + h - t, w, t},                // d
          {x, y + half, t, h - half},          // e
          {x, y, t, half},                     // f
          {x, y + half - t / 2, w, t},         // g
      }};
      for (std::size_t s = 0; s < segments.size(); ++s) {
        if ((bits >> s) & 1U) out.push_back(segments[s]);
      }
    }
    x += w + w / 2;
  }
  return out;
}

}  // namespace corvel::viewer
