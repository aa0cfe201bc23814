// The macOS event poster: the key tables of keymap.hpp turned into
// CoreGraphics events posted at the HID tap.
#pragma once

#include <memory>

#include "corvel/core/error.hpp"
#include "corvel/host/input/event_poster.hpp"

namespace corvel::host::macos {

// Never fails: whether posting works depends on the accessibility
// permission, which the system checks per event.
core::Result<std::shared_ptr<EventPoster>> make_cgevent_poster();

}  // namespace corvel::host::macos
