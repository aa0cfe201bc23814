// Where the main window drops down: under the tray icon when the icon sits in
// the top band of the primary monitor (above it when it sits in the bottom
// band), else at the monitor's top-right corner.
#pragma once

#include <cstdint>
#include <optional>

namespace corvel::desktop {

// The primary monitor, in physical pixels; a height of 0 is unknown.
struct Monitor {
  std::int32_t left = 0;
  std::int32_t top = 0;
  std::int32_t width = 0;
  std::int32_t height = 0;
};

// A rectangle in physical pixels.
struct Rect {
  std::int32_t left = 0;
  std::int32_t top = 0;
  std::int32_t width = 0;
  std::int32_t height = 0;
};

// The tray icon's rectangle as the tray host reports it: in physical pixels,
// or in logical units that the window's scale factor turns into pixels.
struct IconRect {
  double left = 0;
  double top = 0;
  double width = 0;
  double height = 0;
  bool logical = false;
};

struct Point {
  std::int32_t x = 0;
  std::int32_t y = 0;
  bool operator==(const Point&) const = default;
};

struct PlacementInput {
  std::optional<Monitor> monitor;      // none: the window is shown where it was
  std::optional<double> scale;         // unreadable: 1.0
  std::optional<std::int32_t> width;   // the window's outer width; unreadable: 0
  std::optional<IconRect> icon;        // none: the default corner
  std::optional<std::int32_t> height;  // the window's outer height; unreadable: 0
  // The monitor less its panels, where the shell knows it (Linux).
  std::optional<Rect> workarea;
};

// The window's outer top-left corner in physical pixels, or none when there
// is no monitor to place it on. With s the scale, the margin m is ⌊8·s⌋ and
// the top band ⌊60·s⌋: by default the window sits m pixels from the monitor's
// right edge and m pixels below the band; an icon whose bottom lies inside
// the band (and whose centre is right of the monitor's left edge) centres the
// window under it, m pixels below it. Either way the window is then kept m
// pixels inside the monitor's left and right edges.
//
// Linux adaptation: with the work area known, the default corner is m pixels
// inside the work area's top-right corner, so the window keeps the same gap
// to a top panel as when it drops down from the icon.
//
// Linux adaptation: panels also sit at the bottom of the screen. An icon whose
// top lies in the band at the monitor's bottom (known height only) centres the
// window over it, its bottom edge m pixels above the icon.
std::optional<Point> place_window(const PlacementInput& input);

// The tray icon's rectangle estimated from a click on it, for tray hosts that
// say where a click was but never where the icon is (StatusNotifierItem's
// Activate). A panel is the strip between a monitor's edge and its work area:
// a click in the strip at the top or the bottom of `monitor` gives a square
// icon as tall as the strip, centred on the click, lying across the strip.
// A click anywhere else (a side panel, the open desktop, another monitor, a
// host that sends (0, 0)) gives none, and the window takes the default corner.
std::optional<IconRect> icon_from_click(Point click, Rect monitor, Rect workarea);

}  // namespace corvel::desktop
