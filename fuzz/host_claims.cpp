// What a device takes from a host's messages: the address list of a
// `Welcome` (one address per line of the input) and a confirmation code (the
// first line). Whatever the host sends, at most kMaxHostAddresses addresses
// are kept, each one of the listed, unique and local; a code passes only as
// six ASCII digits, and the error for any other is terminal-safe.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "device/host_claims.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  std::vector<std::string> listed;
  for (std::size_t start = 0; start <= text.size();) {
    const std::size_t end = std::min(text.find('\n', start), text.size());
    listed.emplace_back(text.substr(start, end - start));
    start = end + 1;
  }
  const auto kept = corvel::device::servable_addresses(listed);
  if (kept.size() > corvel::device::kMaxHostAddresses) std::abort();
  for (std::size_t i = 0; i < kept.size(); ++i) {
    if (std::find(listed.begin(), listed.end(), kept[i]) == listed.end()) std::abort();
    if (std::count(kept.begin(), kept.end(), kept[i]) != 1) std::abort();
    if (corvel::device::servable_addresses({kept[i]}) != std::vector<std::string>{kept[i]}) std::abort();
  }
  const std::string& code = listed.front();
  const bool six_digits =
      code.size() == 6 && std::all_of(code.begin(), code.end(), [](char c) { return c >= '0' && c <= '9'; });
  const auto checked = corvel::device::check_confirmation_code(code);
  if (checked.ok() != six_digits) std::abort();
  if (!checked) {
    for (const char c : checked.error().display()) {
      if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) std::abort();
    }
  }
  return 0;
}
