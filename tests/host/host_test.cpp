// The host service over real QUIC on loopback: start-up checks, admission of
// paired devices, the pairing handshake and its approval wait, and denials.
#include "host_fixture.hpp"

namespace corvel::host {
namespace {

using namespace std::chrono_literals;
using core::ClientHello;
using core::ClientMessage;
using core::DenyReason;
using core::HostMessage;
using core::transport::after;
using core::transport::BidiStream;
using core::transport::Connection;
namespace fs = std::filesystem;

// The missing data directory proves the order of the checks: the address is judged first, so a
// refused start leaves nothing on disk.
TEST_F(HostTest, PublicBindAddressIsRefusedBeforeTheStoreIsTouched) {
  auto r = Host::start(io_.get_executor(), config("203.0.113.5"));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().display(), "refusing to listen on the public address 203.0.113.5");
  EXPECT_FALSE(fs::exists(dir_ / "data"));
}

TEST_F(HostTest, StartBindsAnEphemeralPortAndOffersIt) {
  start();
  ASSERT_TRUE(host_);
  // A port of 0 would mean that the requested port was echoed instead of the one the system
  // picked.
  EXPECT_NE(host_->local_addr().port(), 0);
  // The caller supplies the addresses and the offer passes them on unchanged; port, host name,
  // token and fingerprint come from the host.
  const auto offer = host_->create_offer({"192.168.1.10"});
  EXPECT_EQ(offer.port, host_->local_addr().port());
  EXPECT_EQ(offer.host_name, "Desk");
  EXPECT_EQ(offer.token.size(), 32u);
  EXPECT_EQ(offer.fingerprint.size(), 64u);
  EXPECT_EQ(offer.addresses, std::vector<std::string>{"192.168.1.10"});
}

// Follows one pairing from both ends: the device sees the code, the secret and the welcome, while
// the host side sees the request, its end and the stored record.
TEST_F(HostTest, ApprovedPairingStoresTheDeviceAndIssuesItsSecret) {
  start();
  // The closure is a temporary that lives until this statement ends, and the coroutine reaches its
  // captures through it, so run has to finish the coroutine before it returns.
  run([this]() -> asio::awaitable<void> {
    Pending pending = co_await request_pairing(host_->create_offer({}).token, "device-1", "Tablet");
    // The gtest ASSERT macros use a plain return, which a coroutine does not allow, so fatal
    // checks inside coroutines use CO_ASSERT.
    CO_ASSERT(pending.device.conn);
    Device& device = pending.device;
    const HostEvent::PairRequest& request = pending.request;
    EXPECT_EQ(request.request_id, 1u);  // a fresh host's first id
    EXPECT_EQ(request.device_name, "Tablet");
    // The person approving compares two displays, so the code in the event must equal the one the
    // device was sent.
    EXPECT_EQ(request.code, pending.code);
    EXPECT_EQ(request.code.size(), 6u);

    host_->respond_to_pairing(request.request_id, true);
    auto paired = co_await device.next();
    CO_ASSERT(paired && paired->get_if<HostMessage::Paired>());
    const std::string secret = paired->get_if<HostMessage::Paired>()->secret;
    EXPECT_EQ(secret.size(), 64u);
    // No character outside the lower-case hex digits is found.
    EXPECT_EQ(secret.find_first_not_of("0123456789abcdef"), std::string::npos);
    // The session follows on the same stream, without a second hello.
    auto welcome = co_await device.next();
    EXPECT_TRUE(welcome && welcome->get_if<HostMessage::Welcome>());

    auto ended = co_await next_event();
    CO_ASSERT(ended);
    // An approved request also ends with PairRequestEnded, so a listener can close its prompt the
    // same way for each outcome.
    EXPECT_EQ(*ended, HostEvent(HostEvent::PairRequestEnded{request.request_id}));

    auto devices = host_->devices();
    CO_ASSERT(devices.ok() && devices->size() == 1);
    EXPECT_EQ((*devices)[0].device_id, "device-1");
    EXPECT_EQ((*devices)[0].name, "Tablet");
    // The store holds the hash of the secret and not the secret, which the device received once in
    // Paired.
    EXPECT_EQ((*devices)[0].secret_hash, core::hash_secret(secret));
    // A later answer for the finished request changes nothing.
    host_->respond_to_pairing(request.request_id, false);
  }());
}

TEST_F(HostTest, DeclinedPairingIsDeniedAndStoresNothing) {
  start();
  run([this]() -> asio::awaitable<void> {
    Pending pending = co_await request_pairing(host_->create_offer({}).token);
    CO_ASSERT(pending.device.conn);
    Device& device = pending.device;
    const auto id = pending.request.request_id;
    // Declining uses the same call as approving; only the flag differs, and it becomes the
    // Rejected reason on the wire.
    host_->respond_to_pairing(id, false);
    auto denied = co_await device.next();
    EXPECT_TRUE(is_denied(denied, DenyReason::Rejected));
    auto ended = co_await next_event();
    // The event is compared as an optional, so a missing event fails the check without being
    // dereferenced.
    EXPECT_EQ(ended, std::optional<HostEvent>(HostEvent::PairRequestEnded{id}));
    auto devices = host_->devices();
    CO_ASSERT(devices.ok());
    EXPECT_TRUE(devices->empty());
  }());
}

// Steps the test clock to one second before the limit and then onto it, so both sides of the
// boundary are checked without waiting for the real approval time.
TEST_F(HostTest, UnansweredPairingTimesOut) {
  start();
  run([this]() -> asio::awaitable<void> {
    Pending pending = co_await request_pairing(host_->create_offer({}).token);
    CO_ASSERT(pending.device.conn);
    Device& device = pending.device;
    const auto id = pending.request.request_id;
    // Not a moment before the approval time is over.
    clock_->advance(timing_.approval - 1s);
    // The 100 ms limit is only a short wait for a message that must not come; an empty result is
    // the expected outcome.
    auto early = co_await device.next(100ms);
    EXPECT_FALSE(early);
    // The two steps add up to exactly the approval time, so the denial is due at the limit itself
    // and not just after it.
    clock_->advance(1s);
    auto denied = co_await device.next();
    EXPECT_TRUE(is_denied(denied, DenyReason::TimedOut));
    auto ended = co_await next_event();
    EXPECT_EQ(ended, std::optional<HostEvent>(HostEvent::PairRequestEnded{id}));
    host_->respond_to_pairing(id, true);  // too late: ignored
    auto devices = host_->devices();
    CO_ASSERT(devices.ok());
    EXPECT_TRUE(devices->empty());
  }());
}

// The same approval time on the host's own clock, waited out for real.
TEST_F(HostTest, UnansweredPairingTimesOutOnTheSteadyClock) {
  // Both settings have to be in place before start(), which builds the host from them. With the
  // test clock gone, nothing here advances time by hand.
  timing_.approval = 300ms;
  clock_.reset();
  start();
  run([this]() -> asio::awaitable<void> {
    Pending pending = co_await request_pairing(host_->create_offer({}).token);
    CO_ASSERT(pending.device.conn);
    auto denied = co_await pending.device.next();
    EXPECT_TRUE(is_denied(denied, DenyReason::TimedOut));
    auto ended = co_await next_event();
    EXPECT_EQ(ended, std::optional<HostEvent>(HostEvent::PairRequestEnded{pending.request.request_id}));
  }());
}

// The wait for approval must also watch the connection. If it watched only the answer and the
// clock, the prompt would stay open for a device that has already gone.
TEST_F(HostTest, DeviceLeavingWhilePendingEndsTheRequestAtOnce) {
  start();
  run([this]() -> asio::awaitable<void> {
    Pending pending = co_await request_pairing(host_->create_offer({}).token);
    CO_ASSERT(pending.device.conn);
    Device& device = pending.device;
    const auto id = pending.request.request_id;
    device.conn->close(0, "");
    // Well before the 30 s approval limit.
    auto ended = co_await next_event(5s);
    EXPECT_EQ(ended, std::optional<HostEvent>(HostEvent::PairRequestEnded{id}));
    host_->respond_to_pairing(id, true);  // the entry is gone: nothing is stored
    // Gives a wrongly accepted approval time to reach the store before the store is read.
    co_await sleep_for(50ms);
    auto devices = host_->devices();
    CO_ASSERT(devices.ok());
    EXPECT_TRUE(devices->empty());
  }());
}

// Pairs over one connection and comes back on a new one, so the secret alone has to carry the
// admission.
TEST_F(HostTest, PairedDeviceIsAdmittedWithItsSecret) {
  start();
  run([this]() -> asio::awaitable<void> {
    const std::string secret = co_await pair_device();
    CO_ASSERT(!secret.empty());
    (void)co_await next_event();  // PairRequestEnded
    ClientHello device_hello = secret_hello("device-1", secret);
    Device device = co_await dial_with(std::move(device_hello));
    CO_ASSERT(device.conn);
    // Admitted: welcomed with the source's size and the addresses, and the
    // session is announced; no pairing event is raised.
    auto welcome = co_await device.next();
    CO_ASSERT(welcome && welcome->get_if<HostMessage::Welcome>());
    EXPECT_EQ(*welcome->get_if<HostMessage::Welcome>(),
              (HostMessage::Welcome{"Desk", 1280, 720, {"192.0.2.7"}}));
    // The pairing's own end event was taken from the queue above; left there, it would be read
    // here in place of SessionStarted.
    auto started = co_await next_event();
    EXPECT_EQ(started, std::optional<HostEvent>(HostEvent::SessionStarted{"Tablet"}));
    EXPECT_FALSE(device.conn->is_closed());
  }());
}

// Both refusals give UnknownDevice, so a caller cannot learn from the reply whether a device id is
// paired.
TEST_F(HostTest, WrongSecretAndUnknownDeviceLookTheSame) {
  start();
  run([this]() -> asio::awaitable<void> {
    const std::string secret = co_await pair_device();
    CO_ASSERT(!secret.empty());
    // The second row is a secret that really works, but for another id, so a match on the secret
    // alone must not admit.
    const ClientHello cases[] = {
        secret_hello("device-1", core::random_hex(32)),  // wrong secret
        secret_hello("device-2", secret),                // unknown id
    };
    for (const auto& hello : cases) {
      // The table is const and dial_with is given its hello by move, so each pass works on a copy.
      ClientHello device_hello = hello;
      Device device = co_await dial_with(std::move(device_hello));
      CO_ASSERT(device.conn);
      auto denied = co_await device.next();
      EXPECT_TRUE(is_denied(denied, DenyReason::UnknownDevice)) << hello.device_id;
    }
  }());
}

// Pairs the same device twice. The first secret must stop working, and the single remaining record
// shows that the second pairing overwrote the first instead of adding to it.
TEST_F(HostTest, RepairingReplacesTheOldSecret) {
  start();
  run([this]() -> asio::awaitable<void> {
    const std::string first = co_await pair_device();
    (void)co_await next_event();
    const std::string second = co_await pair_device();
    CO_ASSERT(!first.empty() && !second.empty());
    ClientHello device_hello = secret_hello("device-1", first);
    Device device = co_await dial_with(std::move(device_hello));
    CO_ASSERT(device.conn);
    auto denied = co_await device.next();
    EXPECT_TRUE(is_denied(denied, DenyReason::UnknownDevice));
    auto devices = host_->devices();
    CO_ASSERT(devices.ok());
    EXPECT_EQ(devices->size(), 1u);
  }());
}

TEST_F(HostTest, RevokedDeviceIsForgotten) {
  start();
  run([this]() -> asio::awaitable<void> {
    const std::string secret = co_await pair_device();
    CO_ASSERT(!secret.empty());
    // No session is running here, so this checks only that the record is removed; the effect of a
    // revoke on a live session is tested in the session tests.
    auto revoked = host_->revoke_device("device-1");
    CO_ASSERT(revoked.ok());
    auto devices = host_->devices();
    CO_ASSERT(devices.ok());
    EXPECT_TRUE(devices->empty());
    ClientHello device_hello = secret_hello("device-1", secret);
    Device device = co_await dial_with(std::move(device_hello));
    CO_ASSERT(device.conn);
    auto denied = co_await device.next();
    // A revoked device gets the same reason as one that was never paired.
    EXPECT_TRUE(is_denied(denied, DenyReason::UnknownDevice));
  }());
}

TEST_F(HostTest, OtherProtocolVersionIsDeniedThenTheStreamEnds) {
  start();
  run([this]() -> asio::awaitable<void> {
    // The token is fresh and valid, so the version is the only thing that can cause the denial.
    ClientHello hello = pair_hello(host_->create_offer({}).token);
    hello.protocol_version = 2;
    ClientHello device_hello = hello;
    Device device = co_await dial_with(std::move(device_hello));
    CO_ASSERT(device.conn);
    // Reads raw bytes up to the end of the stream, which checks the exact framing and also that
    // nothing follows the denial.
    auto bytes = co_await device.drain();
    CO_ASSERT(bytes);
    // Denied(UnsupportedVersion) framed: a 2-byte body 02 00, then the end.
    EXPECT_EQ(*bytes, (std::vector<std::uint8_t>{0, 0, 0, 2, 2, 0}));
  }());
}

TEST_F(HostTest, FirstMessageOtherThanHelloEndsTheConnectionWithoutReply) {
  start();
  run([this]() -> asio::awaitable<void> {
    Device device = co_await dial();
    CO_ASSERT(device.conn);
    const ClientMessage message = ClientMessage::RequestKeyframe{};
    const bool sent = co_await device.send(message);
    CO_ASSERT(sent);
    auto bytes = co_await device.drain();
    CO_ASSERT(bytes);  // the connection ended well before the limit
    EXPECT_TRUE(bytes->empty());
    // Only the close came: application code 0, and no reset of the host's
    // half of the control stream ahead of it.
    EXPECT_FALSE(device.control.reader->reset_code());
    const auto closed = device.conn->close_info();
    CO_ASSERT(closed);
    EXPECT_TRUE(closed->by_peer);
    EXPECT_EQ(closed->kind, core::transport::CloseInfo::Kind::application);
    EXPECT_EQ(closed->code, 0u);
    EXPECT_FALSE(events_->try_pop());
  }());
}

// Three rules on one host: a new offer cancels the one before it, a failed attempt leaves the
// current offer usable, and the first valid use spends it.
TEST_F(HostTest, TokensWorkOnceAndOnlyTheNewestWhileFresh) {
  start();
  run([this]() -> asio::awaitable<void> {
    // Replaced by a second offer: the first token no longer pairs.
    const auto replaced = host_->create_offer({});
    const auto current = host_->create_offer({});
    {
      ClientHello device_hello = pair_hello(replaced.token);
      Device device = co_await dial_with(std::move(device_hello));
      CO_ASSERT(device.conn);
      auto denied = co_await device.next();
      EXPECT_TRUE(is_denied(denied, DenyReason::InvalidToken));
    }
    // A wrong guess did not burn the current offer; its first use does.
    ClientHello first_hello = pair_hello(current.token, "device-1");
    // This device stays connected and unapproved while the next one tries the same token, so the
    // token is spent when it is presented and not when the pairing completes.
    Device first = co_await dial_with(std::move(first_hello));
    CO_ASSERT(first.conn);
    auto code = co_await first.next();
    EXPECT_TRUE(code && code->get_if<HostMessage::ConfirmationCode>());
    {
      // Another device id, so the refusal rests on the used token and not on a repeated device.
      ClientHello again_hello = pair_hello(current.token, "device-2");
      Device again = co_await dial_with(std::move(again_hello));
      CO_ASSERT(again.conn);
      auto denied = co_await again.next();
      EXPECT_TRUE(is_denied(denied, DenyReason::InvalidToken));
    }
  }());
}

// The lifetime excludes its end: at an age of 59 s a 60 s offer still pairs, at exactly 60 s it
// does not.
TEST_F(HostTest, OfferLastsExactlyItsLifetime) {
  struct Case {
    const char* name;
    Clock::duration age;
    bool pairs;
  };
  static constexpr Case cases[] = {
      {"a second before the end", 59s, true},
      {"at the end", 60s, false},
      {"long after", 10min, false},
  };
  // The ages in the table are written for a 60 s lifetime. If the fixture's value changes, this
  // stops the test before the rows give misleading results.
  ASSERT_EQ(timing_.offer_lifetime, 60s);
  start();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // One host serves all rows and its clock keeps moving forward, so each row makes a new offer
    // and only the time since then counts.
    const auto offer = host_->create_offer({});
    clock_->advance(c.age);
    run([&]() -> asio::awaitable<void> {
      ClientHello hello = pair_hello(offer.token, std::string("device-") + c.name);
      Device device = co_await dial_with(std::move(hello));
      CO_ASSERT(device.conn);
      auto answer = co_await device.next();
      CO_ASSERT(answer);
      if (c.pairs) {
        EXPECT_TRUE(answer->get_if<HostMessage::ConfirmationCode>());
        // Leaves the approval wait at once, so the request does not stay pending into the next
        // row.
        device.conn->close(0, "");
      } else {
        EXPECT_TRUE(is_denied(answer, DenyReason::InvalidToken));
      }
    }());
  }
}

// The same expiry on the host's own clock, waited out for real.
TEST_F(HostTest, OfferExpiresOnTheSteadyClock) {
  timing_.offer_lifetime = 300ms;
  clock_.reset();
  start();
  run([this]() -> asio::awaitable<void> {
    const auto stale = host_->create_offer({});
    // 100 ms longer than the lifetime, so the offer is over even though the sleep is not exact.
    co_await sleep_for(400ms);
    ClientHello late_hello = pair_hello(stale.token, "device-3");
    Device late = co_await dial_with(std::move(late_hello));
    CO_ASSERT(late.conn);
    auto denied = co_await late.next();
    EXPECT_TRUE(is_denied(denied, DenyReason::InvalidToken));
  }());
}

// The early approval of id 1 arrives before any request exists. If the host remembered it, the
// first real request would be approved, but that one must end as Rejected.
TEST_F(HostTest, RequestIdsCountFromOneAndUnknownAnswersAreIgnored) {
  start();
  host_->respond_to_pairing(1, true);  // never issued
  host_->respond_to_pairing(999, false);
  host_->disconnect();  // no session: nothing happens
  run([this]() -> asio::awaitable<void> {
    // The first request ends before the second begins, and the id still moves on to 2, so a
    // finished id is not used again.
    for (std::uint64_t expected = 1; expected <= 2; ++expected) {
      Pending pending = co_await request_pairing(host_->create_offer({}).token);
      CO_ASSERT(pending.device.conn);
      EXPECT_EQ(pending.request.request_id, expected);
      host_->respond_to_pairing(expected, false);
      auto denied = co_await pending.device.next();
      EXPECT_TRUE(is_denied(denied, DenyReason::Rejected));
      (void)co_await next_event();
    }
  }());
}

// A device has to pass two deadlines before it counts as a caller: opening its control stream and
// sending a complete hello. Missing either one closes the connection, and the host raises no
// event.
TEST_F(HostTest, SilentDeviceIsDroppedWithoutAnEvent) {
  // Both limits are far below the 5 s that the test waits for the close, so a missing deadline
  // shows as a failure and not as a slow pass.
  timing_.control_stream = 200ms;
  timing_.hello = 200ms;
  start();
  run([this]() -> asio::awaitable<void> {
    struct Case {
      const char* name;
      bool opens_stream;
    };
    static constexpr Case cases[] = {{"no control stream", false}, {"no hello", true}};
    for (const Case& c : cases) {
      auto executor = co_await asio::this_coro::executor;
      // Connects at transport level, because the test itself has to decide whether a control
      // stream is opened.
      auto conn = co_await core::transport::connect(executor, host_->local_addr(), fingerprint_, after(5s),
                                                    core::transport::ConnectOptions());
      CO_ASSERT(conn);
      // Declared outside the branch, so the open stream outlives it and is still held while the
      // test waits for the host to close.
      std::optional<BidiStream> control;
      if (c.opens_stream) {
        auto opened = co_await (*conn)->open_bidi(after(5s));
        CO_ASSERT(opened);
        control = std::move(*opened);
        // A stream is only announced with its first frame: an empty write
        // would not do, so send half of a length prefix.
        const std::array<std::uint8_t, 2> partial{0, 0};
        auto written = co_await control->writer->write(partial, after(5s));
        CO_ASSERT(written);
      }
      auto closed = co_await (*conn)->wait_closed(after(5s));
      // Success means the connection was closed within the limit; the test does not fix the close
      // code.
      EXPECT_TRUE(closed.ok()) << c.name;
      EXPECT_FALSE(events_->try_pop()) << c.name;
    }
  }());
}

// Starts the host by hand, since the usual start does not take the wildcard address, and sets the
// fingerprint that connect needs.
TEST_F(HostTest, Ipv4MappedPeerIsRefusedBeforeTheHandshake) {
  auto r = Host::start(io_.get_executor(), config("::"));
  ASSERT_TRUE(r.ok()) << r.error().display();
  host_.emplace(std::move(*r));
  fingerprint_ = host_->create_offer({}).fingerprint;
  run([this]() -> asio::awaitable<void> {
    auto executor = co_await asio::this_coro::executor;
    // This is IPv4 loopback written as an IPv6 address, the form in which a dual-stack socket sees
    // an IPv4 peer.
    const asio::ip::udp::endpoint mapped(asio::ip::make_address("::ffff:127.0.0.1"),
                                         host_->local_addr().port());
    auto conn = co_await core::transport::connect(executor, mapped, fingerprint_, after(5s),
                                                  core::transport::ConnectOptions());
    CO_ASSERT(!conn);
    // The code must be refused. A timeout or a failed handshake would mean that the host had
    // treated the peer differently.
    EXPECT_TRUE(conn.error().has_code(core::transport::TransportErrc::refused)) << conn.error().display();
  }());
}

// Connections that have not presented a valid hello are capped in all and
// per peer address; attempts over a cap are refused before the handshake,
// and a place comes back when its connection ends or is admitted.
TEST_F(HostTest, UnadmittedConnectionsAreCappedInAllAndPerAddress) {
  limits_.unadmitted = 3;
  limits_.unadmitted_per_address = 2;
  start();
  run([this]() -> asio::awaitable<void> {
    auto executor = co_await asio::this_coro::executor;
    auto connect_from = [&](const char* address) {
      core::transport::ConnectOptions options;
      options.local = asio::ip::udp::endpoint(asio::ip::make_address(address), 0);
      return core::transport::connect(executor, host_->local_addr(), fingerprint_, after(5s), options);
    };
    auto first = co_await connect_from("127.0.0.1");
    auto second = co_await connect_from("127.0.0.1");
    CO_ASSERT(first && second);
    auto third = co_await connect_from("127.0.0.1");
    CO_ASSERT(!third);
    EXPECT_TRUE(third.error().has_code(core::transport::TransportErrc::refused)) << third.error().display();
    auto other = co_await connect_from("127.0.0.2");
    CO_ASSERT(other);
    auto over_total = co_await connect_from("127.0.0.3");
    CO_ASSERT(!over_total);
    EXPECT_TRUE(over_total.error().has_code(core::transport::TransportErrc::refused));

    // One of them goes: its address may try again.
    (*first)->close(0, "");
    first->reset();
    core::Result<std::shared_ptr<Connection>> again = core::fail(core::Error("not tried"));
    for (int i = 0; i < 100 && !again; ++i) {
      co_await sleep_for(10ms);
      again = co_await connect_from("127.0.0.1");
    }
    CO_ASSERT(again);

    // An admitted device no longer counts: a device pairing takes the last
    // place, and once it is welcomed a fourth address gets in while its
    // session goes on.
    (*again)->close(0, "");
    again->reset();
    Pending pending;
    for (int i = 0; i < 100 && !pending.device.conn; ++i) {
      co_await sleep_for(10ms);
      pending = co_await request_pairing(host_->create_offer({}).token);
    }
    CO_ASSERT(pending.device.conn);
    auto full = co_await connect_from("127.0.0.4");
    EXPECT_FALSE(full);
    host_->respond_to_pairing(pending.request.request_id, true);
    auto paired = co_await pending.device.next();
    CO_ASSERT(paired && paired->get_if<HostMessage::Paired>());
    auto welcome = co_await pending.device.next();
    CO_ASSERT(welcome && welcome->get_if<HostMessage::Welcome>());
    auto admitted_frees = co_await connect_from("127.0.0.4");
    EXPECT_TRUE(admitted_frees);
  }());
}

// These names are also the "type" values of the JSON event lines, so a rename here changes what a
// reader of those lines sees.
TEST(HostEventTest, TypeNames) {
  EXPECT_EQ(type_name(HostEvent::PairRequest{}), "pairRequest");
  EXPECT_EQ(type_name(HostEvent::PairRequestEnded{}), "pairRequestEnded");
  EXPECT_EQ(type_name(HostEvent::SessionStarted{}), "sessionStarted");
  EXPECT_EQ(type_name(HostEvent::SessionEnded{}), "sessionEnded");
  EXPECT_EQ(type_name(HostEvent::CaptureFailed{}), "captureFailed");
}

}  // namespace
}  // namespace corvel::host
