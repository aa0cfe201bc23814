// A channel that carries at most one message from one thread to another,
// with a bounded wait. The sending side notices when it is dropped unsent, so
// a waiter learns at once that no message will come.
#pragma once

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

namespace corvel::core {

template <class T>
class OneShot {
  struct State {
    std::mutex mutex;
    std::condition_variable changed;
    std::optional<T> message;
    bool closed = false;
  };

 public:
  // The sending end; copies share it. The channel closes when the last copy
  // is destroyed.
  class Sender {
   public:
    explicit Sender(std::shared_ptr<State> state) : guard_(std::make_shared<Guard>(std::move(state))) {}
    // Stores `message` unless one was sent already.
    void send(T message) const {
      auto& s = *guard_->state;
      {
        std::lock_guard lock(s.mutex);
        if (s.message || s.closed) return;
        s.message = std::move(message);
      }
      s.changed.notify_all();
    }

   private:
    struct Guard {
      explicit Guard(std::shared_ptr<State> st) : state(std::move(st)) {}
      Guard(const Guard&) = delete;
      Guard& operator=(const Guard&) = delete;
      ~Guard() {
        {
          std::lock_guard lock(state->mutex);
          state->closed = true;
        }
        state->changed.notify_all();
      }
      std::shared_ptr<State> state;
    };
    std::shared_ptr<Guard> guard_;
  };

  OneShot() : state_(std::make_shared<State>()) {}

  Sender sender() const { return Sender(state_); }

  // Waits at most `limit` for the message; none on time-out or when every
  // sender went away without sending.
  std::optional<T> receive(std::chrono::steady_clock::duration limit) {
    std::unique_lock lock(state_->mutex);
    state_->changed.wait_for(lock, limit, [&] { return state_->message.has_value() || state_->closed; });
    return std::exchange(state_->message, std::nullopt);
  }

 private:
  std::shared_ptr<State> state_;
};

}  // namespace corvel::core
