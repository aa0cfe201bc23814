#include "viewer/latency_pattern.hpp"

namespace corvel::viewer::latency {

std::uint8_t checksum(std::uint64_t time_us) {
  std::uint8_t crc = 0;
  for (int byte = 0; byte < kTimeBits / 8; ++byte) {
    crc ^= static_cast<std::uint8_t>(time_us >> (8 * byte));
    for (int bit = 0; bit < 8; ++bit)
      crc = static_cast<std::uint8_t>((crc & 0x80) ? (crc << 1) ^ 0x07 : crc << 1);
  }
  return crc;
}

namespace {

// Bit `i` of the 48 coded bits: the time's 40, then the CRC's 8.
std::uint64_t coded_word(std::uint64_t time_us) {
  time_us &= kTimeMask;
  return time_us | (std::uint64_t{checksum(time_us)} << kTimeBits);
}

}  // namespace

Blocks encode(std::uint64_t time_us) {
  const std::uint64_t word = coded_word(time_us);
  Blocks blocks{};
  for (int i = 0; i < kBits; ++i) {
    const bool bit = ((word >> i) & 1) != 0;
    blocks[static_cast<std::size_t>(2 * i)] = bit;
    blocks[static_cast<std::size_t>(2 * i + 1)] = !bit;
  }
  return blocks;
}

ReadOutcome decode(const std::array<int, kBlocks>& block_luma) {
  std::uint64_t word = 0;
  for (int i = 0; i < kBits; ++i) {
    const int a = block_luma[static_cast<std::size_t>(2 * i)];
    const int b = block_luma[static_cast<std::size_t>(2 * i + 1)];
    const auto grey = [](int y) { return y > kDark && y < kLight; };
    if (grey(a) || grey(b)) return {std::nullopt, Fault::Grey};
    const bool bit = a >= kLight;
    if (bit == (b >= kLight)) return {std::nullopt, Fault::Pair};
    if (bit) word |= std::uint64_t{1} << i;
  }
  const std::uint64_t time_us = word & kTimeMask;
  if (static_cast<std::uint8_t>(word >> kTimeBits) != checksum(time_us))
    return {std::nullopt, Fault::Checksum};
  return {time_us, Fault::None};
}

ReadOutcome read(const std::uint8_t* luma, int stride, int width, int height) {
  if (luma == nullptr || width < kWidth || height < kHeight) return {std::nullopt, Fault::TooSmall};
  constexpr int kInset = kBlock / 4;
  constexpr int kSide = kBlock - 2 * kInset;
  std::array<int, kBlocks> means{};
  for (int i = 0; i < kBlocks; ++i) {
    const auto [x0, y0] = block_origin(i);
    int sum = 0;
    for (int y = y0 + kInset; y < y0 + kInset + kSide; ++y) {
      const std::uint8_t* row = luma + static_cast<std::ptrdiff_t>(y) * stride;
      for (int x = x0 + kInset; x < x0 + kInset + kSide; ++x) sum += row[x];
    }
    means[static_cast<std::size_t>(i)] = sum / (kSide * kSide);
  }
  return decode(means);
}

std::int64_t elapsed_us(std::uint64_t now_us, std::uint64_t painted_us) {
  std::uint64_t diff = (now_us - painted_us) & kTimeMask;
  // Differences past half the range are times ahead of `now_us`.
  if (diff >= (kTimeMask + 1) / 2)
    return static_cast<std::int64_t>(diff) - static_cast<std::int64_t>(kTimeMask + 1);
  return static_cast<std::int64_t>(diff);
}

}  // namespace corvel::viewer::latency
