// The QUIC engine's private state: endpoints, connections and streams on top
// of ngtcp2 and GnuTLS. Everything here lives on its endpoint's strand; the
// public handles (connection.hpp, endpoint.hpp) reach it only through
// `on_strand` or by posting, except for the few fields marked as readable
// from any thread.
//
// Where the members are defined: endpoint.cpp (EndpointState, accepting and
// dialling), connection.cpp (ConnectionState but its send loop),
// send_loop.cpp (`flush`), callbacks.cpp (what ngtcp2 calls during
// read_pkt), tls_gnutls.cpp (TLS set-up), handles.cpp (the public handles),
// and udp_<os>.cpp behind udp.hpp (what the socket does per system).
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <exception>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include <asio/any_io_executor.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/associated_cancellation_slot.hpp>
#include <asio/async_result.hpp>
#include <asio/awaitable.hpp>
#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/co_spawn.hpp>
#include <asio/ip/udp.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/strand.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include <gnutls/gnutls.h>
#include <ngtcp2/ngtcp2.h>
#include <ngtcp2/ngtcp2_crypto.h>

#include "corvel/core/transport/connection.hpp"
#include "corvel/core/transport/endpoint.hpp"
#include "transport/quic/common.hpp"
#include "transport/quic/udp.hpp"

namespace corvel::core::transport::detail {

using Strand = asio::strand<asio::any_io_executor>;
using asio::ip::udp;

// Runs `op` on `strand` and completes on the caller's executor. A cancellation
// of the caller's operation is forwarded to `op` on the strand, so `op` never
// races its own state; the caller stays suspended until `op` has returned,
// which keeps buffers it was given alive for as long as `op` may use them.
template <class T>
asio::awaitable<std::optional<T>> wrap_optional(asio::awaitable<T> op) {
  co_return std::optional<T>(co_await std::move(op));
}

template <class T>
asio::awaitable<T> on_strand(const Strand& strand, asio::awaitable<T> op) {
  auto init = [strand](auto handler, asio::awaitable<T> inner) {
    auto signal = std::make_shared<asio::cancellation_signal>();
    auto slot = asio::get_associated_cancellation_slot(handler);
    if (slot.is_connected()) {
      slot.assign([signal, strand](asio::cancellation_type type) {
        asio::post(strand, [signal, type] { signal->emit(type); });
      });
    }
    auto work =
        asio::prefer(asio::get_associated_executor(handler), asio::execution::outstanding_work.tracked);
    asio::co_spawn(strand, wrap_optional(std::move(inner)),
                   asio::bind_cancellation_slot(
                       signal->slot(), [handler = std::move(handler), work = std::move(work), signal](
                                           std::exception_ptr e, std::optional<T> value) mutable {
                         auto ex = asio::get_associated_executor(handler);
                         asio::post(ex, [handler = std::move(handler), work = std::move(work), e,
                                         value = std::move(value)]() mutable {
                           asio::get_associated_cancellation_slot(handler).clear();
                           std::move(handler)(e, std::move(value));
                         });
                       }));
  };
  std::optional<T> result = co_await asio::async_initiate<const asio::use_awaitable_t<>&,
                                                          void(std::exception_ptr, std::optional<T>)>(
      init, asio::use_awaitable, std::move(op));
  co_return std::move(*result);
}

enum class Woken { notified, timed_out, cancelled };

// The error of a wait that ended without its condition.
inline Error woken_error(Woken w) {
  return transport_error(w == Woken::cancelled ? TransportErrc::cancelled : TransportErrc::timed_out);
}

// Wakes every coroutine waiting on it. Strand only.
class Notifier {
 public:
  void notify() {
    for (auto* t : waiters_) t->cancel();
  }
  // Waits until `notify`, `deadline` or cancellation of the calling operation.
  asio::awaitable<Woken> wait(Deadline deadline);

 private:
  std::vector<asio::steady_timer*> waiters_;
};

struct EndpointState;
struct ConnectionState;

// Process-wide totals of stream buffers, for `transport::buffered_bytes()`.
extern std::atomic<std::size_t> received_buffer_total;
extern std::atomic<std::size_t> send_buffer_total;

struct StreamState {
  StreamState() = default;
  StreamState(const StreamState&) = delete;
  StreamState& operator=(const StreamState&) = delete;
  ~StreamState() {
    received_buffer_total.fetch_sub(counted_received);
    send_buffer_total.fetch_sub(counted_sent);
  }

  std::int64_t id = -1;
  bool local = false;
  bool bidi = false;

  // Receiving half.
  std::vector<std::uint8_t> rbuf;  // received, not yet read; bytes before `rpos` are consumed
  std::size_t rpos = 0;
  bool fin_received = false;
  bool read_done = false;        // the reader saw the end, a reset, or stopped the stream
  bool reader_released = false;  // no RecvStream handle refers to it any more
  Notifier readable;

  // Sending half: chunks kept until acknowledged. `chunks.front()` starts at
  // offset `chunks_base`; `sent` bytes were packetised; `end` were queued.
  std::deque<std::vector<std::uint8_t>> chunks;
  std::uint64_t chunks_base = 0;
  std::uint64_t acked = 0;
  std::uint64_t sent = 0;
  std::uint64_t end = 0;
  bool fin_requested = false;
  bool fin_sent = false;
  bool send_closed = false;  // reset here, stopped by the peer, or gone
  bool reset_local = false;
  bool stopped = false;  // the peer sent STOP_SENDING
  bool in_send_queue = false;
  bool unwanted = false;  // opened by the peer after `stop_accepting`: stopped, its data dropped
  std::uint64_t wake_writer_at = UINT64_MAX;  // `sent` at which a waiting writer wants waking
  Notifier writable;

  // ngtcp2 is done with it, or never will be: a peer's unidirectional stream
  // whose first frame was RESET_STREAM counts as done at the reset.
  bool transport_closed = false;
  bool credited = false;  // the peer got its stream credit back

  // Readable from any thread.
  std::atomic<std::int64_t> stop_code{-1};
  std::atomic<std::int64_t> reset_code{-1};

  // Brings the process-wide totals up to date after `rbuf` or `chunks` changed.
  void recount() {
    const std::size_t received = rbuf.capacity();
    const std::size_t queued = chunks.empty() ? 0 : static_cast<std::size_t>(end - chunks_base);
    received_buffer_total.fetch_add(received - counted_received);
    send_buffer_total.fetch_add(queued - counted_sent);
    counted_received = received;
    counted_sent = queued;
  }
  std::size_t counted_received = 0;
  std::size_t counted_sent = 0;

  bool has_pending_send() const { return !send_closed && (sent < end || (fin_requested && !fin_sent)); }
};

// A connection attempt waiting for the application's decision.
struct Attempt {
  std::vector<std::uint8_t> packet;
  udp::endpoint peer;
  ngtcp2_cid dcid{};
  ngtcp2_cid scid{};
  std::uint32_t version = 0;
  std::string key;  // the original DCID's bytes (after a Retry: the Retry's SCID)
  // Set when the Initial carried our valid Retry token: the DCID of the
  // peer's very first Initial, and the token itself.
  std::optional<ngtcp2_cid> odcid;
  std::vector<std::uint8_t> token;
};

// A datagram waiting for a turn of the handshake queue.
struct HandshakePacket {
  std::vector<std::uint8_t> data;
  udp::endpoint from;
};

struct ConnectionState : std::enable_shared_from_this<ConnectionState> {
  enum class Phase { handshaking, open, closing, draining, gone };

  ConnectionState(std::shared_ptr<EndpointState> endpoint, bool server, udp::endpoint local,
                  udp::endpoint remote);
  ~ConnectionState();

  std::shared_ptr<EndpointState> ep;
  const bool server;
  const udp::endpoint local;
  const udp::endpoint remote;
  ngtcp2_conn* conn = nullptr;
  gnutls_session_t tls = nullptr;
  ngtcp2_crypto_conn_ref conn_ref{};
  Phase phase = Phase::handshaking;

  asio::steady_timer timer;
  ngtcp2_tstamp timer_at = UINT64_MAX;  // when `timer` fires: ngtcp2's expiry, or a little before it
  bool expiry_posted = false;           // a due expiry waits for its turn on the strand
  std::uint64_t timer_generation = 0;
  ngtcp2_tstamp end_at = UINT64_MAX;  // end of the closing or draining period
  bool flush_posted = false;

  std::vector<std::string> cid_keys;  // keys registered in the endpoint's map
  std::unordered_map<std::int64_t, std::shared_ptr<StreamState>> streams;
  std::map<std::int64_t, std::shared_ptr<StreamState>> incoming_bidi;
  std::map<std::int64_t, std::shared_ptr<StreamState>> incoming_uni;
  std::deque<std::shared_ptr<StreamState>> send_queue;
  Notifier changed;  // handshake, incoming streams, stream credit, close

  std::vector<std::uint8_t> close_packet;
  std::uint64_t packets_while_closing = 0;

  // Client side.
  std::string pin;  // lower-case hex
  bool pin_mismatch = false;
  std::vector<std::string> alpn;
  bool alpn_rejected = false;
  bool stateless_reset = false;

  // The application closed the connection (or the endpoint shut down): from
  // then on reads fail, and what was received but not read is dropped.
  bool closed_locally = false;

  // Peer streams are stopped as they open once this is off; `unwanted` holds
  // those opened during the current read_pkt, stopped right after it.
  bool accepting = true;
  std::uint64_t unwanted_code = 0;
  std::vector<std::shared_ptr<StreamState>> unwanted;
  bool limited = false;            // running on the endpoint's early limits
  bool counted_handshake = false;  // counted in the endpoint's `handshakes`

  mutable std::mutex close_mutex;  // guards `close_info`, read from any thread
  std::optional<CloseInfo> close_info;
  std::atomic<bool> closed_flag{false};
  // When the peer's last packet was read without error (steady clock ticks);
  // written on the endpoint strand, read from any thread.
  std::atomic<std::int64_t> last_received{std::chrono::steady_clock::now().time_since_epoch().count()};
  // ngtcp2's smoothed RTT in nanoseconds after the last packet read; 0 before.
  std::atomic<std::uint64_t> smoothed_rtt{0};

  bool is_open_for_io() const { return phase == Phase::handshaking || phase == Phase::open; }

  Result<void> init_server(const Attempt& attempt);
  Result<void> init_client();
  void on_packet(const std::uint8_t* data, std::size_t size, const udp::endpoint& from);
  void flush();
  void schedule_flush();
  void arm_timer();
  void on_timer();
  void handle_read_error(int rv);
  void close_with(const ngtcp2_ccerr& ccerr, CloseInfo info);
  void app_close(std::uint64_t code, std::string_view reason);
  void discard_received();
  void end_handshake_count();
  void stop_accepting(std::uint64_t code);
  void stop_unwanted();
  void raise_limits();
  void enter_draining(CloseInfo info);
  void drop(CloseInfo info);
  void finish();
  void set_closed(CloseInfo info);
  Error closed_error() const;
  Error handshake_error() const;

  std::shared_ptr<StreamState> add_stream(std::int64_t id, bool is_local);
  void account_sent(StreamState& s, ngtcp2_ssize datalen, bool fin);
  void maybe_retire(StreamState& s);
  void release_reader(StreamState& s, std::uint64_t code, bool stop);
  void release_writer(StreamState& s);
  void reset_stream(StreamState& s, std::uint64_t code);
  void give_credit(std::size_t bytes, std::int64_t stream_id);

  asio::awaitable<Result<std::shared_ptr<Connection>>> await_handshake(Deadline deadline);
};

struct EndpointState : std::enable_shared_from_this<EndpointState> {
  EndpointState(asio::any_io_executor executor, bool server, TransportConfig config);
  ~EndpointState();

  Strand strand;
  udp::socket socket;
  udp::endpoint local;
  const bool server;
  const TransportConfig config;
  bool closed = false;
  bool shutting_down = false;

  gnutls_certificate_credentials_t credentials = nullptr;
  gnutls_priority_t priority = nullptr;
  std::array<std::uint8_t, 32> reset_secret{};

  std::unordered_map<std::string, std::shared_ptr<ConnectionState>> cids;
  std::vector<std::shared_ptr<ConnectionState>> connections;

  std::deque<std::shared_ptr<Attempt>> attempts;                      // waiting for accept()
  std::unordered_map<std::string, std::shared_ptr<Attempt>> pending;  // undecided, by original DCID
  Notifier attempt_ready;

  udp_io::ReceiveSlots rx;
  std::array<std::uint8_t, 65536> tx{};
  std::vector<std::uint8_t> batch =
      std::vector<std::uint8_t>(65536);  // a send pass's datagram batcher's buffer
  bool gso = true;                       // segmented sends work until the system says otherwise
  bool write_wait_posted = false;
  std::vector<std::shared_ptr<ConnectionState>> touched;

  std::uint64_t reset_window_start = 0;
  unsigned resets_in_window = 0;

  std::array<std::uint8_t, 32> retry_secret{};
  std::size_t handshakes = 0;  // server connections still in their handshake
  std::deque<HandshakePacket> handshake_queue;
  bool handshake_turn_posted = false;

  std::atomic<std::size_t> connection_count{0};
  std::atomic<std::size_t> pending_count{0};

  Result<void> open(const udp::endpoint& bind);
  void start_receive();
  void receive_waiting();  // handles the datagrams waiting on the socket
  void on_datagram(const std::uint8_t* data, std::size_t size, const udp::endpoint& from);
  void on_initial(const std::uint8_t* data, std::size_t size, const udp::endpoint& from);
  void send_retry(const ngtcp2_pkt_hd& hd, const udp::endpoint& from);
  // Queues a handshake packet for a later turn (dropped when the queue is full).
  void defer_handshake_packet(const std::uint8_t* data, std::size_t size, const udp::endpoint& from,
                              bool first = false);
  void handshake_turn();
  void send_stateless_reset(const ngtcp2_version_cid& vc, std::size_t size, const udp::endpoint& from);
  bool try_stateless_reset_match(const std::uint8_t* data, std::size_t size, const udp::endpoint& from);
  // Sends one datagram; false when the socket's buffer is full (a flush is
  // then scheduled for when it drains).
  bool send(const std::uint8_t* data, std::size_t size, const udp::endpoint& to);
  // Sends `size` bytes of back-to-back packets of `segment` bytes each (the
  // last may be shorter) in one system call where the system allows it (see udp.hpp).
  bool send_segments(const std::uint8_t* data, std::size_t size, std::size_t segment,
                     const udp::endpoint& to);
  void wait_writable();
  void refuse(Attempt& attempt);
  void forget(const Attempt& attempt);
  void add_cid(const std::string& key, const std::shared_ptr<ConnectionState>& conn);
  void remove_connection(ConnectionState* conn);
  void close();
};

// Admits `attempt` and completes its handshake by `deadline`. Strand only.
asio::awaitable<Result<std::shared_ptr<Connection>>> admit(std::shared_ptr<EndpointState> ep,
                                                           std::shared_ptr<Attempt> attempt,
                                                           Deadline deadline);
// Waits for the next connection attempt until the endpoint closes. Strand only.
asio::awaitable<Result<std::unique_ptr<Incoming>>> next_attempt(std::shared_ptr<EndpointState> ep);

}  // namespace corvel::core::transport::detail
