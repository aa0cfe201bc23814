// Handshakes: pinning, ALPN, refusal before the handshake, bind failures, and
// a peer we did not write.
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>

#include "quic_fixture.hpp"

namespace corvel::core::transport::testing {
namespace {

using namespace asio::experimental::awaitable_operators;

TEST_F(QuicTest, HandshakeWithPinnedFingerprintNeedsNoClientCertificate) {
  start_server();
  run([this]() -> asio::awaitable<void> {
    auto [s, c] = co_await connected_pair();
    if (!s || !c) co_return;
    EXPECT_EQ(s->peer_address().address(), asio::ip::make_address("127.0.0.1"));
    EXPECT_EQ(s->peer_address().port(), c->local_address().port());
    EXPECT_EQ(c->peer_address(), server_->local_address());
    EXPECT_FALSE(s->is_closed());
    EXPECT_EQ(server_->connection_count(), 1u);
    EXPECT_EQ(server_->pending_count(), 0u);
    // Both sides have read packets of the handshake: each has a round-trip
    // estimate, and on loopback it is short.
    for (const auto& side : {s, c}) {
      const auto rtt = side->smoothed_rtt();
      EXPECT_TRUE(rtt.has_value());
      if (!rtt) continue;
      EXPECT_GT(rtt->count(), 0);
      EXPECT_LT(*rtt, std::chrono::seconds(1));
    }
  }());
}

TEST_F(QuicTest, PinIsComparedWithoutRegardToCase) {
  start_server();
  run([this]() -> asio::awaitable<void> {
    std::string upper = pin();
    for (auto& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    // `&&` runs both coroutines at once, which is needed because neither side can complete a
    // handshake alone. Failures come back as Outcome values, not exceptions, so one side failing
    // does not cancel the other.
    auto [s, c] = co_await (admit_next(*server_, after(5s)) && dial(server_->local_address(), upper));
    EXPECT_TRUE(c.conn) << (c.error ? c.error->display() : std::string());
  }());
}

TEST_F(QuicTest, WrongFingerprintFailsBothSides) {
  start_server();
  run([this]() -> asio::awaitable<void> {
    const std::string wrong(64, 'a');
    auto [s, c] = co_await (admit_next(*server_, after(5s)) && dial(server_->local_address(), wrong));
    CO_ASSERT(!c.conn);
    EXPECT_TRUE(c.error->has_code(TransportErrc::fingerprint_mismatch)) << c.error->display();
    EXPECT_EQ(c.error->display(), "server certificate does not match the pinned fingerprint");
    CO_ASSERT(!s.conn);
    // The pin is checked only by the client, so the server sees a general handshake failure and
    // not a mismatch.
    EXPECT_TRUE(s.error->has_code(TransportErrc::handshake_failed)) << s.error->display();
  }());
}

TEST_F(QuicTest, ClientWithoutCorvelAlpnIsRejected) {
  start_server();
  // The empty list stands for a client that offers no protocol at all; it is also why the trace
  // below tests `empty()` before `front()`.
  const std::vector<std::vector<std::string>> offers = {{"h3"}, {}, {"corvel/2"}, {"h3", "hq-interop"}};
  for (const auto& offer : offers) {
    SCOPED_TRACE(offer.empty() ? std::string("no ALPN") : offer.front());
    // A coroutine lambda reaches its captures through the closure object, here a temporary that
    // lasts until the end of this statement. `run` blocks until the body is done, so `offer`
    // outlives every use.
    run([this, offer]() -> asio::awaitable<void> {
      ConnectOptions options;
      options.alpn = offer;
      const auto started = Clock::now();
      auto [s, c] =
          co_await (admit_next(*server_, after(5s)) && dial(server_->local_address(), pin(), options));
      EXPECT_LT(Clock::now() - started, 3s) << "refused, not left to the 5 s handshake limit";
      CO_ASSERT(!c.conn);
      EXPECT_TRUE(c.error->has_code(TransportErrc::handshake_failed)) << c.error->display();
      EXPECT_NE(c.error->display().find("no application protocol"), std::string::npos) << c.error->display();
      CO_ASSERT(!s.conn);
      EXPECT_NE(s.error->display().find("no application protocol"), std::string::npos) << s.error->display();
    }());
  }
  EXPECT_TRUE(eventually([this] { return server_->connection_count() == 0; }, 2s));
}

TEST_F(QuicTest, BindingTheSameAddressTwiceFails) {
  start_server();
  // The fixture bound port 0, so local_address() gives the port the system picked, and asking for
  // exactly that one collides.
  auto second = server_endpoint(io_.get_executor(), server_->local_address(), test_identity());
  ASSERT_FALSE(second.ok());
  const std::string expected = "binding 127.0.0.1:" + std::to_string(server_->local_address().port()) + ": ";
  // `rfind(expected, 0) == 0` is a prefix test; the system's own error text after the colon is not
  // compared.
  EXPECT_EQ(second.error().display().rfind(expected, 0), 0u) << second.error().display();
  EXPECT_TRUE(second.error().has_code(std::errc::address_in_use));
}

TEST_F(QuicTest, Ipv6LoopbackServesToo) {
  auto server = server_endpoint(io_.get_executor(), loopback(0, "::1"), test_identity());
  // Only a missing address skips the test; any other bind failure reaches the assertion below.
  if (!server.ok() && server.error().has_code(std::errc::address_not_available))
    GTEST_SKIP() << "no ::1 here";
  ASSERT_TRUE(server.ok()) << server.error().display();
  run([&]() -> asio::awaitable<void> {
    auto [s, c] = co_await (admit_next(**server, after(5s)) && dial((*server)->local_address(), pin()));
    CO_ASSERT(s.conn && c.conn);
    EXPECT_EQ(s.conn->peer_address().address(), asio::ip::make_address("::1"));
  }());
  (*server)->close();
}

TEST(FormatAddress, BracketsIpv6) {
  EXPECT_EQ(format_address(udp::endpoint(asio::ip::make_address("0.0.0.0"), 47820)), "0.0.0.0:47820");
  EXPECT_EQ(format_address(udp::endpoint(asio::ip::make_address("::1"), 47820)), "[::1]:47820");
}

TEST_F(QuicTest, RefusedBeforeTheHandshakeLeavesNoState) {
  start_server();
  run([this]() -> asio::awaitable<void> {
    // The accept loop refuses 127.0.0.2 and admits everyone else.
    auto refuse_loop = [this]() -> asio::awaitable<Outcome> {
      for (;;) {
        auto incoming = co_await server_->accept();
        if (!incoming) co_return Outcome{nullptr, incoming.error()};
        if ((*incoming)->peer_address().address() == asio::ip::make_address("127.0.0.2")) {
          // Checked before refuse(): an attempt that was accepted but not admitted must not count
          // as a connection yet.
          EXPECT_EQ(server_->connection_count(), 0u);
          (*incoming)->refuse();
          continue;
        }
        auto conn = co_await (*incoming)->admit(after(5s));
        co_return conn ? Outcome{*conn, std::nullopt} : Outcome{nullptr, conn.error()};
      }
    };
    auto refused_then_admitted = [this]() -> asio::awaitable<Outcome> {
      ConnectOptions options;
      options.local = loopback(0, "127.0.0.2");
      const auto started = Clock::now();
      auto refused = co_await dial(server_->local_address(), pin(), options);
      EXPECT_LT(Clock::now() - started, 3s) << "refused, not left to the 5 s handshake limit";
      // The checks here must not end the coroutine: accept() has no deadline, so without the
      // second dial refuse_loop would wait for ever, and `run` with it.
      EXPECT_FALSE(refused.conn);
      if (refused.error) {
        EXPECT_TRUE(refused.error->has_code(TransportErrc::refused)) << refused.error->display();
      }
      EXPECT_EQ(server_->connection_count(), 0u);
      co_return co_await dial(server_->local_address(), pin());
    };
    auto [s, c] = co_await (refuse_loop() && refused_then_admitted());
    EXPECT_TRUE(s.conn);
    EXPECT_TRUE(c.conn);
    EXPECT_EQ(server_->pending_count(), 0u);
  }());
}

// Debian's ngtcp2 example client offers only "h3"; the TLS handshake must
// fail on ALPN, answered with CRYPTO_ERROR + alert 120 (0x178).
TEST_F(QuicTest, ForeignClientOfferingAnotherAlpnIsRefused) {
  const char* client = "/usr/bin/gtlsclient";
  if (access(client, X_OK) != 0) GTEST_SKIP() << client << " is not installed";
  start_server();
  // The test thread has to start the client while the server side waits, so the outcome comes back
  // through a promise instead of the blocking `run`.
  std::promise<Outcome> server_side;
  auto future = server_side.get_future();
  asio::co_spawn(io_, admit_next(*server_, after(5s)),
                 [&server_side](std::exception_ptr, Outcome o) { server_side.set_value(std::move(o)); });

  // Built before the fork, since the child of a threaded process should not allocate memory before
  // exec.
  const std::string port = std::to_string(server_->local_address().port());
  int out[2];
  ASSERT_EQ(pipe(out), 0);
  const pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    dup2(out[1], STDOUT_FILENO);
    dup2(out[1], STDERR_FILENO);
    close(out[0]);
    execl(client, client, "--exit-on-first-stream-close", "--timeout=3s", "--handshake-timeout=3s",
          "127.0.0.1", port.c_str(), "https://127.0.0.1/", static_cast<char*>(nullptr));
    // Reached only if execl fails; _exit skips the exit handlers and stream flushes copied from
    // the parent.
    _exit(127);
  }
  // While the parent holds a write end, the read loop below would never see end of file.
  close(out[1]);
  ASSERT_EQ(future.wait_for(10s), std::future_status::ready);
  Outcome o = future.get();
  EXPECT_FALSE(o.conn);
  ASSERT_TRUE(o.error);
  EXPECT_NE(o.error->display().find("no application protocol"), std::string::npos) << o.error->display();

  // The client gives up by itself; bound the wait anyway.
  int status = 0;
  // At most 100 waits of 50 ms, so 5 s, which is longer than the 3 s timeouts given to the client.
  for (int i = 0; i < 100 && waitpid(pid, &status, WNOHANG) == 0; ++i) std::this_thread::sleep_for(50ms);
  // If the loop already reaped the child, this returns -1; 0 means it is still running and must be
  // killed.
  if (waitpid(pid, &status, WNOHANG) == 0) {
    kill(pid, SIGKILL);
    waitpid(pid, &status, 0);
  }
  std::string output;
  char buf[4096];
  for (ssize_t n; (n = read(out[0], buf, sizeof buf)) > 0;) output.append(buf, static_cast<std::size_t>(n));
  close(out[0]);
  // QUIC reports a TLS alert as 0x100 plus its number: 120 is 0x78, giving 0x178.
  EXPECT_NE(output.find("CRYPTO_ERROR(0x178)"), std::string::npos) << output;
  EXPECT_TRUE(eventually([this] { return server_->connection_count() == 0; }, 2s));
}

}  // namespace
}  // namespace corvel::core::transport::testing
