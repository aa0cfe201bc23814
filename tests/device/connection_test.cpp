// The device's connection in steps against a fake host on loopback QUIC: the
// hello and messages both ways, frames and the ways a frame stream ends, and
// the errors of dialling and of waits that run out.
#include "device/connection.hpp"

#include <array>
#include <chrono>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/io_context.hpp>
#include <asio/steady_timer.hpp>
#include <asio/strand.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/use_future.hpp>
#include <gtest/gtest.h>

#include "corvel/core/async/message_io.hpp"
#include "corvel/core/transport/endpoint.hpp"
#include "support/co_assert.hpp"

namespace corvel::device {
namespace {

using namespace std::chrono_literals;
using core::ClientMessage;
using core::HostMessage;
using core::VideoFrame;
using core::transport::after;
using core::transport::BidiStream;
using core::transport::Connection;

// One identity serves the whole test process, made on the first call. The endpoint presents it and
// dial_with() pins its fingerprint, so both must come from this same object; a fresh identity per
// call would make each dial fail the certificate check.
const core::HostIdentity& identity() {
  static const core::HostIdentity id = [] {
    auto r = core::HostIdentity::generate();
    EXPECT_TRUE(r.ok());
    return *r;
  }();
  return id;
}

// The payload is one NAL unit behind a four-byte big-endian length: 4 covers 0x65, 0x88, 0x84 and
// the low byte of `sequence`. Frames with different low bytes therefore differ in their data as
// well as in their header, so comparing whole frames shows up a mix-up.
VideoFrame key_frame(std::uint64_t sequence) {
  VideoFrame f;
  f.header.sequence = sequence;
  f.header.keyframe = true;
  f.header.width = 64;
  f.header.height = 48;
  f.header.sps = {0x67, 0x64, 0x00, 0x0a};
  f.header.pps = {0x68, 0xee, 0x3c, 0x80};
  f.data = {0, 0, 0, 4, 0x65, 0x88, 0x84, static_cast<std::uint8_t>(sequence)};
  return f;
}

// Runs on the executor of the awaiting coroutine. admit() races it against accept(), which is
// given no deadline of its own.
asio::awaitable<void> sleep_for(Clock::duration d) {
  asio::steady_timer timer(co_await asio::this_coro::executor, d);
  co_await timer.async_wait(asio::use_awaitable);
}

// The fake host's side of the one connection a test makes.
struct HostSide {
  std::shared_ptr<Connection> conn;
  // The bidirectional stream the device opened: its reader yields the client's messages and its
  // writer carries the host's.
  BidiStream control;
};

// Two threads run one io_context for both sides. The test's own thread only blocks in run(), so
// the bodies of the tests execute on those threads, and the endpoint and its connections need them
// until the destructor has seen the connections go.
class ConnectionTest : public ::testing::Test {
 protected:
  // The work guard has to exist before the threads start, since run() would return at once on a
  // context with nothing to do.
  ConnectionTest() : work_(asio::make_work_guard(io_)) {
    for (int i = 0; i < 2; ++i) threads_.emplace_back([this] { io_.run(); });
    // Port 0 lets the system pick a free port, so test processes can run side by side; the tests
    // ask local_address() for the real one.
    auto server = core::transport::server_endpoint(
        io_.get_executor(), asio::ip::udp::endpoint(asio::ip::make_address("127.0.0.1"), 0), identity());
    EXPECT_TRUE(server.ok());
    if (server) server_ = *server;
  }

  // The order matters: the endpoint is closed and released first, then the threads keep running
  // until the live connections are gone, and only then is the context stopped. Stopping earlier
  // would leave the closing work of the connections without a thread to run it.
  ~ConnectionTest() override {
    if (server_) server_->close();
    server_.reset();
    // The wait is bounded, so a connection that stays alive delays the teardown by five seconds at
    // most instead of hanging it here.
    const auto end = Clock::now() + 5s;
    while (core::transport::live_connection_count() != 0 && Clock::now() < end)
      std::this_thread::sleep_for(5ms);
    work_.reset();
    // stop() makes run() return even if handlers are still queued. The threads must then be
    // joined, because destroying a joinable std::thread terminates the process.
    io_.stop();
    for (auto& t : threads_) t.join();
  }

  // Runs `body` on a strand (the host's and the device's sides it runs side by
  // side share its state) and waits for it.
  void run(asio::awaitable<void> body) {
    // get() blocks the test's thread until the body has ended and rethrows an exception that left
    // it. Without the strand, the two threads could resume both branches of a combined await at
    // the same time.
    asio::co_spawn(asio::make_strand(io_), std::move(body), asio::use_future).get();
  }

  // The host's side of the next connection that completes its handshake,
  // with its control stream.
  asio::awaitable<std::shared_ptr<HostSide>> admit() {
    using namespace asio::experimental::awaitable_operators;
    // The operator completes with whichever side finishes first and cancels the other. Index 0
    // means accept() won, but what it yields can still be empty, so both are checked before it is
    // dereferenced.
    auto incoming = co_await (server_->accept() || sleep_for(5s));
    if (incoming.index() != 0 || !std::get<0>(incoming)) co_return nullptr;
    auto conn = co_await (*std::get<0>(incoming))->admit(after(5s));
    if (!conn) co_return nullptr;
    // The device opens this stream, so the wait succeeds only if the other side gets as far as
    // sending on it; a dial without a hello would end here with null after five seconds.
    auto control = co_await (*conn)->accept_bidi(after(5s));
    if (!control) co_return nullptr;
    co_return std::make_shared<HostSide>(HostSide{*conn, std::move(*control)});
  }

  // A device dialled (the handshake needs the host's side at the same time)
  // that sent `hello`; null on failure.
  asio::awaitable<std::shared_ptr<DeviceConnection>> dial_with(core::ClientHello hello) {
    // Pins the fingerprint of the very identity the endpoint was created with, which is what lets
    // the handshake succeed.
    auto dialled =
        co_await DeviceConnection::dial(server_->local_address(), identity().fingerprint(), after(5s));
    if (!dialled) co_return nullptr;
    auto device = std::make_shared<DeviceConnection>(std::move(*dialled));
    // The control stream reaches the host with the hello.
    auto sent = co_await device->send_hello(std::move(hello));
    if (!sent) co_return nullptr;
    co_return device;
  }

  // Either pointer is null when its side failed, so a test has to check both before using one.
  struct Both {
    std::shared_ptr<DeviceConnection> device;
    std::shared_ptr<HostSide> host;
  };
  asio::awaitable<Both> connect_with(core::ClientHello hello) {
    using namespace asio::experimental::awaitable_operators;
    // Awaits both sides together and yields a tuple in the order written. A side that fails
    // returns null instead of throwing, so it does not cancel the other, which goes on until it
    // succeeds or meets its own deadline.
    auto both = co_await (dial_with(std::move(hello)) && admit());
    co_return Both{std::move(std::get<0>(both)), std::move(std::get<1>(both))};
  }

  // Declared first and so destroyed last, after the guard, the threads and the endpoint that refer
  // to it.
  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> work_;
  std::vector<std::thread> threads_;
  // Stays null if the endpoint could not be opened, which the destructor allows for.
  std::shared_ptr<core::transport::ServerEndpoint> server_;
};

TEST_F(ConnectionTest, HelloMessagesAndFramesBothWaysUntilTheHostEndsItsHalf) {
  // The lambda object holds the captured `this` for the coroutine. It is a temporary that lives
  // until run() returns, and run() returns only after the body has ended, so the capture stays
  // valid across each suspension.
  run([this]() -> asio::awaitable<void> {
    // Named: g++ 12 mishandles class temporaries inside co_await expressions.
    core::ClientHello hello_sent = pairing_hello("dev-1", "Pad", "0123", core::Viewport{390, 844});
    Both both = co_await connect_with(std::move(hello_sent));
    // A coroutine cannot contain the plain return statement in gtest's ASSERT_ macros, hence
    // CO_ASSERT for checks that later lines depend on.
    CO_ASSERT(both.device && both.host);
    auto& device = both.device;
    auto& host = both.host;
    core::transport::BoundedReader reader(*host->control.reader, after(5s));
    auto hello = co_await core::read_message<ClientMessage>(reader);
    // Three things can be absent: a successful read, a message in it, and the expected
    // alternative. `got` and `pair` below point into `hello`, which has to stay alive while they
    // are used.
    CO_ASSERT(hello && *hello && (*hello)->get_if<ClientMessage::Hello>());
    const core::ClientHello& got = (*hello)->get_if<ClientMessage::Hello>()->hello;
    EXPECT_EQ(got.device_id, "dev-1");
    EXPECT_EQ(got.device_name, "Pad");
    EXPECT_EQ(got.viewport, (core::Viewport{390, 844}));
    const auto* pair = got.credential.get_if<core::Credential::Pair>();
    CO_ASSERT(pair);
    EXPECT_EQ(pair->token, "0123");

    const ClientMessage keyframe = ClientMessage::RequestKeyframe{};
    CO_ASSERT(co_await device->send(keyframe));
    auto asked = co_await core::read_message<ClientMessage>(reader);
    EXPECT_TRUE(asked && *asked && (*asked)->get_if<ClientMessage::RequestKeyframe>());

    // The code is text and starts with a zero on purpose: handled as a number, it would come back
    // as 42042.
    const HostMessage code = HostMessage::ConfirmationCode{"042042"};
    CO_ASSERT(co_await core::write_message<HostMessage>(*host->control.writer, code));
    const VideoFrame sent = key_frame(3);
    auto encoded = core::encode_frame(sent);
    CO_ASSERT(encoded);
    // The frame gets a one-way stream of its own, apart from the control stream, and finish()
    // marks where the frame ends.
    auto stream = co_await host->conn->open_uni(after(5s));
    CO_ASSERT(stream);
    CO_ASSERT(co_await (*stream)->write(*encoded, after(5s)));
    CO_ASSERT(co_await (*stream)->finish());
    // The control half is ended before the device has read anything from it. The device must still
    // get the confirmation code first and see the end only on its next read.
    CO_ASSERT(co_await host->control.writer->finish());

    auto message = co_await device->next_message(after(5s));
    CO_ASSERT(message && *message && (*message)->get_if<HostMessage::ConfirmationCode>());
    EXPECT_EQ((*message)->get_if<HostMessage::ConfirmationCode>()->code, "042042");
    auto frame = co_await device->next_frame(after(5s));
    CO_ASSERT(frame.ok());
    EXPECT_EQ(*frame, sent);
    // An ended half is a success that holds no message, which sets it apart from an error such as
    // a wait that ran out.
    auto ended = co_await device->next_message(after(5s));
    CO_ASSERT(ended.ok());
    EXPECT_FALSE(*ended);  // the host's half ended

    // The code and the reason are arbitrary; what counts is that the host reads back the same two
    // values.
    device->close(7, "bye");
    auto closed = co_await host->conn->wait_closed(after(5s));
    CO_ASSERT(closed);
    EXPECT_EQ(closed->code, 7u);
    EXPECT_EQ(closed->reason, "bye");
    EXPECT_TRUE(device->is_closed());
  }());
}

// All cases share one connection and run in turn, so each case after the first also shows that the
// stream before it, however it ended, left the connection usable.
TEST_F(ConnectionTest, FrameStreamsEndReceivedUndecodableResetOrIncomplete) {
  enum class Host { whole, garbage, reset_halfway, left_open };
  struct Case {
    const char* name;
    Host host;
    std::size_t outcome;  // the FrameOutcome alternative
  };
  // Static, so the coroutine lambda can use the table without capturing it.
  static constexpr Case cases[] = {
      {"a whole frame", Host::whole, 0},
      {"bytes that are no frame", Host::garbage, 1},
      {"reset halfway", Host::reset_halfway, 2},
      {"left open past the deadline", Host::left_open, 3},
  };
  run([this]() -> asio::awaitable<void> {
    core::ClientHello hello = secret_hello("dev-1", "Pad", std::string(64, 'c'));
    Both both = co_await connect_with(std::move(hello));
    CO_ASSERT(both.device && both.host);
    auto& device = both.device;
    auto& host = both.host;
    for (const Case& c : cases) {
      const VideoFrame sent = key_frame(1);
      auto encoded = core::encode_frame(sent);
      CO_ASSERT(encoded);
      std::vector<std::uint8_t> content = *encoded;
      if (c.host == Host::garbage) content = {0, 0, 0, 2, 0xff, 0xff, 0xff};
      // Half a frame is sent in both cases; they differ in what follows. One stream is then reset,
      // while the other gets neither a finish nor a reset, so only the reader's deadline can end
      // it.
      if (c.host == Host::reset_halfway || c.host == Host::left_open) content.resize(content.size() / 2);
      auto stream = co_await host->conn->open_uni(after(5s));
      CO_ASSERT(stream);
      CO_ASSERT(co_await (*stream)->write(content, after(5s)));
      if (c.host == Host::whole || c.host == Host::garbage) CO_ASSERT(co_await (*stream)->finish());
      if (c.host == Host::reset_halfway) (*stream)->reset(0);

      auto received = co_await device->next_frame_stream(after(5s));
      CO_ASSERT(received);
      // Only the stream left open has to sit out its deadline, so only that one is short. The
      // others get ample time, so that a slow machine does not turn them into timeouts.
      const FrameOutcome outcome =
          co_await read_frame(**received, after(c.host == Host::left_open ? 300ms : 5s));
      EXPECT_EQ(outcome.index(), c.outcome) << c.name;
      if (const auto* whole = std::get_if<FrameReceived>(&outcome)) {
        EXPECT_EQ(whole->frame, sent);
        // The size is that of the whole encoded frame, header included, not just of `data`.
        EXPECT_EQ(whole->size, encoded->size());
      }
      if (c.host == Host::left_open) {
        // The device gave up on it: the host learns of that (a round trip later).
        const auto end = Clock::now() + 5s;
        // Polls for the stop code by writing a byte at a time. The result of a write is ignored
        // because it may fail once the device has refused the stream; the loop ends on the code or
        // after five seconds.
        while (!(*stream)->stop_code() && Clock::now() < end) {
          const std::array<std::uint8_t, 1> more{0};
          (void)co_await (*stream)->write(more, after(100ms));
        }
        EXPECT_EQ((*stream)->stop_code(), std::optional<std::uint64_t>(0)) << c.name;
      }
    }
  }());
}

TEST_F(ConnectionTest, DiallingTheWrongHostAndWaitsThatRunOutAreErrors) {
  run([this]() -> asio::awaitable<void> {
    using namespace asio::experimental::awaitable_operators;
    const auto remote = server_->local_address();
    // The address is right and only the pinned fingerprint is not the host's. admit() has to run
    // alongside so that the handshake gets as far as the certificate check.
    auto attempt = co_await (DeviceConnection::dial(remote, std::string(64, '0'), after(5s)) && admit());
    auto& wrong = std::get<0>(attempt);
    CO_ASSERT(!wrong);
    EXPECT_FALSE(std::get<1>(attempt));
    const std::string text = wrong.error().display();
    // The port is chosen at run time, so the expected prefix is built from the address. The cause
    // is searched for instead of compared, which leaves room for other text around it.
    EXPECT_TRUE(text.starts_with("connecting to " + core::transport::format_address(remote) + ": ")) << text;
    EXPECT_NE(text.find("server certificate does not match the pinned fingerprint"), std::string::npos)
        << text;

    // Uses the same endpoint as the refused dial, so it also shows that the refusal did not stop
    // the endpoint from accepting.
    core::ClientHello hello = secret_hello("dev-1", "Pad", std::string(64, 'c'));
    Both both = co_await connect_with(std::move(hello));
    CO_ASSERT(both.device && both.host);
    auto& device = both.device;  // the host's side stays open and silent
    // Silence has to be an error here, unlike the end of the host's half, which next_message()
    // reports as a success without a message.
    auto frame = co_await device->next_frame(after(200ms));
    EXPECT_FALSE(frame.ok());
    auto message = co_await device->next_message(after(200ms));
    EXPECT_FALSE(message.ok());
  }());
}

}  // namespace
}  // namespace corvel::device
