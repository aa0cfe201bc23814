// An in-memory byte stream for tests: both halves of one pipe, with control
// over how bytes are handed out (chunk sizes), how the stream ends (cleanly or
// with an error) and whether writes fail. Not thread-safe: use it from the one
// thread that runs its io_context.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <exception>
#include <optional>
#include <span>
#include <stdexcept>
#include <utility>
#include <vector>

#include <asio/awaitable.hpp>
#include <asio/co_spawn.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/io_context.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>

#include "corvel/core/error.hpp"
#include "corvel/core/async/stream.hpp"

namespace corvel::test {

class MemoryPipe final : public core::ByteReader, public core::ByteWriter {
 public:
  explicit MemoryPipe(asio::io_context& io) : wake_(io, asio::steady_timer::time_point::max()) {}

  // ---- The reading side.

  // Queues bytes for readers; a waiting read wakes up.
  void push(std::span<const std::uint8_t> bytes) {
    queued_.insert(queued_.end(), bytes.begin(), bytes.end());
    wake_.cancel();
  }
  // The stream ends cleanly once the queued bytes are read.
  void end() {
    ended_ = true;
    wake_.cancel();
  }
  // Reads fail with `error` once the queued bytes are read.
  void fail_reads(core::Error error) {
    read_error_ = std::move(error);
    wake_.cancel();
  }
  // Sizes that successive reads are capped at, used in turn and repeated; empty
  // (the default) hands out as much as the reader's buffer takes.
  void set_read_chunks(std::vector<std::size_t> sizes) {
    chunks_ = std::move(sizes);
    next_chunk_ = 0;
  }
  // Bytes queued and not yet read.
  std::size_t unread() const noexcept { return queued_.size(); }

  asio::awaitable<core::Result<std::size_t>> read_some(std::span<std::uint8_t> buffer) override {
    while (queued_.empty() && !ended_ && !read_error_) {
      // Woken by `cancel` from push/end/fail_reads; the expiry never comes.
      co_await wake_.async_wait(asio::experimental::as_tuple(asio::use_awaitable));
    }
    if (queued_.empty()) {
      if (read_error_) co_return core::fail(*read_error_);
      co_return std::size_t{0};
    }
    std::size_t count = std::min(buffer.size(), queued_.size());
    if (!chunks_.empty()) {
      count = std::min(count, std::max<std::size_t>(chunks_[next_chunk_], 1));
      next_chunk_ = (next_chunk_ + 1) % chunks_.size();
    }
    std::copy_n(queued_.begin(), count, buffer.begin());
    queued_.erase(queued_.begin(), queued_.begin() + static_cast<std::ptrdiff_t>(count));
    co_return count;
  }

  // ---- The writing side: what is written is recorded and becomes readable.

  // Every later write fails with `error` and delivers nothing.
  void fail_writes(core::Error error) { write_error_ = std::move(error); }
  // Each successful write, as it was handed over.
  const std::vector<std::vector<std::uint8_t>>& writes() const noexcept { return writes_; }

  asio::awaitable<core::Result<void>> write_all(std::span<const std::uint8_t> data) override {
    if (write_error_) co_return core::fail(*write_error_);
    writes_.emplace_back(data.begin(), data.end());
    push(data);
    co_return core::Result<void>();
  }

 private:
  asio::steady_timer wake_;
  std::deque<std::uint8_t> queued_;
  bool ended_ = false;
  std::optional<core::Error> read_error_;
  std::vector<std::size_t> chunks_;
  std::size_t next_chunk_ = 0;
  std::optional<core::Error> write_error_;
  std::vector<std::vector<std::uint8_t>> writes_;
};

namespace detail {
template <class T>
asio::awaitable<void> store_result(asio::awaitable<T> task, std::optional<T>* out) {
  out->emplace(co_await std::move(task));
}
}  // namespace detail

// Runs `task` on `io` until it completes and returns its value; tests use it
// to call coroutines from plain test bodies. Throws if the task has not
// completed within `limit` (a test waiting for bytes that never come), and
// rethrows what the task threw.
template <class T>
T run(asio::io_context& io, asio::awaitable<T> task,
      std::chrono::milliseconds limit = std::chrono::seconds(10)) {
  std::optional<T> value;
  std::exception_ptr thrown;
  bool done = false;
  asio::co_spawn(io, detail::store_result(std::move(task), &value), [&](std::exception_ptr e) {
    thrown = e;
    done = true;
  });
  io.restart();
  io.run_for(limit);
  if (!done) throw std::runtime_error("coroutine did not complete in time");
  if (thrown) std::rethrow_exception(thrown);
  return std::move(*value);
}

}  // namespace corvel::test
