// A scheduler whose clock only moves when the test says, for running the
// injector's key repeat thread at exact times.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>

#include "corvel/host/input/scheduler.hpp"

namespace corvel::host::testing {

// Time starts at `start` and stands still until `advance_to`, which steps it
// through every deadline the waiting thread sets on the way, one at a time,
// and lets the thread finish its work at each step before going on. A wait is
// over only when notified or when its deadline is reached, never by chance.
class ManualScheduler final : public Scheduler {
 public:
  explicit ManualScheduler(Clock::time_point start) : now_(start) {}

  Clock::time_point now() override {
    std::lock_guard lock(mutex_);
    return now_;
  }

  void wait_until(std::unique_lock<std::mutex>& lock, std::optional<Clock::time_point> deadline) override {
    std::unique_lock own(mutex_);
    waiting_ = true;
    deadline_ = deadline;
    changed_.notify_all();
    // Whoever changes the waiter's state and then notifies takes `mutex_` for
    // the notify, so nothing is missed between this unlock and the wait.
    lock.unlock();
    changed_.wait(own, [&] { return notified_ || (deadline_ && now_ >= *deadline_); });
    notified_ = false;
    waiting_ = false;
    own.unlock();
    lock.lock();
  }

  void notify() override {
    {
      std::lock_guard lock(mutex_);
      notified_ = true;
    }
    changed_.notify_all();
  }

  // Moves the clock to `target`, stopping at each deadline on the way until
  // the waiting thread is waiting again with nothing due. False when that
  // thread does not come back to wait within a few seconds.
  [[nodiscard]] bool advance_to(Clock::time_point target) {
    std::unique_lock lock(mutex_);
    for (;;) {
      if (!changed_.wait_for(lock, std::chrono::seconds(10), [&] { return idle(); })) return false;
      if (!deadline_ || *deadline_ > target) break;
      now_ = std::max(now_, *deadline_);
      changed_.notify_all();
    }
    now_ = std::max(now_, target);
    return true;
  }

 private:
  // The thread waits, no notify is pending and its deadline is still ahead.
  bool idle() const { return waiting_ && !notified_ && !(deadline_ && now_ >= *deadline_); }

  std::mutex mutex_;
  std::condition_variable changed_;
  Clock::time_point now_;
  bool waiting_ = false;
  bool notified_ = false;
  std::optional<Clock::time_point> deadline_;
};

}  // namespace corvel::host::testing
