// Work that may block for seconds (starting, refitting and stopping a video
// source, creating one) runs on threads of its own, never on a thread that
// runs asynchronous tasks. Each job gets a fresh thread: such calls are rare
// (a few per session), and one that hangs must not starve the next session
// as it would in a fixed-size pool.
#pragma once

#include <chrono>
#include <cstddef>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>

#include <asio/awaitable.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/experimental/concurrent_channel.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "corvel/core/error.hpp"

namespace corvel::core {

class BlockingPool {
 public:
  BlockingPool() : state_(std::make_shared<State>()) {}

  // Runs `job` on a new detached thread. The job owns what it captures; it is
  // destroyed on that thread too.
  void spawn(std::function<void()> job);

  // How many jobs are running now.
  std::size_t busy() const;

 private:
  struct State {
    mutable std::mutex mutex;
    std::size_t running = 0;
  };
  std::shared_ptr<State> state_;
};

// Runs `fn` on `pool` and waits for its result until `deadline`.
//
// Completes with the result; with none when the deadline passed first (the
// job then finishes on its own thread and its result is destroyed there,
// unused); or with an error when `fn` threw.
template <class F, class T = std::invoke_result_t<F&>>
asio::awaitable<core::Result<std::optional<T>>> run_blocking(BlockingPool& pool, F fn,
                                                             std::chrono::steady_clock::time_point deadline) {
  using Done = asio::experimental::concurrent_channel<void(asio::error_code, bool)>;
  // The job may outlive this wait (and the executor): it reaches the
  // channel, which belongs to the executor, only through a weak reference.
  struct Slot {
    std::mutex mutex;
    std::optional<T> value;
    std::optional<std::string> failure;
    bool abandoned = false;
    std::weak_ptr<Done> done;
  };
  auto executor = co_await asio::this_coro::executor;
  auto done = std::make_shared<Done>(executor, 1);
  auto slot = std::make_shared<Slot>();
  slot->done = done;

  // `fn` may own move-only state (a video source); it lives on the heap so
  // the job stays copyable, and is destroyed on the job's thread.
  auto owned = std::make_shared<F>(std::move(fn));
  pool.spawn([slot, owned = std::move(owned)]() mutable {
    std::optional<T> value;
    std::optional<std::string> failure;
    try {
      value.emplace((*owned)());
    } catch (const std::exception& e) {
      failure = e.what();
    } catch (...) {
      failure = "unknown exception";
    }
    std::unique_lock lock(slot->mutex);
    if (slot->abandoned) {
      lock.unlock();
      value.reset();  // released here, on the blocking thread
      return;
    }
    slot->value = std::move(value);
    slot->failure = std::move(failure);
    if (auto waiter = slot->done.lock()) (void)waiter->try_send(asio::error_code{}, true);
  });

  using namespace asio::experimental::awaitable_operators;
  asio::steady_timer timer(executor, deadline);
  (void)co_await (done->async_receive(asio::experimental::as_tuple(asio::use_awaitable)) ||
                  timer.async_wait(asio::experimental::as_tuple(asio::use_awaitable)));

  std::lock_guard lock(slot->mutex);
  if (slot->failure) co_return core::fail(core::Error("blocking task failed: " + *slot->failure));
  if (!slot->value) {
    // Not finished (or finished just now, between the two branches and the
    // lock): a finished value is still taken, anything later is released by
    // the job.
    slot->abandoned = true;
    co_return std::optional<T>();
  }
  co_return std::move(slot->value);
}

}  // namespace corvel::core
