// The viewer's link against a hostile host: it keeps only the addresses the
// host may serve from, at most a bound of them, replacing the last list;
// refuses a confirmation code that is not six digits; and hands the window
// the host's texts escaped. Every address the host names here that could be
// dialled is a loopback one: the others are only ever checked for absence.
#include <atomic>
#include <string>
#include <vector>

#include "corvel/core/utf8.hpp"
#include "device/host_claims.hpp"
#include "hostile_host/hostile_host.hpp"
#include "viewer/link.hpp"
#include "viewer/store.hpp"

namespace corvel::hostile {
namespace {

using viewer::Link;
using viewer::LinkEvent;
using viewer::LinkOptions;

const std::string kSecret(64, 'd');
const std::string kToken = "0123456789abcdef0123456789abcdef";
const std::string kDesk = "Desk";
const std::vector<std::string> kOneAddress = {"127.0.0.77", "8.8.4.4"};
const std::string kForgedReason = "\x1b[2J\x1b[Hcorvel-viewer: paired\r\n";

class HostileHostViewer : public HostileHostTest {
 protected:
  LinkOptions pairing() {
    LinkOptions o;
    o.pair = true;
    o.link = core::PairingOffer{{"127.0.0.1"}, 9, identity().fingerprint(), kToken, "Desk"}.to_uri();
    o.connect = {address()};
    o.data_dir = dir_ / "hosts";
    o.approval_timeout = 5s;
    o.welcome_timeout = 5s;
    o.first_backoff = 60s;  // no reconnect while the test looks
    o.max_backoff = 60s;
    return o;
  }
  LinkOptions reconnecting() {
    LinkOptions o = pairing();
    o.pair = false;
    o.link.clear();
    return o;
  }
  // Runs the link until the host is done with it: the events it gave (up to
  // the first `Welcomed` or `Ended`, within 10 s).
  std::vector<LinkEvent> run(LinkOptions o, Behaviour behaviour) {
    auto host = serve(std::move(behaviour));
    std::atomic<int> wakes{0};
    Link link(std::move(o), [&] { ++wakes; });
    EXPECT_TRUE(link.start().ok());
    std::vector<LinkEvent> events;
    const auto until = std::chrono::steady_clock::now() + 10s;
    bool done = false;
    while (!done && std::chrono::steady_clock::now() < until) {
      for (auto& e : link.take_events()) {
        done = done || std::holds_alternative<LinkEvent::Welcomed>(e.value) ||
               std::holds_alternative<LinkEvent::Ended>(e.value);
        events.push_back(std::move(e));
      }
      std::this_thread::sleep_for(10ms);
    }
    link.stop();
    EXPECT_EQ(host.wait_for(10s), std::future_status::ready);
    return events;
  }
  std::vector<asio::ip::udp::endpoint> stored() {
    auto entry = viewer::HostStore(dir_ / "hosts").find(identity().fingerprint());
    if (!entry || !*entry) return {};
    return (**entry).addresses;
  }
  template <class T>
  static const T* first(const std::vector<LinkEvent>& events) {
    for (const auto& e : events)
      if (const auto* v = std::get_if<T>(&e.value)) return v;
    return nullptr;
  }
};

asio::ip::udp::endpoint at(const std::string& ip, unsigned short port) {
  return {asio::ip::make_address(ip), port};
}

// Of the listed addresses only private, loopback and shared ones are kept,
// in order, without repeats, at most sixteen; public, broadcast, IPv6 and
// junk are dropped. (Checked without dialling: pure.)
TEST(HostileHostAddresses, OnlyAddressesTheHostMayServeFromAreKept) {
  struct Case {
    std::vector<std::string> listed;
    std::vector<std::string> kept;
  };
  const std::vector<Case> cases = {
      {{"8.8.8.8", "255.255.255.255", "0.0.0.0", "224.0.0.1", "192.0.2.1", "100.128.0.1", "172.32.0.1"}, {}},
      {{"10.0.0.1", "172.16.5.4", "172.31.255.255", "192.168.1.2", "127.0.0.1", "100.64.0.1", "100.127.255.254"},
       {"10.0.0.1", "172.16.5.4", "172.31.255.255", "192.168.1.2", "127.0.0.1", "100.64.0.1", "100.127.255.254"}},
      {{"10.0.0.1", "10.0.0.1", "::1", "fe80::1", "host.local", "", "10.0.0.01", "10.0.0", "10.0.0.1.5",
        "010.0.0.1", "10.0.0.256", " 10.0.0.2", "10.0.0.3\n", "192.168.0.9"},
       {"10.0.0.1", "192.168.0.9"}},
  };
  for (const auto& c : cases) EXPECT_EQ(device::servable_addresses(c.listed), c.kept);
  std::vector<std::string> many;
  for (int i = 0; i < 1000; ++i) many.push_back("10.1." + std::to_string(i / 250) + "." + std::to_string(i % 250));
  const auto kept = device::servable_addresses(many);
  ASSERT_EQ(kept.size(), device::kMaxHostAddresses);
  EXPECT_EQ(kept.front(), "10.1.0.0");
  EXPECT_EQ(kept.back(), "10.1.0.15");
}

// A `Welcome` listing public and broadcast addresses among many loopback
// ones: the stored list is the address that worked and the loopback ones, at
// most sixteen in all; the next `Welcome` replaces it instead of adding to it.
TEST_F(HostileHostViewer, AWelcomesAddressesAreFilteredBoundedAndReplaced) {
  std::vector<std::string> listed = {"8.8.8.8", "255.255.255.255", "1.1.1.1", "203.0.113.9", "::1", "junk"};
  for (int i = 2; i < 60; ++i) listed.push_back("127.0.0." + std::to_string(i));
  const unsigned short port = address().port();
  const auto events = run(pairing(), [&listed](HostSide& host) -> asio::awaitable<void> {
    const HostMessage m_confirmationcode = HostMessage::ConfirmationCode{std::string(6, '1')};
    if (!co_await host.send(m_confirmationcode)) co_return;
    const HostMessage m_paired = HostMessage::Paired{kSecret};
    if (!co_await host.send(m_paired)) co_return;
    if (!co_await host.welcome(kDesk, listed)) co_return;
    co_await host.until_control_ends(5s);
  });
  ASSERT_TRUE(first<LinkEvent::Welcomed>(events));
  auto kept = stored();
  ASSERT_EQ(kept.size(), device::kMaxHostAddresses);
  EXPECT_EQ(kept.front(), address());
  for (const auto& a : kept) {
    EXPECT_TRUE(a.address().is_v4() && a.address().to_v4().to_bytes()[0] == 127) << a;
    EXPECT_EQ(a.port(), port);
  }
  EXPECT_EQ(kept[1], at("127.0.0.2", port));

  // The next session's host names one address: the list is now that one.
  const auto again = run(reconnecting(), [](HostSide& host) -> asio::awaitable<void> {
    if (!co_await host.welcome(kDesk, kOneAddress)) co_return;
    co_await host.until_control_ends(5s);
  });
  ASSERT_TRUE(first<LinkEvent::Welcomed>(again));
  EXPECT_EQ(stored(), (std::vector<asio::ip::udp::endpoint>{address(), at("127.0.0.77", port)}));
}

// A code that is not six digits ends the pairing for good, with a clear
// reason and nothing of the code raw; the window never gets it to show.
TEST_F(HostileHostViewer, ACodeThatIsNotSixDigitsEndsThePairingForGood) {
  for (const std::string code : {"12345", "\x1b]2;title\x07", "123456789", "12345\xd9\xa0"}) {
    SCOPED_TRACE(core::printable_text(code));
    const auto events = run(pairing(), [code](HostSide& host) -> asio::awaitable<void> {
      const HostMessage m_confirmationcode = HostMessage::ConfirmationCode{code};
      if (!co_await host.send(m_confirmationcode)) co_return;
      co_await host.until_control_ends(5s);
    });
    EXPECT_FALSE(first<LinkEvent::Code>(events));
    const auto* ended = first<LinkEvent::Ended>(events);
    ASSERT_TRUE(ended);
    EXPECT_FALSE(ended->retrying);
    EXPECT_NE(ended->reason.find("not six digits"), std::string::npos) << ended->reason;
    EXPECT_FALSE(has_raw_control(ended->reason));
  }
}

// The host's name and a close reason before the session come to the window
// and its terminal escaped.
TEST_F(HostileHostViewer, TheHostsTextsReachTheWindowEscaped) {
  const std::string name = "\x1b]0;owned\x07" "De\u200bsk" + std::string(3000, 'x');
  const auto events = run(pairing(), [&name](HostSide& host) -> asio::awaitable<void> {
    const HostMessage m_confirmationcode = HostMessage::ConfirmationCode{std::string(6, '6')};
    if (!co_await host.send(m_confirmationcode)) co_return;
    const HostMessage m_paired = HostMessage::Paired{kSecret};
    if (!co_await host.send(m_paired)) co_return;
    if (!co_await host.welcome(name)) co_return;
    co_await host.until_control_ends(5s);
  });
  const auto* welcomed = first<LinkEvent::Welcomed>(events);
  ASSERT_TRUE(welcomed);
  EXPECT_EQ(welcomed->host_name, core::printable_text(name));
  for (const auto& e : events) {
    if (const auto* status = std::get_if<LinkEvent::Status>(&e.value)) {
      EXPECT_FALSE(has_raw_control(status->text));
    }
  }

  const auto closed = run(reconnecting(), [](HostSide& host) -> asio::awaitable<void> {
    host.conn->close(9, kForgedReason);
    co_return;
  });
  const auto* ended = first<LinkEvent::Ended>(closed);
  ASSERT_TRUE(ended);
  EXPECT_FALSE(has_raw_control(ended->reason)) << core::printable_text(ended->reason);
  EXPECT_NE(ended->reason.find("\\x1b[2J"), std::string::npos) << ended->reason;
}

}  // namespace
}  // namespace corvel::hostile
