// Large digits without a font: each character of a text of digits drawn as
// seven segments, as rectangles for the window to fill.
#pragma once

#include <string_view>
#include <vector>

#include "viewer/input_map.hpp"

namespace corvel::viewer {

// The segments of `text` laid out in one row, centred in `area`, as large as
// fits (each digit half as wide as high, with a gap between digits).
// Characters other than 0–9 leave a blank cell.
std::vector<Rect> seven_segment(std::string_view text, Rect area);

}  // namespace corvel::viewer
