// Sessions and pairings back to back against one host: once they are over,
// the process's threads and descriptors are back to what they were before.
// A leak of a thread, a socket or a file per session shows here long before
// it would in use. The longer soak, with resident memory, is bench_soak.
#include <dirent.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <string>

#include "host/host_fixture.hpp"

namespace corvel::host {
namespace {

using namespace std::chrono_literals;

int entries_in(const char* directory) {
  int count = 0;
  if (DIR* dir = ::opendir(directory)) {
    while (const dirent* entry = ::readdir(dir)) {
      if (entry->d_name[0] != '.') ++count;
    }
    ::closedir(dir);
  }
  return count;
}

struct Usage {
  int threads = 0;
  int descriptors = 0;  // the count's own descriptor included
  double resident_mib = 0;
};

Usage usage() {
  Usage u{entries_in("/proc/self/task"), entries_in("/proc/self/fd"), 0};
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("VmRSS:", 0) == 0) u.resident_mib = std::stod(line.substr(6)) / 1024.0;
  }
  return u;
}

class SoakTest : public HostTest {
 protected:
  static std::string secret_of(const std::string& id) { return core::hash_secret("secret of " + id); }

  // Waits for the event `T`, skipping others; false if none came in time.
  template <class T>
  asio::awaitable<bool> wait_event(Clock::duration limit = 5s) {
    const auto end = Clock::now() + limit;
    while (Clock::now() < end) {
      auto event = co_await next_event(end - Clock::now());
      if (event && event->template get_if<T>()) co_return true;
    }
    co_return false;
  }

  // One session: welcomed, one frame received, closed by the device, ended.
  asio::awaitable<bool> session() {
    Device device = co_await dial_with(secret_hello("device-0", secret_of("device-0")));
    if (!device.conn) co_return false;
    auto welcome = co_await device.next();
    if (!welcome || !welcome->get_if<HostMessage::Welcome>()) co_return false;
    if (!co_await wait_event<HostEvent::SessionStarted>()) co_return false;
    co_return co_await frame_and_close(device);
  }

  // One pairing with the user's approval, then its session's end.
  asio::awaitable<bool> pairing(int n) {
    Pending pending = co_await request_pairing(host_->create_offer({}).token, "paired-" + std::to_string(n));
    if (!pending.device.conn) co_return false;
    host_->respond_to_pairing(pending.request.request_id, true);
    auto paired = co_await pending.device.next();
    if (!paired || !paired->get_if<HostMessage::Paired>()) co_return false;
    auto welcome = co_await pending.device.next();
    if (!welcome || !welcome->get_if<HostMessage::Welcome>()) co_return false;
    if (!co_await wait_event<HostEvent::SessionStarted>()) co_return false;
    co_return co_await frame_and_close(pending.device);
  }

  asio::awaitable<bool> frame_and_close(Device& device) {
    // The source starts after the welcome; emit until the sink is there.
    const auto end = Clock::now() + 5s;
    while (!script_->emit(frame(sequence_)) && Clock::now() < end) co_await sleep_for(1ms);
    ++sequence_;
    if (!co_await device.next_frame()) co_return false;
    device.conn->close(0, "");
    co_return co_await wait_event<HostEvent::SessionEnded>();
  }

  static core::VideoFrame frame(std::uint64_t sequence) {
    core::VideoFrame f;
    f.header.sequence = sequence;
    f.header.keyframe = true;
    f.header.width = 1280;
    f.header.height = 720;
    f.header.sps = {0x67, 0x42, 0x00, 0x1f};
    f.header.pps = {0x68, 0xce, 0x3c, 0x80};
    f.data.assign(20000, 0x65);
    return f;
  }

  std::uint64_t sequence_ = 0;
};

TEST_F(SoakTest, SessionsAndPairingsLeaveNoThreadOrDescriptorBehind) {
  constexpr int kSessions = 40;
  constexpr int kPairings = 10;
  {
    auto store = Store::open(dir_ / "data");
    ASSERT_TRUE(store.ok()) << store.error().display();
    ASSERT_TRUE(store->add_device("device-0", "Tablet", secret_of("device-0")).ok());
  }
  start();
  // Whatever is made once per host or per process (the first session's
  // threads, the store's first writes) is made before the baseline.
  run([&]() -> asio::awaitable<void> {
    CO_ASSERT(co_await session());
    CO_ASSERT(co_await pairing(-1));
  }());
  // The settle below is bounded: every count must return within it, and the
  // connections (both sides) end their closing periods.
  auto settled = [](const Usage& baseline, int slack) {
    const auto end = Clock::now() + 5s;
    Usage now = usage();
    while ((now.threads > baseline.threads + slack || now.descriptors > baseline.descriptors + slack ||
            core::transport::live_connection_count() != 0) &&
           Clock::now() < end) {
      std::this_thread::sleep_for(20ms);
      now = usage();
    }
    return now;
  };
  const Usage baseline = settled(usage(), 0);

  run([&]() -> asio::awaitable<void> {
    for (int i = 0; i < kSessions + kPairings; ++i) {
      // A pairing after every fourth session.
      const bool pair = i % 5 == 4;
      const bool done = pair ? co_await pairing(i) : co_await session();
      EXPECT_TRUE(done) << (pair ? "pairing " : "session ") << i;
      if (!done) co_return;
    }
  }());
  const Usage after = settled(baseline, 1);
  std::printf("soak: %d sessions, %d pairings: threads %d -> %d, descriptors %d -> %d, %.1f -> %.1f MiB\n",
              kSessions, kPairings, baseline.threads, after.threads, baseline.descriptors, after.descriptors,
              baseline.resident_mib, after.resident_mib);
  EXPECT_LE(after.threads, baseline.threads + 1);
  EXPECT_LE(after.descriptors, baseline.descriptors + 1);
  EXPECT_EQ(core::transport::live_connection_count(), 0u);
}

}  // namespace
}  // namespace corvel::host
