// The media seam: one media platform per host, chosen at start from the
// desktop session (X11 today, the Wayland backends beside it, `none` where
// nothing can be captured), and per streaming session one media session that
// holds that session's capture, its input poster and its fitted display, and
// releases them together when it goes.
//
//   media platform ─ open_session ─> media session
//     ├─ open_capture ─> picture stream (raw capture + wrappers) ─> ScreenSource ─> encoder ─> frames
//     ├─ start_fitted_display ─> fitted display (what FittedSource captures when fitting)
//     └─ poster ─> where the host's injector posts this session's input
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "corvel/core/error.hpp"
#include "corvel/host/capture/capture.hpp"
#include "corvel/host/capture/fitted_display.hpp"
#include "corvel/host/input/event_poster.hpp"

namespace corvel::host {

// What one streaming session captures and where its input goes. Made on a
// blocking thread; every call may block (bounded) except `poster`. Destroying
// it ends what it holds: the captures it opened must be stopped and its
// fitted displays released first.
class MediaSession {
 public:
  virtual ~MediaSession() = default;

  // How many pixels one display unit covers: 2 where displays report points
  // on a Retina scale, 1 where they report pixels.
  virtual std::uint32_t pixel_scale() const = 0;
  // The displays that may be captured now. Errors: "timed out listing
  // displays", "screen capture unavailable: " + reason.
  virtual core::Result<std::vector<DisplayInfo>> shareable_displays() = 0;
  // The ID of the main display.
  virtual std::uint32_t main_display_id() = 0;
  // An unstarted capture of `display` for the encoder `settings` describe.
  virtual core::Result<std::unique_ptr<PictureStream>> open_capture(const DisplayInfo& display,
                                                                    const StreamSettings& settings) = 0;
  // A display of `width` × `height` pixels, ready to be captured (listed by
  // `shareable_displays` within a few seconds). Fails where the backend
  // offers none (`MediaPlatform::fitted_display_available`).
  virtual core::Result<std::unique_ptr<FittedDisplay>> start_fitted_display(std::uint32_t width,
                                                                            std::uint32_t height) = 0;
  // Where this session's input is posted; null when input cannot be posted
  // (it is then dropped).
  virtual std::shared_ptr<EventPoster> poster() = 0;
};

// One desktop session's way of capturing the screen and posting input.
class MediaPlatform {
 public:
  virtual ~MediaPlatform() = default;

  // The backend's name: "x11", "gnome", "wlroots", "macos", "none".
  virtual std::string_view name() const = 0;
  // Opens what one streaming session needs. Bounded.
  virtual core::Result<std::unique_ptr<MediaSession>> open_session() = 0;

  // Whether the screen can be captured now, and asking for it where the
  // system asks the user (returns whether it is granted now).
  virtual bool screen_recording_granted() = 0;
  virtual bool request_screen_recording() { return screen_recording_granted(); }
  // Whether input can be posted now, and asking for it.
  virtual bool accessibility_granted() = 0;
  virtual bool request_accessibility() { return accessibility_granted(); }
  // Whether sessions may capture a display fitted to the device.
  virtual bool fitted_display_available() = 0;
};

// The platform chosen, with why (for the start-up log line).
struct MediaChoice {
  std::shared_ptr<MediaPlatform> platform;
  std::string reason;  // e.g. "DISPLAY=:0"
};

// The backend names this build knows, in the order they are tried.
std::vector<std::string_view> media_backend_names();

// Chooses the host's media platform, once, at start: the backend named
// `requested` ("x11", "none", …), or, without one, the first of this
// session's that can start (`none` when nothing can capture). A backend
// asked for by name that cannot start fails with "media backend \"NAME\"
// cannot start" and the reason; an unknown name with the list of names.
core::Result<MediaChoice> make_media_platform(std::optional<std::string_view> requested = std::nullopt);

// The platform that captures nothing and posts nothing: the test pattern's
// companion on machines without a display. Its sessions list no display;
// listing fails with `why` ("no display found" where X11 could not open
// one) or "screen capture unavailable: no media backend".
std::shared_ptr<MediaPlatform> make_null_media_platform(std::optional<core::Error> why = std::nullopt);

}  // namespace corvel::host
