// The host service on loopback, measured from outside: the host runs in a
// child process of its own (forked before any thread exists), so its CPU time
// and resident memory are its alone.
//
//   1. connect → Welcome for a paired device: N sequential connections, p50/p99;
//   2. the frame path: one session fed 100 KB frames at 60 per second by a
//      source thread that only hands over ready-made frames, the host's CPU
//      per delivered frame and as a share of one core;
//   3. resident memory: idle, with one streaming session, and with 100
//      connections that completed their handshake and then stay silent.
//
//   build/bench/bench/bench_host_session [connections] [stream seconds]
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/use_future.hpp>

#include "corvel/core/pairing/pairing.hpp"
#include "corvel/core/transport/endpoint.hpp"
#include "corvel/host/service/host.hpp"
#include "device/connection.hpp"
#include "support/forked_host.hpp"
#include "support/paced_source.hpp"

namespace {

using namespace corvel;
using namespace std::chrono_literals;
using core::transport::after;
using core::transport::Clock;

constexpr std::size_t kFrameBytes = 100 * 1000;
constexpr int kFps = 60;
// The child: a host on 127.0.0.1 with one paired device. A hello with a
// viewport gets a streaming source, one without a silent one.
[[noreturn]] void run_host(int report_fd, const std::filesystem::path& dir) {
  {
    auto store = host::Store::open(dir);
    if (!store || !store->add_device("bench-device", "Bench", bench::kDeviceSecret)) std::_Exit(3);
  }
  asio::io_context io;
  host::HostConfig config;
  config.data_dir = dir;
  config.host_name = "Bench";
  config.bind_addr = asio::ip::udp::endpoint(asio::ip::make_address("127.0.0.1"), 0);
  // The silent connections below all come from one address: the caps are
  // lifted so that what one such connection costs is measured (a host as
  // shipped lets 8 from one address and 32 in all wait at once).
  config.limits.unadmitted = 128;
  config.limits.unadmitted_per_address = 128;
  config.source_factory =
      [](std::optional<core::Viewport> viewport) -> core::Result<std::unique_ptr<host::VideoSource>> {
    return std::unique_ptr<host::VideoSource>(std::make_unique<bench::PacedSource>(
        bench::Pace{.keyframe = bench::ready_keyframe(kFrameBytes),
                    .interval = std::chrono::microseconds(1'000'000 / kFps),
                    .keyframe_every = 600,
                    .silent = !viewport.has_value()}));
  };
  auto started = host::Host::start(io.get_executor(), config);
  if (!started) std::_Exit(4);
  bench::report(report_fd, std::to_string(started->local_addr().port()) + " " +
                               started->create_offer({}).fingerprint + "\n");
  ::close(report_fd);
  auto work = asio::make_work_guard(io);
  io.run();
  std::_Exit(0);
}

struct ProcStats {
  double cpu_seconds = 0;  // user + system
  double system_seconds = 0;
  double rss_mib = 0;
};

ProcStats stats_of(pid_t pid) {
  ProcStats s;
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string content((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  // The second field is the program name in parentheses, which may itself hold spaces or
  // parentheses. Parsing therefore starts after the last ')' and the space behind it, at field 3.
  std::istringstream fields(content.substr(content.rfind(')') + 2));
  std::string field;
  unsigned long utime = 0, stime = 0;
  // The index is the field number in the stat line: 14 is user time and 15 system time, both in
  // clock ticks. With 100 ticks per second, 250 ticks become 2.5 s, and differences below 10 ms
  // are not visible.
  for (int i = 3; i <= 15 && fields >> field; ++i) {
    if (i == 14) utime = std::stoul(field);
    if (i == 15) stime = std::stoul(field);
  }
  s.cpu_seconds = static_cast<double>(utime + stime) / static_cast<double>(::sysconf(_SC_CLK_TCK));
  s.system_seconds = static_cast<double>(stime) / static_cast<double>(::sysconf(_SC_CLK_TCK));
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);) {
    // The value is in kB and stod stops at the unit, so "VmRSS: 20480 kB" gives 20.0 MiB.
    if (line.rfind("VmRSS:", 0) == 0) s.rss_mib = std::stod(line.substr(6)) / 1024.0;
  }
  return s;
}

double percentile(std::vector<double> v, double p) {
  std::sort(v.begin(), v.end());
  // Takes the sorted value at index p * n, capped at the last one: with 200 values, p50 is index
  // 100 and p99 index 198. The vector must not be empty; the caller checks that.
  return v[std::min(v.size() - 1, static_cast<std::size_t>(p * static_cast<double>(v.size())))];
}

using device::DeviceConnection;

// Connects and waits for Welcome; the time it took in `ms`.
asio::awaitable<std::optional<DeviceConnection>> welcome(asio::ip::udp::endpoint host,
                                                         std::string fingerprint,
                                                         std::optional<core::Viewport> viewport, double& ms) {
  const auto begin = Clock::now();
  auto conn = co_await DeviceConnection::dial(host, fingerprint, after(5s));
  if (!conn) co_return std::nullopt;
  core::ClientHello hello = device::secret_hello("bench-device", "Bench", bench::kDeviceSecret, viewport);
  auto sent = co_await conn->send_hello(std::move(hello));
  if (!sent) co_return std::nullopt;
  auto reply = co_await conn->next_message(after(5s));
  if (!reply || !*reply || !(*reply)->get_if<core::HostMessage::Welcome>()) co_return std::nullopt;
  ms = std::chrono::duration<double, std::milli>(Clock::now() - begin).count();
  co_return std::move(*conn);
}

// Reads frame streams until `until`; the count of complete frames.
asio::awaitable<std::size_t> read_frames(DeviceConnection& conn, Clock::time_point until) {
  std::size_t frames = 0;
  while (Clock::now() < until) {
    // The wait shares the overall deadline, so a host that sends nothing cannot hold the loop past
    // `until`.
    auto stream = co_await conn.next_frame_stream(until);
    if (!stream) break;
    // A frame begun just before `until` may still finish after it, so the caller divides by the
    // time it measured, not by the time it asked for.
    const device::FrameOutcome outcome = co_await device::read_frame(**stream, after(2s));
    if (std::holds_alternative<device::FrameReceived>(outcome)) ++frames;
  }
  co_return frames;
}

}  // namespace

int main(int argc, char** argv) {
  const int connections = argc > 1 ? std::atoi(argv[1]) : 200;
  const int stream_seconds = argc > 2 ? std::atoi(argv[2]) : 10;
  const auto dir =
      std::filesystem::temp_directory_path() / ("corvel-bench-host-" + std::to_string(::getpid()));
  std::filesystem::remove_all(dir);

  auto forked = bench::ForkedHost::fork([&dir](int report_fd) { run_host(report_fd, dir); });
  if (forked.failure() == bench::ForkedHost::Failure::pipe) return 1;
  if (forked.failure() != bench::ForkedHost::Failure::none) {
    std::fprintf(stderr, "the host did not start\n");
    return 1;
  }
  const pid_t child = forked.pid();
  const asio::ip::udp::endpoint host = forked.endpoint();
  const std::string fingerprint = forked.fingerprint();

  asio::io_context io;
  auto work = asio::make_work_guard(io);
  std::thread runner([&] { io.run(); });
  auto on_io = [&](auto body) { return asio::co_spawn(io, std::move(body), asio::use_future).get(); };

  on_io([&]() -> asio::awaitable<void> {
    const ProcStats idle = stats_of(child);
    std::printf("host pid %d, resident memory idle: %.1f MiB\n", static_cast<int>(child), idle.rss_mib);
    std::fflush(stdout);

    // 1. connect → Welcome.
    std::vector<double> times;
    for (int i = 0; i < connections; ++i) {
      double ms = 0;
      auto s = co_await welcome(host, fingerprint, std::nullopt, ms);
      if (!s) {
        std::fprintf(stderr, "connection %d failed\n", i);
        continue;
      }
      times.push_back(ms);
      s->close();
    }
    if (!times.empty()) {
      std::printf("connect -> Welcome over %zu connections: p50 %.2f ms, p99 %.2f ms\n", times.size(),
                  percentile(times, 0.50), percentile(times, 0.99));
    }

    // 2. The frame path.
    double ms = 0;
    auto streaming = co_await welcome(host, fingerprint, core::Viewport{1920, 1080}, ms);
    if (!streaming) {
      std::fprintf(stderr, "streaming session failed\n");
      co_return;
    }
    // Let the session settle, then measure.
    std::printf("streaming for %d s\n", stream_seconds + 1);
    std::fflush(stdout);
    (void)co_await read_frames(*streaming, Clock::now() + 1s);
    const ProcStats before = stats_of(child);
    const auto begin = Clock::now();
    const std::size_t frames = co_await read_frames(*streaming, begin + std::chrono::seconds(stream_seconds));
    const double seconds = std::chrono::duration<double>(Clock::now() - begin).count();
    const ProcStats after_stream = stats_of(child);
    const double cpu = after_stream.cpu_seconds - before.cpu_seconds;
    const double system = after_stream.system_seconds - before.system_seconds;
    std::printf(
        "frame path: %zu frames of %zu bytes in %.1f s (%.1f fps); host CPU %.3f s = %.2f %% of a core, "
        "%.1f us per frame, of which %.0f %% in the kernel\n",
        frames, kFrameBytes, seconds, static_cast<double>(frames) / seconds, cpu, 100.0 * cpu / seconds,
        frames ? 1e6 * cpu / static_cast<double>(frames) : 0.0, cpu > 0 ? 100.0 * system / cpu : 0.0);
    std::printf("host resident memory, one streaming session: %.1f MiB\n", after_stream.rss_mib);
    streaming->close();
    streaming.reset();

    // 3. 100 silent connections.
    asio::steady_timer settle(co_await asio::this_coro::executor, 500ms);
    co_await settle.async_wait(asio::use_awaitable);
    const ProcStats base = stats_of(child);
    // Dialling opens the control stream on this side only: the host sees
    // nothing until the first message.
    std::vector<DeviceConnection> silent;
    for (int i = 0; i < 100; ++i) {
      auto conn = co_await DeviceConnection::dial(host, fingerprint, after(5s));
      if (conn) silent.push_back(std::move(*conn));
    }
    const ProcStats half_open = stats_of(child);
    std::printf("host resident memory with %zu silent connections: %.1f MiB (%.1f KiB each over %.1f MiB)\n",
                silent.size(), half_open.rss_mib,
                silent.empty()
                    ? 0.0
                    : 1024.0 * (half_open.rss_mib - base.rss_mib) / static_cast<double>(silent.size()),
                base.rss_mib);
    for (auto& c : silent) c.close();
  });

  forked.stop(SIGTERM);
  work.reset();
  io.stop();
  runner.join();
  std::filesystem::remove_all(dir);
  return 0;
}
