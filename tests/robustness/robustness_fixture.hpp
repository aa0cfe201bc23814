// A host on loopback with a paired device streaming frames from the fake
// source, and the pieces that hostile peers are made of: connections from
// chosen loopback addresses, raw datagrams, frame counting.
#pragma once

#include <atomic>
#include <random>
#include <thread>

#include "corvel/core/pairing/pairing.hpp"
#include "host/host_fixture.hpp"

namespace corvel::host {
namespace {

using core::transport::CloseInfo;
using core::transport::TransportErrc;

inline core::VideoFrame test_frame(std::uint64_t sequence, bool keyframe) {
  core::VideoFrame f;
  f.header.sequence = sequence;
  f.header.timestamp_us = sequence * 33'333;
  f.header.keyframe = keyframe;
  f.header.width = 1280;
  f.header.height = 720;
  if (keyframe) {
    f.header.sps = {0x67, 0x42, 0x00, 0x1f};
    f.header.pps = {0x68, 0xce, 0x3c, 0x80};
  }
  f.data.assign(keyframe ? 20000 : 4000, static_cast<std::uint8_t>(sequence));
  return f;
}

// A long-header QUIC v1 Initial of 1200 bytes with random connection ids and
// a payload no key can open.
inline std::vector<std::uint8_t> junk_initial(std::mt19937& rng) {
  std::vector<std::uint8_t> p(1200);
  for (auto& b : p) b = static_cast<std::uint8_t>(rng());
  std::size_t i = 0;
  p[i++] = 0xc3;
  p[i++] = 0;
  p[i++] = 0;
  p[i++] = 0;
  p[i++] = 1;
  p[i++] = 8 + static_cast<std::uint8_t>(rng() % 13);
  i += p[i - 1];
  p[i++] = 8;
  i += 8;
  p[i++] = 0;
  const std::size_t rest = p.size() - i - 2;
  p[i++] = static_cast<std::uint8_t>(0x40 | (rest >> 8));
  p[i++] = static_cast<std::uint8_t>(rest);
  return p;
}

class RobustnessTest : public HostTest {
 protected:
  RobustnessTest() : attacker_work_(asio::make_work_guard(attacker_)) {
    attacker_thread_ = std::thread([this] { attacker_.run(); });
  }
  ~RobustnessTest() override {
    stop_frames();
    // The host goes first; then every connection, the attackers' included,
    // ends its closing period on its own io threads before they stop.
    if (host_) asio::co_spawn(io_, host_->shutdown(10s), asio::use_future).get();
    host_.reset();
    const auto end = Clock::now() + 10s;
    while (core::transport::live_connection_count() != 0 && Clock::now() < end)
      std::this_thread::sleep_for(5ms);
    attacker_work_.reset();
    attacker_.stop();
    attacker_thread_.join();
  }

  // Stores a paired device before the host starts.
  void seed(const std::string& id) {
    auto store = Store::open(dir_ / "data");
    ASSERT_TRUE(store.ok()) << store.error().display();
    ASSERT_TRUE(store->add_device(id, "Tablet", secret_of(id)).ok());
  }
  static std::string secret_of(const std::string& id) { return core::hash_secret("secret of " + id); }

  // A seeded device's session, welcomed; `conn` is null otherwise.
  asio::awaitable<Device> open_session(const std::string& id, Clock::duration limit = 5s) {
    Device device = co_await dial_with(secret_hello(id, secret_of(id)));
    if (!device.conn) co_return device;
    auto welcome = co_await device.next(limit);
    if (!welcome || !welcome->get_if<HostMessage::Welcome>()) device.conn.reset();
    co_return device;
  }

  // A connection from `address` (any port), without any message.
  asio::awaitable<core::Result<std::shared_ptr<Connection>>> connect_from(std::string address,
                                                                          Clock::duration limit = 5s) {
    core::transport::ConnectOptions options;
    options.local = asio::ip::udp::endpoint(asio::ip::make_address(address), 0);
    co_return co_await core::transport::connect(co_await asio::this_coro::executor, host_->local_addr(),
                                                fingerprint_, after(limit), options);
  }

  // The fake source emits a frame every 33 ms, a keyframe every second.
  void start_frames() {
    pumping_ = true;
    pump_ = std::thread([this] {
      std::uint64_t sequence = 0;
      auto next = Clock::now();
      while (pumping_) {
        if (script_->emit(test_frame(sequence, sequence % 30 == 0))) {
          ++sequence;
          ++emitted_;
        }
        next += 33ms;
        std::this_thread::sleep_until(next);
      }
    });
  }
  void stop_frames() {
    pumping_ = false;
    if (pump_.joinable()) pump_.join();
  }

  // Counts the frames `device` receives until `stop` is set or its frames end.
  static asio::awaitable<void> count_frames(Device device, std::shared_ptr<std::atomic<int>> received,
                                            std::shared_ptr<std::atomic<bool>> stop) {
    while (!*stop) {
      auto frame = co_await device.next_frame(2s);
      if (!frame) co_return;
      ++*received;
    }
  }

  // Where hostile peers run: an io_context and thread apart from the host's.
  asio::io_context attacker_;
  asio::executor_work_guard<asio::io_context::executor_type> attacker_work_;
  std::thread attacker_thread_;

  std::atomic<bool> pumping_{false};
  std::atomic<int> emitted_{0};
  std::thread pump_;
};

}  // namespace
}  // namespace corvel::host
