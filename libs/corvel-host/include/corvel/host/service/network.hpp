// The computer's IPv4 addresses that a device on the same network (or on a
// carrier-grade shared-range overlay) can reach, best first.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "corvel/host/platform/platform.hpp"

namespace corvel::host {

// Filters and orders `entries` (in the system's order): first private
// addresses (10/8, 172.16/12, 192.168/16) on local-network interfaces, then
// addresses in 100.64.0.0/10 on any interface. Duplicates are kept.
std::vector<std::string> sort_reachable(const std::vector<InterfaceEntry>& entries, InterfaceNaming naming);

// A fresh snapshot of the interface table through `sort_reachable`. Never
// fails: an unreadable table gives an empty list.
std::vector<std::string> reachable_addresses();

// Dotted-decimal text of an address.
std::string to_dotted(const std::array<std::uint8_t, 4>& address);

}  // namespace corvel::host
