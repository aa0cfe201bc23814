// The viewer's decoder on real H.264 from the host's encoder: pictures match
// what was painted, and breaks in the chain (gaps, damaged frames, a stream
// that starts late) ask for one keyframe and keep the last good picture.
#include "viewer/decoder.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "corvel/core/wire/h264.hpp"
#include "corvel/host/capture/capture.hpp"
#include "corvel/host/capture/h264.hpp"
#include "corvel/host/capture/test_pattern.hpp"
#include "corvel/host/platform/platform.hpp"

namespace corvel::viewer {
namespace {

constexpr std::uint32_t kWidth = 320;
constexpr std::uint32_t kHeight = 192;

// Frames 0..count-1 of the moving pattern, a keyframe at each index in
// `keyframes`, encoded as the host encodes them.
std::vector<core::VideoFrame> encode_pattern(std::size_t count, std::vector<std::size_t> keyframes = {0}) {
  host::EncoderParams params{kWidth, kHeight, 30, 2'000'000, 600};
  auto encoder = host::platform_encoders().front().open(params);
  EXPECT_TRUE(encoder.ok());
  std::vector<core::VideoFrame> frames;
  if (!encoder) return frames;
  host::I420Picture image(kWidth, kHeight);
  for (std::size_t i = 0; i < count; ++i) {
    host::paint_test_pattern(image, i);
    const bool key = std::find(keyframes.begin(), keyframes.end(), i) != keyframes.end();
    auto sample = (*encoder)->encode(image, i * 33'333, key);
    EXPECT_TRUE(sample.ok() && sample->has_value()) << "frame " << i;
    if (!sample || !*sample) return frames;
    core::VideoFrame f;
    f.header.sequence = i;
    f.header.timestamp_us = i * 33'333;
    // The encoder hands its parameter sets with every sample; the host sends
    // them with IDR frames only.
    f.header.keyframe = core::h264::contains_idr((*sample)->data);
    EXPECT_EQ(f.header.keyframe, key) << "frame " << i;
    f.header.width = kWidth;
    f.header.height = kHeight;
    if (f.header.keyframe) {
      f.header.sps = (*sample)->sps;
      f.header.pps = (*sample)->pps;
    }
    f.data = std::move((*sample)->data);
    frames.push_back(std::move(f));
  }
  return frames;
}

// PSNR of the decoder's luma against frame `index` of the pattern.
double luma_psnr(const Decoder& decoder, std::uint64_t index) {
  const auto picture = decoder.picture();
  if (!picture || picture->width != static_cast<int>(kWidth) || picture->height != static_cast<int>(kHeight))
    return 0;
  host::I420Picture expected(kWidth, kHeight);
  host::paint_test_pattern(expected, index);
  double sum = 0;
  for (std::uint32_t y = 0; y < kHeight; ++y) {
    for (std::uint32_t x = 0; x < kWidth; ++x) {
      const std::size_t row = std::size_t{y} * static_cast<std::size_t>(picture->strides[0]);
      const double d = double(picture->planes[0][row + x]) - expected.y()[std::size_t{y} * kWidth + x];
      sum += d * d;
    }
  }
  const double mse = sum / (kWidth * kHeight);
  return mse == 0 ? 99.0 : 10 * std::log10(255.0 * 255.0 / mse);
}

using Kind = DecodeOutcome::Kind;

TEST(ViewerDecoder, EachFrameGivesItsPictureAtOnce) {
  const auto frames = encode_pattern(12);
  ASSERT_EQ(frames.size(), 12u);
  Decoder decoder;
  EXPECT_FALSE(decoder.picture());
  for (std::size_t i = 0; i < frames.size(); ++i) {
    const auto outcome = decoder.decode(frames[i]);
    ASSERT_EQ(outcome.kind, Kind::Picture) << "frame " << i << ": " << outcome.reason;
    EXPECT_FALSE(outcome.request_keyframe);
    // One access unit in, its own picture out: no frame of delay.
    EXPECT_GT(luma_psnr(decoder, i), 30.0) << "frame " << i;
  }
  EXPECT_EQ(decoder.pictures(), 12u);
}

// What the decoder makes of a stream fed in a given order, frame by frame.
struct ChainCase {
  const char* name;
  std::vector<std::size_t> keyframes;  // where the encoder puts keyframes
  std::vector<std::size_t> fed;        // which frames reach the decoder, in order
  std::vector<Kind> kinds;             // what each gives
  std::vector<bool> requests;          // and whether it asks for a keyframe
  std::size_t shown;                   // the frame on screen at the end
};

TEST(ViewerDecoder, BreaksAskForOneKeyframeAndKeepTheLastPicture) {
  const std::vector<ChainCase> cases = {
      {"a gap waits for the next keyframe, asking once",
       {0, 6},
       {0, 1, 2, 4, 5, 6, 7},
       {Kind::Picture, Kind::Picture, Kind::Picture, Kind::Waiting, Kind::Waiting, Kind::Picture,
        Kind::Picture},
       {false, false, false, true, false, false, false},
       7},
      {"a stream that starts after its keyframe asks once",
       {0, 4},
       {2, 3, 4, 5},
       {Kind::Waiting, Kind::Waiting, Kind::Picture, Kind::Picture},
       {true, false, false, false},
       5},
      {"a gap right before a keyframe costs nothing",
       {0, 3},
       {0, 1, 3, 4},
       {Kind::Picture, Kind::Picture, Kind::Picture, Kind::Picture},
       {false, false, false, false},
       4},
      {"the last good picture stays while waiting",
       {0},
       {0, 1, 3, 4},
       {Kind::Picture, Kind::Picture, Kind::Waiting, Kind::Waiting},
       {false, false, true, false},
       1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto frames = encode_pattern(8, c.keyframes);
    ASSERT_EQ(frames.size(), 8u);
    Decoder decoder;
    for (std::size_t i = 0; i < c.fed.size(); ++i) {
      const auto outcome = decoder.decode(frames[c.fed[i]]);
      EXPECT_EQ(outcome.kind, c.kinds[i]) << "frame " << c.fed[i] << ": " << outcome.reason;
      EXPECT_EQ(outcome.request_keyframe, c.requests[i]) << "frame " << c.fed[i];
    }
    EXPECT_GT(luma_psnr(decoder, c.shown), 30.0);
  }
}

TEST(ViewerDecoder, DamagedFramesFailAskForAKeyframeAndKeepTheLastPicture) {
  const auto frames = encode_pattern(6, {0, 4});
  ASSERT_EQ(frames.size(), 6u);
  struct Damage {
    const char* name;
    void (*apply)(core::VideoFrame&);
  };
  const std::vector<Damage> damages = {
      {"a length prefix past the end", [](core::VideoFrame& f) { f.data[3] = 0xFF, f.data[2] = 0xFF; }},
      {"stray bytes after the last unit", [](core::VideoFrame& f) { f.data.push_back(0); }},
      {"a slice of noise",
       [](core::VideoFrame& f) {
         for (std::size_t i = 5; i < f.data.size(); ++i) f.data[i] = static_cast<std::uint8_t>(i * 37 + 11);
       }},
  };
  for (const auto& damage : damages) {
    SCOPED_TRACE(damage.name);
    Decoder decoder;
    ASSERT_EQ(decoder.decode(frames[0]).kind, Kind::Picture);
    ASSERT_EQ(decoder.decode(frames[1]).kind, Kind::Picture);
    core::VideoFrame bad = frames[2];
    damage.apply(bad);
    const auto failed = decoder.decode(bad);
    EXPECT_EQ(failed.kind, Kind::Failed);
    EXPECT_TRUE(failed.request_keyframe);
    EXPECT_FALSE(failed.reason.empty());
    const auto next = decoder.decode(frames[3]);
    EXPECT_EQ(next.kind, Kind::Waiting);
    EXPECT_FALSE(next.request_keyframe) << "asked once per break";
    EXPECT_GT(luma_psnr(decoder, 1), 30.0) << "the last good picture stays";
    EXPECT_EQ(decoder.decode(frames[4]).kind, Kind::Picture);
    EXPECT_GT(luma_psnr(decoder, 4), 30.0);
  }
}

TEST(ViewerDecoder, AKeyframeWithSequenceZeroStartsANewCaptureWithoutAGap) {
  const auto frames = encode_pattern(4);
  ASSERT_EQ(frames.size(), 4u);
  Decoder decoder;
  for (std::size_t i = 0; i < 3; ++i) ASSERT_EQ(decoder.decode(frames[i]).kind, Kind::Picture);
  const auto restarted = decoder.decode(frames[0]);
  EXPECT_EQ(restarted.kind, Kind::Picture);
  EXPECT_FALSE(restarted.request_keyframe);
  const auto next = decoder.decode(frames[1]);
  EXPECT_EQ(next.kind, Kind::Picture);
  EXPECT_FALSE(next.request_keyframe);
}

}  // namespace
}  // namespace corvel::viewer
