// Which addresses the host listens on and which peers it lets start a
// handshake: only private, loopback and shared-range (carrier-grade NAT)
// networks, never the public Internet.
#pragma once

#include <asio/ip/address.hpp>

#include "corvel/core/error.hpp"

namespace corvel::host {

// Accepts 0.0.0.0, 10/8, 127/8, 172.16/12, 192.168/16, 100.64/10, :: and ::1.
// Anything else fails with "refusing to listen on the public address " and
// the address alone.
core::Result<void> check_bind_address(const asio::ip::address& address);

// Whether a connection attempt from `peer` may go on to the handshake: IPv4
// peers in 10/8, 127/8, 172.16/12, 192.168/16 or 100.64/10, and ::1. An IPv4
// peer seen through an IPv4-mapped IPv6 address is refused like any other
// IPv6 peer.
bool peer_allowed(const asio::ip::address& peer);

}  // namespace corvel::host
