// Glass-to-glass latency on one machine. A painter (bench_capture --animate
// --latency-pattern) shows the steady-clock time as the latency pattern on
// the X screen; corvel-host streams that screen; this program is the device:
// it receives each frame, notes when its stream's last byte arrived, decodes
// it with the viewer's decoder on a thread of its own (as the viewer does)
// and reads the time back from the picture's luma. All clocks are the
// machine's one steady clock (CLOCK_MONOTONIC), so the differences are
// latencies:
//   host part       received - painted  (X server, capture, conversion, encoding, QUIC over loopback)
//   decode          decoded - received  (waiting for the decoder thread, then libavcodec)
//   glass to glass  decoded - painted
//
//   bench_latency --connect IP:PORT --state FILE [--duration SECONDS] [--warmup SECONDS]
//
// The state file is corvel-device's, from `corvel-device pair`. Prints the
// percentiles of each figure over the frames after the warm-up, the frames
// whose pattern could not be read (and why), and one JSON line with the same.
// bench/latency.sh runs the whole set-up on a private Xvfb.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/use_future.hpp>

#include "device/cli.hpp"
#include "device/connection.hpp"
#include "device/state_file.hpp"
#include "viewer/decoder.hpp"
#include "viewer/latency_pattern.hpp"

namespace {

using namespace corvel;
using namespace std::chrono_literals;
using core::transport::after;
using Clock = std::chrono::steady_clock;
namespace lp = viewer::latency;

std::uint64_t micros(Clock::time_point t) {
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::microseconds>(t.time_since_epoch()).count());
}

struct Arrival {
  core::VideoFrame frame;
  Clock::time_point received;
};

// Frames from the network thread to the decoder thread, in order.
struct Queue {
  std::mutex mutex;
  std::condition_variable ready;
  std::deque<Arrival> frames;
  bool done = false;

  void push(Arrival a) {
    {
      std::lock_guard lock(mutex);
      frames.push_back(std::move(a));
    }
    ready.notify_one();
  }
  void finish() {
    {
      std::lock_guard lock(mutex);
      done = true;
    }
    ready.notify_one();
  }
  std::optional<Arrival> pop() {
    std::unique_lock lock(mutex);
    ready.wait(lock, [&] { return done || !frames.empty(); });
    if (frames.empty()) return std::nullopt;
    Arrival a = std::move(frames.front());
    frames.pop_front();
    return a;
  }
};

struct Figures {
  std::vector<double> host_ms, decode_ms, glass_ms;
  std::size_t frames = 0;  // received after the warm-up
  std::size_t pictures = 0;
  std::size_t unreadable = 0;
  std::size_t grey = 0, pair = 0, checksum = 0, too_small = 0;
  std::size_t repeated = 0;  // the same painted time as the frame before
  std::size_t negative = 0;  // a read time after the frame arrived: a misread that passed the checks
};

double percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  const auto rank = static_cast<std::size_t>(p * static_cast<double>(v.size()));
  return v[std::min(v.size() - 1, rank)];
}

struct Options {
  std::string connect;
  std::string state;
  int duration = 20;
  int warmup = 2;
};

std::optional<Options> parse(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    const bool has_value = i + 1 < argc;
    if (arg == "--connect" && has_value) {
      o.connect = argv[++i];
    } else if (arg == "--state" && has_value) {
      o.state = argv[++i];
    } else if (arg == "--duration" && has_value) {
      o.duration = std::atoi(argv[++i]);
    } else if (arg == "--warmup" && has_value) {
      o.warmup = std::atoi(argv[++i]);
    } else {
      return std::nullopt;
    }
  }
  if (o.connect.empty() || o.state.empty() || o.duration <= 0 || o.warmup < 0) return std::nullopt;
  return o;
}

// The session: dial, present the secret, wait for Welcome, then hand every
// frame to `queue` with its arrival time until `until`. An empty string on
// success, else what went wrong.
asio::awaitable<std::string> receive(asio::ip::udp::endpoint host, device::DeviceState state,
                                     std::shared_ptr<device::DeviceConnection>& conn, Queue& queue,
                                     Clock::time_point until) {
  auto dialled = co_await device::DeviceConnection::dial(host, state.host_fingerprint, after(5s));
  if (!dialled) co_return dialled.error().display();
  conn = std::make_shared<device::DeviceConnection>(std::move(*dialled));
  auto sent =
      co_await conn->send_hello(device::secret_hello(state.device_id, state.device_name, state.secret));
  if (!sent) co_return "sending hello: " + sent.error().text();
  auto reply = co_await conn->next_message(after(20s));
  if (!reply || !*reply || !(*reply)->get_if<core::HostMessage::Welcome>())
    co_return "no welcome from the host";
  while (Clock::now() < until) {
    auto stream = co_await conn->next_frame_stream(std::min(until, after(5s)));
    if (!stream) break;
    auto outcome = co_await device::read_frame(**stream, after(5s));
    const auto received = Clock::now();
    if (auto* frame = std::get_if<device::FrameReceived>(&outcome))
      queue.push(Arrival{std::move(frame->frame), received});
  }
  conn->close(0, "done");
  co_await conn->wait_closed(after(1s));
  co_return std::string();
}

// `receive`, then the end of the queue, however the session went.
asio::awaitable<std::string> session_then_finish(asio::ip::udp::endpoint host, device::DeviceState state,
                                                 std::shared_ptr<device::DeviceConnection>& conn,
                                                 Queue& queue, Clock::time_point until) {
  std::string outcome = co_await receive(host, std::move(state), conn, queue, until);
  queue.finish();
  co_return outcome;
}

void print_row(const char* name, const std::vector<double>& v) {
  std::printf("  %-15s %7.2f %7.2f %7.2f %7.2f\n", name, percentile(v, 0.5), percentile(v, 0.9),
              percentile(v, 0.99), v.empty() ? 0.0 : *std::max_element(v.begin(), v.end()));
}

std::string json_figure(const char* name, const std::vector<double>& v) {
  char buf[200];
  std::snprintf(buf, sizeof buf, "\"%s\":{\"p50\":%.2f,\"p90\":%.2f,\"p99\":%.2f,\"max\":%.2f}", name,
                percentile(v, 0.5), percentile(v, 0.9), percentile(v, 0.99),
                v.empty() ? 0.0 : *std::max_element(v.begin(), v.end()));
  return buf;
}

}  // namespace

int main(int argc, char** argv) {
  const auto options = parse(argc, argv);
  if (!options) {
    std::fprintf(
        stderr,
        "usage: bench_latency --connect IP:PORT --state FILE [--duration SECONDS] [--warmup SECONDS]\n");
    return 2;
  }
  auto host = device::parse_address(options->connect);
  if (!host) {
    std::fprintf(stderr, "%s\n", host.error().display().c_str());
    return 2;
  }
  auto state = device::load_state(options->state);
  if (!state) {
    std::fprintf(stderr, "%s\n", state.error().display().c_str());
    return 1;
  }

  asio::io_context io;
  Queue queue;
  std::shared_ptr<device::DeviceConnection> conn;
  const auto began = Clock::now();
  const auto measured_from = began + std::chrono::seconds(options->warmup);
  const auto until = measured_from + std::chrono::seconds(options->duration);
  auto session = asio::co_spawn(io, session_then_finish(*host, *state, conn, queue, until), asio::use_future);
  std::thread network([&] { io.run(); });

  // The decoder's side, on this thread while the network has its own.
  Figures fig;
  viewer::Decoder decoder;
  std::optional<std::uint64_t> last_painted;
  while (auto arrival = queue.pop()) {
    const viewer::DecodeOutcome outcome = decoder.decode(arrival->frame);
    const auto decoded = Clock::now();
    if (outcome.request_keyframe) {
      asio::co_spawn(
          io,
          [&conn]() -> asio::awaitable<void> {
            const core::ClientMessage ask = core::ClientMessage::RequestKeyframe{};
            if (conn) co_await conn->send(ask);
          },
          asio::detached);
    }
    const bool counted = arrival->received >= measured_from;
    if (counted) ++fig.frames;
    if (outcome.kind != viewer::DecodeOutcome::Kind::Picture) continue;
    const viewer::Picture picture = *decoder.picture();
    const lp::ReadOutcome read =
        lp::read(picture.planes[0], picture.strides[0], picture.width, picture.height);
    if (!counted) {
      last_painted = read.time_us;
      continue;
    }
    ++fig.pictures;
    if (!read.time_us) {
      ++fig.unreadable;
      if (read.fault == lp::Fault::Grey) ++fig.grey;
      if (read.fault == lp::Fault::Pair) ++fig.pair;
      if (read.fault == lp::Fault::Checksum) ++fig.checksum;
      if (read.fault == lp::Fault::TooSmall) ++fig.too_small;
      continue;
    }
    if (last_painted == read.time_us) ++fig.repeated;
    last_painted = read.time_us;
    const std::int64_t host_us = lp::elapsed_us(micros(arrival->received), *read.time_us);
    if (host_us < 0) {
      ++fig.negative;
      continue;
    }
    fig.host_ms.push_back(static_cast<double>(host_us) / 1000.0);
    fig.decode_ms.push_back(std::chrono::duration<double, std::milli>(decoded - arrival->received).count());
    fig.glass_ms.push_back(static_cast<double>(lp::elapsed_us(micros(decoded), *read.time_us)) / 1000.0);
  }
  network.join();
  const std::string failure = session.get();
  if (!failure.empty()) {
    std::fprintf(stderr, "%s\n", failure.c_str());
    return 1;
  }
  const double seconds = static_cast<double>(options->duration);
  std::printf(
      "%zu frames in %d s after %d s of warm-up (%.1f fps), %zu pictures, %zu unreadable "
      "(grey %zu, pair %zu, checksum %zu, too small %zu), %zu repeated, %zu ahead of arrival\n",
      fig.frames, options->duration, options->warmup, static_cast<double>(fig.frames) / seconds, fig.pictures,
      fig.unreadable, fig.grey, fig.pair, fig.checksum, fig.too_small, fig.repeated, fig.negative);
  std::printf("  %-15s %7s %7s %7s %7s   (ms)\n", "", "p50", "p90", "p99", "max");
  print_row("host part", fig.host_ms);
  print_row("decode", fig.decode_ms);
  print_row("glass to glass", fig.glass_ms);
  std::printf("{\"frames\":%zu,\"pictures\":%zu,\"read\":%zu,\"unreadable\":%zu,\"repeated\":%zu,%s,%s,%s}\n",
              fig.frames, fig.pictures, fig.host_ms.size(), fig.unreadable, fig.repeated,
              json_figure("host", fig.host_ms).c_str(), json_figure("decode", fig.decode_ms).c_str(),
              json_figure("glass", fig.glass_ms).c_str());
  std::fflush(stdout);
  return fig.host_ms.empty() ? 1 : 0;
}
