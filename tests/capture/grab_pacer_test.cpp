// The capture's grab pacing: how soon after a late grab the next one may come,
// what a screen changing at the frame rate out of step with the capture gets,
// and the bound on the average rate when the screen changes faster.
#include <gtest/gtest.h>

#include <vector>

#include "corvel/host/capture/capture.hpp"

namespace corvel::host {
namespace {

using Clock = GrabPacer::Clock;
using std::chrono::microseconds;
using std::chrono::milliseconds;

constexpr auto kInterval = microseconds(16667);

Clock::time_point at(double ms) {
  return Clock::time_point(
      std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double, std::milli>(ms)));
}

// Feeds screen changes at the given times (ms) to a pacer; a change that may
// not be grabbed yet waits for `earliest()`, merging with the changes that
// come before it. Returns each grab's delay after the oldest change it shows.
std::vector<double> delays(const std::vector<double>& changes) {
  GrabPacer pacer(kInterval);
  std::vector<double> out;
  std::size_t i = 0;
  while (i < changes.size()) {
    const Clock::time_point change = at(changes[i]);
    const Clock::time_point grab = std::max(change, pacer.earliest());
    pacer.grabbed(grab);
    out.push_back(std::chrono::duration<double, std::milli>(grab - change).count());
    while (i < changes.size() && at(changes[i]) <= grab) ++i;
  }
  return out;
}

TEST(GrabPacer, TheFirstGrabIsAtOnceAndTheNextAnEighthOfAnIntervalLaterAtTheSoonest) {
  GrabPacer pacer(kInterval);
  EXPECT_TRUE(pacer.may_grab(at(0)));
  pacer.grabbed(at(100));
  struct Case {
    double ms;
    bool allowed;
  };
  for (const Case& c : {Case{100.0, false}, Case{102.0, false}, Case{102.2, true}, Case{116.7, true}}) {
    EXPECT_EQ(pacer.may_grab(at(c.ms)), c.allowed) << c.ms;
  }
}

TEST(GrabPacer, AScreenChangingAtTheFrameRateIsGrabbedAsItChangesDespiteLateWakeUps) {
  // Changes every 16.67 ms, but every third one is seen 3 ms late (a busy
  // machine): the grab after a late one must not wait, and no delay piles up.
  std::vector<double> changes;
  for (int k = 0; k < 120; ++k) changes.push_back(k * 16.667 + (k % 3 == 0 ? 3.0 : 0.0));
  const auto d = delays(changes);
  ASSERT_EQ(d.size(), changes.size());  // every change got its own grab
  for (double delay : d) EXPECT_LT(delay, 0.01);
}

TEST(GrabPacer, AFasterScreenIsGrabbedAtTheFrameRateOnAverage) {
  // A change every 4 ms for two seconds; the last grab comes at most an
  // interval after the last change, so the grabs span at most 2 s plus an
  // interval, which allows that span / interval + 2 grabs.
  std::vector<double> changes;
  for (int k = 0; k < 500; ++k) changes.push_back(k * 4.0);
  const auto d = delays(changes);
  EXPECT_LE(d.size(), (2000.0 + 16.667) / 16.667 + 2);
  EXPECT_GE(d.size(), 2000.0 / 16.667 - 2);
  for (double delay : d) EXPECT_LT(delay, 16.7);
}

TEST(GrabPacer, AfterAQuietSpellTheScheduleStartsAgainWithoutABurst) {
  GrabPacer pacer(kInterval);
  pacer.grabbed(at(0));
  // A second of nothing: the next grab is at once, and the quiet second is
  // not credited: the grabs after it keep the usual spacing.
  EXPECT_TRUE(pacer.may_grab(at(1000)));
  pacer.grabbed(at(1000));
  EXPECT_FALSE(pacer.may_grab(at(1002.0)));
  EXPECT_TRUE(pacer.may_grab(at(1002.2)));
  pacer.grabbed(at(1002.2));
  EXPECT_FALSE(pacer.may_grab(at(1018.6)));
  EXPECT_TRUE(pacer.may_grab(at(1018.9)));
}

}  // namespace
}  // namespace corvel::host
