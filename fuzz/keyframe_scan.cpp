// The keyframe scan walks untrusted-looking length prefixes: it must stay
// inside the payload and agree with a plain re-walk of the same units.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "corvel/host/capture/h264.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::span<const std::uint8_t> payload(data, size);
  const bool found = corvel::host::contains_idr(payload);

  // Reference walk: 64-bit arithmetic, unit by unit.
  bool expected = false;
  if (size > 4) {
    std::uint64_t offset = 0;
    while (size - offset > 4) {
      const std::uint64_t length = (std::uint64_t{data[offset]} << 24) | (std::uint64_t{data[offset + 1]} << 16) |
                                   (std::uint64_t{data[offset + 2]} << 8) | data[offset + 3];
      if (length + 4 > size - offset) break;
      if (length != 0 && (data[offset + 4] & 0x1f) == 5) {
        expected = true;
        break;
      }
      offset += length + 4;
    }
  }
  if (found != expected) std::abort();
  return 0;
}
