// The time of the input injector and the waiting of its key repeat thread,
// behind an interface so that tests can run the repeat at exact times.
#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>

namespace corvel::host {

// A monotonic clock and a wait on it for one thread at a time.
class Scheduler {
 public:
  using Clock = std::chrono::steady_clock;

  virtual ~Scheduler() = default;

  virtual Clock::time_point now() = 0;

  // Releases `lock` (held by the caller), waits until `notify` is called or,
  // when `deadline` is set, until `now()` reaches it, and takes `lock` again.
  // It may also return early: the caller checks its condition again. A
  // `notify` that comes while nobody waits may end the next wait at once.
  virtual void wait_until(std::unique_lock<std::mutex>& lock, std::optional<Clock::time_point> deadline) = 0;

  // Ends the current wait, if any. Called without the waiter's lock held.
  virtual void notify() = 0;
};

// The real one: `std::chrono::steady_clock` and a condition variable.
std::shared_ptr<Scheduler> make_steady_scheduler();

}  // namespace corvel::host
