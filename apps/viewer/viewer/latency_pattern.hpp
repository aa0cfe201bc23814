// The latency pattern: a time in microseconds painted on the screen as big
// black and white blocks, read back from a decoded picture's luma, so the
// delay from the screen to a decoded picture can be measured on one machine
// (both ends read std::chrono::steady_clock, which all processes share).
//
// The band sits at the top-left corner of the screen: kRows rows of
// kColumns blocks of kBlock x kBlock pixels, on 16-pixel macroblock bounds.
// It carries the time modulo 2^40 (40 bits) and a CRC-8 of it, 48 bits; each
// bit takes two blocks, the bit and its complement, so a block misread as the
// other colour, or a grey one, makes the whole read fail instead of giving a
// wrong time. Plain C++: no window system, no codec.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <utility>

namespace corvel::viewer::latency {

inline constexpr int kBlock = 32;  // pixels, a multiple of the 16-pixel macroblock
inline constexpr int kTimeBits = 40;
inline constexpr int kCheckBits = 8;
inline constexpr int kBits = kTimeBits + kCheckBits;
inline constexpr int kBlocks = 2 * kBits;
inline constexpr int kColumns = 32;
inline constexpr int kRows = kBlocks / kColumns;
inline constexpr int kWidth = kColumns * kBlock;  // the band: 1024 x 96 pixels
inline constexpr int kHeight = kRows * kBlock;
inline constexpr std::uint64_t kTimeMask = (std::uint64_t{1} << kTimeBits) - 1;

// The colour of each block, true for white, in the order of `block_origin`.
using Blocks = std::array<bool, kBlocks>;

// The top-left pixel of block `index` in the band.
constexpr std::pair<int, int> block_origin(int index) {
  return {(index % kColumns) * kBlock, (index / kColumns) * kBlock};
}

// CRC-8 (polynomial x^8 + x^2 + x + 1) of the 40-bit time, low byte first.
std::uint8_t checksum(std::uint64_t time_us);

// The blocks that show `time_us` (taken modulo 2^40).
Blocks encode(std::uint64_t time_us);

// Why a read failed.
enum class Fault {
  None,
  TooSmall,  // the picture is smaller than the band
  Grey,      // a block is neither dark nor light enough
  Pair,      // a bit and its complement agree
  Checksum,  // every pair was sound but the CRC does not match
};

struct ReadOutcome {
  std::optional<std::uint64_t> time_us;  // modulo 2^40
  Fault fault = Fault::None;
};

// Luma at or below `kDark` reads as black, at or above `kLight` as white (the
// host's video range puts black at 16 and white at 235); in between the
// block is grey and the read fails.
inline constexpr int kDark = 80;
inline constexpr int kLight = 170;

// Decides from the mean luma of each block.
ReadOutcome decode(const std::array<int, kBlocks>& block_luma);

// Reads the band from a luma plane of `width` x `height` pixels with rows
// `stride` bytes apart: the mean of each block's central 16 x 16 pixels (its
// edges blur most under compression), then `decode`.
ReadOutcome read(const std::uint8_t* luma, int stride, int width, int height);

// How long ago, in microseconds, `painted_us` (modulo 2^40) was, seen at
// `now_us` (a full steady-clock reading); negative when it lies ahead.
std::int64_t elapsed_us(std::uint64_t now_us, std::uint64_t painted_us);

}  // namespace corvel::viewer::latency
