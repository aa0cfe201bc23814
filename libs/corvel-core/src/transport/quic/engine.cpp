// The QUIC engine: UDP I/O, connection ids, the ngtcp2 callbacks, the write
// loop, timers, and closing. Runs on the endpoint's strand.
#include <netinet/in.h>
#include <netinet/udp.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstring>

#include <gnutls/crypto.h>
#include <gnutls/x509.h>
#include <ngtcp2/ngtcp2_crypto_gnutls.h>

#include "corvel/core/crypto.hpp"
#include "corvel/core/hex.hpp"
#include "corvel/core/log.hpp"
#include "transport/quic/state.hpp"

namespace corvel::core::transport {

namespace {

// Turns TransportErrc values into text. A value outside the enumeration matches no case and gets
// the general text after the switch.
class TransportCategory final : public std::error_category {
 public:
  const char* name() const noexcept override { return "transport"; }
  std::string message(int value) const override {
    switch (static_cast<TransportErrc>(value)) {
      case TransportErrc::timed_out: return "timed out";
      case TransportErrc::cancelled: return "operation cancelled";
      case TransportErrc::connection_closed: return "connection closed";
      case TransportErrc::stream_reset: return "stream reset by peer";
      case TransportErrc::stream_stopped: return "stream stopped by peer";
      case TransportErrc::stream_done: return "stream already finished or reset";
      case TransportErrc::refused: return "connection refused by the server";
      case TransportErrc::handshake_failed: return "handshake failed";
      case TransportErrc::fingerprint_mismatch: return "server certificate does not match the pinned fingerprint";
      case TransportErrc::endpoint_closed: return "endpoint closed";
    }
    return "transport error";
  }
};

}  // namespace

// Error categories are compared by address, so the one static object must serve every caller for
// equal codes to compare equal.
const std::error_category& transport_category() noexcept {
  static const TransportCategory category;
  return category;
}

std::error_code make_error_code(TransportErrc e) noexcept { return {static_cast<int>(e), transport_category()}; }

// Builds the text shown for a closed connection. Application codes print in decimal and transport
// codes in hexadecimal: a local transport close with code 376 reads "closed locally with transport
// code 0x178". The reason is added in parentheses when there is one.
std::string CloseInfo::display() const {
  const char* who = by_peer ? "closed by peer" : "closed locally";
  switch (kind) {
    case Kind::application:
      return reason.empty() ? fmt::format("{} with application code {}", who, code)
                            : fmt::format("{} with application code {} ({})", who, code, reason);
    case Kind::transport:
      return reason.empty() ? fmt::format("{} with transport code {:#x}", who, code)
                            : fmt::format("{} with transport code {:#x} ({})", who, code, reason);
    case Kind::idle_timeout: return "idle timeout";
    case Kind::stateless_reset: return "stateless reset by peer";
    case Kind::handshake_timeout: return "handshake timed out";
    case Kind::dropped: return "dropped";
  }
  return "closed";
}

std::string format_address(const asio::ip::udp::endpoint& endpoint) {
  if (endpoint.address().is_v6()) return fmt::format("[{}]:{}", endpoint.address().to_string(), endpoint.port());
  return fmt::format("{}:{}", endpoint.address().to_string(), endpoint.port());
}

TransportConfig transport_config() { return TransportConfig{}; }

namespace detail {

namespace {

// Short-header packets do not carry the length of their connection id, so on_datagram must assume
// one. Every id we issue therefore has to be 16 bytes long, or packets for it would not be routed.
constexpr std::size_t kScidLen = 16;
// Limits attempts waiting to be accepted. Those already handed out but undecided count only
// towards the larger limit on `pending`, four times this value.
constexpr std::size_t kMaxAttempts = 64;
constexpr std::size_t kRxBatch = 64;
// QUIC needs TLS 1.3 and forbids its middlebox compatibility mode, so all other versions are
// removed and that mode is switched off. The ciphers and groups are cleared and then listed one by
// one.
constexpr const char* kPriority =
    "%DISABLE_TLS13_COMPAT_MODE:NORMAL:-VERS-ALL:+VERS-TLS1.3:-CIPHER-ALL:+AES-128-GCM:+AES-256-GCM:"
    "+CHACHA20-POLY1305:+AES-128-CCM:-GROUP-ALL:+GROUP-X25519:+GROUP-SECP256R1:+GROUP-SECP384R1:+GROUP-SECP521R1";

std::shared_ptr<spdlog::logger> logger() {
  static auto l = log::get("transport");
  return l;
}

// ngtcp2 keeps time as nanoseconds since Clock's epoch. to_time_point reverses this, so both must
// use the same clock for expiry times to become correct timer deadlines.
ngtcp2_tstamp now_ts() {
  return static_cast<ngtcp2_tstamp>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count());
}

// Not for UINT64_MAX, ngtcp2's "no expiry", which does not fit the signed count; arm_timer handles
// that value before converting.
Clock::time_point to_time_point(ngtcp2_tstamp ts) {
  return Clock::time_point(std::chrono::duration_cast<Clock::duration>(std::chrono::nanoseconds(ts)));
}

ngtcp2_duration to_duration(std::chrono::nanoseconds d) { return static_cast<ngtcp2_duration>(d.count()); }

Error transport_error(TransportErrc e) { return Error::system(make_error_code(e)); }
Error transport_error(TransportErrc e, std::string text) { return Error(std::move(text), transport_error(e)); }

// Connection ids are raw bytes that may contain zeros, so the key is built with an explicit
// length. The same bytes always give the same key, whichever struct they came from.
std::string cid_key(const std::uint8_t* data, std::size_t len) {
  return std::string(reinterpret_cast<const char*>(data), len);
}
std::string cid_key(const ngtcp2_cid& cid) { return cid_key(cid.data, cid.datalen); }

// Falls back to the other generator if GnuTLS reports an error, so the callers need no failure
// path.
void random_fill(std::uint8_t* out, std::size_t len) {
  if (gnutls_rnd(GNUTLS_RND_RANDOM, out, len) != 0) crypto::random_bytes(std::span(out, len));
}

// `len` must not exceed the 20 bytes ngtcp2 reserves in an id.
ngtcp2_cid random_cid(std::size_t len) {
  ngtcp2_cid cid{};
  cid.datalen = len;
  random_fill(cid.data, len);
  return cid;
}

// The result points into `ep`, which must stay alive and unmoved until the ngtcp2 call that
// receives it has returned.
ngtcp2_addr to_addr(const udp::endpoint& ep) {
  // ngtcp2 copies the address; it never writes through the pointer.
  return ngtcp2_addr{const_cast<ngtcp2_sockaddr*>(reinterpret_cast<const ngtcp2_sockaddr*>(ep.data())),
                     static_cast<ngtcp2_socklen>(ep.size())};
}

// Copies the bytes into the endpoint's own storage, then sets the length, which depends on the
// address family. The copy is bounded by the size of the largest socket address.
udp::endpoint from_addr(const ngtcp2_addr& addr) {
  udp::endpoint ep;
  std::memcpy(ep.data(), addr.addr, std::min<std::size_t>(addr.addrlen, sizeof(sockaddr_storage)));
  ep.resize(addr.addrlen);
  return ep;
}

std::string alert_text(std::uint8_t alert) {
  switch (alert) {
    case 40: return "handshake failure (TLS alert 40)";
    case 42: return "bad certificate (TLS alert 42)";
    case 46: return "certificate unknown (TLS alert 46)";
    case 48: return "unknown certificate authority (TLS alert 48)";
    case 51: return "decrypt error (TLS alert 51)";
    case 70: return "protocol version (TLS alert 70)";
    case 80: return "internal error (TLS alert 80)";
    case 109: return "missing extension (TLS alert 109)";
    case 120: return "no application protocol (TLS alert 120)";
    default: return fmt::format("TLS alert {}", alert);
  }
}

// The pointer is the `this` passed when the ngtcp2 connection was created. It stays valid because
// finish() and the destructor delete that connection before the object goes.
ConnectionState* state_of(void* user_data) { return static_cast<ConnectionState*>(user_data); }

// ---- ngtcp2 callbacks: they only record state; I/O happens after read_pkt.

void rand_cb(std::uint8_t* dest, std::size_t len, const ngtcp2_rand_ctx*) { random_fill(dest, len); }

// Gives ngtcp2 a fresh id to announce to the peer and registers it at once, so packets that use it
// find this connection. The token is computed from the reset secret and the id alone, which lets
// send_stateless_reset recreate it later without any connection state.
int get_new_connection_id_cb(ngtcp2_conn*, ngtcp2_cid* cid, std::uint8_t* token, std::size_t cidlen, void* ud) {
  auto* c = state_of(ud);
  *cid = random_cid(cidlen);
  if (ngtcp2_crypto_generate_stateless_reset_token(token, c->ep->reset_secret.data(), c->ep->reset_secret.size(),
                                                   cid) != 0) {
    return NGTCP2_ERR_CALLBACK_FAILURE;
  }
  auto key = cid_key(*cid);
  c->cid_keys.push_back(key);
  c->ep->add_cid(key, c->shared_from_this());
  return 0;
}

// Stops routing an id the peer has retired. The entry is erased only if it still belongs to this
// connection, and the key also leaves `cid_keys`, the list finish() uses to clean up.
int remove_connection_id_cb(ngtcp2_conn*, const ngtcp2_cid* cid, void* ud) {
  auto* c = state_of(ud);
  auto key = cid_key(*cid);
  auto it = c->ep->cids.find(key);
  if (it != c->ep->cids.end() && it->second.get() == c) c->ep->cids.erase(it);
  std::erase(c->cid_keys, key);
  return 0;
}

// Moves the connection to `open` and wakes await_handshake. A client first checks the selected
// protocol, and whatever list it offered it accepts kAlpn alone; the server made the same check in
// alpn_hook.
int handshake_completed_cb(ngtcp2_conn* conn, void* ud) {
  auto* c = state_of(ud);
  if (!c->server) {
    gnutls_datum_t proto{};
    if (gnutls_alpn_get_selected_protocol(c->tls, &proto) != 0 || proto.size != kAlpn.size() ||
        std::memcmp(proto.data, kAlpn.data(), kAlpn.size()) != 0) {
      // Remembered so that handle_read_error can send the "no application protocol" alert, since
      // the callback's return value says only that something failed.
      c->alpn_rejected = true;
      return NGTCP2_ERR_CALLBACK_FAILURE;
    }
  }
  (void)conn;
  c->phase = ConnectionState::Phase::open;
  c->changed.notify();
  return 0;
}

// ngtcp2 delivers stream bytes in order, so appending is enough. Buffered bytes keep their
// flow-control credit until read_impl consumes them, which holds back a peer that sends faster
// than the application reads. Bytes nobody will read are credited immediately.
int recv_stream_data_cb(ngtcp2_conn*, std::uint32_t flags, std::int64_t id, std::uint64_t, const std::uint8_t* data,
                        std::size_t len, void* ud, void*) {
  auto* c = state_of(ud);
  auto it = c->streams.find(id);
  if (it == c->streams.end()) {
    // A stream we stopped reading and forgot: hand the credit straight back.
    c->give_credit(len, id);
    return 0;
  }
  auto& s = *it->second;
  if (s.read_done || s.reader_released) {
    c->give_credit(len, id);
  } else if (len > 0) {
    s.rbuf.insert(s.rbuf.end(), data, data + len);
  }
  // Recorded even when the data was discarded, so release_reader does not ask the peer to stop a
  // stream that has already ended.
  if ((flags & NGTCP2_STREAM_DATA_FLAG_FIN) != 0) s.fin_received = true;
  s.readable.notify();
  return 0;
}

// Files the peer's new stream both in `streams`, for later callbacks, and in the map that
// accept_impl takes from, then wakes anyone waiting to accept.
int stream_open_cb(ngtcp2_conn*, std::int64_t id, void* ud) {
  auto* c = state_of(ud);
  auto s = c->add_stream(id, false);
  (s->bidi ? c->incoming_bidi : c->incoming_uni).emplace(id, s);
  c->changed.notify();
  return 0;
}

// Runs when ngtcp2 is done with both directions. It decides what the close meant for each half,
// wakes reader and writer so they see the outcome, and lets maybe_retire drop the stream. The
// local shared pointer keeps the stream alive through that erase.
int stream_close_cb(ngtcp2_conn*, std::uint32_t flags, std::int64_t id, std::uint64_t code, void* ud, void*) {
  auto* c = state_of(ud);
  auto it = c->streams.find(id);
  if (it == c->streams.end()) return 0;
  auto s = it->second;
  s->transport_closed = true;
  const bool coded = (flags & NGTCP2_STREAM_CLOSE_FLAG_APP_ERROR_CODE_SET) != 0;
  if (s->local || s->bidi) {
    // A stream whose sending half we neither reset nor saw acknowledged in
    // full, closed with an application code: the peer sent STOP_SENDING.
    const bool delivered = s->fin_sent && s->acked >= s->end;
    // A bidirectional stream that already has a reset code closed because of the peer's reset, so
    // the code is not taken as a stop. A one-way stream of ours closed with code 7 before full
    // acknowledgement gets stop_code 7, and writers report "stopped with code 7".
    if (coded && !s->reset_local && !delivered && (s->local && !s->bidi ? true : s->reset_code.load() < 0)) {
      s->stopped = true;
      s->stop_code.store(static_cast<std::int64_t>(code));
    }
    s->send_closed = true;
    // ngtcp2 points into these buffers for retransmission until the stream closes, so they can be
    // released now.
    s->chunks.clear();
  }
  // The receiving half ended with a code but without FIN or a recorded reset. Storing the code
  // lets a waiting read fail instead of waiting for data; our own one-way streams have no
  // receiving half and are left out.
  if (!s->read_done && !s->fin_received && coded && s->reset_code.load() < 0 && !(s->local && !s->bidi)) {
    s->reset_code.store(static_cast<std::int64_t>(code));
  }
  s->readable.notify();
  s->writable.notify();
  c->maybe_retire(*s);
  return 0;
}

// Handles the peer abandoning its sending half. Unread bytes are discarded, so the next read
// reports the reset even if data had arrived before it.
int stream_reset_cb(ngtcp2_conn*, std::int64_t id, std::uint64_t, std::uint64_t code, void* ud, void*) {
  auto* c = state_of(ud);
  auto it = c->streams.find(id);
  if (it == c->streams.end()) return 0;
  auto s = it->second;
  s->reset_code.store(static_cast<std::int64_t>(code));
  // Bytes received but never read still hold connection credit.
  const std::size_t unread = s->rbuf.size() - s->rpos;
  // Stream -1 returns connection credit only: the stream takes no more data, so widening its own
  // window would serve nothing.
  if (unread > 0) c->give_credit(unread, -1);
  s->rbuf.clear();
  s->rpos = 0;
  // ngtcp2 1.11 never closes a peer's unidirectional stream whose first
  // frame was RESET_STREAM; treat the reset as the end of such a stream.
  if (!s->local && !s->bidi) s->transport_closed = true;
  s->readable.notify();
  c->maybe_retire(*s);
  return 0;
}

// Releases sent data once it is acknowledged, chunk by chunk. With chunks of 1000 and 500 bytes
// from offset 0 and 1200 bytes acknowledged, the first is freed and `chunks_base` becomes 1000,
// while the second ends at 1500 and stays whole.
int acked_stream_data_offset_cb(ngtcp2_conn*, std::int64_t id, std::uint64_t offset, std::uint64_t len, void* ud,
                                void*) {
  auto* c = state_of(ud);
  auto it = c->streams.find(id);
  if (it == c->streams.end()) return 0;
  auto& s = *it->second;
  s.acked = std::max(s.acked, offset + len);
  while (!s.chunks.empty() && s.chunks_base + s.chunks.front().size() <= s.acked) {
    s.chunks_base += s.chunks.front().size();
    s.chunks.pop_front();
  }
  return 0;
}

// The peer allows more streams; open_impl waits on the same notifier and tries again.
int extend_max_local_streams_cb(ngtcp2_conn*, std::uint64_t, void* ud) {
  state_of(ud)->changed.notify();
  return 0;
}

// Nothing to do: flush puts blocked streams back in the send queue, and the flush after the
// received batch tries them again.
int extend_max_stream_data_cb(ngtcp2_conn*, std::int64_t, std::uint64_t, void*, void*) { return 0; }

// ngtcp2 reports a reset and a normal close by the peer with the same draining result; this flag
// tells handle_read_error which one it was.
int recv_stateless_reset_cb(ngtcp2_conn*, const ngtcp2_pkt_stateless_reset*, void* ud) {
  state_of(ud)->stateless_reset = true;
  return 0;
}

// Fills the table ngtcp2 calls into. Packet protection and TLS messages go to the library's GnuTLS
// helpers, the rest to the functions above. The first branch holds what differs by role: a server
// handles the first Initial, while a client starts the handshake and may receive a Retry.
ngtcp2_callbacks make_callbacks(bool server) {
  ngtcp2_callbacks cb{};
  if (server) {
    cb.recv_client_initial = ngtcp2_crypto_recv_client_initial_cb;
  } else {
    cb.client_initial = ngtcp2_crypto_client_initial_cb;
    cb.recv_retry = ngtcp2_crypto_recv_retry_cb;
  }
  cb.recv_crypto_data = ngtcp2_crypto_recv_crypto_data_cb;
  cb.encrypt = ngtcp2_crypto_encrypt_cb;
  cb.decrypt = ngtcp2_crypto_decrypt_cb;
  cb.hp_mask = ngtcp2_crypto_hp_mask_cb;
  cb.update_key = ngtcp2_crypto_update_key_cb;
  cb.delete_crypto_aead_ctx = ngtcp2_crypto_delete_crypto_aead_ctx_cb;
  cb.delete_crypto_cipher_ctx = ngtcp2_crypto_delete_crypto_cipher_ctx_cb;
  cb.get_path_challenge_data = ngtcp2_crypto_get_path_challenge_data_cb;
  cb.version_negotiation = ngtcp2_crypto_version_negotiation_cb;
  cb.rand = rand_cb;
  cb.get_new_connection_id = get_new_connection_id_cb;
  cb.remove_connection_id = remove_connection_id_cb;
  cb.handshake_completed = handshake_completed_cb;
  cb.recv_stream_data = recv_stream_data_cb;
  cb.stream_open = stream_open_cb;
  cb.stream_close = stream_close_cb;
  cb.stream_reset = stream_reset_cb;
  cb.acked_stream_data_offset = acked_stream_data_offset_cb;
  cb.extend_max_local_streams_bidi = extend_max_local_streams_cb;
  cb.extend_max_local_streams_uni = extend_max_local_streams_cb;
  cb.extend_max_stream_data = extend_max_stream_data_cb;
  cb.recv_stateless_reset = recv_stateless_reset_cb;
  return cb;
}

// Each table is built once and lives until the program ends, so the pointer stays valid for any
// connection.
const ngtcp2_callbacks* callbacks(bool server) {
  static const ngtcp2_callbacks server_callbacks = make_callbacks(true);
  static const ngtcp2_callbacks client_callbacks = make_callbacks(false);
  return server ? &server_callbacks : &client_callbacks;
}

// The TLS helpers reach the connection through this lookup. It is needed because `conn_ref` is set
// up in the constructor, before `conn` exists.
ngtcp2_conn* get_conn_cb(ngtcp2_crypto_conn_ref* ref) { return state_of(ref->user_data)->conn; }

// Refuses, at the end of the ClientHello, any client that did not select
// "corvel/1": GnuTLS alone lets a ClientHello without ALPN through.
int alpn_hook(gnutls_session_t session, unsigned, unsigned, unsigned, const gnutls_datum_t*) {
  gnutls_datum_t proto{};
  if (gnutls_alpn_get_selected_protocol(session, &proto) != 0 || proto.size != kAlpn.size() ||
      std::memcmp(proto.data, kAlpn.data(), kAlpn.size()) != 0) {
    return GNUTLS_E_NO_APPLICATION_PROTOCOL;
  }
  return 0;
}

// Accepts the server's certificate when its SHA-256 equals the pin; no chain
// or name check (GnuTLS still verifies the handshake signature with its key).
int verify_pin(gnutls_session_t session) {
  auto* ref = static_cast<ngtcp2_crypto_conn_ref*>(gnutls_session_get_ptr(session));
  auto* c = state_of(ref->user_data);
  unsigned count = 0;
  const gnutls_datum_t* certs = gnutls_certificate_get_peers(session, &count);
  if (certs == nullptr || count == 0) {
    c->pin_mismatch = true;
    return GNUTLS_E_CERTIFICATE_ERROR;
  }
  auto digest = crypto::sha256(std::span<const std::uint8_t>(certs[0].data, certs[0].size));
  if (hex::encode(digest) != c->pin) {
    c->pin_mismatch = true;
    return GNUTLS_E_CERTIFICATE_ERROR;
  }
  return 0;
}

Error tls_error(const char* step, int rv) { return Error(fmt::format("{}: {}", step, gnutls_strerror(rv))); }

}  // namespace

Error tls_error_public(const char* step, int rv) { return tls_error(step, rv); }
void random_fill_public(std::uint8_t* out, std::size_t len) { random_fill(out, len); }

// ---- Notifier

asio::awaitable<Woken> Notifier::wait(Deadline deadline) {
  auto executor = co_await asio::this_coro::executor;
  asio::steady_timer timer(executor, deadline);
  waiters_.push_back(&timer);
  // The tuple form returns a cancelled timer's error as a value; otherwise being woken early would
  // throw.
  co_await timer.async_wait(asio::experimental::as_tuple(asio::use_awaitable));
  // The list holds a pointer to a timer in this coroutine's frame, so it must go before the frame
  // does.
  std::erase(waiters_, &timer);
  auto cs = co_await asio::this_coro::cancellation_state;
  if (cs.cancelled() != asio::cancellation_type::none) co_return Woken::cancelled;
  co_return Clock::now() >= deadline ? Woken::timed_out : Woken::notified;
}

// ---- ConnectionState

namespace {
// Counts ConnectionState objects, not open connections: one that has closed still counts while a
// stream or connection handle keeps it alive.
std::atomic<std::size_t> live_connections{0};
}  // namespace

ConnectionState::ConnectionState(std::shared_ptr<EndpointState> endpoint, bool is_server, udp::endpoint local_ep,
                                 udp::endpoint remote_ep)
    : ep(std::move(endpoint)), server(is_server), local(local_ep), remote(remote_ep), timer(ep->strand) {
  // These raw pointers refer to this object, so it has to stay at one address; it is created
  // through make_shared and not moved.
  conn_ref.get_conn = get_conn_cb;
  conn_ref.user_data = this;
  live_connections.fetch_add(1);
}

// The pointers are null if finish() has run; otherwise this frees what it would have freed.
ConnectionState::~ConnectionState() {
  live_connections.fetch_sub(1);
  if (conn != nullptr) ngtcp2_conn_del(conn);
  if (tls != nullptr) gnutls_deinit(tls);
}

namespace {

// The initial timestamp must come from now_ts, the clock used in every later ngtcp2 call. The two
// maximum windows bound how far ngtcp2 may grow the receive windows on its own.
void fill_settings(ngtcp2_settings& st, const TransportConfig& cfg) {
  ngtcp2_settings_default(&st);
  st.initial_ts = now_ts();
  st.initial_rtt = to_duration(cfg.initial_rtt);
  st.handshake_timeout = to_duration(cfg.handshake_timeout);
  st.max_window = cfg.max_connection_window;
  st.max_stream_window = cfg.max_stream_window;
}

// Sets the limits announced to the peer. One stream window applies to all three kinds of stream,
// and the connection window bounds their unread data together.
void fill_params(ngtcp2_transport_params& tp, const TransportConfig& cfg) {
  ngtcp2_transport_params_default(&tp);
  tp.initial_max_stream_data_bidi_local = cfg.stream_window;
  tp.initial_max_stream_data_bidi_remote = cfg.stream_window;
  tp.initial_max_stream_data_uni = cfg.stream_window;
  tp.initial_max_data = cfg.connection_window;
  tp.initial_max_streams_bidi = cfg.max_streams_bidi;
  tp.initial_max_streams_uni = cfg.max_streams_uni;
  tp.max_idle_timeout = to_duration(cfg.idle_timeout);
  tp.active_connection_id_limit = 4;
}

}  // namespace

// Builds the ngtcp2 connection first, then the TLS session, ties them together, and registers the
// ids last. On an error return the caller must call finish(), which frees the parts already made.
Result<void> ConnectionState::init_server(const Attempt& attempt) {
  const auto& cfg = ep->config;
  ngtcp2_settings st;
  fill_settings(st, cfg);
  ngtcp2_transport_params tp;
  fill_params(tp, cfg);
  // The client checks that the server repeats the destination id of its first Initial, so this
  // must be the id from the attempt and not our new one.
  tp.original_dcid = attempt.dcid;
  tp.original_dcid_present = 1;
  ngtcp2_cid scid = random_cid(kScidLen);
  // The first id does not pass through get_new_connection_id_cb, so its reset token is made here
  // and sent in the transport parameters.
  if (ngtcp2_crypto_generate_stateless_reset_token(tp.stateless_reset_token, ep->reset_secret.data(),
                                                   ep->reset_secret.size(), &scid) != 0) {
    return fail(Error("making a stateless reset token"));
  }
  tp.stateless_reset_token_present = 1;
  ngtcp2_path path{to_addr(local), to_addr(remote), nullptr};
  int rv = ngtcp2_conn_server_new(&conn, &attempt.scid, &scid, &path, attempt.version, callbacks(true), &st, &tp,
                                  nullptr, this);
  if (rv != 0) return fail(Error(fmt::format("creating the connection: {}", ngtcp2_strerror(rv))));
  ngtcp2_conn_set_keep_alive_timeout(conn, to_duration(cfg.keep_alive));

  if ((rv = gnutls_init(&tls, GNUTLS_SERVER | GNUTLS_NO_AUTO_SEND_TICKET | GNUTLS_NO_END_OF_EARLY_DATA)) != 0) {
    return fail(tls_error("creating the TLS session", rv));
  }
  if ((rv = gnutls_priority_set(tls, ep->priority)) != 0) return fail(tls_error("setting TLS priorities", rv));
  if ((rv = gnutls_credentials_set(tls, GNUTLS_CRD_CERTIFICATE, ep->credentials)) != 0) {
    return fail(tls_error("setting TLS credentials", rv));
  }
  gnutls_datum_t proto{reinterpret_cast<unsigned char*>(const_cast<char*>(kAlpn.data())),
                       static_cast<unsigned>(kAlpn.size())};
  if ((rv = gnutls_alpn_set_protocols(tls, &proto, 1, GNUTLS_ALPN_MANDATORY)) != 0) {
    return fail(tls_error("setting ALPN", rv));
  }
  gnutls_handshake_set_hook_function(tls, GNUTLS_HANDSHAKE_CLIENT_HELLO, GNUTLS_HOOK_POST, alpn_hook);
  if (ngtcp2_crypto_gnutls_configure_server_session(tls) != 0) return fail(Error("configuring the TLS session"));
  // alpn_hook and the TLS helpers run during the handshake, and the helpers find this connection
  // through the session pointer. The native handle on the next line is the link in the other
  // direction.
  gnutls_session_set_ptr(tls, &conn_ref);
  ngtcp2_conn_set_tls_native_handle(conn, tls);

  auto self = shared_from_this();
  // The client goes on using the destination id it invented until it learns ours, so both must
  // lead here.
  for (const auto& key : {attempt.key, cid_key(scid)}) {
    cid_keys.push_back(key);
    ep->add_cid(key, self);
  }
  return {};
}

// Follows the order of init_server and has the same rule on failure. The ids are random: the
// destination id stands in until the server names its own, and the source id is the one
// on_datagram looks up when the reply arrives.
Result<void> ConnectionState::init_client() {
  const auto& cfg = ep->config;
  ngtcp2_settings st;
  fill_settings(st, cfg);
  ngtcp2_transport_params tp;
  fill_params(tp, cfg);
  ngtcp2_cid dcid = random_cid(18);
  ngtcp2_cid scid = random_cid(kScidLen);
  ngtcp2_path path{to_addr(local), to_addr(remote), nullptr};
  int rv = ngtcp2_conn_client_new(&conn, &dcid, &scid, &path, NGTCP2_PROTO_VER_V1, callbacks(false), &st, &tp,
                                  nullptr, this);
  if (rv != 0) return fail(Error(fmt::format("creating the connection: {}", ngtcp2_strerror(rv))));
  ngtcp2_conn_set_keep_alive_timeout(conn, to_duration(cfg.keep_alive));

  if ((rv = gnutls_init(&tls, GNUTLS_CLIENT | GNUTLS_NO_END_OF_EARLY_DATA)) != 0) {
    return fail(tls_error("creating the TLS session", rv));
  }
  if ((rv = gnutls_priority_set(tls, ep->priority)) != 0) return fail(tls_error("setting TLS priorities", rv));
  if ((rv = gnutls_credentials_set(tls, GNUTLS_CRD_CERTIFICATE, ep->credentials)) != 0) {
    return fail(tls_error("setting TLS credentials", rv));
  }
  // The entries point at the strings in `alpn`. With an empty list no protocol is offered, and the
  // handshake cannot succeed because handshake_completed_cb requires one.
  std::vector<gnutls_datum_t> protos;
  for (auto& a : alpn) {
    protos.push_back({reinterpret_cast<unsigned char*>(a.data()), static_cast<unsigned>(a.size())});
  }
  if (!protos.empty() &&
      (rv = gnutls_alpn_set_protocols(tls, protos.data(), static_cast<unsigned>(protos.size()), 0)) != 0) {
    return fail(tls_error("setting ALPN", rv));
  }
  // The server has no such step, so clients are not asked for a certificate to compare.
  gnutls_session_set_verify_function(tls, verify_pin);
  if (ngtcp2_crypto_gnutls_configure_client_session(tls) != 0) return fail(Error("configuring the TLS session"));
  gnutls_session_set_ptr(tls, &conn_ref);
  ngtcp2_conn_set_tls_native_handle(conn, tls);

  auto key = cid_key(scid);
  cid_keys.push_back(key);
  ep->add_cid(key, shared_from_this());
  return {};
}

// Feeds one datagram to ngtcp2, whose callbacks update streams and ids. Replies are left to a
// later flush. Errors are handled after the read returns, because the handler may delete `conn`,
// which must not happen inside a callback.
void ConnectionState::on_packet(const std::uint8_t* data, std::size_t size, const udp::endpoint& from) {
  if (phase == Phase::closing) {
    // Answer with the close again, less and less often.
    ++packets_while_closing;
    // True for the counts 1, 2, 4, 8 and so on, so ten late packets bring four repeats of the
    // close. This keeps two closing sides from answering each other without end.
    if (!close_packet.empty() && (packets_while_closing & (packets_while_closing - 1)) == 0) {
      ep->send(close_packet.data(), close_packet.size(), remote);
    }
    return;
  }
  // A draining connection must stay silent, and one that is gone has nothing left to process the
  // packet.
  if (phase == Phase::draining || phase == Phase::gone || conn == nullptr) return;
  ngtcp2_path path{to_addr(local), to_addr(from), nullptr};
  ngtcp2_pkt_info pi{};
  int rv = ngtcp2_conn_read_pkt(conn, &path, &pi, data, size, now_ts());
  if (rv != 0) handle_read_error(rv);
}

// Maps a failed read to one of three endings: the peer closed and we drain, the connection is
// dropped without a packet, or we send a close of our own. Cases that break out of the switch have
// filled `ccerr` for the last.
void ConnectionState::handle_read_error(int rv) {
  ngtcp2_ccerr ccerr;
  ngtcp2_ccerr_default(&ccerr);
  switch (rv) {
    case NGTCP2_ERR_DRAINING: {
      CloseInfo info;
      info.by_peer = true;
      if (stateless_reset) {
        info.kind = CloseInfo::Kind::stateless_reset;
      } else {
        const ngtcp2_ccerr* e = ngtcp2_conn_get_ccerr(conn);
        info.kind = e->type == NGTCP2_CCERR_TYPE_APPLICATION ? CloseInfo::Kind::application
                                                              : CloseInfo::Kind::transport;
        info.code = e->error_code;
        // Copied, because the reason belongs to `conn`, which finish() deletes.
        if (e->reason != nullptr) info.reason.assign(reinterpret_cast<const char*>(e->reason), e->reasonlen);
      }
      enter_draining(std::move(info));
      return;
    }
    case NGTCP2_ERR_CLOSING:
      // Our own close is already under way, so its state and timer are left alone.
      return;
    case NGTCP2_ERR_DROP_CONN:
    case NGTCP2_ERR_RETRY:
      drop(CloseInfo{});
      return;
    case NGTCP2_ERR_CRYPTO: {
      const std::uint8_t alert = ngtcp2_conn_get_tls_alert(conn);
      ngtcp2_ccerr_set_tls_alert(&ccerr, alert, nullptr, 0);
      break;
    }
    case NGTCP2_ERR_CALLBACK_FAILURE:
      if (alpn_rejected) {
        // Alert 120 becomes transport code 0x100 + 120 = 0x178, from which the peer can tell that
        // the protocols did not match.
        ngtcp2_ccerr_set_tls_alert(&ccerr, 120, nullptr, 0);
        break;
      }
      [[fallthrough]];
    default:
      ngtcp2_ccerr_set_liberr(&ccerr, rv, nullptr, 0);
      break;
  }
  CloseInfo info;
  info.kind = ccerr.type == NGTCP2_CCERR_TYPE_APPLICATION ? CloseInfo::Kind::application : CloseInfo::Kind::transport;
  info.code = ccerr.error_code;
  logger()->debug("connection with {} failed: {}", format_address(remote), ngtcp2_strerror(rv));
  close_with(ccerr, std::move(info));
}

// The stream's direction comes from its id, where QUIC encodes it. Handles share ownership with
// the map, so a stream may outlive its entry there.
std::shared_ptr<StreamState> ConnectionState::add_stream(std::int64_t id, bool is_local) {
  auto s = std::make_shared<StreamState>();
  s->id = id;
  s->local = is_local;
  s->bidi = ngtcp2_is_bidi_stream(id) != 0;
  streams.emplace(id, s);
  return s;
}

// Tells ngtcp2 that `bytes` were consumed, so the peer may send as many more. The connection limit
// is always raised, the stream limit only for an id of 0 or more. The new limits go out with the
// next flush.
void ConnectionState::give_credit(std::size_t bytes, std::int64_t stream_id) {
  if (conn == nullptr || !is_open_for_io() || bytes == 0) return;
  if (stream_id >= 0) ngtcp2_conn_extend_max_stream_offset(conn, stream_id, bytes);
  ngtcp2_conn_extend_max_offset(conn, bytes);
}

// A peer's stream is credited back (MAX_STREAMS) once ngtcp2 is done with it
// and our reader is done with it too, so the peer never has more than its
// limit of streams that we still hold. Our own streams just leave the map.
void ConnectionState::maybe_retire(StreamState& s) {
  if (!s.transport_closed) return;
  if (!s.local) {
    if (!(s.read_done || s.reader_released)) return;
    // `credited` makes sure a stream is given back once, or the peer's limit would grow with every
    // repeated call.
    if (!s.credited && conn != nullptr && is_open_for_io()) {
      s.credited = true;
      if (s.bidi) {
        ngtcp2_conn_extend_max_streams_bidi(conn, 1);
      } else {
        ngtcp2_conn_extend_max_streams_uni(conn, 1);
      }
      schedule_flush();
    }
  }
  streams.erase(s.id);
}

// Ends reading, either by request (`stop`, after which reads fail with stream_done) or because the
// handle went away. The flag is set first, so that recv_stream_data_cb credits data arriving later
// instead of storing it.
void ConnectionState::release_reader(StreamState& s, std::uint64_t code, bool stop) {
  if (stop) s.read_done = true; else s.reader_released = true;
  // Taken before anything changes: the peer needs STOP_SENDING only if it could still send, that
  // is with no FIN, no reset and no close so far.
  const bool receiving = !s.fin_received && s.reset_code.load() < 0 && !s.transport_closed;
  const std::size_t unread = s.rbuf.size() - s.rpos;
  s.rbuf.clear();
  s.rbuf.shrink_to_fit();
  s.rpos = 0;
  if (conn != nullptr && is_open_for_io()) {
    // The discarded bytes were charged to the connection. Without this, every abandoned stream
    // would shrink the window shared by the others.
    if (unread > 0) give_credit(unread, -1);
    if (receiving && (s.bidi || !s.local)) {
      ngtcp2_conn_shutdown_stream_read(conn, 0, s.id, code);
      schedule_flush();
    }
  }
  s.readable.notify();
  // The sending half of our own bidi stream keeps it in the map until closed.
  maybe_retire(s);
}

// Called when the sending handle is dropped. A stream that was neither finished nor reset is reset
// with code 0, so the peer learns that no more data will come; after finish() the queued data is
// still sent.
void ConnectionState::release_writer(StreamState& s) {
  if (!s.fin_requested && !s.reset_local && !s.send_closed && (s.local || s.bidi)) reset_stream(s, 0);
}

// Does nothing if sending has ended or everything, FIN included, was acknowledged. Pulling `end`
// back to `sent` abandons the unsent bytes, and the wake-up lets a waiting write_impl see
// `send_closed` and fail.
void ConnectionState::reset_stream(StreamState& s, std::uint64_t code) {
  if (s.reset_local || s.send_closed || (s.fin_sent && s.acked >= s.end)) return;
  s.reset_local = true;
  s.send_closed = true;
  s.end = s.sent;
  if (conn != nullptr && is_open_for_io()) {
    ngtcp2_conn_shutdown_stream_write(conn, 0, s.id, code);
    schedule_flush();
  }
  s.writable.notify();
}

// Records what ngtcp2 put into a packet. A negative `datalen` means no stream frame was written,
// while 0 may be a frame with FIN alone. FIN counts as sent only when all bytes up to `end` went
// too, since a packet may take just part of the data.
void ConnectionState::account_sent(StreamState& s, ngtcp2_ssize datalen, bool fin) {
  if (datalen < 0) return;
  s.sent += static_cast<std::uint64_t>(datalen);
  if (fin && s.sent == s.end) s.fin_sent = true;
  // write_impl stores the offset it waits for here, and UINT64_MAX means nobody waits. A writer
  // waiting for offset 5000 is thus not woken by each packet on the way there.
  if (s.sent >= s.wake_writer_at) {
    s.wake_writer_at = UINT64_MAX;
    s.writable.notify();
  }
}

// Puts the flush in a task of its own. It can therefore be requested while ngtcp2 is inside a
// callback, and several requests made before it runs share one flush.
void ConnectionState::schedule_flush() {
  if (flush_posted || phase == Phase::gone) return;
  flush_posted = true;
  asio::post(ep->strand, [self = shared_from_this()] {
    self->flush_posted = false;
    self->flush();
  });
}

// Writes packets until ngtcp2 has nothing to send, the pass reaches its limit or the socket is
// full. Streams give data in queue order, and packets without stream data, such as
// acknowledgements, come from the same loop. It may close the connection, so callers that continue
// must check the phase again.
void ConnectionState::flush() {
  if (conn == nullptr || !is_open_for_io()) return;
  const ngtcp2_tstamp ts = now_ts();
  const std::size_t max_udp = ngtcp2_conn_get_max_tx_udp_payload_size(conn);
  // A send quantum of 12000 bytes with 1200-byte packets allows 10 packets; a quantum below one
  // packet gives 0, which is raised to 1 so that the pass makes progress.
  const std::size_t max_packets = std::max<std::size_t>(1, ngtcp2_conn_get_send_quantum(conn) / max_udp);
  ngtcp2_path_storage ps;
  ngtcp2_path_storage_zero(&ps);
  ngtcp2_pkt_info pi{};
  std::vector<std::shared_ptr<StreamState>> skipped;
  std::size_t packets = 0;
  bool socket_full = false;
  // Packets of the pass gather in `ep->batch` and leave in as few system
  // calls as generic segmentation offload allows: equal sizes, one peer.
  std::size_t batched = 0;
  std::size_t segment = 0;
  udp::endpoint batch_to;
  // Empties the batch whether or not the send succeeded: packets refused by the socket count as
  // lost, and ngtcp2 retransmits their contents.
  auto send_batch = [&]() {
    if (batched > 0 && !ep->send_segments(ep->batch.data(), batched, segment, batch_to)) socket_full = true;
    batched = 0;
    segment = 0;
  };
  while (packets < max_packets && !socket_full) {
    // ngtcp2 writes straight into the batch, so there must be room for a full packet before the
    // call.
    if (batched + max_udp > ep->batch.size()) send_batch();
    if (socket_full) break;
    std::shared_ptr<StreamState> s;
    while (!send_queue.empty()) {
      // Queued streams may have lost their work since, for example through a reset. They are
      // removed here and join again with their next write.
      if (send_queue.front()->has_pending_send()) {
        s = send_queue.front();
        break;
      }
      send_queue.front()->in_send_queue = false;
      send_queue.pop_front();
    }
    std::array<ngtcp2_vec, 16> vec{};
    std::size_t nvec = 0;
    std::uint32_t flags = NGTCP2_WRITE_STREAM_FLAG_NONE;
    std::int64_t sid = -1;
    bool fin = false;
    if (s) {
      sid = s->id;
      // Asks ngtcp2 to keep the packet open if space remains, so that data of several streams can
      // share it.
      flags = NGTCP2_WRITE_STREAM_FLAG_MORE;
      std::uint64_t off = s->chunks_base;
      std::uint64_t covered = s->sent;
      for (auto& chunk : s->chunks) {
        const std::uint64_t chunk_end = off + chunk.size();
        // Selects the unsent parts. With `chunks_base` 1000, chunks of 500 and 800 and `sent`
        // 1200, the first gives its last 300 bytes, the second all 800, and `covered` ends at
        // 2300. Sent chunks stay in the list for retransmission, and at most 16 pieces go into one
        // call.
        if (chunk_end > s->sent && nvec < vec.size()) {
          const std::uint64_t skip = s->sent > off ? s->sent - off : 0;
          vec[nvec].base = chunk.data() + skip;
          vec[nvec].len = static_cast<std::size_t>(chunk.size() - skip);
          ++nvec;
          covered = chunk_end;
        }
        off = chunk_end;
      }
      // FIN may go along only if the pieces reach the end of the stream. When more than 16 chunks
      // are unsent, `covered` falls short and FIN waits for a later call.
      if (s->fin_requested && covered == s->end) {
        flags |= NGTCP2_WRITE_STREAM_FLAG_FIN;
        fin = true;
      }
    }
    ngtcp2_ssize datalen = -1;
    // With stream -1 this writes whatever else is due and completes a packet left open by an
    // earlier call.
    const ngtcp2_ssize n = ngtcp2_conn_writev_stream(conn, &ps.path, &pi, ep->batch.data() + batched, max_udp,
                                                     &datalen, flags,
                                                     sid, nvec > 0 ? vec.data() : nullptr, nvec, ts);
    if (n < 0) {
      // The data was taken but the packet is not complete. The loop must call again, with the next
      // stream or with -1, before anything else is done with the connection.
      if (n == NGTCP2_ERR_WRITE_MORE) {
        account_sent(*s, datalen, fin);
        if (!s->has_pending_send()) {
          s->in_send_queue = false;
          send_queue.pop_front();
        }
        continue;
      }
      // Flow control holds this stream back. It is set aside so that others can send, and keeps
      // `in_send_queue` because it returns to the queue below.
      if (n == NGTCP2_ERR_STREAM_DATA_BLOCKED && s) {
        skipped.push_back(s);
        send_queue.pop_front();
        continue;
      }
      // The sending half is gone in ngtcp2. Unless we reset it ourselves the peer stopped it; the
      // code may not be known, and send_closed_error allows for that.
      if ((n == NGTCP2_ERR_STREAM_SHUT_WR || n == NGTCP2_ERR_STREAM_NOT_FOUND) && s) {
        if (!s->reset_local) s->stopped = true;
        s->send_closed = true;
        s->in_send_queue = false;
        send_queue.pop_front();
        s->writable.notify();
        continue;
      }
      ngtcp2_ccerr ccerr;
      ngtcp2_ccerr_default(&ccerr);
      ngtcp2_ccerr_set_liberr(&ccerr, static_cast<int>(n), nullptr, 0);
      CloseInfo info;
      info.kind = CloseInfo::Kind::transport;
      info.code = ccerr.error_code;
      // Packets already built must leave before the close, since the peer ignores data once it has
      // seen that.
      send_batch();
      close_with(ccerr, std::move(info));
      return;
    }
    // Nothing is due, or congestion control allows no more now; the timer or a received packet
    // starts the next pass.
    if (n == 0) break;
    if (s) {
      account_sent(*s, datalen, fin);
      if (!s->has_pending_send()) {
        s->in_send_queue = false;
        send_queue.pop_front();
      }
    }
    ++packets;
    const auto size = static_cast<std::size_t>(n);
    const udp::endpoint to = from_addr(ps.path.remote);
    // Offload cuts the buffer at multiples of `segment`, so a packet that is larger or goes to
    // another address would be cut wrongly. A smaller one may join, but only as the last.
    if (batched > 0 && (size > segment || to != batch_to)) {
      // It cannot join the batch: send the batch, then start a new one with it.
      const std::size_t at = batched;
      batched = 0;
      if (!ep->send_segments(ep->batch.data(), at, segment, batch_to)) socket_full = true;
      // The new packet lies behind the batch just sent and is moved to the front of the buffer.
      // The ranges may overlap, hence memmove.
      std::memmove(ep->batch.data(), ep->batch.data() + at, size);
    }
    if (batched == 0) {
      segment = size;
      batch_to = to;
    }
    batched += size;
    if (size < segment) send_batch();  // a short packet ends a batch
  }
  if (!socket_full) send_batch();
  // Walked backwards so that the blocked streams regain their original order at the head of the
  // queue.
  for (auto it = skipped.rbegin(); it != skipped.rend(); ++it) send_queue.push_front(*it);
  // One update per pass, with the timestamp used for all its packets, lets ngtcp2 pace the next
  // burst.
  ngtcp2_conn_update_pkt_tx_time(conn, ts);
  // The pass used up its packet limit, so more may be waiting. Posting the rest gives other work
  // on the strand a turn. With a full socket, wait_writable resumes instead.
  if (packets >= max_packets && !socket_full) schedule_flush();
  arm_timer();
}

// Must follow anything that changes when ngtcp2 wants to be called, which is why flush ends with
// it. While closing or draining, the deadline is `end_at` and ngtcp2 is not asked.
void ConnectionState::arm_timer() {
  if (phase == Phase::gone) return;
  const ngtcp2_tstamp at =
      (phase == Phase::closing || phase == Phase::draining) ? end_at : ngtcp2_conn_get_expiry(conn);
  if (at == timer_at) return;
  timer_at = at;
  // Cancelling a timer does not stop a handler that is already queued with success. The number
  // lets such a handler notice that a newer arming or finish() has replaced it.
  const auto generation = ++timer_generation;
  if (at == UINT64_MAX) {
    timer.cancel();
    return;
  }
  timer.expires_at(to_time_point(at));
  timer.async_wait([self = shared_from_this(), generation](std::error_code ec) {
    if (ec || generation != self->timer_generation) return;
    // Cleared so that arm_timer sets the timer again even if the next expiry is the same moment.
    self->timer_at = UINT64_MAX;
    self->on_timer();
  });
}

// After closing or draining, the wait is over and the connection is released. Otherwise ngtcp2
// handles its expired timers, and the flush sends what that produced, such as probes or late
// acknowledgements. Idle and handshake timeouts end the connection without a packet.
void ConnectionState::on_timer() {
  if (phase == Phase::closing || phase == Phase::draining) {
    finish();
    return;
  }
  if (conn == nullptr || phase == Phase::gone) return;
  const int rv = ngtcp2_conn_handle_expiry(conn, now_ts());
  if (rv == NGTCP2_ERR_IDLE_CLOSE) {
    drop(CloseInfo{CloseInfo::Kind::idle_timeout, false, 0, {}});
    return;
  }
  if (rv == NGTCP2_ERR_HANDSHAKE_TIMEOUT) {
    drop(CloseInfo{CloseInfo::Kind::handshake_timeout, false, 0, {}});
    return;
  }
  if (rv != 0) {
    ngtcp2_ccerr ccerr;
    ngtcp2_ccerr_default(&ccerr);
    ngtcp2_ccerr_set_liberr(&ccerr, rv, nullptr, 0);
    close_with(ccerr, CloseInfo{CloseInfo::Kind::transport, false, ccerr.error_code, {}});
    return;
  }
  flush();
}

// The first reason wins: finish() and drop() may call this again with an empty CloseInfo without
// hiding the real cause. Everything that may be waiting is woken, so pending reads, writes,
// accepts and opens can fail.
void ConnectionState::set_closed(CloseInfo info) {
  {
    std::lock_guard lock(close_mutex);
    if (close_info) return;
    close_info = std::move(info);
  }
  // Set after the info is stored, so whoever sees the flag also finds the reason. The lock is
  // released by then, because it guards `close_info` alone.
  closed_flag.store(true);
  changed.notify();
  for (auto& [id, s] : streams) {
    s->readable.notify();
    s->writable.notify();
  }
  for (auto& [id, s] : incoming_bidi) s->readable.notify();
  for (auto& [id, s] : incoming_uni) s->readable.notify();
}

// Closes with a packet to the peer. The reason is stored first, so waiting calls fail at once and
// do not wait for the closing period. If no packet can be written there is nothing to repeat, and
// the connection finishes immediately.
void ConnectionState::close_with(const ngtcp2_ccerr& ccerr, CloseInfo info) {
  if (!is_open_for_io() || conn == nullptr) return;
  set_closed(std::move(info));
  ngtcp2_path_storage ps;
  ngtcp2_path_storage_zero(&ps);
  ngtcp2_pkt_info pi{};
  const ngtcp2_ssize n = ngtcp2_conn_write_connection_close(conn, &ps.path, &pi, ep->tx.data(), ep->tx.size(),
                                                            &ccerr, now_ts());
  if (n <= 0) {
    finish();
    return;
  }
  // Kept for on_packet to repeat; `tx` is shared by the whole endpoint and soon overwritten.
  close_packet.assign(ep->tx.data(), ep->tx.data() + n);
  ep->send(close_packet.data(), close_packet.size(), remote);
  phase = Phase::closing;
  // QUIC keeps closing state for three probe timeouts, to catch packets still on their way: a
  // timeout of 100 ms gives 300 ms.
  end_at = now_ts() + 3 * ngtcp2_conn_get_pto(conn);
  arm_timer();
}

void ConnectionState::app_close(std::uint64_t code, std::string_view reason) {
  if (!is_open_for_io() || conn == nullptr) return;
  flush();  // what congestion control lets out now still goes before the close
  // The flush may itself have hit an error and closed the connection, in which case that reason
  // stands.
  if (!is_open_for_io()) return;
  ngtcp2_ccerr ccerr;
  ngtcp2_ccerr_default(&ccerr);
  ngtcp2_ccerr_set_application_error(&ccerr, code, reinterpret_cast<const std::uint8_t*>(reason.data()),
                                     reason.size());
  close_with(ccerr, CloseInfo{CloseInfo::Kind::application, false, code, std::string(reason)});
}

// The peer has closed, so nothing more is sent; the state stays for three probe timeouts to absorb
// late packets, then on_timer finishes it.
void ConnectionState::enter_draining(CloseInfo info) {
  set_closed(std::move(info));
  phase = Phase::draining;
  end_at = now_ts() + 3 * ngtcp2_conn_get_pto(conn);
  arm_timer();
}

// Ends the connection without telling the peer, for timeouts and failures where a close packet is
// useless or not allowed.
void ConnectionState::drop(CloseInfo info) {
  set_closed(std::move(info));
  finish();
}

// Releases everything and leaves the endpoint. It can be called from any phase and again later,
// since `gone` returns at once. It must not run inside an ngtcp2 callback, because it deletes
// `conn`.
void ConnectionState::finish() {
  if (phase == Phase::gone) return;
  set_closed(CloseInfo{});
  phase = Phase::gone;
  // Makes a timer handler that is already queued return without acting.
  ++timer_generation;
  timer.cancel();
  auto self = shared_from_this();  // the endpoint's map may hold the last reference
  for (auto& key : cid_keys) {
    auto it = ep->cids.find(key);
    if (it != ep->cids.end() && it->second.get() == this) ep->cids.erase(it);
  }
  cid_keys.clear();
  for (auto& [id, s] : streams) {
    // Handles held by the application may outlive the map entry; the flag makes their next write
    // fail instead of queueing data.
    s->send_closed = true;
    s->chunks.clear();
  }
  streams.clear();
  incoming_bidi.clear();
  incoming_uni.clear();
  send_queue.clear();
  close_packet.clear();
  if (conn != nullptr) {
    ngtcp2_conn_del(conn);
    conn = nullptr;
  }
  if (tls != nullptr) {
    gnutls_deinit(tls);
    tls = nullptr;
  }
  // Last, because it may close a client endpoint, which needs this connection to be fully taken
  // down.
  ep->remove_connection(this);
}

// The description is built under the lock, since `close_info` is shared with threads off the
// strand.
Error ConnectionState::closed_error() const {
  std::lock_guard lock(close_mutex);
  return transport_error(TransportErrc::connection_closed, close_info ? close_info->display() : "closed");
}

// Chooses the most specific error. The pin comes first because the close itself would show only a
// certificate alert. A refusal counts only when it came from the peer, which is what refuse()
// sends.
Error ConnectionState::handshake_error() const {
  if (pin_mismatch) return transport_error(TransportErrc::fingerprint_mismatch);
  std::lock_guard lock(close_mutex);
  if (!close_info) return transport_error(TransportErrc::handshake_failed);
  const auto& info = *close_info;
  if (info.kind == CloseInfo::Kind::transport && info.code == NGTCP2_CONNECTION_REFUSED && info.by_peer) {
    return transport_error(TransportErrc::refused);
  }
  if (info.kind == CloseInfo::Kind::handshake_timeout) return transport_error(TransportErrc::timed_out);
  // TLS alerts occupy the codes 0x100 to 0x1ff. Code 0x178 passes the mask test, and its low byte
  // 0x78 is alert 120, "no application protocol".
  if (info.kind == CloseInfo::Kind::transport && (info.code & ~std::uint64_t{0xff}) == NGTCP2_CRYPTO_ERROR) {
    const auto alert = static_cast<std::uint8_t>(info.code & 0xff);
    return transport_error(TransportErrc::handshake_failed,
                           info.by_peer ? "rejected by peer: " + alert_text(alert) : alert_text(alert));
  }
  return transport_error(TransportErrc::handshake_failed, info.display());
}

// Waits for handshake_completed_cb or a close. The handle is created only on success, so on any
// failure no Connection exists whose destructor would close it.
asio::awaitable<Result<std::shared_ptr<Connection>>> ConnectionState::await_handshake(Deadline deadline) {
  auto self = shared_from_this();
  for (;;) {
    if (closed_flag.load()) co_return fail(handshake_error());
    if (phase == Phase::open) co_return std::make_shared<Connection>(self);
    const Woken w = co_await changed.wait(deadline);
    // If the handshake finished together with the deadline, the loop goes round and returns the
    // result. A cancelled wait always drops the connection, as nobody is left to own it.
    if (w == Woken::cancelled || (w == Woken::timed_out && phase != Phase::open && !closed_flag.load())) {
      drop(CloseInfo{});
      co_return fail(transport_error(w == Woken::cancelled ? TransportErrc::cancelled : TransportErrc::timed_out));
    }
  }
}

// ---- EndpointState

EndpointState::EndpointState(asio::any_io_executor executor, bool is_server, TransportConfig cfg)
    : strand(asio::make_strand(executor)), socket(strand), server(is_server), config(cfg), rx(65536) {}

// Either pointer may be null when setup stopped early: the credentials are allocated before
// open(), and the priorities at its end.
EndpointState::~EndpointState() {
  if (priority != nullptr) gnutls_priority_deinit(priority);
  if (credentials != nullptr) gnutls_certificate_free_credentials(credentials);
}

namespace {

// Asio reports socket errors in its own category; the chain keeps them as
// operating-system codes so that `has_code(std::errc::…)` finds them.
Error socket_error(const std::error_code& ec) {
  if (ec.category() == asio::error::get_system_category()) return Error::system(ec.value());
  return Error::system(ec);
}

}  // namespace

// Besides the socket, this prepares the TLS priorities, so it must succeed before init_server or
// init_client uses them.
Result<void> EndpointState::open(const udp::endpoint& bind) {
  std::error_code ec;
  const auto context = "binding " + format_address(bind);
  socket.open(bind.protocol(), ec);
  if (ec) return fail(socket_error(ec).context(context));
  socket.bind(bind, ec);
  if (ec) return fail(socket_error(ec).context(context));
  socket.non_blocking(true, ec);
  socket.set_option(asio::socket_base::receive_buffer_size(4 << 20), ec);
  socket.set_option(asio::socket_base::send_buffer_size(4 << 20), ec);
  if (bind.address().is_v4()) {
    // Path MTU probes only mean something when datagrams are not fragmented.
    int value = IP_PMTUDISC_DO;
    ::setsockopt(socket.native_handle(), IPPROTO_IP, IP_MTU_DISCOVER, &value, sizeof value);
  }
  local = socket.local_endpoint(ec);
  if (ec) return fail(socket_error(ec).context(context));
  // Parsed once here and shared by all sessions of the endpoint.
  int rv = gnutls_priority_init(&priority, kPriority, nullptr);
  if (rv != 0) return fail(tls_error("setting TLS priorities", rv));
  return {};
}

// A receive error other than cancellation is logged and the loop continues, so that one failed
// receive, for instance after an ICMP error, does not silence the endpoint.
void EndpointState::start_receive() {
  if (closed) return;
  socket.async_receive_from(asio::buffer(rx), rx_from,
                            [self = shared_from_this()](std::error_code ec, std::size_t n) {
                              if (self->closed) return;
                              if (!ec) {
                                self->on_datagram(self->rx.data(), n, self->rx_from);
                                for (std::size_t i = 0; i < kRxBatch && !self->closed; ++i) {
                                  std::error_code ec2;
                                  // The synchronous reads use a local address; `rx_from` is a
                                  // member because an asynchronous receive writes it after this
                                  // function has returned.
                                  udp::endpoint from;
                                  const std::size_t m = self->socket.receive_from(asio::buffer(self->rx), from, 0, ec2);
                                  if (ec2) break;
                                  self->on_datagram(self->rx.data(), m, from);
                                }
                                auto flushing = std::move(self->touched);
                                self->touched.clear();
                                for (auto& c : flushing) c->flush();
                              } else if (ec == asio::error::operation_aborted) {
                                return;
                              } else {
                                logger()->debug("receive failed: {}", ec.message());
                              }
                              self->start_receive();
                            });
}

// Packets of a known connection take the short path: look up, process, mark for flushing.
// Everything after the lookup deals with datagrams that have no connection, and a client answers
// none of those.
void EndpointState::on_datagram(const std::uint8_t* data, std::size_t size, const udp::endpoint& from) {
  ngtcp2_version_cid vc{};
  const int rv = ngtcp2_pkt_decode_version_cid(&vc, data, size, kScidLen);
  if (rv == NGTCP2_ERR_VERSION_NEGOTIATION) {
    if (!server) return;
    std::array<std::uint8_t, 1> unused{};
    random_fill(unused.data(), unused.size());
    const std::uint32_t versions[] = {NGTCP2_PROTO_VER_V1};
    const ngtcp2_ssize n = ngtcp2_pkt_write_version_negotiation(tx.data(), tx.size(), unused[0], vc.scid,
                                                                vc.scidlen, vc.dcid, vc.dcidlen, versions, 1);
    if (n > 0) send(tx.data(), static_cast<std::size_t>(n), from);
    return;
  }
  if (rv != 0) return;
  auto it = cids.find(cid_key(vc.dcid, vc.dcidlen));
  if (it != cids.end()) {
    // A copy of the pointer, because processing the packet may retire the id or finish the
    // connection and so erase the map entry.
    auto conn = it->second;
    conn->on_packet(data, size, from);
    // A connection is listed once however many packets it received in the batch, and not at all if
    // the packet ended it.
    if (conn->phase != ConnectionState::Phase::gone &&
        std::find(touched.begin(), touched.end(), conn) == touched.end()) {
      touched.push_back(conn);
    }
    return;
  }
  if ((data[0] & 0x80) != 0) {
    if (server) on_initial(data, size, from);
    return;
  }
  if (try_stateless_reset_match(data, size, from)) return;
  if (server) send_stateless_reset(vc, size, from);
}

void EndpointState::on_initial(const std::uint8_t* data, std::size_t size, const udp::endpoint& from) {
  if (closed) return;
  ngtcp2_pkt_hd hd{};
  if (ngtcp2_accept(&hd, data, size) != 0) return;
  auto key = cid_key(hd.dcid);
  // `attempts` holds what the application has not yet taken, `pending` also what it is still
  // deciding, hence the separate limits.
  if (pending.contains(key) || attempts.size() >= kMaxAttempts || pending.size() >= 4 * kMaxAttempts) return;
  auto attempt = std::make_shared<Attempt>();
  attempt->packet.assign(data, data + size);
  attempt->peer = from;
  attempt->dcid = hd.dcid;
  attempt->scid = hd.scid;
  attempt->version = hd.version;
  attempt->key = key;
  pending.emplace(key, attempt);
  attempts.push_back(attempt);
  pending_count.store(pending.size());
  attempt_ready.notify();
}

void EndpointState::refuse(Attempt& attempt) {
  if (!closed) {
    const ngtcp2_ssize n =
        ngtcp2_crypto_write_connection_close(tx.data(), tx.size(), attempt.version, &attempt.scid, &attempt.dcid,
                                             NGTCP2_CONNECTION_REFUSED, nullptr, 0);
    if (n > 0) send(tx.data(), static_cast<std::size_t>(n), attempt.peer);
  }
  forget(attempt);
}

void EndpointState::forget(const Attempt& attempt) {
  auto it = pending.find(attempt.key);
  if (it != pending.end() && it->second.get() == &attempt) pending.erase(it);
  pending_count.store(pending.size());
}

bool EndpointState::try_stateless_reset_match(const std::uint8_t* data, std::size_t size, const udp::endpoint& from) {
  if (size < NGTCP2_MIN_STATELESS_RESET_RANDLEN + 1 + NGTCP2_STATELESS_RESET_TOKENLEN) return false;
  const std::uint8_t* token = data + size - NGTCP2_STATELESS_RESET_TOKENLEN;
  for (auto& c : connections) {
    if (c->remote != from || c->conn == nullptr || !c->is_open_for_io()) continue;
    const std::size_t n = ngtcp2_conn_get_active_dcid(c->conn, nullptr);
    std::vector<ngtcp2_cid_token> tokens(n);
    ngtcp2_conn_get_active_dcid(c->conn, tokens.data());
    for (const auto& t : tokens) {
      if (t.token_present && std::memcmp(t.token, token, NGTCP2_STATELESS_RESET_TOKENLEN) == 0) {
        auto keep = c;
        // The extra reference keeps the connection alive while it handles its own reset. The
        // function returns right after, so a changed `connections` list is not walked further.
        keep->on_packet(data, size, from);
        return true;
      }
    }
  }
  return false;
}

void EndpointState::send_stateless_reset(const ngtcp2_version_cid& vc, std::size_t size, const udp::endpoint& from) {
  // Shorter than the packet that triggered it, never under 22 bytes, and at
  // most 16 a second.
  if (size < 23 || vc.dcidlen != kScidLen) return;
  const ngtcp2_tstamp ts = now_ts();
  if (ts - reset_window_start > NGTCP2_SECONDS) {
    reset_window_start = ts;
    resets_in_window = 0;
  }
  if (++resets_in_window > 16) return;
  ngtcp2_cid dcid{};
  ngtcp2_cid_init(&dcid, vc.dcid, vc.dcidlen);
  std::array<std::uint8_t, NGTCP2_STATELESS_RESET_TOKENLEN> token{};
  if (ngtcp2_crypto_generate_stateless_reset_token(token.data(), reset_secret.data(), reset_secret.size(), &dcid) !=
      0) {
    return;
  }
  const std::size_t total = std::min<std::size_t>(size - 1, 43);
  const std::size_t randlen = total - 1 - NGTCP2_STATELESS_RESET_TOKENLEN;
  std::array<std::uint8_t, 64> rand{};
  random_fill(rand.data(), randlen);
  const ngtcp2_ssize n = ngtcp2_pkt_write_stateless_reset(tx.data(), tx.size(), token.data(), rand.data(), randlen);
  if (n > 0) send(tx.data(), static_cast<std::size_t>(n), from);
}

bool EndpointState::send(const std::uint8_t* data, std::size_t size, const udp::endpoint& to) {
  if (closed) return true;
  std::error_code ec;
  socket.send_to(asio::buffer(data, size), to, 0, ec);
  if (ec == asio::error::would_block || ec == asio::error::try_again || ec == asio::error::no_buffer_space) {
    // The datagram is lost (QUIC recovers it); resume when the socket drains.
    wait_writable();
    return false;
  }
  if (ec) logger()->debug("sending to {} failed: {}", format_address(to), ec.message());
  return true;
}

// Called whenever the socket refuses a datagram. When it drains, all connections get a flush,
// because the one that met the full socket is not the only one that may have data waiting.
void EndpointState::wait_writable() {
  if (write_wait_posted || closed) return;
  write_wait_posted = true;
  socket.async_wait(udp::socket::wait_write, [self = shared_from_this()](std::error_code) {
    self->write_wait_posted = false;
    auto conns = self->connections;
    for (auto& c : conns) c->flush();
  });
}

// Passes several equal datagrams to the kernel in one call, with the segment size in a control
// message. Without offload, or with a single datagram, each goes through send(). The result means
// the same as there: false asks the caller to pause.
bool EndpointState::send_segments(const std::uint8_t* data, std::size_t size, std::size_t segment,
                                  const udp::endpoint& to) {
  if (closed) return true;
  if (size <= segment || !gso) {
    for (std::size_t at = 0; at < size; at += segment) {
      if (!send(data + at, std::min(segment, size - at), to)) return false;
    }
    return true;
  }
  iovec iov{const_cast<std::uint8_t*>(data), size};
  // CMSG_FIRSTHDR treats this storage as a cmsghdr, so it needs that type's alignment.
  alignas(cmsghdr) std::array<char, CMSG_SPACE(sizeof(std::uint16_t))> control{};
  msghdr msg{};
  msg.msg_name = const_cast<sockaddr*>(to.data());
  msg.msg_namelen = static_cast<socklen_t>(to.size());
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  msg.msg_control = control.data();
  msg.msg_controllen = control.size();
  cmsghdr* cm = CMSG_FIRSTHDR(&msg);
  cm->cmsg_level = SOL_UDP;
  cm->cmsg_type = UDP_SEGMENT;
  cm->cmsg_len = CMSG_LEN(sizeof(std::uint16_t));
  const auto seg = static_cast<std::uint16_t>(segment);
  std::memcpy(CMSG_DATA(cm), &seg, sizeof seg);
  for (;;) {
    const ssize_t n = ::sendmsg(socket.native_handle(), &msg, 0);
    if (n >= 0) return true;
    // A signal interrupted the call before anything was sent, so it is simply repeated.
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK || errno == ENOBUFS) {
      wait_writable();
      return false;
    }
    if (errno == EIO || errno == EINVAL || errno == ENOPROTOOPT || errno == EOPNOTSUPP) {
      logger()->debug("segmentation offload unavailable ({}); sending datagrams one by one", std::strerror(errno));
      // Cleared before the recursive call, which therefore takes the datagram-by-datagram path and
      // cannot recurse again.
      gso = false;
      return send_segments(data, size, segment, to);
    }
    logger()->debug("sending to {} failed: {}", format_address(to), std::strerror(errno));
    return true;
  }
}

void EndpointState::add_cid(const std::string& key, const std::shared_ptr<ConnectionState>& conn) {
  if (std::find(connections.begin(), connections.end(), conn) == connections.end()) {
    connections.push_back(conn);
    connection_count.store(connections.size());
  }
  cids[key] = conn;
}

void EndpointState::remove_connection(ConnectionState* conn) {
  std::erase_if(connections, [conn](const auto& c) { return c.get() == conn; });
  std::erase_if(touched, [conn](const auto& c) { return c.get() == conn; });
  connection_count.store(connections.size());
  if (!server && connections.empty()) close();
}

// Sends each connection's close at once and skips the closing period, since the socket goes away.
// `closed` is set only after that loop, because send() discards everything from then on.
void EndpointState::close() {
  if (closed || shutting_down) return;
  shutting_down = true;
  auto conns = connections;
  for (auto& c : conns) {
    c->app_close(0, "");
    c->finish();
  }
  closed = true;
  std::error_code ec;
  socket.close(ec);
  attempts.clear();
  pending.clear();
  pending_count.store(0);
  attempt_ready.notify();
}

}  // namespace detail

// ---- Public handles

using detail::ConnectionState;
using detail::EndpointState;
using detail::on_strand;
using detail::StreamState;
using detail::Woken;
using asio::ip::udp;
using detail::random_fill_public;
using detail::tls_error_public;

namespace {

Error transport_error(TransportErrc e) { return Error::system(make_error_code(e)); }
Error transport_error(TransportErrc e, std::string text) { return Error(std::move(text), transport_error(e)); }

// For waits that ended without a notification; any value other than cancelled is reported as a
// timeout.
Error woken_error(Woken w) {
  return transport_error(w == Woken::cancelled ? TransportErrc::cancelled : TransportErrc::timed_out);
}

// Returns buffered data first, then the end of the stream: 0 bytes for FIN, an error for a reset
// or a closed connection. Data received before a FIN or a close is thus still delivered. After the
// end has been reported once, further reads fail with stream_done.
asio::awaitable<Result<std::size_t>> read_impl(std::shared_ptr<ConnectionState> c, std::shared_ptr<StreamState> s,
                                               std::span<std::uint8_t> buffer, Deadline deadline) {
  for (;;) {
    const std::size_t available = s->rbuf.size() - s->rpos;
    if (available > 0 && !s->read_done) {
      const std::size_t n = std::min(available, buffer.size());
      std::memcpy(buffer.data(), s->rbuf.data() + s->rpos, n);
      s->rpos += n;
      if (s->rpos == s->rbuf.size()) {
        s->rbuf.clear();
        s->rpos = 0;
      } else if (s->rpos > (64u << 10) && s->rpos * 2 > s->rbuf.size()) {
        s->rbuf.erase(s->rbuf.begin(), s->rbuf.begin() + static_cast<std::ptrdiff_t>(s->rpos));
        s->rpos = 0;
      }
      // Credit returns as the application reads, which makes its pace the limit for the peer; the
      // flush on the next line carries the new limits.
      c->give_credit(n, s->id);
      c->schedule_flush();
      co_return n;
    }
    if (s->read_done) co_return fail(transport_error(TransportErrc::stream_done));
    if (const auto code = s->reset_code.load(); code >= 0) {
      s->read_done = true;
      c->maybe_retire(*s);
      co_return fail(transport_error(TransportErrc::stream_reset, fmt::format("reset with code {}", code)));
    }
    if (s->fin_received) {
      s->read_done = true;
      // The end has now been seen, so the stream can leave the map and the peer may open another.
      c->maybe_retire(*s);
      co_return std::size_t{0};
    }
    if (c->closed_flag.load()) co_return fail(c->closed_error());
    const Woken w = co_await s->readable.wait(deadline);
    if (w == Woken::cancelled) co_return fail(woken_error(w));
    // Data, FIN or a reset may have arrived together with the deadline, and then the loop delivers
    // that instead.
    if (w == Woken::timed_out && s->rbuf.size() == s->rpos && !s->fin_received && s->reset_code.load() < 0) {
      co_return fail(woken_error(w));
    }
  }
}

Error send_closed_error(const StreamState& s) {
  if (s.stopped) {
    const auto code = s.stop_code.load();
    return code >= 0 ? transport_error(TransportErrc::stream_stopped, fmt::format("stopped with code {}", code))
                     : transport_error(TransportErrc::stream_stopped);
  }
  return transport_error(TransportErrc::stream_done);
}

// Copies the data into a chunk and waits until ngtcp2 has put it into packets, not until it is
// acknowledged. That wait slows a fast writer to the speed of the connection. A timeout does not
// take back what was queued: those bytes stay part of the stream.
asio::awaitable<Result<void>> write_impl(std::shared_ptr<ConnectionState> c, std::shared_ptr<StreamState> s,
                                         std::span<const std::uint8_t> data, Deadline deadline) {
  if (c->closed_flag.load()) co_return fail(c->closed_error());
  if (s->send_closed || s->fin_requested) co_return fail(send_closed_error(*s));
  if (!data.empty()) {
    s->chunks.emplace_back(data.begin(), data.end());
    s->end += data.size();
  }
  // The end of this call's data. Earlier writes must be sent too before it is reached, and an
  // empty write just waits for them.
  const std::uint64_t target = s->end;
  if (!s->in_send_queue) {
    s->in_send_queue = true;
    c->send_queue.push_back(s);
  }
  c->flush();
  for (;;) {
    if (s->sent >= target) co_return Result<void>{};
    if (s->send_closed) co_return fail(send_closed_error(*s));
    if (c->closed_flag.load()) co_return fail(c->closed_error());
    // The smallest target of several writers wins. account_sent clears the value when it is
    // reached, and a writer that is still short registers again here.
    s->wake_writer_at = std::min(s->wake_writer_at, target);
    const Woken w = co_await s->writable.wait(deadline);
    if (w != Woken::notified && s->sent < target) co_return fail(woken_error(w));
  }
}

// Marks the end of the stream and returns without waiting; FIN follows the last queued byte.
// Calling it again succeeds as long as the stream was not reset or stopped.
asio::awaitable<Result<void>> finish_impl(std::shared_ptr<ConnectionState> c, std::shared_ptr<StreamState> s) {
  if (s->fin_requested && !s->send_closed) co_return Result<void>{};
  if (s->send_closed) co_return fail(send_closed_error(*s));
  if (c->closed_flag.load()) co_return fail(c->closed_error());
  s->fin_requested = true;
  if (!s->in_send_queue) {
    s->in_send_queue = true;
    c->send_queue.push_back(s);
  }
  c->schedule_flush();
  co_return Result<void>{};
}

BidiStream make_bidi(const std::shared_ptr<ConnectionState>& c, const std::shared_ptr<StreamState>& s) {
  return BidiStream{std::make_shared<RecvStream>(c, s), std::make_shared<SendStream>(c, s)};
}

// Hands out streams that are already queued before it looks at the close, so one that arrived just
// before is not lost. The result is a pair of handles for bidirectional streams and a receiving
// handle otherwise.
template <class T>
asio::awaitable<Result<T>> accept_impl(std::shared_ptr<ConnectionState> c, bool bidi, Deadline deadline) {
  auto& queue = bidi ? c->incoming_bidi : c->incoming_uni;
  for (;;) {
    if (!queue.empty()) {
      auto s = queue.begin()->second;
      queue.erase(queue.begin());
      if constexpr (std::is_same_v<T, BidiStream>) {
        co_return make_bidi(c, s);
      } else {
        co_return std::make_shared<RecvStream>(c, s);
      }
    }
    if (c->closed_flag.load()) co_return fail(c->closed_error());
    const Woken w = co_await c->changed.wait(deadline);
    if (w != Woken::notified && queue.empty()) co_return fail(woken_error(w));
  }
}

// Takes a stream id from ngtcp2, or waits on `changed` while the peer's stream limit is used up.
// Opening sends nothing by itself: the peer learns of the stream with its first data, FIN or
// reset.
template <class T>
asio::awaitable<Result<T>> open_impl(std::shared_ptr<ConnectionState> c, bool bidi, Deadline deadline) {
  for (;;) {
    if (c->closed_flag.load() || c->conn == nullptr) co_return fail(c->closed_error());
    if (c->phase == ConnectionState::Phase::open) {
      std::int64_t id = -1;
      const int rv = bidi ? ngtcp2_conn_open_bidi_stream(c->conn, &id, nullptr)
                          : ngtcp2_conn_open_uni_stream(c->conn, &id, nullptr);
      if (rv == 0) {
        auto s = c->add_stream(id, true);
        if constexpr (std::is_same_v<T, BidiStream>) {
          co_return make_bidi(c, s);
        } else {
          co_return std::make_shared<SendStream>(c, s);
        }
      }
      if (rv != NGTCP2_ERR_STREAM_ID_BLOCKED) {
        co_return fail(Error(fmt::format("opening a stream: {}", ngtcp2_strerror(rv))));
      }
    }
    const Woken w = co_await c->changed.wait(deadline);
    if (w != Woken::notified) {
      // One last try: credit may have arrived together with the deadline.
      if (w == Woken::timed_out && c->conn != nullptr && c->phase == ConnectionState::Phase::open &&
          (bidi ? ngtcp2_conn_get_streams_bidi_left(c->conn) : ngtcp2_conn_get_streams_uni_left(c->conn)) > 0) {
        continue;
      }
      co_return fail(woken_error(w));
    }
  }
}

// Looks before waiting, so it returns at once for a connection that has already closed. The info
// is copied under the lock.
asio::awaitable<Result<CloseInfo>> wait_closed_impl(std::shared_ptr<ConnectionState> c, Deadline deadline) {
  for (;;) {
    {
      std::lock_guard lock(c->close_mutex);
      if (c->close_info) co_return *c->close_info;
    }
    const Woken w = co_await c->changed.wait(deadline);
    if (w != Woken::notified && !c->closed_flag.load()) co_return fail(woken_error(w));
  }
}

}  // namespace

// RecvStream

RecvStream::RecvStream(std::shared_ptr<detail::ConnectionState> conn, std::shared_ptr<detail::StreamState> stream)
    : conn_(std::move(conn)), stream_(std::move(stream)) {}

// Stream state belongs to the strand, so the work is posted with references that outlive this
// handle. If reading had already ended, the peer needs no message and the stream can be retired
// directly.
RecvStream::~RecvStream() {
  asio::post(conn_->ep->strand, [c = conn_, s = stream_] {
    if (!s->read_done) c->release_reader(*s, 0, false);
    else {
      s->reader_released = true;
      c->maybe_retire(*s);
    }
  });
}

asio::awaitable<Result<std::size_t>> RecvStream::read_some(std::span<std::uint8_t> buffer) {
  return read_some(buffer, Deadline::max());
}

asio::awaitable<Result<std::size_t>> RecvStream::read_some(std::span<std::uint8_t> buffer, Deadline deadline) {
  return on_strand(conn_->ep->strand, read_impl(conn_, stream_, buffer, deadline));
}

// Has no effect once reading has ended. Otherwise buffered data is discarded and the peer is asked
// to stop with `code`.
void RecvStream::stop(std::uint64_t code) {
  asio::post(conn_->ep->strand, [c = conn_, s = stream_, code] {
    if (!s->read_done) c->release_reader(*s, code, true);
  });
}

// An atomic with a negative value for "none", so it can be read from any thread without going
// through the strand.
std::optional<std::uint64_t> RecvStream::reset_code() const {
  const auto code = stream_->reset_code.load();
  return code >= 0 ? std::optional<std::uint64_t>(static_cast<std::uint64_t>(code)) : std::nullopt;
}

std::int64_t RecvStream::id() const noexcept { return stream_->id; }

// SendStream

SendStream::SendStream(std::shared_ptr<detail::ConnectionState> conn, std::shared_ptr<detail::StreamState> stream)
    : conn_(std::move(conn)), stream_(std::move(stream)) {}

// Dropping the handle without finish() resets the stream; see release_writer.
SendStream::~SendStream() {
  asio::post(conn_->ep->strand, [c = conn_, s = stream_] { c->release_writer(*s); });
}

// The time limit starts with each call and covers all of `data`, not its single packets.
asio::awaitable<Result<void>> SendStream::write_all(std::span<const std::uint8_t> data) {
  return write(data, after(write_timeout_));
}

asio::awaitable<Result<void>> SendStream::write(std::span<const std::uint8_t> data, Deadline deadline) {
  return on_strand(conn_->ep->strand, write_impl(conn_, stream_, data, deadline));
}

asio::awaitable<Result<void>> SendStream::finish() {
  return on_strand(conn_->ep->strand, finish_impl(conn_, stream_));
}

void SendStream::reset(std::uint64_t code) {
  asio::post(conn_->ep->strand, [c = conn_, s = stream_, code] { c->reset_stream(*s, code); });
}

std::optional<std::uint64_t> SendStream::stop_code() const {
  const auto code = stream_->stop_code.load();
  return code >= 0 ? std::optional<std::uint64_t>(static_cast<std::uint64_t>(code)) : std::nullopt;
}

std::int64_t SendStream::id() const noexcept { return stream_->id; }

// Connection

Connection::Connection(std::shared_ptr<detail::ConnectionState> state) : state_(std::move(state)) {}

// Has no effect if the connection was closed before, since app_close returns when it is no longer
// open. Streams still in use end with the connection, even though their handles keep its state
// alive.
Connection::~Connection() { close(0, ""); }

asio::awaitable<Result<BidiStream>> Connection::accept_bidi(Deadline deadline) {
  return on_strand(state_->ep->strand, accept_impl<BidiStream>(state_, true, deadline));
}

asio::awaitable<Result<std::shared_ptr<RecvStream>>> Connection::accept_uni(Deadline deadline) {
  return on_strand(state_->ep->strand, accept_impl<std::shared_ptr<RecvStream>>(state_, false, deadline));
}

asio::awaitable<Result<BidiStream>> Connection::open_bidi(Deadline deadline) {
  return on_strand(state_->ep->strand, open_impl<BidiStream>(state_, true, deadline));
}

asio::awaitable<Result<std::shared_ptr<SendStream>>> Connection::open_uni(Deadline deadline) {
  return on_strand(state_->ep->strand, open_impl<std::shared_ptr<SendStream>>(state_, false, deadline));
}

// Returns before the close has happened. The reason is copied because the caller's text may be
// gone when the posted task runs.
void Connection::close(std::uint64_t code, std::string_view reason) {
  asio::post(state_->ep->strand, [c = state_, code, r = std::string(reason)] { c->app_close(code, r); });
}

asio::awaitable<Result<CloseInfo>> Connection::wait_closed(Deadline deadline) {
  return on_strand(state_->ep->strand, wait_closed_impl(state_, deadline));
}

std::optional<CloseInfo> Connection::close_info() const {
  std::lock_guard lock(state_->close_mutex);
  return state_->close_info;
}

const asio::ip::udp::endpoint& Connection::peer_address() const noexcept { return state_->remote; }
const asio::ip::udp::endpoint& Connection::local_address() const noexcept { return state_->local; }

// Incoming

namespace {

asio::awaitable<Result<std::shared_ptr<Connection>>> admit_impl(std::shared_ptr<EndpointState> ep,
                                                                std::shared_ptr<detail::Attempt> attempt,
                                                                Deadline deadline) {
  // Frees the place in `pending`. The stored client id passes to the connection in init_server
  // before this coroutine first suspends, so that id is always known to the endpoint.
  ep->forget(*attempt);
  if (ep->closed) co_return fail(transport_error(TransportErrc::endpoint_closed));
  auto c = std::make_shared<ConnectionState>(ep, true, ep->local, attempt->peer);
  if (auto r = c->init_server(*attempt); !r) {
    c->finish();
    co_return fail(Error(r.error().display(), transport_error(TransportErrc::handshake_failed)));
  }
  c->on_packet(attempt->packet.data(), attempt->packet.size(), attempt->peer);
  c->flush();
  co_return co_await c->await_handshake(deadline);
}

// Takes the oldest attempt. Closing the endpoint clears the queue and notifies, so a waiting call
// wakes and reports endpoint_closed.
asio::awaitable<Result<std::unique_ptr<Incoming>>> accept_attempt(std::shared_ptr<EndpointState> ep) {
  for (;;) {
    if (ep->closed) co_return fail(transport_error(TransportErrc::endpoint_closed));
    if (!ep->attempts.empty()) {
      auto attempt = ep->attempts.front();
      ep->attempts.pop_front();
      co_return std::make_unique<Incoming>(ep, attempt);
    }
    const Woken w = co_await ep->attempt_ready.wait(Deadline::max());
    if (w == Woken::cancelled) co_return fail(woken_error(w));
  }
}

}  // namespace

Incoming::Incoming(std::shared_ptr<detail::EndpointState> endpoint, std::shared_ptr<detail::Attempt> attempt)
    : endpoint_(std::move(endpoint)), attempt_(std::move(attempt)) {}

// An attempt the application ignores is refused, so its client gets an answer and its place in
// `pending` is freed.
Incoming::~Incoming() {
  if (!decided_) refuse();
}

const asio::ip::udp::endpoint& Incoming::peer_address() const noexcept { return attempt_->peer; }

void Incoming::refuse() {
  if (decided_) return;
  decided_ = true;
  asio::post(endpoint_->strand, [ep = endpoint_, a = attempt_] { ep->refuse(*a); });
}

asio::awaitable<Result<std::shared_ptr<Connection>>> Incoming::admit(Deadline deadline) {
  // Set when called and not when the handshake ends, so destroying this object in the meantime
  // does not refuse the admitted client.
  decided_ = true;
  return on_strand(endpoint_->strand, admit_impl(endpoint_, attempt_, deadline));
}

// ServerEndpoint

ServerEndpoint::ServerEndpoint(std::shared_ptr<detail::EndpointState> state) : state_(std::move(state)) {}

ServerEndpoint::~ServerEndpoint() { close(); }

asio::ip::udp::endpoint ServerEndpoint::local_address() const { return state_->local; }

asio::awaitable<Result<std::unique_ptr<Incoming>>> ServerEndpoint::accept() {
  return on_strand(state_->strand, accept_attempt(state_));
}

// Posted to the strand, so connections and socket may still be open for a moment after it returns.
// The captured state keeps the endpoint alive until then.
void ServerEndpoint::close() {
  asio::post(state_->strand, [s = state_] { s->close(); });
}

std::size_t live_connection_count() noexcept { return detail::live_connections.load(); }

// Reads an atomic copy of the list's size, since the list itself may be used only on the strand.
std::size_t ServerEndpoint::connection_count() const noexcept { return state_->connection_count.load(); }
std::size_t ServerEndpoint::pending_count() const noexcept { return state_->pending_count.load(); }

// Loads the DER certificate and key, derives the reset secret, binds, and only then starts
// receiving. If a step fails, the shared pointer goes out of scope and the destructor frees what
// was allocated.
Result<std::shared_ptr<ServerEndpoint>> server_endpoint(asio::any_io_executor executor,
                                                        const asio::ip::udp::endpoint& bind,
                                                        const HostIdentity& identity, const TransportConfig& config) {
  auto ep = std::make_shared<EndpointState>(executor, true, config);
  int rv = gnutls_certificate_allocate_credentials(&ep->credentials);
  if (rv != 0) return fail(tls_error_public("allocating TLS credentials", rv));
  gnutls_datum_t cert{const_cast<unsigned char*>(identity.certificate.data()),
                      static_cast<unsigned>(identity.certificate.size())};
  gnutls_datum_t key{const_cast<unsigned char*>(identity.private_key.data()),
                     static_cast<unsigned>(identity.private_key.size())};
  rv = gnutls_certificate_set_x509_key_mem2(ep->credentials, &cert, &key, GNUTLS_X509_FMT_DER, nullptr,
                                            GNUTLS_PKCS_PLAIN);
  // Only negative values are errors; GnuTLS may return a positive index on success.
  if (rv < 0) return fail(Error(gnutls_strerror(rv)).context("loading the host identity"));
  // The stateless-reset secret survives restarts: it derives from the key.
  std::vector<std::uint8_t> material(identity.private_key);
  const std::string_view label = "corvel stateless reset";
  material.insert(material.end(), label.begin(), label.end());
  ep->reset_secret = crypto::sha256(material);
  if (auto r = ep->open(bind); !r) return fail(std::move(r).error());
  asio::post(ep->strand, [ep] { ep->start_receive(); });
  return std::make_shared<ServerEndpoint>(ep);
}

namespace {

asio::awaitable<Result<std::shared_ptr<Connection>>> connect_impl(std::shared_ptr<EndpointState> ep,
                                                                  udp::endpoint remote, std::string pin,
                                                                  std::vector<std::string> alpn, Deadline deadline) {
  auto c = std::make_shared<ConnectionState>(ep, false, ep->local, remote);
  c->pin = std::move(pin);
  c->alpn = std::move(alpn);
  // Registers our connection id, so the receive loop started below can route the server's reply.
  // On failure, finish() also closes the endpoint, which exists for this one connection.
  if (auto r = c->init_client(); !r) {
    c->finish();
    co_return fail(std::move(r).error());
  }
  ep->start_receive();
  // Sends the first Initial with the ClientHello.
  c->flush();
  co_return co_await c->await_handshake(deadline);
}

}  // namespace

// Creates an endpoint of its own for each connection. No certificate is loaded into its
// credentials, so the client has none to present.
asio::awaitable<Result<std::shared_ptr<Connection>>> connect(asio::any_io_executor executor,
                                                             asio::ip::udp::endpoint remote,
                                                             std::string pinned_fingerprint, Deadline deadline,
                                                             ConnectOptions options) {
  auto ep = std::make_shared<EndpointState>(executor, false, options.config);
  int rv = gnutls_certificate_allocate_credentials(&ep->credentials);
  if (rv != 0) co_return fail(tls_error_public("allocating TLS credentials", rv));
  ep->reset_secret = {};
  // A client needs no secret that lasts beyond the process, so each endpoint gets a random one.
  random_fill_public(ep->reset_secret.data(), ep->reset_secret.size());
  udp::endpoint local_bind = options.local.value_or(
      udp::endpoint(remote.address().is_v6() ? asio::ip::address(asio::ip::address_v6::any())
                                             : asio::ip::address(asio::ip::address_v4::any()),
                    0));
  if (auto r = ep->open(local_bind); !r) co_return fail(std::move(r).error());
  std::string pin = pinned_fingerprint;
  std::transform(pin.begin(), pin.end(), pin.begin(), [](unsigned char ch) { return static_cast<char>(std::tolower(ch)); });
  co_return co_await on_strand(ep->strand, connect_impl(ep, remote, std::move(pin), std::move(options.alpn), deadline));
}

}  // namespace corvel::core::transport
