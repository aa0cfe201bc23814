// The viewer's link without a host: it starts its thread, tells the window why
// it cannot go on (for good, no reconnect), and stops within its bound.
#include "viewer/link.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

namespace corvel::viewer {
namespace {

using namespace std::chrono_literals;

// The link's first `Ended`, waiting for its wake calls.
std::optional<LinkEvent::Ended> first_end(Link& link, const std::atomic<int>& wakes) {
  const auto until = std::chrono::steady_clock::now() + 10s;
  while (std::chrono::steady_clock::now() < until) {
    if (wakes.load() > 0) {
      for (auto& event : link.take_events()) {
        if (auto* ended = std::get_if<LinkEvent::Ended>(&event.value)) return *ended;
      }
    }
    std::this_thread::sleep_for(10ms);
  }
  return std::nullopt;
}

TEST(ViewerLink, EndsForGoodWhenThereIsNothingToConnectTo) {
  const auto dir =
      std::filesystem::temp_directory_path() / ("corvel-viewer-link-" + std::to_string(::getpid()));
  struct Case {
    const char* name;
    LinkOptions options;
    const char* reason;  // a part of it
  };
  LinkOptions bad_link;
  bad_link.pair = true;
  bad_link.link = "corvel://pair?h=127.0.0.1";
  LinkOptions never_paired;
  never_paired.data_dir = dir;
  LinkOptions unknown_host = never_paired;
  unknown_host.host = "Attic";
  const std::vector<Case> cases = {
      {"a link that does not parse", bad_link, "pairing link"},
      {"no host paired yet", never_paired, "pair first"},
      {"no host of that name", unknown_host, "no paired host named Attic"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::atomic<int> wakes{0};
    Link link(c.options, [&] { ++wakes; });
    ASSERT_TRUE(link.start().ok());
    const auto ended = first_end(link, wakes);
    ASSERT_TRUE(ended);
    EXPECT_FALSE(ended->retrying);
    EXPECT_NE(ended->reason.find(c.reason), std::string::npos) << ended->reason;
    // Messages for a session that never came go nowhere.
    link.send(core::ClientMessage::RequestKeyframe{});
    link.stop();
  }
}

}  // namespace
}  // namespace corvel::viewer
