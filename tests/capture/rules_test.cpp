// Plain rules of capture: picture and fitted sizes and the frame gate.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "corvel/host/capture/capture.hpp"
#include "corvel/host/capture/fitted_source.hpp"
#include "corvel/host/capture/source.hpp"

namespace corvel::host {
namespace {

// Checks three rules that need neither threads nor devices: the picture size made from a display
// and its scale, the fitted size made from a viewport, and the gate that holds back deltas after a
// loss. The sizes come from tables of input and expected output. The gate test is one sequence in
// which each step depends on the state left by the step before.
struct SizeCase {
  std::uint32_t width, height, scale, max;
  std::uint32_t want_width, want_height;
};

TEST(PictureSize, ScalesCapsAndRoundsToEven) {
  // The first row doubles to 3024x1964; capping the width at 1920 gives a height of 1246.98, which
  // ends at the even 1246. Odd results go down, as 1001 to 1000 and 3 to 2, but never below 2.
  const SizeCase cases[] = {
      {1512, 982, 2, 1920, 1920, 1246},  // Retina laptop in points
      {1920, 1080, 2, 1920, 1920, 1080},
      {800, 600, 2, 1920, 1600, 1200},
      {592, 1280, 2, 1920, 888, 1920},  // fitted virtual display
      {0, 0, 2, 1920, 2, 2},
      {1920, 1080, 1, 1920, 1920, 1080},  // X11 reports pixels
      {2560, 1440, 1, 1920, 1920, 1080},
      {1366, 768, 1, 1920, 1366, 768},
      {1001, 3, 1, 1920, 1000, 2},
      {1921, 1081, 1, 1920, 1920, 1080},  // 1080.44 rounds to 1080
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.width << "x" << c.height << " scale " << c.scale);
    EXPECT_EQ(picture_size(c.width, c.height, c.scale, c.max), std::make_pair(c.want_width, c.want_height));
  }
}

TEST(FittedSize, LongSideIs1280ShortSideAMultipleOf8AtLeast480) {
  // 1000x100 would give a short side of 128, which is raised to 480. An empty viewport yields a
  // square and must not divide by zero.
  const std::pair<core::Viewport, std::pair<std::uint32_t, std::uint32_t>> cases[] = {
      {{390, 844}, {592, 1280}},  {{844, 390}, {1280, 592}}, {{1024, 1366}, {960, 1280}},
      {{834, 1194}, {896, 1280}}, {{375, 667}, {720, 1280}}, {{1000, 100}, {1280, 480}},
      {{0, 0}, {1280, 1280}},     {{393, 852}, {592, 1280}},
  };
  for (const auto& [viewport, want] : cases) {
    SCOPED_TRACE(::testing::Message() << viewport.width << "x" << viewport.height);
    EXPECT_EQ(fitted_size(viewport), want);
  }
}

TEST(FrameGate, DropsDeltasAfterALossAndRequestsOneKeyframe) {
  FrameGate gate;
  int requests = 0;
  bool queue_full = false;
  std::vector<int> queued;
  // The first callback tries to queue the frame and reports whether it fitted; the second asks for
  // a keyframe. Only frames that were really queued are remembered.
  auto send = [&](int frame, bool keyframe) {
    return gate.admit(
        keyframe,
        [&] {
          if (queue_full) return false;
          queued.push_back(frame);
          return true;
        },
        [&] { ++requests; });
  };

  EXPECT_TRUE(send(1, false));
  queue_full = true;
  EXPECT_FALSE(send(2, false));  // refused: the gate closes, one request
  EXPECT_TRUE(gate.waiting_for_keyframe());
  queue_full = false;
  EXPECT_FALSE(send(3, false));  // dropped at the gate, no new request
  EXPECT_EQ(requests, 1);
  queue_full = true;
  EXPECT_FALSE(send(4, true));  // keyframe opens the gate but the queue refuses it
  EXPECT_EQ(requests, 2);
  queue_full = false;
  EXPECT_TRUE(send(5, true));
  EXPECT_FALSE(gate.waiting_for_keyframe());
  EXPECT_TRUE(send(6, false));

  gate.mark_lost([&] { ++requests; });
  // The gate is already closed, so a second loss asks for nothing more: the count goes from 2 to
  // 3, not to 4.
  gate.mark_lost([&] { ++requests; });
  EXPECT_EQ(requests, 3);
  EXPECT_FALSE(send(7, false));
  EXPECT_EQ(queued, (std::vector<int>{1, 5, 6}));
}

}  // namespace
}  // namespace corvel::host
