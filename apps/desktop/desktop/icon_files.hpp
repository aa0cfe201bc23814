// Icon files drawn from the mark without a toolkit: PNG pictures and the
// Apple icon container (icns) of the application bundle.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace corvel::desktop {

// A PNG file of a `width` × `height` picture given as rows of R, G, B, A
// bytes (not premultiplied): 8-bit RGBA, no interlacing, every row unfiltered.
std::vector<std::uint8_t> encode_png(int width, int height, const std::vector<std::uint8_t>& rgba);

// One picture of an icns file: its four-character type and its PNG data.
struct IcnsEntry {
  std::array<char, 4> type;
  std::vector<std::uint8_t> png;
};
std::vector<std::uint8_t> encode_icns(const std::vector<IcnsEntry>& entries);

// The icns types and pixel sizes of a complete application icon (1x and 2x
// from 16 to 512 points).
const std::vector<std::pair<std::array<char, 4>, int>>& icns_sizes();

}  // namespace corvel::desktop
