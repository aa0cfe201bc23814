// The datagram batcher of the send loop: it gathers the packets ngtcp2 writes
// during one pass into runs that leave in as few system calls as segmentation
// offload allows. It knows nothing about sockets; a sink sends each batch.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>

#include <asio/ip/udp.hpp>

namespace corvel::core::transport::detail {

class DatagramBatcher {
 public:
  // Sends one batch: back-to-back datagrams of `segment` bytes each (the last
  // may be shorter), all to `to`. Returns false when the socket is full.
  using Sink = std::function<bool(std::span<const std::uint8_t> data, std::size_t segment,
                                  const asio::ip::udp::endpoint& to)>;

  // Packets are written into `buffer`, which outlives the batcher.
  DatagramBatcher(std::span<std::uint8_t> buffer, Sink sink) : buffer_(buffer), sink_(std::move(sink)) {}

  // Where the next packet of at most `max_size` bytes (no more than the
  // buffer holds) is to be written; the batch leaves first when such a
  // packet might not fit behind it.
  std::uint8_t* slot(std::size_t max_size);

  // Takes the packet of `size` bytes (at least 1) just written at `slot()`,
  // for `to`. A batch holds packets of one size for one peer, except that
  // its last packet may be shorter: a longer packet or another peer starts a
  // new batch, and a shorter one ends the batch.
  void add(std::size_t size, const asio::ip::udp::endpoint& to);

  // Sends what is batched.
  void flush();

  // The sink found the socket full: nothing more leaves, and what is batched
  // or added later is dropped (QUIC's loss recovery resends it).
  bool blocked() const noexcept { return blocked_; }

 private:
  void emit(std::size_t size);

  std::span<std::uint8_t> buffer_;
  Sink sink_;
  std::size_t used_ = 0;
  std::size_t segment_ = 0;
  asio::ip::udp::endpoint to_;
  bool blocked_ = false;
};

}  // namespace corvel::core::transport::detail
