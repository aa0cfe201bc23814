// The endpoint: one UDP socket, the map from connection ids to connections,
// version negotiation, stateless resets, connection attempts waiting for the
// application, and dialling. Runs on its strand.
#include <algorithm>
#include <atomic>
#include <cctype>
#include <cstring>

#include "corvel/core/crypto.hpp"
#include "transport/quic/common.hpp"
#include "transport/quic/state.hpp"
#include "transport/quic/tls.hpp"
#include "transport/quic/udp.hpp"

namespace corvel::core::transport {

namespace detail {

namespace {

constexpr std::size_t kMaxAttempts = 64;
constexpr std::size_t kRxBatch = 64;
// Handshake packets handled per turn of the handshake queue, and the most
// that wait for a turn. A turn costs at most a few milliseconds of TLS work
// (the server's first flight signs and derives keys).
constexpr std::size_t kHandshakePacketsPerTurn = 4;
constexpr std::size_t kMaxQueuedHandshakePackets = 256;
// How long a Retry token stays good.
constexpr ngtcp2_duration kRetryTokenLifetime = 10 * NGTCP2_SECONDS;

// Every Retry a server endpoint of this process sent, for `retries_sent()`.
std::atomic<std::uint64_t> retries_sent_total{0};

}  // namespace

// ---- EndpointState

EndpointState::EndpointState(asio::any_io_executor executor, bool is_server, TransportConfig cfg)
    : strand(asio::make_strand(executor)), socket(strand), server(is_server), config(cfg) {}

// Each ConnectionState holds a shared pointer to its endpoint, so the TLS material released here
// outlives the sessions built on it.
EndpointState::~EndpointState() { release_endpoint_tls(*this); }

namespace {

// Asio reports socket errors in its own category; the chain keeps them as
// operating-system codes so that `has_code(std::errc::…)` finds them.
Error socket_error(const std::error_code& ec) {
  if (ec.category() == asio::error::get_system_category()) return Error::system(ec.value());
  return Error::system(ec);
}

}  // namespace

Result<void> EndpointState::open(const udp::endpoint& bind) {
  std::error_code ec;
  const auto context = "binding " + format_address(bind);
  ec = udp_io::open_socket(socket, bind.protocol());
  if (ec) return fail(socket_error(ec).context(context));
  socket.bind(bind, ec);
  if (ec) return fail(socket_error(ec).context(context));
  socket.non_blocking(true, ec);
  socket.set_option(asio::socket_base::receive_buffer_size(4 << 20), ec);
  socket.set_option(asio::socket_base::send_buffer_size(4 << 20), ec);
  udp_io::tune_socket(socket, bind);
  local = socket.local_endpoint(ec);
  if (ec) return fail(socket_error(ec).context(context));
  return {};
}

// Waits for the socket to become readable, then takes what waits in batches
// (one system call for up to `ReceiveSlots::kSlots` datagrams where the
// system allows it) until a batch comes back short or `kRxBatch` datagrams
// were handled. Waiting re-registers the socket with the reactor, which
// reports it at once when datagrams are still waiting.
void EndpointState::start_receive() {
  if (closed) return;
  socket.async_wait(udp::socket::wait_read, [self = shared_from_this()](std::error_code ec) {
    if (self->closed || ec == asio::error::operation_aborted) return;
    if (ec) {
      logger()->debug("waiting to receive failed: {}", ec.message());
    } else {
      self->receive_waiting();
    }
    self->start_receive();
  });
}

void EndpointState::receive_waiting() {
  for (std::size_t handled = 0; handled < kRxBatch && !closed;) {
    std::error_code ec;
    const std::size_t n = udp_io::receive_datagrams(socket, rx, ec);
    for (std::size_t i = 0; i < n && !closed; ++i)
      on_datagram(rx.slot(i), rx.received[i].size, rx.received[i].from);
    handled += n;
    if (ec && ec != asio::error::would_block && ec != asio::error::try_again) {
      logger()->debug("receive failed: {}", ec.message());
    }
    if (n < udp_io::ReceiveSlots::kSlots) break;
  }
  auto flushing = std::move(touched);
  touched.clear();
  for (auto& c : flushing) c->flush();
}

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
    auto conn = it->second;
    if (conn->server && conn->phase == ConnectionState::Phase::handshaking) {
      defer_handshake_packet(data, size, from);
      return;
    }
    conn->on_packet(data, size, from);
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
  if (pending.contains(key) || attempts.size() >= kMaxAttempts || pending.size() >= 4 * kMaxAttempts) return;
  std::optional<ngtcp2_cid> odcid;
  if (hd.tokenlen > 0 && hd.token[0] == NGTCP2_CRYPTO_TOKEN_MAGIC_RETRY) {
    ngtcp2_cid original{};
    const auto remote = to_addr(from);
    if (ngtcp2_crypto_verify_retry_token(&original, hd.token, hd.tokenlen, retry_secret.data(),
                                         retry_secret.size(), hd.version, remote.addr, remote.addrlen,
                                         &hd.dcid, kRetryTokenLifetime, now_ts()) != 0) {
      return;  // forged, stale, or from another address
    }
    odcid = original;
  }
  // Under way: handshakes started and attempts not yet decided.
  const std::size_t load = handshakes + pending.size();
  if (!odcid && load >= config.max_handshakes) {
    send_retry(hd, from);
    return;
  }
  if (load >= 2 * config.max_handshakes) return;
  auto attempt = std::make_shared<Attempt>();
  attempt->odcid = odcid;
  if (odcid) attempt->token.assign(hd.token, hd.token + hd.tokenlen);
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

void EndpointState::send_retry(const ngtcp2_pkt_hd& hd, const udp::endpoint& from) {
  const ngtcp2_cid retry_scid = random_cid(kScidLen);
  std::array<std::uint8_t, NGTCP2_CRYPTO_MAX_RETRY_TOKENLEN> token{};
  const auto remote = to_addr(from);
  const ngtcp2_ssize tokenlen =
      ngtcp2_crypto_generate_retry_token(token.data(), retry_secret.data(), retry_secret.size(), hd.version,
                                         remote.addr, remote.addrlen, &retry_scid, &hd.dcid, now_ts());
  if (tokenlen < 0) return;
  const ngtcp2_ssize n =
      ngtcp2_crypto_write_retry(tx.data(), tx.size(), hd.version, &hd.scid, &retry_scid, &hd.dcid,
                                token.data(), static_cast<std::size_t>(tokenlen));
  if (n <= 0) return;
  send(tx.data(), static_cast<std::size_t>(n), from);
  retries_sent_total.fetch_add(1, std::memory_order_relaxed);
}

void EndpointState::defer_handshake_packet(const std::uint8_t* data, std::size_t size,
                                           const udp::endpoint& from, bool first) {
  if (handshake_queue.size() >= kMaxQueuedHandshakePackets) {
    if (!first) return;  // lost like any datagram; the peer retransmits
    handshake_queue.pop_back();
  }
  HandshakePacket packet{std::vector<std::uint8_t>(data, data + size), from};
  if (first) {
    handshake_queue.push_front(std::move(packet));
  } else {
    handshake_queue.push_back(std::move(packet));
  }
  if (handshake_turn_posted) return;
  handshake_turn_posted = true;
  asio::post(strand, [self = shared_from_this()] { self->handshake_turn(); });
}

// One turn of the handshake queue: a few packets, then the strand serves
// whatever else waits before the next turn.
void EndpointState::handshake_turn() {
  handshake_turn_posted = false;
  if (closed) {
    handshake_queue.clear();
    return;
  }
  std::vector<std::shared_ptr<ConnectionState>> worked;
  for (std::size_t i = 0; i < kHandshakePacketsPerTurn && !handshake_queue.empty(); ++i) {
    HandshakePacket packet = std::move(handshake_queue.front());
    handshake_queue.pop_front();
    ngtcp2_version_cid vc{};
    if (ngtcp2_pkt_decode_version_cid(&vc, packet.data.data(), packet.data.size(), kScidLen) != 0) continue;
    auto it = cids.find(cid_key(vc.dcid, vc.dcidlen));
    if (it == cids.end()) continue;
    auto conn = it->second;
    conn->on_packet(packet.data.data(), packet.data.size(), packet.from);
    if (conn->phase != ConnectionState::Phase::gone &&
        std::find(worked.begin(), worked.end(), conn) == worked.end()) {
      worked.push_back(conn);
    }
  }
  for (auto& c : worked) c->flush();
  if (!handshake_queue.empty() && !handshake_turn_posted) {
    handshake_turn_posted = true;
    asio::post(strand, [self = shared_from_this()] { self->handshake_turn(); });
  }
}

// Answers without creating a connection, with the client's ids swapped. Once the attempt is
// forgotten, a further Initial with the same id counts as a new attempt.
void EndpointState::refuse(Attempt& attempt) {
  if (!closed) {
    const ngtcp2_ssize n =
        ngtcp2_crypto_write_connection_close(tx.data(), tx.size(), attempt.version, &attempt.scid,
                                             &attempt.dcid, NGTCP2_CONNECTION_REFUSED, nullptr, 0);
    if (n > 0) send(tx.data(), static_cast<std::size_t>(n), attempt.peer);
  }
  forget(attempt);
}

void EndpointState::forget(const Attempt& attempt) {
  auto it = pending.find(attempt.key);
  // Compares identity as well as key, so a late call for an old attempt cannot remove a newer one
  // stored under the same id.
  if (it != pending.end() && it->second.get() == &attempt) pending.erase(it);
  pending_count.store(pending.size());
}

// Looks for a peer's reset token in the last 16 bytes of the datagram. The smallest candidate has
// 5 random bytes, 1 header byte and the token, 22 in all. On a match the packet goes to that
// connection, where ngtcp2 recognises the reset.
bool EndpointState::try_stateless_reset_match(const std::uint8_t* data, std::size_t size,
                                              const udp::endpoint& from) {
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
        keep->on_packet(data, size, from);
        return true;
      }
    }
  }
  return false;
}

void EndpointState::send_stateless_reset(const ngtcp2_version_cid& vc, std::size_t size,
                                         const udp::endpoint& from) {
  // Shorter than the packet that triggered it, never under 22 bytes, and at
  // most 16 a second.
  if (size < 23 || vc.dcidlen != kScidLen) return;
  const ngtcp2_tstamp ts = now_ts();
  // Restarts the count once more than a second has passed since the window opened; the 17th reset
  // within a window is dropped.
  if (ts - reset_window_start > NGTCP2_SECONDS) {
    reset_window_start = ts;
    resets_in_window = 0;
  }
  if (++resets_in_window > 16) return;
  ngtcp2_cid dcid{};
  ngtcp2_cid_init(&dcid, vc.dcid, vc.dcidlen);
  std::array<std::uint8_t, NGTCP2_STATELESS_RESET_TOKENLEN> token{};
  if (ngtcp2_crypto_generate_stateless_reset_token(token.data(), reset_secret.data(), reset_secret.size(),
                                                   &dcid) != 0) {
    return;
  }
  // A 23-byte trigger gives total 22 and 5 random bytes, the minimum; a 100-byte trigger is capped
  // at 43, giving 26.
  const std::size_t total = std::min<std::size_t>(size - 1, 43);
  const std::size_t randlen = total - 1 - NGTCP2_STATELESS_RESET_TOKENLEN;
  std::array<std::uint8_t, 64> rand{};
  random_fill(rand.data(), randlen);
  const ngtcp2_ssize n =
      ngtcp2_pkt_write_stateless_reset(tx.data(), tx.size(), token.data(), rand.data(), randlen);
  if (n > 0) send(tx.data(), static_cast<std::size_t>(n), from);
}

// False means the socket is full and the caller should stop until wait_writable flushes again.
// Other errors are logged and return true, because waiting for the socket to drain would not cure
// them.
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

// The flag keeps a single wait outstanding however many sends fail. The list is copied because a
// flush may end a connection and remove it from `connections`.
void EndpointState::wait_writable() {
  if (write_wait_posted || closed) return;
  write_wait_posted = true;
  socket.async_wait(udp::socket::wait_write, [self = shared_from_this()](std::error_code) {
    self->write_wait_posted = false;
    auto conns = self->connections;
    for (auto& c : conns) c->flush();
  });
}

// Sends `size` bytes as datagrams of `segment` bytes, the last possibly shorter: 3000 bytes with
// segment 1200 leave as 1200, 1200 and 600. If offload is unsupported, `gso` is cleared for the
// rest of the endpoint's life and the same data falls through to the loop below.
bool EndpointState::send_segments(const std::uint8_t* data, std::size_t size, std::size_t segment,
                                  const udp::endpoint& to) {
  if (closed) return true;
  if (size > segment && gso) {
    const auto r = udp_io::send_segments(socket, data, size, segment, to);
    switch (r.status) {
      case udp_io::SendStatus::sent:
        return true;
      case udp_io::SendStatus::would_block:
        wait_writable();
        return false;
      case udp_io::SendStatus::failed:
        logger()->debug("sending to {} failed: {}", format_address(to), r.error.message());
        return true;
      case udp_io::SendStatus::unsupported:
        logger()->debug("segmentation offload unavailable ({}); sending datagrams one by one",
                        r.error.message());
        gso = false;
        break;
    }
  }
  for (std::size_t at = 0; at < size; at += segment) {
    if (!send(data + at, std::min(segment, size - at), to)) return false;
  }
  return true;
}

// Several ids may lead to one connection, so it joins `connections` on the first id only.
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
  // A client endpoint serves its own connection and closes with the last one; a server keeps
  // listening.
  if (!server && connections.empty()) close();
}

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
  handshake_queue.clear();
  pending_count.store(0);
  attempt_ready.notify();
}

// ---- Accepting and dialling

asio::awaitable<Result<std::shared_ptr<Connection>>> admit(std::shared_ptr<EndpointState> ep,
                                                           std::shared_ptr<Attempt> attempt,
                                                           Deadline deadline) {
  ep->forget(*attempt);
  if (ep->closed) co_return fail(transport_error(TransportErrc::endpoint_closed));
  auto c = std::make_shared<ConnectionState>(ep, true, ep->local, attempt->peer);
  if (auto r = c->init_server(*attempt); !r) {
    c->finish();
    co_return fail(Error(r.error().display(), transport_error(TransportErrc::handshake_failed)));
  }
  c->counted_handshake = true;
  ++ep->handshakes;
  // The Initial waits its turn with every other handshake packet, ahead of
  // those that came later.
  ep->defer_handshake_packet(attempt->packet.data(), attempt->packet.size(), attempt->peer, true);
  co_return co_await c->await_handshake(deadline);
}

asio::awaitable<Result<std::unique_ptr<Incoming>>> next_attempt(std::shared_ptr<EndpointState> ep) {
  for (;;) {
    if (ep->closed) co_return fail(transport_error(TransportErrc::endpoint_closed));
    if (!ep->attempts.empty()) {
      // The attempt leaves the queue but stays in `pending`, so repeats of its Initial are still
      // recognised while the application decides.
      auto attempt = ep->attempts.front();
      ep->attempts.pop_front();
      co_return std::make_unique<Incoming>(ep, attempt);
    }
    const Woken w = co_await ep->attempt_ready.wait(Deadline::max());
    if (w == Woken::cancelled) co_return fail(woken_error(w));
  }
}

namespace {

asio::awaitable<Result<std::shared_ptr<Connection>>> dial(std::shared_ptr<EndpointState> ep,
                                                          udp::endpoint remote, std::string pin,
                                                          std::vector<std::string> alpn, Deadline deadline) {
  auto c = std::make_shared<ConnectionState>(ep, false, ep->local, remote);
  c->pin = std::move(pin);
  c->alpn = std::move(alpn);
  if (auto r = c->init_client(); !r) {
    // Besides freeing what was built, this closes the client endpoint, which has no other
    // connection.
    c->finish();
    co_return fail(std::move(r).error());
  }
  ep->start_receive();
  c->flush();
  co_return co_await c->await_handshake(deadline);
}

}  // namespace

}  // namespace detail

std::uint64_t retries_sent() noexcept { return detail::retries_sent_total.load(std::memory_order_relaxed); }

Result<std::shared_ptr<ServerEndpoint>> server_endpoint(asio::any_io_executor executor,
                                                        const asio::ip::udp::endpoint& bind,
                                                        const HostIdentity& identity,
                                                        const TransportConfig& config) {
  auto ep = std::make_shared<detail::EndpointState>(executor, true, config);
  if (auto r = detail::configure_endpoint_tls(*ep, &identity); !r) return fail(std::move(r).error());
  // The stateless-reset secret survives restarts: it derives from the key.
  std::vector<std::uint8_t> material(identity.private_key);
  const std::string_view label = "corvel stateless reset";
  material.insert(material.end(), label.begin(), label.end());
  ep->reset_secret = crypto::sha256(material);
  detail::random_fill(ep->retry_secret.data(), ep->retry_secret.size());
  if (auto r = ep->open(bind); !r) return fail(std::move(r).error());
  asio::post(ep->strand, [ep] { ep->start_receive(); });
  return std::make_shared<ServerEndpoint>(ep);
}

asio::awaitable<Result<std::shared_ptr<Connection>>> connect(asio::any_io_executor executor,
                                                             asio::ip::udp::endpoint remote,
                                                             std::string pinned_fingerprint,
                                                             Deadline deadline, ConnectOptions options) {
  auto ep = std::make_shared<detail::EndpointState>(executor, false, options.config);
  if (auto r = detail::configure_endpoint_tls(*ep, nullptr); !r) co_return fail(std::move(r).error());
  ep->reset_secret = {};
  detail::random_fill(ep->reset_secret.data(), ep->reset_secret.size());
  asio::ip::udp::endpoint local_bind = options.local.value_or(
      asio::ip::udp::endpoint(remote.address().is_v6() ? asio::ip::address(asio::ip::address_v6::any())
                                                       : asio::ip::address(asio::ip::address_v4::any()),
                              0));
  if (auto r = ep->open(local_bind); !r) co_return fail(std::move(r).error());
  std::string pin = pinned_fingerprint;
  // The pin is later compared as exact text, so its letters are brought to lower case first.
  std::transform(pin.begin(), pin.end(), pin.begin(),
                 [](unsigned char ch) { return static_cast<char>(std::tolower(ch)); });
  co_return co_await detail::on_strand(
      ep->strand, detail::dial(ep, remote, std::move(pin), std::move(options.alpn), deadline));
}

}  // namespace corvel::core::transport
