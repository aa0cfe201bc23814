// The public handles: streams, connections, incoming attempts and the server
// endpoint. Each call runs its work on the endpoint's strand (`on_strand`) or
// posts it there; the transport's error category and small public helpers
// live here too.
#include <algorithm>
#include <cstring>
#include <type_traits>

#include "transport/quic/common.hpp"
#include "transport/quic/state.hpp"

namespace corvel::core::transport {

namespace {

class TransportCategory final : public std::error_category {
 public:
  const char* name() const noexcept override { return "transport"; }
  // The switch has no default, so a compiler can warn when a new TransportErrc value lacks a text.
  // A number outside the enum falls through to the generic "transport error".
  std::string message(int value) const override {
    switch (static_cast<TransportErrc>(value)) {
      case TransportErrc::timed_out:
        return "timed out";
      case TransportErrc::cancelled:
        return "operation cancelled";
      case TransportErrc::connection_closed:
        return "connection closed";
      case TransportErrc::stream_reset:
        return "stream reset by peer";
      case TransportErrc::stream_stopped:
        return "stream stopped by peer";
      case TransportErrc::stream_done:
        return "stream already finished or reset";
      case TransportErrc::refused:
        return "connection refused by the server";
      case TransportErrc::handshake_failed:
        return "handshake failed";
      case TransportErrc::fingerprint_mismatch:
        return "server certificate does not match the pinned fingerprint";
      case TransportErrc::endpoint_closed:
        return "endpoint closed";
    }
    return "transport error";
  }
};

}  // namespace

// A single function-local instance serves the whole process, because std::error_code compares
// categories by address. Its initialisation is thread-safe.
const std::error_category& transport_category() noexcept {
  static const TransportCategory category;
  return category;
}

std::error_code make_error_code(TransportErrc e) noexcept {
  return {static_cast<int>(e), transport_category()};
}

// For example, an application close by the peer with code 7 and reason "bye" gives "closed by peer
// with application code 7 (bye)". Transport codes print in hex, so 10 becomes 0xa. The remaining
// kinds ignore by_peer, code and reason.
std::string CloseInfo::display() const {
  const char* who = by_peer ? "closed by peer" : "closed locally";
  switch (kind) {
    case Kind::application:
      return reason.empty() ? fmt::format("{} with application code {}", who, code)
                            : fmt::format("{} with application code {} ({})", who, code, reason);
    case Kind::transport:
      return reason.empty() ? fmt::format("{} with transport code {:#x}", who, code)
                            : fmt::format("{} with transport code {:#x} ({})", who, code, reason);
    case Kind::idle_timeout:
      return "idle timeout";
    case Kind::stateless_reset:
      return "stateless reset by peer";
    case Kind::handshake_timeout:
      return "handshake timed out";
    case Kind::dropped:
      return "dropped";
  }
  return "closed";
}

std::string format_address(const asio::ip::udp::endpoint& endpoint) {
  if (endpoint.address().is_v6())
    return fmt::format("[{}]:{}", endpoint.address().to_string(), endpoint.port());
  return fmt::format("{}:{}", endpoint.address().to_string(), endpoint.port());
}

TransportConfig transport_config() { return TransportConfig{}; }

using detail::ConnectionState;
using detail::on_strand;
using detail::StreamState;
using detail::transport_error;
using detail::Woken;
using detail::woken_error;

namespace {

asio::awaitable<Result<std::size_t>> read_impl(std::shared_ptr<ConnectionState> c,
                                               std::shared_ptr<StreamState> s, std::span<std::uint8_t> buffer,
                                               Deadline deadline) {
  for (;;) {
    if (c->closed_locally) co_return fail(c->closed_error());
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
      s->recount();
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
      c->maybe_retire(*s);
      co_return std::size_t{0};
    }
    if (c->closed_flag.load()) co_return fail(c->closed_error());
    const Woken w = co_await s->readable.wait(deadline);
    if (w == Woken::cancelled) co_return fail(woken_error(w));
    if (w == Woken::timed_out && s->rbuf.size() == s->rpos && !s->fin_received && s->reset_code.load() < 0) {
      co_return fail(woken_error(w));
    }
  }
}

// A stop by the peer takes precedence over a local finish or reset, so the writer learns the real
// cause. A negative stop_code means no code is known, and the message then omits it.
Error send_closed_error(const StreamState& s) {
  if (s.stopped) {
    const auto code = s.stop_code.load();
    return code >= 0
               ? transport_error(TransportErrc::stream_stopped, fmt::format("stopped with code {}", code))
               : transport_error(TransportErrc::stream_stopped);
  }
  return transport_error(TransportErrc::stream_done);
}

asio::awaitable<Result<void>> write_impl(std::shared_ptr<ConnectionState> c, std::shared_ptr<StreamState> s,
                                         std::span<const std::uint8_t> data, Deadline deadline) {
  if (c->closed_flag.load()) co_return fail(c->closed_error());
  if (s->send_closed || s->fin_requested) co_return fail(send_closed_error(*s));
  if (!data.empty()) {
    s->chunks.emplace_back(data.begin(), data.end());
    s->end += data.size();
    s->recount();
  }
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
    s->wake_writer_at = std::min(s->wake_writer_at, target);
    const Woken w = co_await s->writable.wait(deadline);
    if (w != Woken::notified && s->sent < target) co_return fail(woken_error(w));
  }
}

asio::awaitable<Result<void>> finish_impl(std::shared_ptr<ConnectionState> c,
                                          std::shared_ptr<StreamState> s) {
  if (s->fin_requested && !s->send_closed) co_return Result<void>{};
  if (s->send_closed) co_return fail(send_closed_error(*s));
  if (c->closed_flag.load()) co_return fail(c->closed_error());
  s->fin_requested = true;
  if (!s->in_send_queue) {
    s->in_send_queue = true;
    c->send_queue.push_back(s);
  }
  // Sent now, as a write is: posting the pass would cost the frame path one
  // more turn of the io thread per stream.
  c->flush();
  co_return Result<void>{};
}

// Both halves share one StreamState, and each releases its own direction when destroyed, so they
// can be dropped independently.
BidiStream make_bidi(const std::shared_ptr<ConnectionState>& c, const std::shared_ptr<StreamState>& s) {
  return BidiStream{std::make_shared<RecvStream>(c, s), std::make_shared<SendStream>(c, s)};
}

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
    if (!c->accepting) co_return fail(transport_error(TransportErrc::stream_done));
    const Woken w = co_await c->changed.wait(deadline);
    if (w != Woken::notified && queue.empty()) co_return fail(woken_error(w));
  }
}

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
      // A blocked stream id is the one error that can clear by itself, when the peer raises its
      // limit, so it leads to the wait below. Other errors end the call.
      if (rv != NGTCP2_ERR_STREAM_ID_BLOCKED) {
        co_return fail(Error(fmt::format("opening a stream: {}", ngtcp2_strerror(rv))));
      }
    }
    const Woken w = co_await c->changed.wait(deadline);
    if (w != Woken::notified) {
      // One last try: credit may have arrived together with the deadline.
      if (w == Woken::timed_out && c->conn != nullptr && c->phase == ConnectionState::Phase::open &&
          (bidi ? ngtcp2_conn_get_streams_bidi_left(c->conn) : ngtcp2_conn_get_streams_uni_left(c->conn)) >
              0) {
        continue;
      }
      co_return fail(woken_error(w));
    }
  }
}

// Every exit with a CloseInfo counts as success, whatever the kind of close; errors here mean only
// that the wait itself ended early.
asio::awaitable<Result<CloseInfo>> wait_closed_impl(std::shared_ptr<ConnectionState> c, Deadline deadline) {
  for (;;) {
    {
      // The inner scope releases the mutex before the co_await. Holding it while suspended would
      // block close_info() on other threads.
      std::lock_guard lock(c->close_mutex);
      if (c->close_info) co_return *c->close_info;
    }
    const Woken w = co_await c->changed.wait(deadline);
    if (w != Woken::notified && !c->closed_flag.load()) co_return fail(woken_error(w));
  }
}

}  // namespace

// RecvStream

RecvStream::RecvStream(std::shared_ptr<detail::ConnectionState> conn,
                       std::shared_ptr<detail::StreamState> stream)
    : conn_(std::move(conn)), stream_(std::move(stream)) {}

// The handle may die on any thread, so the release is posted to the strand. The lambda copies both
// shared pointers because the members are gone by the time it runs.
RecvStream::~RecvStream() {
  asio::post(conn_->ep->strand, [c = conn_, s = stream_] {
    if (!s->read_done)
      c->release_reader(*s, 0, false);
    else {
      s->reader_released = true;
      c->maybe_retire(*s);
    }
  });
}

asio::awaitable<Result<std::size_t>> RecvStream::read_some(std::span<std::uint8_t> buffer) {
  return read_some(buffer, Deadline::max());
}

asio::awaitable<Result<std::size_t>> RecvStream::read_some(std::span<std::uint8_t> buffer,
                                                           Deadline deadline) {
  return on_strand(conn_->ep->strand, read_impl(conn_, stream_, buffer, deadline));
}

// Has no effect once reading has ended by FIN or reset. The check runs on the strand, where
// read_done is written.
void RecvStream::stop(std::uint64_t code) {
  asio::post(conn_->ep->strand, [c = conn_, s = stream_, code] {
    if (!s->read_done) c->release_reader(*s, code, true);
  });
}

// Reads the atomic directly, so it needs no strand; the negative "none" value becomes nullopt.
std::optional<std::uint64_t> RecvStream::reset_code() const {
  const auto code = stream_->reset_code.load();
  return code >= 0 ? std::optional<std::uint64_t>(static_cast<std::uint64_t>(code)) : std::nullopt;
}

std::int64_t RecvStream::id() const noexcept { return stream_->id; }

// SendStream

SendStream::SendStream(std::shared_ptr<detail::ConnectionState> conn,
                       std::shared_ptr<detail::StreamState> stream)
    : conn_(std::move(conn)), stream_(std::move(stream)) {}

SendStream::~SendStream() {
  asio::post(conn_->ep->strand, [c = conn_, s = stream_] { c->release_writer(*s); });
}

// The timeout is turned into a deadline when this is called, not when the result is awaited, and
// it covers the whole write.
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

// Dropping the handle requests a close with code 0, even if stream handles still hold the state.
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

// The reason is copied into a string because the caller's view may be gone before the posted work
// runs.
void Connection::close(std::uint64_t code, std::string_view reason) {
  asio::post(state_->ep->strand, [c = state_, code, r = std::string(reason)] { c->app_close(code, r); });
}

void Connection::stop_accepting(std::uint64_t code) {
  asio::post(state_->ep->strand, [c = state_, code] { c->stop_accepting(code); });
}

void Connection::raise_limits() {
  asio::post(state_->ep->strand, [c = state_] { c->raise_limits(); });
}

asio::awaitable<Result<CloseInfo>> Connection::wait_closed(Deadline deadline) {
  return on_strand(state_->ep->strand, wait_closed_impl(state_, deadline));
}

// Callable off the strand: the mutex guards the value and a copy is returned. Empty until the
// close is recorded.
std::optional<CloseInfo> Connection::close_info() const {
  std::lock_guard lock(state_->close_mutex);
  return state_->close_info;
}

const asio::ip::udp::endpoint& Connection::peer_address() const noexcept { return state_->remote; }

Clock::time_point Connection::last_received() const noexcept {
  return Clock::time_point(Clock::duration(state_->last_received.load(std::memory_order_relaxed)));
}

std::optional<std::chrono::nanoseconds> Connection::smoothed_rtt() const noexcept {
  const std::uint64_t rtt = state_->smoothed_rtt.load(std::memory_order_relaxed);
  if (rtt == 0) return std::nullopt;
  return std::chrono::nanoseconds(static_cast<std::int64_t>(rtt));
}
const asio::ip::udp::endpoint& Connection::local_address() const noexcept { return state_->local; }

// Incoming

Incoming::Incoming(std::shared_ptr<detail::EndpointState> endpoint, std::shared_ptr<detail::Attempt> attempt)
    : endpoint_(std::move(endpoint)), attempt_(std::move(attempt)) {}

// An attempt that was neither admitted nor refused is refused here, so dropping the handle doesn't
// leave it undecided.
Incoming::~Incoming() {
  if (!decided_) refuse();
}

const asio::ip::udp::endpoint& Incoming::peer_address() const noexcept { return attempt_->peer; }

// decided_ is set on the calling thread before posting, so a second call, or the destructor, posts
// nothing more.
void Incoming::refuse() {
  if (decided_) return;
  decided_ = true;
  asio::post(endpoint_->strand, [ep = endpoint_, a = attempt_] { ep->refuse(*a); });
}

asio::awaitable<Result<std::shared_ptr<Connection>>> Incoming::admit(Deadline deadline) {
  // Set before the work starts, so destroying this object while admission is pending doesn't also
  // refuse the attempt. The coroutine gets its own copies of the shared pointers.
  decided_ = true;
  return on_strand(endpoint_->strand, detail::admit(endpoint_, attempt_, deadline));
}

// ServerEndpoint

ServerEndpoint::ServerEndpoint(std::shared_ptr<detail::EndpointState> state) : state_(std::move(state)) {}

ServerEndpoint::~ServerEndpoint() { close(); }

asio::ip::udp::endpoint ServerEndpoint::local_address() const { return state_->local; }

asio::awaitable<Result<std::unique_ptr<Incoming>>> ServerEndpoint::accept() {
  return on_strand(state_->strand, detail::next_attempt(state_));
}

// Returns before the endpoint has closed. The captured state keeps it alive until the posted close
// has run, even when called from the destructor.
void ServerEndpoint::close() {
  asio::post(state_->strand, [s = state_] { s->close(); });
}

// Both counts are snapshots read without the strand and may be out of date by the time they are
// used.
std::size_t ServerEndpoint::connection_count() const noexcept { return state_->connection_count.load(); }
std::size_t ServerEndpoint::pending_count() const noexcept { return state_->pending_count.load(); }

}  // namespace corvel::core::transport
