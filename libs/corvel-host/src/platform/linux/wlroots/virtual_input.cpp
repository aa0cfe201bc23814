#include "platform/linux/wlroots/virtual_input.hpp"

#include <linux/input-event-codes.h>
#include <sys/mman.h>
#include <unistd.h>
#include <xkbcommon/xkbcommon.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>

#include "corvel/core/log.hpp"
#include "corvel/core/wire/protocol.hpp"
#include "platform/linux/evdev_keys.hpp"
#include "platform/linux/wlroots/wayland.hpp"

namespace corvel::host::wlroots {

namespace {

std::shared_ptr<spdlog::logger> logger() {
  static const auto log = core::log::get("input");
  return log;
}

// xkb key codes are the kernel's key codes plus 8.
constexpr std::uint32_t kXkbKeycodeOffset = 8;
constexpr std::uint32_t kKeymapFormatXkbV1 = 1;

class WaylandSource final : public EventSource {};

std::uint32_t now_ms() {
  return static_cast<std::uint32_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now().time_since_epoch()).count());
}

}  // namespace

struct VirtualInput::State {
  std::shared_ptr<Connection> connection;

  // The "input lock": the devices, the keyboard state, the remainders and
  // the output pointed at; held while one event's requests are sent.
  std::mutex input_lock;
  zwp_virtual_keyboard_v1* keyboard = nullptr;
  xkb_context* context = nullptr;
  xkb_keymap* keymap = nullptr;
  xkb_state* keys = nullptr;
  std::array<std::uint32_t, 4> sent_modifiers{};  // depressed, latched, locked, group
  std::map<std::uint32_t, zwlr_virtual_pointer_v1*> pointers;  // by output ID
  std::uint32_t output_id = 0;
  std::optional<Point> last_point;
  std::int64_t remainder_x = 0;
  std::int64_t remainder_y = 0;
  bool lost_reported = false;

  ~State() {
    for (auto& [id, pointer] : pointers) virtual_pointer_destroy(pointer);
    if (keyboard != nullptr) virtual_keyboard_destroy(keyboard);
    if (connection) wl_display_flush(connection->display());
    if (keys != nullptr) xkb_state_unref(keys);
    if (keymap != nullptr) xkb_keymap_unref(keymap);
    if (context != nullptr) xkb_context_unref(context);
  }

  // False once the connection is gone; says so once.
  bool usable() {
    if (wl_display_get_error(connection->display()) == 0) return true;
    if (!lost_reported) {
      lost_reported = true;
      logger()->warn("lost the connection to the compositor; input is no longer posted");
    }
    return false;
  }

  // Sends what was queued; a full socket leaves it for the dispatching
  // thread's next flush.
  void flush() { wl_display_flush(connection->display()); }

  zwlr_virtual_pointer_v1* pointer() {
    const auto it = pointers.find(output_id);
    return it == pointers.end() ? nullptr : it->second;
  }

  // The seat's own keymap, which is what the user types with (sway gives
  // the seat the keymap of the keyboard used last, which may be one of ours
  // made earlier: still the user's layout); null when there is none.
  xkb_keymap* seat_keymap() {
    auto announced = connection->seat_keymap(Clock::now() + kCompositorTimeout);
    if (!announced) {
      logger()->warn("cannot read the seat's keymap: {}", announced.error());
      return nullptr;
    }
    if (!*announced) {
      logger()->info("the seat announces no keymap; using the default layout");
      return nullptr;
    }
    xkb_keymap* compiled =
        xkb_keymap_new_from_string(context, (*announced)->c_str(), XKB_KEYMAP_FORMAT_TEXT_V1, XKB_KEYMAP_COMPILE_NO_FLAGS);
    if (compiled == nullptr) logger()->warn("cannot compile the seat's keymap; using the default layout");
    return compiled;
  }

  core::Result<void> make_keyboard() {
    context = xkb_context_new(XKB_CONTEXT_NO_FLAGS);
    if (context == nullptr) return core::fail(core::Error("cannot make an xkb context"));
    keymap = seat_keymap();
    // Unset names fall back to XKB_DEFAULT_LAYOUT and its kin, then to "us".
    xkb_rule_names names{};
    names.rules = "evdev";
    if (keymap == nullptr) keymap = xkb_keymap_new_from_names(context, &names, XKB_KEYMAP_COMPILE_NO_FLAGS);
    if (keymap == nullptr) {
      const char* layout = std::getenv("XKB_DEFAULT_LAYOUT");
      logger()->warn("cannot compile the keymap of layout \"{}\"; using \"us\"", layout != nullptr ? layout : "");
      names.layout = "us";
      names.variant = "";
      names.options = "";
      names.model = "pc105";
      keymap = xkb_keymap_new_from_names(context, &names, XKB_KEYMAP_COMPILE_NO_FLAGS);
    }
    if (keymap == nullptr) return core::fail(core::Error("cannot compile an xkb keymap"));
    keys = xkb_state_new(keymap);
    char* text = xkb_keymap_get_as_string(keymap, XKB_KEYMAP_FORMAT_TEXT_V1);
    if (text == nullptr) return core::fail(core::Error("cannot write the xkb keymap"));
    const std::size_t size = std::strlen(text) + 1;
    const int fd = memfd_create("corvel-keymap", MFD_CLOEXEC);
    bool written = fd >= 0 && ftruncate(fd, static_cast<off_t>(size)) == 0 &&
                   pwrite(fd, text, size, 0) == static_cast<ssize_t>(size);
    const int err = errno;
    std::free(text);
    if (!written) {
      if (fd >= 0) close(fd);
      return core::fail(core::Error("cannot hand the keymap over", core::Error::system(err)));
    }
    keyboard = virtual_keyboard_create(connection->keyboard_manager(), connection->seat());
    virtual_keyboard_keymap(keyboard, kKeymapFormatXkbV1, fd, static_cast<std::uint32_t>(size));
    close(fd);  // marshalling duplicated it
    return {};
  }

  core::Result<void> make_pointer(std::uint32_t id) {
    if (pointers.contains(id)) return {};
    wl_output* output = connection->output_proxy(id);
    if (output == nullptr) return core::fail(core::Error("no output " + std::to_string(id) + " to point at"));
    pointers[id] = virtual_pointer_create_with_output(connection->pointer_manager(), connection->seat(), output);
    return {};
  }

  void move(const Point& point) {
    auto* device = pointer();
    const auto output = connection->output(output_id);
    if (device == nullptr || !output) return;
    const double w = output->logical_width;
    const double h = output->logical_height;
    const double x = std::clamp(std::floor(point.x - output->x), 0.0, w - 1);
    const double y = std::clamp(std::floor(point.y - output->y), 0.0, h - 1);
    virtual_pointer_motion_absolute(device, now_ms(), static_cast<std::uint32_t>(x), static_cast<std::uint32_t>(y),
                                    static_cast<std::uint32_t>(w), static_cast<std::uint32_t>(h));
    virtual_pointer_frame(device);
    last_point = Point{x + output->x, y + output->y};
  }

  void send_modifiers() {
    const std::array<std::uint32_t, 4> now = {
        xkb_state_serialize_mods(keys, XKB_STATE_MODS_DEPRESSED),
        xkb_state_serialize_mods(keys, XKB_STATE_MODS_LATCHED),
        xkb_state_serialize_mods(keys, XKB_STATE_MODS_LOCKED),
        xkb_state_serialize_layout(keys, XKB_STATE_LAYOUT_EFFECTIVE)};
    if (now == sent_modifiers) return;
    sent_modifiers = now;
    virtual_keyboard_modifiers(keyboard, now[0], now[1], now[2], now[3]);
  }

  // Whole wheel steps out of `pixels` plus the axis's remainder.
  static std::int32_t steps(std::int64_t& remainder, std::int32_t pixels) {
    remainder += pixels;
    const std::int64_t whole = remainder / kPixelsPerWheelStep;
    remainder -= whole * kPixelsPerWheelStep;
    return static_cast<std::int32_t>(std::clamp<std::int64_t>(whole, -kMaxWheelStepsPerEvent, kMaxWheelStepsPerEvent));
  }

  void axis(std::uint32_t which, std::int32_t count) {
    auto* device = pointer();
    if (device == nullptr || count == 0) return;
    virtual_pointer_axis_source(device, WL_POINTER_AXIS_SOURCE_WHEEL);
    // Wayland's axes grow downwards and rightwards; ours upwards and leftwards.
    virtual_pointer_axis_discrete(device, now_ms(), which, wl_fixed_from_double(-count * kAxisValuePerStep), -count);
    virtual_pointer_frame(device);
  }
};

core::Result<std::shared_ptr<VirtualInput>> VirtualInput::open(std::shared_ptr<Connection> connection,
                                                               std::uint32_t output_id) {
  auto state = std::make_unique<State>();
  state->connection = std::move(connection);
  if (auto made = state->make_keyboard(); !made) return core::fail(std::move(made).error());
  std::shared_ptr<VirtualInput> input(new VirtualInput(std::move(state)));
  if (auto pointed = input->point_at(output_id); !pointed) return core::fail(std::move(pointed).error());
  return input;
}

VirtualInput::VirtualInput(std::unique_ptr<State> state) : state_(std::move(state)) {}

VirtualInput::~VirtualInput() = default;

core::Result<void> VirtualInput::point_at(std::uint32_t output_id) {
  {
    std::lock_guard lock(state_->input_lock);
    if (auto made = state_->make_pointer(output_id); !made) return made;
    state_->output_id = output_id;
  }
  // The seat gains the devices' capabilities before their events count.
  if (auto done = state_->connection->roundtrip(Clock::now() + kCompositorTimeout); !done) {
    return core::fail(std::move(done).error().context("cannot make the virtual input devices"));
  }
  return {};
}

std::unique_ptr<EventSource> VirtualInput::create_source() {
  std::lock_guard lock(state_->input_lock);
  if (!state_->usable()) return nullptr;
  return std::make_unique<WaylandSource>();
}

void VirtualInput::post_key(EventSource&, const KeyEvent& event) {
  std::optional<std::uint16_t> code;
  if (event.page == UsagePage::Keyboard) {
    if (event.usage != kFnUsage) code = linux_input::evdev_key(event.usage);
  } else {
    code = linux_input::consumer_evdev_key(event.usage);
  }
  if (!code) {
    logger()->debug("no key for usage 0x{:02x}:0x{:02x}", static_cast<unsigned>(event.page), event.usage);
    return;
  }
  if (event.repeat && event.down) return;
  std::lock_guard lock(state_->input_lock);
  if (!state_->usable()) return;
  xkb_state_update_key(state_->keys, *code + kXkbKeycodeOffset, event.down ? XKB_KEY_DOWN : XKB_KEY_UP);
  virtual_keyboard_key(state_->keyboard, now_ms(), *code,
                       event.down ? WL_KEYBOARD_KEY_STATE_PRESSED : WL_KEYBOARD_KEY_STATE_RELEASED);
  state_->send_modifiers();
  state_->flush();
}

void VirtualInput::post_move(EventSource&, const MoveEvent& event) {
  std::lock_guard lock(state_->input_lock);
  if (!state_->usable()) return;
  state_->move(event.point);
  state_->flush();
}

void VirtualInput::post_button(EventSource&, const ButtonEvent& event) {
  std::uint32_t button = BTN_LEFT;
  switch (event.button) {
    case core::MouseButton::Left:
      button = BTN_LEFT;
      break;
    case core::MouseButton::Right:
      button = BTN_RIGHT;
      break;
    case core::MouseButton::Middle:
      button = BTN_MIDDLE;
      break;
  }
  std::lock_guard lock(state_->input_lock);
  if (!state_->usable()) return;
  state_->move(event.point);
  if (auto* device = state_->pointer(); device != nullptr) {
    virtual_pointer_button(device, now_ms(), button,
                           event.down ? WL_POINTER_BUTTON_STATE_PRESSED : WL_POINTER_BUTTON_STATE_RELEASED);
    virtual_pointer_frame(device);
  }
  state_->flush();
}

void VirtualInput::post_scroll(EventSource&, const ScrollEvent& event) {
  std::lock_guard lock(state_->input_lock);
  if (!state_->usable()) return;
  state_->axis(WL_POINTER_AXIS_VERTICAL_SCROLL, State::steps(state_->remainder_y, event.vertical));
  state_->axis(WL_POINTER_AXIS_HORIZONTAL_SCROLL, State::steps(state_->remainder_x, event.horizontal));
  state_->flush();
}

std::optional<Point> VirtualInput::pointer_location() {
  std::lock_guard lock(state_->input_lock);
  return state_->last_point;
}

Rect VirtualInput::main_display_bounds() {
  std::uint32_t id = 0;
  {
    std::lock_guard lock(state_->input_lock);
    id = state_->output_id;
  }
  const auto output = state_->connection->output(id);
  if (!output) return {};
  return Rect{Point{static_cast<double>(output->x), static_cast<double>(output->y)},
              static_cast<double>(output->logical_width), static_cast<double>(output->logical_height)};
}

}  // namespace corvel::host::wlroots
