// The NAL walk and the keyframe scan built on it read untrusted-looking length
// prefixes: they must stay inside the payload, account for every byte they
// pass, and agree with a plain re-walk of the same units.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "corvel/core/bytes.hpp"
#include "corvel/core/wire/h264.hpp"

namespace h264 = corvel::core::h264;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::span<const std::uint8_t> payload(data, size);
  const bool found = h264::contains_idr(payload);

  // The walker: each unit sits right after its prefix, right after the last.
  h264::NalWalker walker(payload);
  std::size_t passed = 0;
  while (const auto unit = walker.next()) {
    if (unit->offset != passed) std::abort();
    if (unit->bytes.data() != data + passed + 4) std::abort();
    passed += 4 + unit->bytes.size();
    if (passed > size) std::abort();
  }
  if (walker.offset() != passed) std::abort();
  switch (walker.end()) {
    case h264::NalWalkEnd::Complete:
      if (passed != size) std::abort();
      break;
    case h264::NalWalkEnd::StrayBytes:
      if (size - passed >= 4 || size == passed) std::abort();
      break;
    case h264::NalWalkEnd::Overrun:
      if (size - passed < 4 || walker.announced() <= size - passed - 4) std::abort();
      break;
    case h264::NalWalkEnd::Walking:
      std::abort();
  }

  // Reference walk: 64-bit arithmetic, unit by unit.
  bool expected = false;
  if (size > 4) {
    std::uint64_t offset = 0;
    while (size - offset > 4) {
      const std::uint64_t length = corvel::core::load_be32(payload.subspan(offset).first<4>());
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
