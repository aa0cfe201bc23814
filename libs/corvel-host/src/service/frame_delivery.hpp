// The path of encoded frames from a session's video source to its device: the
// frame callback the source calls (never blocking the encoder), a queue of four
// frames, the keyframe gate, and the sender that puts each frame on its own
// unidirectional stream with a short deadline.
#pragma once

#include <chrono>
#include <functional>
#include <memory>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/experimental/concurrent_channel.hpp>

#include "corvel/core/wire/protocol.hpp"
#include "corvel/core/transport/connection.hpp"
#include "corvel/host/capture/source.hpp"

namespace corvel::host {

// Frames travel by shared pointer: the queue never copies a payload.
using FrameQueue =
    asio::experimental::concurrent_channel<void(asio::error_code, std::shared_ptr<core::VideoFrame>)>;

struct FrameDelivery {
  static constexpr std::size_t kQueueCapacity = 4;
  static constexpr std::chrono::milliseconds kWriteDeadline{250};

  // `request_keyframe` is called, from whichever thread closes the gate, once
  // per loss episode; it must not block.
  FrameDelivery(const asio::any_io_executor& executor, std::function<void()> request_keyframe);

  std::shared_ptr<FrameQueue> queue;
  std::shared_ptr<FrameGate> gate;
  std::function<void()> request_keyframe;
  // The callback to hand to the source's `start`.
  FrameSink sink;
};

// Sends every queued frame on a new unidirectional stream of `conn`, each
// written within `write_deadline` of its stream's opening or reset with code
// 0 (closing the gate). Ends when the queue is closed, the connection fails,
// or the device stopped one of its frame streams.
asio::awaitable<void> send_frames(
    std::shared_ptr<core::transport::Connection> conn, std::shared_ptr<FrameQueue> queue,
    std::shared_ptr<FrameGate> gate, std::function<void()> request_keyframe,
    std::chrono::steady_clock::duration write_deadline = FrameDelivery::kWriteDeadline);

}  // namespace corvel::host
