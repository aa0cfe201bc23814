// Hands every host event to every subscriber's handler, on the host's
// executor, without ever waiting in `emit`: the sender may hold the host's
// locks, and a handler may call back into the host.
#pragma once

#include <cstddef>
#include <memory>
#include <mutex>
#include <vector>

#include <asio/any_io_executor.hpp>

#include "corvel/host/service/host_event.hpp"

namespace corvel::host::detail {

class EventHub {
 public:
  // Each subscriber keeps at most `capacity` undelivered events; beyond that
  // it loses the oldest and a warning says how many.
  EventHub(asio::any_io_executor executor, std::size_t capacity);

  // The handler runs on the executor, one event at a time, in send order.
  Subscription subscribe(HostEventHandler on_event);

  // Queues `event` for every live subscriber. Never waits for a handler.
  void emit(const HostEvent& event);

 private:
  struct Subscriber;

  asio::any_io_executor executor_;
  const std::size_t capacity_;
  std::mutex lock_;  // guards `subscribers_`
  std::vector<std::shared_ptr<Subscriber>> subscribers_;
};

}  // namespace corvel::host::detail
