// Capture and encoding cost.
//
//   bench_capture [benchmark flags]        x264 per-frame cost at 1080p: ultrafast as it comes (Constrained
//                                          Baseline) against ultrafast with CABAC and the 8x8 transform (High)
//   bench_capture --live SECONDS           our X11 capture + x264 pipeline on $DISPLAY for SECONDS: frames per
//                                          second, CPU seconds per frame, capture-to-callback latency p50/p99
//   bench_capture --animate                paints continuous full-screen motion on $DISPLAY until killed
//   bench_capture --animate --latency-pattern
//                                          the same, with the current steady-clock time as the latency
//                                          pattern (viewer/latency_pattern.hpp) at the top-left, in the
//                                          same image as the motion, so each capture holds one whole frame
//
// bench/capture.sh runs the live figures side by side with ffmpeg's x11grab on a private Xvfb.
#include <benchmark/benchmark.h>
#include <sys/resource.h>
#include <sys/shm.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "corvel/host/capture/screen_source.hpp"
#include "corvel/host/capture/test_pattern.hpp"
#include "corvel/host/platform/platform.hpp"
#include "viewer/latency_pattern.hpp"
// Xlib's macros come last.
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XShm.h>

namespace {

using namespace corvel;
using Clock = std::chrono::steady_clock;

// --- x264 per-frame cost --------------------------------------------------

void encode_pattern(benchmark::State& state, bool high_tools) {
  host::EncoderParams params{1920, 1080, 60, 16000000, 600};
  auto encoder =
      host::platform_encoders(high_tools ? host::H264Tools::High : host::H264Tools::Baseline).front().open(params);
  if (!encoder) {
    state.SkipWithError(encoder.error().display().c_str());
    return;
  }
  std::vector<std::unique_ptr<host::I420Picture>> pictures;
  for (int i = 0; i < 60; ++i) {
    pictures.push_back(std::make_unique<host::I420Picture>(1920, 1080));
    host::paint_test_pattern(*pictures.back(), static_cast<std::uint64_t>(i) * 3);
  }
  std::uint64_t n = 0;
  std::size_t bytes = 0;
  for (auto _ : state) {
    auto out = (*encoder)->encode(*pictures[n % pictures.size()], n * 16667, false);
    if (out && *out) bytes += (*out)->data.size();
    ++n;
  }
  state.counters["bits_per_s_at_60fps"] = benchmark::Counter(
      static_cast<double>(bytes) * 8 * 60 / static_cast<double>(std::max<std::uint64_t>(n, 1)));
}

void BM_X264UltrafastBaseline(benchmark::State& state) { encode_pattern(state, false); }
void BM_X264UltrafastHigh(benchmark::State& state) { encode_pattern(state, true); }
// CPU time is taken for the whole process so that work on the encoder's own threads is included;
// real time decides how many iterations run.
BENCHMARK(BM_X264UltrafastBaseline)->Unit(benchmark::kMillisecond)->MeasureProcessCPUTime()->UseRealTime();
BENCHMARK(BM_X264UltrafastHigh)->Unit(benchmark::kMillisecond)->MeasureProcessCPUTime()->UseRealTime();

// --- live pipeline ----------------------------------------------------------

double process_cpu_seconds() {
  // User plus system time of all threads since the process began, so callers must subtract two
  // readings.
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  auto seconds = [](const timeval& t) {
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6;
  };
  return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

// When an image was captured and, if it shows the latency pattern, when the
// screen it shows was painted.
struct Capture {
  Clock::time_point at;
  std::optional<std::uint64_t> painted_us;  // modulo 2^40
};

// Remembers each encoded image's capture, keyed by its timestamp, and the
// delays measured so far.
struct Latencies {
  std::mutex mutex;
  std::map<std::uint64_t, Capture> captured;
  std::vector<double> ms;                      // captured -> frame callback
  std::vector<double> painted_to_captured_ms;  // only for images with a readable pattern
  std::vector<double> painted_to_callback_ms;
};

std::uint64_t steady_us(Clock::time_point t) {
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::microseconds>(t.time_since_epoch()).count());
}

class TimedEncoder final : public host::Encoder {
 public:
  TimedEncoder(std::unique_ptr<host::Encoder> inner, std::shared_ptr<Latencies> l)
      : inner_(std::move(inner)), latencies_(std::move(l)) {}
  core::Result<std::optional<host::EncodedSample>> encode(const host::Picture& image, std::uint64_t ts,
                                                          bool force) override {
    Capture capture{image.captured_at, std::nullopt};
    if (image.kind() == host::PictureKind::I420 && !image.planes().empty()) {
      const host::Plane luma = image.planes()[0];
      capture.painted_us = viewer::latency::read(luma.data, luma.stride, static_cast<int>(image.width()),
                                                 static_cast<int>(image.height()))
                               .time_us;
    }
    {
      std::lock_guard lock(latencies_->mutex);
      latencies_->captured[ts] = capture;
    }
    return inner_->encode(image, ts, force);
  }

 private:
  std::unique_ptr<host::Encoder> inner_;
  std::shared_ptr<Latencies> latencies_;
};

// Counts the pictures the capture hands to the pipeline.
class CountingStream final : public host::PictureStream {
 public:
  CountingStream(std::unique_ptr<host::PictureStream> inner, std::atomic<std::size_t>& count)
      : inner_(std::move(inner)), count_(count) {}
  core::Result<void> start(host::PictureHandler deliver, host::StreamFailure failed) override {
    return inner_->start(
        [this, deliver = std::move(deliver)](std::unique_ptr<host::Picture> picture) {
          count_.fetch_add(1);
          deliver(std::move(picture));
        },
        std::move(failed));
  }
  void stop() override { inner_->stop(); }

 private:
  std::unique_ptr<host::PictureStream> inner_;
  std::atomic<std::size_t>& count_;
};

class CountingSession final : public host::MediaSession {
 public:
  explicit CountingSession(std::unique_ptr<host::MediaSession> inner) : inner_(std::move(inner)) {}
  std::uint32_t pixel_scale() const override { return inner_->pixel_scale(); }
  core::Result<std::vector<host::DisplayInfo>> shareable_displays() override {
    return inner_->shareable_displays();
  }
  std::uint32_t main_display_id() override { return inner_->main_display_id(); }
  core::Result<std::unique_ptr<host::PictureStream>> open_capture(const host::DisplayInfo& display,
                                                                  const host::StreamSettings& settings) override {
    auto stream = inner_->open_capture(display, settings);
    if (!stream) return core::fail(std::move(stream).error());
    return std::unique_ptr<host::PictureStream>(std::make_unique<CountingStream>(std::move(*stream), images));
  }
  core::Result<std::unique_ptr<host::FittedDisplay>> start_fitted_display(std::uint32_t width,
                                                                          std::uint32_t height) override {
    return inner_->start_fitted_display(width, height);
  }
  std::shared_ptr<host::EventPoster> poster() override { return inner_->poster(); }
  std::atomic<std::size_t> images{0};

 private:
  std::unique_ptr<host::MediaSession> inner_;
};

double percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<std::size_t>(p * static_cast<double>(v.size())))];
}

int run_live(int seconds) {
  auto latencies = std::make_shared<Latencies>();
  auto encoders = [latencies](const host::EncoderParams& p) -> core::Result<std::unique_ptr<host::Encoder>> {
    auto inner = host::platform_encoders().front().open(p);
    if (!inner) return core::fail(std::move(inner).error());
    return std::unique_ptr<host::Encoder>(std::make_unique<TimedEncoder>(std::move(*inner), latencies));
  };
  auto media = host::make_media_platform("x11");
  if (!media) {
    std::fprintf(stderr, "%s\n", media.error().display().c_str());
    return 1;
  }
  auto session = media->platform->open_session();
  if (!session) {
    std::fprintf(stderr, "%s\n", session.error().display().c_str());
    return 1;
  }
  auto backend = std::make_shared<CountingSession>(std::move(*session));
  auto source = host::ScreenSource::with_display({}, std::nullopt, *backend,
                                                 host::EncoderEntry{"x264", host::PictureKind::I420, encoders});
  if (!source) {
    std::fprintf(stderr, "%s\n", source.error().display().c_str());
    return 1;
  }
  std::size_t frames = 0;
  std::size_t bytes = 0;
  auto sink = host::make_frame_sink([&](core::VideoFrame f) {
    const auto now = Clock::now();
    std::lock_guard lock(latencies->mutex);
    ++frames;
    bytes += f.data.size();
    if (auto it = latencies->captured.find(f.header.timestamp_us); it != latencies->captured.end()) {
      const Capture& c = it->second;
      latencies->ms.push_back(std::chrono::duration<double, std::milli>(now - c.at).count());
      if (c.painted_us) {
        auto ms = [&](Clock::time_point t) {
          return static_cast<double>(viewer::latency::elapsed_us(steady_us(t), *c.painted_us)) / 1000;
        };
        latencies->painted_to_captured_ms.push_back(ms(c.at));
        latencies->painted_to_callback_ms.push_back(ms(now));
      }
      latencies->captured.erase(latencies->captured.begin(), std::next(it));
    }
  });
  if (auto started = (*source)->start(sink); !started) {
    std::fprintf(stderr, "%s\n", started.error().display().c_str());
    return 1;
  }
  // Start-up (encoder creation, the first keyframe, first-touch page faults)
  // is left out: the figures cover the steady state after one second.
  std::this_thread::sleep_for(std::chrono::seconds(1));
  auto snapshot = [&] {
    std::lock_guard lock(latencies->mutex);
    latencies->ms.clear();
    latencies->painted_to_captured_ms.clear();
    latencies->painted_to_callback_ms.clear();
    return std::make_tuple(process_cpu_seconds(), Clock::now(), frames, bytes, backend->images.load());
  };
  const auto [cpu_before, began, frames_before, bytes_before, images_before] = snapshot();
  std::this_thread::sleep_for(std::chrono::seconds(seconds));
  const double cpu = process_cpu_seconds() - cpu_before;
  const double wall = std::chrono::duration<double>(Clock::now() - began).count();
  std::vector<double> ms;
  std::vector<double> to_captured;
  std::vector<double> to_callback;
  std::size_t window_frames = 0;
  std::size_t window_bytes = 0;
  {
    std::lock_guard lock(latencies->mutex);
    ms = latencies->ms;
    to_captured = latencies->painted_to_captured_ms;
    to_callback = latencies->painted_to_callback_ms;
    window_frames = frames - frames_before;
    window_bytes = bytes - bytes_before;
  }
  const std::size_t window_images = backend->images.load() - images_before;
  (*source)->stop();
  std::printf(
      "captured=%zu frames=%zu fps=%.1f cpu_s=%.2f cores=%.3f cpu_ms_per_frame=%.2f mbit_s=%.1f p50_ms=%.2f "
      "p99_ms=%.2f\n",
      window_images, window_frames, static_cast<double>(window_frames) / wall, cpu, cpu / wall,
      window_frames ? cpu * 1000 / static_cast<double>(window_frames) : 0.0,
      static_cast<double>(window_bytes) * 8 / wall / 1e6, percentile(ms, 0.5), percentile(ms, 0.99));
  // With the animator painting the latency pattern: the time from the paint
  // request to the capture (the X server, the capture's wake-up and its wait
  // for the next frame interval), and to the frame callback (that plus
  // conversion and encoding).
  if (!to_captured.empty()) {
    std::printf(
        "timed=%zu painted_to_captured_p50_ms=%.2f p90_ms=%.2f p99_ms=%.2f painted_to_callback_p50_ms=%.2f "
        "p90_ms=%.2f p99_ms=%.2f\n",
        to_captured.size(), percentile(to_captured, 0.5), percentile(to_captured, 0.9),
        percentile(to_captured, 0.99), percentile(to_callback, 0.5), percentile(to_callback, 0.9),
        percentile(to_callback, 0.99));
  }
  return 0;
}

// --- animator ---------------------------------------------------------------

// Scrolls a wide picture across the whole screen at 60 frames per second
// through a shared-memory image, so every frame damages the full screen.
// With `latency_pattern`, each frame also shows the steady-clock time read
// just before its paint request, as the latency pattern at the screen's
// top-left: it is drawn into the shared image at the visible offset (and the
// picture under it put back after the server has read it), so the motion and
// the time reach the screen in one request and no capture can see one
// without the other.
int run_animator(bool latency_pattern) {
  namespace lp = viewer::latency;
  Display* d = XOpenDisplay(nullptr);
  if (d == nullptr) return 1;
  const int screen = XDefaultScreen(d);
  const int w = XDisplayWidth(d, screen);
  const int h = XDisplayHeight(d, screen);
  if (latency_pattern && (w < lp::kWidth || h < lp::kHeight)) {
    std::fprintf(stderr, "the screen is smaller than the latency pattern (%dx%d)\n", lp::kWidth, lp::kHeight);
    return 1;
  }
  XShmSegmentInfo info{};
  XImage* image =
      XShmCreateImage(d, XDefaultVisual(d, screen), static_cast<unsigned>(XDefaultDepth(d, screen)), ZPixmap,
                      nullptr, &info, static_cast<unsigned>(2 * w), static_cast<unsigned>(h));
  info.shmid =
      shmget(IPC_PRIVATE, static_cast<std::size_t>(image->bytes_per_line) * static_cast<std::size_t>(h),
             IPC_CREAT | 0600);
  info.shmaddr = image->data = static_cast<char*>(shmat(info.shmid, nullptr, 0));
  XShmAttach(d, &info);
  XSync(d, False);
  shmctl(info.shmid, IPC_RMID, nullptr);
  auto pixel_row = [&](int y) {
    return reinterpret_cast<std::uint32_t*>(image->data + y * image->bytes_per_line);
  };
  for (int y = 0; y < h; ++y) {
    auto* row = pixel_row(y);
    for (int x = 0; x < 2 * w; ++x) {
      const auto v = static_cast<std::uint32_t>((x % w) * 255 / w);
      const auto band = static_cast<std::uint32_t>(((x / 64) + (y / 64)) % 2 ? 200 : 40);
      row[x] = (v << 16) | (band << 8) | static_cast<std::uint32_t>((y * 255) / h);
    }
  }
  // The picture under the pattern, kept while the pattern covers it.
  std::vector<std::uint32_t> under(static_cast<std::size_t>(lp::kWidth) * lp::kHeight);
  const GC gc = XDefaultGC(d, screen);
  auto next = Clock::now();
  for (std::uint64_t t = 0;; ++t) {
    const int offset = static_cast<int>((t * 8) % static_cast<std::uint64_t>(w));
    if (latency_pattern) {
      const auto painted =
          std::chrono::duration_cast<std::chrono::microseconds>(Clock::now().time_since_epoch());
      const lp::Blocks blocks = lp::encode(static_cast<std::uint64_t>(painted.count()));
      for (int y = 0; y < lp::kHeight; ++y) {
        std::uint32_t* row = pixel_row(y) + offset;
        std::copy(row, row + lp::kWidth, under.begin() + static_cast<std::ptrdiff_t>(y) * lp::kWidth);
        for (int b = 0; b < lp::kColumns; ++b) {
          const bool white = blocks[static_cast<std::size_t>((y / lp::kBlock) * lp::kColumns + b)];
          std::fill(row + b * lp::kBlock, row + (b + 1) * lp::kBlock, white ? 0xffffffu : 0u);
        }
      }
    }
    XShmPutImage(d, XDefaultRootWindow(d), gc, image, offset, 0, 0, 0, static_cast<unsigned>(w),
                 static_cast<unsigned>(h), False);
    XSync(d, False);
    if (latency_pattern) {
      for (int y = 0; y < lp::kHeight; ++y) {
        const auto from = under.begin() + static_cast<std::ptrdiff_t>(y) * lp::kWidth;
        std::copy(from, from + lp::kWidth, pixel_row(y) + offset);
      }
    }
    next += std::chrono::microseconds(16667);
    std::this_thread::sleep_until(next);
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc >= 3 && std::strcmp(argv[1], "--live") == 0) return run_live(std::atoi(argv[2]));
  if (argc >= 2 && std::strcmp(argv[1], "--animate") == 0)
    return run_animator(argc >= 3 && std::strcmp(argv[2], "--latency-pattern") == 0);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
