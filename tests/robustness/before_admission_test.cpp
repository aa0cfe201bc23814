// Peers that never prove themselves, against a live session: a flood of
// connections that push data and try extra streams, a flood of handshakes
// and junk Initials, and a table of hostile first messages. The host holds
// a bounded amount for them, drops each by its deadline, keeps the session's
// frames flowing and keeps admitting real devices.
#include <algorithm>
#include <cstdio>

#include <asio/detached.hpp>

#include "robustness/robustness_fixture.hpp"

namespace corvel::host {
namespace {

// What the host answers a first message with: nothing but a close with code
// 0, or exactly one denial and the end of its half of the control stream.
struct FirstMessageCase {
  const char* name;
  std::vector<std::uint8_t> bytes;
  bool finish;                       // the device ends its half after the bytes
  std::optional<DenyReason> denied;  // none: dropped silently
};

std::vector<std::uint8_t> framed(const ClientMessage& message) {
  auto bytes = core::frame_message(message);
  EXPECT_TRUE(bytes.ok());
  return bytes.ok() ? *bytes : std::vector<std::uint8_t>();
}

std::vector<std::uint8_t> framed_body(const std::vector<std::uint8_t>& body) {
  std::vector<std::uint8_t> out(4 + body.size());
  out[2] = static_cast<std::uint8_t>(body.size() >> 8);
  out[3] = static_cast<std::uint8_t>(body.size());
  std::copy(body.begin(), body.end(), out.begin() + 4);
  return out;
}

TEST_F(RobustnessTest, HostileFirstMessagesGetTheExactReplyOrNothing) {
  timing_.hello = 300ms;
  seed("device-1");
  start();
  ClientHello version_two = pair_hello(host_->create_offer({}).token);
  version_two.protocol_version = 2;
  const std::vector<FirstMessageCase> cases = {
      {"oversized prefix", {0, 1, 0, 1}, false, std::nullopt},
      {"empty body", {0, 0, 0, 0}, false, std::nullopt},
      {"truncated prefix then end", {0, 0}, true, std::nullopt},
      {"stalled partial body", {0, 0, 0, 10, 0, 1}, false, std::nullopt},
      {"wrong first message", framed(ClientMessage::RequestKeyframe{}), false, std::nullopt},
      {"version 2", framed(ClientMessage::Hello{version_two}), false, DenyReason::UnsupportedVersion},
      // Hello, version 1, id "ab", name FF 61 64, Pair with an empty token, no viewport.
      {"invalid UTF-8", framed_body({0, 1, 2, 0x61, 0x62, 3, 0xff, 0x61, 0x64, 0, 0, 0}), false,
       std::nullopt},
      {"bad varint", framed_body({0, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff}), false,
       std::nullopt},
      {"bad option byte", framed_body({0, 1, 2, 0x61, 0x62, 3, 0x50, 0x61, 0x64, 0, 0, 2}), false,
       std::nullopt},
      {"wrong token", framed(ClientMessage::Hello{pair_hello(std::string(32, '0'))}), false,
       DenyReason::InvalidToken},
      {"short token", framed(ClientMessage::Hello{pair_hello("ab")}), false, DenyReason::InvalidToken},
      {"wrong secret", framed(ClientMessage::Hello{secret_hello("device-1", "not the secret")}), false,
       DenyReason::UnknownDevice},
      {"unknown device", framed(ClientMessage::Hello{secret_hello("device-9", secret_of("device-9"))}), false,
       DenyReason::UnknownDevice},
  };
  run([&]() -> asio::awaitable<void> {
    for (const auto& c : cases) {
      auto conn = co_await connect_from("127.0.0.1");
      CO_ASSERT(conn);
      auto control = co_await (*conn)->open_bidi(after(2s));
      CO_ASSERT(control);
      CO_ASSERT(co_await control->writer->write(c.bytes, after(2s)));
      if (c.finish) CO_ASSERT(co_await control->writer->finish());
      // Everything the host sends on the control stream, until it ends or fails.
      std::vector<std::uint8_t> reply;
      bool ended = false;
      for (;;) {
        std::array<std::uint8_t, 256> buffer{};
        auto n = co_await control->reader->read_some(buffer, after(3s));
        if (!n || *n == 0) {
          ended = n.ok();
          break;
        }
        reply.insert(reply.end(), buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(*n));
      }
      auto closed = co_await (*conn)->wait_closed(after(3s));
      CO_ASSERT(closed);
      if (c.denied) {
        auto expected = core::frame_message(HostMessage::Denied{*c.denied});
        CO_ASSERT(expected);
        EXPECT_EQ(reply, *expected) << c.name;
        EXPECT_TRUE(ended) << c.name << ": the host's half ends after the denial";
      } else {
        EXPECT_TRUE(reply.empty()) << c.name;
        EXPECT_FALSE(control->reader->reset_code()) << c.name << ": a reset went out before the close";
        EXPECT_TRUE(closed->by_peer) << c.name;
        EXPECT_EQ(closed->kind, CloseInfo::Kind::application) << c.name;
        EXPECT_EQ(closed->code, 0u) << c.name;
      }
      EXPECT_FALSE(events_->try_pop()) << c.name;
    }
    // And the host keeps serving.
    Device device = co_await open_session("device-1");
    EXPECT_TRUE(device.conn);
  }());
}

// Hundreds of connections from many addresses, each announcing a maximal
// hello it never completes and trying for more streams, while a session
// streams. Over the caps they are refused before the handshake; the rest
// are held to the early window and dropped at the hello deadline.
TEST_F(RobustnessTest, ConnectionFloodIsBoundedAndDroppedByItsDeadlines) {
  timing_.control_stream = 1s;
  timing_.hello = 1s;
  seed("device-1");
  start();
  start_frames();
  auto received = std::make_shared<std::atomic<int>>(0);
  auto stop = std::make_shared<std::atomic<bool>>(false);
  std::atomic<std::size_t> most_buffered{0};
  std::atomic<bool> sampling{true};
  std::thread sampler([&] {
    while (sampling) {
      const auto now = core::transport::buffered_bytes().received;
      if (now > most_buffered) most_buffered = now;
      std::this_thread::sleep_for(5ms);
    }
  });

  constexpr int kFlood = 160;
  std::atomic<int> refused{0}, dropped{0}, other{0};
  run([&]() -> asio::awaitable<void> {
    Device device = co_await open_session("device-1");
    CO_ASSERT(device.conn);
    auto executor = co_await asio::this_coro::executor;
    asio::co_spawn(executor, count_frames(device, received, stop), asio::detached);
    const int emitted_before = emitted_.load();
    const int received_before = received->load();

    auto flood_one = [&](int i) -> asio::awaitable<void> {
      auto conn = co_await connect_from("127.0.1." + std::to_string(1 + i % 40));
      if (!conn) {
        ++refused;
        co_return;
      }
      auto control = co_await (*conn)->open_bidi(after(1s));
      if (control) {
        // A hello of the largest size, one byte short.
        std::vector<std::uint8_t> partial(4 + core::MAX_MESSAGE_LEN - 1, 0x5a);
        partial[0] = 0;
        partial[1] = 1;
        partial[2] = 0;
        partial[3] = 0;
        (void)co_await control->writer->write(partial, after(500ms));
        // No other stream is allowed before admission.
        auto extra = co_await (*conn)->open_uni(after(200ms));
        auto second = co_await (*conn)->open_bidi(after(200ms));
        if (extra || second) ++other;
      }
      auto closed = co_await (*conn)->wait_closed(after(5s));
      if (closed && closed->by_peer && closed->kind == CloseInfo::Kind::application && closed->code == 0) {
        ++dropped;
      } else {
        ++other;
      }
    };
    // The attackers run on threads of their own: their handshakes cost them,
    // not the host's io threads.
    auto remaining = std::make_shared<std::atomic<int>>(kFlood);
    for (int i = 0; i < kFlood; ++i) {
      asio::co_spawn(attacker_, flood_one(i), [remaining](std::exception_ptr) { --*remaining; });
    }
    const auto limit = Clock::now() + 30s;
    while (*remaining > 0 && Clock::now() < limit) co_await sleep_for(20ms);
    const int emitted = emitted_.load() - emitted_before;
    const int got = received->load() - received_before;
    EXPECT_GE(got * 10, emitted * 8) << got << " of " << emitted << " frames during the flood";
    std::printf("connection flood: %d of %d frames delivered\n", got, emitted);
    *stop = true;
  }());
  std::printf(
      "connection flood: %d refused, %d dropped by their deadlines, %d otherwise; at most %zu KiB buffered\n",
      refused.load(), dropped.load(), other.load(), most_buffered.load() >> 10);
  sampling = false;
  sampler.join();
  stop_frames();
  EXPECT_EQ(refused + dropped, kFlood) << other << " ended otherwise";
  EXPECT_GE(dropped.load(), 8);
  EXPECT_GT(refused.load(), 0);
  // 32 connections held to 128 KiB windows, plus the session's own buffers.
  EXPECT_LT(most_buffered.load(), std::size_t{16} << 20);
}

// Handshakes started as fast as one thread can, many more at once than the
// host's cap of 16, plus junk Initials, against a live session: the
// attempts over the cap get a Retry, the session keeps its frames, a second
// device is welcomed while the flood goes on, and the stream buffers stay
// bounded.
TEST_F(RobustnessTest, HandshakeFloodOverTheCapGetsRetriesAndKeepsTheSession) {
  seed("device-1");
  seed("device-2");
  start();
  start_frames();
  auto received = std::make_shared<std::atomic<int>>(0);
  auto stop = std::make_shared<std::atomic<bool>>(false);
  std::atomic<bool> flooding{true};
  std::atomic<int> handshakes{0}, in_flight{0}, most_in_flight{0};
  std::atomic<std::size_t> most_buffered{0};
  const std::uint64_t retries_before = core::transport::retries_sent();

  std::thread junk([&] {
    asio::io_context local;
    asio::ip::udp::socket socket(local, asio::ip::udp::endpoint(asio::ip::make_address("127.0.0.3"), 0));
    std::mt19937 rng(7);
    std::error_code ec;
    for (int i = 0; i < 3000 && flooding; ++i) {
      socket.send_to(asio::buffer(junk_initial(rng)), host_->local_addr(), 0, ec);
      if (i % 100 == 99) std::this_thread::sleep_for(5ms);
    }
  });
  std::thread sampler([&] {
    while (flooding) {
      const auto now = core::transport::buffered_bytes();
      most_buffered = std::max(most_buffered.load(), now.received + now.to_send);
      std::this_thread::sleep_for(5ms);
    }
  });

  run([&]() -> asio::awaitable<void> {
    Device device = co_await open_session("device-1");
    CO_ASSERT(device.conn);
    auto executor = co_await asio::this_coro::executor;
    asio::co_spawn(executor, count_frames(device, received, stop), asio::detached);
    const int emitted_before = emitted_.load();
    const int received_before = received->load();

    // One client: a handshake from its own address, closed at once.
    auto client = [&](int i) -> asio::awaitable<void> {
      auto conn = co_await connect_from("127.0.2." + std::to_string(1 + i % 200), 3s);
      if (conn) {
        ++handshakes;
        (*conn)->close(0, "");
      }
      --in_flight;
    };
    // The attackers' one thread keeps 64 handshakes going at all times.
    std::atomic<bool> launching{true};
    auto launcher = [&]() -> asio::awaitable<void> {
      for (int i = 0; flooding; ++i) {
        while (in_flight >= 64 && flooding) co_await sleep_for(1ms);
        if (!flooding) break;
        const int now = ++in_flight;
        most_in_flight = std::max(most_in_flight.load(), now);
        asio::co_spawn(attacker_, client(i), asio::detached);
      }
      launching = false;
    };
    asio::co_spawn(attacker_, launcher(), asio::detached);

    co_await sleep_for(1500ms);
    const int emitted = emitted_.load() - emitted_before;
    const int got = received->load() - received_before;
    EXPECT_GE(got * 10, emitted * 8) << got << " of " << emitted << " frames during the flood";

    // A second device, during the flood. The flood holds most of the 32
    // places of connections waiting for admission, so an attempt may be
    // refused before its handshake; the device dials again, as it would.
    const auto asked = Clock::now();
    int refusals = 0;
    Device second;
    while (!second.conn && Clock::now() - asked < 2s) {
      auto dialled = co_await device::DeviceConnection::dial(host_->local_addr(), fingerprint_,
                                                             after(asked + 2s - Clock::now()));
      if (!dialled) {
        if (!dialled.error().has_code(TransportErrc::refused)) break;
        ++refusals;
        co_await sleep_for(10ms);
        continue;
      }
      auto link = std::make_shared<device::DeviceConnection>(std::move(*dialled));
      second = Device{link, link->connection(), link->control()};
      if (!co_await second.link->send_hello(secret_hello("device-2", secret_of("device-2")))) break;
      auto welcome = co_await second.next(std::max<Clock::duration>(asked + 2s - Clock::now(), 1ms));
      if (!welcome || !welcome->get_if<HostMessage::Welcome>()) second.conn.reset();
      break;
    }
    const auto welcomed_in = Clock::now() - asked;
    EXPECT_TRUE(second.conn && welcomed_in < 2s) << "the second device was not welcomed within 2 s";
    std::printf(
        "handshake flood: %d of %d frames delivered, %d handshakes, at most %d at once, %llu retries; "
        "second device welcomed in %lld ms after %d refused attempts\n",
        got, emitted, handshakes.load(), most_in_flight.load(),
        static_cast<unsigned long long>(core::transport::retries_sent() - retries_before),
        static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(welcomed_in).count()),
        refusals);
    flooding = false;
    *stop = true;
    const auto limit = Clock::now() + 10s;
    while ((launching || in_flight > 0) && Clock::now() < limit) co_await sleep_for(20ms);
    EXPECT_EQ(in_flight.load(), 0) << "every client ends by its 3 s deadline";
  }());
  flooding = false;
  junk.join();
  sampler.join();
  stop_frames();
  EXPECT_GT(most_in_flight.load(), 16);
  EXPECT_GT(core::transport::retries_sent(), retries_before) << "no attempt over the cap got a Retry";
  EXPECT_GT(handshakes.load(), 20);
  // The session's frames and 32 unadmitted connections at most, on both sides.
  std::printf("handshake flood: at most %zu KiB in stream buffers\n", most_buffered.load() >> 10);
  EXPECT_LT(most_buffered.load(), std::size_t{16} << 20);
}

}  // namespace
}  // namespace corvel::host
