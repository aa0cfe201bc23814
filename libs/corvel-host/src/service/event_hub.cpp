#include "service/event_hub.hpp"

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <deque>
#include <optional>
#include <thread>
#include <utility>

#include <asio/post.hpp>

#include "service/host_inner.hpp"

namespace corvel::host::detail {

// One subscription. Events wait in `queue`; at most one drain job is posted
// at a time (`draining`), so the handler is never called concurrently with
// itself and sees the events in order. `call_lock` is held while the handler
// runs, so that cancelling from another thread waits for a running call.
struct EventHub::Subscriber : std::enable_shared_from_this<Subscriber> {
  Subscriber(std::size_t cap, HostEventHandler h) : capacity(cap), handler(std::move(h)) {}

  const std::size_t capacity;

  std::mutex queue_lock;
  std::deque<HostEvent> queue;
  std::uint64_t missed = 0;
  bool draining = false;

  std::mutex call_lock;
  HostEventHandler handler;
  std::atomic<bool> cancelled{false};
  std::atomic<std::thread::id> calling{};  // the thread running the handler, if any

  void push(const HostEvent& event, const asio::any_io_executor& executor) {
    bool start = false;
    {
      std::lock_guard lock(queue_lock);
      queue.push_back(event);
      if (queue.size() > capacity) {
        queue.pop_front();
        ++missed;
      }
      start = !std::exchange(draining, true);
    }
    if (start) asio::post(executor, [self = shared_from_this()] { self->drain(); });
  }

  void drain() {
    for (;;) {
      std::optional<HostEvent> event;
      std::uint64_t lost = 0;
      {
        std::lock_guard lock(queue_lock);
        if (queue.empty()) {
          draining = false;
          return;
        }
        event.emplace(std::move(queue.front()));
        queue.pop_front();
        lost = std::exchange(missed, 0);
      }
      if (lost != 0) host_logger()->warn("an event subscriber missed {} host event(s)", lost);
      std::lock_guard call(call_lock);
      if (cancelled.load()) return;
      calling.store(std::this_thread::get_id());
      handler(*event);
      calling.store(std::thread::id());
    }
  }

  void cancel() {
    cancelled.store(true);
    // From inside the handler: it is not called again once it returns.
    if (calling.load() == std::this_thread::get_id()) return;
    std::lock_guard call(call_lock);  // waits for a call in progress
    handler = nullptr;
  }
};

EventHub::EventHub(asio::any_io_executor executor, std::size_t capacity)
    : executor_(std::move(executor)), capacity_(capacity) {}

Subscription EventHub::subscribe(HostEventHandler on_event) {
  auto subscriber = std::make_shared<Subscriber>(capacity_, std::move(on_event));
  {
    std::lock_guard lock(lock_);
    subscribers_.push_back(subscriber);
  }
  return Subscription([subscriber] { subscriber->cancel(); });
}

void EventHub::emit(const HostEvent& event) {
  std::lock_guard lock(lock_);
  std::erase_if(subscribers_, [](const auto& s) { return s->cancelled.load(); });
  for (const auto& subscriber : subscribers_) subscriber->push(event, executor_);
}

}  // namespace corvel::host::detail
