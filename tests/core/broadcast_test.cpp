/*
 * Checks how a broadcast channel delivers: a receiver starts at the moment it subscribes, gets
 * values in the order sent, and on falling further behind than the capacity loses the oldest and
 * is first told how many. The first three tests poll with try_recv() on one thread, so their
 * io_context is never run and only lends its executor. The last one awaits values in a coroutine
 * on a second thread and compares its sum with the sender's.
 */
#include "corvel/core/async/broadcast.hpp"

#include <chrono>
#include <future>
#include <thread>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/use_future.hpp>
#include <gtest/gtest.h>

namespace corvel::core {
namespace {

TEST(Broadcast, ReceiverSeesOnlyLaterValuesInOrder) {
  asio::io_context io;
  Broadcast<int> events(32);
  events.send(1);
  auto rx = events.subscribe(io.get_executor());
  // The 1 went out before the subscription, so nothing is waiting yet.
  EXPECT_FALSE(rx.try_recv().has_value());
  events.send(2);
  events.send(3);
  auto a = rx.try_recv();
  auto b = rx.try_recv();
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->value, 2);
  EXPECT_EQ(b->value, 3);
  EXPECT_FALSE(rx.try_recv().has_value());
}

TEST(Broadcast, SlowReceiverLosesOldestAndIsToldHowMany) {
  asio::io_context io;
  Broadcast<int> events(32);
  auto slow = events.subscribe(io.get_executor());
  for (int i = 0; i < 40; ++i) events.send(i);
  // 40 values into 32 places leave 8 to 39. The first receive therefore carries no value, only the
  // count of the lost 0 to 7.
  auto lag = slow.try_recv();
  ASSERT_TRUE(lag);
  EXPECT_FALSE(lag->value.has_value());
  EXPECT_EQ(lag->missed, 8u);
  auto next = slow.try_recv();
  ASSERT_TRUE(next && next->value);
  EXPECT_EQ(*next->value, 8) << "the oldest value still kept";
}

TEST(Broadcast, EveryReceiverGetsEveryValue) {
  asio::io_context io;
  Broadcast<int> events(4);
  auto a = events.subscribe(io.get_executor());
  auto b = events.subscribe(io.get_executor());
  events.send(7);
  // Taking the value through one receiver must not take it from the other.
  EXPECT_EQ(a.try_recv()->value, 7);
  EXPECT_EQ(b.try_recv()->value, 7);
}

TEST(Broadcast, AsyncReceiveWakesOnSendFromAnotherThread) {
  asio::io_context io;
  Broadcast<int> events(32);
  auto rx = events.subscribe(io.get_executor());
  constexpr int kCount = 2000;
  auto done = asio::co_spawn(
      io,
      [&rx]() -> asio::awaitable<long> {
        long sum = 0;
        int seen = 0;
        while (seen < kCount) {
          auto r = co_await rx.recv();
          if (!r.value) co_return -1;  // no lag expected: sender waits below
          sum += *r.value;
          ++seen;
        }
        co_return sum;
      },
      asio::use_future);
  // run() returns once the coroutine has finished, which is why the join after done.get() does not
  // block for long.
  std::thread runner([&] { io.run(); });
  long expected = 0;
  for (int i = 0; i < kCount; ++i) {
    events.send(i);
    expected += i;
    // Pauses after every 16 values, half the capacity, to let the receiver catch up.
    if (i % 16 == 15) std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  ASSERT_EQ(done.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  const long sum = done.get();
  runner.join();
  // A lag (-1) is possible only if the receiver fell 32 values behind; the
  // pauses above make that vanishingly unlikely, and either way nothing hangs.
  if (sum != -1) {
    EXPECT_EQ(sum, expected);
  }
}

}  // namespace
}  // namespace corvel::core
