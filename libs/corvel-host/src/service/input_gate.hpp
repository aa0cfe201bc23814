// The way a session's input reaches the injector: a bounded queue served by
// its own thread, so that no network thread ever waits on the window system,
// and a record of which session pressed each held key and button, so that a
// session lets go of what it pressed and nothing else.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <thread>
#include <variant>

#include "corvel/core/error.hpp"
#include "corvel/core/wire/protocol.hpp"
#include "corvel/host/input/input.hpp"

namespace corvel::host::detail {

// Events the queue holds at most, apart from the key and button releases the
// gate itself adds when a session lets go (at most one per held key and
// button). Consecutive pointer moves of one session in the same direction on
// each axis merge into one entry.
inline constexpr std::size_t kInputQueueCapacity = 1024;

// One gate per host. Every call is safe from any thread and never waits on
// the injector, except `cut`, which waits (for a bounded time) for an event of
// the cut session that the injection thread is posting right then.
//
// Ownership: a key or button goes to the session whose press reached the gate
// last. A release from a session that does not own the key is dropped, so an
// ending session cannot lift what another device holds.
class InputGate {
 public:
  // Starts the thread "corvel-input"; fails with "spawn input thread" when it
  // cannot start. A null `injector` drops everything.
  static core::Result<std::unique_ptr<InputGate>> create(std::shared_ptr<InputInjector> injector,
                                                         std::size_t capacity = kInputQueueCapacity);
  // Stops and joins the thread; events still queued are dropped.
  ~InputGate();
  InputGate(const InputGate&) = delete;
  InputGate& operator=(const InputGate&) = delete;

  // Queues `event` from `session` unless the session was cut. A device's
  // `ReleaseAll` lets go of what the session holds, as `release` does. When
  // the queue is full, presses, moves, scrolls and consumer keys are dropped;
  // releases of what the session holds are always queued.
  void submit(std::uint64_t session, const core::InputEvent& event);

  // Lets go of every key and button `session` holds.
  void release(std::uint64_t session);

  // Nothing more from `session` is injected: its queued events are dropped
  // (releases excepted), what it holds is let go, and when this returns the
  // injection thread is not posting one of its events (waited for up to
  // `kCutWait`). Calls after the first change nothing.
  void cut(std::uint64_t session);

  // Whether `session` was cut.
  bool is_cut(std::uint64_t session) const;

  // Forgets `session` once it can submit nothing more: it holds nothing and
  // its cut mark is dropped. Cuts it first if that has not happened. Once
  // its releases are posted, its poster is let go of, when it is still the
  // one attached: nothing is posted between sessions.
  void forget(std::uint64_t session);

  // Posts `session`'s input (and everything queued after this call) through
  // `poster`, which the injector keeps until the session is forgotten or
  // another session attaches its own.
  void attach(std::uint64_t session, std::shared_ptr<EventPoster> poster);

  // Whether `session` holds at least one key.
  bool holds_keys(std::uint64_t session) const;

  // Asks the injector to stop repeating the held key (in queue order).
  void stop_repeat();

  static constexpr auto kCutWait = std::chrono::milliseconds(500);

 private:
  struct StopRepeat {};
  struct Attach {
    std::shared_ptr<EventPoster> poster;
  };
  struct Entry {
    std::uint64_t session = 0;
    std::variant<core::InputEvent, StopRepeat, Attach> what;
    bool release = false;  // a release the gate owes the injector: never dropped
  };

  InputGate(std::shared_ptr<InputInjector> injector, std::size_t capacity);
  void run();
  // Under `lock_`.
  void push(Entry entry);
  void release_locked(std::uint64_t session);

  const std::shared_ptr<InputInjector> injector_;
  const std::size_t capacity_;

  mutable std::mutex lock_;  // the "input lock"; never held while the injector posts
  std::condition_variable changed_;
  std::deque<Entry> queue_;
  std::size_t droppable_ = 0;  // entries of `queue_` that are not owed releases
  std::map<std::uint16_t, std::uint64_t> key_owner_;
  std::map<core::MouseButton, std::uint64_t> button_owner_;
  std::set<std::uint64_t> cut_;
  std::uint64_t posting_ = 0;  // the session whose event is being posted, or 0
  std::uint64_t attached_ = 0;  // the session whose poster the injector was last given, or 0
  bool stopping_ = false;
  std::thread thread_;
};

}  // namespace corvel::host::detail
