// A bounded broadcast channel: every receiver sees every value sent after it
// subscribed, unless it falls more than `capacity` values behind, in which
// case it loses the oldest ones and is told how many it missed.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <variant>
#include <vector>

#include <asio/awaitable.hpp>
#include <asio/experimental/concurrent_channel.hpp>
#include <asio/redirect_error.hpp>
#include <asio/use_awaitable.hpp>

namespace corvel::core {

// What a receiver gets for one receive.
template <class T>
struct Received {
  // The value, or none when the receiver lagged and `missed` values were lost
  // (the next receive then yields the oldest value still kept).
  std::optional<T> value;
  std::uint64_t missed = 0;
};

template <class T>
class Broadcast {
  // One wake-up token per receiver; a token posted while the receiver is not
  // waiting makes its next wait return at once, so no send is ever missed.
  using Wake = asio::experimental::concurrent_channel<void(asio::error_code, bool)>;

  struct State {
    explicit State(std::size_t cap) : capacity(cap) {}
    std::mutex mutex;
    const std::size_t capacity;
    std::deque<T> values;         // the newest `capacity` values
    std::uint64_t first_seq = 0;  // sequence number of values.front()
    std::vector<std::weak_ptr<Wake>> waiters;
  };

 public:
  class Receiver {
   public:
    // Waits for the next value (or a lag notice). Safe to call from one
    // coroutine at a time per receiver.
    asio::awaitable<Received<T>> recv() {
      for (;;) {
        if (auto r = try_recv()) co_return std::move(*r);
        asio::error_code ec;
        co_await wake_->async_receive(asio::redirect_error(asio::use_awaitable, ec));
      }
    }

    // The next value or lag notice if one is ready, else none.
    std::optional<Received<T>> try_recv() {
      std::lock_guard lock(state_->mutex);
      if (next_seq_ < state_->first_seq) {
        Received<T> r;
        r.missed = state_->first_seq - next_seq_;
        next_seq_ = state_->first_seq;
        return r;
      }
      const std::uint64_t end = state_->first_seq + state_->values.size();
      if (next_seq_ >= end) return std::nullopt;
      Received<T> r;
      r.value = state_->values[static_cast<std::size_t>(next_seq_ - state_->first_seq)];
      ++next_seq_;
      return r;
    }

   private:
    friend class Broadcast;
    Receiver(std::shared_ptr<State> state, std::shared_ptr<Wake> wake, std::uint64_t next)
        : state_(std::move(state)), wake_(std::move(wake)), next_seq_(next) {}

    std::shared_ptr<State> state_;
    std::shared_ptr<Wake> wake_;
    std::uint64_t next_seq_;
  };

  explicit Broadcast(std::size_t capacity) : state_(std::make_shared<State>(capacity)) {}

  // Sends `value` to every receiver. Never fails and never waits; with no
  // receiver the value is only kept until `capacity` newer ones push it out.
  void send(T value) {
    std::vector<std::shared_ptr<Wake>> wake;
    {
      std::lock_guard lock(state_->mutex);
      state_->values.push_back(std::move(value));
      if (state_->values.size() > state_->capacity) {
        state_->values.pop_front();
        ++state_->first_seq;
      }
      auto& ws = state_->waiters;
      for (auto it = ws.begin(); it != ws.end();) {
        if (auto w = it->lock()) {
          wake.push_back(std::move(w));
          ++it;
        } else {
          it = ws.erase(it);
        }
      }
    }
    for (auto& w : wake) w->try_send(asio::error_code{}, true);
  }

  // A receiver that sees only values sent from now on; its waits run on `executor`.
  template <class Executor>
  Receiver subscribe(const Executor& executor) {
    auto wake = std::make_shared<Wake>(executor, 1);
    std::lock_guard lock(state_->mutex);
    state_->waiters.push_back(wake);
    return Receiver(state_, std::move(wake), state_->first_seq + state_->values.size());
  }

 private:
  std::shared_ptr<State> state_;
};

}  // namespace corvel::core
