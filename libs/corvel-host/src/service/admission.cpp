/*
 * Judges an address by its class alone, for binding and for peers alike; both checks send IPv4
 * through one shared range test.
 */
#include "service/admission.hpp"

#include "corvel/core/net/ipv4.hpp"

namespace corvel::host {
namespace {

bool in_local_ranges(const asio::ip::address_v4& v4) { return core::ipv4::is_local(v4.to_bytes()); }

}  // namespace

core::Result<void> check_bind_address(const asio::ip::address& address) {
  if (address.is_v4()) {
    const auto v4 = address.to_v4();
    if (v4.is_unspecified() || in_local_ranges(v4)) return {};
  } else if (address.to_v6().is_unspecified() || address.to_v6().is_loopback()) {
    return {};
  }
  return core::fail(core::Error("refusing to listen on the public address " + address.to_string()));
}

bool peer_allowed(const asio::ip::address& peer) {
  if (peer.is_v4()) return in_local_ranges(peer.to_v4());
  return peer.to_v6().is_loopback();
}

}  // namespace corvel::host
