// The latency pattern: exact blocks for known times, reads back from a luma
// plane, refuses flipped and grey blocks rather than giving a wrong time,
// and survives the host's H.264 encoder and the viewer's decoder.
#include "viewer/latency_pattern.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <random>
#include <vector>

#include "corvel/host/capture/capture.hpp"
#include "corvel/host/capture/h264.hpp"
#include "corvel/host/capture/test_pattern.hpp"
#include "corvel/host/platform/platform.hpp"
#include "viewer/decoder.hpp"

namespace corvel::viewer::latency {
namespace {

constexpr std::uint8_t kBlack = 16;  // the host's video range
constexpr std::uint8_t kWhite = 235;

// A luma plane of `width` x `height` filled with `background`, the band painted on it.
std::vector<std::uint8_t> plane_with(std::uint64_t time_us, int width, int height,
                                     std::uint8_t background = 128) {
  std::vector<std::uint8_t> luma(static_cast<std::size_t>(width * height), background);
  const Blocks blocks = encode(time_us);
  for (int i = 0; i < kBlocks; ++i) {
    const auto [x0, y0] = block_origin(i);
    for (int y = y0; y < y0 + kBlock; ++y)
      for (int x = x0; x < x0 + kBlock; ++x)
        luma[static_cast<std::size_t>(y * width + x)] = blocks[static_cast<std::size_t>(i)] ? kWhite : kBlack;
  }
  return luma;
}

// Bit `i` of the coded word as the blocks show it.
bool shown_bit(const Blocks& b, int i) { return b[static_cast<std::size_t>(2 * i)]; }

TEST(LatencyPattern, ChecksumIsCrc8OfTheFiveBytes) {
  struct Row {
    std::uint64_t time;
    std::uint8_t crc;
  };
  for (const Row& r : {Row{0, 0x00}, Row{1, 0x62}, Row{0x0102030405, 0x25}, Row{0xffffffffff, 0xe7},
                       Row{123456789012, 0x18}}) {
    EXPECT_EQ(checksum(r.time), r.crc) << r.time;
  }
}

TEST(LatencyPattern, BlocksCarryTheBitsLowFirstThenTheCrcEachWithItsComplement) {
  const std::uint64_t time = 0x0102030405;
  const Blocks b = encode(time);
  for (int i = 0; i < kBits; ++i) {
    const bool expected = i < kTimeBits ? ((time >> i) & 1) != 0 : ((0x25 >> (i - kTimeBits)) & 1) != 0;
    EXPECT_EQ(shown_bit(b, i), expected) << "bit " << i;
    EXPECT_NE(b[static_cast<std::size_t>(2 * i)], b[static_cast<std::size_t>(2 * i + 1)]) << "bit " << i;
  }
  // Times beyond 40 bits wrap.
  EXPECT_EQ(encode(time + (std::uint64_t{1} << 40)), b);
}

TEST(LatencyPattern, BandIsOnMacroblockBoundsAtTheTopLeft) {
  EXPECT_EQ(kBlock % 16, 0);
  EXPECT_EQ(block_origin(0), std::make_pair(0, 0));
  EXPECT_EQ(block_origin(kColumns), std::make_pair(0, kBlock));
  EXPECT_EQ(block_origin(kBlocks - 1), std::make_pair(kWidth - kBlock, kHeight - kBlock));
  EXPECT_LE(kWidth, 1280);
}

TEST(LatencyPattern, ReadsBackExactTimes) {
  for (std::uint64_t time : {std::uint64_t{0}, std::uint64_t{1}, std::uint64_t{0x0102030405},
                             std::uint64_t{0xffffffffff}, std::uint64_t{987654321}}) {
    const auto luma = plane_with(time, 1280, 128);
    const ReadOutcome read_back = read(luma.data(), 1280, 1280, 128);
    EXPECT_EQ(read_back.fault, Fault::None) << time;
    EXPECT_EQ(read_back.time_us, time) << time;
  }
}

// Sets the whole of block `index` to `value`.
void fill_block(std::vector<std::uint8_t>& luma, int width, int index, std::uint8_t value) {
  const auto [x0, y0] = block_origin(index);
  for (int y = y0; y < y0 + kBlock; ++y)
    for (int x = x0; x < x0 + kBlock; ++x) luma[static_cast<std::size_t>(y * width + x)] = value;
}

TEST(LatencyPattern, AFlippedBlockIsAFaultNotAnotherTime) {
  const std::uint64_t time = 0x0102030405;
  for (int index : {0, 1, 37, kBlocks - 1}) {
    auto luma = plane_with(time, 1024, 96);
    const bool white = encode(time)[static_cast<std::size_t>(index)];
    fill_block(luma, 1024, index, white ? kBlack : kWhite);
    const ReadOutcome r = read(luma.data(), 1024, 1024, 96);
    EXPECT_EQ(r.fault, Fault::Pair) << index;
    EXPECT_FALSE(r.time_us) << index;
  }
}

TEST(LatencyPattern, AFlippedPairIsCaughtByTheChecksum) {
  const std::uint64_t time = 0x0102030405;
  const Blocks b = encode(time);
  auto luma = plane_with(time, 1024, 96);
  fill_block(luma, 1024, 6, b[6] ? kBlack : kWhite);  // bit 3 and its complement
  fill_block(luma, 1024, 7, b[7] ? kBlack : kWhite);
  const ReadOutcome r = read(luma.data(), 1024, 1024, 96);
  EXPECT_EQ(r.fault, Fault::Checksum);
  EXPECT_FALSE(r.time_us);
}

TEST(LatencyPattern, GreyBlocksFailAndDimOrBrightOnesStillRead) {
  const std::uint64_t time = 0x0102030405;
  const Blocks b = encode(time);
  struct Row {
    std::uint8_t value;  // given to block 10, whichever colour it had
    bool white;          // the colour it should have for the read to succeed
    Fault fault;
  };
  for (const Row& r :
       {Row{128, b[10], Fault::Grey}, Row{kDark + 1, false, Fault::Grey}, Row{kLight - 1, true, Fault::Grey},
        Row{kDark, false, Fault::None}, Row{kLight, true, Fault::None}}) {
    if (r.fault == Fault::None && r.white != b[10]) continue;  // a flip, covered above
    auto luma = plane_with(time, 1024, 96);
    fill_block(luma, 1024, 10, r.value);
    const ReadOutcome out = read(luma.data(), 1024, 1024, 96);
    EXPECT_EQ(out.fault, r.fault) << int{r.value};
    if (r.fault == Fault::None) {
      EXPECT_EQ(out.time_us, time);
    }
  }
  // A block whose edges are smeared but whose centre holds still reads.
  auto luma = plane_with(time, 1024, 96);
  const auto [x0, y0] = block_origin(20);
  for (int x = x0; x < x0 + kBlock; ++x) luma[static_cast<std::size_t>(y0 * 1024 + x)] = 128;
  EXPECT_EQ(read(luma.data(), 1024, 1024, 96).time_us, time);
}

TEST(LatencyPattern, APictureSmallerThanTheBandIsRefused) {
  const auto luma = plane_with(5, 1024, 96);
  EXPECT_EQ(read(luma.data(), 1024, 1000, 96).fault, Fault::TooSmall);
  EXPECT_EQ(read(luma.data(), 1024, 1024, 90).fault, Fault::TooSmall);
  EXPECT_EQ(read(nullptr, 1024, 1024, 96).fault, Fault::TooSmall);
}

TEST(LatencyPattern, ElapsedTimeAcrossTheWrap) {
  const std::uint64_t range = std::uint64_t{1} << 40;
  EXPECT_EQ(elapsed_us(5'000'123, 5'000'000), 123);
  EXPECT_EQ(elapsed_us(3 * range + 100, range - 50), 150);  // painted just before the wrap
  EXPECT_EQ(elapsed_us(1000, 1500), -500);                  // a reading ahead of now
  EXPECT_EQ(elapsed_us(range + 1000, 1500), -500);
}

// Times read back from the band after the host's own encoder (at its bit
// rate) and the viewer's decoder, over `frames` frames whose background
// `paint` draws; 0 for a frame whose band could not be read. A read that
// gives a time other than the painted one fails the test.
std::vector<std::uint64_t> through_the_codec(int frames,
                                             const std::function<void(host::I420Picture&, int)>& paint) {
  constexpr std::uint32_t kW = 1280;
  constexpr std::uint32_t kH = 720;
  std::vector<std::uint64_t> times;
  host::EncoderParams params{kW, kH, 60, 16'000'000, 600};
  auto encoder = host::platform_encoders().front().open(params);
  EXPECT_TRUE(encoder.ok());
  if (!encoder) return times;
  Decoder decoder;
  host::I420Picture image(kW, kH);
  for (int n = 0; n < frames; ++n) {
    const std::uint64_t time = 0xfffff00000 + static_cast<std::uint64_t>(n) * 16'667;
    paint(image, n);
    const Blocks blocks = encode(time);
    for (int i = 0; i < kBlocks; ++i) {
      const auto [x0, y0] = block_origin(i);
      for (int y = y0; y < y0 + kBlock; ++y) {
        std::uint8_t* row = image.y() + static_cast<std::size_t>(y) * kW;
        std::fill(row + x0, row + x0 + kBlock, blocks[static_cast<std::size_t>(i)] ? kWhite : kBlack);
      }
    }
    const auto ts = static_cast<std::uint64_t>(n) * 16'667;
    auto sample = (*encoder)->encode(image, ts, n == 0);
    EXPECT_TRUE(sample.ok() && sample->has_value()) << n;
    if (!sample || !sample->has_value()) return times;
    core::VideoFrame frame;
    frame.header.sequence = static_cast<std::uint64_t>(n);
    frame.header.timestamp_us = ts;
    frame.header.keyframe = n == 0;
    frame.header.width = kW;
    frame.header.height = kH;
    frame.header.sps = (*sample)->sps;
    frame.header.pps = (*sample)->pps;
    frame.data = (*sample)->data;
    EXPECT_EQ(decoder.decode(frame).kind, DecodeOutcome::Kind::Picture) << n;
    const auto picture = decoder.picture();
    if (!picture) return times;
    const ReadOutcome r = read(picture->planes[0], picture->strides[0], picture->width, picture->height);
    if (r.time_us) {
      EXPECT_EQ(*r.time_us, time) << "frame " << n << " read as another time";
    }
    times.push_back(r.time_us ? *r.time_us : 0);
  }
  return times;
}

// Motion over the whole picture, as the screen benchmarks show: every frame reads.
TEST(LatencyPattern, ReadsThroughTheCodecWithMotionAllAround) {
  const auto times = through_the_codec(30, [](host::I420Picture& image, int n) {
    host::paint_test_pattern(image, static_cast<std::uint64_t>(n) * 8);
  });
  ASSERT_EQ(times.size(), 30u);
  for (std::size_t n = 0; n < times.size(); ++n) EXPECT_EQ(times[n], 0xfffff00000 + n * 16'667) << n;
}

// Fresh noise everywhere starves the encoder, which then leaves parts of the
// band as they were or half-way: those frames must fail to read, never give
// a wrong time (checked inside), and the keyframe reads.
TEST(LatencyPattern, NoiseThatStarvesTheEncoderGivesFaultsNotWrongTimes) {
  std::mt19937 random(7);
  const auto times = through_the_codec(20, [&](host::I420Picture& image, int) {
    for (std::size_t i = 0; i < std::size_t{image.width()} * image.height(); ++i)
      image.y()[i] = static_cast<std::uint8_t>(random());
    std::fill(image.u(), image.u() + image.width() * image.height() / 2, std::uint8_t{128});
  });
  ASSERT_EQ(times.size(), 20u);
  EXPECT_EQ(times[0], 0xfffff00000u);
}

}  // namespace
}  // namespace corvel::viewer::latency
