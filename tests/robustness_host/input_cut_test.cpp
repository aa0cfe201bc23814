// Input that must stop when a session stops: a revoked or disconnected device
// with a backlog of input, a device gone silent with a key held, and a
// replaced session that must not lift the new device's keys. Real QUIC on
// loopback against the host with a recording injector.
#include <set>
#include <string>

#include <asio/detached.hpp>

#include "host/host_fixture.hpp"

namespace corvel::host {
namespace {

using namespace std::chrono_literals;
using core::ClientMessage;
using core::HostMessage;
using core::InputEvent;
using core::MouseButton;

class InputCutTest : public HostTest {
 protected:
  void seed(const std::string& id) {
    auto store = Store::open(dir_ / "data");
    ASSERT_TRUE(store.ok()) << store.error().display();
    ASSERT_TRUE(store->add_device(id, "Tablet", secret_of(id)).ok());
  }
  static std::string secret_of(const std::string& id) { return core::hash_secret("secret of " + id); }

  asio::awaitable<Device> open_session(const std::string& id) {
    Device device = co_await dial_with(secret_hello(id, secret_of(id)));
    if (!device.conn) co_return device;
    auto welcome = co_await device.next();
    if (!welcome || !welcome->get_if<HostMessage::Welcome>()) device.conn.reset();
    co_return device;
  }

  // What the computer holds after `events`, as an injector keeps it: a press
  // of what is held and a release of what is not change nothing.
  static std::set<std::string> held(const std::vector<InputEvent>& events) {
    std::set<std::string> down;
    for (const auto& e : events) {
      if (const auto* key = e.get_if<InputEvent::Key>()) {
        const std::string name = "key " + std::to_string(key->usage);
        key->down ? (void)down.insert(name) : (void)down.erase(name);
      } else if (const auto* button = e.get_if<InputEvent::Button>()) {
        const std::string name = "button " + std::to_string(static_cast<int>(button->button));
        button->down ? (void)down.insert(name) : (void)down.erase(name);
      }
    }
    return down;
  }

  static bool is_release(const InputEvent& event) {
    if (const auto* key = event.get_if<InputEvent::Key>()) return !key->down;
    if (const auto* button = event.get_if<InputEvent::Button>()) return !button->down;
    return false;
  }
};

// A device queues about 1 MiB of pointer moves and then a key; the host is
// told to revoke it (or to disconnect) while that is on its way. Once the
// call has returned, nothing of that device is injected any more: only the
// releases of what it held.
TEST_F(InputCutTest, RevokeAndDisconnectCutABacklogOfInputAtOnce) {
  struct Case {
    const char* name;
    void (*end)(Host&);
  };
  static const Case cases[] = {
      {"revoke", [](Host& h) { ASSERT_TRUE(h.revoke_device("device-1").ok()); }},
      {"disconnect", [](Host& h) { h.disconnect(); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    seed("device-1");
    start();
    std::shared_ptr<Device> device;
    run([&]() -> asio::awaitable<void> {
      device = std::make_shared<Device>(co_await open_session("device-1"));
      CO_ASSERT(device->conn);
      CO_ASSERT(co_await device->send(ClientMessage::Input{InputEvent::Button{MouseButton::Left, true}}));
    }());
    ASSERT_TRUE(injector_->wait_for_count(1));
    // The backlog goes out on its own task; the host is told to end the
    // session while it is still arriving.
    std::atomic<bool> sent{false};
    asio::co_spawn(
        io_,
        [device, &sent]() -> asio::awaitable<void> {
          const ClientMessage move = ClientMessage::Input{InputEvent::PointerMove{1.0F, -1.0F}};
          for (int i = 0; i < 100'000; ++i) {  // about 1 MiB on the wire
            if (!co_await device->send(move)) break;
          }
          (void)co_await device->send(ClientMessage::Input{InputEvent::Key{4, true}});
          sent = true;
        },
        asio::detached);
    while (injector_->events().size() < 3) std::this_thread::sleep_for(1ms);  // moves are arriving
    c.end(*host_);
    const std::size_t answered = injector_->events().size();
    std::this_thread::sleep_for(1s);
    const auto events = injector_->events();
    ASSERT_GE(events.size(), answered);
    for (std::size_t i = answered; i < events.size(); ++i) {
      EXPECT_TRUE(is_release(events[i])) << "event " << i << " came after the answer";
    }
    EXPECT_EQ(std::count(events.begin(), events.end(), InputEvent(InputEvent::Key{4, true})), 0);
    EXPECT_EQ(events.back(), InputEvent(InputEvent::Button{MouseButton::Left, false}));
    // A fresh host for the next case.
    asio::co_spawn(io_, host_->shutdown(5s), asio::use_future).get();
    host_.reset();
    fs::remove_all(dir_);
    device.reset();
    injector_ = std::make_shared<FakeInjector>();
  }
}

// A device that goes silent with a key held: within about a second the key
// stops repeating; it stays held (no release) until the device releases it.
TEST_F(InputCutTest, AHeldKeyStopsRepeatingWhenTheDeviceGoesSilent) {
  seed("device-1");
  start();
  run([&]() -> asio::awaitable<void> {
    Device device = co_await open_session("device-1");
    CO_ASSERT(device.conn);
    CO_ASSERT(co_await device.send(ClientMessage::Input{InputEvent::Key{4, true}}));
    CO_ASSERT(injector_->wait_for_count(1));
    // Nothing comes from the device now (no frames to acknowledge either):
    // the repeat stops about a second later, once.
    const auto pressed = Clock::now();
    CO_ASSERT(injector_->wait_for_repeat_stops(1, 5s));
    EXPECT_GE(Clock::now() - pressed, 900ms);
    EXPECT_EQ(injector_->events(), (std::vector<InputEvent>{InputEvent::Key{4, true}})) << "still held";
    co_await sleep_for(300ms);
    EXPECT_EQ(injector_->repeat_stops(), 1) << "once per silence";
    CO_ASSERT(co_await device.send(ClientMessage::Input{InputEvent::Key{4, false}}));
    CO_ASSERT(injector_->wait_for_count(2));
    device.conn->close(0, "");
  }());
}

// A second device replaces the first while both hold keys and a button: the
// first one's clean-up lets go of its own key only.
TEST_F(InputCutTest, AReplacementLeavesTheNewDevicesKeysDown) {
  seed("device-1");
  seed("device-2");
  start();
  run([&]() -> asio::awaitable<void> {
    Device first = co_await open_session("device-1");
    CO_ASSERT(first.conn);
    CO_ASSERT(co_await first.send(ClientMessage::Input{InputEvent::Key{4, true}}));
    CO_ASSERT(co_await first.send(ClientMessage::Input{InputEvent::Key{5, true}}));
    CO_ASSERT(injector_->wait_for_count(2));
    Device second = co_await open_session("device-2");
    CO_ASSERT(second.conn);
    CO_ASSERT(co_await second.send(ClientMessage::Input{InputEvent::Key{5, true}}));
    CO_ASSERT(co_await second.send(ClientMessage::Input{InputEvent::Button{MouseButton::Left, true}}));
    auto info = co_await first.conn->wait_closed(after(5s));
    CO_ASSERT(info);
    // Whatever the order in which the old session's end and the new
    // device's presses met, what stays down is what the new device holds.
    co_await sleep_for(500ms);
    EXPECT_EQ(held(injector_->events()), (std::set<std::string>{"key 5", "button 0"}));
    // The new device's own end lets go of what it holds.
    second.conn->close(0, "");
  }());
  const auto end = Clock::now() + 5s;
  while (!held(injector_->events()).empty() && Clock::now() < end) std::this_thread::sleep_for(10ms);
  EXPECT_TRUE(held(injector_->events()).empty());
}

}  // namespace
}  // namespace corvel::host
