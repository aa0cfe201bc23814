// corvel-viewer's cost per frame at 1080p60: decoding one access unit into its
// picture (the decode latency, since the decoder gives each picture out at
// once), and showing it: the planes uploaded into SDL's streaming YUV texture,
// scaled into the window and presented with the software renderer (SDL's
// "offscreen" video driver, no display needed). The frames come from the
// host's own encoder at its default settings (16 Mbit/s, keyframe every 600
// frames) painting the moving test pattern. The resident memory of the
// process after decoding is reported as a counter.
#include <SDL.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "corvel/core/wire/h264.hpp"
#include "corvel/host/capture/capture.hpp"
#include "corvel/host/capture/h264.hpp"
#include "corvel/host/capture/test_pattern.hpp"
#include "corvel/host/platform/platform.hpp"
#include "viewer/decoder.hpp"

namespace {

using namespace corvel;

constexpr std::uint32_t kWidth = 1920;
constexpr std::uint32_t kHeight = 1080;
constexpr std::size_t kFrames = 120;  // two seconds at 60 fps

// The host's frames for two seconds of the pattern at 1080p60, made once;
// `busy`: with fresh noise over the whole picture every frame, so that every
// frame uses the full bit rate, as a busy screen does.
std::vector<core::VideoFrame> make_frames(bool busy) {
  {
    std::vector<core::VideoFrame> out;
    const host::CaptureConfig config;
    host::EncoderParams params{kWidth, kHeight, 60, config.bit_rate, 600};
    auto encoder = host::platform_encoders().front().open(params);
    if (!encoder) return out;
    host::I420Picture image(kWidth, kHeight);
    std::uint32_t seed = 12345;
    for (std::size_t i = 0; i < kFrames; ++i) {
      host::paint_test_pattern(image, i);
      if (busy) {
        for (std::size_t p = 0; p < std::size_t{kWidth} * kHeight; ++p) {
          seed = seed * 1664525U + 1013904223U;
          image.y()[p] = static_cast<std::uint8_t>(image.y()[p] / 2 + (seed >> 25));
        }
      }
      auto sample = (*encoder)->encode(image, i * 16'667, i == 0);
      if (!sample || !*sample) break;
      core::VideoFrame f;
      f.header.sequence = i;
      f.header.keyframe = core::h264::contains_idr((*sample)->data);
      f.header.width = kWidth;
      f.header.height = kHeight;
      if (f.header.keyframe) {
        f.header.sps = (*sample)->sps;
        f.header.pps = (*sample)->pps;
      }
      f.data = std::move((*sample)->data);
      out.push_back(std::move(f));
    }
    return out;
  }
}

const std::vector<core::VideoFrame>& frames(bool busy) {
  static const std::vector<core::VideoFrame> pattern = make_frames(false);
  static const std::vector<core::VideoFrame> noisy = make_frames(true);
  return busy ? noisy : pattern;
}

double resident_mib() {
  std::ifstream statm("/proc/self/statm");
  long pages = 0;
  long resident = 0;
  statm >> pages >> resident;
  return static_cast<double>(resident) * static_cast<double>(::sysconf(_SC_PAGESIZE)) / (1024.0 * 1024.0);
}

// Decoding, frame after frame, wrapping round to the keyframe; argument 1:
// the busy picture.
void BM_Decode1080p60(benchmark::State& state) {
  const auto& all = frames(state.range(0) != 0);
  if (all.size() != kFrames) return state.SkipWithError("the encoder gave no frames");
  viewer::Decoder decoder;
  std::size_t i = 0;
  std::uint64_t bytes = 0;
  std::uint64_t sequence = 0;
  for (auto _ : state) {
    core::VideoFrame frame = all[i];
    frame.header.sequence = sequence++;  // no gap when wrapping round
    if (i == 0) frame.header.keyframe = true;
    const auto outcome = decoder.decode(frame);
    if (outcome.kind != viewer::DecodeOutcome::Kind::Picture) {
      return state.SkipWithError(("no picture: " + outcome.reason).c_str());
    }
    bytes += frame.data.size();
    i = (i + 1) % all.size();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(bytes));
  state.counters["frame_kib"] = static_cast<double>(bytes) / 1024.0 / static_cast<double>(sequence);
  state.counters["rss_mib"] = resident_mib();
}
BENCHMARK(BM_Decode1080p60)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();

// Showing a decoded picture: the YUV upload, the scaled copy into a window
// of 1600x900 (letterboxing scales as a resized window does) and presenting.
void BM_Show1080p(benchmark::State& state) {
  const auto& all = frames(false);
  if (all.empty()) return state.SkipWithError("the encoder gave no frames");
  SDL_SetHint(SDL_HINT_VIDEODRIVER, "offscreen");
  if (SDL_Init(SDL_INIT_VIDEO) != 0) return state.SkipWithError(SDL_GetError());
  SDL_Window* window = SDL_CreateWindow("bench", 0, 0, 1600, 900, 0);
  SDL_Renderer* renderer = window ? SDL_CreateRenderer(window, -1, SDL_RENDERER_SOFTWARE) : nullptr;
  SDL_Texture* texture = renderer ? SDL_CreateTexture(renderer, SDL_PIXELFORMAT_IYUV,
                                                      SDL_TEXTUREACCESS_STREAMING, kWidth, kHeight)
                                  : nullptr;
  viewer::Decoder decoder;
  (void)decoder.decode(all[0]);
  const auto picture = decoder.picture();
  if (texture == nullptr || !picture) {
    state.SkipWithError("no window, renderer or picture");
  } else {
    const SDL_Rect dst{0, 0, 1600, 900};
    for (auto _ : state) {
      SDL_UpdateYUVTexture(texture, nullptr, picture->planes[0], picture->strides[0], picture->planes[1],
                           picture->strides[1], picture->planes[2], picture->strides[2]);
      SDL_RenderCopy(renderer, texture, nullptr, &dst);
      SDL_RenderPresent(renderer);
    }
  }
  if (texture) SDL_DestroyTexture(texture);
  if (renderer) SDL_DestroyRenderer(renderer);
  if (window) SDL_DestroyWindow(window);
  SDL_Quit();
}
BENCHMARK(BM_Show1080p)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
