#include "viewer/stats.hpp"

#include <fmt/format.h>

namespace corvel::viewer {

void StreamStats::frame(std::size_t bytes, bool keyframe, std::optional<std::chrono::nanoseconds> rtt) {
  ++frames_;
  if (keyframe) ++keyframes_;
  bytes_ += bytes;
  window_bytes_ += bytes;
  if (rtt) rtt_ = rtt;
}

void StreamStats::picture(double decode_ms) {
  ++pictures_;
  ++window_pictures_;
  window_decode_ms_ += decode_ms;
  ++window_decoded_;
}

void StreamStats::glass(std::int64_t us) {
  if (us < 0 || us >= kMaxGlassUs) return;
  window_glass_ms_ += static_cast<double>(us) / 1000.0;
  ++window_glass_;
}

std::string StreamStats::report(Clock::time_point now) {
  const double seconds = std::chrono::duration<double>(now - window_start_).count();
  const double fps = static_cast<double>(window_pictures_) / seconds;
  const double mbits = static_cast<double>(window_bytes_) * 8 / seconds / 1e6;
  const double decode_ms =
      window_decoded_ > 0 ? window_decode_ms_ / static_cast<double>(window_decoded_) : 0.0;
  const std::string rtt =
      rtt_ ? fmt::format(", rtt {:.1f} ms", std::chrono::duration<double, std::milli>(*rtt_).count())
           : std::string();
  const std::string glass =
      window_glass_ > 0
          ? fmt::format(", glass to glass {:.1f} ms", window_glass_ms_ / static_cast<double>(window_glass_))
          : std::string();
  std::string text = fmt::format("{:.0f} fps, {:.1f} Mbit/s, decode {:.1f} ms, {} dropped, {} keyframes{}{}",
                                 fps, mbits, decode_ms, dropped_, keyframes_, rtt, glass);
  window_pictures_ = 0;
  window_bytes_ = 0;
  window_decode_ms_ = 0;
  window_decoded_ = 0;
  window_glass_ms_ = 0;
  window_glass_ = 0;
  window_start_ = now;
  return text;
}

std::vector<std::string> split_figures(const std::string& text) {
  std::vector<std::string> out;
  std::size_t start = 0;
  for (std::size_t comma; (comma = text.find(", ", start)) != std::string::npos; start = comma + 2)
    out.push_back(text.substr(start, comma - start));
  if (start < text.size()) out.push_back(text.substr(start));
  return out;
}

}  // namespace corvel::viewer
