// Reads arbitrary text as "settings.json". Whatever it reads must survive a
// write and a second read unchanged.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "corvel/app/settings.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace corvel::desktop;
  const StoredSettings read = parse_settings(std::string_view(reinterpret_cast<const char*>(data), size));
  if (parse_settings(serialize_settings(read)) != read) std::abort();
  return 0;
}
