// Idle timeout and keep-alive: a peer that falls silent is dropped, a quiet
// but healthy connection stays up.
#include <asio/detached.hpp>
#include <asio/strand.hpp>

#include "quic_fixture.hpp"

namespace corvel::core::transport::testing {
namespace {

using namespace asio::experimental::awaitable_operators;

// One connection whose client vanishes behind a relay, and one left quiet but
// healthy, watched side by side for 20 seconds.
TEST_F(QuicTest, SilentPeerIsDroppedWhileHealthyQuietConnectionStaysUp) {
  start_server();
  asio::strand<asio::any_io_executor> relay_strand(io_.get_executor());
  auto relay = std::make_shared<Relay>(relay_strand, server_->local_address());
  asio::co_spawn(
      relay_strand, [](std::shared_ptr<Relay> r) -> asio::awaitable<void> { co_await r->run(); }(relay),
      asio::detached);

  run([&]() -> asio::awaitable<void> {
    auto [silent_server_side, silent_client] =
        co_await (admit_next(*server_, after(5s)) && dial(relay->address(), pin()));
    CO_ASSERT(silent_server_side.conn && silent_client.conn);
    auto [s, c] = co_await connected_pair();
    CO_ASSERT(s && c);

    relay->go_silent();
    const auto silenced = Clock::now();
    auto dropped = co_await silent_server_side.conn->wait_closed(after(15s));
    const auto took = Clock::now() - silenced;
    CO_ASSERT(dropped.ok());
    EXPECT_EQ(dropped->kind, CloseInfo::Kind::idle_timeout) << dropped->display();
    EXPECT_GE(took, 5900ms);
    EXPECT_LE(took, 10s) << "idle timeout, restarted at most once by the keep-alive";
    std::printf("silent peer dropped after %.2f s\n", std::chrono::duration<double>(took).count());

    auto quiet = co_await s->wait_closed(silenced + 20s);
    EXPECT_FALSE(quiet.ok()) << quiet->display();
    EXPECT_FALSE(c->is_closed());
    // Still usable after 20 s of silence.
    auto stream = co_await s->open_uni(after(1s));
    CO_ASSERT(stream.ok());
    CO_ASSERT((co_await (*stream)->write(pattern(1, 10), after(1s))).ok());
    CO_ASSERT((co_await (*stream)->finish()).ok());
    auto incoming = co_await c->accept_uni(after(1s));
    CO_ASSERT(incoming.ok());
    auto data = co_await read_to_end(**incoming);
    CO_ASSERT(data.ok());
    EXPECT_EQ(*data, pattern(1, 10));
    silent_client.conn.reset();
  }());
  relay->stop();
}

// A host restarted with the same identity no longer knows the connection;
// the client's next packet (its keep-alive) draws a stateless reset.
TEST_F(QuicTest, RestartedHostEndsTheOldConnectionWithAStatelessReset) {
  start_server();
  asio::strand<asio::any_io_executor> relay_strand(io_.get_executor());
  auto relay = std::make_shared<Relay>(relay_strand, server_->local_address());
  asio::co_spawn(
      relay_strand, [](std::shared_ptr<Relay> r) -> asio::awaitable<void> { co_await r->run(); }(relay),
      asio::detached);
  auto restarted = server_endpoint(io_.get_executor(), loopback(), test_identity());
  ASSERT_TRUE(restarted.ok());

  run([&]() -> asio::awaitable<void> {
    auto [old_host, device] = co_await (admit_next(*server_, after(5s)) && dial(relay->address(), pin()));
    CO_ASSERT(old_host.conn && device.conn);
    relay->retarget((*restarted)->local_address());
    const auto moved = Clock::now();
    auto info = co_await device.conn->wait_closed(after(6s));
    CO_ASSERT(info.ok());
    EXPECT_EQ(info->kind, CloseInfo::Kind::stateless_reset) << info->display();
    EXPECT_TRUE(info->by_peer);
    EXPECT_LT(Clock::now() - moved, 3s);
    EXPECT_EQ((*restarted)->connection_count(), 0u);
  }());
  relay->stop();
  (*restarted)->close();
}

}  // namespace
}  // namespace corvel::core::transport::testing
