// The input injector: maps a device's input events (HID usages, relative
// pointer motion, buttons, pixel scrolling, media keys) onto window-system
// events, keeps the little state that needs (held keys and buttons, the
// pointer position it set, the click sequence, scroll fractions) and repeats
// held keys. All of it is plain logic; the window system sits behind an
// `EventPoster`.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <thread>
#include <variant>

#include "corvel/core/error.hpp"
#include "corvel/host/input/event_poster.hpp"
#include "corvel/host/input/input.hpp"

namespace corvel::host {

// The stand-in usage for the Fn (Globe) key, which has no HID keyboard usage.
inline constexpr std::uint16_t kFnUsage = 0xFFFF;

// Two presses of the same button less than this apart continue a click sequence.
inline constexpr std::chrono::nanoseconds kMultiClickInterval{400'000'000};
// A held key first repeats after `kRepeatDelay`, then every `kRepeatInterval`
// counted from each repeat's post.
inline constexpr std::chrono::milliseconds kRepeatDelay{400};
inline constexpr std::chrono::milliseconds kRepeatInterval{33};

// The injector's name for a pointer button; same values as `core::MouseButton`.
enum class ButtonId : std::uint8_t { Left = 0, Right = 1, Middle = 2 };

// The macOS virtual key code of a HID keyboard usage (page 0x07, plus
// `kFnUsage`), or none when the usage is not mapped.
std::optional<std::uint16_t> virtual_key(std::uint16_t usage);

// The modifier flags of the keys in `held_keys` (Control, Shift, Option,
// Command from either side, Fn).
std::uint64_t modifier_flags(const std::set<std::uint16_t>& held_keys);

// Whether a newly pressed key arms the repeat: every mapped key except Caps
// Lock, F1–F12, the eight modifiers and Fn.
bool key_repeats(std::uint16_t usage);

// How a consumer-control usage is injected: as a media key of a
// system-defined event, or as a keyboard event for a virtual key code.
struct ConsumerKeyCode {
  std::uint16_t key_code = 0;
};
using ConsumerAction = std::variant<AuxKey, ConsumerKeyCode>;
std::optional<ConsumerAction> consumer_action(std::uint16_t usage);

// `data1` of the system-defined event that presses or releases `key`.
std::int64_t aux_key_data1(AuxKey key, bool down);

// A monotonic clock; replaceable so that tests can step time by hand.
using MonotonicClock = std::function<std::chrono::steady_clock::time_point()>;

// The injector over any `EventPoster`. It owns one thread,
// "corvel-key-repeat", which posts the repeats of the most recently pressed
// repeatable key while it is held. Destroying the injector stops and joins that
// thread; keys still held are not released by it (inject `ReleaseAll` first).
class PostingInputInjector final : public InputInjector {
 public:
  // Fails with "spawn key repeat thread" when the repeat thread cannot start.
  static core::Result<std::unique_ptr<PostingInputInjector>> create(
      std::shared_ptr<EventPoster> poster, MonotonicClock clock = std::chrono::steady_clock::now);

  ~PostingInputInjector() override;
  PostingInputInjector(const PostingInputInjector&) = delete;
  PostingInputInjector& operator=(const PostingInputInjector&) = delete;

  void inject(const core::InputEvent& event) override;

  struct Shared;

 private:
  explicit PostingInputInjector(std::shared_ptr<Shared> shared);

  std::shared_ptr<Shared> shared_;
  std::thread repeat_thread_;
};

// The injector for this computer's session: a `PostingInputInjector` over the
// platform's poster, else, where no poster can be opened (no display), one
// that logs each event at debug level and drops it, after one warning.
std::shared_ptr<InputInjector> make_input_injector();

}  // namespace corvel::host
