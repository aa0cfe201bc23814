#include "corvel/host/input/injector.hpp"

#include <pthread.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <condition_variable>
#include <limits>
#include <mutex>
#include <system_error>
#include <utility>
#include <vector>

#include "corvel/core/log.hpp"
#include "corvel/host/platform/platform.hpp"

namespace corvel::host {

namespace {

using Clock = std::chrono::steady_clock;

std::shared_ptr<spdlog::logger> logger() {
  static const auto log = core::log::get("input");
  return log;
}

// Virtual key codes of usages 0x04 (A) to 0x45 (F12), in usage order; -1 where
// a usage is unmapped (0x32, non-US hash).
constexpr std::array<int, 0x46 - 0x04> kMainBlock = {
    0,   11,  8,   2,   14,  3,   5,   4,   34,  38,  40,  37,  46,  45,  31, 35, 12, 15,  // A–R
    1,   17,  32,  9,   13,  7,   16,  6,                                                  // S–Z
    18,  19,  20,  21,  23,  22,  26,  28,  25,  29,                                     // 1–9, 0
    36,  53,  51,  48,  49,  27,  24,  33,  30,  42,                                     // Return … backslash
    -1,                                                                                  // non-US hash
    41,  39,  50,  43,  47,  44,                                                         // ; ' ` , . /
    57,                                                                                  // Caps Lock
    122, 120, 99,  118, 96,  97,  98,  100, 101, 109, 103, 111,                          // F1–F12
};
// Usages 0x4A (Home) to 0x52 (Up arrow).
constexpr std::array<std::uint16_t, 0x53 - 0x4A> kNavigationBlock = {115, 116, 117, 119, 121, 124, 123, 125, 126};
// Usages 0xE0 (left Control) to 0xE7 (right GUI).
constexpr std::array<std::uint16_t, 8> kModifierBlock = {59, 56, 58, 55, 62, 60, 61, 54};
constexpr std::uint16_t kFnKeyCode = 63;

constexpr std::uint16_t kCapsLock = 0x39;
constexpr std::uint16_t kF1 = 0x3A;
constexpr std::uint16_t kF12 = 0x45;
constexpr std::uint16_t kHome = 0x4A;
constexpr std::uint16_t kUpArrow = 0x52;
constexpr std::uint16_t kLeftControl = 0xE0;
constexpr std::uint16_t kRightGui = 0xE7;

// Keys that a Mac keyboard reports with the Fn flag: F-keys and navigation.
bool has_fn_flag(std::uint16_t usage) {
  return (usage >= kF1 && usage <= kF12) || (usage >= kHome && usage <= kUpArrow);
}

// Saturating conversion of an already integral double.
template <class Int>
Int saturate(double value) {
  constexpr auto lo = static_cast<double>(std::numeric_limits<Int>::min());
  constexpr auto hi = static_cast<double>(std::numeric_limits<Int>::max());
  if (value <= lo) return std::numeric_limits<Int>::min();
  if (value >= hi) return std::numeric_limits<Int>::max();
  return static_cast<Int>(value);
}

std::int64_t round_delta(float value) {
  return saturate<std::int64_t>(std::round(static_cast<double>(value)));
}

struct MouseMapping {
  MouseEventType down;
  MouseEventType up;
  PostedButton button;
};

MouseMapping map_button(ButtonId button) {
  switch (button) {
    case ButtonId::Left:
      return {MouseEventType::LeftDown, MouseEventType::LeftUp, PostedButton::Left};
    case ButtonId::Right:
      return {MouseEventType::RightDown, MouseEventType::RightUp, PostedButton::Right};
    case ButtonId::Middle:
      break;
  }
  return {MouseEventType::OtherDown, MouseEventType::OtherUp, PostedButton::Center};
}

ButtonId to_button_id(core::MouseButton button) {
  switch (button) {
    case core::MouseButton::Left:
      return ButtonId::Left;
    case core::MouseButton::Right:
      return ButtonId::Right;
    case core::MouseButton::Middle:
      break;
  }
  return ButtonId::Middle;
}

// Names the calling thread; Linux keeps at most 15 characters of it.
void name_this_thread(const char* name) {
#if defined(__APPLE__)
  pthread_setname_np(name);
#else
  std::array<char, 16> truncated{};
  std::copy_n(name, std::min(std::char_traits<char>::length(name), truncated.size() - 1), truncated.begin());
  pthread_setname_np(pthread_self(), truncated.data());
#endif
}

}  // namespace

std::optional<std::uint16_t> virtual_key(std::uint16_t usage) {
  if (usage >= 0x04 && usage < 0x04 + kMainBlock.size()) {
    const int code = kMainBlock[usage - 0x04U];
    if (code < 0) return std::nullopt;
    return static_cast<std::uint16_t>(code);
  }
  if (usage >= kHome && usage <= kUpArrow) return kNavigationBlock[usage - kHome];
  if (usage >= kLeftControl && usage <= kRightGui) return kModifierBlock[usage - kLeftControl];
  if (usage == kFnUsage) return kFnKeyCode;
  return std::nullopt;
}

std::uint64_t modifier_flags(const std::set<std::uint16_t>& held_keys) {
  std::uint64_t flags = 0;
  for (const std::uint16_t usage : held_keys) {
    switch (usage) {
      case 0xE0:
      case 0xE4:
        flags |= event_flags::kControl;
        break;
      case 0xE1:
      case 0xE5:
        flags |= event_flags::kShift;
        break;
      case 0xE2:
      case 0xE6:
        flags |= event_flags::kOption;
        break;
      case 0xE3:
      case 0xE7:
        flags |= event_flags::kCommand;
        break;
      case kFnUsage:
        flags |= event_flags::kFn;
        break;
      default:
        break;
    }
  }
  return flags;
}

bool key_repeats(std::uint16_t usage) {
  if (!virtual_key(usage)) return false;
  if (usage >= kCapsLock && usage <= kF12) return false;
  if (usage >= kLeftControl && usage <= kRightGui) return false;
  return usage != kFnUsage;
}

std::optional<ConsumerAction> consumer_action(std::uint16_t usage) {
  switch (usage) {
    case 0xE9:
      return AuxKey::SoundUp;
    case 0xEA:
      return AuxKey::SoundDown;
    case 0x6F:
      return AuxKey::BrightnessUp;
    case 0x70:
      return AuxKey::BrightnessDown;
    case 0xE2:
      return AuxKey::Mute;
    case 0xCD:
      return AuxKey::Play;
    case 0xB5:
      return AuxKey::Next;
    case 0xB6:
      return AuxKey::Previous;
    case 0x29F:
      return ConsumerKeyCode{160};  // Mission Control
    case 0x221:
      return ConsumerKeyCode{177};  // Spotlight
    case 0xCF:
      return ConsumerKeyCode{176};  // Dictation
    case 0x9B:
      return ConsumerKeyCode{178};  // Do Not Disturb
    default:
      return std::nullopt;
  }
}

std::int64_t aux_key_data1(AuxKey key, bool down) {
  return static_cast<std::int64_t>(static_cast<std::uint32_t>(key) << 16U) | (down ? 0x0A00 : 0x0B00);
}

// What the injector and its repeat thread share. Lock order: `repeat_lock`,
// then `state_lock`; only the repeat thread nests them.
struct PostingInputInjector::Shared {
  struct LastClick {
    Clock::time_point at;
    ButtonId button;
  };
  struct State {
    std::optional<Point> cursor;  // where the injector last put the pointer
    std::optional<LastClick> last_click;
    std::int64_t click_count = 0;
    std::set<std::uint16_t> held_keys;
    std::set<ButtonId> held_buttons;
    struct {
      float x = 0;
      float y = 0;
    } scroll_remainder;
  };
  // Armed exactly when both options are set.
  struct Repeat {
    std::optional<std::uint16_t> repeat_usage;
    std::optional<Clock::time_point> deadline;
    bool shutdown = false;
  };

  Shared(std::shared_ptr<EventPoster> p, MonotonicClock c) : poster(std::move(p)), clock(std::move(c)) {}

  const std::shared_ptr<EventPoster> poster;
  const MonotonicClock clock;

  std::mutex state_lock;  // the "state lock"
  State state;

  std::mutex repeat_lock;  // the "repeat lock"
  std::condition_variable repeat_wake;
  Repeat repeat;

  void key(std::uint16_t usage, bool down);
  void consumer(std::uint16_t usage, bool down);
  void pointer_move(float dx, float dy);
  void pointer_button(ButtonId button, bool down);
  void scroll(float dx, float dy);
  void release_all();

  void post_key(std::uint16_t usage, std::uint16_t key_code, bool down, std::uint64_t flags, bool autorepeat);
  void set_repeat(std::optional<std::uint16_t> usage);
  void disarm_if_matching(std::uint16_t usage);
  void repeat_loop();

  // `cursor`, or the real pointer position when it is empty. Under the state lock.
  Point current_position();
};

Point PostingInputInjector::Shared::current_position() {
  if (state.cursor) return *state.cursor;
  const auto location = poster->pointer_location();
  if (!location || !std::isfinite(location->x) || !std::isfinite(location->y)) return Point{};
  return *location;
}

void PostingInputInjector::Shared::post_key(std::uint16_t usage, std::uint16_t key_code, bool down,
                                            std::uint64_t flags, bool autorepeat) {
  auto source = poster->create_source();
  if (!source) return;
  if (has_fn_flag(usage)) flags |= event_flags::kFn;
  poster->post_keyboard(*source, KeyboardEvent{key_code, down, flags, autorepeat, UsagePage::Keyboard, usage});
}

void PostingInputInjector::Shared::key(std::uint16_t usage, bool down) {
  const auto code = virtual_key(usage);
  if (!code) {
    logger()->debug("ignoring unmapped HID usage {:#x}", usage);
    return;
  }
  std::uint64_t flags = 0;
  {
    std::lock_guard lock(state_lock);
    if (down) {
      if (!state.held_keys.insert(usage).second) return;
    } else {
      if (state.held_keys.erase(usage) == 0) return;
    }
    flags = modifier_flags(state.held_keys);
  }
  // Disarming before the key-up is posted guarantees no repeat follows it.
  if (!down) disarm_if_matching(usage);
  post_key(usage, *code, down, flags, false);
  if (down && key_repeats(usage)) set_repeat(usage);
}

void PostingInputInjector::Shared::consumer(std::uint16_t usage, bool down) {
  const auto action = consumer_action(usage);
  if (!action) {
    logger()->debug("ignoring unmapped consumer usage {:#x}", usage);
    return;
  }
  if (const auto* aux = std::get_if<AuxKey>(&*action)) {
    poster->post_system_defined(SystemDefinedEvent{8, aux_key_data1(*aux, down), -1});
    return;
  }
  auto source = poster->create_source();
  if (!source) return;
  const auto key_code = std::get<ConsumerKeyCode>(*action).key_code;
  poster->post_keyboard(*source, KeyboardEvent{key_code, down, 0, false, UsagePage::Consumer, usage});
}

// Moves whose deltas are not finite numbers, and moves while the system
// reports an empty main display, are dropped: nothing is posted and the state
// is left as it was, so the next usable move continues normally.
void PostingInputInjector::Shared::pointer_move(float dx, float dy) {
  if (!std::isfinite(dx) || !std::isfinite(dy)) {
    logger()->debug("ignoring pointer move by a non-finite amount");
    return;
  }
  auto source = poster->create_source();
  if (!source) return;
  MouseEvent event;
  {
    std::lock_guard lock(state_lock);
    const Point start = current_position();
    const Rect bounds = poster->main_display_bounds();
    if (!(bounds.width >= 1 && bounds.height >= 1) || !std::isfinite(bounds.width) ||
        !std::isfinite(bounds.height) || !std::isfinite(bounds.origin.x) || !std::isfinite(bounds.origin.y)) {
      logger()->debug("ignoring pointer move: the main display is empty");
      return;
    }
    const double right = bounds.origin.x + bounds.width - 1;
    const double bottom = bounds.origin.y + bounds.height - 1;
    const Point target{std::min(std::max(start.x + static_cast<double>(dx), bounds.origin.x), right),
                       std::min(std::max(start.y + static_cast<double>(dy), bounds.origin.y), bottom)};
    state.cursor = target;
    event.point = target;
    if (state.held_buttons.contains(ButtonId::Left)) {
      event.type = MouseEventType::LeftDragged;
      event.button = PostedButton::Left;
    } else if (state.held_buttons.contains(ButtonId::Right)) {
      event.type = MouseEventType::RightDragged;
      event.button = PostedButton::Right;
    } else {
      event.type = MouseEventType::Moved;
      event.button = PostedButton::Left;
    }
    event.flags = modifier_flags(state.held_keys);
  }
  event.delta_x = round_delta(dx);
  event.delta_y = round_delta(dy);
  poster->post_mouse(*source, event);
}

void PostingInputInjector::Shared::pointer_button(ButtonId button, bool down) {
  auto source = poster->create_source();
  if (!source) return;
  const MouseMapping mapping = map_button(button);
  MouseEvent event;
  {
    std::lock_guard lock(state_lock);
    std::int64_t count = 1;
    if (down) {
      if (!state.held_buttons.insert(button).second) return;
      const auto now = clock();
      if (state.last_click && state.last_click->button == button &&
          now - state.last_click->at < kMultiClickInterval) {
        count = state.click_count + 1;
      }
      state.last_click = LastClick{now, button};
      state.click_count = count;
    } else {
      if (state.held_buttons.erase(button) == 0) return;
      if (state.last_click) count = state.click_count;
    }
    const Point position = current_position();
    state.cursor = position;
    event.point = position;
    event.flags = modifier_flags(state.held_keys);
    event.click_state = count;
  }
  event.type = down ? mapping.down : mapping.up;
  event.button = mapping.button;
  poster->post_mouse(*source, event);
}

// Scrolls by a non-finite amount are dropped, so that the stored remainders
// stay usable.
void PostingInputInjector::Shared::scroll(float dx, float dy) {
  if (!std::isfinite(dx) || !std::isfinite(dy)) {
    logger()->debug("ignoring scroll by a non-finite amount");
    return;
  }
  auto source = poster->create_source();
  if (!source) return;
  float whole_x = 0;
  float whole_y = 0;
  {
    std::lock_guard lock(state_lock);
    auto& remainder = state.scroll_remainder;
    const float sum_x = remainder.x + dx;
    const float sum_y = remainder.y + dy;
    whole_x = std::trunc(sum_x);
    whole_y = std::trunc(sum_y);
    // A sum past the largest float is infinite; keep nothing of it.
    remainder.x = std::isfinite(sum_x) ? sum_x - whole_x : 0.0F;
    remainder.y = std::isfinite(sum_y) ? sum_y - whole_y : 0.0F;
  }
  if (whole_x == 0 && whole_y == 0) return;
  poster->post_scroll(*source, ScrollEvent{saturate<std::int32_t>(static_cast<double>(whole_y)),
                                           saturate<std::int32_t>(static_cast<double>(whole_x))});
}

void PostingInputInjector::Shared::release_all() {
  set_repeat(std::nullopt);
  std::set<std::uint16_t> keys;
  std::set<ButtonId> buttons;
  {
    std::lock_guard lock(state_lock);
    keys = state.held_keys;
    buttons = state.held_buttons;
  }
  for (const std::uint16_t usage : keys) key(usage, false);
  for (const ButtonId button : buttons) pointer_button(button, false);
  std::lock_guard lock(state_lock);
  state.cursor.reset();
}

void PostingInputInjector::Shared::set_repeat(std::optional<std::uint16_t> usage) {
  {
    std::lock_guard lock(repeat_lock);
    if (usage) {
      repeat.repeat_usage = usage;
      repeat.deadline = clock() + kRepeatDelay;
    } else {
      repeat.repeat_usage.reset();
      repeat.deadline.reset();
    }
  }
  repeat_wake.notify_one();
}

void PostingInputInjector::Shared::disarm_if_matching(std::uint16_t usage) {
  std::lock_guard lock(repeat_lock);
  if (repeat.repeat_usage == usage) {
    repeat.repeat_usage.reset();
    repeat.deadline.reset();
  }
}

// Runs on "corvel-key-repeat". The repeat lock is held from the due check to
// the end of the post, which is what keeps a repeat from following its key-up.
void PostingInputInjector::Shared::repeat_loop() {
  std::unique_lock lock(repeat_lock);
  while (!repeat.shutdown) {
    if (!repeat.repeat_usage || !repeat.deadline) {
      repeat_wake.wait(lock);
      continue;
    }
    const auto now = clock();
    if (now < *repeat.deadline) {
      repeat_wake.wait_for(lock, *repeat.deadline - now);
      continue;
    }
    repeat.deadline = now + kRepeatInterval;
    std::uint64_t flags = 0;
    {
      std::lock_guard state_guard(state_lock);
      flags = modifier_flags(state.held_keys);
    }
    const std::uint16_t usage = *repeat.repeat_usage;
    if (const auto code = virtual_key(usage)) post_key(usage, *code, true, flags, true);
  }
}

PostingInputInjector::PostingInputInjector(std::shared_ptr<Shared> shared) : shared_(std::move(shared)) {}

core::Result<std::unique_ptr<PostingInputInjector>> PostingInputInjector::create(std::shared_ptr<EventPoster> poster,
                                                                                 MonotonicClock clock) {
  auto shared = std::make_shared<Shared>(std::move(poster), std::move(clock));
  std::unique_ptr<PostingInputInjector> injector(new PostingInputInjector(shared));
  try {
    injector->repeat_thread_ = std::thread([shared] {
      name_this_thread("corvel-key-repeat");
      shared->repeat_loop();
    });
  } catch (const std::system_error& e) {
    return core::fail(core::Error("spawn key repeat thread", core::Error::system(e.code())));
  }
  return injector;
}

PostingInputInjector::~PostingInputInjector() {
  {
    std::lock_guard lock(shared_->repeat_lock);
    shared_->repeat.shutdown = true;
  }
  shared_->repeat_wake.notify_one();
  // The thread is at most finishing one post; it sees `shutdown` right after.
  if (repeat_thread_.joinable()) repeat_thread_.join();
}

void PostingInputInjector::inject(const core::InputEvent& event) {
  Shared& s = *shared_;
  std::visit(
      [&s](const auto& e) {
        using T = std::decay_t<decltype(e)>;
        if constexpr (std::is_same_v<T, core::InputEvent::Key>) {
          s.key(e.usage, e.down);
        } else if constexpr (std::is_same_v<T, core::InputEvent::Consumer>) {
          s.consumer(e.usage, e.down);
        } else if constexpr (std::is_same_v<T, core::InputEvent::PointerMove>) {
          s.pointer_move(e.x, e.y);
        } else if constexpr (std::is_same_v<T, core::InputEvent::Button>) {
          s.pointer_button(to_button_id(e.button), e.down);
        } else if constexpr (std::is_same_v<T, core::InputEvent::Scroll>) {
          s.scroll(e.dx, e.dy);
        } else {
          static_assert(std::is_same_v<T, core::InputEvent::ReleaseAll>);
          s.release_all();
        }
      },
      event.value);
}

namespace {

// Stands in for input injection where no poster can be opened: every event is
// logged at debug level and dropped.
class LoggingInjector final : public InputInjector {
 public:
  void inject(const core::InputEvent& event) override {
    static constexpr std::array<const char*, 6> kKinds = {"key", "consumer key", "pointer move",
                                                          "button", "scroll", "release all"};
    const std::size_t index = event.index();
    logger()->debug("input not injected (no display): {}",
                                   index < kKinds.size() ? kKinds[index] : "?");
  }
};

}  // namespace

std::shared_ptr<InputInjector> make_input_injector() {
  auto poster = open_event_poster();
  if (poster) {
    auto injector = PostingInputInjector::create(std::move(*poster));
    if (injector) return std::shared_ptr<InputInjector>(std::move(*injector));
    logger()->warn("device input is only logged: {}", injector.error());
  } else {
    logger()->warn("device input is only logged: {}", poster.error());
  }
  return std::make_shared<LoggingInjector>();
}

}  // namespace corvel::host
