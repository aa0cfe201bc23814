// Screen capture of one wlroots output through zwlr_screencopy_manager_v1
// version 3: the compositor copies the output, with the cursor as it draws
// it, into one of two wl_shm buffers of the format it offers, and
// `copy_with_damage` makes each copy after the first wait until the output
// changed. A still screen costs one pending request.
#pragma once

#include <memory>
#include <string>

#include "corvel/host/capture/screen_capture.hpp"

namespace corvel::host::wlroots {

// A raw capture of the output named `output_name` ("HEADLESS-1"), on a
// connection of its own made by `start`. Pictures are Bgrx for the
// compositor's XRGB8888/ARGB8888 buffers and Rgbx for XBGR8888/ABGR8888,
// borrowed until the grab after next. The output or the compositor going
// away ends the capture with an error.
std::unique_ptr<ScreenCapture> make_screencopy_capture(std::string output_name);

}  // namespace corvel::host::wlroots
