// The walk over length-prefixed NAL units that both ends use: what it yields,
// where it stops and why, on whole, truncated and overrunning access units,
// and the keyframe scan built on it.
#include "corvel/core/wire/h264.hpp"

#include <cstdint>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

namespace corvel::core::h264 {
namespace {

using Bytes = std::vector<std::uint8_t>;

// The record of one complete walk: the units found with the offsets of their prefixes, then why
// and where the walk stopped.
struct Walked {
  std::vector<std::size_t> offsets;
  std::vector<Bytes> units;
  NalWalkEnd end = NalWalkEnd::Walking;
  std::size_t offset = 0;
  std::uint32_t announced = 0;
};

// Walks to the end and copies each unit, so that the tests can compare plain vectors. next()
// returns nothing both at a proper end and at a fault; end() tells the two apart.
Walked walk(const Bytes& access_unit) {
  Walked out;
  NalWalker walker(access_unit);
  while (const auto unit = walker.next()) {
    out.offsets.push_back(unit->offset);
    out.units.emplace_back(unit->bytes.begin(), unit->bytes.end());
  }
  // One more call after the stop must yield nothing, and the end state read below is taken after
  // that call.
  EXPECT_FALSE(walker.next().has_value()) << "the walk stays stopped";
  out.end = walker.end();
  out.offset = walker.offset();
  out.announced = walker.announced();
  EXPECT_EQ(walker.remaining(), access_unit.size() - walker.offset());
  return out;
}

TEST(NalWalker, YieldsUnitsUntilTheEndOrTheFirstFault) {
  struct Case {
    const char* name;
    Bytes access_unit;
    std::vector<Bytes> units;
    NalWalkEnd end;
    std::size_t stop_offset;
    // Non-zero only for an overrun, where it is the length the failing prefix claimed.
    std::uint32_t announced = 0;
  };
  using E = NalWalkEnd;
  // On a fault the stop offset is that of the failing prefix, not of the end of the data. In
  // "overrun after a unit" the first unit fills bytes 0 to 4, and the prefix at 5 claims 7 bytes
  // where one is left. Fewer than four bytes cannot form a prefix and are stray. In the last row,
  // adding the length to the position would wrap in 32 bits: 4 + 0xFFFFFFFF gives 3.
  const Case cases[] = {
      {"empty", {}, {}, E::Complete, 0},
      {"one unit", {0, 0, 0, 2, 0x65, 0x88}, {{0x65, 0x88}}, E::Complete, 6},
      {"two units", {0, 0, 0, 1, 0x09, 0, 0, 0, 2, 0x65, 0x88}, {{0x09}, {0x65, 0x88}}, E::Complete, 11},
      {"zero-length unit is yielded empty", {0, 0, 0, 0, 0, 0, 0, 1, 0x41}, {{}, {0x41}}, E::Complete, 9},
      {"prefix only of a zero-length unit", {0, 0, 0, 0}, {{}}, E::Complete, 4},
      {"one stray byte", {1}, {}, E::StrayBytes, 0},
      {"three stray bytes after a unit", {0, 0, 0, 1, 0x41, 0, 0, 5}, {{0x41}}, E::StrayBytes, 5},
      {"prefix only of a unit", {0, 0, 0, 1}, {}, E::Overrun, 0, 1},
      {"unit cut short", {0, 0, 0, 3, 0x65, 0x88}, {}, E::Overrun, 0, 3},
      {"overrun after a unit", {0, 0, 0, 1, 0x06, 0, 0, 0, 7, 0x65}, {{0x06}}, E::Overrun, 5, 7},
      {"largest length", {0xFF, 0xFF, 0xFF, 0xFF, 0x65}, {}, E::Overrun, 0, 0xFFFFFFFFU},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Walked w = walk(c.access_unit);
    EXPECT_EQ(w.units, c.units);
    EXPECT_EQ(w.end, c.end);
    EXPECT_EQ(w.offset, c.stop_offset);
    EXPECT_EQ(w.announced, c.announced);
  }
}

TEST(NalWalker, OffsetsPointAtEachPrefix) {
  const Walked w = walk({0, 0, 0, 1, 0x09, 0, 0, 0, 0, 0, 0, 0, 2, 0x65, 0x88});
  // The first unit takes 4 + 1 bytes, so the next prefix is at 5; that unit is empty and takes
  // only its prefix, which puts the third at 9.
  EXPECT_EQ(w.offsets, (std::vector<std::size_t>{0, 5, 9}));
}

TEST(NalUnit, TypeAndForbiddenBitFromTheFirstByte) {
  const Bytes idr = {0x65};
  const Bytes sps = {0x67, 0x64};
  const Bytes pps = {0x68};
  // 0xE5 is 0x65 with the top bit set: the low five bits still give 5.
  const Bytes forbidden = {0xE5};
  EXPECT_EQ(nal_type(idr), kNalIdr);
  EXPECT_EQ(nal_type(sps), kNalSps);
  EXPECT_EQ(nal_type(pps), kNalPps);
  EXPECT_EQ(nal_type(forbidden), kNalIdr) << "the type is the low five bits only";
  // An empty unit has type 0 and no forbidden bit, so zero-length units can be passed in without a
  // check.
  EXPECT_EQ(nal_type({}), 0);
  EXPECT_FALSE(forbidden_bit(idr));
  EXPECT_TRUE(forbidden_bit(forbidden));
  EXPECT_FALSE(forbidden_bit({}));
}

TEST(KeyframeScan, FindsIdrOnlyInUnitsThatFit) {
  // The scan ends where the walk ends. In "idr after a unit that overruns" the first prefix claims
  // 7 bytes and 6 follow, so the 0x65 behind it is never seen as a unit. 0x25 and 0xe5 count as
  // IDR too, since only the low five bits decide.
  const std::pair<const char*, std::pair<Bytes, bool>> cases[] = {
      {"empty", {{}, false}},
      {"four bytes", {{0, 0, 0, 0}, false}},
      {"length only of an idr", {{0, 0, 0, 1}, false}},
      {"single idr", {{0, 0, 0, 1, 0x65}, true}},
      {"single non-idr slice", {{0, 0, 0, 2, 0x41, 0x9a}, false}},
      {"idr after sei", {{0, 0, 0, 2, 0x06, 0x05, 0, 0, 0, 1, 0x65}, true}},
      {"idr after access unit delimiter", {{0, 0, 0, 2, 0x09, 0xf0, 0, 0, 0, 2, 0x25, 0x88}, true}},
      {"zero-length unit skipped", {{0, 0, 0, 0, 0, 0, 0, 1, 0x65}, true}},
      {"length past the end", {{0, 0, 0, 9, 0x65, 0x88}, false}},
      {"idr after a unit that overruns", {{0, 0, 0, 7, 0x06, 0, 0, 0, 1, 0x65}, false}},
      {"trailing bytes after a slice", {{0, 0, 0, 1, 0x41, 0, 0, 5}, false}},
      {"type from low five bits", {{0, 0, 0, 1, 0xe5}, true}},
      {"huge length", {{0xff, 0xff, 0xff, 0xff, 0x65}, false}},
  };
  for (const auto& [name, c] : cases) {
    SCOPED_TRACE(name);
    EXPECT_EQ(contains_idr(c.first), c.second);
  }
}

}  // namespace
}  // namespace corvel::core::h264
