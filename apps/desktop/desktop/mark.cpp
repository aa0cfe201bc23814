#include "desktop/mark.hpp"

#include <algorithm>
#include <cmath>

namespace corvel::desktop {

namespace {

struct Vec {
  double x, y;
};

constexpr std::array<Vec, 4> kUpper = {{{300, 190}, {700, 190}, {730, 468}, {270, 468}}};
constexpr std::array<Vec, 4> kLower = {{{250, 548}, {750, 548}, {810, 810}, {190, 810}}};
// Half the outline's width: the stroke reaches this far outside the polygon,
// and round joins make that a distance from the outline.
constexpr double kHalfStroke = 30;

// Even-odd rule: a ray towards larger x flips the result at each edge it crosses.
bool inside(const std::array<Vec, 4>& polygon, Vec p) {
  bool in = false;
  for (std::size_t i = 0, j = polygon.size() - 1; i < polygon.size(); j = i++) {
    const Vec a = polygon[i], b = polygon[j];
    // The first test skips horizontal edges, so the division never sees a zero height, and counts
    // a corner shared by two edges consistently.
    if ((a.y > p.y) != (b.y > p.y) && p.x < (b.x - a.x) * (p.y - a.y) / (b.y - a.y) + a.x) in = !in;
  }
  return in;
}

double distance_to_segment(Vec p, Vec a, Vec b) {
  const double dx = b.x - a.x, dy = b.y - a.y;
  // Clamping keeps the nearest point on the segment instead of its endless line, which gives the
  // round joins. Both ends must differ, or this divides by zero.
  const double t = std::clamp(((p.x - a.x) * dx + (p.y - a.y) * dy) / (dx * dx + dy * dy), 0.0, 1.0);
  return std::hypot(p.x - (a.x + t * dx), p.y - (a.y + t * dy));
}

// For the upper shape, (500, 160) is outside the polygon but exactly 30 from its top edge at y
// 190, so it still counts.
bool covered(const std::array<Vec, 4>& polygon, Vec p) {
  if (inside(polygon, p)) return true;
  for (std::size_t i = 0, j = polygon.size() - 1; i < polygon.size(); j = i++) {
    if (distance_to_segment(p, polygon[j], polygon[i]) <= kHalfStroke) return true;
  }
  return false;
}

}  // namespace

std::vector<std::uint8_t> draw_mark(int size, Rgba upper, Rgba lower) {
  constexpr int kSamples = 4;  // per axis, per pixel
  std::vector<std::uint8_t> out(static_cast<std::size_t>(size) * static_cast<std::size_t>(size) * 4, 0);
  const double scale = 1000.0 / size;
  for (int y = 0; y < size; ++y) {
    for (int x = 0; x < size; ++x) {
      int hits_upper = 0, hits_lower = 0;
      for (int sy = 0; sy < kSamples; ++sy) {
        for (int sx = 0; sx < kSamples; ++sx) {
          // Samples sit at the centres of their cells, at 0.125, 0.375, 0.625 and 0.875 of the
          // pixel.
          const Vec p{(x + (sx + 0.5) / kSamples) * scale, (y + (sy + 0.5) / kSamples) * scale};
          if (covered(kUpper, p))
            ++hits_upper;
          else if (covered(kLower, p))
            ++hits_lower;
        }
      }
      // The shapes never overlap, so each pixel takes its colour from the
      // shape that covers more of it, weighted by coverage.
      const int total = kSamples * kSamples;
      const Rgba& colour = hits_upper >= hits_lower ? upper : lower;
      const int hits = std::max(hits_upper, hits_lower);
      // Untouched pixels keep the zero fill and stay fully transparent.
      if (hits == 0) continue;
      std::uint8_t* px =
          &out[(static_cast<std::size_t>(y) * static_cast<std::size_t>(size) + static_cast<std::size_t>(x)) *
               4];
      px[0] = colour[0];
      px[1] = colour[1];
      px[2] = colour[2];
      // Adding half the total rounds to nearest: alpha 115 with 8 of 16 hits gives (920 + 8) / 16
      // = 58.
      px[3] = static_cast<std::uint8_t>((colour[3] * hits + total / 2) / total);
    }
  }
  return out;
}

std::vector<std::uint8_t> tray_icon_rgba() {
  return draw_mark(kTrayIconSize, {0, 0, 0, 255}, {0, 0, 0, 115});
}

std::vector<std::uint8_t> app_icon_rgba(int size) {
  return draw_mark(size, {0x28, 0x67, 0xe4, 255}, {0x16, 0x17, 0x1a, 255});
}

namespace {

// The first byte of pixel (x, y) in a `size`-wide RGBA picture.
std::size_t index(int size, int x, int y) {
  return (static_cast<std::size_t>(y) * static_cast<std::size_t>(size) + static_cast<std::size_t>(x)) * 4;
}

}  // namespace

std::vector<std::uint8_t> tray_badge_rgba(int size, Rgba badge) {
  constexpr int kSamples = 4;  // per axis, per pixel
  std::vector<std::uint8_t> out(static_cast<std::size_t>(size) * static_cast<std::size_t>(size) * 4, 0);
  const double radius = size * 0.22;
  // Coverage of the rounded square filling the picture.
  const auto inside = [&](double x, double y) {
    const double cx = std::clamp(x, radius, size - radius);
    const double cy = std::clamp(y, radius, size - radius);
    return (x - cx) * (x - cx) + (y - cy) * (y - cy) <= radius * radius;
  };
  for (int y = 0; y < size; ++y) {
    for (int x = 0; x < size; ++x) {
      int hits = 0;
      for (int sy = 0; sy < kSamples; ++sy) {
        for (int sx = 0; sx < kSamples; ++sx) {
          if (inside(x + (sx + 0.5) / kSamples, y + (sy + 0.5) / kSamples)) ++hits;
        }
      }
      std::uint8_t* p = &out[index(size, x, y)];
      p[0] = badge[0];
      p[1] = badge[1];
      p[2] = badge[2];
      p[3] = static_cast<std::uint8_t>(badge[3] * hits / (kSamples * kSamples));
    }
  }
  // The white mark over the square's middle, the lower shape a little see-through.
  const int inner = std::max(1, size * 7 / 10);
  const int offset = (size - inner) / 2;
  const std::vector<std::uint8_t> mark = draw_mark(inner, {255, 255, 255, 255}, {255, 255, 255, 190});
  for (int y = 0; y < inner; ++y) {
    for (int x = 0; x < inner; ++x) {
      const std::uint8_t* m = &mark[index(inner, x, y)];
      std::uint8_t* p = &out[index(size, x + offset, y + offset)];
      const int a = m[3];
      for (int c = 0; c < 3; ++c) p[c] = static_cast<std::uint8_t>((m[c] * a + p[c] * (255 - a)) / 255);
    }
  }
  return out;
}

}  // namespace corvel::desktop
