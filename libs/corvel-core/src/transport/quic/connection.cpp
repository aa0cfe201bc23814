// A connection's state: creation for either side, incoming packets, stream
// bookkeeping and credit, the timer, and closing. The send loop is in
// send_loop.cpp, the callbacks that ngtcp2 calls during read_pkt in
// callbacks.cpp. Runs on the endpoint's strand.
#include <algorithm>

#include "transport/quic/callbacks.hpp"
#include "transport/quic/common.hpp"
#include "transport/quic/state.hpp"
#include "transport/quic/tls.hpp"

namespace corvel::core::transport {

namespace detail {

// ---- Notifier

asio::awaitable<Woken> Notifier::wait(Deadline deadline) {
  auto executor = co_await asio::this_coro::executor;
  asio::steady_timer timer(executor, deadline);
  // The list holds a pointer to a timer in this coroutine's frame, so it has to be removed before
  // the coroutine returns.
  waiters_.push_back(&timer);
  // as_tuple returns the error as a value, so a wait cut short while suspended carries on to the
  // removal below and doesn't throw past it.
  co_await timer.async_wait(asio::experimental::as_tuple(asio::use_awaitable));
  std::erase(waiters_, &timer);
  auto cs = co_await asio::this_coro::cancellation_state;
  // Cancellation is tested first and so wins over the deadline. A wake-up that comes at or after
  // the deadline counts as timed out, so callers should look at their condition again.
  if (cs.cancelled() != asio::cancellation_type::none) co_return Woken::cancelled;
  co_return Clock::now() >= deadline ? Woken::timed_out : Woken::notified;
}

// ---- ConnectionState

namespace {
// Counts ConnectionState objects from constructor to destructor, so a closed connection that
// something still holds is included.
std::atomic<std::size_t> live_connections{0};
}  // namespace

std::atomic<std::size_t> received_buffer_total{0};
std::atomic<std::size_t> send_buffer_total{0};

ConnectionState::ConnectionState(std::shared_ptr<EndpointState> endpoint, bool is_server,
                                 udp::endpoint local_ep, udp::endpoint remote_ep)
    : ep(std::move(endpoint)), server(is_server), local(local_ep), remote(remote_ep), timer(ep->strand) {
  // The TLS glue finds the ngtcp2 connection through this reference, which points back at the
  // object and must be set before the TLS session is configured.
  conn_ref.get_conn = conn_of_ref;
  conn_ref.user_data = this;
  live_connections.fetch_add(1);
}

ConnectionState::~ConnectionState() {
  live_connections.fetch_sub(1);
  // After finish() the pointer is null and there is nothing to delete. release_tls_session does
  // run again in that case, so it has to tolerate a repeated call.
  if (conn != nullptr) ngtcp2_conn_del(conn);
  release_tls_session(*this);
}

namespace {

void fill_settings(ngtcp2_settings& st, const TransportConfig& cfg) {
  ngtcp2_settings_default(&st);
  // Must come from the same clock as the time stamps passed to later ngtcp2 calls, which may not
  // go backwards.
  st.initial_ts = now_ts();
  st.initial_rtt = to_duration(cfg.initial_rtt);
  st.handshake_timeout = to_duration(cfg.handshake_timeout);
  // These are ceilings for automatic window growth; the starting sizes are in fill_params.
  st.max_window = cfg.max_connection_window;
  st.max_stream_window = cfg.max_stream_window;
}

void fill_params(ngtcp2_transport_params& tp, const TransportConfig& cfg) {
  ngtcp2_transport_params_default(&tp);
  // Local and remote are meant from the side that sends the parameters: the first applies to
  // streams this side opens, the second to those the peer opens.
  tp.initial_max_stream_data_bidi_local = cfg.stream_window;
  tp.initial_max_stream_data_bidi_remote = cfg.stream_window;
  tp.initial_max_stream_data_uni = cfg.stream_window;
  tp.initial_max_data = cfg.connection_window;
  tp.initial_max_streams_bidi = cfg.max_streams_bidi;
  tp.initial_max_streams_uni = cfg.max_streams_uni;
  tp.max_idle_timeout = to_duration(cfg.idle_timeout);
  tp.active_connection_id_limit = 4;
}

// A server starts a peer on the early limits, when there are any.
void apply_early_limits(ngtcp2_transport_params& tp, const EarlyLimits& early) {
  tp.initial_max_streams_bidi = early.streams_bidi;
  tp.initial_max_streams_uni = early.streams_uni;
  tp.initial_max_data = early.connection_window;
}

}  // namespace

Result<void> ConnectionState::init_server(const Attempt& attempt) {
  const auto& cfg = ep->config;
  ngtcp2_settings st;
  fill_settings(st, cfg);
  ngtcp2_transport_params tp;
  fill_params(tp, cfg);
  if (cfg.early_limits) {
    apply_early_limits(tp, *cfg.early_limits);
    limited = true;
  }
  if (attempt.odcid) {
    // The peer came back with our Retry token: its address is proven.
    tp.original_dcid = *attempt.odcid;
    tp.retry_scid = attempt.dcid;
    tp.retry_scid_present = 1;
    st.token = attempt.token.data();
    st.tokenlen = attempt.token.size();
    st.token_type = NGTCP2_TOKEN_TYPE_RETRY;
  } else {
    tp.original_dcid = attempt.dcid;
  }
  tp.original_dcid_present = 1;
  ngtcp2_cid scid = random_cid(kScidLen);
  if (ngtcp2_crypto_generate_stateless_reset_token(tp.stateless_reset_token, ep->reset_secret.data(),
                                                   ep->reset_secret.size(), &scid) != 0) {
    return fail(Error("making a stateless reset token"));
  }
  tp.stateless_reset_token_present = 1;
  ngtcp2_path path{to_addr(local), to_addr(remote), nullptr};
  int rv = ngtcp2_conn_server_new(&conn, &attempt.scid, &scid, &path, attempt.version,
                                  ngtcp2_callbacks_for(true), &st, &tp, nullptr, this);
  if (rv != 0) return fail(Error(fmt::format("creating the connection: {}", ngtcp2_strerror(rv))));
  ngtcp2_conn_set_keep_alive_timeout(conn, to_duration(cfg.keep_alive));

  if (auto r = configure_tls_session(*this); !r) return r;

  auto self = shared_from_this();
  for (const auto& key : {attempt.key, cid_key(scid)}) {
    cid_keys.push_back(key);
    ep->add_cid(key, self);
  }
  return {};
}

Result<void> ConnectionState::init_client() {
  const auto& cfg = ep->config;
  ngtcp2_settings st;
  fill_settings(st, cfg);
  ngtcp2_transport_params tp;
  fill_params(tp, cfg);
  // A provisional id for the server, used until it supplies its own. QUIC asks for at least 8
  // unpredictable bytes here.
  ngtcp2_cid dcid = random_cid(18);
  ngtcp2_cid scid = random_cid(kScidLen);
  ngtcp2_path path{to_addr(local), to_addr(remote), nullptr};
  int rv = ngtcp2_conn_client_new(&conn, &dcid, &scid, &path, NGTCP2_PROTO_VER_V1,
                                  ngtcp2_callbacks_for(false), &st, &tp, nullptr, this);
  if (rv != 0) return fail(Error(fmt::format("creating the connection: {}", ngtcp2_strerror(rv))));
  ngtcp2_conn_set_keep_alive_timeout(conn, to_duration(cfg.keep_alive));

  if (auto r = configure_tls_session(*this); !r) return r;

  // Incoming packets carry our own id as their destination, so the provisional server id needs no
  // entry.
  auto key = cid_key(scid);
  cid_keys.push_back(key);
  ep->add_cid(key, shared_from_this());
  return {};
}

void ConnectionState::on_packet(const std::uint8_t* data, std::size_t size, const udp::endpoint& from) {
  if (phase == Phase::closing) {
    // Answer with the close again, less and less often.
    ++packets_while_closing;
    if (!close_packet.empty() && (packets_while_closing & (packets_while_closing - 1)) == 0) {
      ep->send(close_packet.data(), close_packet.size(), remote);
    }
    return;
  }
  if (phase == Phase::draining || phase == Phase::gone || conn == nullptr) return;
  ngtcp2_path path{to_addr(local), to_addr(from), nullptr};
  ngtcp2_pkt_info pi{};
  int rv = ngtcp2_conn_read_pkt(conn, &path, &pi, data, size, now_ts());
  if (rv != 0) {
    handle_read_error(rv);
    return;
  }
  last_received.store(std::chrono::steady_clock::now().time_since_epoch().count(), std::memory_order_relaxed);
  ngtcp2_conn_info info{};
  ngtcp2_conn_get_conn_info(conn, &info);
  smoothed_rtt.store(info.smoothed_rtt, std::memory_order_relaxed);
  stop_unwanted();
}

// Sorts a failed read into three outcomes: the peer has closed and we drain, the connection is
// dropped without a packet, or we send a close that carries the error.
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
        // The reason points into memory tied to conn, so it is copied before the connection is
        // deleted.
        if (e->reason != nullptr) info.reason.assign(reinterpret_cast<const char*>(e->reason), e->reasonlen);
      }
      enter_draining(std::move(info));
      return;
    }
    case NGTCP2_ERR_CLOSING:
      return;
    // Neither case gets an answer: the state is removed at once, with no close packet and no
    // waiting period.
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
        // 120 is the TLS alert for no common application protocol. QUIC adds 0x100 to an alert, so
        // the peer sees the code 0x178.
        ngtcp2_ccerr_set_tls_alert(&ccerr, 120, nullptr, 0);
        break;
      }
      [[fallthrough]];
    default:
      ngtcp2_ccerr_set_liberr(&ccerr, rv, nullptr, 0);
      break;
  }
  CloseInfo info;
  info.kind =
      ccerr.type == NGTCP2_CCERR_TYPE_APPLICATION ? CloseInfo::Kind::application : CloseInfo::Kind::transport;
  info.code = ccerr.error_code;
  logger()->debug("connection with {} failed: {}", format_address(remote), ngtcp2_strerror(rv));
  close_with(ccerr, std::move(info));
}

std::shared_ptr<StreamState> ConnectionState::add_stream(std::int64_t id, bool is_local) {
  auto s = std::make_shared<StreamState>();
  s->id = id;
  s->local = is_local;
  // QUIC stores the direction in the id's second-lowest bit: 4 is bidirectional and 6 is
  // unidirectional.
  s->bidi = ngtcp2_is_bidi_stream(id) != 0;
  streams.emplace(id, s);
  return s;
}

void ConnectionState::give_credit(std::size_t bytes, std::int64_t stream_id) {
  if (conn == nullptr || !is_open_for_io() || bytes == 0) return;
  // A negative id skips the stream's window and credits the connection alone. These calls raise
  // limits inside ngtcp2, and the peer learns of them from packets written later.
  if (stream_id >= 0) ngtcp2_conn_extend_max_stream_offset(conn, stream_id, bytes);
  ngtcp2_conn_extend_max_offset(conn, bytes);
}

// A peer's stream is credited back (MAX_STREAMS) once ngtcp2 is done with it
// and our reader is done with it too, so the peer never has more than its
// limit of streams that we still hold. Our own streams just leave the map.
void ConnectionState::maybe_retire(StreamState& s) {
  if (!s.transport_closed) return;
  if (!s.local) {
    // The stream stays in the map while a reader may still want its buffered bytes; release_reader
    // calls this again when that ends.
    if (!(s.read_done || s.reader_released)) return;
    // The flag prevents a second credit when the reader is released after the stream has already
    // left the map.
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
  // This may drop the last reference to the stream, so callers need their own if they go on using
  // it.
  streams.erase(s.id);
}

void ConnectionState::release_reader(StreamState& s, std::uint64_t code, bool stop) {
  if (stop)
    s.read_done = true;
  else
    s.reader_released = true;
  const bool receiving = !s.fin_received && s.reset_code.load() < 0 && !s.transport_closed;
  const std::size_t unread = s.rbuf.size() - s.rpos;
  s.rbuf.clear();
  s.rbuf.shrink_to_fit();
  s.rpos = 0;
  s.recount();
  if (conn != nullptr && is_open_for_io()) {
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

void ConnectionState::stop_accepting(std::uint64_t code) {
  if (!accepting) return;
  accepting = false;
  unwanted_code = code;
  for (auto* queue : {&incoming_bidi, &incoming_uni}) {
    for (auto& [id, s] : *queue) {
      s->unwanted = true;
      unwanted.push_back(s);
    }
    queue->clear();
  }
  stop_unwanted();
  changed.notify();
}

// Streams nobody will read: the peer is told to stop (and our half of a
// bidirectional one is reset) at once, and their data is never kept.
// Outside read_pkt only: ngtcp2 is not re-entered from its callbacks.
void ConnectionState::stop_unwanted() {
  auto streams_to_stop = std::move(unwanted);
  unwanted.clear();
  for (auto& s : streams_to_stop) {
    if (s->bidi) reset_stream(*s, unwanted_code);
    if (!s->read_done) release_reader(*s, unwanted_code, true);
  }
}

void ConnectionState::raise_limits() {
  if (!limited || conn == nullptr || !is_open_for_io()) return;
  limited = false;
  const auto& cfg = ep->config;
  const auto& early = *cfg.early_limits;
  if (cfg.max_streams_bidi > early.streams_bidi) {
    ngtcp2_conn_extend_max_streams_bidi(conn, cfg.max_streams_bidi - early.streams_bidi);
  }
  if (cfg.max_streams_uni > early.streams_uni) {
    ngtcp2_conn_extend_max_streams_uni(conn, cfg.max_streams_uni - early.streams_uni);
  }
  if (cfg.connection_window > early.connection_window) {
    ngtcp2_conn_extend_max_offset(conn, cfg.connection_window - early.connection_window);
  }
  schedule_flush();
}

void ConnectionState::release_writer(StreamState& s) {
  // A writer let go before it asked for the end abandons the stream, so it is reset with code 0.
  // If the end was requested, the queued data may still go out.
  if (!s.fin_requested && !s.reset_local && !s.send_closed && (s.local || s.bidi)) reset_stream(s, 0);
}

void ConnectionState::reset_stream(StreamState& s, std::uint64_t code) {
  if (s.reset_local || s.send_closed || (s.fin_sent && s.acked >= s.end)) return;
  s.reset_local = true;
  s.send_closed = true;
  s.end = s.sent;
  if (conn != nullptr && is_open_for_io()) {
    ngtcp2_conn_shutdown_stream_write(conn, 0, s.id, code);
    schedule_flush();
  }
  // Nothing of a reset stream is sent again: ngtcp2 skips its lost frames
  // from the reset on, so what was queued or in flight is freed now rather
  // than when the peer acknowledges the reset.
  s.chunks.clear();
  s.chunks.shrink_to_fit();
  s.chunks_base = s.sent;
  s.recount();
  s.writable.notify();
}

void ConnectionState::account_sent(StreamState& s, ngtcp2_ssize datalen, bool fin) {
  // ngtcp2 reports a negative length when the packet carried no stream data. Zero is valid and
  // occurs when the end of the stream travels alone.
  if (datalen < 0) return;
  s.sent += static_cast<std::uint64_t>(datalen);
  // The packet may have taken just part of the data offered, so the end counts as sent only when
  // the total reaches it.
  if (fin && s.sent == s.end) s.fin_sent = true;
  if (s.sent >= s.wake_writer_at) {
    // The threshold works once; the maximum value disarms it until a writer sets a new one.
    s.wake_writer_at = UINT64_MAX;
    s.writable.notify();
  }
}

namespace {

// How much later than the armed timer an expiry may be and still leave the
// timer as it is: 1 ms, or an eighth of the time still to wait when that is
// more (a keep-alive two seconds away fires at most a quarter second early).
ngtcp2_duration timer_slack(ngtcp2_tstamp armed) {
  const ngtcp2_tstamp now = now_ts();
  const ngtcp2_duration left = armed > now ? armed - now : 0;
  return std::max<ngtcp2_duration>(NGTCP2_MILLISECONDS, left / 8);
}

}  // namespace

// Re-arming the Asio timer is dear when it is the process's earliest (the
// reactor resets its timerfd twice and wakes once), and the expiry moves on
// nearly every packet: the loss timer later with each acknowledgement, the
// pacing and acknowledgement timers to a few microseconds away or already
// past. So an expiry already due is handled in a posted turn without the
// timer, and an expiry a little later than the armed one keeps the armed
// timer: it fires early, `ngtcp2_conn_handle_expiry` finds nothing due, and
// the timer is armed again for the real expiry. An earlier expiry always
// re-arms, so no timer of ngtcp2's is ever handled late.
void ConnectionState::arm_timer() {
  if (phase == Phase::gone) return;
  const ngtcp2_tstamp at =
      (phase == Phase::closing || phase == Phase::draining) ? end_at : ngtcp2_conn_get_expiry(conn);
  if (at != UINT64_MAX && at <= now_ts()) {
    if (expiry_posted) return;
    expiry_posted = true;
    asio::post(ep->strand, [self = shared_from_this()] {
      self->expiry_posted = false;
      self->on_timer();
    });
    return;
  }
  if (at == timer_at) return;
  if (timer_at != UINT64_MAX && at > timer_at && at - timer_at <= timer_slack(timer_at)) return;
  timer_at = at;
  const auto generation = ++timer_generation;
  if (at == UINT64_MAX) {
    timer.cancel();
    return;
  }
  timer.expires_at(to_time_point(at));
  timer.async_wait([self = shared_from_this(), generation](std::error_code ec) {
    if (ec || generation != self->timer_generation) return;
    self->timer_at = UINT64_MAX;
    self->on_timer();
  });
}

void ConnectionState::on_timer() {
  if (phase == Phase::closing || phase == Phase::draining) {
    if (now_ts() < end_at) {
      arm_timer();  // armed for an expiry of the open connection
      return;
    }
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

void ConnectionState::set_closed(CloseInfo info) {
  {
    std::lock_guard lock(close_mutex);
    // The first reason wins. Later calls, such as the one in finish() with an empty reason, change
    // nothing and wake nobody.
    if (close_info) return;
    close_info = std::move(info);
  }
  // Set after the reason is stored, so whoever sees the flag can also find the reason.
  closed_flag.store(true);
  changed.notify();
  for (auto& [id, s] : streams) {
    s->readable.notify();
    s->writable.notify();
  }
  for (auto& [id, s] : incoming_bidi) s->readable.notify();
  for (auto& [id, s] : incoming_uni) s->readable.notify();
}

void ConnectionState::close_with(const ngtcp2_ccerr& ccerr, CloseInfo info) {
  if (!is_open_for_io() || conn == nullptr) return;
  set_closed(std::move(info));
  ngtcp2_path_storage ps;
  ngtcp2_path_storage_zero(&ps);
  ngtcp2_pkt_info pi{};
  const ngtcp2_ssize n =
      ngtcp2_conn_write_connection_close(conn, &ps.path, &pi, ep->tx.data(), ep->tx.size(), &ccerr, now_ts());
  // No close packet could be written, so there is nothing to repeat and no reason to wait.
  if (n <= 0) {
    finish();
    return;
  }
  // The endpoint's send buffer gets reused, so on_packet repeats the close from this copy.
  close_packet.assign(ep->tx.data(), ep->tx.data() + n);
  ep->send(close_packet.data(), close_packet.size(), remote);
  phase = Phase::closing;
  // Three probe timeouts is the period QUIC gives for late packets to arrive; with a timeout of
  // 100 ms the state stays for 300 ms.
  end_at = now_ts() + 3 * ngtcp2_conn_get_pto(conn);
  arm_timer();
}

void ConnectionState::app_close(std::uint64_t code, std::string_view reason) {
  // Whatever the peer sent is not handed over any more, even when the peer
  // closed first: a closed session must not act on input it had buffered.
  discard_received();
  if (!is_open_for_io() || conn == nullptr) return;
  flush();  // what congestion control lets out now still goes before the close
  if (!is_open_for_io()) return;
  ngtcp2_ccerr ccerr;
  ngtcp2_ccerr_default(&ccerr);
  ngtcp2_ccerr_set_application_error(&ccerr, code, reinterpret_cast<const std::uint8_t*>(reason.data()),
                                     reason.size());
  close_with(ccerr, CloseInfo{CloseInfo::Kind::application, false, code, std::string(reason)});
}

void ConnectionState::end_handshake_count() {
  if (!counted_handshake) return;
  counted_handshake = false;
  --ep->handshakes;
}

void ConnectionState::discard_received() {
  if (closed_locally) return;
  closed_locally = true;
  auto drop = [](StreamState& st) {
    st.rbuf.clear();
    st.rbuf.shrink_to_fit();
    st.recount();
    st.rpos = 0;
    st.readable.notify();
  };
  for (auto& [id, st] : streams) drop(*st);
  for (auto& [id, st] : incoming_bidi) drop(*st);
  for (auto& [id, st] : incoming_uni) drop(*st);
}

void ConnectionState::enter_draining(CloseInfo info) {
  set_closed(std::move(info));
  // Unlike closing, draining sends nothing. The ids stay registered so that late packets still
  // find this connection and are ignored.
  phase = Phase::draining;
  end_at = now_ts() + 3 * ngtcp2_conn_get_pto(conn);
  arm_timer();
}

void ConnectionState::drop(CloseInfo info) {
  set_closed(std::move(info));
  finish();
}

void ConnectionState::finish() {
  if (phase == Phase::gone) return;
  set_closed(CloseInfo{});
  phase = Phase::gone;
  end_handshake_count();
  ++timer_generation;
  timer.cancel();
  auto self = shared_from_this();  // the endpoint's map may hold the last reference
  for (auto& key : cid_keys) {
    auto it = ep->cids.find(key);
    if (it != ep->cids.end() && it->second.get() == this) ep->cids.erase(it);
  }
  cid_keys.clear();
  for (auto& [id, s] : streams) {
    s->send_closed = true;
    s->chunks.clear();
    s->recount();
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
  release_tls_session(*this);
  ep->remove_connection(this);
}

Error ConnectionState::closed_error() const {
  std::lock_guard lock(close_mutex);
  return transport_error(TransportErrc::connection_closed, close_info ? close_info->display() : "closed");
}

Error ConnectionState::handshake_error() const {
  // Tested first because the close code alone would show just a failed handshake.
  if (pin_mismatch) return transport_error(TransportErrc::fingerprint_mismatch);
  std::lock_guard lock(close_mutex);
  if (!close_info) return transport_error(TransportErrc::handshake_failed);
  const auto& info = *close_info;
  if (info.kind == CloseInfo::Kind::transport && info.code == NGTCP2_CONNECTION_REFUSED && info.by_peer) {
    return transport_error(TransportErrc::refused);
  }
  if (info.kind == CloseInfo::Kind::handshake_timeout) return transport_error(TransportErrc::timed_out);
  // Codes 0x100 to 0x1ff carry a TLS alert in the low byte: 0x178 masks to 0x100 and leaves alert
  // 120.
  if (info.kind == CloseInfo::Kind::transport && (info.code & ~std::uint64_t{0xff}) == NGTCP2_CRYPTO_ERROR) {
    const auto alert = static_cast<std::uint8_t>(info.code & 0xff);
    return transport_error(TransportErrc::handshake_failed,
                           info.by_peer ? "rejected by peer: " + alert_text(alert) : alert_text(alert));
  }
  return transport_error(TransportErrc::handshake_failed, info.display());
}

asio::awaitable<Result<std::shared_ptr<Connection>>> ConnectionState::await_handshake(Deadline deadline) {
  auto self = shared_from_this();
  for (;;) {
    // The state is tested before each wait, since the handshake may have ended before this was
    // called or between two wake-ups.
    if (closed_flag.load()) co_return fail(handshake_error());
    if (phase == Phase::open) co_return std::make_shared<Connection>(self);
    const Woken w = co_await changed.wait(deadline);
    // A handshake that completes just as the deadline passes still succeeds, because the loop goes
    // round once more. Cancellation gives up even if the connection has opened meanwhile.
    if (w == Woken::cancelled || (w == Woken::timed_out && phase != Phase::open && !closed_flag.load())) {
      drop(CloseInfo{});
      co_return fail(
          transport_error(w == Woken::cancelled ? TransportErrc::cancelled : TransportErrc::timed_out));
    }
  }
}

}  // namespace detail

std::size_t live_connection_count() noexcept { return detail::live_connections.load(); }

BufferedBytes buffered_bytes() noexcept {
  return BufferedBytes{detail::received_buffer_total.load(), detail::send_buffer_total.load()};
}

}  // namespace corvel::core::transport
