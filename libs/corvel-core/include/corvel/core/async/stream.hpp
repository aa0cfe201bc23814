// The asynchronous byte-stream halves that framed messages travel over. QUIC
// stream halves implement them in the transport; tests use in-memory pipes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include <asio/awaitable.hpp>

#include "corvel/core/error.hpp"

namespace corvel::core {

// The receiving half of a byte stream.
class ByteReader {
 public:
  virtual ~ByteReader() = default;
  // Waits for data and copies up to `buffer.size()` bytes into `buffer`.
  // Returns how many bytes were copied, 0 when the stream has ended cleanly
  // (and on every later call), or the stream's error (a reset, a closed
  // connection). `buffer` is never empty.
  virtual asio::awaitable<Result<std::size_t>> read_some(std::span<std::uint8_t> buffer) = 0;
};

// The sending half of a byte stream.
class ByteWriter {
 public:
  virtual ~ByteWriter() = default;
  // Hands every byte of `data` to the stream, in order, as one write that no
  // other write interleaves with. Completes when the stream has taken them all.
  virtual asio::awaitable<Result<void>> write_all(std::span<const std::uint8_t> data) = 0;
};

}  // namespace corvel::core
