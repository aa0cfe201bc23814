// The viewer's stream statistics: what arrived, decoded and was shown, in
// totals and per reporting window (about a second), and the overlay's text
// ("60 fps, 8.1 Mbit/s, decode 2.0 ms, 0 dropped, 3 keyframes, …"). Plain
// C++: the window draws the text and takes the time.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace corvel::viewer {

class StreamStats {
 public:
  using Clock = std::chrono::steady_clock;

  // A report is due this long after the window started.
  static constexpr auto kWindow = std::chrono::seconds(1);
  // A glass-to-glass figure is taken only below this: a pattern painted on
  // another machine's clock gives nonsense.
  static constexpr std::int64_t kMaxGlassUs = 10'000'000;

  explicit StreamStats(Clock::time_point start) : window_start_(start) {}

  // A frame of `bytes` arrived (before decoding); `rtt`, the connection's
  // latest round-trip estimate, when it had one.
  void frame(std::size_t bytes, bool keyframe, std::optional<std::chrono::nanoseconds> rtt);
  // A frame decoded to a picture in `decode_ms`.
  void picture(double decode_ms);
  // Frames that never reached the decoder.
  void lost(std::uint64_t count) { dropped_ += count; }
  // A picture showing the latency pattern was presented `us` after it was
  // painted; implausible figures are left out.
  void glass(std::int64_t us);

  bool due(Clock::time_point now) const { return now - window_start_ >= kWindow; }
  // The overlay's text for the window that ends at `now`; a new window starts.
  std::string report(Clock::time_point now);

  std::uint64_t frames() const noexcept { return frames_; }
  std::uint64_t pictures() const noexcept { return pictures_; }
  std::uint64_t keyframes() const noexcept { return keyframes_; }
  std::uint64_t dropped() const noexcept { return dropped_; }

 private:
  std::uint64_t frames_ = 0;
  std::uint64_t pictures_ = 0;
  std::uint64_t keyframes_ = 0;
  std::uint64_t dropped_ = 0;
  std::uint64_t bytes_ = 0;
  std::optional<std::chrono::nanoseconds> rtt_;  // the latest round-trip estimate
  // Since the last report.
  std::uint64_t window_pictures_ = 0;
  std::uint64_t window_bytes_ = 0;
  double window_decode_ms_ = 0;
  std::uint64_t window_decoded_ = 0;
  double window_glass_ms_ = 0;  // pictures that showed the latency pattern: painted -> presented
  std::uint64_t window_glass_ = 0;
  Clock::time_point window_start_;
};

// The parts of a statistics text ("60 fps, 8.1 Mbit/s, …"), one per line of the overlay.
std::vector<std::string> split_figures(const std::string& text);

}  // namespace corvel::viewer
