// An EventPoster that records what it is asked to post, with the time of each
// post, and whose platform answers (pointer location, display bounds, source
// creation) the test sets.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <ostream>
#include <variant>
#include <vector>

#include "corvel/host/input/event_poster.hpp"

namespace corvel::host::testing {

using Posted = std::variant<KeyboardEvent, MouseEvent, ScrollEvent, SystemDefinedEvent>;

struct Record {
  Posted event;
  std::chrono::steady_clock::time_point at;
};

class RecordingPoster final : public EventPoster {
 public:
  std::unique_ptr<EventSource> create_source() override {
    std::lock_guard lock(mutex_);
    if (fail_sources_) return nullptr;
    return std::make_unique<EventSource>();
  }
  void post_keyboard(EventSource&, const KeyboardEvent& event) override { add(event); }
  void post_mouse(EventSource&, const MouseEvent& event) override { add(event); }
  void post_scroll(EventSource&, const ScrollEvent& event) override { add(event); }
  void post_system_defined(const SystemDefinedEvent& event) override { add(event); }
  std::optional<Point> pointer_location() override {
    std::lock_guard lock(mutex_);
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

  std::vector<Record> records() {
    std::lock_guard lock(mutex_);
    return records_;
  }
  std::vector<Posted> events() {
    std::vector<Posted> out;
    for (auto& r : records()) out.push_back(r.event);
    return out;
  }
  // Removes and returns everything recorded so far.
  std::vector<Posted> take() {
    std::lock_guard lock(mutex_);
    std::vector<Posted> out;
    for (auto& r : records_) out.push_back(r.event);
    records_.clear();
    return out;
  }
  // Waits until at least `count` events are recorded or `timeout` passes.
  bool wait_for_count(std::size_t count, std::chrono::milliseconds timeout) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, timeout, [&] { return records_.size() >= count; });
  }

 private:
  void add(Posted event) {
    {
      std::lock_guard lock(mutex_);
      records_.push_back({std::move(event), std::chrono::steady_clock::now()});
    }
    changed_.notify_all();
  }

  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<Record> records_;
  std::optional<Point> location_;
  Rect bounds_{{0, 0}, 1512, 982};
  bool fail_sources_ = false;
  int location_reads_ = 0;
};

}  // namespace corvel::host::testing

namespace corvel::host {

// Readable failure output for the posted records.
inline void PrintTo(const KeyboardEvent& e, std::ostream* os) {
  *os << "key{code " << e.key_code << (e.down ? " down" : " up") << " flags 0x" << std::hex << e.flags << std::dec
      << (e.autorepeat ? " autorepeat" : "") << " usage 0x" << std::hex << e.usage << std::dec << "}";
}
inline void PrintTo(const MouseEvent& e, std::ostream* os) {
  *os << "mouse{type " << static_cast<int>(e.type) << " at (" << e.point.x << ", " << e.point.y << ") button "
      << static_cast<int>(e.button) << " flags 0x" << std::hex << e.flags << std::dec;
  if (e.click_state) *os << " clicks " << *e.click_state;
  if (e.delta_x) *os << " dx " << *e.delta_x;
  if (e.delta_y) *os << " dy " << *e.delta_y;
  *os << "}";
}
inline void PrintTo(const ScrollEvent& e, std::ostream* os) {
  *os << "scroll{vertical " << e.vertical << " horizontal " << e.horizontal << "}";
}
inline void PrintTo(const SystemDefinedEvent& e, std::ostream* os) {
  *os << "system{subtype " << e.subtype << " data1 0x" << std::hex << e.data1 << std::dec << " data2 " << e.data2
      << "}";
}

}  // namespace corvel::host
