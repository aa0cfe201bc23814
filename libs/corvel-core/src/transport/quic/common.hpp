// Small helpers every part of the QUIC engine shares: clocks in ngtcp2's
// units, connection ids as map keys, addresses, randomness and error values.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include <asio/ip/udp.hpp>
#include <ngtcp2/ngtcp2.h>
#include <spdlog/logger.h>

#include "corvel/core/error.hpp"
#include "corvel/core/transport/connection.hpp"

namespace corvel::core::transport::detail {

// Length of the connection ids this side hands out; incoming short-header
// packets are decoded with it.
inline constexpr std::size_t kScidLen = 16;

std::shared_ptr<spdlog::logger> logger();

// ngtcp2 time stamps are steady-clock nanoseconds.
ngtcp2_tstamp now_ts();
Clock::time_point to_time_point(ngtcp2_tstamp ts);
inline ngtcp2_duration to_duration(std::chrono::nanoseconds d) {
  return static_cast<ngtcp2_duration>(d.count());
}

Error transport_error(TransportErrc e);
Error transport_error(TransportErrc e, std::string text);

// A connection id's bytes, as the key of the endpoint's connection map.
inline std::string cid_key(const std::uint8_t* data, std::size_t len) {
  return std::string(reinterpret_cast<const char*>(data), len);
}
inline std::string cid_key(const ngtcp2_cid& cid) { return cid_key(cid.data, cid.datalen); }

// Cryptographically strong random bytes (GnuTLS's generator, in tls_gnutls.cpp).
void random_fill(std::uint8_t* out, std::size_t len);
ngtcp2_cid random_cid(std::size_t len);

// Views an endpoint as an ngtcp2 address; valid while `ep` lives.
ngtcp2_addr to_addr(const asio::ip::udp::endpoint& ep);
asio::ip::udp::endpoint from_addr(const ngtcp2_addr& addr);

}  // namespace corvel::core::transport::detail
