// Event subscriptions: order, several subscribers, a lagging one, and the
// promise that a subscription's end leaves no handler running or to come.
#include "service/event_hub.hpp"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <gtest/gtest.h>

namespace corvel::host::detail {
namespace {

using namespace std::chrono_literals;

HostEvent ended(std::uint64_t id) { return HostEvent::PairRequestEnded{id}; }

// The ids of the PairRequestEnded events a handler saw.
struct Seen {
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<std::uint64_t> ids;

  // Accepts PairRequestEnded events only, because the result of get_if is dereferenced without a
  // check.
  void add(const HostEvent& event) {
    std::lock_guard lock(mutex);
    ids.push_back(event.get_if<HostEvent::PairRequestEnded>()->request_id);
    changed.notify_all();
  }
  // Returns true once at least n ids are in, including those that came before the call, and false
  // after ten seconds; an exact count needs a look at the snapshot as well.
  bool wait_for_count(std::size_t n) {
    std::unique_lock lock(mutex);
    return changed.wait_for(lock, 10s, [&] { return ids.size() >= n; });
  }
  std::vector<std::uint64_t> snapshot() {
    std::lock_guard lock(mutex);
    return ids;
  }
};

class EventHubTest : public ::testing::Test {
 protected:
  // The work guard keeps run() from returning while no handler is queued. With two threads running
  // the context, handlers can overlap unless the hub serialises them.
  EventHubTest() : work_(asio::make_work_guard(io_)) {
    for (int i = 0; i < 2; ++i) threads_.emplace_back([this] { io_.run(); });
  }
  ~EventHubTest() override {
    // The threads must be joined before threads_ is destroyed, since destroying a joinable
    // std::thread terminates the program.
    work_.reset();
    io_.stop();
    for (auto& t : threads_) t.join();
  }

  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> work_;
  std::vector<std::thread> threads_;
};

TEST_F(EventHubTest, EverySubscriberSeesEveryEventInOrderOneAtATime) {
  // The capacity is above the 400 events sent, so nothing is dropped even if a subscriber handles
  // none until the end.
  EventHub hub(io_.get_executor(), 1000);
  Seen a;
  Seen b;
  std::atomic<int> inside{0};
  std::atomic<bool> overlapped{false};
  auto sub_a = hub.subscribe([&](const HostEvent& e) {
    // fetch_add returns the earlier value, so anything but 0 means another call of this handler is
    // still inside.
    if (inside.fetch_add(1) != 0) overlapped = true;
    a.add(e);
    --inside;
  });
  auto sub_b = hub.subscribe([&](const HostEvent& e) { b.add(e); });
  // Two sending threads: each one's events keep their order.
  std::thread other([&] {
    for (std::uint64_t i = 1000; i < 1200; ++i) hub.emit(ended(i));
  });
  for (std::uint64_t i = 0; i < 200; ++i) hub.emit(ended(i));
  other.join();
  ASSERT_TRUE(a.wait_for_count(400));
  ASSERT_TRUE(b.wait_for_count(400));
  EXPECT_FALSE(overlapped);
  for (Seen* seen : {&a, &b}) {
    std::vector<std::uint64_t> low;
    std::vector<std::uint64_t> high;
    // How the two senders interleave is left open, so ids are split by sender, 0 to 199 and 1000
    // to 1199, and each half is checked for order by itself.
    for (auto id : seen->snapshot()) (id < 1000 ? low : high).push_back(id);
    ASSERT_EQ(low.size(), 200u);
    ASSERT_EQ(high.size(), 200u);
    EXPECT_TRUE(std::is_sorted(low.begin(), low.end()));
    EXPECT_TRUE(std::is_sorted(high.begin(), high.end()));
  }
}

TEST_F(EventHubTest, OnlyEventsSentAfterSubscribingArrive) {
  EventHub hub(io_.get_executor(), 8);
  hub.emit(ended(1));
  Seen seen;
  auto sub = hub.subscribe([&](const HostEvent& e) { seen.add(e); });
  hub.emit(ended(2));
  ASSERT_TRUE(seen.wait_for_count(1));
  // Leaves time for an unwanted event 1 to turn up after event 2 has satisfied the wait.
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(seen.snapshot(), std::vector<std::uint64_t>{2});
}

TEST_F(EventHubTest, LaggingSubscriberLosesTheOldestBeyondItsCapacity) {
  EventHub hub(io_.get_executor(), 3);
  std::promise<void> entered;
  std::promise<void> release;
  auto released = release.get_future().share();
  Seen seen;
  auto sub = hub.subscribe([&](const HostEvent& e) {
    if (e == ended(0)) {
      entered.set_value();
      released.wait();  // the first event holds the handler while more pile up
    }
    seen.add(e);
  });
  hub.emit(ended(0));
  // Event 0 has to be in the handler before the rest are sent, so that it takes up none of the
  // three places. Of events 1 to 6, the first three are then pushed out and 4, 5 and 6 remain,
  // which makes four calls in all.
  entered.get_future().wait();
  for (std::uint64_t i = 1; i <= 6; ++i) hub.emit(ended(i));
  release.set_value();
  ASSERT_TRUE(seen.wait_for_count(4));
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(seen.snapshot(), (std::vector<std::uint64_t>{0, 4, 5, 6}));
}

TEST_F(EventHubTest, ResetWaitsForARunningHandlerAndNothingFollows) {
  EventHub hub(io_.get_executor(), 64);
  std::promise<void> entered;
  std::promise<void> release;
  auto released = release.get_future().share();
  std::atomic<int> calls{0};
  std::atomic<bool> handler_done{false};
  Subscription sub = hub.subscribe([&](const HostEvent&) {
    if (calls.fetch_add(1) == 0) {
      entered.set_value();
      released.wait();
      // Keeps the handler busy a little after its release, so a reset that returned early would
      // find handler_done still false.
      std::this_thread::sleep_for(20ms);
      handler_done = true;
    }
  });
  hub.emit(ended(1));
  // This event is still waiting behind the held handler when the reset comes; the final count of 1
  // shows that it was discarded.
  hub.emit(ended(2));
  entered.get_future().wait();
  // The release needs its own thread, because reset() blocks this one until the handler returns.
  std::thread releaser([&] {
    std::this_thread::sleep_for(30ms);
    release.set_value();
  });
  sub.reset();
  EXPECT_TRUE(handler_done);  // the call in progress finished first
  releaser.join();
  hub.emit(ended(3));
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(calls.load(), 1);
  EXPECT_FALSE(sub.active());
}

TEST_F(EventHubTest, HandlerMayEndItsOwnSubscription) {
  EventHub hub(io_.get_executor(), 64);
  Seen seen;
  Subscription sub;
  std::promise<void> subscribed;
  auto ready = subscribed.get_future().share();
  sub = hub.subscribe([&](const HostEvent& e) {
    // Holds the handler until the assignment to sub is complete, as it could otherwise reset the
    // object while this is being written.
    ready.wait();
    sub.reset();  // returns at once, without waiting for itself
    seen.add(e);
  });
  subscribed.set_value();
  hub.emit(ended(1));
  hub.emit(ended(2));
  ASSERT_TRUE(seen.wait_for_count(1));
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(seen.snapshot(), std::vector<std::uint64_t>{1});
}

}  // namespace
}  // namespace corvel::host::detail
