// The macOS platform on a real Mac (the workflow's smoke job): VideoToolbox
// encodes the test pattern and the viewer's libavcodec decoder reads it back,
// a keep-awake assertion is taken and let go, and the display helper runs
// with the real executable: a virtual display where the machine allows one,
// else a refusal that leaves the displays as they were.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <vector>

#include "corvel/core/wire/h264.hpp"
#include "corvel/host/capture/display_helper.hpp"
#include "corvel/host/capture/encoder.hpp"
#include "corvel/host/capture/test_pattern.hpp"
#include "corvel/host/platform/platform.hpp"
#include "viewer/decoder.hpp"

namespace corvel {
namespace {

constexpr std::uint32_t kWidth = 640;
constexpr std::uint32_t kHeight = 368;

TEST(MacosSmokeTest, VideoToolboxFramesDecodeWithLibavcodec) {
  const auto encoders = host::platform_encoders();
  ASSERT_FALSE(encoders.empty());
  EXPECT_EQ(encoders.front().name, "videotoolbox");
  auto encoder = encoders.front().open(host::EncoderParams{kWidth, kHeight, 30, 4'000'000, 600});
  ASSERT_TRUE(encoder.ok()) << encoder.error().display();

  viewer::Decoder decoder;
  host::I420Picture picture(kWidth, kHeight);
  constexpr std::uint64_t kFrames = 8;
  std::uint64_t encoded = 0;
  for (std::uint64_t i = 0; i < kFrames; ++i) {
    host::paint_test_pattern(picture, i);
    auto sample = (*encoder)->encode(picture, i * 33'333, i == 0);
    ASSERT_TRUE(sample.ok()) << "frame " << i << ": " << sample.error().display();
    if (!sample->has_value()) continue;  // the encoder may hold none back, but says so
    core::VideoFrame frame;
    frame.header.sequence = encoded;
    frame.header.timestamp_us = i * 33'333;
    frame.header.keyframe = core::h264::contains_idr((*sample)->data);
    frame.header.width = kWidth;
    frame.header.height = kHeight;
    if (frame.header.keyframe) {
      frame.header.sps = (*sample)->sps;
      frame.header.pps = (*sample)->pps;
    }
    EXPECT_EQ(frame.header.keyframe, i == 0) << "frame " << i;
    frame.data = std::move((*sample)->data);
    const auto outcome = decoder.decode(frame);
    EXPECT_EQ(outcome.kind, viewer::DecodeOutcome::Kind::Picture) << "frame " << i << ": " << outcome.reason;
    ++encoded;
  }
  EXPECT_EQ(encoded, kFrames);
  EXPECT_EQ(decoder.pictures(), kFrames);
  EXPECT_EQ(decoder.failures(), 0u);
  const auto last = decoder.picture();
  ASSERT_TRUE(last.has_value());
  EXPECT_EQ(last->width, static_cast<int>(kWidth));
  EXPECT_EQ(last->height, static_cast<int>(kHeight));
}

TEST(MacosSmokeTest, KeepAwakeIsTakenAndLetGo) {
  auto hold = host::keep_awake("Corvel smoke test");
  ASSERT_TRUE(hold.ok()) << hold.error().display();
  hold->reset();  // releases the assertion; the workflow lists them before and after
}

std::vector<std::uint32_t> active(host::VirtualDisplays& displays) {
  auto ids = displays.active_displays();
  EXPECT_TRUE(ids.ok()) << ids.error().display();
  auto list = ids.ok() ? *ids : std::vector<std::uint32_t>{};
  std::sort(list.begin(), list.end());
  return list;
}

TEST(MacosSmokeTest, TheDisplayHelperMakesADisplayOrRefusesCleanly) {
  auto displays = host::make_virtual_displays();
  const auto before = active(*displays);
  auto fitted = host::HelperDisplay::start(displays, 1280, 800);
  if (fitted) {
    const std::uint32_t id = (*fitted)->display_id();
    EXPECT_NE(id, 0u);
    const auto during = active(*displays);
    EXPECT_TRUE(std::find(during.begin(), during.end(), id) != during.end()) << "display " << id;
    fitted->reset();
  } else {
    // The runner may have no virtual displays: the refusal is an answer, not a hang.
    std::printf("display helper refused: %s\n", fitted.error().display().c_str());
    EXPECT_FALSE(fitted.error().display().empty());
  }
  EXPECT_EQ(active(*displays), before);
}

}  // namespace
}  // namespace corvel

// The test program is also the display helper's executable.
int main(int argc, char** argv) {
  corvel::host::run_helper_if_requested(argc, argv);
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
