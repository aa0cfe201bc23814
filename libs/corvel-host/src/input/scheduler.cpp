/*
 * Lets a thread that holds a mutex sleep until a notification or an optional deadline. The wait
 * can also end early, so callers must check their own condition again, and notify() wakes a single
 * waiter.
 */
#include "corvel/host/input/scheduler.hpp"

#include <condition_variable>

namespace corvel::host {

namespace {

class SteadyScheduler final : public Scheduler {
 public:
  Clock::time_point now() override { return Clock::now(); }

  void wait_until(std::unique_lock<std::mutex>& lock, std::optional<Clock::time_point> deadline) override {
    if (deadline) {
      wake_.wait_until(lock, *deadline);
    } else {
      wake_.wait(lock);
    }
  }

  void notify() override { wake_.notify_one(); }

 private:
  std::condition_variable wake_;
};

}  // namespace

std::shared_ptr<Scheduler> make_steady_scheduler() { return std::make_shared<SteadyScheduler>(); }

}  // namespace corvel::host
