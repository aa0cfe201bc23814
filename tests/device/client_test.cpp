// The device client against a small fake host on loopback QUIC: pairing,
// admission with the stored secret, frame checking and accounting, the
// Annex-B output, scripts, fault injection and the ways a session ends.
#include "device/client.hpp"

#include <unistd.h>

#include <array>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/steady_timer.hpp>
#include <asio/strand.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/use_future.hpp>
#include <gtest/gtest.h>

#include "corvel/core/async/message_io.hpp"
#include "corvel/core/pairing/pairing.hpp"
#include "corvel/core/transport/endpoint.hpp"
#include "device/annex_b.hpp"
#include "device/state_file.hpp"

namespace corvel::device {
namespace {

using namespace std::chrono_literals;
using core::ClientMessage;
using core::HostMessage;
using core::VideoFrame;
using core::transport::after;
using core::transport::BidiStream;
using core::transport::Clock;
using core::transport::Connection;
using core::transport::Deadline;
namespace fs = std::filesystem;
using Bytes = std::vector<std::uint8_t>;

const std::string kSecret(64, 'c');
const std::string kToken = "0123456789abcdef0123456789abcdef";

// Generated once per process and shared by the server and the stored state, so the fingerprint the
// device pins is the one the server presents.
const core::HostIdentity& identity() {
  static const core::HostIdentity id = [] {
    auto r = core::HostIdentity::generate();
    EXPECT_TRUE(r.ok());
    return *r;
  }();
  return id;
}

// The result depends on nothing but the arguments, so a test can rebuild a frame it sent and
// compare bytes. Timestamps step by 16,666 µs: sequence 3 gets 49,998.
VideoFrame frame(std::uint64_t sequence, bool key) {
  VideoFrame f;
  f.header.sequence = sequence;
  f.header.timestamp_us = sequence * 16'666;
  f.header.keyframe = key;
  f.header.width = 64;
  f.header.height = 48;
  if (key) {
    // The low five bits of the first byte give the H.264 NAL type: 0x67 is 7, a sequence parameter
    // set, and 0x68 is 8, a picture parameter set. Only keyframes carry them here.
    f.header.sps = {0x67, 0x64, 0x00, 0x0a};
    f.header.pps = {0x68, 0xee, 0x3c, 0x80};
    // A four-byte big-endian length comes before the NAL unit: 4, then four bytes starting with
    // 0x65, type 5, an IDR slice.
    f.data = {0, 0, 0, 4, 0x65, 0x88, 0x84, 0x00};
  } else {
    // Length 3, then a type 1 (non-IDR) slice whose last byte is the sequence number, so that
    // neighbouring frames differ in content.
    f.data = {0, 0, 0, 3, 0x41, 0x9a, static_cast<std::uint8_t>(sequence)};
  }
  return f;
}

using core::transport::BoundedReader;

// The fake host's side of one connection.
struct HostSide {
  std::shared_ptr<Connection> conn;
  BidiStream control;
  core::ClientHello hello;
  std::vector<ClientMessage> received;  // after the hello

  asio::awaitable<bool> send(const HostMessage& message) {
    auto r = co_await core::write_message<HostMessage>(*control.writer, message);
    co_return r.ok();
  }

  // Sends raw bytes as one complete unidirectional stream. It takes bytes rather than a frame so
  // that tests can also send content `encode_frame` would not produce. False means that opening,
  // writing or finishing failed.
  asio::awaitable<bool> send_stream(const Bytes& content) {
    auto stream = co_await conn->open_uni(after(5s));
    if (!stream) co_return false;
    auto written = co_await (*stream)->write(content, after(5s));
    if (!written) co_return false;
    co_return (co_await (*stream)->finish()).ok();
  }

  asio::awaitable<bool> send_frame(const VideoFrame& f) {
    auto content = core::encode_frame(f);
    if (!content) co_return false;
    co_return co_await send_stream(*content);
  }

  // Half a frame, then RESET_STREAM as a late frame gets.
  asio::awaitable<bool> send_reset_frame(const VideoFrame& f) {
    auto content = core::encode_frame(f);
    auto stream = co_await conn->open_uni(after(5s));
    if (!content || !stream) co_return false;
    // The stream is reset without being finished, so the device can't mistake the first half for a
    // complete frame.
    content->resize(content->size() / 2);
    auto written = co_await (*stream)->write(*content, after(5s));
    (*stream)->reset(0);
    co_return written.ok();
  }

  asio::awaitable<bool> welcome() {
    HostMessage::Welcome welcome;
    welcome.host_name = "Desk";
    welcome.width = 64;
    welcome.height = 48;
    welcome.addresses = {"127.0.0.1"};
    // The named message lives in this coroutine's frame, so the reference `send` holds stays valid
    // while the write is suspended.
    const HostMessage message = std::move(welcome);
    co_return co_await send(message);
  }

  // Records the device's messages until it ends its control stream (or 15 s pass).
  asio::awaitable<void> until_control_ends() {
    BoundedReader reader(*control.reader, after(15s));
    for (;;) {
      auto r = co_await core::read_message<ClientMessage>(reader);
      // A failed read, which includes running out of time, and an empty result both end the
      // recording; messages gathered so far are kept.
      if (!r || !*r) co_return;
      received.push_back(std::move(**r));
    }
  }
};

using Behaviour = std::function<asio::awaitable<void>(HostSide&)>;

// Runs a real server endpoint and the client in one process, on an `io_context` driven by two
// threads. A test prepares options and, to connect, a state file, then calls `run`, which plays
// the host's part and returns the client's summary. What the host saw is left in `hello_` and
// `received_`.
class ClientTest : public ::testing::Test {
 protected:
  // The work guard keeps `io_.run()` from returning while nothing is pending, so the threads
  // survive the gaps between sessions.
  ClientTest() : work_(asio::make_work_guard(io_)) {
    // Process id and test name together keep test processes running side by side out of each
    // other's directories.
    dir_ = fs::temp_directory_path() / ("corvel-device-client-" + std::to_string(::getpid()) + "-" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    for (int i = 0; i < 2; ++i) threads_.emplace_back([this] { io_.run(); });
    // Port 0 lets the system pick a free port; `options` reads the real one back from
    // `local_address`.
    auto server = core::transport::server_endpoint(
        io_.get_executor(), asio::ip::udp::endpoint(asio::ip::make_address("127.0.0.1"), 0), identity());
    EXPECT_TRUE(server.ok());
    if (server) server_ = *server;
  }

  // The order matters. Connections need the io threads to finish closing, so the count is polled,
  // for up to 5 s, before the context stops. The threads are joined before the members they use
  // are destroyed.
  ~ClientTest() override {
    if (server_) server_->close();
    server_.reset();
    const auto end = Clock::now() + 5s;
    while (core::transport::live_connection_count() != 0 && Clock::now() < end)
      std::this_thread::sleep_for(5ms);
    work_.reset();
    io_.stop();
    for (auto& t : threads_) t.join();
    fs::remove_all(dir_);
  }

  // Reads the address from `server_`, so the endpoint must have been created.
  Options options(Options::Mode mode) {
    Options o;
    o.mode = mode;
    o.remote = server_->local_address();
    o.state_path = dir_ / "state.json";
    o.duration = 10s;  // an upper bound: the tests end their sessions themselves
    o.connect_timeout = 5s;
    o.approval_timeout = 5s;
    o.welcome_timeout = 5s;
    o.close_timeout = 2s;
    return o;
  }

  // Writes the state a paired device would have: the secret the host expects and the server's own
  // fingerprint. Connect tests call it before `run`. The ASSERT leaves only this helper, not the
  // calling test.
  void store_state() {
    ASSERT_TRUE(save_state(dir_ / "state.json",
                           DeviceState{"dev-1", "Tablet", kSecret, identity().fingerprint(), "Desk"})
                    .ok());
  }

  // Serves one connection with `behaviour` while the client runs; the host's
  // side ends when `behaviour` returns (dropping the connection closes it
  // with code 0).
  Summary run(const Options& o, Behaviour behaviour) {
    // The host coroutine starts first, so it is there to accept when the client dials.
    auto host = asio::co_spawn(io_, serve(std::move(behaviour)), asio::use_future);
    Reporter reporter;
    // The callbacks fire during the client's run on an io thread. Tests read the vectors after
    // `get()` below has returned, so they need no lock.
    reporter.confirmation_code = [this](std::string_view code) { codes_.emplace_back(code); };
    reporter.progress = [this](std::string_view line) { progress_.emplace_back(line); };
    // Two threads drive the context, so the strand keeps the client's handlers from running at the
    // same time. `get()` blocks the test thread, which is not one of the io threads.
    Summary summary = asio::co_spawn(asio::make_strand(io_), run_client(o, reporter), asio::use_future).get();
    // The client may finish before the host does. `serve` publishes `hello_` and `received_` last,
    // so they are ready to read once this future is.
    EXPECT_EQ(host.wait_for(10s), std::future_status::ready);
    return summary;
  }

  // Takes the connection from accept through the device's hello, then hands it to the behaviour.
  // Any failure on the way returns silently and leaves `hello_` and `received_` as they were, so
  // it shows up in the test's own checks. `behaviour` is held by value because a lambda coroutine
  // reads its captures from the closure, which must outlive it.
  asio::awaitable<void> serve(Behaviour behaviour) {
    auto incoming = co_await server_->accept();
    if (!incoming) co_return;
    auto conn = co_await (*incoming)->admit(after(5s));
    if (!conn) co_return;
    auto control = co_await (*conn)->accept_bidi(after(5s));
    if (!control) co_return;
    HostSide side{*conn, std::move(*control), {}, {}};
    BoundedReader reader(*side.control.reader, after(5s));
    auto hello = co_await core::read_message<ClientMessage>(reader);
    if (!hello || !*hello || !(*hello)->is<ClientMessage::Hello>()) co_return;
    side.hello = (*hello)->get_if<ClientMessage::Hello>()->hello;
    co_await behaviour(side);
    // Reached even when the behaviour gives up early, since its `co_return` ends just that
    // coroutine.
    hello_ = side.hello;
    received_ = side.received;
  }

  // Declared first and so destroyed last: the members below hold objects tied to this context.
  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> work_;
  std::vector<std::thread> threads_;
  std::shared_ptr<core::transport::ServerEndpoint> server_;
  fs::path dir_;
  std::vector<std::string> codes_;
  std::vector<std::string> progress_;
  core::ClientHello hello_;
  std::vector<ClientMessage> received_;
};

TEST_F(ClientTest, PairingStoresThePrivateSecretAndGoesOnIntoTheSession) {
  core::PairingOffer offer{{"192.0.2.1"}, 9, identity().fingerprint(), kToken, "Office Desk"};
  Options o = options(Options::Mode::Pair);
  o.link = offer.to_uri();
  o.device_name = "Pad";
  o.viewport = core::Viewport{390, 844};
  o.script = *parse_script("close");
  const Summary s = run(o, [](HostSide& host) -> asio::awaitable<void> {
    const auto* pair = host.hello.credential.get_if<core::Credential::Pair>();
    // Giving up here drops the connection, so a wrong token appears as a failed summary and not as
    // a hang.
    if (pair == nullptr || pair->token != kToken) co_return;
    const HostMessage code = HostMessage::ConfirmationCode{"042042"};
    if (!co_await host.send(code)) co_return;
    const HostMessage paired = HostMessage::Paired{kSecret};
    if (!co_await host.send(paired)) co_return;
    if (!co_await host.welcome()) co_return;
    co_await host.until_control_ends();
  });

  EXPECT_TRUE(s.ok()) << s.to_json();
  EXPECT_EQ(codes_, std::vector<std::string>{"042042"});
  EXPECT_EQ(s.confirmation_code, "042042");
  EXPECT_TRUE(s.paired);
  EXPECT_EQ(s.host_name, "Desk");
  EXPECT_EQ(hello_.device_name, "Pad");
  EXPECT_EQ(hello_.viewport, (core::Viewport{390, 844}));
  EXPECT_EQ(hello_.protocol_version, core::PROTOCOL_VERSION);

  auto state = load_state(dir_ / "state.json");
  ASSERT_TRUE(state.ok()) << state.error().display();
  EXPECT_EQ(state->secret, kSecret);
  // The test never sets a device id; it checks that the id saved is the one the device sent in its
  // hello.
  EXPECT_EQ(state->device_id, hello_.device_id);
  EXPECT_EQ(state->device_name, "Pad");
  EXPECT_EQ(state->host_fingerprint, identity().fingerprint());
  // The saved name comes from the pairing link, while the summary's "Desk" above came from
  // Welcome. The two differ so that a mix-up is caught.
  EXPECT_EQ(state->host_name, "Office Desk");
  // An exact comparison: a permission bit for group or others would fail it, as the file holds the
  // secret.
  EXPECT_EQ(fs::status(dir_ / "state.json").permissions(), fs::perms::owner_read | fs::perms::owner_write);
}

TEST_F(ClientTest, ConnectCountsValidFramesInStreamOrderAndWritesTheDecodableOnes) {
  store_state();
  Options o = options(Options::Mode::Connect);
  o.out = dir_ / "out.h264";
  o.duration = 1500ms;  // ends the session: the frames arrive long before
  const Summary s = run(o, [](HostSide& host) -> asio::awaitable<void> {
    const auto* secret = host.hello.credential.get_if<core::Credential::Secret>();
    if (secret == nullptr || secret->secret != kSecret || host.hello.device_id != "dev-1") co_return;
    // A frame may arrive before Welcome.
    if (!co_await host.send_frame(frame(0, true))) co_return;
    if (!co_await host.welcome()) co_return;
    if (!co_await host.send_frame(frame(1, false))) co_return;
    if (!co_await host.send_reset_frame(frame(2, false))) co_return;
    if (!co_await host.send_frame(frame(3, false))) co_return;  // refers to the lost frame 2
    if (!co_await host.send_frame(frame(4, true))) co_return;
    if (!co_await host.send_frame(frame(5, false))) co_return;
    co_await host.until_control_ends();
  });

  EXPECT_TRUE(s.ok()) << s.to_json();
  EXPECT_EQ(s.frames, 5u);
  EXPECT_EQ(s.keyframes, 2u);
  EXPECT_EQ(s.resets, 1u);
  EXPECT_EQ(s.invalid_frames, 0u);
  EXPECT_EQ(s.width, 64u);
  ASSERT_TRUE(s.first_frame_ms && s.welcome_ms);
  EXPECT_EQ(s.close_code, 0u);
  EXPECT_TRUE(s.closed_by_host);  // it dropped the connection once we ended our half

  std::uint64_t bytes = 0;
  Bytes expected;
  for (const auto& [sequence, key] :
       std::vector<std::pair<int, bool>>{{0, true}, {1, false}, {3, false}, {4, true}, {5, false}}) {
    bytes += core::encode_frame(frame(static_cast<std::uint64_t>(sequence), key))->size();
  }
  EXPECT_EQ(s.bytes, bytes);
  for (const int sequence : {0, 1, 4, 5}) {
    const Bytes part = to_annex_b(frame(static_cast<std::uint64_t>(sequence), sequence % 4 == 0));
    expected.insert(expected.end(), part.begin(), part.end());
  }
  std::ifstream in(dir_ / "out.h264", std::ios::binary);
  const Bytes written((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(written, expected);
  EXPECT_EQ(s.annex_b_frames, 4u);
}

TEST_F(ClientTest, InvalidFramesAreCountedAndFailTheRun) {
  store_state();
  Options o = options(Options::Mode::Connect);
  o.duration = 1500ms;
  const Summary s = run(o, [](HostSide& host) -> asio::awaitable<void> {
    if (!co_await host.welcome()) co_return;
    if (!co_await host.send_frame(frame(0, true))) co_return;
    // The frame encodes without error but breaks a rule the device checks: parameter sets belong
    // to keyframes only.
    VideoFrame bad = frame(1, false);
    bad.header.sps = {0x67};
    if (!co_await host.send_frame(bad)) co_return;
    const Bytes truncated = {0, 0, 0, 9, 1};  // a header longer than the stream
    if (!co_await host.send_stream(truncated)) co_return;
    if (!co_await host.send_frame(frame(2, false))) co_return;
    co_await host.until_control_ends();
  });
  EXPECT_FALSE(s.ok());
  EXPECT_EQ(s.exit_status(), 4);
  // Frames 0 and 2 count as valid, the latter sent after both bad streams, so an invalid frame
  // does not end the session.
  EXPECT_EQ(s.frames, 2u);
  EXPECT_EQ(s.invalid_frames, 2u);
  // The first problem is kept; the truncated stream that follows raises the count but must not
  // replace the text.
  EXPECT_EQ(s.first_invalid, "sequence 1: non-keyframe carries parameter sets");
}

TEST_F(ClientTest, ScriptMessagesReachTheHostInOrderAndCloseEndsTheSession) {
  store_state();
  Options o = options(Options::Mode::Connect);
  o.script =
      *parse_script("key 4 down\n10ms key 4 up\npause on\nviewport 1180 820\nkeyframe\nmove 1 2\nclose\n");
  const Summary s = run(o, [](HostSide& host) -> asio::awaitable<void> {
    if (!co_await host.welcome()) co_return;
    co_await host.until_control_ends();
  });
  EXPECT_TRUE(s.ok()) << s.to_json();
  std::vector<ClientMessage> expected;
  // The expected list comes from the parsed script itself. Steps whose action is not a
  // `ClientMessage` are skipped, as they send nothing for the host to record.
  for (const ScriptStep& step : o.script) {
    if (const auto* m = std::get_if<ClientMessage>(&step.action)) expected.push_back(*m);
  }
  EXPECT_EQ(received_, expected);
  EXPECT_EQ(s.close_code, 0u);
}

TEST_F(ClientTest, StoppingTheNthStreamLeavesTheOthersIntact) {
  store_state();
  Options o = options(Options::Mode::Connect);
  // Streams are opened in sequence order, so the second one carries sequence 1.
  o.stop_stream_after = 2;
  o.duration = 5s;  // the session's end: room for the host to see the stop first
  // Both locals are captured by reference and written on an io thread. They outlive the coroutine
  // because `run` waits for the host before returning.
  std::atomic<bool> stop_seen{false};
  std::string last_error;
  const Summary s = run(o, [&stop_seen, &last_error](HostSide& host) -> asio::awaitable<void> {
    if (!co_await host.welcome()) co_return;
    if (!co_await host.send_frame(frame(0, true))) co_return;
    // The stopped stream: keep writing until the device's STOP_SENDING lands.
    auto stream = co_await host.conn->open_uni(after(5s));
    if (!stream) co_return;
    const Bytes content = *core::encode_frame(frame(1, false));
    // (The transport learns of the stop when the stream closes.)
    for (int i = 0; i < 400 && !(*stream)->stop_code(); ++i) {
      // The same content goes out again and again to keep the stream busy. The pauses between the
      // at most 400 writes add up to about 4 s, inside the 5 s session.
      auto written = co_await (*stream)->write(content, after(1s));
      if (!written) {
        last_error = written.error().display();
        break;
      }
      // Waiting on a timer suspends the coroutine and frees the io thread, which the client side
      // needs in order to send its stop.
      asio::steady_timer t(co_await asio::this_coro::executor, 10ms);
      co_await t.async_wait(asio::use_awaitable);
    }
    // A write can fail on the stop before its code is known: the code comes
    // with the stream's close, once our answering reset is acknowledged.
    for (int i = 0; i < 200 && !(*stream)->stop_code(); ++i) {
      asio::steady_timer t(co_await asio::this_coro::executor, 10ms);
      co_await t.async_wait(asio::use_awaitable);
    }
    // An empty optional never equals 0, so this is true only if a stop arrived and its code was 0.
    stop_seen = (*stream)->stop_code() == 0u;
    if (!co_await host.send_frame(frame(2, false))) co_return;
    co_await host.until_control_ends();
  });
  EXPECT_TRUE(stop_seen) << last_error;
  EXPECT_EQ(s.stopped, 1u);
  // Sequences 0 and 2. The stopped stream is counted under `stopped` alone and leaves the run
  // successful.
  EXPECT_EQ(s.frames, 2u);
  EXPECT_TRUE(s.ok()) << s.to_json();
}

TEST_F(ClientTest, HowTheSessionEndsIsInTheSummary) {
  struct Case {
    const char* what;
    Behaviour behaviour;
    int exit_status;
    std::optional<std::string> denied;
    std::optional<std::uint64_t> close_code;
    std::string close_reason;
  };
  // The exit status follows the kind of ending: a denial gives 3, a host closing with code 2 after
  // Welcome still gives 0, and a control stream ending before Welcome gives 1.
  const Case cases[] = {
      {"denied",
       [](HostSide& host) -> asio::awaitable<void> {
         // After sending, the host finishes the stream and waits for the device to close.
         // Returning at once would drop the connection and could cut off the denial before it is
         // read.
         const HostMessage denied = HostMessage::Denied{core::DenyReason::UnknownDevice};
         (void)co_await host.send(denied);
         (void)co_await host.control.writer->finish();
         (void)co_await host.conn->wait_closed(after(5s));
       },
       3, "UnknownDevice", 0, ""},
      {"replaced",
       [](HostSide& host) -> asio::awaitable<void> {
         if (!co_await host.welcome()) co_return;
         host.conn->close(2, "replaced by another session");
       },
       0, std::nullopt, 2, "replaced by another session"},
      {"control stream ends before Welcome",
       [](HostSide& host) -> asio::awaitable<void> { (void)co_await host.control.writer->finish(); }, 1,
       std::nullopt, 0, ""},
  };
  for (const Case& c : cases) {
    // Written anew each round, so no case depends on what the previous session left in the file.
    store_state();
    const Summary s = run(options(Options::Mode::Connect), c.behaviour);
    EXPECT_EQ(s.exit_status(), c.exit_status) << c.what << ": " << s.to_json();
    EXPECT_EQ(s.denied, c.denied) << c.what;
    EXPECT_EQ(s.close_code, c.close_code) << c.what;
    EXPECT_EQ(s.close_reason, c.close_reason) << c.what;
  }
}

TEST_F(ClientTest, WrongFingerprintAndDamagedStateFailBeforeAnyHello) {
  Options o = options(Options::Mode::Connect);
  // The state is valid in form, but its fingerprint is not the server's, so the pin check is what
  // fails.
  ASSERT_TRUE(
      save_state(o.state_path, DeviceState{"dev-1", "Tablet", kSecret, std::string(64, '0'), "Desk"}).ok());
  // The host's side never gets a connection: the device gives up in the handshake.
  Summary s = run(o, [](HostSide&) -> asio::awaitable<void> { co_return; });
  ASSERT_TRUE(s.error);
  EXPECT_NE(s.error->find("server certificate does not match the pinned fingerprint"), std::string::npos)
      << *s.error;
  EXPECT_EQ(s.exit_status(), 1);

  // Opening the stream truncates the good state, leaving a lone brace that is not valid JSON.
  std::ofstream(o.state_path) << "{";
  Reporter quiet;
  // Calls the client directly instead of `run`: it fails before dialling, so a host coroutine
  // would sit in `accept` and the 10 s wait there would fail.
  s = asio::co_spawn(asio::make_strand(io_), run_client(o, quiet), asio::use_future).get();
  EXPECT_EQ(s.error, "state file " + o.state_path.string() + " is damaged: it is not valid JSON");
}

}  // namespace
}  // namespace corvel::device
