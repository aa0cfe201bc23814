// What a server lets a peer do before the application admits it (one
// bidirectional stream, no unidirectional one, a small connection window),
// streams stopped as they open once the application reads no more of them,
// and buffers let go as soon as nothing will read or resend them.
#include "quic_fixture.hpp"

namespace corvel::core::transport::testing {
namespace {

using namespace asio::experimental::awaitable_operators;

TransportConfig early_config() {
  TransportConfig config = transport_config();
  config.early_limits = EarlyLimits{};
  return config;
}

TEST_F(QuicTest, EarlyLimitsHoldUntilTheApplicationRaisesThem) {
  start_server(early_config());
  run([this]() -> asio::awaitable<void> {
    auto [s, c] = co_await connected_pair();
    CO_ASSERT(s && c);
    auto control = co_await c->open_bidi(after(1s));
    CO_ASSERT(control.ok());
    // Half a megabyte on the one stream allowed: the connection window stops
    // it after 128 KiB, while nobody reads on the server.
    const auto data = pattern(11, 512 << 10);
    auto blocked = co_await control->writer->write(data, after(300ms));
    CO_ASSERT(!blocked.ok());
    EXPECT_TRUE(blocked.error().has_code(TransportErrc::timed_out)) << blocked.error().display();
    const auto held = buffered_bytes().received;
    EXPECT_LE(held, std::size_t{256} << 10) << "the server holds more than its early window";
    // No second stream of either kind.
    auto second = co_await c->open_bidi(after(200ms));
    EXPECT_FALSE(second.ok());
    auto uni = co_await c->open_uni(after(200ms));
    EXPECT_FALSE(uni.ok());

    s->raise_limits();
    auto rest = co_await control->writer->write({}, after(2s));
    EXPECT_TRUE(rest.ok()) << (rest.ok() ? "" : rest.error().display());
    auto more = co_await c->open_uni(after(2s));
    EXPECT_TRUE(more.ok());
    auto another = co_await c->open_bidi(after(2s));
    EXPECT_TRUE(another.ok());
    auto accepted = co_await s->accept_bidi(after(1s));
    CO_ASSERT(accepted.ok());
    auto got = co_await read_exact(*accepted->reader, data.size());
    CO_ASSERT(got.ok());
    EXPECT_EQ(*got, data);
  }());
}

TEST_F(QuicTest, StreamsOpenedAfterStopAcceptingAreStoppedAtOnce) {
  start_server();
  run([this]() -> asio::awaitable<void> {
    auto [s, c] = co_await connected_pair();
    CO_ASSERT(s && c);
    auto control = co_await c->open_bidi(after(1s));
    CO_ASSERT(control.ok());
    CO_ASSERT((co_await control->writer->write_all(pattern(1, 10))).ok());
    auto server_control = co_await s->accept_bidi(after(2s));
    CO_ASSERT(server_control.ok());
    // One stream waits unaccepted when the server stops accepting; others
    // come after it. Every one is stopped with the code, none is kept.
    auto waiting = co_await c->open_uni(after(1s));
    CO_ASSERT(waiting.ok());
    CO_ASSERT((co_await (*waiting)->write_all(pattern(2, 1000))).ok());
    co_await sleep_for(50ms);
    s->stop_accepting(5);
    std::vector<std::shared_ptr<SendStream>> writers{*waiting};
    for (int i = 0; i < 20; ++i) {
      auto uni = co_await c->open_uni(after(2s));
      CO_ASSERT(uni.ok());
      writers.push_back(*uni);
      auto bidi = co_await c->open_bidi(after(2s));
      CO_ASSERT(bidi.ok());
      writers.push_back(bidi->writer);
    }
    int stopped = 0;
    for (auto& writer : writers) {
      Result<void> written;
      for (int i = 0; i < 200 && written.ok(); ++i) {
        written = co_await writer->write(pattern(3, 20000), after(1s));
        if (written.ok()) co_await sleep_for(5ms);
      }
      // Stopped, or (for a bidirectional one, reset both ways) done.
      if (!written.ok() && !written.error().has_code(TransportErrc::timed_out)) ++stopped;
    }
    EXPECT_EQ(stopped, static_cast<int>(writers.size()));
    auto accept = co_await s->accept_uni(after(200ms));
    CO_ASSERT(!accept.ok());
    EXPECT_TRUE(accept.error().has_code(TransportErrc::stream_done)) << accept.error().display();
    // Megabytes were pushed at the stopped streams; none of it stays.
    EXPECT_LT(buffered_bytes().received, std::size_t{64} << 10);
    // The control stream still works both ways.
    CO_ASSERT((co_await server_control->writer->write_all(pattern(4, 100))).ok());
    auto echoed = co_await read_exact(*control->reader, 100);
    EXPECT_TRUE(echoed.ok());
  }());
}

// A stream reset while most of its data was still queued gives that memory
// back at the reset, not when the peer acknowledges the reset (a peer that
// never does would otherwise keep it until the connection ends).
TEST_F(QuicTest, ResetFreesTheStreamsQueuedDataAtOnce) {
  start_server();
  run([this]() -> asio::awaitable<void> {
    auto [s, c] = co_await connected_pair();
    CO_ASSERT(s && c);
    auto stream = co_await s->open_uni(after(1s));
    CO_ASSERT(stream.ok());
    const std::size_t size = 16 << 20;
    auto written = co_await (*stream)->write(pattern(5, size), after(200ms));
    CO_ASSERT(!written.ok());
    EXPECT_GE(buffered_bytes().to_send, size / 2);
    // Measured right after the reset ran on the endpoint's strand (the
    // failing finish comes after it there), before the reset can even have
    // been acknowledged.
    (*stream)->reset(0);
    auto finished = co_await (*stream)->finish();
    EXPECT_FALSE(finished.ok());
    EXPECT_LT(buffered_bytes().to_send, std::size_t{64} << 10);
  }());
}

}  // namespace
}  // namespace corvel::core::transport::testing
