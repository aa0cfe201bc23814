// Hostile peers before admission, measured from outside: the host runs in a
// child process of its own (forked before any thread exists), so its memory
// and CPU are its alone. One paired device streams 50 KB frames at 30 per
// second throughout.
//
//   1. baseline: frames per second the device receives, undisturbed;
//   2. handshake flood: clients started as fast as one thread can, 64 under
//      way at all times (from 200 loopback addresses), four times the host's
//      cap of 16 handshakes, plus 10,000 junk Initials, for the given number
//      of seconds: the session's frame rate, handshakes completed, Retries
//      the host sent, its peak memory and CPU, and how long a second device
//      takes to be welcomed at the end of the flood (dialling again when it
//      is refused before the handshake);
//   3. connection flood: hundreds of unadmitted connections that announce a
//      maximal hello they never complete and try for more streams: refused,
//      dropped by the hello deadline, the session's frame rate and the
//      host's peak memory.
//
//   build/bench/bench/bench_before_admission [flood seconds] [flood connections]
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/use_future.hpp>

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

[[noreturn]] void run_host(int report_fd, const std::filesystem::path& dir) {
  {
    auto store = host::Store::open(dir);
    if (!store || !store->add_device("device-1", "Bench", bench::kDeviceSecret) ||
        !store->add_device("device-2", "Bench", bench::kDeviceSecret)) {
      std::_Exit(3);
    }
  }
  asio::io_context io;
  host::HostConfig config;
  config.data_dir = dir;
  config.host_name = "Bench";
  config.bind_addr = asio::ip::udp::endpoint(asio::ip::make_address("127.0.0.1"), 0);
  config.timing.control_stream = 2s;
  config.timing.hello = 2s;
  config.source_factory =
      [](std::optional<core::Viewport>) -> core::Result<std::unique_ptr<host::VideoSource>> {
    return std::unique_ptr<host::VideoSource>(std::make_unique<bench::PacedSource>(
        bench::Pace{.keyframe = bench::ready_keyframe(50'000), .interval = 33'333us}));
  };
  auto started = host::Host::start(io.get_executor(), config);
  if (!started) std::_Exit(4);
  bench::report(report_fd, std::to_string(started->local_addr().port()) + " " +
                               started->create_offer({}).fingerprint + "\n");
  ::close(report_fd);
  std::thread second([&io] { io.run(); });
  // The Retries sent so far, in a file the bench reads.
  std::thread retries([dir] {
    for (;;) {
      std::ofstream(dir / "retries") << core::transport::retries_sent() << "\n";
      std::this_thread::sleep_for(200ms);
    }
  });
  auto work = asio::make_work_guard(io);
  io.run();
  std::_Exit(0);
}

std::uint64_t retries_of(const std::filesystem::path& dir) {
  std::ifstream file(dir / "retries");
  std::uint64_t n = 0;
  file >> n;
  return n;
}

struct ProcStats {
  double cpu_seconds = 0;
  double rss_mib = 0;
};

ProcStats stats_of(pid_t pid) {
  ProcStats s;
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string content((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  std::istringstream fields(content.substr(content.rfind(')') + 2));
  std::string field;
  unsigned long utime = 0, stime = 0;
  for (int i = 3; i <= 15 && fields >> field; ++i) {
    if (i == 14) utime = std::stoul(field);
    if (i == 15) stime = std::stoul(field);
  }
  s.cpu_seconds = static_cast<double>(utime + stime) / static_cast<double>(::sysconf(_SC_CLK_TCK));
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("VmRSS:", 0) == 0) s.rss_mib = std::stod(line.substr(6)) / 1024.0;
  }
  return s;
}

// Samples the child's resident memory until stopped; keeps the peak.
class PeakMemory {
 public:
  explicit PeakMemory(pid_t pid)
      : thread_([this, pid] {
          while (running_) {
            peak_ = std::max(peak_.load(), stats_of(pid).rss_mib);
            std::this_thread::sleep_for(50ms);
          }
        }) {}
  double stop() {
    running_ = false;
    thread_.join();
    return peak_;
  }

 private:
  std::atomic<bool> running_{true};
  std::atomic<double> peak_{0};
  std::thread thread_;
};

using device::DeviceConnection;

asio::awaitable<std::optional<DeviceConnection>> welcome(asio::ip::udp::endpoint host, std::string fp,
                                                         std::string id) {
  auto conn = co_await DeviceConnection::dial(host, fp, after(5s));
  if (!conn) co_return std::nullopt;
  if (!co_await conn->send_hello(
          device::secret_hello(id, "Bench", bench::kDeviceSecret, core::Viewport{1920, 1080})))
    co_return std::nullopt;
  auto reply = co_await conn->next_message(after(5s));
  if (!reply || !*reply || !(*reply)->get_if<core::HostMessage::Welcome>()) co_return std::nullopt;
  co_return std::move(*conn);
}

asio::awaitable<std::size_t> read_frames(DeviceConnection& conn, Clock::time_point until) {
  std::size_t frames = 0;
  while (Clock::now() < until) {
    auto stream = co_await conn.next_frame_stream(until);
    if (!stream) break;
    const device::FrameOutcome outcome = co_await device::read_frame(**stream, after(2s));
    if (std::holds_alternative<device::FrameReceived>(outcome)) ++frames;
  }
  co_return frames;
}

asio::awaitable<core::Result<std::shared_ptr<core::transport::Connection>>> connect_from(
    asio::ip::udp::endpoint host, std::string fp, std::string address) {
  core::transport::ConnectOptions options;
  options.local = asio::ip::udp::endpoint(asio::ip::make_address(address), 0);
  co_return co_await core::transport::connect(co_await asio::this_coro::executor, host, fp, after(5s),
                                              options);
}

std::vector<std::uint8_t> junk_initial(std::mt19937& rng) {
  std::vector<std::uint8_t> p(1200);
  for (auto& b : p) b = static_cast<std::uint8_t>(rng());
  std::size_t i = 0;
  for (int b : {0xc3, 0, 0, 0, 1}) p[i++] = static_cast<std::uint8_t>(b);
  p[i++] = 8 + static_cast<std::uint8_t>(rng() % 13);
  i += p[i - 1];
  p[i++] = 8;
  i += 8;
  p[i++] = 0;
  const std::size_t rest = p.size() - i - 2;
  p[i++] = static_cast<std::uint8_t>(0x40 | (rest >> 8));
  p[i++] = static_cast<std::uint8_t>(rest);
  return p;
}

}  // namespace

int main(int argc, char** argv) {
  const int flood_seconds = argc > 1 ? std::atoi(argv[1]) : 30;
  const int flood_connections = argc > 2 ? std::atoi(argv[2]) : 500;
  const auto dir =
      std::filesystem::temp_directory_path() / ("corvel-bench-flood-" + std::to_string(::getpid()));
  std::filesystem::remove_all(dir);
  auto forked = bench::ForkedHost::fork([&dir](int report_fd) { run_host(report_fd, dir); });
  if (forked.failure() == bench::ForkedHost::Failure::pipe) return 1;
  if (forked.failure() != bench::ForkedHost::Failure::none) return 2;
  const pid_t child = forked.pid();
  const asio::ip::udp::endpoint host = forked.endpoint();
  const std::string fp = forked.fingerprint();

  asio::io_context io;
  auto work = asio::make_work_guard(io);
  std::thread t1([&] { io.run(); }), t2([&] { io.run(); });

  auto body = [&]() -> asio::awaitable<void> {
    auto executor = co_await asio::this_coro::executor;
    auto session = co_await welcome(host, fp, "device-1");
    if (!session) {
      std::printf("no session\n");
      co_return;
    }
    std::printf("idle host with one session: %.1f MiB resident\n", stats_of(child).rss_mib);
    const std::size_t baseline = co_await read_frames(*session, Clock::now() + 5s);
    std::printf("baseline: %.1f frames/s\n", static_cast<double>(baseline) / 5.0);

    // Handshake flood.
    std::atomic<bool> flooding{true};
    std::atomic<int> handshakes{0};
    std::thread junk([&] {
      asio::io_context local;
      asio::ip::udp::socket socket(local, asio::ip::udp::endpoint(asio::ip::make_address("127.0.0.3"), 0));
      std::mt19937 rng(7);
      std::error_code ec;
      const auto spacing = std::chrono::duration<double>(flood_seconds) / 10'000.0;
      auto next = Clock::now();
      for (int i = 0; i < 10'000 && flooding; ++i) {
        socket.send_to(asio::buffer(junk_initial(rng)), host, 0, ec);
        next += std::chrono::duration_cast<Clock::duration>(spacing);
        std::this_thread::sleep_until(next);
      }
    });
    std::atomic<int> in_flight{0};
    auto client = [&](int i) -> asio::awaitable<void> {
      auto conn = co_await connect_from(host, fp, "127.0.2." + std::to_string(1 + i % 200));
      if (conn) {
        ++handshakes;
        (*conn)->close(0, "");
      }
      --in_flight;
    };
    std::atomic<bool> launching{true};
    auto launcher = [&]() -> asio::awaitable<void> {
      for (int i = 0; flooding; ++i) {
        while (in_flight >= 64 && flooding) {
          asio::steady_timer wait(executor, 1ms);
          co_await wait.async_wait(asio::use_awaitable);
        }
        if (!flooding) break;
        ++in_flight;
        asio::co_spawn(executor, client(i), asio::detached);
      }
      launching = false;
    };
    const double cpu_before = stats_of(child).cpu_seconds;
    const std::uint64_t retries_before = retries_of(dir);
    PeakMemory peak(child);
    asio::co_spawn(executor, launcher(), asio::detached);
    const std::size_t during =
        co_await read_frames(*session, Clock::now() + std::chrono::seconds(flood_seconds));
    const auto asked = Clock::now();
    std::optional<DeviceConnection> second;
    int refusals = 0;
    while (!second && Clock::now() - asked < 5s) {
      second = co_await welcome(host, fp, "device-2");
      if (!second) ++refusals;
    }
    const double welcome_ms = std::chrono::duration<double, std::milli>(Clock::now() - asked).count();
    flooding = false;
    junk.join();
    const double cpu = stats_of(child).cpu_seconds - cpu_before;
    std::this_thread::sleep_for(300ms);
    const std::uint64_t retries = retries_of(dir) - retries_before;
    while (launching || in_flight > 0) {
      asio::steady_timer wait(executor, 20ms);
      co_await wait.async_wait(asio::use_awaitable);
    }
    std::printf(
        "handshake flood, %d s: %.1f frames/s (%.0f %% of baseline), %d handshakes, %llu Retries, host CPU "
        "%.0f %% of one core, peak %.1f MiB; second device welcomed %s in %.0f ms (%d attempts failed)\n",
        flood_seconds, static_cast<double>(during) / flood_seconds,
        100.0 * static_cast<double>(during) / (static_cast<double>(baseline) / 5.0 * flood_seconds),
        handshakes.load(), static_cast<unsigned long long>(retries), 100.0 * cpu / flood_seconds, peak.stop(),
        second ? "" : "NOT", welcome_ms, refusals);
    if (!second) co_return;
    session = std::move(second);
    // Frames that queued up meanwhile are read first, uncounted.
    (void)co_await read_frames(*session, Clock::now() + 2s);

    // Connection flood.
    std::atomic<int> refused{0}, dropped{0}, remaining{flood_connections};
    PeakMemory peak2(child);
    auto flood_one = [&](int i) -> asio::awaitable<void> {
      auto conn = co_await connect_from(host, fp, "127.0.1." + std::to_string(1 + i % 50));
      if (conn) {
        auto control = co_await (*conn)->open_bidi(after(1s));
        if (control) {
          std::vector<std::uint8_t> partial(4 + core::MAX_MESSAGE_LEN - 1, 0x5a);
          partial[0] = 0;
          partial[1] = 1;
          partial[2] = 0;
          partial[3] = 0;
          (void)co_await control->writer->write(partial, after(500ms));
          (void)co_await (*conn)->open_uni(after(200ms));
        }
        auto closed = co_await (*conn)->wait_closed(after(10s));
        if (closed && closed->by_peer) ++dropped;
      } else {
        ++refused;
      }
      --remaining;
    };
    const auto flood_start = Clock::now();
    for (int i = 0; i < flood_connections; ++i) asio::co_spawn(executor, flood_one(i), asio::detached);
    const std::size_t frames = co_await read_frames(*session, Clock::now() + 5s);
    while (remaining > 0 && Clock::now() - flood_start < 30s) {
      asio::steady_timer wait(executor, 50ms);
      co_await wait.async_wait(asio::use_awaitable);
    }
    std::printf(
        "connection flood, %d connections: %d refused before the handshake, %d dropped by the host, "
        "%.1f frames/s, peak %.1f MiB\n",
        flood_connections, refused.load(), dropped.load(), static_cast<double>(frames) / 5.0, peak2.stop());
  };
  asio::co_spawn(io, body(), asio::use_future).get();
  forked.stop(SIGKILL);
  work.reset();
  io.stop();
  t1.join();
  t2.join();
  std::filesystem::remove_all(dir);
  return 0;
}
