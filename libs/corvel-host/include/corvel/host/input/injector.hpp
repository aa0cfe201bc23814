// The input injector: maps a device's input events (HID usages, relative
// pointer motion, buttons, pixel scrolling, media keys) onto the poster's
// records, keeps the little state that needs (held keys and buttons, the
// pointer position it set, the click sequence, scroll fractions) and repeats
// held keys. All of it is plain logic; the window system sits behind an
// `EventPoster`, time behind a `Scheduler`.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <set>
#include <thread>

#include "corvel/core/error.hpp"
#include "corvel/host/input/event_poster.hpp"
#include "corvel/host/input/input.hpp"
#include "corvel/host/input/scheduler.hpp"

namespace corvel::host {

// Two presses of the same button less than this apart continue a click sequence.
inline constexpr std::chrono::nanoseconds kMultiClickInterval{400'000'000};
// A held key first repeats after `kRepeatDelay`, then every `kRepeatInterval`
// counted from each repeat's post.
inline constexpr std::chrono::milliseconds kRepeatDelay{400};
inline constexpr std::chrono::milliseconds kRepeatInterval{33};

// Whether the injector injects a HID keyboard usage (page 0x07, plus
// `kFnUsage`): letters, digits, the main block from Return to slash except the
// non-US hash, Caps Lock, F1–F12, the navigation block from Home to the up
// arrow, the eight modifiers and Fn. Every platform's key table maps these
// (where its window system has the key); other usages are ignored.
bool key_injected(std::uint16_t usage);

// Whether the injector injects a consumer-control usage (page 0x0C): volume up
// and down, mute, brightness up and down, play/pause, next, previous, Mission
// Control, search, dictation and Do Not Disturb.
bool consumer_injected(std::uint16_t usage);

// The modifiers among `held_keys` (Control, Shift, Alt, GUI from either side,
// and Fn); Caps Lock is not one.
Modifiers held_modifiers(const std::set<std::uint16_t>& held_keys);

// Whether a newly pressed key arms the repeat: every injected key except Caps
// Lock, F1–F12, the eight modifiers and Fn.
bool key_repeats(std::uint16_t usage);

// The injector over any `EventPoster`. It owns one thread,
// "corvel-key-repeat", which posts the repeats of the most recently pressed
// repeatable key while it is held, waiting on `scheduler`, whose clock also
// times the click sequence. Destroying the injector stops and joins that
// thread; keys still held are not released by it (inject `ReleaseAll` first).
class PostingInputInjector final : public InputInjector {
 public:
  // Posts through `poster` until `set_poster` says otherwise (none: nothing
  // is posted). Fails with "spawn key repeat thread" when the repeat thread
  // cannot start.
  static core::Result<std::unique_ptr<PostingInputInjector>> create(
      std::shared_ptr<EventPoster> poster, std::shared_ptr<Scheduler> scheduler = make_steady_scheduler());

  ~PostingInputInjector() override;
  PostingInputInjector(const PostingInputInjector&) = delete;
  PostingInputInjector& operator=(const PostingInputInjector&) = delete;

  void inject(const core::InputEvent& event) override;
  void stop_repeat() override;
  void set_poster(std::shared_ptr<EventPoster> poster) override;

 private:
  class PosterSlot;
  struct Engine;
  explicit PostingInputInjector(std::shared_ptr<Engine> engine);

  std::shared_ptr<Engine> shared_;
  std::thread repeat_thread_;
};

// The host's injector: a `PostingInputInjector` that posts to no poster
// until a session gives it one (`set_poster`), else, where its thread cannot
// start, one that logs each event at debug level and drops it, after one
// warning.
std::shared_ptr<InputInjector> make_input_injector();

}  // namespace corvel::host
