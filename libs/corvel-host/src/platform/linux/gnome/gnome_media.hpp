// The media backend for GNOME on Wayland: the screen through Mutter's screen
// cast (org.gnome.Mutter.ScreenCast, frames over PipeWire), input through
// its remote desktop (org.gnome.Mutter.RemoteDesktop), and a fitted display
// as a virtual monitor of Mutter's (RecordVirtual), beside the others.
//
// Each media session has a connection of its own to the session bus and,
// on it, one remote desktop session paired with one screen cast session per
// display it shows:
//   - the main display: made when the media session opens, recording the
//     primary monitor (RecordMonitor, the cursor drawn in);
//   - each fitted display: a pair of its own recording a virtual monitor
//     (RecordVirtual), because Mutter takes no new recordings once a remote
//     desktop session has started. The monitor exists while its stream is
//     consumed at the one fixed size offered, and goes with its pair.
// Input goes through the remote desktop session of the display captured
// last (the main one again once a fitted display goes), its pointer
// positions on that display's stream. The pairs are stopped when the media
// session goes; Mutter also ends them when our connection closes.
#pragma once

#include <memory>
#include <string_view>

#include "corvel/core/error.hpp"
#include "corvel/host/capture/screen_capture.hpp"
#include "corvel/host/platform/media.hpp"

namespace corvel::host::gnome {

// The GNOME media platform. Fails with a plain reason when this is no GNOME
// Wayland session: WAYLAND_DISPLAY unset, no session bus, Mutter's screen
// cast or remote desktop not on the bus, or refused to other programs.
core::Result<std::shared_ptr<MediaPlatform>> open_media_platform();

// `error` from a call to Mutter's `what` ("screen cast", "remote desktop"),
// in plain words where Mutter refused it (AccessDenied: a GNOME that keeps
// these interfaces to itself); otherwise as it is.
core::Error explain_refusal(core::Error error, std::string_view what);

// The raw capture of one of a GNOME media session's displays, without the
// shared wrappers; null for another backend's session or an unknown display.
std::unique_ptr<ScreenCapture> open_raw_capture(MediaSession& session, std::uint32_t display_id);

}  // namespace corvel::host::gnome
