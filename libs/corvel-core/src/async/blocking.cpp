#include "corvel/core/async/blocking.hpp"

#include <thread>

namespace corvel::core {

void BlockingPool::spawn(std::function<void()> job) {
  {
    std::lock_guard lock(state_->mutex);
    ++state_->running;
  }
  std::thread([state = state_, job = std::move(job)]() mutable {
    job();
    job = nullptr;  // what the job owns goes before it counts as done
    std::lock_guard lock(state->mutex);
    --state->running;
  }).detach();
}

std::size_t BlockingPool::busy() const {
  std::lock_guard lock(state_->mutex);
  return state_->running;
}

}  // namespace corvel::core
