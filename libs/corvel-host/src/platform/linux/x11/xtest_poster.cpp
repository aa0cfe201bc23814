#include "platform/linux/x11/xtest_poster.hpp"
#include "corvel/core/log.hpp"
#include "platform/linux/evdev_keys.hpp"
#include "platform/linux/x11/x11.hpp"

#include <linux/input-event-codes.h>

#include <X11/XF86keysym.h>
#include <X11/XKBlib.h>
#include <X11/keysym.h>
#include <X11/Xlib.h>
#include <X11/extensions/XInput2.h>
#include <X11/extensions/XTest.h>
#include <X11/extensions/Xrandr.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <mutex>
#include <utility>


namespace corvel::host::x11 {

namespace {

std::shared_ptr<spdlog::logger> logger() {
  static const auto log = core::log::get("input");
  return log;
}

// X keycodes of the evdev keymap are the kernel's key codes plus 8.
constexpr int kEvdevKeycodeOffset = 8;

class XSource final : public EventSource {};

int clamp_to_int(double value) {
  constexpr auto lo = static_cast<double>(std::numeric_limits<int>::min());
  constexpr auto hi = static_cast<double>(std::numeric_limits<int>::max());
  if (!(value > lo)) return std::numeric_limits<int>::min();
  if (value >= hi) return std::numeric_limits<int>::max();
  return static_cast<int>(std::floor(value));
}

}  // namespace

struct XTestPoster::Connection {
  std::mutex display_lock;  // the "display lock": every use of `display` and the remainders
  Display* display = nullptr;
  Window root = 0;
  int min_keycode = 0;
  int max_keycode = 0;
  int button_count = 0;
  bool has_monitors = false;  // RandR 1.5 or later
  int xtest_keyboard = -1;    // device whose server repeat we switched off
  std::int64_t wheel_remainder_x = 0;
  std::int64_t wheel_remainder_y = 0;
  std::atomic<bool> broken{false};  // the server connection is gone
  std::atomic<bool> lost_reported{false};
  // The main display's bounds, read once and kept until a RandR notify (of
  // the screen, a CRTC or an output, selected on this connection's root
  // window) says the layout changed, and at most `kBoundsLifetime`: monitors
  // that clients define (RRSetMonitor) change without any notify.
  static constexpr auto kBoundsLifetime = std::chrono::seconds(1);
  int randr_event_base = -1;  // -1: no RandR, so no notifies and no caching
  std::optional<Rect> bounds;
  std::chrono::steady_clock::time_point bounds_read;

  // Takes every event already received, without waiting; any RandR notify
  // among them drops the kept bounds.
  void drain_events() {
    while (XPending(display) > 0 && !broken) {
      XEvent event;
      XNextEvent(display, &event);
      if (randr_event_base < 0) continue;
      if (event.type == randr_event_base + RRScreenChangeNotify) {
        XRRUpdateConfiguration(&event);
        bounds.reset();
      } else if (event.type == randr_event_base + RRNotify) {
        bounds.reset();
      }
    }
  }

  ~Connection() {
    if (display == nullptr) return;
    if (!broken && xtest_keyboard >= 0) {
      XkbChangeEnabledControls(display, static_cast<unsigned>(xtest_keyboard), XkbRepeatKeysMask,
                               XkbRepeatKeysMask);
      XSync(display, False);
    }
    XCloseDisplay(display);
  }

  // False once the server connection is gone; says so once.
  bool usable() {
    if (!broken.load(std::memory_order_relaxed)) return true;
    if (!lost_reported.exchange(true)) {
      logger()->warn("lost the connection to the X server; input is no longer injected");
    }
    return false;
  }

  // The main display's bounds as the server has them now (round trips).
  Rect read_bounds();

  // The pointer's position on the root window, if it can be read.
  std::optional<std::pair<int, int>> pointer() {
    auto position = pointer_position(display, root);
    if (broken) return std::nullopt;
    return position;
  }

  void key(int keycode, bool down) {
    XTestFakeKeyEvent(display, static_cast<unsigned>(keycode), down ? True : False, CurrentTime);
  }

  void click(unsigned button, int steps) {
    for (int i = 0; i < steps; ++i) {
      XTestFakeButtonEvent(display, button, True, CurrentTime);
      XTestFakeButtonEvent(display, button, False, CurrentTime);
    }
  }

  // Turns the server's auto-repeat off for the XTEST keyboard that this
  // client's events come from, when it is on.
  void take_over_repeat() {
    int opcode = 0;
    int event = 0;
    int error = 0;
    int major = 2;
    int minor = 0;
    if (!XQueryExtension(display, "XInputExtension", &opcode, &event, &error)) return;
    if (XIQueryVersion(display, &major, &minor) != Success) return;
    int pointer = 0;
    if (!XIGetClientPointer(display, None, &pointer)) return;
    int count = 0;
    XIDeviceInfo* devices = XIQueryDevice(display, XIAllDevices, &count);
    if (devices == nullptr) return;
    int master_keyboard = -1;
    for (int i = 0; i < count; ++i) {
      if (devices[i].deviceid == pointer) master_keyboard = devices[i].attachment;
    }
    int device = -1;
    for (int i = 0; i < count; ++i) {
      if (devices[i].use == XISlaveKeyboard && devices[i].attachment == master_keyboard &&
          std::strstr(devices[i].name, "XTEST") != nullptr) {
        device = devices[i].deviceid;
      }
    }
    XIFreeDeviceInfo(devices);
    if (device < 0) return;
    XkbDescPtr description = XkbGetKeyboard(display, XkbControlsMask, static_cast<unsigned>(device));
    if (description == nullptr) return;
    const bool repeating =
        description->ctrls != nullptr && (description->ctrls->enabled_ctrls & XkbRepeatKeysMask) != 0;
    XkbFreeKeyboard(description, 0, True);
    if (!repeating) return;
    if (XkbChangeEnabledControls(display, static_cast<unsigned>(device), XkbRepeatKeysMask, 0)) {
      xtest_keyboard = device;
    }
  }
};

XTestPoster::XTestPoster(std::unique_ptr<Connection> connection) : connection_(std::move(connection)) {}

XTestPoster::~XTestPoster() = default;

core::Result<std::shared_ptr<XTestPoster>> XTestPoster::open(const std::string& display_name) {
  auto connection = std::make_unique<Connection>();
  auto opened = x11::open_display(&connection->broken, display_name);
  if (!opened) {
    if (!display_name.empty()) return core::fail(core::Error("cannot open X display " + display_name));
    // The display DISPLAY names, or none at all.
    const char* from_env = std::getenv("DISPLAY");
    return core::fail(core::Error(from_env != nullptr && *from_env != '\0'
                                      ? "cannot open the X display " + std::string(from_env) + " that DISPLAY names"
                                      : std::string("no X display: DISPLAY is not set")));
  }
  Display* display = opened->release();
  connection->display = display;

  int event = 0;
  int error = 0;
  int major = 0;
  int minor = 0;
  if (!XTestQueryExtension(display, &event, &error, &major, &minor)) {
    return core::fail(core::Error("X display " + std::string(DisplayString(display)) + " has no XTEST extension"));
  }
  connection->root = DefaultRootWindow(display);
  XDisplayKeycodes(display, &connection->min_keycode, &connection->max_keycode);
  unsigned char map[256];
  connection->button_count = XGetPointerMapping(display, map, static_cast<int>(sizeof map));
  int randr_major = 0;
  int randr_minor = 0;
  if (XRRQueryExtension(display, &event, &error) && XRRQueryVersion(display, &randr_major, &randr_minor)) {
    connection->has_monitors = randr_major > 1 || (randr_major == 1 && randr_minor >= 5);
    connection->randr_event_base = event;
    // Selected before the first read of the bounds, so no change goes unseen.
    int mask = RRScreenChangeNotifyMask;
    if (randr_major > 1 || randr_minor >= 2) mask |= RRCrtcChangeNotifyMask | RROutputChangeNotifyMask;
    XRRSelectInput(display, connection->root, mask);
  }
  if (XKeysymToKeycode(display, XK_Escape) != KEY_ESC + kEvdevKeycodeOffset) {
    logger()->warn("the X keymap does not use evdev key codes; keys may land on the wrong keys");
  }
  connection->take_over_repeat();
  XSync(display, False);
  return std::shared_ptr<XTestPoster>(new XTestPoster(std::move(connection)));
}

std::unique_ptr<EventSource> XTestPoster::create_source() {
  if (!connection_->usable()) return nullptr;
  return std::make_unique<XSource>();
}

void XTestPoster::post_key(EventSource& /*source*/, const KeyEvent& event) {
  auto& c = *connection_;
  std::lock_guard lock(c.display_lock);
  if (!c.usable()) return;
  int keycode = 0;
  if (event.page == UsagePage::Keyboard) {
    const auto code = linux_input::evdev_key(event.usage);
    if (!code) {
      logger()->debug("no X key for HID usage {:#x}", event.usage);
      return;
    }
    keycode = *code + kEvdevKeycodeOffset;
  } else if (const auto keysym = linux_input::consumer_keysym(event.usage)) {
    keycode = XKeysymToKeycode(c.display, *keysym);
  }
  if (keycode == 0) {
    logger()->debug("no X key for consumer usage {:#x}", event.usage);
    return;
  }
  if (keycode < c.min_keycode || keycode > c.max_keycode) return;
  if (event.down && event.repeat) c.key(keycode, false);
  c.key(keycode, event.down);
  XFlush(c.display);
}

void XTestPoster::post_move(EventSource& /*source*/, const MoveEvent& event) {
  auto& c = *connection_;
  std::lock_guard lock(c.display_lock);
  if (!c.usable()) return;
  XTestFakeMotionEvent(c.display, -1, clamp_to_int(event.point.x), clamp_to_int(event.point.y), CurrentTime);
  XFlush(c.display);
}

void XTestPoster::post_button(EventSource& /*source*/, const ButtonEvent& event) {
  auto& c = *connection_;
  std::lock_guard lock(c.display_lock);
  if (!c.usable()) return;
  const int x = clamp_to_int(event.point.x);
  const int y = clamp_to_int(event.point.y);
  // A button event happens where it says; X sends a motion even for a move to
  // where the pointer already is, so move only when it is elsewhere.
  if (c.pointer() != std::pair{x, y}) XTestFakeMotionEvent(c.display, -1, x, y, CurrentTime);
  unsigned button = 1;
  if (event.button == core::MouseButton::Right) button = 3;
  if (event.button == core::MouseButton::Middle) button = 2;
  if (static_cast<int>(button) <= c.button_count) {
    XTestFakeButtonEvent(c.display, button, event.down ? True : False, CurrentTime);
  }
  XFlush(c.display);
}

void XTestPoster::post_scroll(EventSource& /*source*/, const ScrollEvent& event) {
  auto& c = *connection_;
  std::lock_guard lock(c.display_lock);
  if (!c.usable()) return;
  const auto steps_of = [](std::int64_t& remainder, std::int32_t pixels) {
    remainder += pixels;
    const std::int64_t steps = remainder / kPixelsPerWheelStep;
    remainder -= steps * kPixelsPerWheelStep;
    return static_cast<int>(std::clamp<std::int64_t>(steps, -kMaxWheelStepsPerEvent, kMaxWheelStepsPerEvent));
  };
  const int vertical = steps_of(c.wheel_remainder_y, event.vertical);
  const int horizontal = steps_of(c.wheel_remainder_x, event.horizontal);
  const int buttons = c.button_count;
  if (vertical != 0 && buttons >= 5) c.click(vertical > 0 ? 4U : 5U, std::abs(vertical));
  if (horizontal != 0 && buttons >= 7) c.click(horizontal > 0 ? 6U : 7U, std::abs(horizontal));
  XFlush(c.display);
}

std::optional<Point> XTestPoster::pointer_location() {
  auto& c = *connection_;
  std::lock_guard lock(c.display_lock);
  if (!c.usable()) return std::nullopt;
  const auto position = c.pointer();
  if (!position) return std::nullopt;
  return Point{static_cast<double>(position->first), static_cast<double>(position->second)};
}

Rect XTestPoster::main_display_bounds() {
  auto& c = *connection_;
  std::lock_guard lock(c.display_lock);
  if (!c.usable()) return Rect{};
  c.drain_events();
  const auto now = std::chrono::steady_clock::now();
  if (c.bounds && now - c.bounds_read < Connection::kBoundsLifetime) return *c.bounds;
  const Rect read = c.read_bounds();
  // Without RandR nothing says when the screen changes: nothing is kept.
  if (!c.broken && c.randr_event_base >= 0 && read.width > 0) {
    c.bounds = read;
    c.bounds_read = now;
  }
  return read;
}

Rect XTestPoster::Connection::read_bounds() {
  Connection& c = *this;
  if (c.has_monitors) {
    int count = 0;
    XRRMonitorInfo* monitors = XRRGetMonitors(c.display, c.root, True, &count);
    std::optional<Rect> primary;
    for (int i = 0; i < count; ++i) {
      if (monitors[i].primary) {
        primary = Rect{{static_cast<double>(monitors[i].x), static_cast<double>(monitors[i].y)},
                       static_cast<double>(monitors[i].width),
                       static_cast<double>(monitors[i].height)};
      }
    }
    if (monitors != nullptr) XRRFreeMonitors(monitors);
    if (primary) return *primary;
  }
  Window root_return = 0;
  int x = 0;
  int y = 0;
  unsigned width = 0;
  unsigned height = 0;
  unsigned border = 0;
  unsigned depth = 0;
  if (!XGetGeometry(c.display, c.root, &root_return, &x, &y, &width, &height, &border, &depth) || c.broken)
    return Rect{};
  return Rect{{0, 0}, static_cast<double>(width), static_cast<double>(height)};
}

}  // namespace corvel::host::x11
