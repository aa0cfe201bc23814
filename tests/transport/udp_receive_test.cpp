// The endpoint's batched receive on a real loopback socket: a backlog larger
// than one batch comes out in order, whole (the largest datagram too), with
// its sender, and a short batch or would_block says nothing is left waiting.
#include <cstdint>
#include <vector>

#include <asio/io_context.hpp>
#include <asio/ip/udp.hpp>
#include <gtest/gtest.h>

#include "transport/quic/udp.hpp"

namespace corvel::core::transport::testing {
namespace {

using asio::ip::udp;
using detail::udp_io::ReceiveSlots;

TEST(QuicReceive, BacklogLeavesInBatchesOfWholeDatagramsUntilNoneWaits) {
  asio::io_context io;
  const udp::endpoint loopback(asio::ip::make_address("127.0.0.1"), 0);
  udp::socket receiver(io, loopback);
  udp::socket sender(io, loopback);
  receiver.set_option(asio::socket_base::receive_buffer_size(1 << 20));
  receiver.non_blocking(true);

  // One batch and a few more; the first is the largest IPv4 UDP payload.
  std::vector<std::size_t> sizes{65507};
  for (std::size_t i = 1; i < ReceiveSlots::kSlots + 4; ++i) sizes.push_back(20 + i);
  for (std::size_t i = 0; i < sizes.size(); ++i) {
    const std::vector<std::uint8_t> datagram(sizes[i], static_cast<std::uint8_t>(i));
    sender.send_to(asio::buffer(datagram), receiver.local_endpoint());
  }

  ReceiveSlots slots;
  std::vector<std::size_t> received;
  std::vector<std::size_t> batches;
  for (;;) {
    std::error_code ec;
    const std::size_t n = detail::udp_io::receive_datagrams(receiver, slots, ec);
    batches.push_back(n);
    for (std::size_t i = 0; i < n; ++i) {
      const auto& d = slots.received[i];
      EXPECT_EQ(d.from, sender.local_endpoint());
      const std::uint8_t* data = slots.slot(i);
      const auto tag = static_cast<std::uint8_t>(received.size());
      EXPECT_EQ(data[0], tag);
      EXPECT_EQ(data[d.size - 1], tag);
      received.push_back(d.size);
    }
    if (n < ReceiveSlots::kSlots) {
      if (n == 0) {
        EXPECT_EQ(ec, asio::error::would_block);
      }
      break;
    }
    ASSERT_LE(batches.size(), 4u);
  }
  EXPECT_EQ(received, sizes);
  ASSERT_GE(batches.size(), 2u);
  EXPECT_EQ(batches.front(), ReceiveSlots::kSlots);

  // Nothing is left: the next call finds none waiting.
  std::error_code ec;
  EXPECT_EQ(detail::udp_io::receive_datagrams(receiver, slots, ec), 0u);
  EXPECT_EQ(ec, asio::error::would_block);
}

}  // namespace
}  // namespace corvel::core::transport::testing
