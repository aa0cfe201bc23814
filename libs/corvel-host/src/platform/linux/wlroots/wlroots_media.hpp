// The media backend "wlroots": sway and the other wlroots compositors,
// through screencopy, the virtual pointer and keyboard, and (on sway) a
// headless output fitted to the device.
#pragma once

#include <memory>

#include "corvel/core/error.hpp"
#include "corvel/host/platform/media.hpp"

namespace corvel::host::wlroots {

// The platform over the compositor named by WAYLAND_DISPLAY. Fails with a
// plain reason ("WAYLAND_DISPLAY is not set", "the compositor does not offer
// zwlr_screencopy_manager_v1 (version 3)", …) when it cannot serve.
//
// Each media session has a connection of its own, dispatched by a thread
// "corvel-wayland", its virtual devices (made at open, kept), and one
// screencopy connection per capture. Displays are the outputs, by their
// global names; the main one is the output at the layout's origin.
//
// Fitted displays need sway's IPC (SWAYSOCK): one headless output per sway
// session, made with `create_output` on first use and sized to the device to
// the right of the other outputs; sway cannot remove a headless output, so
// when no session uses it, it is parked at 64×64 far to the right (and not
// listed), to be reused by the next session.
core::Result<std::shared_ptr<MediaPlatform>> open_media_platform();

}  // namespace corvel::host::wlroots
