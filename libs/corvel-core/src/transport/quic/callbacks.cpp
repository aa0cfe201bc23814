// The ngtcp2 callbacks: they only record state; I/O happens after read_pkt.
#include "transport/quic/callbacks.hpp"

#include <algorithm>

#include "transport/quic/common.hpp"
#include "transport/quic/state.hpp"
#include "transport/quic/tls.hpp"

namespace corvel::core::transport::detail {

namespace {

// The pointer is the one given to ngtcp2 when the connection was created; conn_ref carries the
// same one, which is why conn_of_ref can use this too.
ConnectionState* state_of(void* user_data) { return static_cast<ConnectionState*>(user_data); }

void rand_cb(std::uint8_t* dest, std::size_t len, const ngtcp2_rand_ctx*) { random_fill(dest, len); }

int get_new_connection_id_cb(ngtcp2_conn*, ngtcp2_cid* cid, std::uint8_t* token, std::size_t cidlen,
                             void* ud) {
  auto* c = state_of(ud);
  *cid = random_cid(cidlen);
  // The token depends on the reset secret and the id alone, so it can be derived again without any
  // connection state.
  if (ngtcp2_crypto_generate_stateless_reset_token(token, c->ep->reset_secret.data(),
                                                   c->ep->reset_secret.size(), cid) != 0) {
    return NGTCP2_ERR_CALLBACK_FAILURE;
  }
  auto key = cid_key(*cid);
  // The key is kept on both sides: the endpoint's map routes packets by it, and cid_keys lets
  // finish() remove what was added.
  c->cid_keys.push_back(key);
  c->ep->add_cid(key, c->shared_from_this());
  return 0;
}

int remove_connection_id_cb(ngtcp2_conn*, const ngtcp2_cid* cid, void* ud) {
  auto* c = state_of(ud);
  auto key = cid_key(*cid);
  auto it = c->ep->cids.find(key);
  // The entry is erased only while it still points to this connection, so one that belongs to
  // another connection stays.
  if (it != c->ep->cids.end() && it->second.get() == c) c->ep->cids.erase(it);
  std::erase(c->cid_keys, key);
  return 0;
}

int handshake_completed_cb(ngtcp2_conn*, void* ud) {
  auto* c = state_of(ud);
  if (!c->server && !selected_corvel_alpn(c->tls)) {
    c->alpn_rejected = true;
    return NGTCP2_ERR_CALLBACK_FAILURE;
  }
  c->phase = ConnectionState::Phase::open;
  c->end_handshake_count();
  c->changed.notify();
  return 0;
}

int recv_stream_data_cb(ngtcp2_conn*, std::uint32_t flags, std::int64_t id, std::uint64_t,
                        const std::uint8_t* data, std::size_t len, void* ud, void*) {
  auto* c = state_of(ud);
  auto it = c->streams.find(id);
  if (it == c->streams.end()) {
    // A stream we stopped reading and forgot: hand the credit straight back.
    c->give_credit(len, id);
    return 0;
  }
  auto& s = *it->second;
  if (s.read_done || s.reader_released || s.unwanted || c->closed_locally) {
    c->give_credit(len, id);
  } else if (len > 0) {
    s.rbuf.insert(s.rbuf.end(), data, data + len);
    s.recount();
  }
  if ((flags & NGTCP2_STREAM_DATA_FLAG_FIN) != 0) s.fin_received = true;
  s.readable.notify();
  return 0;
}

int stream_open_cb(ngtcp2_conn*, std::int64_t id, void* ud) {
  auto* c = state_of(ud);
  auto s = c->add_stream(id, false);
  if (!c->accepting) {
    s->unwanted = true;
    c->unwanted.push_back(s);
    return 0;
  }
  (s->bidi ? c->incoming_bidi : c->incoming_uni).emplace(id, s);
  c->changed.notify();
  return 0;
}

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
    if (coded && !s->reset_local && !delivered && (s->local && !s->bidi ? true : s->reset_code.load() < 0)) {
      s->stopped = true;
      s->stop_code.store(static_cast<std::int64_t>(code));
    }
    s->send_closed = true;
    s->chunks.clear();
    s->recount();
  }
  if (!s->read_done && !s->fin_received && coded && s->reset_code.load() < 0 && !(s->local && !s->bidi)) {
    s->reset_code.store(static_cast<std::int64_t>(code));
  }
  s->readable.notify();
  s->writable.notify();
  c->maybe_retire(*s);
  return 0;
}

int stream_reset_cb(ngtcp2_conn*, std::int64_t id, std::uint64_t, std::uint64_t code, void* ud, void*) {
  auto* c = state_of(ud);
  auto it = c->streams.find(id);
  if (it == c->streams.end()) return 0;
  auto s = it->second;
  s->reset_code.store(static_cast<std::int64_t>(code));
  // Bytes received but never read still hold connection credit.
  const std::size_t unread = s->rbuf.size() - s->rpos;
  if (unread > 0) c->give_credit(unread, -1);
  s->rbuf.clear();
  s->rbuf.shrink_to_fit();
  s->rpos = 0;
  s->recount();
  // ngtcp2 1.11 never closes a peer's unidirectional stream whose first
  // frame was RESET_STREAM; treat the reset as the end of such a stream.
  if (!s->local && !s->bidi) s->transport_closed = true;
  s->readable.notify();
  c->maybe_retire(*s);
  return 0;
}

int acked_stream_data_offset_cb(ngtcp2_conn*, std::int64_t id, std::uint64_t offset, std::uint64_t len,
                                void* ud, void*) {
  auto* c = state_of(ud);
  auto it = c->streams.find(id);
  if (it == c->streams.end()) return 0;
  auto& s = *it->second;
  s.acked = std::max(s.acked, offset + len);
  while (!s.chunks.empty() && s.chunks_base + s.chunks.front().size() <= s.acked) {
    s.chunks_base += s.chunks.front().size();
    s.chunks.pop_front();
  }
  s.recount();
  return 0;
}

int extend_max_local_streams_cb(ngtcp2_conn*, std::uint64_t, void* ud) {
  // The new limit isn't stored; the waiter has to try again to open its stream.
  state_of(ud)->changed.notify();
  return 0;
}

int extend_max_stream_data_cb(ngtcp2_conn*, std::int64_t, std::uint64_t, void*, void*) { return 0; }

int recv_stateless_reset_cb(ngtcp2_conn*, const ngtcp2_pkt_stateless_reset*, void* ud) {
  // Read by handle_read_error, which otherwise would look for a close code that a stateless reset
  // doesn't carry.
  state_of(ud)->stateless_reset = true;
  return 0;
}

ngtcp2_callbacks make_callbacks(bool server) {
  // Members not set below stay null. The two sides differ in the first packets alone: a client
  // sends the first Initial and may be told to retry, and a server answers that Initial.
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

}  // namespace

const ngtcp2_callbacks* ngtcp2_callbacks_for(bool server) {
  // Both tables are built on the first call, and the language makes that initialization safe
  // across threads.
  static const ngtcp2_callbacks server_callbacks = make_callbacks(true);
  static const ngtcp2_callbacks client_callbacks = make_callbacks(false);
  return server ? &server_callbacks : &client_callbacks;
}

// Reads conn at the time of the call, so the result is null before creation and after finish().
ngtcp2_conn* conn_of_ref(ngtcp2_crypto_conn_ref* ref) { return state_of(ref->user_data)->conn; }

}  // namespace corvel::core::transport::detail
