// Which addresses the host listens on and which peers it lets start a
// handshake: only private, loopback and shared-range (carrier-grade NAT)
// networks, never the public Internet.
#pragma once

#include <cstddef>
#include <map>
#include <memory>
#include <mutex>
#include <optional>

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

// Counts the connections that have not been admitted yet (from their first
// packet through the handshake and the hello to the verdict), overall and
// per peer address, so that peers that never prove themselves cannot make
// the host hold an unbounded number of them. Safe from any thread: one
// short lock ("unadmitted lock") that never waits on I/O.
class UnadmittedCount {
 public:
  // Holds one place until `release()` or its destruction.
  class Place {
   public:
    Place() = default;
    Place(Place&& other) noexcept;
    Place& operator=(Place&& other) noexcept;
    Place(const Place&) = delete;
    Place& operator=(const Place&) = delete;
    ~Place() { release(); }
    void release();

   private:
    friend class UnadmittedCount;
    struct State;
    Place(std::shared_ptr<State> state, asio::ip::address peer)
        : state_(std::move(state)), peer_(std::move(peer)) {}
    std::shared_ptr<State> state_;
    asio::ip::address peer_;
  };

  UnadmittedCount(std::size_t total, std::size_t per_address);

  // A place for one more connection from `peer`; none when either cap is
  // reached.
  std::optional<Place> try_enter(const asio::ip::address& peer);
  std::size_t total() const;

 private:
  std::shared_ptr<Place::State> state_;
};

}  // namespace corvel::host
