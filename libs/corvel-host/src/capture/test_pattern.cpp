#include "corvel/core/system/thread.hpp"
#include "corvel/host/capture/test_pattern.hpp"
#include "corvel/host/platform/platform.hpp"

#include <algorithm>
#include <array>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

namespace corvel::host {

namespace {

class PatternStream final : public CaptureStream {
 public:
  PatternStream(const StreamSettings& settings, ImageHandler deliver)
      : settings_(settings), deliver_(std::move(deliver)) {}
  ~PatternStream() override { halt(); }

  void start_capture(Completion done) override {
    auto thread = core::spawn_named_thread("corvel-pattern", [this] { run(); });
    if (!thread) {
      done(thread.error().display());
      return;
    }
    thread_ = std::move(*thread);
    done(std::nullopt);
  }

  void stop_capture(Completion done) override {
    halt();
    done(std::nullopt);
  }

 private:
  void halt() {
    {
      std::lock_guard lock(mutex_);
      stopping_ = true;
    }
    wake_.notify_all();
    if (thread_.joinable()) thread_.join();
  }

  void run() {
    const auto interval =
        std::chrono::microseconds(1000000 / std::max<std::uint32_t>(settings_.frame_rate, 1));
    auto next = std::chrono::steady_clock::now();
    for (std::uint64_t index = 0;; ++index) {
      auto image = std::make_unique<I420Image>(settings_.width, settings_.height);
      paint_test_pattern(*image, index);
      deliver_(std::move(image));
      next += interval;
      std::unique_lock lock(mutex_);
      if (wake_.wait_until(lock, next, [this] { return stopping_; })) return;
    }
  }

  StreamSettings settings_;
  ImageHandler deliver_;
  std::mutex mutex_;
  std::condition_variable wake_;
  bool stopping_ = false;
  std::thread thread_;
};

}  // namespace

core::Result<std::vector<DisplayInfo>> TestPatternBackend::shareable_displays() {
  return std::vector<DisplayInfo>{{kDisplayId, width_, height_}};
}

core::Result<std::unique_ptr<CaptureStream>> TestPatternBackend::open_stream(const DisplayInfo&,
                                                                             const StreamSettings& settings,
                                                                             ImageHandler deliver) {
  return std::unique_ptr<CaptureStream>(std::make_unique<PatternStream>(settings, std::move(deliver)));
}

void paint_test_pattern(I420Image& image, std::uint64_t index) {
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
  return ScreenSource::with_display(config, std::nullopt, std::make_shared<TestPatternBackend>(width, height),
                                    std::move(encoders));
}

}  // namespace corvel::host
