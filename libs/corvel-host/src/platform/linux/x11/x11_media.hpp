// X11 as the host's media platform: MIT-SHM capture of the root window,
// XTEST input, fitted displays as RandR modes given to the screen by the
// display helper.
#pragma once

#include <memory>

#include "corvel/core/error.hpp"
#include "corvel/host/platform/media.hpp"

namespace corvel::host::x11 {

// The platform on the display named by DISPLAY; fails with the reason when
// that display cannot be opened ("no display found", …).
core::Result<std::shared_ptr<MediaPlatform>> open_media_platform();

}  // namespace corvel::host::x11
