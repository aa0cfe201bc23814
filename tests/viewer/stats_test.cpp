// The viewer's stream statistics: the figures of one reporting window, what
// a report carries over to the next, and the overlay's lines.
#include "viewer/stats.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace corvel::viewer {
namespace {

using namespace std::chrono_literals;

TEST(ViewerStats, AWindowsFiguresInTheOverlaysText) {
  struct Case {
    const char* what;
    int pictures;   // frames that decoded to a picture, each of `bytes`, in `decode_ms`
    int undecoded;  // frames that did not decode, each of `bytes`
    std::size_t bytes;
    double decode_ms;
    int keyframes;  // of the frames above
    std::uint64_t lost;
    std::optional<std::chrono::nanoseconds> rtt;
    std::vector<std::int64_t> glass_us;
    std::chrono::milliseconds window;
    std::string text;
  };
  const std::vector<Case> cases = {
      {"nothing arrived",
       0,
       0,
       0,
       0,
       0,
       0,
       std::nullopt,
       {},
       1000ms,
       "0 fps, 0.0 Mbit/s, decode 0.0 ms, 0 dropped, 0 keyframes"},
      {"per second over a shorter window",
       30,
       0,
       12'500,
       2.0,
       1,
       0,
       std::nullopt,
       {},
       500ms,
       "60 fps, 6.0 Mbit/s, decode 2.0 ms, 0 dropped, 1 keyframes"},
      {"decode time over decoded frames only",
       10,
       10,
       1'000,
       3.0,
       0,
       0,
       std::nullopt,
       {},
       1000ms,
       "10 fps, 0.2 Mbit/s, decode 3.0 ms, 0 dropped, 0 keyframes"},
      {"lost frames and the round trip",
       1,
       0,
       0,
       1.0,
       1,
       3,
       1'300us,
       {},
       1000ms,
       "1 fps, 0.0 Mbit/s, decode 1.0 ms, 3 dropped, 1 keyframes, rtt 1.3 ms"},
      {"glass to glass, implausible figures left out",
       2,
       0,
       0,
       1.0,
       0,
       0,
       std::nullopt,
       {20'000, 30'000, -5, StreamStats::kMaxGlassUs},
       1000ms,
       "2 fps, 0.0 Mbit/s, decode 1.0 ms, 0 dropped, 0 keyframes, glass to glass 25.0 ms"},
      {"only implausible glass figures",
       0,
       0,
       0,
       0,
       0,
       0,
       std::nullopt,
       {-1, 60'000'000},
       1000ms,
       "0 fps, 0.0 Mbit/s, decode 0.0 ms, 0 dropped, 0 keyframes"},
  };
  const auto start = StreamStats::Clock::time_point{} + 1h;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    StreamStats stats(start);
    int keyframes = c.keyframes;
    for (int i = 0; i < c.pictures + c.undecoded; ++i) {
      stats.frame(c.bytes, keyframes-- > 0, c.rtt);
      if (i < c.pictures) stats.picture(c.decode_ms);
    }
    stats.lost(c.lost);
    for (std::int64_t us : c.glass_us) stats.glass(us);
    EXPECT_EQ(stats.report(start + c.window), c.text);
    EXPECT_EQ(stats.frames(), static_cast<std::uint64_t>(c.pictures + c.undecoded));
    EXPECT_EQ(stats.pictures(), static_cast<std::uint64_t>(c.pictures));
  }
}

TEST(ViewerStats, AReportStartsANewWindowAndKeepsTheTotals) {
  const auto start = StreamStats::Clock::time_point{} + 1h;
  StreamStats stats(start);
  EXPECT_FALSE(stats.due(start + 999ms));
  EXPECT_TRUE(stats.due(start + 1s));
  for (int i = 0; i < 20; ++i) {
    stats.frame(125'000, i == 0, 2ms);
    stats.picture(4.0);
  }
  stats.lost(2);
  stats.glass(40'000);
  EXPECT_EQ(stats.report(start + 1s),
            "20 fps, 20.0 Mbit/s, decode 4.0 ms, 2 dropped, 1 keyframes, rtt 2.0 ms, glass to glass 40.0 ms");

  // The next window counts from the report on; the totals and the last round trip stay.
  EXPECT_FALSE(stats.due(start + 1s + 999ms));
  EXPECT_TRUE(stats.due(start + 2s));
  stats.frame(0, false, std::nullopt);
  stats.picture(1.0);
  EXPECT_EQ(stats.report(start + 2s), "1 fps, 0.0 Mbit/s, decode 1.0 ms, 2 dropped, 1 keyframes, rtt 2.0 ms");
  EXPECT_EQ(stats.frames(), 21u);
  EXPECT_EQ(stats.pictures(), 21u);
  EXPECT_EQ(stats.keyframes(), 1u);
  EXPECT_EQ(stats.dropped(), 2u);
}

TEST(ViewerStats, TheOverlayShowsAFigureALine) {
  struct Case {
    std::string text;
    std::vector<std::string> lines;
  };
  const std::vector<Case> cases = {
      {"", {}},
      {"60 fps", {"60 fps"}},
      {"60 fps, 8.1 Mbit/s, decode 2.0 ms", {"60 fps", "8.1 Mbit/s", "decode 2.0 ms"}},
      {"60 fps, ", {"60 fps"}},
      {"a,b, c", {"a,b", "c"}},  // a comma alone does not part figures
  };
  for (const auto& c : cases) EXPECT_EQ(split_figures(c.text), c.lines) << c.text;
}

}  // namespace
}  // namespace corvel::viewer
