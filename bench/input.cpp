// Input injection on a private Xvfb: how long an injected event takes to reach
// an X client, and how many pointer moves per second the injector sustains
// with what CPU per move.
//
//   bench_input --benchmark_repetitions=3 --benchmark_report_aggregates_only=true
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdlib>
#include <chrono>
#include <memory>
#include <vector>

#include "corvel/host/input/injector.hpp"
#include "corvel/host/platform/platform.hpp"
#include "../tests/support/xvfb.hpp"
// Xlib's macros come last.
#include "../tests/platform/linux/x_recorder.hpp"

namespace {

using corvel::core::InputEvent;
using corvel::host::PostingInputInjector;
using corvel::host::testing::XRecorder;
using corvel::host::testing::Xvfb;
using Clock = std::chrono::steady_clock;

struct Setup {
  std::unique_ptr<Xvfb> server;  // declared first: ended last
  std::shared_ptr<corvel::host::MediaSession> session;
  std::shared_ptr<corvel::host::EventPoster> poster;
  std::unique_ptr<PostingInputInjector> injector;
};

// One server and one injector for the whole run, ended at exit.
Setup* setup() {
  static Setup s = [] {
    Setup made;
    made.server = Xvfb::start();
    if (!made.server) return made;
    // The platform poster opens the display named by DISPLAY.
    ::setenv("DISPLAY", made.server->name().c_str(), 1);
    auto media = corvel::host::make_media_platform("x11");
    if (!media) return made;
    auto session = media->platform->open_session();
    if (!session || !(*session)->poster()) return made;
    made.session = std::move(*session);
    made.poster = made.session->poster();
    auto injector = PostingInputInjector::create(made.poster);
    if (injector) made.injector = std::move(injector).value();
    return made;
  }();
  return &s;
}

void report_percentiles(benchmark::State& state, std::vector<double>& micros) {
  if (micros.empty()) return;
  std::sort(micros.begin(), micros.end());
  const auto at = [&](double q) {
    return micros[static_cast<std::size_t>(q * static_cast<double>(micros.size() - 1))];
  };
  state.counters["p50_us"] = at(0.50);
  state.counters["p99_us"] = at(0.99);
}

// From `inject` to the event being read by a client that selects it.
void BM_InjectToClient(benchmark::State& state, int type) {
  auto* s = setup();
  if (!s->injector) {
    state.SkipWithError("Xvfb is not available");
    return;
  }
  auto recorder = XRecorder::open(s->server->name());
  recorder->clear(std::chrono::milliseconds(100));
  std::vector<double> micros;
  bool forth = true;
  for (auto _ : state) {
    InputEvent first = InputEvent::PointerMove{forth ? 1.0F : -1.0F, 0};
    InputEvent second = InputEvent::PointerMove{0, 0};
    if (type == KeyPress) {
      first = InputEvent::Key{0x04, true};
      second = InputEvent::Key{0x04, false};
    }
    forth = !forth;
    const auto start = Clock::now();
    s->injector->inject(first);
    const auto& records = recorder->collect_count(type, 1, std::chrono::seconds(2));
    if (records.empty()) {
      state.SkipWithError("the event did not arrive");
      break;
    }
    micros.push_back(std::chrono::duration<double, std::micro>(records.back().received - start).count());
    state.PauseTiming();
    if (type == KeyPress) s->injector->inject(second);
    recorder->clear(std::chrono::milliseconds(type == KeyPress ? 2 : 0));
    state.ResumeTiming();
  }
  report_percentiles(state, micros);
}
BENCHMARK_CAPTURE(BM_InjectToClient, pointer_move, MotionNotify)->Iterations(2000)->UseRealTime();
BENCHMARK_CAPTURE(BM_InjectToClient, key_press, KeyPress)->Iterations(1000)->UseRealTime();

// Moves injected back to back, each one a display-bounds read (kept by the
// poster between RandR notifies: no round trip) and a post; the server has
// handled them all when the batch ends. The CPU
// time is the injecting thread's.
void BM_SustainedPointerMoves(benchmark::State& state) {
  auto* s = setup();
  if (!s->injector) {
    state.SkipWithError("Xvfb is not available");
    return;
  }
  bool forth = true;
  for (auto _ : state) {
    s->injector->inject(InputEvent::PointerMove{forth ? 3.0F : -3.0F, forth ? 2.0F : -2.0F});
    forth = !forth;
  }
  benchmark::DoNotOptimize(s->poster->pointer_location());  // waits for the server to catch up
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_SustainedPointerMoves)->MinTime(2.0)->UseRealTime();

// The portable mapping alone, over a poster that does nothing.
class NullPoster final : public corvel::host::EventPoster {
 public:
  std::unique_ptr<corvel::host::EventSource> create_source() override {
    return std::make_unique<corvel::host::EventSource>();
  }
  void post_key(corvel::host::EventSource&, const corvel::host::KeyEvent&) override {}
  void post_move(corvel::host::EventSource&, const corvel::host::MoveEvent& e) override {
    benchmark::DoNotOptimize(e);
  }
  void post_button(corvel::host::EventSource&, const corvel::host::ButtonEvent&) override {}
  void post_scroll(corvel::host::EventSource&, const corvel::host::ScrollEvent&) override {}
  std::optional<corvel::host::Point> pointer_location() override { return corvel::host::Point{500, 500}; }
  corvel::host::Rect main_display_bounds() override { return {{0, 0}, 1920, 1080}; }
};

void BM_MappingOnly(benchmark::State& state) {
  auto injector = PostingInputInjector::create(std::make_shared<NullPoster>());
  bool forth = true;
  for (auto _ : state) {
    (*injector)->inject(InputEvent::PointerMove{forth ? 3.0F : -3.0F, 1.0F});
    forth = !forth;
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_MappingOnly);

}  // namespace

BENCHMARK_MAIN();
