#include "corvel/core/system/thread.hpp"
#include "corvel/host/input/injector.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <mutex>
#include <system_error>
#include <utility>
#include <variant>

#include "corvel/core/log.hpp"
#include "corvel/host/platform/platform.hpp"

namespace corvel::host {

namespace {

using Clock = Scheduler::Clock;

std::shared_ptr<spdlog::logger> logger() {
  static const auto log = core::log::get("input");
  return log;
}

// HID keyboard usages that bound the inclusive ranges tested in key_injected() and key_repeats();
// kNonUsHash is the one value cut out of its range.
constexpr std::uint16_t kNonUsHash = 0x32;
constexpr std::uint16_t kCapsLock = 0x39;
constexpr std::uint16_t kF12 = 0x45;
constexpr std::uint16_t kHome = 0x4A;
constexpr std::uint16_t kUpArrow = 0x52;
constexpr std::uint16_t kLeftControl = 0xE0;
constexpr std::uint16_t kRightGui = 0xE7;

// Saturating conversion of an already integral double.
template <class Int>
Int saturate(double value) {
  // The largest int64 has no exact double and rounds up to 2^63, which no longer fits. The `>=`
  // test below catches that value before the cast, which would be undefined for it. A NaN would
  // pass both tests, so callers reject non-finite input first; infinities saturate.
  constexpr auto lo = static_cast<double>(std::numeric_limits<Int>::min());
  constexpr auto hi = static_cast<double>(std::numeric_limits<Int>::max());
  if (value <= lo) return std::numeric_limits<Int>::min();
  if (value >= hi) return std::numeric_limits<Int>::max();
  return static_cast<Int>(value);
}

// Halves round away from zero: 2.5 gives 3 and -2.5 gives -3.
std::int64_t round_delta(float value) {
  return saturate<std::int64_t>(std::round(static_cast<double>(value)));
}

}  // namespace

// Accepted are 0x04 to 0x45 without 0x32, 0x4A to 0x52, 0xE0 to 0xE7 and kFnUsage. 0x46, for
// example, falls between the ranges and is refused.
bool key_injected(std::uint16_t usage) {
  if (usage >= 0x04 && usage <= kF12) return usage != kNonUsHash;
  if (usage >= kHome && usage <= kUpArrow) return true;
  if (usage >= kLeftControl && usage <= kRightGui) return true;
  return usage == kFnUsage;
}

bool consumer_injected(std::uint16_t usage) {
  switch (usage) {
    case 0xE9:   // volume up
    case 0xEA:   // volume down
    case 0xE2:   // mute
    case 0x6F:   // brightness up
    case 0x70:   // brightness down
    case 0xCD:   // play/pause
    case 0xB5:   // next track
    case 0xB6:   // previous track
    case 0x29F:  // Mission Control
    case 0x221:  // search
    case 0xCF:   // dictation
    case 0x9B:   // Do Not Disturb
      return true;
    default:
      return false;
  }
}

// Left and right keys share one flag, so with 0xE1 and 0xE5 both held, releasing one of them still
// leaves Shift set. Deriving the flags from the held keys each time means there is no second copy
// to keep in step.
Modifiers held_modifiers(const std::set<std::uint16_t>& held_keys) {
  Modifiers modifiers{};
  for (const std::uint16_t usage : held_keys) {
    switch (usage) {
      case 0xE0:
      case 0xE4:
        modifiers |= Modifiers::Control;
        break;
      case 0xE1:
      case 0xE5:
        modifiers |= Modifiers::Shift;
        break;
      case 0xE2:
      case 0xE6:
        modifiers |= Modifiers::Alt;
        break;
      case 0xE3:
      case 0xE7:
        modifiers |= Modifiers::Gui;
        break;
      case kFnUsage:
        modifiers |= Modifiers::Fn;
        break;
      default:
        break;
    }
  }
  return modifiers;
}

// The injected keys that repeat are those left after taking out 0x39 to 0x45, the modifiers and
// kFnUsage. 0x04 and 0x52 repeat; 0x39 does not.
bool key_repeats(std::uint16_t usage) {
  if (!key_injected(usage)) return false;
  if (usage >= kCapsLock && usage <= kF12) return false;
  if (usage >= kLeftControl && usage <= kRightGui) return false;
  return usage != kFnUsage;
}

namespace {

// A poster's event source, with the poster it came from: an event is posted
// where its source was made, even when the target changed in between.
class SlotSource final : public EventSource {
 public:
  SlotSource(std::shared_ptr<EventPoster> to, std::unique_ptr<EventSource> made)
      : target(std::move(to)), inner(std::move(made)) {}
  std::shared_ptr<EventPoster> target;
  std::unique_ptr<EventSource> inner;
};

}  // namespace

// The poster the injector posts through: whichever poster the current
// session has, or none between sessions (nothing is then posted). The
// "poster lock" is held only to read or swap the target.
class PostingInputInjector::PosterSlot final : public EventPoster {
 public:
  explicit PosterSlot(std::shared_ptr<EventPoster> target) : target_(std::move(target)) {}

  void set(std::shared_ptr<EventPoster> target) {
    std::lock_guard lock(poster_lock_);
    target_ = std::move(target);
  }

  std::unique_ptr<EventSource> create_source() override {
    auto target = current();
    if (!target) {
      logger()->debug("input not posted: no session takes input now");
      return nullptr;
    }
    auto inner = target->create_source();
    if (!inner) return nullptr;
    return std::make_unique<SlotSource>(std::move(target), std::move(inner));
  }
  void post_key(EventSource& source, const KeyEvent& event) override {
    auto& s = static_cast<SlotSource&>(source);
    s.target->post_key(*s.inner, event);
  }
  void post_move(EventSource& source, const MoveEvent& event) override {
    auto& s = static_cast<SlotSource&>(source);
    s.target->post_move(*s.inner, event);
  }
  void post_button(EventSource& source, const ButtonEvent& event) override {
    auto& s = static_cast<SlotSource&>(source);
    s.target->post_button(*s.inner, event);
  }
  void post_scroll(EventSource& source, const ScrollEvent& event) override {
    auto& s = static_cast<SlotSource&>(source);
    s.target->post_scroll(*s.inner, event);
  }
  std::optional<Point> pointer_location() override {
    auto target = current();
    return target ? target->pointer_location() : std::nullopt;
  }
  Rect main_display_bounds() override {
    auto target = current();
    return target ? target->main_display_bounds() : Rect{};
  }

 private:
  std::shared_ptr<EventPoster> current() {
    std::lock_guard lock(poster_lock_);
    return target_;
  }

  std::mutex poster_lock_;  // the "poster lock"
  std::shared_ptr<EventPoster> target_;
};

// What the injector and its repeat thread share. Lock order: `repeat_lock`,
// then `state_lock`; only the repeat thread nests them.
struct PostingInputInjector::Engine {
  // The latest button press; releases do not update it, so the multi-click interval runs from
  // press to press.
  struct LastClick {
    Clock::time_point at;
    core::MouseButton button;
  };
  struct State {
    std::optional<Point> cursor;  // where the injector last put the pointer
    std::optional<LastClick> last_click;
    std::int64_t click_count = 0;
    // The held sets filter out doubled downs and stray ups, supply the modifiers and buttons of
    // other events, and tell release_all() what is still down.
    std::set<std::uint16_t> held_keys;
    std::set<core::MouseButton> held_buttons;
    // The part of the scrolling not yet posted, below one unit in size on each axis and with the
    // sign of the movement.
    struct {
      float x = 0;
      float y = 0;
    } scroll_remainder;
  };
  // Armed exactly when both options are set.
  struct Repeat {
    std::optional<std::uint16_t> repeat_usage;
    std::optional<Clock::time_point> deadline;
    // Set once by the destructor, under the repeat lock, to end repeat_loop().
    bool shutdown = false;
  };

  Engine(std::shared_ptr<EventPoster> p, std::shared_ptr<Scheduler> s)
      : poster(std::make_shared<PosterSlot>(std::move(p))), scheduler(std::move(s)) {}

  const std::shared_ptr<PosterSlot> poster;
  const std::shared_ptr<Scheduler> scheduler;  // waited on under the repeat lock

  std::mutex state_lock;  // the "state lock"
  State state;

  std::mutex repeat_lock;  // the "repeat lock"
  Repeat repeat;

  void key(std::uint16_t usage, bool down);
  void consumer(std::uint16_t usage, bool down);
  void pointer_move(float dx, float dy);
  void pointer_button(core::MouseButton button, bool down);
  void scroll(float dx, float dy);
  void release_all();

  void post_key(std::uint16_t usage, bool down, Modifiers modifiers, bool is_repeat);
  void set_repeat(std::optional<std::uint16_t> usage);
  void disarm_if_matching(std::uint16_t usage);
  void repeat_loop();

  // `cursor`, or the real pointer position when it is empty. Under the state lock.
  Point current_position();
  // The buttons of `held_buttons`. Under the state lock.
  Buttons held_button_set() const;
};

Point PostingInputInjector::Engine::current_position() {
  if (state.cursor) return *state.cursor;
  const auto location = poster->pointer_location();
  if (!location || !std::isfinite(location->x) || !std::isfinite(location->y)) return Point{};
  return *location;
}

Buttons PostingInputInjector::Engine::held_button_set() const {
  return Buttons{state.held_buttons.contains(core::MouseButton::Left),
                 state.held_buttons.contains(core::MouseButton::Right),
                 state.held_buttons.contains(core::MouseButton::Middle)};
}

void PostingInputInjector::Engine::post_key(std::uint16_t usage, bool down, Modifiers modifiers,
                                            bool is_repeat) {
  auto source = poster->create_source();
  if (!source) return;
  poster->post_key(*source, KeyEvent{UsagePage::Keyboard, usage, down, modifiers, is_repeat});
}

void PostingInputInjector::Engine::key(std::uint16_t usage, bool down) {
  if (!key_injected(usage)) {
    logger()->debug("ignoring unmapped HID usage {:#x}", usage);
    return;
  }
  Modifiers modifiers{};
  {
    std::lock_guard lock(state_lock);
    if (down) {
      if (!state.held_keys.insert(usage).second) return;
    } else {
      if (state.held_keys.erase(usage) == 0) return;
    }
    modifiers = held_modifiers(state.held_keys);
  }
  // Disarming before the key-up is posted guarantees no repeat follows it.
  if (!down) disarm_if_matching(usage);
  post_key(usage, down, modifiers, false);
  if (down && key_repeats(usage)) set_repeat(usage);
}

// Consumer keys are not held: nothing is remembered of them, and they carry no
// modifiers.
void PostingInputInjector::Engine::consumer(std::uint16_t usage, bool down) {
  if (!consumer_injected(usage)) {
    logger()->debug("ignoring unmapped consumer usage {:#x}", usage);
    return;
  }
  auto source = poster->create_source();
  if (!source) return;
  poster->post_key(*source, KeyEvent{UsagePage::Consumer, usage, down, Modifiers{}, false});
}

// Moves whose deltas are not finite numbers, and moves while the system
// reports an empty main display, are dropped: nothing is posted and the state
// is left as it was, so the next usable move continues normally.
void PostingInputInjector::Engine::pointer_move(float dx, float dy) {
  if (!std::isfinite(dx) || !std::isfinite(dy)) {
    logger()->debug("ignoring pointer move by a non-finite amount");
    return;
  }
  auto source = poster->create_source();
  if (!source) return;
  MoveEvent event;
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
    event.held = held_button_set();
    event.modifiers = held_modifiers(state.held_keys);
  }
  event.delta_x = round_delta(dx);
  event.delta_y = round_delta(dy);
  poster->post_move(*source, event);
}

void PostingInputInjector::Engine::pointer_button(core::MouseButton button, bool down) {
  auto source = poster->create_source();
  if (!source) return;
  ButtonEvent event;
  event.button = button;
  event.down = down;
  {
    std::lock_guard lock(state_lock);
    std::int64_t count = 1;
    if (down) {
      if (!state.held_buttons.insert(button).second) return;
      const auto now = scheduler->now();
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
    event.modifiers = held_modifiers(state.held_keys);
    event.click_count = count;
  }
  poster->post_button(*source, event);
}

// Scrolls by a non-finite amount are dropped, so that the stored remainders
// stay usable.
void PostingInputInjector::Engine::scroll(float dx, float dy) {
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

void PostingInputInjector::Engine::release_all() {
  set_repeat(std::nullopt);
  std::set<std::uint16_t> keys;
  std::set<core::MouseButton> buttons;
  {
    std::lock_guard lock(state_lock);
    keys = state.held_keys;
    buttons = state.held_buttons;
  }
  for (const std::uint16_t usage : keys) key(usage, false);
  for (const core::MouseButton button : buttons) pointer_button(button, false);
  std::lock_guard lock(state_lock);
  state.cursor.reset();
}

void PostingInputInjector::Engine::set_repeat(std::optional<std::uint16_t> usage) {
  {
    std::lock_guard lock(repeat_lock);
    if (usage) {
      repeat.repeat_usage = usage;
      repeat.deadline = scheduler->now() + kRepeatDelay;
    } else {
      repeat.repeat_usage.reset();
      repeat.deadline.reset();
    }
  }
  scheduler->notify();
}

void PostingInputInjector::Engine::disarm_if_matching(std::uint16_t usage) {
  std::lock_guard lock(repeat_lock);
  if (repeat.repeat_usage == usage) {
    repeat.repeat_usage.reset();
    repeat.deadline.reset();
  }
}

// Runs on "corvel-key-repeat". The repeat lock is held from the due check to
// the end of the post, which is what keeps a repeat from following its key-up.
void PostingInputInjector::Engine::repeat_loop() {
  std::unique_lock lock(repeat_lock);
  while (!repeat.shutdown) {
    if (!repeat.repeat_usage || !repeat.deadline) {
      scheduler->wait_until(lock, std::nullopt);
      continue;
    }
    const auto now = scheduler->now();
    if (now < *repeat.deadline) {
      scheduler->wait_until(lock, *repeat.deadline);
      continue;
    }
    repeat.deadline = now + kRepeatInterval;
    Modifiers modifiers{};
    {
      std::lock_guard state_guard(state_lock);
      modifiers = held_modifiers(state.held_keys);
    }
    post_key(*repeat.repeat_usage, true, modifiers, true);
  }
}

PostingInputInjector::PostingInputInjector(std::shared_ptr<Engine> engine) : shared_(std::move(engine)) {}

core::Result<std::unique_ptr<PostingInputInjector>> PostingInputInjector::create(
    std::shared_ptr<EventPoster> poster, std::shared_ptr<Scheduler> scheduler) {
  auto shared = std::make_shared<Engine>(std::move(poster), std::move(scheduler));
  std::unique_ptr<PostingInputInjector> injector(new PostingInputInjector(shared));
  auto thread = core::spawn_named_thread("corvel-key-repeat", [shared] { shared->repeat_loop(); });
  if (!thread) return core::fail(std::move(thread).error().context("spawn key repeat thread"));
  injector->repeat_thread_ = std::move(*thread);
  return injector;
}

PostingInputInjector::~PostingInputInjector() {
  {
    std::lock_guard lock(shared_->repeat_lock);
    // Set under the lock so that the change cannot fall between the loop's check and its wait,
    // where the notification would be missed.
    shared_->repeat.shutdown = true;
  }
  shared_->scheduler->notify();
  // The thread is at most finishing one post; it sees `shutdown` right after.
  if (repeat_thread_.joinable()) repeat_thread_.join();
}

void PostingInputInjector::inject(const core::InputEvent& event) {
  Engine& s = *shared_;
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
          s.pointer_button(e.button, e.down);
        } else if constexpr (std::is_same_v<T, core::InputEvent::Scroll>) {
          s.scroll(e.dx, e.dy);
        } else {
          static_assert(std::is_same_v<T, core::InputEvent::ReleaseAll>);
          s.release_all();
        }
      },
      event.value);
}

void PostingInputInjector::stop_repeat() { shared_->set_repeat(std::nullopt); }

void PostingInputInjector::set_poster(std::shared_ptr<EventPoster> poster) {
  shared_->poster->set(std::move(poster));
  // Another poster may post on another display: the pointer starts from
  // where that one says it is.
  std::lock_guard lock(shared_->state_lock);
  shared_->state.cursor.reset();
}

namespace {

// Stands in for input injection where no poster can be opened: every event is
// logged at debug level and dropped.
class LoggingInjector final : public InputInjector {
 public:
  void inject(const core::InputEvent& event) override {
    // The order has to match the event's index; an index past the end is logged as "?".
    static constexpr std::array<const char*, 6> kKinds = {"key",    "consumer key", "pointer move",
                                                          "button", "scroll",       "release all"};
    const std::size_t index = event.index();
    logger()->debug("input not injected (no display): {}", index < kKinds.size() ? kKinds[index] : "?");
  }
};

}  // namespace

std::shared_ptr<InputInjector> make_input_injector() {
  auto injector = PostingInputInjector::create(nullptr);
  if (injector) return std::shared_ptr<InputInjector>(std::move(*injector));
  logger()->warn("device input is only logged: {}", injector.error());
  return std::make_shared<LoggingInjector>();
}

}  // namespace corvel::host
