// Shared set-up of the transport tests: an io_context on two threads, one
// host identity, a server endpoint on loopback, and helpers that connect and
// admit in parallel.
#pragma once

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/ip/udp.hpp>
#include <asio/post.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/io_context.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/use_future.hpp>
#include <gtest/gtest.h>

#include "corvel/core/bytes.hpp"
#include "corvel/core/transport/endpoint.hpp"
#include "support/co_assert.hpp"

namespace corvel::core::transport::testing {

using namespace std::chrono_literals;
using asio::ip::udp;

inline const HostIdentity& test_identity() {
  static const HostIdentity identity = [] {
    auto r = HostIdentity::generate();
    EXPECT_TRUE(r.ok());
    return *r;
  }();
  return identity;
}

inline udp::endpoint loopback(std::uint16_t port = 0, const char* address = "127.0.0.1") {
  return udp::endpoint(asio::ip::make_address(address), port);
}

// What one side of a connection attempt ended with.
struct Outcome {
  std::shared_ptr<Connection> conn;
  std::optional<Error> error;
};

inline asio::awaitable<Outcome> admit_next(ServerEndpoint& server, Deadline deadline) {
  auto incoming = co_await server.accept();
  if (!incoming) co_return Outcome{nullptr, incoming.error()};
  auto conn = co_await (*incoming)->admit(deadline);
  if (!conn) co_return Outcome{nullptr, conn.error()};
  co_return Outcome{*conn, std::nullopt};
}

inline asio::awaitable<Outcome> dial(udp::endpoint remote, std::string pin,
                                     ConnectOptions options = ConnectOptions(),
                                     Deadline deadline = after(5s)) {
  auto executor = co_await asio::this_coro::executor;
  auto conn = co_await connect(executor, remote, std::move(pin), deadline, std::move(options));
  if (!conn) co_return Outcome{nullptr, conn.error()};
  co_return Outcome{*conn, std::nullopt};
}

inline asio::awaitable<void> sleep_for(std::chrono::steady_clock::duration d) {
  asio::steady_timer timer(co_await asio::this_coro::executor, d);
  co_await timer.async_wait(asio::use_awaitable);
}

// Polls `pred` until it holds or `limit` passes.
template <class Pred>
bool eventually(Pred pred, std::chrono::milliseconds limit) {
  const auto end = Clock::now() + limit;
  while (!pred()) {
    if (Clock::now() > end) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

class QuicTest : public ::testing::Test {
 protected:
  QuicTest() : work_(asio::make_work_guard(io_)) {
    for (int i = 0; i < 2; ++i) threads_.emplace_back([this] { io_.run(); });
  }
  ~QuicTest() override {
    server_.reset();
    work_.reset();
    // Closed connections linger for their closing period; every one must
    // then be gone, or the engine leaked it.
    EXPECT_TRUE(eventually([] { return live_connection_count() == 0; }, 5s))
        << live_connection_count() << " connections left";
    io_.stop();
    for (auto& t : threads_) t.join();
  }

  void start_server(const TransportConfig& config = transport_config()) {
    auto r = server_endpoint(io_.get_executor(), loopback(), test_identity(), config);
    ASSERT_TRUE(r.ok()) << r.error().display();
    server_ = *r;
  }

  std::string pin() const { return test_identity().fingerprint(); }

  // Runs `body` on the io_context and waits for it.
  void run(asio::awaitable<void> body) { asio::co_spawn(io_, std::move(body), asio::use_future).get(); }

  // A connected pair: the server's side and the client's side.
  asio::awaitable<std::pair<std::shared_ptr<Connection>, std::shared_ptr<Connection>>> connected_pair(
      ConnectOptions options = ConnectOptions()) {
    using namespace asio::experimental::awaitable_operators;
    auto [s, c] = co_await (admit_next(*server_, after(5s)) &&
                            dial(server_->local_address(), pin(), std::move(options)));
    EXPECT_TRUE(s.conn) << (s.error ? s.error->display() : std::string());
    EXPECT_TRUE(c.conn) << (c.error ? c.error->display() : std::string());
    co_return std::make_pair(s.conn, c.conn);
  }

  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> work_;
  std::vector<std::thread> threads_;
  std::shared_ptr<ServerEndpoint> server_;
};

}  // namespace corvel::core::transport::testing

namespace corvel::core::transport::testing {

// Reads until the stream ends; the error of the first failing read otherwise.
inline asio::awaitable<Result<std::vector<std::uint8_t>>> read_to_end(RecvStream& stream,
                                                                      Deadline deadline = after(10s)) {
  std::vector<std::uint8_t> out;
  std::array<std::uint8_t, 16384> buf{};
  for (;;) {
    auto n = co_await stream.read_some(buf, deadline);
    if (!n) co_return fail(n.error());
    if (*n == 0) co_return out;
    out.insert(out.end(), buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(*n));
  }
}

inline asio::awaitable<Result<std::vector<std::uint8_t>>> read_exact(RecvStream& stream, std::size_t size,
                                                                     Deadline deadline = after(10s)) {
  std::vector<std::uint8_t> out(size);
  std::size_t got = 0;
  while (got < size) {
    auto n = co_await stream.read_some(std::span(out).subspan(got), deadline);
    if (!n) co_return fail(n.error());
    if (*n == 0) co_return fail(Error("stream ended early"));
    got += *n;
  }
  co_return out;
}

// `size` bytes whose content depends on `seed`, so that a receiver can tell
// which stream it got and check every byte.
inline std::vector<std::uint8_t> pattern(std::uint32_t seed, std::size_t size) {
  std::vector<std::uint8_t> out(size);
  std::uint32_t x = seed * 2654435761u + 1;
  for (std::size_t i = 0; i < size; ++i) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    out[i] = static_cast<std::uint8_t>(x);
  }
  if (size >= 4) core::store_be32(std::span<std::uint8_t, 4>(out.data(), 4), seed);
  return out;
}

inline std::uint32_t seed_of(const std::vector<std::uint8_t>& data) {
  return core::load_be32(std::span<const std::uint8_t, 4>(data.data(), 4));
}

}  // namespace corvel::core::transport::testing

namespace corvel::core::transport::testing {

// Forwards datagrams between one client and the server on loopback. After
// `go_silent` it drops everything, as a vanished peer would; after
// `retarget` the client's datagrams reach another server, as after a restart.
class Relay : public std::enable_shared_from_this<Relay> {
 public:
  Relay(asio::any_io_executor executor, udp::endpoint server)
      : socket_(executor, loopback()), server_(server) {}

  udp::endpoint address() const { return socket_.local_endpoint(); }
  void go_silent() { silent_.store(true); }
  // From now on the client's datagrams go to `server` (a restarted host).
  void retarget(udp::endpoint server) {
    asio::post(socket_.get_executor(), [self = shared_from_this(), server] { self->server_ = server; });
  }
  void stop() {
    asio::post(socket_.get_executor(), [self = shared_from_this()] { self->socket_.close(); });
  }

  asio::awaitable<void> run() {
    std::array<std::uint8_t, 65536> buf{};
    for (;;) {
      udp::endpoint from;
      auto [ec, n] = co_await socket_.async_receive_from(asio::buffer(buf), from,
                                                         asio::experimental::as_tuple(asio::use_awaitable));
      if (ec) co_return;
      if (silent_.load()) continue;
      if (client_.port() == 0 && from != server_) client_ = from;  // the client speaks first
      if (from != client_) {
        socket_.send_to(asio::buffer(buf.data(), n), client_, 0, ec);
      } else {
        socket_.send_to(asio::buffer(buf.data(), n), server_, 0, ec);
      }
    }
  }

 private:
  udp::socket socket_;
  udp::endpoint server_;
  udp::endpoint client_;
  std::atomic<bool> silent_{false};
};

}  // namespace corvel::core::transport::testing
