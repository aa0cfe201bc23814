#include "corvel/core/async/blocking.hpp"

#include <thread>

#include "corvel/core/log.hpp"
#include "corvel/core/system/thread.hpp"

namespace corvel::core {

void BlockingPool::spawn(std::function<void()> job) {
  {
    std::lock_guard lock(state_->mutex);
    ++state_->running;
  }
  auto thread = spawn_named_thread("corvel-blocking", [state = state_, job = std::move(job)]() mutable {
    job();
    job = nullptr;  // what the job owns goes before it counts as done
    std::lock_guard lock(state->mutex);
    --state->running;
  });
  if (!thread) {
    // The job is dropped unrun: its waiter sees it as not finished in time.
    log::get("blocking")->error("no thread for a blocking job: {}", thread.error());
    std::lock_guard lock(state_->mutex);
    --state_->running;
    return;
  }
  thread->detach();
}

std::size_t BlockingPool::busy() const {
  std::lock_guard lock(state_->mutex);
  return state_->running;
}

}  // namespace corvel::core
