#include "corvel/host/capture/test_pattern.hpp"
#include "corvel/core/system/thread.hpp"
#include "corvel/host/platform/platform.hpp"

#include <algorithm>
#include <array>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

namespace corvel::host {

namespace {

class PatternStream final : public PictureStream {
 public:
  explicit PatternStream(const StreamSettings& settings) : settings_(settings) {}
  ~PatternStream() override { stop(); }

  core::Result<void> start(PictureHandler deliver, StreamFailure) override {
    deliver_ = std::move(deliver);
    auto thread = core::spawn_named_thread("corvel-pattern", [this] { run(); });
    if (!thread) return core::fail(std::move(thread).error().context("starting capture"));
    thread_ = std::move(*thread);
    return {};
  }

  void stop() override {
    {
      std::lock_guard lock(mutex_);
      stopping_ = true;
    }
    wake_.notify_all();
    if (thread_.joinable()) thread_.join();
  }

 private:
  void run() {
    const auto interval =
        std::chrono::microseconds(1000000 / std::max<std::uint32_t>(settings_.frame_rate, 1));
    auto next = std::chrono::steady_clock::now();
    for (std::uint64_t index = 0;; ++index) {
      auto image = std::make_unique<I420Picture>(settings_.width, settings_.height);
      paint_test_pattern(*image, index);
      deliver_(std::move(image));
      next += interval;
      std::unique_lock lock(mutex_);
      if (wake_.wait_until(lock, next, [this] { return stopping_; })) return;
    }
  }

  StreamSettings settings_;
  PictureHandler deliver_;
  std::mutex mutex_;
  std::condition_variable wake_;
  bool stopping_ = false;
  std::thread thread_;
};

}  // namespace

void paint_test_pattern(I420Picture& image, std::uint64_t index) {
  // Y', Cb, Cr of white, yellow, cyan, green, magenta, red, blue, black (BT.601, limited range).
  static constexpr std::array<std::array<std::uint8_t, 3>, 8> kBars = {{{235, 128, 128},
                                                                        {210, 16, 146},
                                                                        {170, 166, 16},
                                                                        {145, 54, 34},
                                                                        {106, 202, 222},
                                                                        {81, 90, 240},
                                                                        {41, 240, 110},
                                                                        {16, 128, 128}}};
  const std::uint32_t w = image.width();
  const std::uint32_t h = image.height();
  const std::uint32_t bar = std::max<std::uint32_t>(w / 8, 1);
  const auto shift = static_cast<std::uint32_t>(index * 4 % w);
  const std::uint32_t square = std::max<std::uint32_t>(h / 8, 2) & ~1u;
  const auto square_y = static_cast<std::uint32_t>(index * 2 % std::max<std::uint32_t>(h - square, 1)) & ~1u;
  const std::uint32_t square_x = (w - std::min(square, w)) / 2 & ~1u;
  auto colour = [&](std::uint32_t x, std::uint32_t y) -> std::array<std::uint8_t, 3> {
    if (y >= square_y && y < square_y + square && x >= square_x && x < square_x + square)
      return {235, 128, 128};
    return kBars[((x + shift) % w) / bar % 8];
  };
  for (std::uint32_t y = 0; y < h; ++y) {
    std::uint8_t* row = image.y() + std::size_t{y} * w;
    for (std::uint32_t x = 0; x < w; ++x) row[x] = colour(x, y)[0];
  }
  for (std::uint32_t y = 0; y < h / 2; ++y) {
    std::uint8_t* u = image.u() + std::size_t{y} * (w / 2);
    std::uint8_t* v = image.v() + std::size_t{y} * (w / 2);
    for (std::uint32_t x = 0; x < w / 2; ++x) {
      const auto c = colour(2 * x, 2 * y);
      u[x] = c[1];
      v[x] = c[2];
    }
  }
}

core::Result<std::unique_ptr<ScreenSource>> make_test_pattern_source(const CaptureConfig& config,
                                                                     std::uint32_t width,
                                                                     std::uint32_t height,
                                                                     EncoderFactory encoders) {
  const auto [w, h] = picture_size(width, height, 1, config.max_dimension);
  const StreamSettings settings{w, h, config.frame_rate, PictureKind::I420};
  return ScreenSource::over_stream(config, std::make_unique<PatternStream>(settings), w, h, std::move(encoders));
}

}  // namespace corvel::host
