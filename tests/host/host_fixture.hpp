// A host on loopback with a fake video source and input injector, and the
// device side of its connections (the device library's connection), for the
// host's tests.
#pragma once

#include "corvel/host/service/host.hpp"

#include <unistd.h>

#include <algorithm>
#include <array>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <future>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <asio/redirect_error.hpp>
#include <asio/this_coro.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/use_future.hpp>
#include <gtest/gtest.h>

#include "corvel/core/async/message_io.hpp"
#include "corvel/core/pairing/pairing.hpp"
#include "corvel/core/wire/protocol.hpp"
#include "corvel/core/transport/endpoint.hpp"
#include "device/connection.hpp"
#include "support/co_assert.hpp"

namespace corvel::host {
namespace {

using namespace std::chrono_literals;
using core::ClientHello;
using core::ClientMessage;
using core::Credential;
using core::DenyReason;
using core::HostMessage;
using core::transport::after;
using core::transport::BidiStream;
using core::transport::Clock;
using core::transport::Connection;
using core::transport::Deadline;
namespace fs = std::filesystem;

inline asio::awaitable<void> sleep_for(Clock::duration d) {
  asio::steady_timer timer(co_await asio::this_coro::executor, d);
  co_await timer.async_wait(asio::use_awaitable);
}

// The device side of one connection: the device library's connection, with
// the transport below it at hand for tests that act beneath the messages.
struct Device {
  std::shared_ptr<device::DeviceConnection> link;
  std::shared_ptr<Connection> conn;  // link's connection; null when a step failed
  BidiStream control;                // link's control stream

  asio::awaitable<bool> send(const ClientMessage& message) {
    auto r = co_await link->send(message);
    co_return r.ok();
  }

  // The next message, or none when the stream ended, failed or stayed silent.
  asio::awaitable<std::optional<HostMessage>> next(Clock::duration limit = 5s) {
    auto r = co_await link->next_message(after(limit));
    if (!r || !*r) co_return std::nullopt;
    co_return std::move(**r);
  }

  // The next frame the host sends, read whole from its own stream; none when
  // no stream came, it was reset, or it did not decode.
  asio::awaitable<std::optional<core::VideoFrame>> next_frame(Clock::duration limit = 5s) {
    auto frame = co_await link->next_frame(after(limit));
    if (!frame) co_return std::nullopt;
    co_return std::move(*frame);
  }

  static asio::awaitable<std::optional<core::VideoFrame>> read_frame(core::transport::RecvStream& stream,
                                                                     Clock::duration limit = 5s) {
    device::FrameOutcome outcome = co_await device::read_frame(stream, after(limit));
    auto* received = std::get_if<device::FrameReceived>(&outcome);
    if (received == nullptr) co_return std::nullopt;
    co_return std::move(received->frame);
  }

  // Every byte until the stream ends or fails; none if `limit` passes first.
  asio::awaitable<std::optional<std::vector<std::uint8_t>>> drain(Clock::duration limit = 5s) {
    std::vector<std::uint8_t> all;
    const Deadline deadline = after(limit);
    for (;;) {
      std::array<std::uint8_t, 256> buffer{};
      auto r = co_await control.reader->read_some(buffer, deadline);
      if (!r) {
        if (r.error().has_code(core::transport::TransportErrc::timed_out)) co_return std::nullopt;
        co_return all;
      }
      if (*r == 0) co_return all;
      all.insert(all.end(), buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(*r));
    }
  }
};

inline ClientHello pair_hello(std::string token, std::string id = "device-1", std::string name = "Tablet") {
  return device::pairing_hello(std::move(id), std::move(name), std::move(token));
}

inline ClientHello secret_hello(std::string id, std::string secret) {
  return device::secret_hello(std::move(id), "Tablet", std::move(secret));
}

inline bool is_denied(const std::optional<HostMessage>& message, DenyReason reason) {
  if (!message) return false;
  const auto* denied = message->get_if<HostMessage::Denied>();
  return denied && denied->reason == reason;
}

// What a fake source was asked to do, and when.
struct Call {
  std::string what;  // "start", "keyframe", "paused 1", "viewport 800x600", "stop"
  Clock::time_point at;
};

// Drives every source the fake factory makes: records their calls, and can
// fail or hold any stage until the test lets it go.
struct SourceScript {
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<Call> calls;
  std::vector<std::optional<core::Viewport>> factory_viewports;
  std::optional<std::string> factory_error;
  std::optional<std::string> start_error;
  std::optional<std::string> viewport_error;
  bool hold_start = false;  // `start` waits for `release_start`
  int viewport_holds = 0;   // this many `set_viewport` calls wait for a `release_viewport` each
  int viewport_permits = 0;
  bool start_released = false;
  int live_sources = 0;
  std::pair<std::uint32_t, std::uint32_t> size{1280, 720};
  FrameSink sink;
  FailureSink failure_sink;  // the started source's, until it stops

  void record(std::string what) {
    std::lock_guard lock(mutex);
    calls.push_back(Call{std::move(what), Clock::now()});
    changed.notify_all();
  }
  // Waits until `what` was recorded `times` times.
  bool wait_for(const std::string& what, std::size_t times = 1, Clock::duration limit = 10s) {
    std::unique_lock lock(mutex);
    return changed.wait_for(lock, limit, [&] { return count_locked(what) >= times; });
  }
  std::size_t count(const std::string& what) {
    std::lock_guard lock(mutex);
    return count_locked(what);
  }
  std::vector<Call> snapshot() {
    std::lock_guard lock(mutex);
    return calls;
  }
  // The recorded calls' names, with keyframe requests left out unless asked for.
  std::vector<std::string> names(bool with_keyframes = false) {
    std::vector<std::string> out;
    for (const Call& call : snapshot()) {
      if (with_keyframes || call.what != "keyframe") out.push_back(call.what);
    }
    return out;
  }
  void release_start() {
    std::lock_guard lock(mutex);
    start_released = true;
    changed.notify_all();
  }
  void release_viewport() {
    std::lock_guard lock(mutex);
    ++viewport_permits;
    changed.notify_all();
  }
  bool wait_sources_gone(Clock::duration limit = 10s) {
    std::unique_lock lock(mutex);
    return changed.wait_for(lock, limit, [&] { return live_sources == 0; });
  }
  // Fails the started source as its capture thread would; false when no
  // started source has a failure sink.
  bool fail(const std::string& message) {
    FailureSink current;
    {
      std::lock_guard lock(mutex);
      current = failure_sink;
    }
    if (!current) return false;
    current(core::Error(message));
    return true;
  }
  // Delivers a frame as the encoder thread would; false before any start.
  bool emit(core::VideoFrame frame) {
    FrameSink current;
    {
      std::lock_guard lock(mutex);
      current = sink;
    }
    if (!current) return false;
    (*current)(std::move(frame));
    return true;
  }

 private:
  std::size_t count_locked(const std::string& what) const {
    return static_cast<std::size_t>(
        std::count_if(calls.begin(), calls.end(), [&](const Call& c) { return c.what == what; }));
  }
};

class FakeSource final : public VideoSource {
 public:
  explicit FakeSource(std::shared_ptr<SourceScript> script) : script_(std::move(script)) {
    std::lock_guard lock(script_->mutex);
    ++script_->live_sources;
  }
  ~FakeSource() override {
    stop();
    std::lock_guard lock(script_->mutex);
    --script_->live_sources;
    script_->changed.notify_all();
  }
  std::pair<std::uint32_t, std::uint32_t> video_size() const override {
    std::lock_guard lock(script_->mutex);
    return script_->size;
  }
  core::Result<void> start(FrameSink sink) override {
    script_->record("start");
    std::unique_lock lock(script_->mutex);
    if (script_->hold_start) script_->changed.wait(lock, [&] { return script_->start_released; });
    if (script_->start_error) return core::fail(core::Error(*script_->start_error));
    script_->sink = std::move(sink);
    script_->failure_sink = failure_sink_;
    return core::Result<void>();
  }
  void set_failure_sink(FailureSink sink) override {
    failure_sink_ = std::move(sink);
  }
  void request_keyframe() override { script_->record("keyframe"); }
  void set_paused(bool paused) override { script_->record(paused ? "paused 1" : "paused 0"); }
  core::Result<void> set_viewport(const core::Viewport& v) override {
    script_->record("viewport " + std::to_string(v.width) + "x" + std::to_string(v.height));
    std::unique_lock lock(script_->mutex);
    if (script_->viewport_holds > 0) {
      --script_->viewport_holds;
      script_->changed.wait(lock, [&] { return script_->viewport_permits > 0; });
      --script_->viewport_permits;
    }
    if (script_->viewport_error) return core::fail(core::Error(*script_->viewport_error));
    script_->size = {v.width, v.height};
    return core::Result<void>();
  }
  void stop() override {
    if (stopped_) return;
    stopped_ = true;
    {
      std::lock_guard lock(script_->mutex);
      script_->sink.reset();
      script_->failure_sink = nullptr;
    }
    script_->record("stop");
  }

 private:
  std::shared_ptr<SourceScript> script_;
  FailureSink failure_sink_;
  bool stopped_ = false;
};

// Records every injected event.
class FakeInjector final : public InputInjector {
 public:
  void inject(const core::InputEvent& event) override {
    std::lock_guard lock(mutex_);
    events_.push_back(event);
    changed_.notify_all();
  }
  bool wait_for_count(std::size_t n, Clock::duration limit = 10s) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, limit, [&] { return events_.size() >= n; });
  }
  std::vector<core::InputEvent> events() {
    std::lock_guard lock(mutex_);
    return events_;
  }
  void stop_repeat() override {
    std::lock_guard lock(mutex_);
    ++repeat_stops_;
    changed_.notify_all();
  }
  // Waits until the repeat was stopped at least `n` times in all.
  bool wait_for_repeat_stops(int n, Clock::duration limit) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, limit, [&] { return repeat_stops_ >= n; });
  }
  int repeat_stops() {
    std::lock_guard lock(mutex_);
    return repeat_stops_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<core::InputEvent> events_;
  int repeat_stops_ = 0;
};

// Every event a subscription delivered, in order, for the test to take.
class EventLog {
 public:
  void push(const HostEvent& event) {
    std::lock_guard lock(mutex_);
    events_.push_back(event);
  }
  // The oldest event not yet taken, if any arrived.
  std::optional<HostEvent> try_pop() {
    std::lock_guard lock(mutex_);
    if (events_.empty()) return std::nullopt;
    HostEvent event = std::move(events_.front());
    events_.pop_front();
    return event;
  }

 private:
  std::mutex mutex_;
  std::deque<HostEvent> events_;
};

inline bool is_release_all(const core::InputEvent& event) {
  return event.get_if<core::InputEvent::ReleaseAll>() != nullptr;
}

// The host's clock for offers and approvals: the real steady clock plus an
// offset the test steps forward, so an offer expires or an approval times
// out without anyone waiting for it.
class SteppedClock : public std::enable_shared_from_this<SteppedClock> {
 public:
  Clock::time_point now() const { return Clock::now() + Clock::duration(offset_.load()); }

  // Moves the clock on and wakes every wait, which then looks at the time again.
  void advance(Clock::duration step) {
    offset_ += step.count();
    std::lock_guard lock(mutex_);
    for (const auto& [timer, executor] : timers_) {
      asio::post(executor, [weak = std::weak_ptr<asio::steady_timer>(timer)] {
        if (auto t = weak.lock()) t->cancel();
      });
    }
  }

  // Ends once `now()` has reached `until`, or when cancelled.
  asio::awaitable<void> sleep_until(Clock::time_point until) {
    auto executor = co_await asio::this_coro::executor;
    auto timer = std::make_shared<asio::steady_timer>(executor);
    {
      std::lock_guard lock(mutex_);
      timers_.emplace(timer, executor);
    }
    struct Unregister {
      SteppedClock* clock;
      std::shared_ptr<asio::steady_timer> timer;
      ~Unregister() {
        std::lock_guard lock(clock->mutex_);
        clock->timers_.erase(timer);
      }
    } unregister{this, timer};
    // Registered first, then the time is read: a step in between still
    // cancels the wait below.
    while (now() < until) {
      timer->expires_at(until - Clock::duration(offset_.load()));
      asio::error_code ec;
      co_await timer->async_wait(asio::redirect_error(asio::use_awaitable, ec));
      if ((co_await asio::this_coro::cancellation_state).cancelled() != asio::cancellation_type::none)
        co_return;
    }
  }

 private:
  std::atomic<Clock::duration::rep> offset_{0};
  std::mutex mutex_;
  std::map<std::shared_ptr<asio::steady_timer>, asio::any_io_executor> timers_;
};

class HostTest : public ::testing::Test {
 protected:
  HostTest() : work_(asio::make_work_guard(io_)) {
    dir_ = fs::temp_directory_path() /
           ("corvel-host-test-" + std::to_string(::getpid()) + "-" + std::to_string(counter_++));
    fs::remove_all(dir_);
    for (int i = 0; i < 2; ++i) threads_.emplace_back([this] { io_.run(); });
    timing_.offer_lifetime = 60s;
    timing_.approval = 30s;
    timing_.deny_grace = 200ms;
  }

  ~HostTest() override {
    // Nothing may stay held, or the clean-up would wait for it.
    script_->release_start();
    for (int i = 0; i < 16; ++i) script_->release_viewport();
    if (host_) asio::co_spawn(io_, host_->shutdown(10s), asio::use_future).get();
    host_.reset();
    const auto end = Clock::now() + 5s;
    while (core::transport::live_connection_count() != 0 && Clock::now() < end)
      std::this_thread::sleep_for(5ms);
    work_.reset();
    io_.stop();
    for (auto& t : threads_) t.join();
    fs::remove_all(dir_);
  }

  HostConfig config(const char* bind = "127.0.0.1") {
    HostConfig c;
    c.data_dir = dir_ / "data";
    c.host_name = "Desk";
    c.bind_addr = asio::ip::udp::endpoint(asio::ip::make_address(bind), 0);
    c.timing = timing_;
    c.limits = limits_;
    c.capture_timeout = capture_timeout_;
    c.injector = injector_;
    c.addresses = [] { return std::vector<std::string>{"192.0.2.7"}; };
    if (clock_) {
      c.now = [clock = clock_] { return clock->now(); };
      c.sleep_until = [clock = clock_](Clock::time_point until) { return clock->sleep_until(until); };
    }
    c.source_factory =
        [script =
             script_](std::optional<core::Viewport> viewport) -> core::Result<std::unique_ptr<VideoSource>> {
      {
        std::lock_guard lock(script->mutex);
        script->factory_viewports.push_back(viewport);
        if (script->factory_error) return core::fail(core::Error(*script->factory_error));
      }
      return std::unique_ptr<VideoSource>(std::make_unique<FakeSource>(script));
    };
    return c;
  }

  void start() {
    auto r = Host::start(io_.get_executor(), config());
    ASSERT_TRUE(r.ok()) << r.error().display();
    host_.emplace(std::move(*r));
    events_ = std::make_shared<EventLog>();
    subscription_ = host_->subscribe([log = events_](const HostEvent& event) { log->push(event); });
    fingerprint_ = host_->create_offer({}).fingerprint;
  }

  // Runs `body` on the io_context and waits for it.
  void run(asio::awaitable<void> body) { asio::co_spawn(io_, std::move(body), asio::use_future).get(); }

  // Connects and opens the control stream; on failure `conn` is null.
  asio::awaitable<Device> dial() {
    auto dialled = co_await device::DeviceConnection::dial(host_->local_addr(), fingerprint_, after(5s));
    if (!dialled) co_return Device{};
    auto link = std::make_shared<device::DeviceConnection>(std::move(*dialled));
    co_return Device{link, link->connection(), link->control()};
  }

  asio::awaitable<Device> dial_with(ClientHello hello) {
    Device device = co_await dial();
    if (!device.conn) co_return device;
    auto sent = co_await device.link->send_hello(std::move(hello));
    if (!sent) device.conn.reset();
    co_return device;
  }

  // The next event within `limit`.
  asio::awaitable<std::optional<HostEvent>> next_event(Clock::duration limit = 5s) {
    const auto end = Clock::now() + limit;
    for (;;) {
      if (auto event = events_->try_pop()) co_return event;
      if (Clock::now() > end) co_return std::nullopt;
      co_await sleep_for(5ms);
    }
  }

  // A device that asked to pair and waits for the user's answer.
  struct Pending {
    Device device;     // `conn` is null when any step below failed
    std::string code;  // the confirmation code the device was sent
    HostEvent::PairRequest request;
  };

  // Dials with a pairing hello, reads the confirmation code and waits for
  // the host's PairRequest (events of earlier sessions may come first).
  asio::awaitable<Pending> request_pairing(std::string token, std::string id = "device-1",
                                           std::string name = "Tablet") {
    Pending pending;
    ClientHello hello = pair_hello(std::move(token), std::move(id), std::move(name));
    pending.device = co_await dial_with(std::move(hello));
    if (!pending.device.conn) co_return pending;
    auto code = co_await pending.device.next();
    auto request = co_await next_event();
    while (request && !request->get_if<HostEvent::PairRequest>()) request = co_await next_event();
    if (!code || !code->get_if<HostMessage::ConfirmationCode>() || !request) {
      pending.device.conn.reset();
      co_return pending;
    }
    pending.code = code->get_if<HostMessage::ConfirmationCode>()->code;
    pending.request = *request->get_if<HostEvent::PairRequest>();
    co_return pending;
  }

  // Pairs "device-1" with the user's approval; returns its secret, empty on failure.
  asio::awaitable<std::string> pair_device() {
    Pending pending = co_await request_pairing(host_->create_offer({}).token);
    if (!pending.device.conn) co_return std::string();
    host_->respond_to_pairing(pending.request.request_id, true);
    auto paired = co_await pending.device.next();
    if (!paired || !paired->get_if<HostMessage::Paired>()) co_return std::string();
    co_return paired->get_if<HostMessage::Paired>()->secret;
  }

  std::shared_ptr<SourceScript> script_ = std::make_shared<SourceScript>();
  std::shared_ptr<FakeInjector> injector_ = std::make_shared<FakeInjector>();
  Clock::duration capture_timeout_ = 10s;
  // The offer clock; null: the host's own steady clock.
  std::shared_ptr<SteppedClock> clock_ = std::make_shared<SteppedClock>();
  static inline std::atomic<int> counter_{0};
  fs::path dir_;
  HostConfig::Timing timing_;
  HostConfig::Limits limits_;
  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> work_;
  std::vector<std::thread> threads_;
  std::optional<Host> host_;
  std::shared_ptr<EventLog> events_ = std::make_shared<EventLog>();
  Subscription subscription_;
  std::string fingerprint_;
};

}  // namespace
}  // namespace corvel::host
