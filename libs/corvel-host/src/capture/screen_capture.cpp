#include "corvel/host/capture/screen_capture.hpp"

#include <libyuv.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <mutex>
#include <thread>

#include "corvel/core/async/one_shot.hpp"
#include "corvel/core/log.hpp"
#include "corvel/core/system/thread.hpp"

namespace corvel::host {

namespace {

auto logger() { return core::log::get("capture"); }

// How long a capture may take to connect to its display and prepare.
constexpr auto kStartLimit = std::chrono::seconds(10);

bool packed(PictureKind kind) { return kind == PictureKind::Bgrx || kind == PictureKind::Rgbx; }

}  // namespace

void compose_cursor(const CursorImage& cursor, const Plane& pixels, std::uint32_t width, std::uint32_t height,
                    bool swap_red_blue) {
  const auto cw = static_cast<int>(cursor.width);
  const auto ch = static_cast<int>(cursor.height);
  if (cursor.argb.size() < std::size_t{cursor.width} * cursor.height) return;
  for (int cy = 0; cy < ch; ++cy) {
    const int y = cursor.y + cy;
    if (y < 0 || y >= static_cast<int>(height)) continue;
    for (int cx = 0; cx < cw; ++cx) {
      const int x = cursor.x + cx;
      if (x < 0 || x >= static_cast<int>(width)) continue;
      const std::uint32_t argb = cursor.argb[static_cast<std::size_t>(cy) * cursor.width + static_cast<std::size_t>(cx)];
      const std::uint32_t alpha = argb >> 24;
      if (alpha == 0) continue;
      std::uint8_t* dst = pixels.data + static_cast<std::ptrdiff_t>(y) * pixels.stride + x * 4;
      for (int c = 0; c < 3; ++c) {
        // Memory order B, G, R takes the ARGB word's bytes from the bottom up.
        const int shift = 8 * (swap_red_blue ? 2 - c : c);
        const std::uint32_t src = (argb >> shift) & 0xff;
        dst[c] = static_cast<std::uint8_t>(std::min<std::uint32_t>(255, src + dst[c] * (255 - alpha) / 255));
      }
    }
  }
}

PictureConverter::PictureConverter(PictureKind kind, std::uint32_t width, std::uint32_t height,
                                   std::size_t pool_capacity)
    : kind_(kind),
      width_(width),
      height_(height),
      pool_(kind == PictureKind::I420 ? PicturePool::create(width, height, pool_capacity) : nullptr) {}

core::Result<std::unique_ptr<Picture>> PictureConverter::convert(std::unique_ptr<Picture> picture) {
  const bool same_size = picture->width() == width_ && picture->height() == height_;
  if (picture->kind() == kind_ && same_size && !picture->borrowed()) return picture;
  if (kind_ == PictureKind::I420 && packed(picture->kind()) && !picture->planes().empty()) {
    const Plane source = picture->planes()[0];
    const std::uint8_t* pixels = source.data;
    int stride = source.stride;
    const int w = static_cast<int>(width_);
    const int h = static_cast<int>(height_);
    const bool rgb_order = picture->kind() == PictureKind::Rgbx;
    if (!same_size) {
      scaled_.resize(static_cast<std::size_t>(w) * static_cast<std::size_t>(h) * 4);
      libyuv::ARGBScale(pixels, stride, static_cast<int>(picture->width()), static_cast<int>(picture->height()),
                        scaled_.data(), w * 4, w, h, libyuv::kFilterBilinear);
      pixels = scaled_.data();
      stride = w * 4;
    }
    auto out = pool_->take();
    out->captured_at = picture->captured_at;
    // libyuv names formats by their 32-bit word: "ARGB" is B, G, R, A in memory, "ABGR" R, G, B, A.
    const auto convert = rgb_order ? libyuv::ABGRToI420 : libyuv::ARGBToI420;
    convert(pixels, stride, out->y(), out->stride_y(), out->u(), out->stride_uv(), out->v(), out->stride_uv(), w,
            h);
    return std::unique_ptr<Picture>(std::move(out));
  }
  if (picture->kind() == PictureKind::I420 && kind_ == PictureKind::I420 && same_size) {
    // A borrowed I420 picture: copied into one of ours.
    auto out = pool_->take();
    out->captured_at = picture->captured_at;
    const auto planes = picture->planes();
    libyuv::I420Copy(planes[0].data, planes[0].stride, planes[1].data, planes[1].stride, planes[2].data,
                     planes[2].stride, out->y(), out->stride_y(), out->u(), out->stride_uv(), out->v(),
                     out->stride_uv(), static_cast<int>(width_), static_cast<int>(height_));
    return std::unique_ptr<Picture>(std::move(out));
  }
  return core::fail(core::Error(std::string("cannot convert ") + to_string(picture->kind()) + " pictures of " +
                                std::to_string(picture->width()) + "x" + std::to_string(picture->height()) +
                                " to " + to_string(kind_) + " of " + std::to_string(width_) + "x" +
                                std::to_string(height_)));
}

namespace {

// The capture loop: one thread that waits for changes, paces the grabs and
// hands each converted picture on.
class CaptureLoop final : public PictureStream {
 public:
  CaptureLoop(std::unique_ptr<ScreenCapture> capture, const StreamSettings& settings)
      : capture_(std::move(capture)),
        settings_(settings),
        // The picture being filled, the one waiting in the source's slot, the one its encoder holds.
        converter_(settings.kind, settings.width, settings.height, 3) {}
  ~CaptureLoop() override { stop(); }

  core::Result<void> start(PictureHandler deliver, StreamFailure failed) override {
    if (thread_.joinable()) return core::fail(core::Error("capture already started"));
    deliver_ = std::move(deliver);
    failed_ = std::move(failed);
    core::OneShot<core::Result<void>> started;
    auto thread = core::spawn_named_thread("corvel-capture", [this, sender = started.sender()] { run(sender); });
    if (!thread) return core::fail(std::move(thread).error().context("starting the capture thread"));
    thread_ = std::move(*thread);
    auto outcome = started.receive(kStartLimit);
    if (!outcome) {
      stop();
      return core::fail(core::Error("timed out while starting capture"));
    }
    if (!*outcome) {
      stop();
      return core::fail(std::move(*outcome).error().context("starting capture"));
    }
    return {};
  }

  void stop() override {
    stopping_.store(true);
    {
      std::lock_guard lock(capture_lock_);
      if (capture_) capture_->interrupt();
    }
    if (thread_.joinable()) thread_.join();
    // A capture whose thread never ran is let go of here.
    std::lock_guard lock(capture_lock_);
    capture_.reset();
  }

 private:
  using Clock = ScreenCapture::Clock;

  // The capture is used, and let go of, on this thread only: a window system
  // connection stays on the thread that made it.
  void run(const core::OneShot<core::Result<void>>::Sender& started) {
    serve(started);
    std::lock_guard lock(capture_lock_);
    capture_.reset();
  }

  void serve(const core::OneShot<core::Result<void>>::Sender& started) {
    if (auto ready = capture_->start(); !ready) {
      started.send(std::move(ready));
      return;
    }
    started.send(core::Result<void>());
    const auto interval = std::chrono::duration_cast<Clock::duration>(
        std::chrono::nanoseconds(1000000000LL / std::max<std::uint32_t>(settings_.frame_rate, 1)));
    GrabPacer pacer(interval);
    bool dirty = true;  // the first picture is taken at once
    while (!stopping_.load()) {
      const auto now = Clock::now();
      if (!dirty || !pacer.may_grab(now)) {
        // A change while the pacer holds the grab back only keeps it due.
        const auto until = dirty ? pacer.earliest() : now + kStillScreenWait;
        auto changed = capture_->wait_for_change(until);
        if (!changed) return lost(std::move(changed).error());
        dirty = dirty || *changed;
        continue;
      }
      pacer.grabbed(now);
      auto grab = capture_->grab();
      if (!grab) return lost(std::move(grab).error());
      if (!*grab || !(*grab)->picture) continue;  // retried after the pacer's interval
      Grab& taken = **grab;
      taken.picture->captured_at = now;
      if (taken.cursor && packed(taken.picture->kind()) && !taken.picture->planes().empty()) {
        compose_cursor(*taken.cursor, taken.picture->planes()[0], taken.picture->width(),
                       taken.picture->height(), taken.picture->kind() == PictureKind::Rgbx);
      }
      auto converted = converter_.convert(std::move(taken.picture));
      dirty = false;
      if (!converted) {
        logger()->warn("{}", converted.error());
        continue;
      }
      deliver_(std::move(*converted));
    }
  }

  void lost(core::Error error) {
    if (stopping_.load()) return;
    logger()->warn("{}", error);
    if (failed_) failed_(std::move(error));
  }

  std::mutex capture_lock_;  // the "capture lock": `capture_` against its release
  std::unique_ptr<ScreenCapture> capture_;
  StreamSettings settings_;
  PictureConverter converter_;
  PictureHandler deliver_;
  StreamFailure failed_;
  std::atomic<bool> stopping_{false};
  std::thread thread_;
};

}  // namespace

std::unique_ptr<PictureStream> make_capture_loop(std::unique_ptr<ScreenCapture> capture,
                                                 const StreamSettings& settings) {
  return std::make_unique<CaptureLoop>(std::move(capture), settings);
}

}  // namespace corvel::host
