/*
 * Fixes the behaviour of the big-endian helpers in two groups. The load and store calls work on
 * spans of exactly the right length, and the read calls accept input of any length and return
 * nothing when it is too short. Each is tried at 16, 32 and 64 bits.
 */
#include "corvel/core/bytes.hpp"

#include <array>
#include <cstdint>
#include <optional>
#include <vector>

#include <gtest/gtest.h>

namespace corvel::core {
namespace {

using Bytes = std::vector<std::uint8_t>;

// The forms are fixed at compile time too: the helpers are constexpr.
static_assert(load_be32(std::array<std::uint8_t, 4>{0x12, 0x34, 0x56, 0x78}) == 0x12345678U);
// A first byte with its top bit set shows that no sign is carried into the result.
static_assert(load_be16(std::array<std::uint8_t, 2>{0xFF, 0x01}) == 0xFF01U);

TEST(BigEndian, LoadAndStoreEveryWidth) {
  // All eight bytes differ, so a swapped or skipped byte changes the result.
  const std::array<std::uint8_t, 8> bytes = {0x01, 0x23, 0x45, 0x67, 0x89, 0xAB, 0xCD, 0xEF};
  EXPECT_EQ(load_be16(std::span(bytes).first<2>()), 0x0123U);
  EXPECT_EQ(load_be32(std::span(bytes).first<4>()), 0x01234567U);
  EXPECT_EQ(load_be64(bytes), 0x0123456789ABCDEFU);

  std::array<std::uint8_t, 8> out{};
  store_be64(out, 0x0123456789ABCDEFU);
  EXPECT_EQ(out, bytes);
  // The filler makes a write beyond the given span visible.
  out.fill(0xAA);
  store_be32(std::span(out).first<4>(), 0xFFFF0000U);
  EXPECT_EQ(out, (std::array<std::uint8_t, 8>{0xFF, 0xFF, 0x00, 0x00, 0xAA, 0xAA, 0xAA, 0xAA}))
      << "writes exactly its four bytes";
  store_be16(std::span(out).subspan<6, 2>(), 0x0102U);
  EXPECT_EQ(out[5], 0xAA);
  EXPECT_EQ(out[6], 0x01);
  EXPECT_EQ(out[7], 0x02);
}

TEST(BigEndian, CheckedReadsRefuseShortInputAndIgnoreTheRest) {
  struct Case {
    const char* name;
    Bytes in;
    std::optional<std::uint16_t> be16;
    std::optional<std::uint32_t> be32;
    std::optional<std::uint64_t> be64;
  };
  // Each read needs only its own width and takes the leading bytes: the seven-byte row gives 0 for
  // 16 bits, 9 for 32 and nothing for 64.
  const Case cases[] = {
      {"empty", {}, std::nullopt, std::nullopt, std::nullopt},
      {"one byte", {0x7F}, std::nullopt, std::nullopt, std::nullopt},
      {"two bytes", {0x80, 0x01}, 0x8001, std::nullopt, std::nullopt},
      {"three bytes", {0, 0, 1}, 0x0000, std::nullopt, std::nullopt},
      {"four bytes", {0xFF, 0xFF, 0xFF, 0xFF}, 0xFFFF, 0xFFFFFFFFU, std::nullopt},
      {"seven bytes", {0, 0, 0, 9, 1, 2, 3}, 0, 9, std::nullopt},
      {"eight bytes", {0, 0, 0, 0, 0, 0, 1, 0}, 0, 0, 0x100},
      {"nine bytes", {0xFF, 0, 0, 0, 0, 0, 0, 0, 0xEE}, 0xFF00, 0xFF000000U, 0xFF00000000000000U},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Comparing optionals keeps a zero that was read, as in the three-byte row, apart from a
    // refused read.
    EXPECT_EQ(read_be16(c.in), c.be16);
    EXPECT_EQ(read_be32(c.in), c.be32);
    EXPECT_EQ(read_be64(c.in), c.be64);
  }
}

}  // namespace
}  // namespace corvel::core
