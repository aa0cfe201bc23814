/*
 * Walks an access unit as a run of length-prefixed NAL units and looks for an IDR unit in it. Once
 * end_ holds a reason for stopping, next() yields nothing more.
 */
#include "corvel/core/wire/h264.hpp"

#include "corvel/core/bytes.hpp"

namespace corvel::core::h264 {

std::optional<NalUnit> NalWalker::next() noexcept {
  if (end_ != NalWalkEnd::Walking) return std::nullopt;
  const std::span<const std::uint8_t> rest = data_.subspan(offset_);
  if (rest.empty()) {
    end_ = NalWalkEnd::Complete;
    return std::nullopt;
  }
  const std::optional<std::uint32_t> length = read_be32(rest);
  if (!length) {
    end_ = NalWalkEnd::StrayBytes;
    return std::nullopt;
  }
  // Subtracting from the bytes present avoids the overflow that adding to a huge announced length
  // could cause.
  if (*length > rest.size() - kLengthSize) {
    announced_ = *length;
    end_ = NalWalkEnd::Overrun;
    return std::nullopt;
  }
  const NalUnit unit{offset_, rest.subspan(kLengthSize, *length)};
  offset_ += kLengthSize + *length;
  return unit;
}

bool contains_idr(std::span<const std::uint8_t> access_unit) noexcept {
  NalWalker walker(access_unit);
  while (const auto unit = walker.next()) {
    if (unit->type() == kNalIdr) return true;
  }
  return false;
}

}  // namespace corvel::core::h264
