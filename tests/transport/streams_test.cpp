// Streams and closes: the control stream, frame-style unidirectional
// streams, the peer's stream limit, resets, STOP_SENDING, close codes and
// cancellation.
#include <set>

#include "quic_fixture.hpp"

namespace corvel::core::transport::testing {
namespace {

using namespace asio::experimental::awaitable_operators;

// Views the characters as bytes without copying them, so the result is valid only while the text
// is; the callers here pass string literals, which outlive the program's coroutines. The
// terminating zero is not counted: bytes("x") spans exactly 1 byte, which the stream-limit test
// relies on.
std::span<const std::uint8_t> bytes(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

TEST_F(QuicTest, ControlStreamCarriesBytesBothWaysUntilEachSideFinishes) {
  start_server();
  // The lambda is called on the spot, and its closure is a temporary that lives until run returns.
  // The coroutine reads the captured this through that closure, so it must not outlast the run
  // call.
  run([this]() -> asio::awaitable<void> {
    auto [s, c] = co_await connected_pair();
    // GoogleTest's own ASSERT macros leave with a plain return, which a coroutine body may not
    // contain, hence CO_ASSERT for checks that later lines depend on.
    CO_ASSERT(s && c);
    auto client = co_await c->open_bidi(after(1s));
    CO_ASSERT(client.ok());
    // Nothing reaches the server until the client writes on the stream.
    const auto hello = pattern(1, 20);
    CO_ASSERT((co_await client->writer->write_all(hello)).ok());
    auto server = co_await s->accept_bidi(after(2s));
    CO_ASSERT(server.ok());
    auto got = co_await read_exact(*server->reader, hello.size());
    CO_ASSERT(got.ok());
    EXPECT_EQ(*got, hello);

    // Messages larger than a packet and larger than one read, in order.
    for (std::size_t size : {1u, 1500u, 65540u, 300000u}) {
      // The size doubles as the seed, so each round sends different content as well as a different
      // length. The bytes go from server to client, the opposite way to the hello above.
      const auto message = pattern(static_cast<std::uint32_t>(size), size);
      CO_ASSERT((co_await server->writer->write_all(message)).ok());
      auto back = co_await read_exact(*client->reader, size);
      CO_ASSERT(back.ok());
      EXPECT_EQ(*back, message) << size;
    }
    // Ends only the client's sending direction. The server's direction stays open until its own
    // finish further down.
    CO_ASSERT((co_await client->writer->finish()).ok());
    // The 20 bytes of the hello were already consumed, so an empty result shows that the end of
    // the stream follows them directly with nothing extra in between.
    auto rest = co_await read_to_end(*server->reader);
    CO_ASSERT(rest.ok());
    EXPECT_TRUE(rest->empty());
    // A finished stream reads as ended again, and refuses further writes.
    auto again = co_await server->reader->read_some(std::span<std::uint8_t>(got->data(), 1), after(1s));
    EXPECT_FALSE(again.ok());
    auto late = co_await client->writer->write_all(bytes("late"));
    // The order matters: error() is reached only once the result is known to be a failure.
    EXPECT_TRUE(!late.ok() && late.error().has_code(TransportErrc::stream_done));

    CO_ASSERT((co_await server->writer->finish()).ok());
    auto end = co_await read_to_end(*client->reader);
    CO_ASSERT(end.ok());
    EXPECT_TRUE(end->empty());
  }());
}

TEST_F(QuicTest, ThousandUniStreamsOf100KBArriveIntact) {
  start_server();
  run([this]() -> asio::awaitable<void> {
    auto [s, c] = co_await connected_pair();
    CO_ASSERT(s && c);
    constexpr std::uint32_t kStreams = 1000;
    constexpr std::size_t kSize = 100 * 1024;
    // The connection is a by-value parameter, so the coroutine frame holds its own reference
    // across every suspension. Stream i carries the pattern seeded with i, and a failed step ends
    // the loop early, leaving the count short of kStreams.
    auto send = [](std::shared_ptr<Connection> conn) -> asio::awaitable<int> {
      int sent = 0;
      for (std::uint32_t i = 0; i < kStreams; ++i) {
        auto stream = co_await conn->open_uni(after(10s));
        if (!stream) break;
        if (!(co_await (*stream)->write(pattern(i, kSize), after(10s))).ok()) break;
        if (!(co_await (*stream)->finish()).ok()) break;
        ++sent;
      }
      co_return sent;
    };
    auto receive = [](std::shared_ptr<Connection> conn) -> asio::awaitable<std::set<std::uint32_t>> {
      std::set<std::uint32_t> seen;
      for (std::uint32_t i = 0; i < kStreams; ++i) {
        auto stream = co_await conn->accept_uni(after(10s));
        if (!stream) break;
        auto data = co_await read_to_end(**stream);
        if (!data || data->size() != kSize) break;
        // The seed is recovered from the payload itself, so the receiver does not assume that
        // streams are accepted in the order they were opened. Rebuilding the whole pattern from it
        // then exposes any altered or misplaced byte.
        const auto seed = seed_of(*data);
        if (*data != pattern(seed, kSize)) break;
        seen.insert(seed);
      }
      co_return seen;
    };
    // Both sides run at once, so the receiver drains streams while the sender is still opening
    // more. Run one after the other, the sender could stall on stream or flow-control limits with
    // nobody reading.
    auto [sent, seen] = co_await (send(s) && receive(c));
    EXPECT_EQ(sent, static_cast<int>(kStreams));
    EXPECT_EQ(seen.size(), kStreams);
    // Together with the size check this pins down the exact set: 1000 distinct unsigned seeds
    // whose largest is 999 can only be 0 to 999, so none was lost or delivered twice in place of
    // another.
    EXPECT_EQ(*seen.rbegin(), kStreams - 1);
  }());
}

TEST_F(QuicTest, OpenerWaitsAtThePeersStreamLimitThenContinues) {
  start_server();
  run([this]() -> asio::awaitable<void> {
    auto [s, c] = co_await connected_pair();
    CO_ASSERT(s && c);
    const auto limit = transport_config().max_streams_uni;
    std::vector<std::shared_ptr<SendStream>> open;
    for (std::uint64_t i = 0; i < limit; ++i) {
      auto stream = co_await s->open_uni(after(2s));
      CO_ASSERT(stream.ok());
      CO_ASSERT((co_await (*stream)->write_all(bytes("x"))).ok());
      open.push_back(*stream);
    }
    auto blocked = co_await s->open_uni(after(300ms));
    CO_ASSERT(!blocked.ok());
    EXPECT_TRUE(blocked.error().has_code(TransportErrc::timed_out)) << blocked.error().display();

    // The client finishes reading one stream: the opener gets going again.
    // (Named locals: a lambda may not capture structured bindings in clang 14.)
    auto& server = s;
    auto& client = c;
    auto release_one = [&]() -> asio::awaitable<bool> {
      auto first = co_await client->accept_uni(after(2s));
      if (!first) co_return false;
      if (!(co_await open.front()->finish()).ok()) co_return false;
      auto data = co_await read_to_end(**first);
      co_return data.ok() && data->size() == 1;
    };
    auto open_more = [&]() -> asio::awaitable<bool> {
      auto more = co_await server->open_uni(after(5s));
      co_return more.ok();
    };
    auto [released, opened] = co_await (release_one() && open_more());
    EXPECT_TRUE(released);
    EXPECT_TRUE(opened);
  }());
}

TEST_F(QuicTest, ResetWithCodeZeroReachesThePeerAsAReset) {
  start_server();
  run([this]() -> asio::awaitable<void> {
    auto [s, c] = co_await connected_pair();
    CO_ASSERT(s && c);
    auto stream = co_await s->open_uni(after(1s));
    CO_ASSERT(stream.ok());
    CO_ASSERT((co_await (*stream)->write_all(pattern(7, 50000))).ok());
    (*stream)->reset(0);
    auto incoming = co_await c->accept_uni(after(2s));
    CO_ASSERT(incoming.ok());
    auto data = co_await read_to_end(**incoming);
    CO_ASSERT(!data.ok());
    EXPECT_TRUE(data.error().has_code(TransportErrc::stream_reset)) << data.error().display();
    // The code is optional, so a reset with code 0 stays distinct from no reset at all.
    EXPECT_EQ((*incoming)->reset_code(), std::optional<std::uint64_t>(0));
  }());
}

// More streams than the limit, each reset before its first byte: the
// receiver must credit them back although ngtcp2 never closes them.
TEST_F(QuicTest, StreamsResetBeforeAnyDataDoNotExhaustTheLimit) {
  start_server();
  run([this]() -> asio::awaitable<void> {
    auto [s, c] = co_await connected_pair();
    CO_ASSERT(s && c);
    const int count = static_cast<int>(transport_config().max_streams_uni) + 100;
    auto& server = s;
    auto& client = c;
    auto send = [&]() -> asio::awaitable<int> {
      int done = 0;
      for (int i = 0; i < count; ++i) {
        auto stream = co_await server->open_uni(after(5s));
        if (!stream) break;
        (*stream)->reset(0);
        ++done;
      }
      co_return done;
    };
    auto receive = [&]() -> asio::awaitable<int> {
      int resets = 0;
      for (int i = 0; i < count; ++i) {
        auto stream = co_await client->accept_uni(after(5s));
        if (!stream) break;
        auto data = co_await read_to_end(**stream);
        if (!data.ok() && data.error().has_code(TransportErrc::stream_reset)) ++resets;
      }
      co_return resets;
    };
    auto [sent, resets] = co_await (send() && receive());
    EXPECT_EQ(sent, count);
    EXPECT_EQ(resets, count);
  }());
}

TEST_F(QuicTest, StopSendingFailsTheWriterWithThePeersCode) {
  start_server();
  run([this]() -> asio::awaitable<void> {
    auto [s, c] = co_await connected_pair();
    CO_ASSERT(s && c);
    auto stream = co_await s->open_uni(after(1s));
    CO_ASSERT(stream.ok());
    CO_ASSERT((co_await (*stream)->write_all(pattern(3, 1000))).ok());
    auto incoming = co_await c->accept_uni(after(2s));
    CO_ASSERT(incoming.ok());
    // Reading exactly what was sent leaves the stream open and idle, so the stop arrives on a live
    // stream and not on one that has ended.
    CO_ASSERT((co_await read_exact(**incoming, 1000)).ok());
    (*incoming)->stop(7);
    Result<void> written;
    // The stop needs time to travel, so the first writes may still succeed. The loop starts
    // because a default Result counts as success, and it gives up after 100 tries with 10 ms
    // pauses.
    for (int i = 0; i < 100 && written.ok(); ++i) {
      written = co_await (*stream)->write(pattern(4, 10000), after(1s));
      if (written.ok()) co_await sleep_for(10ms);
    }
    CO_ASSERT(!written.ok());
    EXPECT_TRUE(written.error().has_code(TransportErrc::stream_stopped)) << written.error().display();
    // The code is polled for up to 100 times 10 ms, about one second, instead of being expected
    // the moment the write fails.
    for (int i = 0; i < 100 && !(*stream)->stop_code(); ++i) co_await sleep_for(10ms);
    EXPECT_EQ((*stream)->stop_code(), std::optional<std::uint64_t>(7));
    // The stream is gone but the connection carries on.
    auto next = co_await s->open_uni(after(1s));
    EXPECT_TRUE(next.ok());
  }());
}

TEST_F(QuicTest, WriteThatCannotGoOutInTimeFailsAndTheResetReachesThePeer) {
  start_server();
  run([this]() -> asio::awaitable<void> {
    auto [s, c] = co_await connected_pair();
    CO_ASSERT(s && c);
    auto stream = co_await s->open_uni(after(1s));
    CO_ASSERT(stream.ok());
    // Four times the stream's flow-control window, to a reader that reads nothing.
    const auto started = Clock::now();
    // 4 << 20 is 4194304 bytes, 4 MiB. With no reader to reopen the window, the write cannot
    // complete and must run into its 250 ms deadline.
    auto written = co_await (*stream)->write(pattern(5, 4 << 20), after(250ms));
    const auto took = Clock::now() - started;
    CO_ASSERT(!written.ok());
    EXPECT_TRUE(written.error().has_code(TransportErrc::timed_out)) << written.error().display();
    // The lower bound sits 10 ms under the deadline to allow for timer granularity; it shows that
    // the write really waited instead of failing at once.
    EXPECT_GE(took, 240ms);
    EXPECT_LT(took, 3s) << "bounded by its deadline, not by the write timeout";
    (*stream)->reset(0);
    auto incoming = co_await c->accept_uni(after(2s));
    CO_ASSERT(incoming.ok());
    auto data = co_await read_to_end(**incoming);
    CO_ASSERT(!data.ok());
    EXPECT_TRUE(data.error().has_code(TransportErrc::stream_reset));
    // Later streams are not held up.
    auto next = co_await s->open_uni(after(1s));
    CO_ASSERT(next.ok());
    CO_ASSERT((co_await (*next)->write(pattern(6, 1000), after(1s))).ok());
    CO_ASSERT((co_await (*next)->finish()).ok());
    auto more = co_await c->accept_uni(after(2s));
    CO_ASSERT(more.ok());
    auto content = co_await read_to_end(**more);
    CO_ASSERT(content.ok());
    EXPECT_EQ(*content, pattern(6, 1000));
  }());
}

TEST_F(QuicTest, PeerSeesCloseCodeAndReason) {
  start_server();
  const std::vector<std::pair<std::uint64_t, std::string>> closes = {
      {0, ""}, {1, "disconnected by host"}, {2, "replaced by another session"}, {3, "capture failed"}};
  for (const auto& [code, reason] : closes) {
    SCOPED_TRACE(code);
    // The init-captures copy code and reason into the closure, since structured bindings could not
    // be captured by name before C++20. Each round needs a new pair because the previous one has
    // been closed.
    run([this, code = code, reason = reason]() -> asio::awaitable<void> {
      auto [s, c] = co_await connected_pair();
      CO_ASSERT(s && c);
      // A pending operation on the client fails with the close.
      auto waiting = [](std::shared_ptr<Connection> conn) -> asio::awaitable<std::string> {
        auto r = co_await conn->accept_uni(after(5s));
        co_return r.ok() ? std::string("accepted") : r.error().display();
      };
      // The text is taken by value because the coroutine sleeps before using it, and a reference
      // could dangle by then. The 20 ms pause gives the client's accept time to be pending when
      // the close happens.
      auto closing = [](std::shared_ptr<Connection> conn, std::uint64_t k,
                        std::string text) -> asio::awaitable<void> {
        co_await sleep_for(20ms);
        conn->close(k, text);
      };
      // The accept runs alongside the close. If it returned a stream, the text would be "accepted"
      // and the search below would fail.
      std::string failure = co_await (waiting(c) && closing(s, code, reason));
      EXPECT_NE(failure.find("connection closed"), std::string::npos) << failure;
      auto info = co_await c->wait_closed(after(2s));
      CO_ASSERT(info.ok());
      EXPECT_EQ(info->kind, CloseInfo::Kind::application);
      EXPECT_TRUE(info->by_peer);
      EXPECT_EQ(info->code, code);
      EXPECT_EQ(info->reason, reason);
      // The closing side records the same code, but with by_peer false, so the two ends can tell
      // who closed.
      auto local = s->close_info();
      CO_ASSERT(local.has_value());
      EXPECT_FALSE(local->by_peer);
      EXPECT_EQ(local->code, code);
    }());
  }
}

TEST_F(QuicTest, DroppingTheLastHandleClosesWithCodeZero) {
  start_server();
  run([this]() -> asio::awaitable<void> {
    auto [s, c] = co_await connected_pair();
    CO_ASSERT(s && c);
    // Drops the shared pointer and is unrelated to a stream's reset. Another copy held elsewhere
    // would keep the connection object alive, and the close would not be triggered here.
    s.reset();
    auto info = co_await c->wait_closed(after(2s));
    CO_ASSERT(info.ok());
    EXPECT_EQ(info->kind, CloseInfo::Kind::application);
    EXPECT_EQ(info->code, 0u);
    EXPECT_TRUE(info->reason.empty());
  }());
}

TEST_F(QuicTest, CancelledWaitEndsPromptlyAndLeavesTheConnectionUsable) {
  start_server();
  run([this]() -> asio::awaitable<void> {
    auto [s, c] = co_await connected_pair();
    CO_ASSERT(s && c);
    const auto started = Clock::now();
    // The operator cancels the slower side and waits for it to wind up. Index 1 means the sleep
    // won; an accept that returned early, even with an error Result, would give index 0. The 2 s
    // bound below shows that the cancelled accept did not run on to its 10 s deadline.
    auto outcome = co_await (c->accept_uni(after(10s)) || sleep_for(50ms));
    EXPECT_EQ(outcome.index(), 1u);
    EXPECT_LT(Clock::now() - started, 2s);
    auto stream = co_await s->open_uni(after(1s));
    CO_ASSERT(stream.ok());
    CO_ASSERT((co_await (*stream)->write(pattern(9, 100), after(1s))).ok());
    auto incoming = co_await c->accept_uni(after(2s));
    CO_ASSERT(incoming.ok());
    // Takes all 100 bytes sent so far, so the next read has nothing to return and stays pending
    // until it is cancelled.
    auto first = co_await read_exact(**incoming, 100);
    CO_ASSERT(first.ok());

    // A read abandoned for a deadline of the caller's own (as a "no hello in
    // 10 s" rule would do) consumes nothing: the bytes sent later all arrive.
    std::array<std::uint8_t, 64> buf{};
    auto read = co_await ((*incoming)->read_some(buf) || sleep_for(50ms));
    EXPECT_EQ(read.index(), 1u);
    CO_ASSERT((co_await (*stream)->write(pattern(10, 100), after(1s))).ok());
    CO_ASSERT((co_await (*stream)->finish()).ok());
    // Had the abandoned read taken a full buffer of 64 bytes with it, only 36 of the 100 would be
    // left here and the comparison would fail.
    auto rest = co_await read_to_end(**incoming);
    CO_ASSERT(rest.ok());
    EXPECT_EQ(*rest, pattern(10, 100));
  }());
}

}  // namespace
}  // namespace corvel::core::transport::testing

namespace corvel::core::transport::testing {
namespace {

// What the peer sent before a local close stays unread: a host that closes
// a connection acts on none of the input still buffered for it, and lets
// that memory go at the close.
TEST_F(QuicTest, ReadsFailOnceClosedLocallyEvenWithDataBuffered) {
  start_server();
  run([this]() -> asio::awaitable<void> {
    auto [s, c] = co_await connected_pair();
    CO_ASSERT(s && c);
    auto client = co_await c->open_bidi(after(1s));
    CO_ASSERT(client.ok());
    const auto sent = pattern(7, 200'000);
    CO_ASSERT((co_await client->writer->write_all(sent)).ok());
    auto server = co_await s->accept_bidi(after(2s));
    CO_ASSERT(server.ok());
    auto first = co_await read_exact(*server->reader, 1);
    CO_ASSERT(first.ok());
    // Let the rest arrive and wait in the stream's buffer.
    co_await sleep_for(100ms);
    s->close(1, "disconnected by host");
    std::array<std::uint8_t, 4096> buffer{};
    auto after_close = co_await server->reader->read_some(buffer, after(1s));
    CO_ASSERT(!after_close.ok());
    EXPECT_TRUE(after_close.error().has_code(TransportErrc::connection_closed))
        << after_close.error().display();
    // The same holds when the peer's close came first.
    auto [s2, c2] = co_await connected_pair();
    CO_ASSERT(s2 && c2);
    auto client2 = co_await c2->open_bidi(after(1s));
    CO_ASSERT(client2.ok());
    CO_ASSERT((co_await client2->writer->write_all(sent)).ok());
    auto server2 = co_await s2->accept_bidi(after(2s));
    CO_ASSERT(server2.ok());
    c2->close(0, "");
    (void)co_await s2->wait_closed(after(2s));
    s2->close(0, "");
    auto late = co_await server2->reader->read_some(buffer, after(1s));
    EXPECT_FALSE(late.ok());
  }());
}

}  // namespace
}  // namespace corvel::core::transport::testing
