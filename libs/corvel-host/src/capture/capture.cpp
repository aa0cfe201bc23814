#include "corvel/host/capture/capture.hpp"

#include <algorithm>
#include <cmath>

namespace corvel::host {

double long_side_scale(std::uint32_t width, std::uint32_t height, std::uint32_t long_side) {
  const std::uint32_t longest = std::max({width, height, std::uint32_t{1}});
  return static_cast<double>(long_side) / static_cast<double>(longest);
}

std::pair<std::uint32_t, std::uint32_t> picture_size(std::uint32_t width, std::uint32_t height,
                                                     std::uint32_t pixel_scale, std::uint32_t max_dimension) {
  const std::uint32_t w = pixel_scale * std::max<std::uint32_t>(width, 1);
  const std::uint32_t h = pixel_scale * std::max<std::uint32_t>(height, 1);
  // The cap at 1.0 means pictures only shrink. For example, 1440x900 at pixel scale 2 with a limit
  // of 1920 goes from 2880x1800 to 1920x1200.
  const double scale = std::min(1.0, long_side_scale(w, h, max_dimension));
  auto side = [scale](std::uint32_t s) {
    // std::round rounds halves away from zero.
    const auto scaled = static_cast<std::uint32_t>(std::round(scale * static_cast<double>(s)));
    // Clearing the low bit keeps sides even for the halved chroma planes.
    const std::uint32_t even = scaled & ~std::uint32_t{1};
    return even <= 2 ? std::uint32_t{2} : even;
  };
  return {side(w), side(h)};
}

}  // namespace corvel::host
