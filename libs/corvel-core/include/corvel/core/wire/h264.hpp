// H.264 access units as they travel in a `VideoFrame`: NAL units each behind
// a 4-byte big-endian length, the parameter sets carried raw in the header.
// The one walk over those length prefixes that the host's keyframe scan and the
// device's frame checks and Annex-B writer share. Pure code: no I/O, no Asio.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

namespace corvel::core::h264 {

// NAL unit types (the low five bits of a unit's first byte) the code looks at.
inline constexpr std::uint8_t kNalIdr = 5;  // a slice of an IDR picture
inline constexpr std::uint8_t kNalSps = 7;  // sequence parameter set
inline constexpr std::uint8_t kNalPps = 8;  // picture parameter set

// The size of a unit's length prefix.
inline constexpr std::size_t kLengthSize = 4;

// The type of a raw NAL unit; 0 (unspecified) for an empty one.
constexpr std::uint8_t nal_type(std::span<const std::uint8_t> nal) noexcept {
  return nal.empty() ? 0 : static_cast<std::uint8_t>(nal[0] & 0x1F);
}

// Whether a raw NAL unit has its forbidden zero bit set, which no valid
// stream does; false for an empty one.
constexpr bool forbidden_bit(std::span<const std::uint8_t> nal) noexcept {
  return !nal.empty() && (nal[0] & 0x80) != 0;
}

// One unit of an access unit.
struct NalUnit {
  std::size_t offset = 0;               // of its length prefix in the access unit
  std::span<const std::uint8_t> bytes;  // the raw unit; empty for a zero length
  std::uint8_t type() const noexcept { return nal_type(bytes); }
};

// How a walk ended.
enum class NalWalkEnd : std::uint8_t {
  Walking,     // `next` has not returned none yet
  Complete,    // the units filled the access unit exactly
  StrayBytes,  // fewer than 4 bytes were left for a length prefix
  Overrun,     // a prefix announced more bytes than were left
};

// Walks the units of a length-prefixed access unit, front to back, stopping
// at the first prefix that is cut short or announces more than is left. It
// never reads outside `access_unit`; zero-length units are returned as empty
// units, for the caller to skip or refuse.
class NalWalker {
 public:
  explicit NalWalker(std::span<const std::uint8_t> access_unit) noexcept : data_(access_unit) {}

  // The next unit; none at the end of the access unit or at a fault, after
  // which `end()` says which.
  std::optional<NalUnit> next() noexcept;

  NalWalkEnd end() const noexcept { return end_; }
  // Where the walk stands: the offset of the next length prefix, or of the
  // faulty prefix or stray bytes once stopped.
  std::size_t offset() const noexcept { return offset_; }
  // The bytes from `offset()` to the end of the access unit.
  std::size_t remaining() const noexcept { return data_.size() - offset_; }
  // The length the overrunning prefix announced; 0 unless `end()` is `Overrun`.
  std::uint32_t announced() const noexcept { return announced_; }

 private:
  std::span<const std::uint8_t> data_;
  std::size_t offset_ = 0;
  std::uint32_t announced_ = 0;
  NalWalkEnd end_ = NalWalkEnd::Walking;
};

// Whether an access unit holds a slice of an IDR picture. Only units that fit,
// and that follow units that all fit, count; zero-length units are stepped over.
bool contains_idr(std::span<const std::uint8_t> access_unit) noexcept;

}  // namespace corvel::core::h264
