// An EventPoster that records what it is asked to post, with the time of each
// post, and whose platform answers (pointer location, display bounds, source
// creation) the test sets.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <ostream>
#include <utility>
#include <variant>
#include <vector>

#include "corvel/core/wire/protocol.hpp"
#include "corvel/host/input/event_poster.hpp"

namespace corvel::host::testing {

using Posted = std::variant<KeyEvent, MoveEvent, ButtonEvent, ScrollEvent>;

// Stands in for a platform's event poster in tests. The four post calls all go through `add`,
// which stamps the event, appends it and wakes `wait_for_count`; the test then reads the log with
// `records` or `events`, or empties it with `take`. Platform answers come from values the test
// sets beforehand, under the same mutex as the log. The PrintTo overloads at the end make
// mismatched events readable in googletest failures.
struct Record {
  Posted event;
  std::chrono::steady_clock::time_point at;
};

// The test and the code that posts may use one object from different threads: the log, the answers
// and the read counter are touched only with `mutex_` held.
class RecordingPoster final : public EventPoster {
 public:
  using Clock = std::function<std::chrono::steady_clock::time_point()>;

  // Records are stamped with `clock`'s time.
  explicit RecordingPoster(Clock clock = std::chrono::steady_clock::now) : clock_(std::move(clock)) {}

  // A failure set by the test affects only later calls; sources handed out earlier stay valid,
  // since the caller owns them.
  std::unique_ptr<EventSource> create_source() override {
    std::lock_guard lock(mutex_);
    if (fail_sources_) return nullptr;
    return std::make_unique<EventSource>();
  }
  // The source is ignored by the post calls, so a record doesn't tell which one was used.
  void post_key(EventSource&, const KeyEvent& event) override { add(event); }
  void post_move(EventSource&, const MoveEvent& event) override { add(event); }
  void post_button(EventSource&, const ButtonEvent& event) override { add(event); }
  void post_scroll(EventSource&, const ScrollEvent& event) override { add(event); }
  std::optional<Point> pointer_location() override {
    std::lock_guard lock(mutex_);
    // Counts each query, even when there is no location to return, so a test can check how often
    // the pointer was asked for.
    ++location_reads_;
    return location_;
  }
  Rect main_display_bounds() override {
    std::lock_guard lock(mutex_);
    return bounds_;
  }

  void set_location(std::optional<Point> location) {
    std::lock_guard lock(mutex_);
    location_ = location;
  }
  void set_bounds(Rect bounds) {
    std::lock_guard lock(mutex_);
    bounds_ = bounds;
  }
  void set_fail_sources(bool fail) {
    std::lock_guard lock(mutex_);
    fail_sources_ = fail;
  }
  int location_reads() {
    std::lock_guard lock(mutex_);
    return location_reads_;
  }

  // Returns a copy, so the caller can go through it without the lock while more events arrive.
  std::vector<Record> records() {
    std::lock_guard lock(mutex_);
    return records_;
  }
  std::vector<Posted> events() {
    std::vector<Posted> out;
    // `records` does the locking. Taking `mutex_` here as well would deadlock, as it isn't
    // recursive.
    for (auto& r : records()) out.push_back(r.event);
    return out;
  }
  // Removes and returns everything recorded so far.
  std::vector<Posted> take() {
    // Copying and clearing under one lock means that no event posted in between is lost.
    std::lock_guard lock(mutex_);
    std::vector<Posted> out;
    for (auto& r : records_) out.push_back(r.event);
    records_.clear();
    return out;
  }
  // Waits until at least `count` events are recorded or `timeout` passes.
  bool wait_for_count(std::size_t count, std::chrono::milliseconds timeout) {
    std::unique_lock lock(mutex_);
    // Yields the condition's value at the end, so false means too few events. The count is of what
    // the log holds now: after `take` it starts from 0 again.
    return changed_.wait_for(lock, timeout, [&] { return records_.size() >= count; });
  }

 private:
  void add(Posted event) {
    // The clock is called before `mutex_` is taken, so a clock with a lock of its own never runs
    // inside this one.
    const auto at = clock_();
    {
      std::lock_guard lock(mutex_);
      records_.push_back({std::move(event), at});
    }
    // Notifies after the lock is released, so a woken waiter can take it at once.
    changed_.notify_all();
  }

  const Clock clock_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<Record> records_;
  // Empty until the test sets it, so by default the pointer location is unknown.
  std::optional<Point> location_;
  Rect bounds_{{0, 0}, 1512, 982};
  bool fail_sources_ = false;
  int location_reads_ = 0;
};

}  // namespace corvel::host::testing

namespace corvel::host {

// Readable failure output for the posted records.
inline void PrintTo(Modifiers m, std::ostream* os) {
  *os << "{";
  const std::pair<Modifiers, const char*> names[] = {{Modifiers::Control, " control"},
                                                     {Modifiers::Shift, " shift"},
                                                     {Modifiers::Alt, " alt"},
                                                     {Modifiers::Gui, " gui"},
                                                     {Modifiers::Fn, " fn"}};
  // Modifiers print in the order of the table, whatever order they were combined in: Gui | Shift
  // gives "{ shift gui }", none gives "{ }".
  for (const auto& [modifier, name] : names) {
    if (contains(m, modifier)) *os << name;
  }
  *os << " }";
}
inline void PrintTo(Buttons b, std::ostream* os) {
  *os << "{" << (b.left ? " left" : "") << (b.right ? " right" : "") << (b.middle ? " middle" : "") << " }";
}
// The stream returns to decimal after the usage, as the setting would otherwise stick and turn
// later numbers into hex.
inline void PrintTo(const KeyEvent& e, std::ostream* os) {
  *os << "key{" << (e.page == UsagePage::Consumer ? "consumer " : "") << "usage 0x" << std::hex << e.usage
      << std::dec << (e.down ? " down" : " up") << (e.repeat ? " repeat" : "") << " modifiers ";
  PrintTo(e.modifiers, os);
  *os << "}";
}
inline void PrintTo(const MoveEvent& e, std::ostream* os) {
  *os << "move{to (" << e.point.x << ", " << e.point.y << ") by (" << e.delta_x << ", " << e.delta_y
      << ") held ";
  PrintTo(e.held, os);
  *os << " modifiers ";
  PrintTo(e.modifiers, os);
  *os << "}";
}
inline void PrintTo(const ButtonEvent& e, std::ostream* os) {
  *os << "button{" << core::to_string(e.button) << (e.down ? " down" : " up") << " at (" << e.point.x << ", "
      << e.point.y << ") clicks " << e.click_count << " modifiers ";
  PrintTo(e.modifiers, os);
  *os << "}";
}
inline void PrintTo(const ScrollEvent& e, std::ostream* os) {
  *os << "scroll{vertical " << e.vertical << " horizontal " << e.horizontal << "}";
}

}  // namespace corvel::host
