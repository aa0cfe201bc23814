// What the capture tests that encode for real share: a sink that collects
// the frames a source delivers, and the PSNR of a decoded picture against the
// 0xRRGGBB pixels that were drawn.
#pragma once

#include <algorithm>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <thread>
#include <vector>

#include "capture/decoder.hpp"
#include "corvel/host/capture/source.hpp"

namespace corvel::host::testing {

// PSNR in dB of `decoded` against `drawn`; 0 when the sizes differ.
inline double rgb_psnr(const Decoder& decoded, const std::vector<std::uint32_t>& drawn) {
  if (decoded.rgb.size() != drawn.size() * 3) return 0;
  double squared = 0;
  for (std::size_t i = 0; i < drawn.size(); ++i) {
    for (int c = 0; c < 3; ++c) {
      const double want = (drawn[i] >> (16 - 8 * c)) & 0xff;
      const double got = std::clamp(decoded.rgb[i * 3 + static_cast<std::size_t>(c)], 0.0, 255.0);
      squared += (want - got) * (want - got);
    }
  }
  const double mse = squared / static_cast<double>(drawn.size() * 3);
  return 10 * std::log10(255.0 * 255.0 / std::max(mse, 1e-9));
}

// Collects delivered frames.
class Frames {
 public:
  FrameSink sink() {
    return make_frame_sink([this](core::VideoFrame f) {
      {
        std::lock_guard lock(mutex_);
        frames_.push_back(std::move(f));
      }
      changed_.notify_all();
    });
  }
  std::vector<core::VideoFrame> wait(std::size_t n,
                                     std::chrono::milliseconds limit = std::chrono::milliseconds(5000)) {
    std::unique_lock lock(mutex_);
    changed_.wait_for(lock, limit, [&] { return frames_.size() >= n; });
    return frames_;
  }
  std::size_t count_after(std::chrono::milliseconds quiet) {
    std::this_thread::sleep_for(quiet);
    std::lock_guard lock(mutex_);
    return frames_.size();
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<core::VideoFrame> frames_;
};

}  // namespace corvel::host::testing
