// QUIC transport on loopback: handshake time, throughput of 100 KB
// unidirectional streams (one per video frame) with each side's CPU time, and
// what the initial RTT estimate costs when the server's first flight is lost.
//
// The server and the client each run on an io_context of their own with one
// thread, so that each side's CPU time is that thread's CPU clock.
//   build/quic-bench/bench/bench_transport [handshakes] [throughput runs]
#include <pthread.h>
#include <time.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/io_context.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/use_future.hpp>

#include "corvel/core/transport/endpoint.hpp"

namespace {

using namespace corvel::core;
using namespace corvel::core::transport;
using namespace std::chrono_literals;
using asio::ip::udp;

// One io_context on one thread, with that thread's CPU clock.
class Side {
 public:
  Side() : work_(asio::make_work_guard(io_)), thread_([this] { io_.run(); }) {
    // The clock belongs to the running thread, so it can be read from other threads, but only
    // until the destructor joins it.
    pthread_getcpuclockid(thread_.native_handle(), &clock_);
  }
  ~Side() {
    work_.reset();
    // stop() makes run() return even with operations still pending; dropping the guard alone would
    // wait for them. The join comes before the members go, since the thread uses io_.
    io_.stop();
    thread_.join();
  }
  asio::io_context& io() { return io_; }
  double cpu_seconds() const {
    timespec ts{};
    clock_gettime(clock_, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
  }

 private:
  // Declaration order is construction order: the context and its guard must exist before the
  // thread calls run(), or run() could find no work and return at once.
  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> work_;
  std::thread thread_;
  clockid_t clock_{};
};

double ms_since(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

double percentile(std::vector<double> v, double p) {
  std::sort(v.begin(), v.end());
  // Rounds p * (n - 1) to the nearest index: with 200 values p99 is index 197, with 5 values the
  // median is index 2, and p = 1.0 gives the maximum.
  const auto i = static_cast<std::size_t>(p * static_cast<double>(v.size() - 1) + 0.5);
  return v[std::min(i, v.size() - 1)];
}

double median(std::vector<double> v) { return percentile(std::move(v), 0.5); }

// Server: admits every attempt; on each connection sends `frames` streams of
// `frame_size` bytes (0 frames: just holds the connection until it closes).
struct Server {
  Server(Side& side, const HostIdentity& identity, const TransportConfig& config, int frames,
         std::size_t frame_size)
      : side_(side) {
    // Port 0 takes any free port; clients ask the endpoint for its local address.
    auto r = server_endpoint(side.io().get_executor(), udp::endpoint(asio::ip::make_address("127.0.0.1"), 0),
                             identity, config);
    if (!r) {
      std::fprintf(stderr, "%s\n", r.error().display().c_str());
      std::exit(1);
    }
    endpoint = *r;
    asio::co_spawn(side.io(), accept_loop(endpoint, frames, frame_size, &side), asio::detached);
  }
  ~Server() {
    // The side's thread keeps running during the pause below, which gives the endpoint time to
    // wind down. A Server must therefore be destroyed before its Side, so callers declare it
    // after.
    endpoint->close();
    std::this_thread::sleep_for(100ms);
  }

  // The coroutine is detached, so it owns a share of the endpoint instead of relying on the Server
  // object. The Side is a plain pointer and has to outlive it.
  static asio::awaitable<void> accept_loop(std::shared_ptr<ServerEndpoint> ep, int frames,
                                           std::size_t frame_size, Side* side) {
    for (;;) {
      auto incoming = co_await ep->accept();
      if (!incoming) co_return;
      // Each connection gets its own coroutine, so the loop can accept the next one while earlier
      // ones are still being served.
      asio::co_spawn(side->io(), serve(std::move(*incoming), frames, frame_size), asio::detached);
    }
  }

  static asio::awaitable<void> serve(std::unique_ptr<Incoming> incoming, int frames, std::size_t frame_size) {
    auto conn = co_await incoming->admit(after(5s));
    if (!conn) co_return;
    // One buffer serves all streams, so filling memory is not repeated for each frame.
    std::vector<std::uint8_t> frame(frame_size, 0x5a);
    for (int i = 0; i < frames; ++i) {
      auto stream = co_await (*conn)->open_uni(after(5s));
      if (!stream) co_return;
      if (!(co_await (*stream)->write(frame, after(5s))).ok()) co_return;
      // Ends the stream, which the client sees as a read of 0 bytes and takes as its cue to accept
      // the next one. Streams are written one after another, never in parallel.
      if (!(co_await (*stream)->finish()).ok()) co_return;
    }
    (void)co_await (*conn)->wait_closed(after(30s));
  }

  Side& side_;
  std::shared_ptr<ServerEndpoint> endpoint;
};

// Forwards datagrams between one client and the server, dropping the first
// `drop_from_server` datagrams the server sends.
class LossyRelay : public std::enable_shared_from_this<LossyRelay> {
 public:
  LossyRelay(asio::io_context& io, udp::endpoint server, int drop_from_server)
      : socket_(io, udp::endpoint(asio::ip::make_address("127.0.0.1"), 0)),
        server_(server),
        drop_(drop_from_server) {}
  udp::endpoint address() const { return socket_.local_endpoint(); }
  void start() {
    // The coroutine holds the relay until its socket is closed.
    asio::co_spawn(
        socket_.get_executor(),
        [](std::shared_ptr<LossyRelay> self) -> asio::awaitable<void> {
          // The relay comes in as a parameter because parameters are stored in the coroutine's
          // frame, while captures would die with the temporary lambda.
          co_await self->run();
        }(shared_from_this()),
        asio::detached);
  }
  void stop() {
    // The close is posted so that it runs on the context that also runs the receive loop. It makes
    // the pending receive fail, run() returns, and the last references to the relay go away.
    asio::post(socket_.get_executor(), [self = shared_from_this()] { self->socket_.close(); });
  }

 private:
  asio::awaitable<void> run() {
    // Large enough for any UDP datagram, so nothing is cut short.
    std::vector<std::uint8_t> buf(65536);
    for (;;) {
      udp::endpoint from;
      auto [ec, n] = co_await socket_.async_receive_from(asio::buffer(buf), from,
                                                         asio::experimental::as_tuple(asio::use_awaitable));
      if (ec) co_return;
      // The sender's address gives the direction. With drop_ = 1, the server's first datagram
      // vanishes and the second is forwarded.
      if (from == server_) {
        if (drop_ > 0) {
          --drop_;
          continue;
        }
        socket_.send_to(asio::buffer(buf.data(), n), client_, 0, ec);
      } else {
        // Any sender other than the server becomes the client, so a relay serves one client at a
        // time. The server replies only to what passed through here, so client_ is set before it
        // is needed. A failed send leaves its error in ec and the loop goes on, like one more lost
        // datagram.
        client_ = from;
        socket_.send_to(asio::buffer(buf.data(), n), server_, 0, ec);
      }
    }
  }

  udp::socket socket_;
  udp::endpoint server_;
  udp::endpoint client_;
  int drop_;
};

std::vector<double> handshakes(const HostIdentity& identity, const TransportConfig& config, int count,
                               int drop_from_server = 0) {
  Side server_side;
  Side client_side;
  // One server handles the whole series, so its start-up is in none of the times.
  Server server(server_side, identity, config, 0, 0);
  std::vector<double> times;
  for (int i = 0; i < count; ++i) {
    udp::endpoint target = server.endpoint->local_address();
    std::shared_ptr<LossyRelay> relay;
    if (drop_from_server > 0) {
      // Each attempt needs a new relay, because the drop count is used up by the first datagrams
      // from the server.
      relay = std::make_shared<LossyRelay>(server_side.io(), target, drop_from_server);
      relay->start();
      target = relay->address();
    }
    ConnectOptions options;
    options.config = config;
    // Started once the relay is in place. The time includes handing the coroutine to the client
    // thread and waking this one through the future.
    const auto start = Clock::now();
    auto conn = asio::co_spawn(
                    client_side.io(),
                    [&]() -> asio::awaitable<bool> {
                      auto c = co_await connect(client_side.io().get_executor(), target,
                                                identity.fingerprint(), after(10s), options);
                      co_return c.ok();
                    },
                    asio::use_future)
                    .get();
    const double took = ms_since(start);
    // Failed attempts add no time, so the size of the result is the number of successes.
    if (conn) times.push_back(took);
    if (relay) relay->stop();
  }
  return times;
}

struct Throughput {
  double mb_per_s;
  double server_cpu;
  double client_cpu;
  double bytes;
};

Throughput throughput(const HostIdentity& identity, int frames, std::size_t frame_size) {
  Side server_side;
  Side client_side;
  Server server(server_side, identity, transport_config(), frames, frame_size);
  // Read before the client connects, so the server's CPU figure includes its part of the
  // handshake; the client's starts only at the first stream.
  const double server_cpu0 = server_side.cpu_seconds();
  double client_cpu0 = 0;
  Clock::time_point start;
  auto done = asio::co_spawn(
      client_side.io(),
      [&]() -> asio::awaitable<std::size_t> {
        auto c = co_await connect(client_side.io().get_executor(), server.endpoint->local_address(),
                                  identity.fingerprint(), after(5s));
        if (!c) co_return 0;
        std::size_t total = 0;
        std::vector<std::uint8_t> buf(65536);
        for (int i = 0; i < frames; ++i) {
          auto stream = co_await (*c)->accept_uni(after(10s));
          if (!stream) break;
          // The wall clock starts when the first stream is accepted, which leaves connection
          // set-up out of the rate.
          if (i == 0) {
            start = Clock::now();
            client_cpu0 = client_side.cpu_seconds();
          }
          for (;;) {
            auto n = co_await (*stream)->read_some(buf, after(10s));
            // An error and the end of the stream both lead on to the next stream; the total counts
            // only bytes that really arrived.
            if (!n || *n == 0) break;
            total += *n;
          }
        }
        co_return total;
      },
      asio::use_future);
  // The wait must come before start and client_cpu0 are read, as the client thread writes them.
  const std::size_t total = done.get();
  const double seconds = ms_since(start) / 1000.0;
  Throughput t{};
  t.bytes = static_cast<double>(total);
  // Decimal megabytes: 16'700'000 bytes in 0.05 s are 334 MB/s.
  t.mb_per_s = t.bytes / 1e6 / seconds;
  t.server_cpu = server_side.cpu_seconds() - server_cpu0;
  t.client_cpu = client_side.cpu_seconds() - client_cpu0;
  return t;
}

}  // namespace

int main(int argc, char** argv) {
  const int handshake_count = argc > 1 ? std::atoi(argv[1]) : 200;
  const int throughput_runs = argc > 2 ? std::atoi(argv[2]) : 7;
  auto identity = HostIdentity::generate();
  if (!identity) return 1;

  TransportConfig small = transport_config();
  TransportConfig library_default = transport_config();
  // The two configurations differ in this value alone, so a difference in time can be put down to
  // it.
  library_default.initial_rtt = 333ms;

  std::printf("handshake on loopback (connect() until established), %d runs each\n", handshake_count);
  for (const auto& [name, config] :
       {std::pair{"initial_rtt 10 ms ", small}, std::pair{"initial_rtt 333 ms", library_default}}) {
    auto t = handshakes(*identity, config, handshake_count);
    std::printf("  %s  p50 %.2f ms  p99 %.2f ms  (%zu ok)\n", name, percentile(t, 0.5), percentile(t, 0.99),
                t.size());
  }

  std::printf("handshake with the server's first datagram lost, 5 runs each\n");
  for (const auto& [name, config] :
       {std::pair{"initial_rtt 10 ms ", small}, std::pair{"initial_rtt 333 ms", library_default}}) {
    // Five attempts, each through a relay that drops one datagram from the server.
    auto t = handshakes(*identity, config, 5, 1);
    std::printf("  %s  median %.1f ms  max %.1f ms\n", name, median(t), percentile(t, 1.0));
  }

  constexpr std::size_t kFrame = 100 * 1000;
  // 16'777'216 / 100'000 truncates to 167 streams, so a run really moves 16.7 million bytes.
  const int frames = static_cast<int>((16u << 20) / kFrame);
  std::printf("16 MiB as %d unidirectional streams of %zu B, %d runs\n", frames, kFrame, throughput_runs);
  std::vector<double> rates, server_per_gb, client_per_gb;
  for (int i = 0; i < throughput_runs; ++i) {
    auto t = throughput(*identity, frames, kFrame);
    rates.push_back(t.mb_per_s);
    // CPU seconds per 10^9 bytes: 0.05 s for 16.7 MB is about 2.99 s per GB.
    server_per_gb.push_back(t.server_cpu / (t.bytes / 1e9));
    client_per_gb.push_back(t.client_cpu / (t.bytes / 1e9));
    std::printf("  run %d: %.0f MB/s, CPU server %.3f s, client %.3f s\n", i + 1, t.mb_per_s, t.server_cpu,
                t.client_cpu);
  }
  // Medians keep a single disturbed run from shifting the summary.
  const double s_gb = median(server_per_gb);
  const double c_gb = median(client_per_gb);
  // The rate per core is the inverse of the cost: 2.5 s per GB means 400 MB for each CPU second.
  std::printf(
      "  median %.0f MB/s wall; CPU per GB: sender (server) %.2f s (%.0f MB/s per core), receiver (client) "
      "%.2f s (%.0f MB/s per core)\n",
      median(rates), s_gb, 1000.0 / s_gb, c_gb, 1000.0 / c_gb);
  // 16 Mbit/s is 2 MB/s, or 2 / 1000 GB each second; at 2.5 s per GB that takes 0.005 s of CPU per
  // second, printed as 0.500 %.
  std::printf("  16 Mbit/s of video costs the sender %.3f %% of a core\n", 2.0 / 1000.0 * s_gb * 100.0);
  return 0;
}
