// The send loop's datagram batcher, driven the way the send loop drives it
// but with a recording sink instead of a socket: which batches leave, with
// which segment size, to which peer, holding which packets' bytes.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <asio/ip/udp.hpp>
#include <gtest/gtest.h>

#include "transport/quic/send_loop.hpp"

namespace corvel::core::transport::testing {
namespace {

using asio::ip::udp;
using detail::DatagramBatcher;

const udp::endpoint kPeers[] = {
    udp::endpoint(asio::ip::make_address("127.0.0.1"), 4433),
    udp::endpoint(asio::ip::make_address("127.0.0.2"), 4433),
};

struct Packet {
  std::size_t size;
  int peer;
};

struct ExpectedBatch {
  std::vector<int> packets;  // indices into the case's packets, in order
  std::size_t segment;
  int peer;
};

struct Case {
  std::string name;
  std::size_t capacity;
  std::size_t max_size;  // what the send loop reserves for each packet
  std::vector<Packet> packets;
  std::optional<int> full_at;  // the sink reports a full socket on this batch
  std::vector<ExpectedBatch> batches;
};

struct SentBatch {
  std::vector<std::uint8_t> data;
  std::size_t segment;
  udp::endpoint to;
};

// Packet i is filled with the byte i + 1, so a batch's bytes say which
// packets it holds and in what order.
std::vector<std::uint8_t> bytes_of(const Case& c, const std::vector<int>& packets) {
  std::vector<std::uint8_t> out;
  for (int i : packets)
    out.insert(out.end(), c.packets[static_cast<std::size_t>(i)].size, std::uint8_t(i + 1));
  return out;
}

TEST(DatagramBatcher, BatchesEqualPacketsPerPeerAndEndsBatchesWhereSegmentationCannotFollow) {
  const std::vector<Case> cases = {
      {"equal packets to one peer leave together",
       65536,
       1200,
       {{1200, 0}, {1200, 0}, {1200, 0}, {1200, 0}},
       std::nullopt,
       {{{0, 1, 2, 3}, 1200, 0}}},
      {"a single packet is a batch of one", 65536, 1452, {{1350, 0}}, std::nullopt, {{{0}, 1350, 0}}},
      {"nothing to send sends nothing", 65536, 1200, {}, std::nullopt, {}},
      {"a shorter packet ends its batch",
       65536,
       1200,
       {{1200, 0}, {1200, 0}, {700, 0}, {1200, 0}, {1200, 0}},
       std::nullopt,
       {{{0, 1, 2}, 1200, 0}, {{3, 4}, 1200, 0}}},
      {"a longer packet starts a new batch with its own bytes",
       65536,
       1200,
       {{700, 0}, {1200, 0}, {1200, 0}},
       std::nullopt,
       {{{0}, 700, 0}, {{1, 2}, 1200, 0}}},
      {"another peer starts a new batch",
       65536,
       1200,
       {{1200, 0}, {1200, 0}, {1200, 1}, {1200, 0}},
       std::nullopt,
       {{{0, 1}, 1200, 0}, {{2}, 1200, 1}, {{3}, 1200, 0}}},
      {"a shorter packet to another peer starts, not ends, a batch",
       65536,
       1200,
       {{1200, 0}, {800, 1}, {800, 1}},
       std::nullopt,
       {{{0}, 1200, 0}, {{1, 2}, 800, 1}}},
      {"the batch leaves before a packet that might not fit",
       4000,
       1200,
       {{1200, 0}, {1200, 0}, {1200, 0}, {1200, 0}},
       std::nullopt,
       {{{0, 1, 2}, 1200, 0}, {{3}, 1200, 0}}},
      {"a buffer filled exactly holds the whole batch",
       3600,
       1200,
       {{1200, 0}, {1200, 0}, {1200, 0}, {1200, 0}},
       std::nullopt,
       {{{0, 1, 2}, 1200, 0}, {{3}, 1200, 0}}},
      {"a full socket stops the pass at the first batch",
       65536,
       1200,
       {{700, 0}, {1200, 0}, {1200, 0}, {600, 0}},
       0,
       {{{0}, 700, 0}}},
      {"a full socket drops what was batched after it",
       65536,
       1200,
       {{1200, 0}, {1200, 1}, {1200, 0}},
       1,
       {{{0}, 1200, 0}, {{1}, 1200, 1}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::uint8_t> buffer(c.capacity);
    std::vector<SentBatch> sent;
    DatagramBatcher batcher(
        buffer, [&](std::span<const std::uint8_t> data, std::size_t segment, const udp::endpoint& to) {
          sent.push_back({{data.begin(), data.end()}, segment, to});
          return !(c.full_at && static_cast<std::size_t>(*c.full_at) + 1 == sent.size());
        });
    // As the send loop: reserve room, stop once the socket is full, write, add.
    for (std::size_t i = 0; i < c.packets.size(); ++i) {
      std::uint8_t* out = batcher.slot(c.max_size);
      if (batcher.blocked()) break;
      ASSERT_LE(out + c.max_size, buffer.data() + buffer.size());
      std::fill_n(out, c.packets[i].size, std::uint8_t(i + 1));
      batcher.add(c.packets[i].size, kPeers[c.packets[i].peer]);
    }
    batcher.flush();

    EXPECT_EQ(batcher.blocked(), c.full_at.has_value());
    ASSERT_EQ(sent.size(), c.batches.size());
    for (std::size_t b = 0; b < sent.size(); ++b) {
      SCOPED_TRACE("batch " + std::to_string(b));
      EXPECT_EQ(sent[b].segment, c.batches[b].segment);
      EXPECT_EQ(sent[b].to, kPeers[c.batches[b].peer]);
      EXPECT_EQ(sent[b].data, bytes_of(c, c.batches[b].packets));
    }
  }
}

}  // namespace
}  // namespace corvel::core::transport::testing
