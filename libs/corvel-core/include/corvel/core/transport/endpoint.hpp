// QUIC endpoints: the host's server endpoint, which shows every connection
// attempt before any state is made for it, and the device side's `connect`.
// TLS 1.3 only, ALPN exactly "corvel/1", the host's self-signed certificate
// pinned by its SHA-256 fingerprint, no client certificate.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/ip/udp.hpp>

#include "corvel/core/error.hpp"
#include "corvel/core/transport/connection.hpp"
#include "corvel/core/transport/identity.hpp"

namespace corvel::core::transport {

// The one application protocol both sides offer.
inline constexpr std::string_view kAlpn = "corvel/1";

// What a server gives a peer until the application admits it with
// `Connection::raise_limits()`: few streams and a small connection window,
// so that a peer that never proves itself cannot make the host hold more
// than this in buffers.
struct EarlyLimits {
  std::uint64_t streams_bidi = 1;               // the control stream
  std::uint64_t streams_uni = 0;                // none
  std::uint64_t connection_window = 128 << 10;  // bytes in flight on all streams together
};

// Transport settings of both endpoints. Unlisted parameters keep the QUIC
// library's defaults.
// A peer that vanishes is dropped 6 s after its last packet when we had sent
// it something still unacknowledged (e.g. while frames stream), and 8 s after
// it on a quiet link: there the keep-alive PING at +2 s is the first packet
// needing an acknowledgement since the last receipt, which restarts the idle
// timer (RFC 9000, section 10.1). Measured here: 5.99 s and 7.96–8.00 s.
struct TransportConfig {
  std::chrono::milliseconds idle_timeout{6000};  // announced max_idle_timeout
  std::chrono::milliseconds keep_alive{2000};    // PING after this long without sending
  std::uint64_t max_streams_uni = 256;           // concurrent uni streams the peer may open
  std::uint64_t max_streams_bidi = 100;          // concurrent bidi streams the peer may open
  // Round-trip estimate before the first sample; it sets the first loss
  // timers (about 3 × this). The library's 333 ms suits the Internet; a LAN
  // answers in well under a millisecond.
  std::chrono::microseconds initial_rtt{10000};
  std::chrono::milliseconds handshake_timeout{5000};  // a handshake longer than this fails
  std::uint64_t stream_window = 1 << 20;              // initial flow-control window per stream
  std::uint64_t connection_window = 8 << 20;          // initial flow-control window per connection
  std::uint64_t max_stream_window = 6 << 20;          // auto-tuning ceiling per stream
  std::uint64_t max_connection_window = 24 << 20;     // auto-tuning ceiling per connection
  // A server's limits before `Connection::raise_limits()`; none gives every
  // peer the full limits above from the start.
  std::optional<EarlyLimits> early_limits;
  // A server with this many handshakes under way (attempts not yet decided
  // included) answers a new Initial with a Retry, so that only a peer that
  // proves its address starts a handshake; at twice this many, new Initials
  // are ignored until handshakes finish (the peers retransmit).
  std::size_t max_handshakes = 16;
};

// The settings every Corvel endpoint uses: idle timeout 6 s, keep-alive 2 s,
// 256 unidirectional and 100 bidirectional streams for the peer, 10 ms
// initial RTT.
TransportConfig transport_config();

namespace detail {
struct EndpointState;
struct Attempt;
}  // namespace detail

// Handshake packets (a new connection's Initial, and every packet of a
// connection still in its handshake) are not worked on where they arrive:
// they wait in the endpoint's handshake queue, and each turn of that queue
// on the endpoint's strand handles at most a few of them, so the packets
// and sends of established connections never wait behind more than that.
//
// A connection attempt: the peer's first Initial packet, seen before any
// connection or TLS state exists. Decide with `refuse()` or `admit()`;
// dropping an undecided attempt refuses it.
class Incoming {
 public:
  Incoming(std::shared_ptr<detail::EndpointState> endpoint, std::shared_ptr<detail::Attempt> attempt);
  ~Incoming();
  Incoming(const Incoming&) = delete;
  Incoming& operator=(const Incoming&) = delete;

  const asio::ip::udp::endpoint& peer_address() const noexcept;

  // Answers the Initial with CONNECTION_CLOSE carrying CONNECTION_REFUSED and
  // forgets the attempt. Returns at once.
  void refuse();

  // Creates the connection from the Initial and waits until its handshake
  // completes. Fails with `handshake_failed` (its text names the cause, e.g.
  // "handshake failed: no application protocol") or `timed_out` at
  // `deadline` (the connection is then dropped), or `endpoint_closed`.
  asio::awaitable<Result<std::shared_ptr<Connection>>> admit(Deadline deadline);

 private:
  std::shared_ptr<detail::EndpointState> endpoint_;
  std::shared_ptr<detail::Attempt> attempt_;
  bool decided_ = false;
};

// The host's listening endpoint. Dropping the last reference closes it.
class ServerEndpoint {
 public:
  explicit ServerEndpoint(std::shared_ptr<detail::EndpointState> state);
  ~ServerEndpoint();
  ServerEndpoint(const ServerEndpoint&) = delete;
  ServerEndpoint& operator=(const ServerEndpoint&) = delete;

  // The address actually bound (port 0 binds an ephemeral port).
  asio::ip::udp::endpoint local_address() const;

  // Waits for the next connection attempt. Attempts queue while nobody
  // accepts (at most 64; later ones are ignored until the queue drains; their
  // peers retransmit). Fails with `endpoint_closed` or `cancelled`.
  asio::awaitable<Result<std::unique_ptr<Incoming>>> accept();

  // Closes every connection (application code 0), the socket and pending
  // accepts. Returns at once.
  void close();

  // Diagnostics: connections holding state (including those in their closing
  // period) and attempts waiting for a decision.
  std::size_t connection_count() const noexcept;
  std::size_t pending_count() const noexcept;

 private:
  std::shared_ptr<detail::EndpointState> state_;
};

// Opens a UDP socket bound to `bind` and listens on it with `identity`'s
// certificate and key. A bind failure reads "binding " + the address
// ("binding 0.0.0.0:47820", IPv6 in brackets) over the operating system's
// error, whose code stays in the chain (`has_code(std::errc::address_in_use)`).
// A certificate or key that cannot be loaded fails with "loading the host
// identity" over the TLS library's error.
Result<std::shared_ptr<ServerEndpoint>> server_endpoint(asio::any_io_executor executor,
                                                        const asio::ip::udp::endpoint& bind,
                                                        const HostIdentity& identity,
                                                        const TransportConfig& config = transport_config());

struct ConnectOptions {
  // Local address to bind; by default the unspecified address of the
  // remote's family with an ephemeral port.
  std::optional<asio::ip::udp::endpoint> local;
  // Protocols offered in the ClientHello. Only tests change this.
  std::vector<std::string> alpn{std::string(kAlpn)};
  TransportConfig config = transport_config();
};

// Dials `remote`, accepts whatever certificate it presents as long as its
// SHA-256 fingerprint equals `pinned_fingerprint` (64 hex digits), and waits
// for the handshake until `deadline`. Failures: `fingerprint_mismatch`,
// `refused` (the server refused the attempt), `handshake_failed` (e.g. the
// server rejected our protocol), `timed_out`, `cancelled`, or a socket error
// ("binding …").
asio::awaitable<Result<std::shared_ptr<Connection>>> connect(asio::any_io_executor executor,
                                                             asio::ip::udp::endpoint remote,
                                                             std::string pinned_fingerprint,
                                                             Deadline deadline,
                                                             ConnectOptions options = ConnectOptions());

// Diagnostics: connection states alive in this process, on every endpoint,
// including those still referenced by handles after they closed.
std::size_t live_connection_count() noexcept;

// Diagnostics: bytes that stream buffers hold in this process, on every
// endpoint: received and not yet read (with the capacity kept around them),
// and queued to send and not yet acknowledged.
struct BufferedBytes {
  std::size_t received = 0;
  std::size_t to_send = 0;
};
BufferedBytes buffered_bytes() noexcept;

// Diagnostics: Retry packets that server endpoints in this process sent (to
// Initials without a Retry token while the handshake cap was reached).
std::uint64_t retries_sent() noexcept;

// The endpoint address as text: "127.0.0.1:47820", "[::1]:47820".
std::string format_address(const asio::ip::udp::endpoint& endpoint);

}  // namespace corvel::core::transport
