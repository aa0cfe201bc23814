// The test-pattern source: the moving pattern through the real encoder, for
// hosts without a display.
#include "corvel/host/capture/test_pattern.hpp"

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>

#include "capture/decoder.hpp"
#include "corvel/host/platform/platform.hpp"

namespace corvel::host {
namespace {

using namespace std::chrono_literals;

TEST(TestPatternSource, StreamsADecodableMovingPicture) {
  CaptureConfig config;
  config.frame_rate = 30;
  auto source = make_test_pattern_source(config, 640, 360, platform_encoders().front().open);
  ASSERT_TRUE(source.ok()) << source.error().display();
  EXPECT_EQ((*source)->video_size(), std::make_pair(640u, 360u));

  std::mutex mutex;
  std::condition_variable changed;
  std::vector<core::VideoFrame> frames;
  ASSERT_TRUE((*source)
                  ->start(make_frame_sink([&](core::VideoFrame f) {
                    std::lock_guard lock(mutex);
                    frames.push_back(std::move(f));
                    changed.notify_all();
                  }))
                  .ok());
  {
    std::unique_lock lock(mutex);
    ASSERT_TRUE(changed.wait_for(lock, 5s, [&] { return frames.size() >= 10; }));
  }
  (*source)->stop();

  testing::Decoder decoder;
  std::vector<double> first;
  for (std::size_t i = 0; i < frames.size(); ++i) {
    EXPECT_EQ(frames[i].header.sequence, i);
    EXPECT_EQ(frames[i].header.keyframe, i == 0);
    ASSERT_TRUE(decoder.decode(frames[i])) << "frame " << i;
    if (i == 0) first = decoder.rgb;
  }
  EXPECT_EQ(decoder.width, 640);
  EXPECT_EQ(decoder.height, 360);
  EXPECT_NE(decoder.rgb, first) << "the pattern moves";
}

}  // namespace
}  // namespace corvel::host
