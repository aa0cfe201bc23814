// The frame callback with its sender stalled: what reaches the queue, what is
// dropped, and how many keyframe requests a loss episode raises.
#include "service/frame_delivery.hpp"

#include <atomic>
#include <vector>

#include <asio/io_context.hpp>
#include <gtest/gtest.h>

namespace corvel::host {
namespace {

core::VideoFrame frame(std::uint64_t sequence, bool keyframe) {
  core::VideoFrame f;
  f.header.sequence = sequence;
  f.header.keyframe = keyframe;
  f.data = {0, 0, 0, 1, 0x65};
  return f;
}

std::vector<std::uint64_t> drain(FrameQueue& queue) {
  std::vector<std::uint64_t> out;
  while (queue.try_receive(
      [&](asio::error_code, std::shared_ptr<core::VideoFrame> f) { out.push_back(f->header.sequence); })) {}
  return out;
}

TEST(FrameDeliveryTest, FullQueueClosesTheGateWithOneRequestPerEpisode) {
  asio::io_context io;
  std::atomic<int> requests{0};
  FrameDelivery delivery(io.get_executor(), [&] { ++requests; });
  const auto& sink = *delivery.sink;

  for (std::uint64_t seq = 0; seq < 4; ++seq) sink(frame(seq, seq == 0));
  EXPECT_EQ(requests, 0);
  EXPECT_FALSE(delivery.gate->waiting_for_keyframe());

  // The fifth frame finds the queue full: dropped, gate closed, one request.
  sink(frame(4, false));
  EXPECT_EQ(requests, 1);
  EXPECT_TRUE(delivery.gate->waiting_for_keyframe());
  // Later deltas are dropped without further requests.
  sink(frame(5, false));
  sink(frame(6, false));
  EXPECT_EQ(requests, 1);

  // A keyframe reopens the gate, but with no room it is dropped and the gate
  // closes again: a new episode, a new request.
  sink(frame(7, true));
  EXPECT_EQ(requests, 2);
  EXPECT_TRUE(delivery.gate->waiting_for_keyframe());

  // Frames queued before the loss are still delivered, in order.
  EXPECT_EQ(drain(*delivery.queue), (std::vector<std::uint64_t>{0, 1, 2, 3}));
  // With room again, deltas still wait for a keyframe; the keyframe passes.
  sink(frame(8, false));
  sink(frame(9, true));
  sink(frame(10, false));
  EXPECT_EQ(drain(*delivery.queue), (std::vector<std::uint64_t>{9, 10}));
  EXPECT_EQ(requests, 2);
}

TEST(FrameDeliveryTest, ClosedQueueDropsLikeAFullOne) {
  asio::io_context io;
  std::atomic<int> requests{0};
  FrameDelivery delivery(io.get_executor(), [&] { ++requests; });
  delivery.queue->close();
  (*delivery.sink)(frame(0, true));
  (*delivery.sink)(frame(1, false));
  EXPECT_EQ(requests, 1);
  EXPECT_TRUE(delivery.gate->waiting_for_keyframe());
}

}  // namespace
}  // namespace corvel::host
