// The IPv4 ranges that stay off the public Internet, in one place: what the
// host advertises to devices and what it listens on and admits.
#pragma once

#include <array>
#include <cstdint>

namespace corvel::core::ipv4 {

// An address in network order, as `asio::ip::address_v4::to_bytes` gives it.
using Address = std::array<std::uint8_t, 4>;

// 10.0.0.0/8, 172.16.0.0/12 and 192.168.0.0/16.
constexpr bool is_private(const Address& a) noexcept {
  return a[0] == 10 || (a[0] == 172 && (a[1] & 0xF0) == 16) || (a[0] == 192 && a[1] == 168);
}

// 127.0.0.0/8.
constexpr bool is_loopback(const Address& a) noexcept { return a[0] == 127; }

// The carrier-grade shared range 100.64.0.0/10, which overlay networks use too.
constexpr bool is_shared(const Address& a) noexcept { return a[0] == 100 && (a[1] & 0xC0) == 64; }

// Private, loopback or shared: an address of a network that is not the
// public Internet.
constexpr bool is_local(const Address& a) noexcept { return is_private(a) || is_loopback(a) || is_shared(a); }

}  // namespace corvel::core::ipv4
