/*
 * Lists the IPv4 addresses under which other devices may reach this machine. reachable_addresses
 * collects what the system reports, and sort_reachable filters and orders it: private addresses on
 * local network cards first, then shared-range addresses on any interface. If the system query
 * fails, the list is empty.
 */
#include "corvel/host/network.hpp"

#include <ifaddrs.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstring>
#include <string_view>

namespace corvel::host {
namespace {

bool is_local_network_name(std::string_view name, InterfaceNaming naming) {
  // Linux names its network cards "eth0", "enp3s0" or "wlan0"/"wlp2s0"; macOS
  // uses "en0" for both wired and wireless.
  if (name.starts_with("en")) return true;
  return naming == InterfaceNaming::Linux && (name.starts_with("eth") || name.starts_with("wl"));
}

bool is_private(const std::array<std::uint8_t, 4>& a) {
  // The shift covers 172.16 to 172.31: 16 >> 4 and 31 >> 4 are both 1, while 32 >> 4 is 2.
  return a[0] == 10 || (a[0] == 172 && (a[1] >> 4) == 1) || (a[0] == 192 && a[1] == 168);
}

// Matches 100.64 to 100.127, as 64 >> 6 and 127 >> 6 are both 1.
bool is_shared_range(const std::array<std::uint8_t, 4>& a) { return a[0] == 100 && (a[1] >> 6) == 1; }

// Replaces every byte sequence that is not valid UTF-8 by U+FFFD.
std::string sanitize_utf8(std::string_view in) {
  std::string out;
  std::size_t i = 0;
  while (i < in.size()) {
    const auto c = static_cast<unsigned char>(in[i]);
    std::size_t len = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xe ? 3 : (c >> 3) == 0x1e ? 4 : 0;
    bool ok = len > 0 && i + len <= in.size();
    for (std::size_t k = 1; ok && k < len; ++k) ok = (static_cast<unsigned char>(in[i + k]) >> 6) == 0x2;
    // For three bytes the mask below is 0x7f >> 3, or 0x0f, which leaves the lead byte's payload
    // bits.
    if (ok && len > 1) {
      // Reject over-long forms, surrogates and code points past U+10FFFF.
      std::uint32_t cp = c & (0x7f >> len);
      for (std::size_t k = 1; k < len; ++k) cp = (cp << 6) | (static_cast<unsigned char>(in[i + k]) & 0x3f);
      static constexpr std::uint32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
      ok = cp >= kMin[len] && cp <= 0x10ffff && !(cp >= 0xd800 && cp <= 0xdfff);
    }
    if (ok) {
      out.append(in.substr(i, len));
      i += len;
    } else {
      out += "\xEF\xBF\xBD";
      ++i;
    }
  }
  return out;
}

}  // namespace

std::string to_dotted(const std::array<std::uint8_t, 4>& a) {
  return std::to_string(a[0]) + "." + std::to_string(a[1]) + "." + std::to_string(a[2]) + "." +
         std::to_string(a[3]);
}

std::vector<std::string> sort_reachable(const std::vector<InterfaceEntry>& entries, InterfaceNaming naming) {
  std::vector<std::string> out;
  for (const auto& e : entries) {
    if (is_local_network_name(e.name, naming) && is_private(e.address)) out.push_back(to_dotted(e.address));
  }
  // A second pass keeps these behind all private addresses; the ranges do not overlap, so no entry
  // is added twice.
  for (const auto& e : entries) {
    if (is_shared_range(e.address)) out.push_back(to_dotted(e.address));
  }
  return out;
}

std::vector<std::string> reachable_addresses() {
  std::vector<InterfaceEntry> entries;
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) == 0) {
    for (const ifaddrs* it = list; it != nullptr; it = it->ifa_next) {
      // An interface without an address has a null pointer here.
      if (it->ifa_addr == nullptr || it->ifa_addr->sa_family != AF_INET) continue;
      sockaddr_in sin;
      std::memcpy(&sin, it->ifa_addr, sizeof sin);
      InterfaceEntry entry;
      entry.name = sanitize_utf8(it->ifa_name != nullptr ? it->ifa_name : "");
      // The address is stored in network byte order, so its first byte is already the first number
      // of the dotted form.
      std::memcpy(entry.address.data(), &sin.sin_addr.s_addr, 4);
      entries.push_back(std::move(entry));
    }
    // The entries hold their own copies, so the list can go.
    freeifaddrs(list);
  }
  return sort_reachable(entries);
}

}  // namespace corvel::host
