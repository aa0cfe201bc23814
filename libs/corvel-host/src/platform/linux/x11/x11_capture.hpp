// Screen capture of the X11 display named by DISPLAY: MIT-SHM grabs of the
// root window after XDamage, the XFixes cursor or XInput2 raw motion report
// a change, the cursor handed apart for the capture loop to draw in.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "corvel/core/error.hpp"
#include "corvel/host/capture/screen_capture.hpp"

namespace corvel::host::x11 {

// An unstarted raw capture of the root window.
std::unique_ptr<ScreenCapture> make_x11_capture(const StreamSettings& settings);

// Displays: the root window (its XID is the ID, its size in pixels), and,
// while the display helper has given the screen a fitted mode, that mode's
// XID as a second name for the same screen.
core::Result<std::vector<DisplayInfo>> shareable_displays();
// The root window's XID, or 0 without a display.
std::uint32_t main_display_id();

}  // namespace corvel::host::x11
