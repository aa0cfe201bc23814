/*
 * Moves encoded frames from the source's callback to the device. The sink wraps each frame in a
 * shared pointer and offers it to the gate, which is given a way to queue it; `send_frames` takes
 * frames off the same queue and writes them one after another. Both sides share the gate, so a
 * write that times out affects which later frames the sink lets in.
 */
#include "service/frame_delivery.hpp"

#include <deque>
#include <utility>

#include <asio/experimental/as_tuple.hpp>
#include <asio/use_awaitable.hpp>

#include "corvel/core/log.hpp"

namespace corvel::host {

using core::transport::Clock;
using core::transport::Deadline;
using core::transport::SendStream;
using core::transport::TransportErrc;

FrameDelivery::FrameDelivery(const asio::any_io_executor& executor, std::function<void()> request)
    : queue(std::make_shared<FrameQueue>(executor, kQueueCapacity)),
      gate(std::make_shared<FrameGate>()),
      request_keyframe(std::move(request)) {
  // The sink holds only what it needs, so a source that outlives the session
  // keeps nothing else alive.
  sink = make_frame_sink([queue = queue, gate = gate, request = request_keyframe](core::VideoFrame frame) {
    // Read first, because the next line moves the frame away.
    const bool keyframe = frame.header.keyframe;
    auto shared = std::make_shared<core::VideoFrame>(std::move(frame));
    gate->admit(
        keyframe, [&] { return queue->try_send(asio::error_code{}, std::move(shared)); }, request);
  });
}

asio::awaitable<void> send_frames(std::shared_ptr<core::transport::Connection> conn,
                                  std::shared_ptr<FrameQueue> queue, std::shared_ptr<FrameGate> gate,
                                  std::function<void()> request_keyframe,
                                  std::chrono::steady_clock::duration write_deadline) {
  static const auto log = core::log::get("frames");
  // The streams of the last few frames: a device's STOP_SENDING on a frame
  // stream may arrive after that frame was fully sent, and is only seen on
  // the stream itself.
  constexpr std::size_t kWatched = 8;
  std::deque<std::shared_ptr<SendStream>> recent;

  for (;;) {
    auto [ec, frame] = co_await queue->async_receive(asio::experimental::as_tuple(asio::use_awaitable));
    if (ec || !frame) co_return;
    // Looked at only after a frame was received, so a stop takes effect with the next frame, which
    // is then dropped unsent.
    for (const auto& stream : recent) {
      if (stream->stop_code()) {
        log->debug("device stopped frame stream {}; no more frames for this session", stream->id());
        co_return;
      }
    }

    auto bytes = core::encode_frame(*frame);
    if (!bytes) {
      log->warn("dropping oversized frame {}", frame->header.sequence);
      continue;
    }
    frame.reset();

    // Opening has no time limit of its own; the write deadline is computed afterwards, so time
    // spent waiting for a stream does not use up the frame's 250 ms.
    auto opened = co_await conn->open_uni(Deadline::max());
    if (!opened) co_return;
    std::shared_ptr<SendStream> stream = std::move(*opened);
    const Deadline deadline = Clock::now() + write_deadline;
    auto written = co_await stream->write(*bytes, deadline);
    if (written) {
      (void)co_await stream->finish();
      recent.push_back(std::move(stream));
      if (recent.size() > kWatched) recent.pop_front();
      continue;
    }
    // A timeout costs this one frame and the loop goes on; any other write error ends the sender.
    if (written.error().has_code(TransportErrc::timed_out)) {
      stream->reset(0);
      gate->mark_lost(request_keyframe);
      continue;
    }
    log->debug("frame stream failed: {}", written.error().display());
    co_return;
  }
}

}  // namespace corvel::host
