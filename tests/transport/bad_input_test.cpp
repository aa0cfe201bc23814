// Hostile datagrams: random bytes, truncated packets and a flood of
// Initial-looking packets leave the endpoint serving and hold no state.
#include <array>
#include <random>

#include <asio/detached.hpp>

#include "quic_fixture.hpp"

namespace corvel::core::transport::testing {
namespace {

using namespace asio::experimental::awaitable_operators;

// A long-header QUIC v1 Initial of 1200 bytes with random connection ids and
// a payload no key can open.
std::vector<std::uint8_t> initial_lookalike(std::mt19937& rng) {
  std::vector<std::uint8_t> p(1200);
  for (auto& b : p) b = static_cast<std::uint8_t>(rng());
  std::size_t i = 0;
  p[i++] = 0xc3;
  p[i++] = 0;
  p[i++] = 0;
  p[i++] = 0;
  p[i++] = 1;
  p[i++] = 8 + static_cast<std::uint8_t>(rng() % 13);  // DCID length 8..20
  i += p[i - 1];
  p[i++] = 8;  // SCID length
  i += 8;
  p[i++] = 0;  // no token
  const std::size_t rest = p.size() - i - 2;
  p[i++] = static_cast<std::uint8_t>(0x40 | (rest >> 8));
  p[i++] = static_cast<std::uint8_t>(rest);
  return p;
}

TEST_F(QuicTest, HostileDatagramsLeaveTheEndpointServingWithoutState) {
  start_server();
  // Admit every attempt, each in its own task, as the host's accept loop does.
  std::atomic<int> attempts{0};
  asio::co_spawn(
      io_,
      [this, &attempts]() -> asio::awaitable<void> {
        for (;;) {
          auto incoming = co_await server_->accept();
          if (!incoming) co_return;
          ++attempts;
          asio::co_spawn(
              io_,
              [](std::unique_ptr<Incoming> in) -> asio::awaitable<void> {
                auto conn = co_await in->admit(after(2s));
                if (conn) {
                  auto control = co_await (*conn)->accept_bidi(after(3s));
                  if (control) {
                    auto data = co_await read_exact(*control->reader, 5);
                    if (data) (void)co_await control->writer->write_all(*data);
                    (void)co_await (*conn)->wait_closed(after(3s));
                  }
                }
              }(std::move(*incoming)),
              asio::detached);
        }
      },
      asio::detached);

  udp::socket attacker(io_, loopback());
  const auto target = server_->local_address();
  std::mt19937 rng(12345);
  std::error_code ec;
  for (int i = 0; i < 2000; ++i) {
    std::vector<std::uint8_t> junk(1 + rng() % 1500);
    for (auto& b : junk) b = static_cast<std::uint8_t>(rng());
    if (i % 2 == 0) junk[0] |= 0x80;  // long header, random version and lengths
    attacker.send_to(asio::buffer(junk), target, 0, ec);
  }
  for (int i = 0; i < 1000; ++i) {
    auto packet = initial_lookalike(rng);
    packet.resize(1 + rng() % (packet.size() - 1));  // truncated anywhere
    attacker.send_to(asio::buffer(packet), target, 0, ec);
  }
  for (int i = 0; i < 10000; ++i) {
    attacker.send_to(asio::buffer(initial_lookalike(rng)), target, 0, ec);
    if (i % 200 == 199) std::this_thread::sleep_for(2ms);
  }

  // A real client is still served, and gets its bytes echoed.
  run([this]() -> asio::awaitable<void> {
    auto c = co_await dial(server_->local_address(), pin(), ConnectOptions(), after(5s));
    CO_ASSERT(c.conn);
    auto control = co_await c.conn->open_bidi(after(1s));
    CO_ASSERT(control.ok());
    const std::vector<std::uint8_t> hello{1, 2, 3, 4, 5};
    CO_ASSERT((co_await control->writer->write_all(hello)).ok());
    auto echo = co_await read_exact(*control->reader, 5, after(5s));
    CO_ASSERT(echo.ok());
    EXPECT_EQ(*echo, hello);
  }());
  EXPECT_GT(attempts.load(), 0);
  EXPECT_TRUE(
      eventually([this] { return server_->connection_count() == 0 && server_->pending_count() == 0; }, 10s))
      << server_->connection_count() << " connections, " << server_->pending_count() << " attempts left";
}

// With the cap of handshakes under way reached, an Initial without a token
// costs the server one Retry and no state; a real client answers the Retry
// with its token and gets its attempt, and the handshakes complete.
TEST_F(QuicTest, OverTheHandshakeCapInitialsGetARetryAndProvenPeersGetThrough) {
  TransportConfig config = transport_config();
  config.max_handshakes = 2;
  start_server(config);
  const auto target = server_->local_address();
  auto dial_later = [&] {
    return asio::co_spawn(io_, dial(target, pin(), ConnectOptions(), after(10s)), asio::use_future);
  };
  auto first = dial_later();
  auto second = dial_later();
  ASSERT_TRUE(eventually([this] { return server_->pending_count() == 2; }, 5s));

  udp::socket attacker(io_, loopback());
  attacker.non_blocking(true);
  std::mt19937 rng(99);
  std::error_code ec;
  attacker.send_to(asio::buffer(initial_lookalike(rng)), target, 0, ec);
  std::array<std::uint8_t, 2048> reply{};
  std::size_t got = 0;
  ASSERT_TRUE(eventually(
      [&] {
        udp::endpoint from;
        got = attacker.receive_from(asio::buffer(reply), from, 0, ec);
        return !ec;
      },
      2000ms));
  // A long-header Retry of QUIC version 1.
  ASSERT_GT(got, 5u);
  EXPECT_EQ(reply[0] & 0xf0, 0xf0);
  EXPECT_EQ(std::vector<std::uint8_t>(reply.begin() + 1, reply.begin() + 5),
            (std::vector<std::uint8_t>{0, 0, 0, 1}));
  EXPECT_EQ(server_->pending_count(), 2u);

  auto third = dial_later();
  ASSERT_TRUE(eventually([this] { return server_->pending_count() == 3; }, 5s));
  run([this]() -> asio::awaitable<void> {
    auto [a, b, c] = co_await (admit_next(*server_, after(5s)) && admit_next(*server_, after(5s)) &&
                               admit_next(*server_, after(5s)));
    EXPECT_TRUE(a.conn && b.conn && c.conn);
  }());
  for (auto* outcome : {&first, &second, &third}) {
    auto o = outcome->get();
    EXPECT_TRUE(o.conn) << (o.error ? o.error->display() : std::string());
  }
}

}  // namespace
}  // namespace corvel::core::transport::testing
