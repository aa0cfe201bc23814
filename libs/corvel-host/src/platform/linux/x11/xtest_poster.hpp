// Posting input on an X11 display through the XTEST extension.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "corvel/core/error.hpp"
#include "corvel/core/wire/protocol.hpp"
#include "corvel/host/input/event_poster.hpp"

namespace corvel::host::x11 {

// Pixels of scrolling per wheel step (one press and release of buttons 4–7).
inline constexpr std::int32_t kPixelsPerWheelStep = 50;
// At most this many wheel steps are posted for one scroll event; the rest of a
// larger amount is dropped.
inline constexpr std::int32_t kMaxWheelStepsPerEvent = 100;

// An `EventPoster` over its own connection to an X server.
//
// - Keys: HID keyboard usage → evdev key code → X keycode (evdev + 8, the
//   rule of the evdev keymap every current X server uses). The key is
//   positional, as the usage is; X derives the modifier state from the
//   modifier keys' own events, so the events' modifiers are not used. Fn has
//   no X key.
// - Repeats: the server's own auto-repeat is switched off for the XTEST
//   keyboard while the poster lives (the injector repeats held keys itself);
//   a repeat is posted as a release and a press, as X reports repeats to
//   core clients.
// - Consumer keys: the XF86 keys (volume, mute, brightness, play, next,
//   previous, search), found by keysym in the current keymap; consumer usages
//   that X has no key for are logged as unmapped.
// - Pointer: absolute motion to the point (floored to the pixel); button
//   events first move there; buttons 1, 3, 2 for left, right, middle. Deltas,
//   click counts and held buttons are not used: X counts clicks itself.
// - Scrolling: one wheel step per `kPixelsPerWheelStep` pixels, with its own
//   remainder per axis; positive vertical → button 4 (up), negative → 5;
//   positive horizontal → button 6 (left), negative → 7.
// - Main display: the primary RandR monitor, else the whole screen.
//
// If the server goes away, every later call does nothing (the pointer location
// is then unknown and the display empty).
class XTestPoster final : public EventPoster {
 public:
  // Connects to `display_name`, or to DISPLAY when it is empty.
  static core::Result<std::shared_ptr<XTestPoster>> open(const std::string& display_name = {});

  ~XTestPoster() override;
  XTestPoster(const XTestPoster&) = delete;
  XTestPoster& operator=(const XTestPoster&) = delete;

  std::unique_ptr<EventSource> create_source() override;
  void post_key(EventSource& source, const KeyEvent& event) override;
  void post_move(EventSource& source, const MoveEvent& event) override;
  void post_button(EventSource& source, const ButtonEvent& event) override;
  void post_scroll(EventSource& source, const ScrollEvent& event) override;
  std::optional<Point> pointer_location() override;
  Rect main_display_bounds() override;

  struct Connection;

 private:
  explicit XTestPoster(std::unique_ptr<Connection> connection);

  std::unique_ptr<Connection> connection_;
};

}  // namespace corvel::host::x11
