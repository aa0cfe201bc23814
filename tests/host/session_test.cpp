// Streaming sessions over real QUIC on loopback, with a fake video source and
// injector: set-up and its failures, the messages a device sends, refits,
// replacement and the ways a session ends, and frame delivery.
#include "host_fixture.hpp"

namespace corvel::host {
namespace {

using namespace std::chrono_literals;
using core::ClientHello;
using core::ClientMessage;
using core::DenyReason;
using core::HostMessage;
using core::InputEvent;
using core::VideoFrame;
using core::transport::after;
using core::transport::CloseInfo;

// Builds a frame that can be recognised after delivery: sequence, timestamp and fill byte all
// follow from the sequence number.
VideoFrame frame(std::uint64_t sequence, bool keyframe, std::size_t payload = 64) {
  VideoFrame f;
  f.header.sequence = sequence;
  // A step of 16,667 microseconds is about 60 frames a second; sequence 3 gives 50,001.
  f.header.timestamp_us = sequence * 16'667;
  f.header.keyframe = keyframe;
  f.header.width = 1280;
  f.header.height = 720;
  // Only keyframes carry the parameter sets; on other frames both fields stay empty.
  if (keyframe) {
    f.header.sps = {0x67, 0x42, 0x00, 0x1f};
    f.header.pps = {0x68, 0xce, 0x3c, 0x80};
  }
  // The cast keeps the low 8 bits, so sequence 256 would fill with 0 again.
  f.data.assign(payload, static_cast<std::uint8_t>(sequence));
  return f;
}

// Adds ready-made paired devices to the host fixture, so a session test can skip the pairing
// handshake. Call seed() before start(), then open_session() inside run().
class SessionTest : public HostTest {
 protected:
  // Stores a paired device before the host starts.
  void seed(const std::string& id, const std::string& name = "Tablet") {
    // The store is a local and is gone when seed() returns, so the host later opens the same
    // directory by itself and reads the record from disk.
    auto store = Store::open(dir_ / "data");
    ASSERT_TRUE(store.ok()) << store.error().display();
    ASSERT_TRUE(store->add_device(id, name, secret_of(id)).ok());
  }
  // The hash serves only to turn an id into a repeatable secret. The device presents this same
  // string, so the test needs no record of what was seeded.
  static std::string secret_of(const std::string& id) { return core::hash_secret("secret of " + id); }

  // A seeded device's admitted session: welcomed and announced. `conn` is
  // null when either is missing.
  asio::awaitable<Device> open_session(const std::string& id = "device-1") {
    ClientHello hello = secret_hello(id, secret_of(id));
    Device device = co_await dial_with(std::move(hello));
    if (!device.conn) co_return device;
    // Both the welcome and the event are taken before either is judged, so a successful call
    // leaves no SessionStarted in the queue for the test's next event check.
    auto welcome = co_await device.next();
    auto started = co_await next_event();
    if (!welcome || !welcome->get_if<HostMessage::Welcome>() || !started ||
        !started->get_if<HostEvent::SessionStarted>()) {
      // Reports a failure without leaving the function, which has to return a Device.
      ADD_FAILURE() << "no welcome or no SessionStarted for " << id;
      // The caller's check of conn then stops the test, so no test continues on half a session.
      device.conn.reset();
    }
    co_return device;
  }

  // An empty result means that no close was seen within the limit, which keeps a hang apart from a
  // close with an unexpected code.
  static asio::awaitable<std::optional<CloseInfo>> closed(Device& device, Clock::duration limit = 5s) {
    auto info = co_await device.conn->wait_closed(after(limit));
    if (!info) co_return std::nullopt;
    co_return *info;
  }
};

TEST_F(SessionTest, DeviceMessagesDriveTheSourceAndTheInjector) {
  seed("device-1");
  start();
  run([this]() -> asio::awaitable<void> {
    Device device = co_await open_session();
    CO_ASSERT(device.conn);
    CO_ASSERT(script_->wait_for("start"));
    const InputEvent key = InputEvent::Key{4, true};
    const ClientMessage messages[] = {
        ClientMessage::Input{key},
        ClientMessage::RequestKeyframe{},
        ClientMessage::SetPaused{true},
        ClientMessage::SetPaused{false},
        ClientMessage::Hello{secret_hello("device-9", "x")},  // changes nothing
        ClientMessage::Input{key},
    };
    for (const auto& message : messages) {
      const bool sent = co_await device.send(message);
      CO_ASSERT(sent);
    }
    CO_ASSERT(injector_->wait_for_count(3));
    // The device finishes its control stream: the session ends.
    auto finished = co_await device.control.writer->finish();
    CO_ASSERT(finished);
    auto info = co_await closed(device);
    CO_ASSERT(info);
    EXPECT_EQ(info->kind, CloseInfo::Kind::application);
    EXPECT_EQ(info->code, 0u);
    auto ended = co_await next_event();
    EXPECT_EQ(ended, std::optional<HostEvent>(HostEvent::SessionEnded{}));
  }());
  ASSERT_TRUE(injector_->wait_for_count(4));
  EXPECT_EQ(script_->names(true),
            (std::vector<std::string>{"start", "keyframe", "paused 1", "paused 0", "keyframe", "stop"}));
  const auto events = injector_->events();
  ASSERT_EQ(events.size(), 4u);
  // What the device pressed is let go of on pause and at the end.
  const InputEvent down = InputEvent::Key{4, true};
  const InputEvent up = InputEvent::Key{4, false};
  EXPECT_EQ(events, (std::vector<InputEvent>{down, up, down, up}));
  EXPECT_TRUE(script_->wait_sources_gone());
  EXPECT_EQ(script_->factory_viewports, std::vector<std::optional<core::Viewport>>{std::nullopt});
}

TEST_F(SessionTest, HostSideEndsCloseWithCodeOneAndCleanUp) {
  struct Case {
    const char* name;
    void (*end)(Host&);
    bool forgotten;
  };
  static const Case cases[] = {
      {"disconnect", [](Host& h) { h.disconnect(); }, false},
      {"revoke", [](Host& h) { ASSERT_TRUE(h.revoke_device("device-1").ok()); }, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    seed("device-1");
    start();
    run([&]() -> asio::awaitable<void> {
      Device device = co_await open_session();
      CO_ASSERT(device.conn);
      CO_ASSERT(co_await device.send(ClientMessage::Input{InputEvent::Key{4, true}}));
      CO_ASSERT(injector_->wait_for_count(1));
      c.end(*host_);
      auto info = co_await closed(device);
      CO_ASSERT(info);
      EXPECT_TRUE(info->by_peer);
      EXPECT_EQ(info->kind, CloseInfo::Kind::application);
      EXPECT_EQ(info->code, 1u);
      EXPECT_EQ(info->reason, "disconnected by host");
      auto ended = co_await next_event();
      EXPECT_EQ(ended, std::optional<HostEvent>(HostEvent::SessionEnded{}));
    }());
    EXPECT_TRUE(script_->wait_for("stop"));
    ASSERT_TRUE(injector_->wait_for_count(2));
    EXPECT_EQ(injector_->events().back(), InputEvent(InputEvent::Key{4, false}));
    auto devices = host_->devices();
    ASSERT_TRUE(devices.ok());
    EXPECT_EQ(devices->empty(), c.forgotten);
    // A fresh host and script for the next case.
    asio::co_spawn(io_, host_->shutdown(5s), asio::use_future).get();
    host_.reset();
    fs::remove_all(dir_);
    script_ = std::make_shared<SourceScript>();
    injector_ = std::make_shared<FakeInjector>();
  }
}

TEST_F(SessionTest, ADeviceRevokedWhileItIsSetUpIsNotLetIn) {
  // The device is verified, then revoked while its capture starts: there is
  // no active session for the revocation to end, so the session must not
  // begin once the capture is up.
  script_->hold_start = true;
  seed("device-1");
  start();
  run([&]() -> asio::awaitable<void> {
    Device device = co_await dial_with(secret_hello("device-1", secret_of("device-1")));
    CO_ASSERT(device.conn);
    CO_ASSERT(script_->wait_for("start"));
    CO_ASSERT(host_->revoke_device("device-1").ok());
    script_->release_start();
    auto info = co_await closed(device);
    CO_ASSERT(info);
    EXPECT_EQ(info->kind, CloseInfo::Kind::application);
    EXPECT_EQ(info->code, 1u);
    EXPECT_EQ(info->reason, "disconnected by host");
    while (auto event = events_->try_pop()) EXPECT_FALSE(event->get_if<HostEvent::SessionStarted>());
  }());
  EXPECT_TRUE(script_->wait_sources_gone());
  auto devices = host_->devices();
  ASSERT_TRUE(devices.ok());
  EXPECT_TRUE(devices->empty());
}

// Only one session runs at a time and the newest wins, even when the same device connects again.
TEST_F(SessionTest, NewAdmissionReplacesTheRunningSession) {
  struct Case {
    const char* name;
    const char* second;
  };
  static constexpr Case cases[] = {{"another device", "device-2"}, {"the same device again", "device-1"}};
  seed("device-1");
  seed("device-2");
  start();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    run([&]() -> asio::awaitable<void> {
      Device first = co_await open_session("device-1");
      CO_ASSERT(first.conn);
      // One script records both rows, so the stop of this row is counted from what was there
      // before.
      const std::size_t stops_before = script_->count("stop");
      // open_session expects SessionStarted as the very next event. A SessionEnded for the
      // replaced session would therefore fail here already if it came first.
      Device second = co_await open_session(c.second);
      CO_ASSERT(second.conn);
      auto info = co_await closed(first);
      CO_ASSERT(info);
      EXPECT_EQ(info->code, 2u);
      EXPECT_EQ(info->reason, "replaced by another session");
      // The replaced session cleans up without announcing its end.
      CO_ASSERT(script_->wait_for("stop", stops_before + 1));
      // Leaves time for a late SessionEnded, which would otherwise arrive after the check.
      co_await sleep_for(200ms);
      EXPECT_FALSE(events_->try_pop());
      EXPECT_FALSE(second.conn->is_closed());
      // The survivor's end is announced.
      second.conn->close(0, "");
      auto ended = co_await next_event();
      EXPECT_EQ(ended, std::optional<HostEvent>(HostEvent::SessionEnded{}));
    }());
  }
}

// A new admission replaces the running session before its own source is made
// (so that two fitted displays never overlap). When the newcomer is then
// turned away, the replaced session's end is announced after all.
TEST_F(SessionTest, ReplacementThatCannotCaptureStillEndsTheOldSession) {
  seed("device-1");
  seed("device-2");
  start();
  run([&]() -> asio::awaitable<void> {
    Device first = co_await open_session("device-1");
    CO_ASSERT(first.conn);
    {
      std::lock_guard lock(script_->mutex);
      script_->factory_error = "no display attached";
    }
    Device second = co_await dial_with(secret_hello("device-2", secret_of("device-2")));
    CO_ASSERT(second.conn);
    auto info = co_await closed(first);
    CO_ASSERT(info);
    EXPECT_EQ(info->code, 2u);
    auto ended = co_await next_event();
    EXPECT_EQ(ended, std::optional<HostEvent>(HostEvent::SessionEnded{}));
    auto failed = co_await next_event();
    EXPECT_EQ(failed, std::optional<HostEvent>(HostEvent::CaptureFailed{"no display attached"}));
    auto bytes = co_await second.drain();
    CO_ASSERT(bytes);
    EXPECT_EQ(*bytes, (std::vector<std::uint8_t>{0, 0, 0, 2, 2, 5}));  // Denied(CaptureUnavailable)
    co_await sleep_for(200ms);
    EXPECT_FALSE(events_->try_pop()) << "the end is announced once";
  }());
}

// A failure in making the source, a failure in starting it and a start that takes too long all
// look alike to the device. The host's event carries the difference in its message.
TEST_F(SessionTest, SourceThatCannotStartDeniesWithCaptureUnavailable) {
  struct Case {
    const char* name;
    void (*arrange)(SourceScript&);
    const char* message_start;
  };
  static const Case cases[] = {
      {"factory fails", [](SourceScript& s) { s.factory_error = "no display attached"; },
       "no display attached"},
      {"start fails", [](SourceScript& s) { s.start_error = "encoder refused"; }, "encoder refused"},
      {"start overruns", [](SourceScript& s) { s.hold_start = true; }, "capture did not start in time"},
  };
  // Keeps the overrunning row short; it is set before the host starts.
  capture_timeout_ = 300ms;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    script_ = std::make_shared<SourceScript>();
    // Arranged before the device connects, because admission is what creates and starts the
    // source.
    c.arrange(*script_);
    seed("device-1");
    start();
    run([&]() -> asio::awaitable<void> {
      ClientHello hello = secret_hello("device-1", secret_of("device-1"));
      Device device = co_await dial_with(std::move(hello));
      CO_ASSERT(device.conn);
      auto bytes = co_await device.drain();
      CO_ASSERT(bytes);
      // Denied(CaptureUnavailable): the body 02 05, then the end of the stream.
      EXPECT_EQ(*bytes, (std::vector<std::uint8_t>{0, 0, 0, 2, 2, 5}));
      auto failed = co_await next_event();
      CO_ASSERT(failed && failed->get_if<HostEvent::CaptureFailed>());
      // A search that may only match at position 0 is a test for the beginning, so the message may
      // go on after the expected text.
      EXPECT_EQ(failed->get_if<HostEvent::CaptureFailed>()->message.rfind(c.message_start, 0), 0u)
          << failed->get_if<HostEvent::CaptureFailed>()->message;
      EXPECT_FALSE(events_->try_pop());  // never a session
    }());
    // An overrunning start's source is released once it returns.
    script_->release_start();
    // Even a source whose start outlived the limit has to be destroyed, or it would keep hold of
    // the capture after the denial.
    EXPECT_TRUE(script_->wait_sources_gone());
    // Blocks this thread until shutdown is done, which works only because another thread runs io_.
    asio::co_spawn(io_, host_->shutdown(5s), asio::use_future).get();
    host_.reset();
    fs::remove_all(dir_);
  }
}

TEST_F(SessionTest, ViewportBurstIsAppliedOnceHalfASecondAfterTheLast) {
  seed("device-1");
  start();
  // Declared outside the coroutine because it is compared after run has returned.
  Clock::time_point last_sent;
  run([&]() -> asio::awaitable<void> {
    Device device = co_await open_session();
    CO_ASSERT(device.conn);
    // This size must never reach the source. The next one follows 200 ms later, inside the half
    // second, and starts the wait again.
    const ClientMessage first = ClientMessage::SetViewport{{800, 600}};
    CO_ASSERT(co_await device.send(first));
    co_await sleep_for(200ms);
    const ClientMessage second = ClientMessage::SetViewport{{1024, 768}};
    // Taken before the send, so the measured time includes the sending and cannot come out shorter
    // than the host's delay.
    last_sent = Clock::now();
    CO_ASSERT(co_await device.send(second));
    CO_ASSERT(script_->wait_for("viewport 1024x768"));
    // The refitted source resumes with a keyframe.
    CO_ASSERT(script_->wait_for("keyframe"));
  }());
  // The device went out of scope with the coroutine, and that ends the session.
  ASSERT_TRUE(script_->wait_for("stop"));
  const auto calls = script_->snapshot();
  // Called without true, names() leaves the keyframe requests out. The "paused 0" after the refit
  // shows that the pause state is applied again to the refitted source.
  EXPECT_EQ(script_->names(), (std::vector<std::string>{"start", "viewport 1024x768", "paused 0", "stop"}));
  // Of the calls recorded here, only the viewport ones begin with a v.
  const auto refit = std::find_if(calls.begin(), calls.end(), [](const Call& c) { return c.what[0] == 'v'; });
  ASSERT_NE(refit, calls.end());
  // Debounced: not before the delay after the last change (the bound is
  // loose on purpose, only the order of magnitude matters).
  EXPECT_GE(refit->at - last_sent, 400ms);
}

TEST_F(SessionTest, RefitsNeverOverlapAndKeepThePause) {
  seed("device-1");
  start();
  script_->viewport_holds = 1;
  run([&]() -> asio::awaitable<void> {
    Device device = co_await open_session();
    CO_ASSERT(device.conn);
    const ClientMessage first = ClientMessage::SetViewport{{800, 600}};
    CO_ASSERT(co_await device.send(first));
    CO_ASSERT(script_->wait_for("viewport 800x600"));
    // While the first refit is held: a new viewport, a pause, and input.
    const ClientMessage second = ClientMessage::SetViewport{{1024, 768}};
    const ClientMessage pause = ClientMessage::SetPaused{true};
    const ClientMessage key = ClientMessage::Input{InputEvent::Key{5, true}};
    CO_ASSERT(co_await device.send(second));
    CO_ASSERT(co_await device.send(pause));
    CO_ASSERT(co_await device.send(key));
    CO_ASSERT(injector_->wait_for_count(1));  // input flows during a refit
    co_await sleep_for(700ms);
    EXPECT_EQ(script_->count("viewport 1024x768"), 0u);
    script_->release_viewport();
    CO_ASSERT(script_->wait_for("viewport 1024x768"));
    CO_ASSERT(script_->wait_for("paused 1", 2));
  }());
  ASSERT_TRUE(script_->wait_for("stop"));
  // The pause reached each refitted source as it came back; paused, no
  // keyframe was asked for.
  EXPECT_EQ(script_->names(true), (std::vector<std::string>{"start", "viewport 800x600", "paused 1",
                                                            "viewport 1024x768", "paused 1", "stop"}));
}

TEST_F(SessionTest, FailedRefitClosesWithCodeThree) {
  seed("device-1");
  script_->viewport_error = "display went away";
  start();
  run([&]() -> asio::awaitable<void> {
    Device device = co_await open_session();
    CO_ASSERT(device.conn);
    CO_ASSERT(co_await device.send(ClientMessage::Input{InputEvent::Button{core::MouseButton::Left, true}}));
    const ClientMessage viewport = ClientMessage::SetViewport{{800, 600}};
    CO_ASSERT(co_await device.send(viewport));
    auto info = co_await closed(device);
    CO_ASSERT(info);
    EXPECT_EQ(info->code, 3u);
    EXPECT_EQ(info->reason, "capture failed");
    auto failed = co_await next_event();
    EXPECT_EQ(failed, std::optional<HostEvent>(HostEvent::CaptureFailed{"display went away"}));
    auto ended = co_await next_event();
    EXPECT_EQ(ended, std::optional<HostEvent>(HostEvent::SessionEnded{}));
  }());
  ASSERT_TRUE(injector_->wait_for_count(2));
  EXPECT_EQ(injector_->events().back(), InputEvent(InputEvent::Button{core::MouseButton::Left, false}));
  EXPECT_TRUE(script_->wait_sources_gone());
}

// The capture failing by itself mid-session (the X server went away, say)
// ends the session as a failed refit does; the host then admits the next one.
TEST_F(SessionTest, CaptureFailingMidStreamClosesWithCodeThreeAndTheHostServesOn) {
  seed("device-1");
  start();
  run([&]() -> asio::awaitable<void> {
    Device device = co_await open_session();
    CO_ASSERT(device.conn);
    CO_ASSERT(co_await device.send(ClientMessage::Input{InputEvent::Key{4, true}}));
    CO_ASSERT(injector_->wait_for_count(1));
    CO_ASSERT(script_->emit(frame(0, true)));
    CO_ASSERT(script_->fail("screen capture unavailable: the X server connection was lost"));
    auto info = co_await closed(device);
    CO_ASSERT(info);
    EXPECT_EQ(info->code, 3u);
    EXPECT_EQ(info->reason, "capture failed");
    auto failed = co_await next_event();
    EXPECT_EQ(failed, std::optional<HostEvent>(HostEvent::CaptureFailed{
                          "screen capture unavailable: the X server connection was lost"}));
    auto ended = co_await next_event();
    EXPECT_EQ(ended, std::optional<HostEvent>(HostEvent::SessionEnded{}));
    CO_ASSERT(script_->wait_for("stop"));
    CO_ASSERT(script_->wait_sources_gone());

    // The next device is admitted and streams.
    Device next = co_await open_session();
    CO_ASSERT(next.conn);
    CO_ASSERT(script_->wait_for("start", 2));
  }());
  // The held key was let go at the session's end, before its source stopped.
  ASSERT_TRUE(injector_->wait_for_count(2));
  EXPECT_EQ(injector_->events()[1], InputEvent(InputEvent::Key{4, false}));
  // (The second session ends too once its device is gone.)
  auto names = script_->names();
  ASSERT_GE(names.size(), 3u);
  names.resize(3);
  EXPECT_EQ(names, (std::vector<std::string>{"start", "stop", "start"}));
}

TEST_F(SessionTest, MalformedControlMessageEndsOnlyThatConnection) {
  seed("device-1");
  start();
  run([&]() -> asio::awaitable<void> {
    // A pairing device waits for approval meanwhile.
    Pending pairing = co_await request_pairing(host_->create_offer({}).token, "device-7");
    // request_pairing has taken the PairRequest event, so open_session below finds SessionStarted
    // next in the queue.
    CO_ASSERT(pairing.device.conn);
    Device& waiting = pairing.device;

    Device device = co_await open_session();
    CO_ASSERT(device.conn);
    // An announced length far beyond any message.
    const std::vector<std::uint8_t> oversized{0xff, 0xff, 0xff, 0xff};
    auto written = co_await device.control.writer->write(oversized, after(5s));
    CO_ASSERT(written);
    auto info = co_await closed(device);
    CO_ASSERT(info);
    // A broken message ends the session with the same code as an orderly finish.
    EXPECT_EQ(info->code, 0u);
    auto ended = co_await next_event();
    EXPECT_EQ(ended, std::optional<HostEvent>(HostEvent::SessionEnded{}));
    // The pending device shares the host but not the connection, so it has to stay connected.
    EXPECT_FALSE(waiting.conn->is_closed());
  }());
}

// Sends a normal frame, one that is too large and another normal one. The device must receive the
// first and the third.
TEST_F(SessionTest, FramesTravelOnTheirOwnStreamsAndOversizedOnesAreSkipped) {
  seed("device-1");
  start();
  run([&]() -> asio::awaitable<void> {
    Device device = co_await open_session();
    CO_ASSERT(device.conn);
    CO_ASSERT(script_->wait_for("start"));
    const VideoFrame first = frame(0, true);
    // 17 << 20 is 17,825,792 bytes, or 17 MiB.
    const VideoFrame huge = frame(1, false, 17u << 20);
    const VideoFrame third = frame(2, false);
    CO_ASSERT(script_->emit(first));
    auto got_first = co_await device.next_frame();
    CO_ASSERT(got_first);
    EXPECT_EQ(*got_first, first);
    CO_ASSERT(script_->emit(huge));
    CO_ASSERT(script_->emit(third));
    // The next stream the device sees already carries sequence 2, so no stream was opened for the
    // skipped frame.
    auto got_third = co_await device.next_frame();
    CO_ASSERT(got_third);
    EXPECT_EQ(*got_third, third);  // the gate stayed open
  }());
  // Skipping an oversized frame does not count as a stall, so the source is not asked for a
  // keyframe.
  EXPECT_EQ(script_->count("keyframe"), 0u);
}

// After a frame is given up, the deltas that build on it are useless to the device. The host drops
// them and asks for one keyframe, and that keyframe opens the gate again.
TEST_F(SessionTest, StalledDeviceClosesTheGateOnceAndRecoversOnTheNextKeyframe) {
  seed("device-1");
  start();
  run([&]() -> asio::awaitable<void> {
    Device device = co_await open_session();
    CO_ASSERT(device.conn);
    CO_ASSERT(script_->wait_for("start"));
    // Larger than a stream's flow-control window: it cannot be written in
    // time, however fast the device is.
    CO_ASSERT(script_->emit(frame(0, true, 3u << 20)));
    // The request shows that the gate is closed. Sending the deltas earlier could let them meet a
    // gate that is still open.
    CO_ASSERT(script_->wait_for("keyframe"));
    for (std::uint64_t seq = 1; seq <= 3; ++seq) CO_ASSERT(script_->emit(frame(seq, false)));
    const VideoFrame recovery = frame(4, true);
    CO_ASSERT(script_->emit(recovery));

    // The abandoned frame's stream was reset with code 0; the deltas after it
    // never left; the keyframe did.
    auto abandoned = co_await device.conn->accept_uni(after(5s));
    CO_ASSERT(abandoned);
    auto partial = co_await Device::read_frame(**abandoned);
    EXPECT_FALSE(partial);
    // The reset code tells an abandoned stream from one that ended early in the normal way.
    EXPECT_EQ((*abandoned)->reset_code(), std::optional<std::uint64_t>(0));
    auto next = co_await device.next_frame();
    CO_ASSERT(next);
    EXPECT_EQ(*next, recovery);
  }());
  // The three dropped deltas did not each ask again.
  EXPECT_EQ(script_->count("keyframe"), 1u);
}

// A stop from the device is taken as a wish for no more video, unlike a stall, from which delivery
// recovers. Control messages and the connection stay.
TEST_F(SessionTest, DeviceStoppingAFrameStreamEndsFrameDelivery) {
  seed("device-1");
  start();
  run([&]() -> asio::awaitable<void> {
    Device device = co_await open_session();
    CO_ASSERT(device.conn);
    CO_ASSERT(script_->wait_for("start"));
    // Too large to be delivered before the device's stop arrives (a stop on a
    // stream that is complete on both sides means nothing in QUIC).
    CO_ASSERT(script_->emit(frame(0, true, 3u << 20)));
    auto stream = co_await device.conn->accept_uni(after(5s));
    CO_ASSERT(stream);
    (*stream)->stop(0);
    // Lets the stop reach the host before the next frames are emitted.
    co_await sleep_for(300ms);
    for (std::uint64_t seq = 1; seq <= 3; ++seq) {
      // The source still accepts each frame; they are discarded on the way to the device.
      CO_ASSERT(script_->emit(frame(seq, false)));
      co_await sleep_for(50ms);
    }
    // The stopped frame's stream was accepted above, so any stream found here would belong to a
    // later frame. The one-second wait is expected to run out.
    auto more = co_await device.conn->accept_uni(after(1s));
    EXPECT_FALSE(more) << "a frame arrived after the device stopped a frame stream";
    EXPECT_FALSE(device.conn->is_closed());  // the session itself goes on
  }());
}

}  // namespace
}  // namespace corvel::host
