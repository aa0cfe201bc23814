// One QUIC connection and its streams, as the host and the device client use
// them. Nothing here exposes the QUIC or TLS library underneath.
//
// Threading: every operation may be called from any thread and any executor.
// The connection's state lives on its endpoint's strand; awaitable operations
// run there and complete on the caller's executor. Every awaitable operation
// honours Asio per-operation cancellation (for example the losing side of
// `a || b`), completing with `TransportErrc::cancelled`; a cancelled read
// consumes nothing. Handles (connections, streams, endpoints) post their
// clean-up to the strand when dropped: drop them before the io_context that
// runs the endpoint is destroyed.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <system_error>

#include <asio/awaitable.hpp>
#include <asio/ip/udp.hpp>

#include "corvel/core/error.hpp"
#include "corvel/core/async/stream.hpp"

namespace corvel::core::transport {

using Clock = std::chrono::steady_clock;
// The instant by which a bounded wait gives up.
using Deadline = Clock::time_point;

inline Deadline after(Clock::duration d) { return Clock::now() + d; }

// The recognisable failures of transport operations. Errors returned by the
// transport carry one of these in their chain: `error.has_code(TransportErrc::…)`.
enum class TransportErrc {
  timed_out = 1,         // "timed out": the operation's deadline passed
  cancelled,             // "operation cancelled": the caller cancelled it
  connection_closed,     // "connection closed": closed by either side, or lost
  stream_reset,          // "stream reset by peer"
  stream_stopped,        // "stream stopped by peer" (the peer sent STOP_SENDING)
  stream_done,           // "stream already finished or reset" (by this side)
  refused,               // "connection refused": refused before the handshake
  handshake_failed,      // "handshake failed"
  fingerprint_mismatch,  // "server certificate does not match the pinned fingerprint"
  endpoint_closed,       // "endpoint closed"
};

const std::error_category& transport_category() noexcept;
std::error_code make_error_code(TransportErrc e) noexcept;

// How a connection ended.
struct CloseInfo {
  enum class Kind {
    application,      // CONNECTION_CLOSE with an application code (`code`, `reason`)
    transport,        // CONNECTION_CLOSE with a QUIC transport code (`code`, `reason`)
    idle_timeout,     // no packet from the peer within the idle timeout
    stateless_reset,  // the peer no longer knew the connection
    handshake_timeout,
    dropped,  // dropped locally without a close (the endpoint shut down)
  };
  Kind kind = Kind::dropped;
  bool by_peer = false;    // true when the peer sent the close or reset
  std::uint64_t code = 0;  // application or transport code, per `kind`
  std::string reason;      // the close's reason text, possibly empty

  // "closed by peer with application code 2 (replaced by another session)",
  // "closed locally with application code 0", "idle timeout", …
  std::string display() const;
};

namespace detail {
struct ConnectionState;
struct StreamState;
}  // namespace detail

// The receiving half of a stream. Dropping it before the stream ended asks the
// peer to stop sending (STOP_SENDING with code 0) and discards what was left.
class RecvStream final : public ByteReader {
 public:
  RecvStream(std::shared_ptr<detail::ConnectionState> conn, std::shared_ptr<detail::StreamState> stream);
  ~RecvStream() override;
  RecvStream(const RecvStream&) = delete;
  RecvStream& operator=(const RecvStream&) = delete;

  // Copies up to `buffer.size()` received bytes into `buffer`, waiting while
  // none are buffered. Returns the count; 0 once the peer finished the stream
  // and everything before the end was read. Fails with `stream_reset` (the
  // peer reset the stream; the code is in `reset_code()`), `connection_closed`,
  // or `cancelled`. No deadline of its own: the connection's idle timeout ends
  // it when the peer vanishes. Consumed bytes give the peer flow-control credit.
  // Once the connection was closed here (`Connection::close`, the last handle
  // dropped, the endpoint closed), reads fail with `connection_closed` even
  // when received bytes were still buffered: they are discarded at the close.
  asio::awaitable<Result<std::size_t>> read_some(std::span<std::uint8_t> buffer) override;
  // The same, failing with `timed_out` at `deadline`.
  asio::awaitable<Result<std::size_t>> read_some(std::span<std::uint8_t> buffer, Deadline deadline);

  // Asks the peer to stop sending (STOP_SENDING with `code`); unread data is
  // discarded and later reads fail with `stream_done`. Returns at once.
  void stop(std::uint64_t code);

  // The application code of the peer's reset, once the stream was reset.
  std::optional<std::uint64_t> reset_code() const;
  std::int64_t id() const noexcept;

 private:
  std::shared_ptr<detail::ConnectionState> conn_;
  std::shared_ptr<detail::StreamState> stream_;
};

// The sending half of a stream. Written bytes are kept until the peer
// acknowledges them. Dropping it before `finish()` or `reset()` resets the
// stream with code 0.
class SendStream final : public ByteWriter {
 public:
  // Bound on `write_all` unless changed with `set_write_timeout`.
  static constexpr std::chrono::seconds kDefaultWriteTimeout{10};

  SendStream(std::shared_ptr<detail::ConnectionState> conn, std::shared_ptr<detail::StreamState> stream);
  ~SendStream() override;
  SendStream(const SendStream&) = delete;
  SendStream& operator=(const SendStream&) = delete;

  // `write(data, now + write timeout)`.
  asio::awaitable<Result<void>> write_all(std::span<const std::uint8_t> data) override;
  // Queues all of `data` at once (no other write interleaves) and completes
  // when QUIC has packetised every byte, i.e. flow control and congestion let
  // it all go out once. Fails with `timed_out` at `deadline` (the unsent rest
  // stays queued: reset the stream to abandon it), `stream_stopped` (the peer
  // sent STOP_SENDING; the code is in `stop_code()`), `stream_done` (finished
  // or reset here), `connection_closed` or `cancelled`.
  asio::awaitable<Result<void>> write(std::span<const std::uint8_t> data, Deadline deadline);

  // Ends the stream after the queued bytes (FIN). Completes at once; fails
  // with `stream_stopped`, `stream_done` or `connection_closed` when the
  // stream can no longer be finished.
  asio::awaitable<Result<void>> finish();

  // Abandons the stream (RESET_STREAM with the application `code`); queued
  // bytes are dropped. Does nothing once finished-and-acknowledged or reset.
  // Returns at once.
  void reset(std::uint64_t code);

  // The application code of the peer's STOP_SENDING, once it has been seen.
  // A stop that arrives after the last byte was sent is still reported here.
  // A write can fail with `stream_stopped` shortly before the code is known:
  // it comes with the stream's close, when our answering reset is
  // acknowledged (about one round trip later).
  std::optional<std::uint64_t> stop_code() const;

  void set_write_timeout(std::chrono::milliseconds timeout) noexcept { write_timeout_ = timeout; }
  std::int64_t id() const noexcept;

 private:
  std::shared_ptr<detail::ConnectionState> conn_;
  std::shared_ptr<detail::StreamState> stream_;
  std::chrono::milliseconds write_timeout_ = kDefaultWriteTimeout;
};

// Reads a receiving stream through the byte-stream interface with one
// deadline for every read (for example for a whole message).
class BoundedReader final : public ByteReader {
 public:
  BoundedReader(RecvStream& stream, Deadline deadline) : stream_(stream), deadline_(deadline) {}
  asio::awaitable<Result<std::size_t>> read_some(std::span<std::uint8_t> buffer) override {
    return stream_.read_some(buffer, deadline_);
  }

 private:
  RecvStream& stream_;
  Deadline deadline_;
};

// Both halves of a bidirectional stream; each may be handed to its own task.
struct BidiStream {
  std::shared_ptr<RecvStream> reader;
  std::shared_ptr<SendStream> writer;
};

// An established connection (the handshake has completed). Dropping the last
// reference closes it with application code 0 and an empty reason, unless it
// was closed already.
class Connection {
 public:
  explicit Connection(std::shared_ptr<detail::ConnectionState> state);
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // Waits for the next bidirectional stream the peer opens (the control
  // stream comes first). Fails with `timed_out`, `connection_closed` (its
  // text says how: "connection closed: closed by peer with …") or `cancelled`.
  asio::awaitable<Result<BidiStream>> accept_bidi(Deadline deadline);
  // Waits for the next unidirectional stream the peer opens, in the order the
  // peer opened them. Failures as for `accept_bidi`.
  asio::awaitable<Result<std::shared_ptr<RecvStream>>> accept_uni(Deadline deadline);

  // Opens a stream of our own, waiting while the peer's concurrent-stream
  // limit is reached. Failures as for `accept_bidi`.
  asio::awaitable<Result<BidiStream>> open_bidi(Deadline deadline);
  asio::awaitable<Result<std::shared_ptr<SendStream>>> open_uni(Deadline deadline);

  // Closes the connection with an application `code` and `reason` text
  // (CONNECTION_CLOSE). Data not yet sent is dropped, and so is data received
  // but not yet read. Never waits; does nothing more when already closed.
  // Pending operations, and every later read, fail with `connection_closed`.
  void close(std::uint64_t code, std::string_view reason);

  // From now on, every stream the peer opens is stopped as it opens (its
  // receiving half with STOP_SENDING, the sending half of a bidirectional one
  // with RESET_STREAM, both with `code`) and what it carries is dropped;
  // streams not yet accepted are stopped now, and later accepts fail with
  // `stream_done`. For a peer that may only use the streams already taken.
  // Returns at once.
  void stop_accepting(std::uint64_t code);

  // Gives the peer the endpoint's full stream counts and connection window,
  // when the endpoint was made with `TransportConfig::early_limits`. Does
  // nothing otherwise, or a second time. Returns at once.
  void raise_limits();

  // Waits until the connection is closed by either side or lost, and tells
  // how. Fails with `timed_out` or `cancelled`.
  asio::awaitable<Result<CloseInfo>> wait_closed(Deadline deadline);

  // How the connection ended; none while it is open.
  std::optional<CloseInfo> close_info() const;
  bool is_closed() const { return close_info().has_value(); }

  const asio::ip::udp::endpoint& peer_address() const noexcept;
  const asio::ip::udp::endpoint& local_address() const noexcept;

  // When the last packet from the peer was read (acknowledgements and pings
  // count), which tells how long the peer has been silent; the connection's
  // creation before any.
  Clock::time_point last_received() const noexcept;

  // The smoothed round-trip time as the congestion controller estimates it,
  // as of the last packet read (the configured initial value until the
  // first sample); none before any packet was read.
  std::optional<std::chrono::nanoseconds> smoothed_rtt() const noexcept;

 private:
  std::shared_ptr<detail::ConnectionState> state_;
};

}  // namespace corvel::core::transport

template <>
struct std::is_error_code_enum<corvel::core::transport::TransportErrc> : std::true_type {};
