#include "corvel/core/system/memory.hpp"
#include "corvel/core/system/thread.hpp"
#include "corvel/host/capture/screen_source.hpp"

#include <algorithm>

#include "corvel/core/log.hpp"
#include "corvel/core/wire/h264.hpp"
#include "corvel/host/platform/platform.hpp"

namespace corvel::host {

namespace {

auto logger() { return core::log::get("capture"); }

}  // namespace

void FrameSlot::wake_worker() {
  std::lock_guard lock(frame_lock);
  frame_ready.notify_one();
}

void FrameSlot::did_output(std::unique_ptr<Picture> picture) {
  if (paused.load()) return;
  std::unique_ptr<Picture> replaced;
  {
    std::lock_guard lock(frame_lock);
    replaced = std::exchange(frame, std::move(picture));
  }
  frame_ready.notify_one();
  // `replaced`, a picture the encoder never took, is released here, outside the lock.
}

void FrameSlot::did_fail(core::Error error) {
  logger()->debug("capture ended: {}", error);
  if (failure_sink) failure_sink(std::move(error));
}

void encode_loop(std::unique_ptr<Encoder> encoder, std::shared_ptr<FrameSlot> slot, FrameSink sink,
                 std::uint32_t width, std::uint32_t height) {
  const auto started = std::chrono::steady_clock::now();
  std::uint64_t sequence = 0;
  std::unique_ptr<Picture> held;
  auto& s = *slot;
  for (;;) {
    std::unique_ptr<Picture> fresh;
    {
      std::unique_lock lock(s.frame_lock);
      for (;;) {
        if (s.stopped.load()) {
          lock.unlock();
          held.reset();
          return;
        }
        if (!s.paused.load() && s.frame) {
          fresh = std::move(s.frame);
          break;
        }
        if (!s.paused.load() && s.keyframe_requested.load()) break;
        s.frame_ready.wait_for(lock, kWorkerWait);
      }
    }
    if (fresh) {
      held = std::move(fresh);
    } else if (!held) {
      std::this_thread::sleep_for(kKeyframePoll);
      continue;
    }
    const bool force = s.keyframe_requested.exchange(false);
    const auto elapsed = std::chrono::steady_clock::now() - started;
    const auto timestamp =
        static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::microseconds>(elapsed).count());

    auto encoded = encoder->encode(*held, timestamp, force);
    if (!encoded) {
      logger()->warn("{}", encoded.error());
      if (force) s.keyframe_requested.store(true);
      continue;
    }
    if (!encoded->has_value() || (*encoded)->data.empty()) {
      if (force) s.keyframe_requested.store(true);
      continue;
    }
    EncodedSample& sample = **encoded;
    const bool idr = core::h264::contains_idr(sample.data);
    if (idr && (sample.sps.empty() || sample.pps.empty())) {
      logger()->warn("keyframe has no parameter sets");
      s.keyframe_requested.store(true);
      continue;
    }
    core::VideoFrame frame;
    frame.header.sequence = sequence;
    frame.header.timestamp_us = timestamp;
    frame.header.keyframe = idr;
    frame.header.width = width;
    frame.header.height = height;
    if (idr) {
      frame.header.sps = std::move(sample.sps);
      frame.header.pps = std::move(sample.pps);
    }
    frame.data = std::move(sample.data);
    (*sink)(std::move(frame));
    ++sequence;
  }
}

core::Result<std::unique_ptr<ScreenSource>> ScreenSource::with_display(
    const CaptureConfig& config, std::optional<std::uint32_t> display_id, MediaSession& media,
    const EncoderEntry& encoder) {
  DisplayInfo chosen;
  if (display_id) {
    const auto start = std::chrono::steady_clock::now();
    for (;;) {
      auto displays = media.shareable_displays();
      if (!displays) return core::fail(std::move(displays).error());
      auto it = std::find_if(displays->begin(), displays->end(),
                             [&](const DisplayInfo& d) { return d.id == *display_id; });
      if (it != displays->end()) {
        chosen = *it;
        break;
      }
      if (std::chrono::steady_clock::now() - start > kDisplayWait) {
        return core::fail(
            core::Error("display " + std::to_string(*display_id) + " is not available for capture"));
      }
      std::this_thread::sleep_for(kDisplayPoll);
    }
  } else {
    const std::uint32_t main_id = media.main_display_id();
    auto displays = media.shareable_displays();
    if (!displays) return core::fail(std::move(displays).error());
    if (displays->empty()) return core::fail(core::Error("no display found"));
    auto it = std::find_if(displays->begin(), displays->end(),
                           [&](const DisplayInfo& d) { return d.id == main_id; });
    chosen = it != displays->end() ? *it : displays->front();
  }

  const auto [width, height] = picture_size(chosen.width, chosen.height, media.pixel_scale(), config.max_dimension);
  StreamSettings settings{width, height, config.frame_rate, encoder.input};
  auto stream = media.open_capture(chosen, settings);
  if (!stream) return core::fail(std::move(stream).error());
  return over_stream(config, std::move(*stream), width, height, encoder.open);
}

std::unique_ptr<ScreenSource> ScreenSource::over_stream(const CaptureConfig& config,
                                                        std::unique_ptr<PictureStream> stream, std::uint32_t width,
                                                        std::uint32_t height, EncoderFactory encoders) {
  return std::unique_ptr<ScreenSource>(
      new ScreenSource(config, std::move(stream), std::move(encoders), width, height));
}

ScreenSource::ScreenSource(const CaptureConfig& config, std::unique_ptr<PictureStream> stream,
                           EncoderFactory encoders, std::uint32_t width, std::uint32_t height)
    : config_(config),
      slot_(std::make_shared<FrameSlot>()),
      stream_(std::move(stream)),
      encoders_(std::move(encoders)),
      width_(width),
      height_(height) {}

ScreenSource::~ScreenSource() { stop(); }

core::Result<void> ScreenSource::start(FrameSink sink) {
  auto encoder = encoders_(
      EncoderParams{width_, height_, config_.frame_rate, config_.bit_rate, config_.keyframe_interval});
  if (!encoder) return core::fail(std::move(encoder).error());
  slot_->keyframe_requested.store(true);
  auto loop = [encoder = std::move(*encoder), slot = slot_, sink = std::move(sink), w = width_,
               h = height_]() mutable {
    encode_loop(std::move(encoder), std::move(slot), std::move(sink), w, h);
  };
  auto thread = core::spawn_named_thread("corvel-encoder", std::move(loop));
  if (!thread) return core::fail(std::move(thread).error());
  encoder_thread_.emplace(std::move(*thread));
  if (!stream_) return core::fail(core::Error("source already stopped"));
  return stream_->start([slot = slot_](std::unique_ptr<Picture> picture) { slot->did_output(std::move(picture)); },
                        [slot = slot_](core::Error error) { slot->did_fail(std::move(error)); });
}

void ScreenSource::request_keyframe() {
  slot_->keyframe_requested.store(true);
  slot_->wake_worker();
}

void ScreenSource::set_paused(bool paused) {
  slot_->paused.store(paused);
  slot_->wake_worker();
}

void ScreenSource::set_failure_sink(FailureSink sink) { slot_->failure_sink = std::move(sink); }

// The picture size is fixed when the source is created, so a viewport change is accepted without
// effect.
core::Result<void> ScreenSource::set_viewport(const core::Viewport&) { return {}; }

void ScreenSource::stop() {
  if (auto stream = std::move(stream_)) stream->stop();
  slot_->stopped.store(true);
  slot_->wake_worker();
  const bool encoding = encoder_thread_.has_value();
  if (auto thread = std::exchange(encoder_thread_, std::nullopt)) {
    if (thread->joinable()) thread->join();
  }
  // The capture delivers nothing more: the picture left in the slot goes now,
  // with the capture's and the encoder's buffers, and the allocator gives
  // their memory back rather than keeping it for a next session.
  std::unique_ptr<Picture> left;
  {
    std::lock_guard lock(slot_->frame_lock);
    left = std::move(slot_->frame);
  }
  left.reset();
  if (encoding) core::release_free_memory();
}

}  // namespace corvel::host
