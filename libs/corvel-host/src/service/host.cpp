#include "corvel/host/service/host.hpp"

#include <atomic>
#include <map>
#include <mutex>
#include <optional>

#include <asio/co_spawn.hpp>
#include <asio/steady_timer.hpp>
#include <asio/strand.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/experimental/concurrent_channel.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "corvel/core/async/message_io.hpp"
#include "corvel/core/log.hpp"
#include "corvel/core/utf8.hpp"
#include "corvel/core/wire/close_codes.hpp"
#include "corvel/core/wire/protocol.hpp"
#include "corvel/core/transport/connection.hpp"
#include "service/admission.hpp"
#include "service/host_inner.hpp"

namespace corvel::host {

using core::ClientHello;
using core::ClientMessage;
using core::DenyReason;
using core::Error;
using core::fail;
using core::HostMessage;
using core::Result;
using core::transport::after;
using core::transport::BidiStream;
using core::transport::Clock;
using core::transport::Connection;
using core::transport::Deadline;
using core::transport::TransportErrc;

namespace detail {

std::shared_ptr<spdlog::logger> host_logger() {
  static const auto log = core::log::get("host");
  return log;
}

// The timer lives in the coroutine's frame, so it lasts as long as the wait; destroying it earlier
// would cancel the wait.
asio::awaitable<void> steady_sleep_until(Clock::time_point until) {
  asio::steady_timer timer(co_await asio::this_coro::executor, until);
  co_await timer.async_wait(asio::use_awaitable);
}

void Inner::end_session(core::AppClose close) {
  std::optional<ActiveSession> current;
  {
    std::lock_guard lock(session_lock);
    current = session;
  }
  if (!current) return;
  // The input stops before the answer: whatever the device had sent and the
  // transport or the session still held is not injected any more.
  input->cut(current->id);
  current->connection->close(close.code, close.reason);
}

// Check and reset happen under one lock, so two connections presenting the same token cannot both
// succeed. The expiry instant itself is already too late: an offer expiring at 100 is refused when
// now() is 100.
bool Inner::consume_token(std::string_view token) {
  std::lock_guard lock(offer_lock);
  if (!offer || now() >= offer->expires_at) return false;
  // Compared in constant time, so that the duration does not tell how much of a guessed token was
  // right.
  if (!core::constant_time_eq(offer->token, token)) return false;
  offer.reset();
  return true;
}

}  // namespace detail

namespace {

using detail::ActiveOffer;
using detail::Answer;
using detail::Inner;

std::shared_ptr<spdlog::logger> logger() { return detail::host_logger(); }

// Reads through `stream`, every read bounded by one deadline.
using core::transport::BoundedReader;

asio::awaitable<Result<void>> send(core::transport::SendStream& writer, const HostMessage& message) {
  auto written = co_await core::write_message<HostMessage>(writer, message);
  if (!written) co_return fail(core::to_error(written.error()));
  co_return Result<void>();
}

enum class Approval { approved, rejected, timed_out };

// Waits for the user's answer, the approval deadline (on the host's clock)
// or the connection closing, whichever comes first.
asio::awaitable<Approval> await_approval(Inner& inner, Connection& conn, Answer& answer,
                                         Clock::time_point deadline) {
  using namespace asio::experimental::awaitable_operators;
  // The operand order fixes the indexes tested below: 0 is the answer, 1 the closed connection, 2
  // the deadline. The first to complete cancels the other two.
  auto outcome = co_await (answer.async_receive(asio::experimental::as_tuple(asio::use_awaitable)) ||
                           conn.wait_closed(Deadline::max()) || inner.sleep_until(deadline));
  if (outcome.index() == 0) {
    const auto& answered = std::get<0>(outcome);
    // An error means the channel went away unanswered.
    co_return (!std::get<0>(answered) && std::get<1>(answered)) ? Approval::approved : Approval::rejected;
  }
  if (outcome.index() == 2) co_return Approval::timed_out;
  // Index 1: a device that left while the user was deciding counts as rejected.
  co_return Approval::rejected;
}

// Admitted (none), refused with a reason, or failed.
using Verdict = Result<std::optional<DenyReason>>;

asio::awaitable<Verdict> pair(Inner& inner, const ClientHello& hello, const std::string& token,
                              BidiStream& control, Connection& conn) {
  if (!inner.consume_token(token)) co_return std::optional(DenyReason::InvalidToken);

  const std::string code = core::random_confirmation_code();
  const HostMessage confirmation = HostMessage::ConfirmationCode{code};
  Result<void> code_sent = co_await send(*control.writer, confirmation);
  if (!code_sent) co_return fail(std::move(code_sent).error());

  const std::uint64_t request_id = inner.next_id.fetch_add(1);
  auto answer = std::make_shared<Answer>(co_await asio::this_coro::executor, 1);
  {
    std::lock_guard lock(inner.approval_lock);
    inner.approvals.emplace(request_id, answer);
  }
  // The wait starts with the request, on the clock a test may step as soon
  // as it sees the request.
  const Clock::time_point deadline = inner.now() + inner.timing.approval;
  inner.emit(HostEvent::PairRequest{request_id, hello.device_name, code});

  const Approval approval = co_await await_approval(inner, conn, *answer, deadline);

  {
    std::lock_guard lock(inner.approval_lock);
    inner.approvals.erase(request_id);
  }
  inner.emit(HostEvent::PairRequestEnded{request_id});

  switch (approval) {
    case Approval::rejected:
      co_return std::optional(DenyReason::Rejected);
    case Approval::timed_out:
      co_return std::optional(DenyReason::TimedOut);
    case Approval::approved:
      break;
  }

  const std::string secret = core::random_hex(32);
  auto add = [id = hello.device_id, name = hello.device_name, secret](Store& store) {
    return store.add_device(id, name, secret);
  };
  Result<void> added = co_await inner.with_store<void>(std::move(add));
  if (!added) {
    // The user approved and waits for the device to appear: say why it will
    // not (a full disk, a read-only directory). The device gets nothing more.
    logger()->error("pairing {} failed: the device could not be stored: {}",
                    core::printable_text(hello.device_name), added.error().display());
    co_return fail(std::move(added).error().context("storing the paired device"));
  }
  const HostMessage paired = HostMessage::Paired{secret};
  Result<void> paired_sent = co_await send(*control.writer, paired);
  if (!paired_sent) co_return fail(std::move(paired_sent).error());
  co_return std::optional<DenyReason>();
}

asio::awaitable<Verdict> authenticate(Inner& inner, const ClientHello& hello, BidiStream& control,
                                      Connection& conn) {
  if (const auto* secret = hello.credential.get_if<core::Credential::Secret>()) {
    auto verify = [id = hello.device_id, given = secret->secret](Store& store) {
      return store.verify_device(id, given);
    };
    auto found = co_await inner.with_store<std::optional<PairedDevice>>(std::move(verify));
    if (!found) co_return fail(std::move(found).error());
    if (!*found) co_return std::optional(DenyReason::UnknownDevice);
    co_return std::optional<DenyReason>();
  }
  const auto& offer = std::get<core::Credential::Pair>(hello.credential.value);
  co_return co_await pair(inner, hello, offer.token, control, conn);
}

// One connection from its established handshake to its admission (and then
// its session) or its denial.
asio::awaitable<Result<void>> handle_connection(std::shared_ptr<Inner> inner,
                                                std::shared_ptr<Connection> conn,
                                                UnadmittedCount::Place place) {
  auto control = co_await conn->accept_bidi(after(inner->timing.control_stream));
  if (!control) {
    if (control.error().has_code(TransportErrc::timed_out)) {
      co_return fail(std::move(control).error().context("no control stream"));
    }
    co_return fail(std::move(control).error());
  }
  // The control stream is the only one the host reads: any other the device
  // opens is stopped as it opens, and its data dropped.
  conn->stop_accepting(0);

  // A device that fails here learns nothing: the connection closes with code
  // 0 before the control stream's halves are released, so no stream frame
  // (a reset of our half, a stop of theirs) goes out ahead of the close.
  auto drop_silently = [&conn](Error error) -> Result<void> {
    conn->close(0, "");
    return fail(std::move(error));
  };
  BoundedReader reader(*control->reader, after(inner->timing.hello));
  auto first = co_await core::read_message<ClientMessage>(reader);
  if (!first) {
    const auto* io = first.error().get_if<core::CodecError::Io>();
    if (io && io->error.has_code(TransportErrc::timed_out))
      co_return drop_silently(Error("no hello", io->error));
    co_return drop_silently(core::to_error(first.error()));
  }
  if (!*first) co_return drop_silently(Error("stream closed before hello"));
  const auto* hello_message = (*first)->get_if<ClientMessage::Hello>();
  if (!hello_message) co_return drop_silently(Error("first message was not a hello"));
  ClientHello hello = hello_message->hello;

  if (hello.protocol_version != core::PROTOCOL_VERSION) {
    co_return co_await detail::deny(*inner, *control->writer, *conn, DenyReason::UnsupportedVersion);
  }

  const std::uint64_t revocations_before = inner->revocation_count();
  auto verdict = co_await authenticate(*inner, hello, *control, *conn);
  if (!verdict) co_return fail(std::move(verdict).error());
  if (*verdict) co_return co_await detail::deny(*inner, *control->writer, *conn, **verdict);

  // Admitted: the device gets the full stream counts and window, and stops
  // counting against the connections that wait for their admission.
  conn->raise_limits();
  place.release();
  co_return co_await detail::run_session(inner, conn, std::move(*control), std::move(hello),
                                         revocations_before);
}

// Counts a connection task as live for as long as it exists.
class LiveHandler {
 public:
  // Runs in `accept_loop` before the task is spawned, so `shutdown` also counts a connection whose
  // task has not begun.
  explicit LiveHandler(std::shared_ptr<Inner> inner) : inner_(std::move(inner)) { ++inner_->live_handlers; }
  ~LiveHandler() { --inner_->live_handlers; }
  // A copy would lower the count on destruction without ever having raised it.
  LiveHandler(const LiveHandler&) = delete;
  LiveHandler& operator=(const LiveHandler&) = delete;

 private:
  // Keeps the counter's owner alive until the destructor has lowered it.
  std::shared_ptr<Inner> inner_;
};

asio::awaitable<void> connection_task(std::unique_ptr<core::transport::Incoming> incoming,
                                      std::shared_ptr<Inner> inner, std::shared_ptr<LiveHandler> live,
                                      UnadmittedCount::Place place) {
  (void)live;
  auto conn = co_await incoming->admit(after(inner->timing.handshake));
  incoming.reset();
  if (!conn) {
    logger()->debug("handshake failed: {}", core::printable_text(conn.error().display(), 256));
    co_return;
  }
  auto handled = co_await handle_connection(inner, *conn, std::move(place));
  // The error may carry the peer's own close reason: escaped, like all it sends.
  if (!handled) logger()->debug("connection ended: {}", core::printable_text(handled.error().display(), 256));
}

asio::awaitable<void> accept_loop(std::shared_ptr<core::transport::ServerEndpoint> endpoint,
                                  std::shared_ptr<Inner> inner) {
  for (;;) {
    auto incoming = co_await endpoint->accept();
    if (!incoming) {
      logger()->debug("accept loop ended: {}", incoming.error().display());
      co_return;
    }
    const auto peer = (*incoming)->peer_address();
    if (!peer_allowed(peer.address())) {
      logger()->debug("refused {}", core::transport::format_address(peer));
      (*incoming)->refuse();
      continue;
    }
    auto place = inner->unadmitted.try_enter(peer.address());
    if (!place) {
      logger()->debug("refused {}: too many connections waiting for admission",
                      core::transport::format_address(peer));
      (*incoming)->refuse();
      continue;
    }
    // Every task of one connection (its handler, control-stream reader, frame
    // sender, refits) runs on the connection's own strand.
    auto live = std::make_shared<LiveHandler>(inner);
    asio::co_spawn(asio::make_strand(inner->executor),
                   connection_task(std::move(*incoming), inner, std::move(live), std::move(*place)),
                   asio::detached);
  }
}

}  // namespace

asio::awaitable<Result<void>> detail::deny(const Inner& inner, core::transport::SendStream& writer,
                                           Connection& conn, DenyReason reason) {
  // Refused devices are part of the record a user reads back, as are pair
  // decisions and sessions.
  detail::host_logger()->info("denying {}: {}", core::transport::format_address(conn.peer_address()),
                              core::to_string(reason));
  const HostMessage denial = HostMessage::Denied{reason};
  Result<void> sent = co_await send(writer, denial);
  if (!sent) co_return sent;
  // A stream the device already stopped cannot be finished; the denial is out
  // either way.
  (void)co_await writer.finish();
  (void)co_await conn.wait_closed(after(inner.timing.deny_grace));
  co_return Result<void>();
}

Result<Host> Host::start(asio::any_io_executor executor, HostConfig config) {
  if (auto allowed = check_bind_address(config.bind_addr.address()); !allowed) {
    return fail(std::move(allowed).error());
  }
  auto store = Store::open(config.data_dir);
  if (!store) return fail(std::move(store).error());
  auto identity = store->load_identity();
  if (!identity) return fail(std::move(identity).error());
  // Until a device is admitted it gets one stream and a small window.
  core::transport::TransportConfig transport = core::transport::transport_config();
  transport.early_limits = core::transport::EarlyLimits{};
  auto endpoint = core::transport::server_endpoint(executor, config.bind_addr, *identity, transport);
  if (!endpoint) return fail(std::move(endpoint).error());
  const asio::ip::udp::endpoint local = (*endpoint)->local_address();

  auto gate = detail::InputGate::create(config.injector);
  if (!gate) return fail(std::move(gate).error());
  auto inner = std::make_shared<Inner>(executor, std::move(config), std::move(*store),
                                       identity->fingerprint(), local.port(), std::move(*gate));
  asio::co_spawn(executor, accept_loop(*endpoint, inner), asio::detached);
  return Host(std::move(*endpoint), std::move(inner), local);
}

Host::Host(std::shared_ptr<core::transport::ServerEndpoint> endpoint, std::shared_ptr<Inner> inner,
           asio::ip::udp::endpoint local_addr)
    : endpoint_(std::move(endpoint)), inner_(std::move(inner)), local_addr_(local_addr) {}

Host::Host(Host&&) noexcept = default;
// Closes its own endpoint before taking the other's. Dropping the pointer would not be enough,
// because the accept loop holds its own reference.
Host& Host::operator=(Host&& other) noexcept {
  if (this != &other) {
    if (endpoint_) endpoint_->close();
    endpoint_ = std::move(other.endpoint_);
    inner_ = std::move(other.inner_);
    local_addr_ = other.local_addr_;
  }
  return *this;
}

Host::~Host() {
  // Null after a move, in which case the new owner does the closing.
  if (endpoint_) endpoint_->close();
}

Subscription Host::subscribe(HostEventHandler on_event) {
  return inner_->events.subscribe(std::move(on_event));
}

Result<std::vector<PairedDevice>> Host::devices() const { return inner_->store.devices(); }

// Replaces any earlier offer, whose token stops working at once.
core::PairingOffer Host::create_offer(std::vector<std::string> addresses) {
  ActiveOffer offer{core::random_hex(16), inner_->now() + inner_->timing.offer_lifetime};
  // Copies the token, so this must come before `offer` is moved into the shared state below.
  core::PairingOffer result{std::move(addresses), inner_->port, inner_->fingerprint, offer.token,
                            inner_->host_name};
  {
    std::lock_guard lock(inner_->offer_lock);
    inner_->offer = std::move(offer);
  }
  return result;
}

void Host::respond_to_pairing(std::uint64_t request_id, bool approve) {
  std::shared_ptr<Answer> answer;
  {
    std::lock_guard lock(inner_->approval_lock);
    auto it = inner_->approvals.find(request_id);
    if (it == inner_->approvals.end()) return;
    // Taken out under the lock, so a second answer to the same request finds nothing and is
    // ignored.
    answer = std::move(it->second);
    inner_->approvals.erase(it);
  }
  // A waiter that has gone already simply never reads it.
  answer->try_send(asio::error_code{}, approve);
}

Result<void> Host::revoke_device(std::string_view device_id) {
  if (auto removed = inner_->store.remove_device(device_id); !removed) return removed;
  {
    std::lock_guard lock(inner_->session_lock);
    ++inner_->revocations;
  }
  disconnect();
  return Result<void>();
}

// Closes the endpoint, then polls the two counters every 5 ms until both are zero or the limit has
// passed. With a limit of 12 ms it sleeps at about 0, 5 and 10 ms and gives up near 15; with a
// limit of zero it does not sleep.
asio::awaitable<void> Host::shutdown(std::chrono::steady_clock::duration limit) {
  if (endpoint_) endpoint_->close();
  const Deadline deadline = after(limit);
  asio::steady_timer timer(co_await asio::this_coro::executor);
  while ((inner_->live_handlers.load() != 0 || inner_->blocking.busy() != 0) && Clock::now() < deadline) {
    timer.expires_after(std::chrono::milliseconds(5));
    co_await timer.async_wait(asio::use_awaitable);
  }
  // Running out of time is only logged: tasks still running keep `Inner` alive through their own
  // references.
  if (inner_->live_handlers.load() != 0 || inner_->blocking.busy() != 0) {
    logger()->warn("shutting down with {} connection(s) and {} blocking call(s) still running",
                   inner_->live_handlers.load(), inner_->blocking.busy());
  }
}

void Host::disconnect() { inner_->end_session(core::kCloseDisconnectedByHost); }

}  // namespace corvel::host
