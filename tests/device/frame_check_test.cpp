/*
 * Tests the checks on a stream of received H.264 frames and their conversion to Annex B. The table
 * test gives each case a fresh FrameChecker, feeds it valid frames to build up state, then
 * compares the verdict on one more frame with the exact error text. A second test keeps one
 * checker to show that a refused frame changes nothing in it. The last two cover to_annex_b(),
 * which converts a single frame, and AnnexBStream, which also decides whether a frame can be
 * written after a loss. The frame builders give valid frames by default, so a case spells out only
 * what it is about.
 */
#include "device/frame_check.hpp"

#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "device/annex_b.hpp"

namespace corvel::device {
namespace {

using Bytes = std::vector<std::uint8_t>;
using core::VideoFrame;

// The low five bits of the first byte are the NAL type: 0x67 gives 7 for an SPS and 0x68 gives 8
// for a PPS. Parameter sets are kept bare, without the length prefix that payload units have.
const Bytes kSps = {0x67, 0x64, 0x00, 0x1f};
const Bytes kPps = {0x68, 0xee, 0x3c};
// The four-byte big-endian length does not count itself, so this unit takes 7 bytes and the two
// below take 6 each. That is where offset 6 in the expected messages comes from.
const Bytes kIdrUnit = {0x00, 0x00, 0x00, 0x03, 0x65, 0x88, 0x84};  // length 3, IDR slice
const Bytes kSliceUnit = {0x00, 0x00, 0x00, 0x02, 0x41, 0x9a};      // length 2, non-IDR slice
const Bytes kSeiUnit = {0x00, 0x00, 0x00, 0x02, 0x06, 0x05};        // length 2, SEI

Bytes concat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// Timestamps are derived as 1000 us per sequence number, so they rise with it. The default payload
// puts an SEI before the IDR slice, so an ordinary keyframe already requires the search to go past
// the first unit.
VideoFrame key(std::uint64_t sequence, std::uint32_t width = 64, std::uint32_t height = 48,
               Bytes data = concat({kSeiUnit, kIdrUnit})) {
  VideoFrame f;
  f.header = {sequence, sequence * 1000, true, width, height, kSps, kPps};
  f.data = std::move(data);
  return f;
}

// The size is fixed at 64x48, the size the checkers start with. After a keyframe of another size,
// a plain delta() is therefore a mismatch.
VideoFrame delta(std::uint64_t sequence, Bytes data = kSliceUnit) {
  VideoFrame f;
  f.header = {sequence, sequence * 1000, false, 64, 48, {}, {}};
  f.data = std::move(data);
  return f;
}

// Takes the frame by value and returns the changed copy, so a case can break one field inside the
// table.
template <class F>
VideoFrame with(VideoFrame f, F change) {
  change(f);
  return f;
}

TEST(FrameChecker, JudgesEachFrameAgainstTheOnesBefore) {
  struct Case {
    const char* what;
    std::vector<VideoFrame> before;  // all valid
    VideoFrame frame;
    std::string problem;  // empty: valid
  };
  // A keyframe numbered 0 is allowed to restart the timestamps too: key(0) carries 0 us after the
  // 2000 us of delta(2). In the start code case, 0 0 0 1 is read as length 1, which covers 0x41
  // only, so the walk stops at offset 5 with the single byte 0x9a left over.
  const Case cases[] = {
      {"first keyframe", {}, key(0), ""},
      {"delta after keyframe", {key(0)}, delta(1), ""},
      {"a gap left by lost frames", {key(0), delta(1)}, delta(5), ""},
      {"first frame need not be a keyframe or number 0", {}, delta(7), ""},
      {"a keyframe at 0 starts a new capture", {key(0), delta(1), delta(2)}, key(0), ""},
      {"a keyframe changes the size", {key(0), delta(1)}, key(2, 80, 60), ""},
      {"new capture with a new size", {key(0), delta(1)}, key(0, 80, 60), ""},
      {"IDR after an SEI and a delimiter",
       {},
       key(0, 64, 48, concat({{0, 0, 0, 2, 0x09, 0xf0}, kSeiUnit, kIdrUnit})),
       ""},
      {"repeated sequence", {key(0), delta(1)}, delta(1), "sequence 1 after 1"},
      {"sequence going back", {key(0), delta(1), delta(2)}, delta(1), "sequence 1 after 2"},
      {"delta numbered 0 is no restart", {key(0), delta(1)}, delta(0), "sequence 0 after 1"},
      {"keyframe going back but not to 0", {key(0), delta(1), delta(2)}, key(1), "sequence 1 after 2"},
      {"timestamp going back",
       {key(0), delta(1)},
       with(delta(2), [](VideoFrame& f) { f.header.timestamp_us = 5; }),
       "timestamp 5 us after 1000 us"},
      {"delta of another size",
       {key(0)},
       with(delta(1), [](VideoFrame& f) { f.header.width = 65; }),
       "non-keyframe of 65x48 in a 64x48 stream"},
      {"delta keeps the size a keyframe set",
       {key(0, 80, 60)},
       delta(1),
       "non-keyframe of 64x48 in a 80x60 stream"},
      {"zero size", {}, key(0, 0, 48), "frame size 0x48"},
      {"keyframe without SPS",
       {},
       with(key(0), [](VideoFrame& f) { f.header.sps.clear(); }),
       "keyframe without SPS"},
      {"keyframe without PPS",
       {},
       with(key(0), [](VideoFrame& f) { f.header.pps.clear(); }),
       "keyframe without PPS"},
      {"SPS and PPS swapped",
       {},
       with(key(0), [](VideoFrame& f) { std::swap(f.header.sps, f.header.pps); }),
       "SPS has NAL type 8, not 7"},
      {"SPS with its forbidden bit",
       {},
       with(key(0), [](VideoFrame& f) { f.header.sps[0] = 0xe7; }),
       "SPS has its forbidden bit set"},
      {"delta carrying an SPS",
       {key(0)},
       with(delta(1), [](VideoFrame& f) { f.header.sps = kSps; }),
       "non-keyframe carries parameter sets"},
      {"delta carrying a PPS",
       {key(0)},
       with(delta(1), [](VideoFrame& f) { f.header.pps = kPps; }),
       "non-keyframe carries parameter sets"},
      {"keyframe without an IDR",
       {},
       key(0, 64, 48, concat({kSeiUnit, kSliceUnit})),
       "keyframe without an IDR slice"},
      {"empty payload", {key(0)}, delta(1, {}), "malformed access unit: the payload is empty"},
      {"length past the end",
       {key(0)},
       delta(1, {0, 0, 0, 5, 0x41, 0x9a}),
       "malformed access unit: NAL unit at offset 0 announces 5 bytes but only 2 remain"},
      {"length short of the end",
       {key(0)},
       delta(1, concat({kSliceUnit, {0, 0}})),
       "malformed access unit: 2 stray bytes after the last NAL unit at offset 6"},
      {"only a prefix",
       {key(0)},
       delta(1, {0, 0, 0}),
       "malformed access unit: 3 stray bytes after the last NAL unit at offset 0"},
      {"empty NAL unit",
       {key(0)},
       delta(1, concat({{0, 0, 0, 0}, kSliceUnit})),
       "malformed access unit: empty NAL unit at offset 0"},
      {"forbidden bit in a unit",
       {key(0)},
       delta(1, concat({kSliceUnit, {0, 0, 0, 1, 0xc1}})),
       "malformed access unit: NAL unit at offset 6 has its forbidden bit set"},
      {"start codes instead of lengths",
       {key(0)},
       delta(1, {0, 0, 0, 1, 0x41, 0x9a}),
       "malformed access unit: 1 stray bytes after the last NAL unit at offset 5"},
  };
  for (const Case& c : cases) {
    // A new checker for each case keeps the state of one from leaking into the next.
    FrameChecker checker(64, 48);
    // A refused setup frame would make the verdict below meaningless, so it ends the test, naming
    // the case.
    for (const VideoFrame& f : c.before) ASSERT_TRUE(checker.check(f).ok()) << c.what;
    auto verdict = checker.check(c.frame);
    if (c.problem.empty()) {
      EXPECT_TRUE(verdict.ok()) << c.what << ": " << verdict.error().display();
    } else {
      // Must be fatal, since the next line reads the error, which exists only on failure.
      ASSERT_FALSE(verdict.ok()) << c.what;
      EXPECT_EQ(verdict.error().display(), c.problem) << c.what;
    }
  }
}

TEST(FrameChecker, ARefusedFrameLeavesTheStateAsItWas) {
  FrameChecker checker(64, 48);
  ASSERT_TRUE(checker.check(key(0)).ok());
  ASSERT_TRUE(checker.check(delta(1)).ok());
  // A bad keyframe of a new size and number must neither resize nor renumber.
  EXPECT_FALSE(checker.check(key(9, 80, 60, kSliceUnit)).ok());
  EXPECT_EQ(checker.width(), 64u);
  // Passes only if both old values survived: with 80x60 taken over, this 64x48 delta would have
  // the wrong size, and with number 9 taken over, 2 would go backwards.
  EXPECT_TRUE(checker.check(delta(2)).ok());
}

// The parameter sets come from the header and go in front of the payload. Each length prefix gives
// way to a start code of the same four bytes, and the units keep their order.
TEST(AnnexB, KeyframeGetsStartCodesAndParameterSetsFirst) {
  const VideoFrame frame = key(0);
  const Bytes expected = {0, 0, 0, 1, 0x67, 0x64, 0x00, 0x1f,  // SPS
                          0, 0, 0, 1, 0x68, 0xee, 0x3c,        // PPS
                          0, 0, 0, 1, 0x06, 0x05,              // SEI
                          0, 0, 0, 1, 0x65, 0x88, 0x84};       // IDR
  EXPECT_EQ(to_annex_b(frame), expected);
  // A delta has no parameter sets to put in front, so only its prefix changes.
  EXPECT_EQ(to_annex_b(delta(1)), (Bytes{0, 0, 0, 1, 0x41, 0x9a}));
}

TEST(AnnexB, StreamStartsAtAKeyframeAndResumesOnlyAtTheNextAfterALoss) {
  AnnexBStream stream;
  EXPECT_TRUE(stream.add(delta(0)).empty());  // nothing to refer to yet
  EXPECT_FALSE(stream.add(key(1)).empty());
  EXPECT_FALSE(stream.add(delta(2)).empty());
  // Frame 3 is never passed to add(); this call stands for it.
  stream.lost();
  EXPECT_TRUE(stream.add(delta(4)).empty());  // refers to the lost frame 3
  EXPECT_FALSE(stream.add(key(5)).empty());
  EXPECT_FALSE(stream.add(delta(6)).empty());
  // Written are 1, 2, 5 and 6; skipped are 0 and 4. The lost frame 3 counts as neither, since the
  // skipped count covers frames that were handed in and held back.
  EXPECT_EQ(stream.written_frames(), 4u);
  EXPECT_EQ(stream.skipped_frames(), 2u);
}

}  // namespace
}  // namespace corvel::device
