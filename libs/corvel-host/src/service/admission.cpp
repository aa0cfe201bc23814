#include "service/admission.hpp"

namespace corvel::host {
namespace {

bool in_local_ranges(const asio::ip::address_v4& v4) {
  const auto b = v4.to_bytes();
  return b[0] == 10 || b[0] == 127 || (b[0] == 172 && (b[1] >> 4) == 1) || (b[0] == 192 && b[1] == 168) ||
         (b[0] == 100 && (b[1] >> 6) == 1);
}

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
