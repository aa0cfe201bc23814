// What a device takes from a host only after checking it: a host may be
// hostile, and nothing it sends may make the device dial the Internet, grow
// without bound or end up raw on a terminal.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "corvel/core/error.hpp"

namespace corvel::device {

// How many of a host's addresses a device keeps.
inline constexpr std::size_t kMaxHostAddresses = 16;

// Of the dotted IPv4 addresses a host lists, those it may itself serve from
// (private, loopback and shared ranges, the rule the host admits by), in the
// host's order without repeats, at most `limit`. Anything else (public or
// broadcast addresses, names, IPv6, junk) is dropped.
std::vector<std::string> servable_addresses(const std::vector<std::string>& listed,
                                            std::size_t limit = kMaxHostAddresses);

// Whether `code` is a confirmation code: exactly six ASCII digits. The error
// says what was wrong, with the code escaped for a terminal.
core::Result<void> check_confirmation_code(std::string_view code);

}  // namespace corvel::device
