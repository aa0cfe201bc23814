// The control stream carries framed protocol messages unchanged.
#include "corvel/core/async/message_io.hpp"
#include "quic_fixture.hpp"

namespace corvel::core::transport::testing {
namespace {

TEST_F(QuicTest, FramedMessagesRoundTripOnTheControlStream) {
  start_server();
  run([this]() -> asio::awaitable<void> {
    auto [s, c] = co_await connected_pair();
    CO_ASSERT(s && c);
    auto device = co_await c->open_bidi(after(1s));
    CO_ASSERT(device.ok());

    ClientHello hello;
    hello.device_id = "ab";
    hello.device_name = "Pad";
    hello.credential = Credential::Pair{std::string(32, 'f')};
    hello.viewport = Viewport{390, 844};
    // Covers messages with nested fields, numbers, a flag and no payload. 0.5 and 0.25 are exact
    // in binary, so comparing the floats for equality below is sound.
    const std::vector<ClientMessage> sent = {
        ClientMessage::Hello{hello},
        ClientMessage::Input{InputEvent::PointerMove{0.5f, 0.25f}},
        ClientMessage::SetPaused{true},
        ClientMessage::RequestKeyframe{},
    };
    // Writing comes before accept_bidi because a QUIC peer learns of a stream only when its first
    // frame arrives.
    for (const auto& m : sent) CO_ASSERT((co_await write_message(*device->writer, m)).ok());
    CO_ASSERT((co_await device->writer->finish()).ok());

    auto host = co_await s->accept_bidi(after(2s));
    CO_ASSERT(host.ok());
    for (const auto& expected : sent) {
      // Two things are checked: `ok()` means the read did not fail, `has_value()` that it gave a
      // message and not the end of the stream.
      auto got = co_await read_message<ClientMessage>(*host->reader);
      CO_ASSERT(got.ok() && got->has_value());
      EXPECT_TRUE(**got == expected);
    }
    // The client's finish() shows up as a successful read with no message, distinct from an error.
    auto end = co_await read_message<ClientMessage>(*host->reader);
    CO_ASSERT(end.ok());
    EXPECT_FALSE(end->has_value());

    // finish() ended only the client's sending half, so the host can still answer on the same
    // stream.
    CO_ASSERT(
        (co_await write_message(*host->writer, HostMessage{HostMessage::Denied{DenyReason::Rejected}})).ok());
    CO_ASSERT((co_await host->writer->finish()).ok());
    auto denied = co_await read_message<HostMessage>(*device->reader);
    CO_ASSERT(denied.ok() && denied->has_value());
    EXPECT_TRUE(**denied == HostMessage{HostMessage::Denied{DenyReason::Rejected}});
  }());
}

}  // namespace
}  // namespace corvel::core::transport::testing
