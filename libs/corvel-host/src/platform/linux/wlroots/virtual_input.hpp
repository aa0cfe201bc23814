// Posting input into a wlroots compositor through a virtual pointer
// (zwlr_virtual_pointer_manager_v1 v2) and a virtual keyboard
// (zwp_virtual_keyboard_manager_v1 v1).
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>

#include "corvel/core/error.hpp"
#include "corvel/host/input/event_poster.hpp"

namespace corvel::host::wlroots {

class Connection;

// Pixels of scrolling per wheel step (one axis_discrete step).
inline constexpr std::int32_t kPixelsPerWheelStep = 50;
// The axis value one wheel step carries, as libinput reports a wheel click.
inline constexpr double kAxisValuePerStep = 15.0;
// At most this many steps are posted for one scroll event.
inline constexpr std::int32_t kMaxWheelStepsPerEvent = 100;

// An `EventPoster` over a session's connection (dispatched by another
// thread), for the output it is pointed at.
//
// - Pointer: one virtual pointer per output, bound to it
//   (`create_virtual_pointer_with_output`), made when the poster is pointed
//   at the output and kept: events sent right after a device appears are
//   lost, so making one ends with a round trip. Motion is absolute within
//   the output's logical rectangle (`motion_absolute` with its extent),
//   points outside it clamped onto it; buttons BTN_LEFT, BTN_RIGHT,
//   BTN_MIDDLE, first moving to the point; a `frame` after each event.
// - Scrolling: one wheel step per `kPixelsPerWheelStep` pixels with a
//   remainder per axis, posted as `axis_discrete` from a wheel source;
//   positive vertical (up) is a negative Wayland axis value, as is positive
//   horizontal (left).
// - Keys: HID usage → evdev key code, posted as is; the keymap is made by
//   libxkbcommon: the seat's own keymap (the user's layout) where the seat
//   announces one, else from the evdev rules and XKB_DEFAULT_*, else "us",
//   so media keys (KEY_VOLUMEUP…) carry their XF86 keysyms. The
//   modifier state is tracked with the keymap and sent with `modifiers`
//   whenever it changes. Repeats are dropped: Wayland clients repeat a held
//   key themselves. Fn has no key.
// - Main display: the logical rectangle of the output it is pointed at.
//
// A lost connection makes every later call do nothing.
class VirtualInput final : public EventPoster {
 public:
  // Makes the keyboard (with its keymap) and the pointer of output
  // `output_id`; bounded.
  static core::Result<std::shared_ptr<VirtualInput>> open(std::shared_ptr<Connection> connection,
                                                          std::uint32_t output_id);
  ~VirtualInput() override;
  VirtualInput(const VirtualInput&) = delete;
  VirtualInput& operator=(const VirtualInput&) = delete;

  // Points the pointer at output `output_id` (the one being captured),
  // making its pointer the first time; bounded.
  core::Result<void> point_at(std::uint32_t output_id);

  std::unique_ptr<EventSource> create_source() override;
  void post_key(EventSource& source, const KeyEvent& event) override;
  void post_move(EventSource& source, const MoveEvent& event) override;
  void post_button(EventSource& source, const ButtonEvent& event) override;
  void post_scroll(EventSource& source, const ScrollEvent& event) override;
  std::optional<Point> pointer_location() override;
  Rect main_display_bounds() override;

  struct State;

 private:
  explicit VirtualInput(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

}  // namespace corvel::host::wlroots
