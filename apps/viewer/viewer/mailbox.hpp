// A queue from one thread to another: producers push, the owner takes all
// that is waiting at once. Each push calls `wake` (after the lock is
// released), which tells the owner's loop to look. Optionally bounded: when
// full, `push_dropping` throws away the oldest entries that `droppable`
// accepts, so a stalled consumer cannot make the producer hold without limit.
#pragma once

#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <utility>
#include <vector>

namespace corvel::viewer {

template <class T>
class Mailbox {
 public:
  explicit Mailbox(std::function<void()> wake = {}) : wake_(std::move(wake)) {}

  void push(T value) {
    {
      std::lock_guard lock(mutex_);
      queue_.push_back(std::move(value));
    }
    if (wake_) wake_();
  }

  // Pushes `value`; while more than `limit` entries wait, drops the oldest
  // one that `droppable` accepts. Returns how many were dropped.
  template <class Pred>
  std::size_t push_dropping(T value, std::size_t limit, Pred droppable) {
    std::size_t dropped = 0;
    {
      std::lock_guard lock(mutex_);
      queue_.push_back(std::move(value));
      for (auto it = queue_.begin(); queue_.size() > limit && it != queue_.end();) {
        if (droppable(*it)) {
          it = queue_.erase(it);
          ++dropped;
        } else {
          ++it;
        }
      }
    }
    if (wake_) wake_();
    return dropped;
  }

  std::vector<T> take_all() {
    std::lock_guard lock(mutex_);
    std::vector<T> out(std::make_move_iterator(queue_.begin()), std::make_move_iterator(queue_.end()));
    queue_.clear();
    return out;
  }

 private:
  std::function<void()> wake_;
  std::mutex mutex_;  // "mailbox lock": guards the queue only
  std::deque<T> queue_;
};

}  // namespace corvel::viewer
