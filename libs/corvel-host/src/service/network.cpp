/*
 * Chooses which IPv4 addresses to offer and writes them as dotted text. Private addresses on wired
 * or wireless cards come first, then shared addresses on any interface; within each group the
 * order of the entries is kept.
 */
#include "corvel/host/service/network.hpp"

#include <cstring>
#include <string_view>

#include "corvel/core/net/ipv4.hpp"

namespace corvel::host {
namespace {

bool is_local_network_name(std::string_view name, InterfaceNaming naming) {
  // Linux names its network cards "eth0", "enp3s0" or "wlan0"/"wlp2s0"; macOS
  // uses "en0" for both wired and wireless.
  if (name.starts_with("en")) return true;
  // With Linux naming "wlan0" passes, while with any other naming only the "en" prefix does.
  return naming == InterfaceNaming::Linux && (name.starts_with("eth") || name.starts_with("wl"));
}

}  // namespace

std::string to_dotted(const std::array<std::uint8_t, 4>& a) {
  return std::to_string(a[0]) + "." + std::to_string(a[1]) + "." + std::to_string(a[2]) + "." +
         std::to_string(a[3]);
}

std::vector<std::string> sort_reachable(const std::vector<InterfaceEntry>& entries, InterfaceNaming naming) {
  std::vector<std::string> out;
  for (const auto& e : entries) {
    if (is_local_network_name(e.name, naming) && core::ipv4::is_private(e.address)) {
      out.push_back(to_dotted(e.address));
    }
  }
  // A second pass puts these after every private address. The interface name is not checked here,
  // so a card with another kind of name still counts.
  for (const auto& e : entries) {
    if (core::ipv4::is_shared(e.address)) out.push_back(to_dotted(e.address));
  }
  return out;
}

std::vector<std::string> reachable_addresses() {
  return sort_reachable(network_interfaces(), platform_interface_naming());
}

}  // namespace corvel::host
