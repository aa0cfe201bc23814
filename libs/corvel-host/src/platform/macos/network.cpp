// Network interfaces on macOS: the same getifaddrs walk as on Linux; only the
// naming of local network cards differs ("en…" for Ethernet and Wi-Fi alike).
#include <ifaddrs.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstring>

#include "corvel/core/utf8.hpp"
#include "corvel/host/platform/platform.hpp"

namespace corvel::host {

InterfaceNaming platform_interface_naming() { return InterfaceNaming::Apple; }

std::vector<InterfaceEntry> network_interfaces() {
  std::vector<InterfaceEntry> entries;
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return entries;
  for (const ifaddrs* it = list; it != nullptr; it = it->ifa_next) {
    if (it->ifa_addr == nullptr || it->ifa_addr->sa_family != AF_INET) continue;
    sockaddr_in sin;
    std::memcpy(&sin, it->ifa_addr, sizeof sin);
    InterfaceEntry entry;
    entry.name = core::sanitize_utf8(it->ifa_name != nullptr ? it->ifa_name : "");
    std::memcpy(entry.address.data(), &sin.sin_addr.s_addr, 4);
    entries.push_back(std::move(entry));
  }
  ::freeifaddrs(list);
  return entries;
}

}  // namespace corvel::host
