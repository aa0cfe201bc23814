// Screen capture of the X11 display named by DISPLAY: MIT-SHM grabs of the
// root window, at most `frame_rate` a second and only after XDamage reports a
// change (or the pointer moves), with the XFixes cursor drawn in, converted
// and scaled by libyuv to an `I420Image` of the picture size.
#pragma once

#include <memory>

#include "corvel/host/capture/capture.hpp"

namespace corvel::host::x11 {

// Displays: the root window (its XID is the ID, its size in pixels), and,
// while the display helper has given the screen a fitted mode, that mode's
// XID as a second name for the same screen.
std::shared_ptr<CaptureBackend> make_x11_capture_backend();

}  // namespace corvel::host::x11
