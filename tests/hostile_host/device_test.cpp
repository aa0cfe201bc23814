// corvel-device's session against a hostile host: what the host sends is
// checked, escaped and bounded before it is printed or kept.
#include <algorithm>
#include <string>
#include <vector>

#include <asio/strand.hpp>

#include "corvel/core/utf8.hpp"
#include "device/client.hpp"
#include "device/state_file.hpp"
#include "hostile_host/hostile_host.hpp"

namespace corvel::hostile {
namespace {

using device::Options;
using device::Summary;

const std::string kSecret(64, 'c');
const std::string kToken = "0123456789abcdef0123456789abcdef";
const std::string kDesk = "Desk";

class HostileHostDevice : public HostileHostTest {
 protected:
  Options options(Options::Mode mode) {
    Options o;
    o.mode = mode;
    o.remote = address();
    o.state_path = dir_ / "state.json";
    o.duration = 1500ms;
    o.connect_timeout = 5s;
    o.approval_timeout = 5s;
    o.welcome_timeout = 5s;
    o.close_timeout = 2s;
    if (mode == Options::Mode::Pair) {
      o.link = core::PairingOffer{{"127.0.0.1"}, 9, identity().fingerprint(), kToken, "Desk"}.to_uri();
    } else {
      EXPECT_TRUE(device::save_state(o.state_path, {"dev-1", "Tablet", kSecret, identity().fingerprint(), "Desk"}));
    }
    return o;
  }
  Summary run(const Options& o, Behaviour behaviour) {
    auto host = serve(std::move(behaviour));
    device::Reporter reporter;
    reporter.confirmation_code = [this](std::string_view code) { codes_.emplace_back(code); };
    reporter.progress = [this](std::string_view line) { printed_.emplace_back(line); };
    // The client runs on one strand, as corvel-device runs it.
    Summary s = asio::co_spawn(asio::make_strand(io_), device::run_client(o, reporter), asio::use_future).get();
    EXPECT_EQ(host.wait_for(10s), std::future_status::ready);
    printed_.push_back(s.to_json());
    return s;
  }
  std::vector<std::string> codes_;
  std::vector<std::string> printed_;  // progress lines and the summary, as the terminal gets them
};

// A confirmation code that is not six ASCII digits ends the pairing with a
// clear error; nothing of it reaches the terminal raw, and no secret is kept.
TEST_F(HostileHostDevice, ACodeThatIsNotSixDigitsEndsThePairing) {
  const std::vector<std::string> codes = {"",        "12345",  "1234567", "12a456",      "\x1b]0;pwned\x07",
                                          "12345\n", "１２３４５６", "12 456", std::string(5000, '7')};
  for (const std::string& code : codes) {
    SCOPED_TRACE(core::printable_text(code));
    codes_.clear();
    printed_.clear();
    const Summary s = run(options(Options::Mode::Pair), [code](HostSide& host) -> asio::awaitable<void> {
      const HostMessage m_confirmationcode = HostMessage::ConfirmationCode{code};
      if (!co_await host.send(m_confirmationcode)) co_return;
      const HostMessage m_paired = HostMessage::Paired{kSecret};
      if (!co_await host.send(m_paired)) co_return;
      (void)co_await host.welcome(kDesk);
      co_await host.until_control_ends(3s);
    });
    EXPECT_FALSE(s.ok());
    ASSERT_TRUE(s.error);
    EXPECT_NE(s.error->find("not six digits"), std::string::npos) << *s.error;
    EXPECT_TRUE(codes_.empty());
    EXPECT_FALSE(s.paired);
    EXPECT_FALSE(fs::exists(dir_ / "state.json"));
    for (const std::string& line : printed_) EXPECT_FALSE(has_raw_control(line)) << core::printable_text(line, 400);
    EXPECT_LT(s.error->size(), 200u);
  }
}

// Host names and close reasons with terminal escapes, invisible characters
// or thousands of characters come out escaped and cut.
TEST_F(HostileHostDevice, HostNamesAndCloseReasonsArePrintedEscaped) {
  struct Case {
    std::string name;
    std::string reason;
  };
  const std::vector<Case> cases = {
      {"\x1b]0;owned\x07" "Desk", "\x1b[2J\x1b[Hcorvel-device$ "},
      {"De\u200bsk\u00ad\ufeff", "bye\u202e\r\nfake line"},
      {std::string(3000, 'N'), std::string(900, 'R')},
      {"\xc2\x9b" "31mred", "\xff\xfe not UTF-8"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(core::printable_text(c.name));
    printed_.clear();
    const Summary s = run(options(Options::Mode::Connect), [&c](HostSide& host) -> asio::awaitable<void> {
      if (!co_await host.welcome(c.name)) co_return;
      host.conn->close(7, c.reason);
      co_return;
    });
    ASSERT_TRUE(s.host_name);
    EXPECT_EQ(*s.host_name, core::printable_text(c.name));
    EXPECT_LE(s.host_name->size(), 64u * 4 + 3);
    EXPECT_EQ(s.close_reason, core::printable_text(c.reason, 256));
    for (const std::string& line : printed_) {
      EXPECT_FALSE(has_raw_control(line)) << core::printable_text(line, 400);
      EXPECT_LT(line.size(), 4000u);
    }
  }
}

// A host that keeps the first frame stream open while it sends a hundred
// others: the device holds at most a bound of finished frames behind it,
// gives the held stream up and accounts for the rest as they come.
TEST_F(HostileHostDevice, OutOfOrderFramesAreBounded) {
  Options o = options(Options::Mode::Connect);
  o.frame_timeout = 20s;  // longer than the session: only the bound lets frames through
  o.progress_interval = 100ms;
  bool held = false;
  const Summary s = run(o, [&held](HostSide& host) -> asio::awaitable<void> {
    if (!co_await host.welcome(kDesk)) co_return;
    // Kept open by this coroutine (on the host's threads) until the device is done.
    const auto open_stream = co_await host.hold_frame(keyframe(0));
    held = open_stream != nullptr;
    for (std::uint64_t n = 1; n <= 100; ++n) {
      if (!co_await host.send_frame(keyframe(n))) co_return;
    }
    co_await host.until_control_ends(5s);
  });
  EXPECT_TRUE(held);
  // While the first stream was still held open, all hundred were accounted.
  const bool all_while_held = std::any_of(printed_.begin(), printed_.end(), [](const std::string& line) {
    return line.find(": 100 frames") != std::string::npos;
  });
  EXPECT_TRUE(all_while_held);
  EXPECT_TRUE(std::any_of(printed_.begin(), printed_.end(), [](const std::string& line) {
    return line.starts_with("frame stream 0 given up");
  }));
  EXPECT_EQ(s.frames, 100u) << s.to_json();
  EXPECT_EQ(s.incomplete, 1u);
  EXPECT_EQ(s.invalid_frames, 0u);
}

}  // namespace
}  // namespace corvel::hostile
