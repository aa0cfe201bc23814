/*
 * Translates time stamps, addresses and error codes between ngtcp2 and the rest of the engine, and
 * makes random connection ids. Both time conversions count from the epoch of the same Clock, so an
 * expiry from ngtcp2 can set a timer directly.
 */
#include "transport/quic/common.hpp"

#include <algorithm>
#include <cstring>

#include "corvel/core/log.hpp"

namespace corvel::core::transport::detail {

std::shared_ptr<spdlog::logger> logger() {
  static auto l = log::get("transport");
  return l;
}

ngtcp2_tstamp now_ts() {
  return static_cast<ngtcp2_tstamp>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count());
}

Clock::time_point to_time_point(ngtcp2_tstamp ts) {
  return Clock::time_point(std::chrono::duration_cast<Clock::duration>(std::chrono::nanoseconds(ts)));
}

Error transport_error(TransportErrc e) { return Error::system(make_error_code(e)); }
Error transport_error(TransportErrc e, std::string text) {
  // The given text goes on top and the error made from the code is kept beneath it.
  return Error(std::move(text), transport_error(e));
}

ngtcp2_cid random_cid(std::size_t len) {
  ngtcp2_cid cid{};
  // The length must not exceed NGTCP2_MAX_CIDLEN, the size of the id's fixed array.
  cid.datalen = len;
  random_fill(cid.data, len);
  return cid;
}

ngtcp2_addr to_addr(const asio::ip::udp::endpoint& ep) {
  // ngtcp2 copies the address; it never writes through the pointer.
  return ngtcp2_addr{const_cast<ngtcp2_sockaddr*>(reinterpret_cast<const ngtcp2_sockaddr*>(ep.data())),
                     static_cast<ngtcp2_socklen>(ep.size())};
}

asio::ip::udp::endpoint from_addr(const ngtcp2_addr& addr) {
  // ngtcp2 only hands back addresses it got from `to_addr`, which fit.
  asio::ip::udp::endpoint ep;
  const std::size_t size = std::min<std::size_t>(addr.addrlen, ep.capacity());
  std::memcpy(ep.data(), addr.addr, size);
  // Copying bytes doesn't change the endpoint's recorded length, so it is set separately.
  ep.resize(size);
  return ep;
}

}  // namespace corvel::core::transport::detail
