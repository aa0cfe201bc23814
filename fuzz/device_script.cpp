// Parses arbitrary text as a device script. Every step of an accepted script
// must format to a line that parses back to the same delay and action.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "device/script.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto steps = corvel::device::parse_script(text);
  if (!steps) {
    if (steps.error().display().rfind("line ", 0) != 0) std::abort();
    return 0;
  }
  for (const auto& step : *steps) {
    const std::string line = corvel::device::format_step(step);
    auto again = corvel::device::parse_script(line);
    if (!again || again->size() != 1) std::abort();
    if (again->front().delay != step.delay || !(again->front().action == step.action)) std::abort();
  }
  return 0;
}
