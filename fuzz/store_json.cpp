// Feeds arbitrary bytes to both store file readers. Whatever a reader accepts
// must serialise, and the serialised text must read back to the same value
// and serialise to the same bytes again (the writer's canonical form).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "corvel/host/service/store.hpp"

using namespace corvel::host;

namespace {

void check_devices(std::string_view text) {
  auto devices = parse_devices_json(text);
  if (!devices) return;
  // The reader accepts only valid UTF-8, so the writer cannot fail on it.
  auto written = serialize_devices_json(*devices);
  if (!written) std::abort();
  auto again = parse_devices_json(*written);
  if (!again || *again != *devices) std::abort();
  auto rewritten = serialize_devices_json(*again);
  if (!rewritten || *rewritten != *written) std::abort();
}

void check_identity(std::string_view text) {
  auto identity = parse_identity_json(text);
  if (!identity) return;
  // The writer expects hex, but any string the reader accepts is valid UTF-8
  // and must survive.
  const std::string written = serialize_identity_json(*identity);
  auto again = parse_identity_json(written);
  if (!again || *again != *identity) std::abort();
  if (serialize_identity_json(*again) != written) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  check_devices(text);
  check_identity(text);
  return 0;
}
