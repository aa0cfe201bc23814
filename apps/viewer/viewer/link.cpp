#include "viewer/link.hpp"

#include <algorithm>
#include <deque>
#include <utility>

#include <asio/bind_cancellation_slot.hpp>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/strand.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "corvel/core/log.hpp"
#include "corvel/core/pairing/link.hpp"
#include "corvel/core/pairing/pairing.hpp"
#include "corvel/core/system/machine_name.hpp"
#include "corvel/core/system/thread.hpp"
#include "corvel/core/transport/endpoint.hpp"
#include "corvel/core/utf8.hpp"
#include "corvel/core/wire/close_codes.hpp"
#include "device/cli.hpp"
#include "device/connection.hpp"
#include "device/host_claims.hpp"
#include "viewer/mailbox.hpp"
#include "viewer/store.hpp"

namespace corvel::viewer {
namespace {

using namespace asio::experimental::awaitable_operators;
using core::HostMessage;
using core::transport::after;
using device::DeviceConnection;

asio::awaitable<void> sleep_for(std::chrono::steady_clock::duration d) {
  asio::steady_timer timer(co_await asio::this_coro::executor, d);
  std::error_code ec;
  co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
}

std::optional<asio::ip::udp::endpoint> address_of(const std::string& text) {
  auto parsed = device::parse_address(text);
  if (!parsed) return std::nullopt;
  return *parsed;
}

// How one connection ended, and what to do next.
struct Outcome {
  enum class Next { Retry, Stop };
  Next next = Next::Retry;
  std::string reason;
  bool welcomed = false;
  LinkEvent::Ended::Why why = LinkEvent::Ended::Why::Lost;
};

LinkEvent::Ended::Why why_denied(core::DenyReason reason) {
  using Why = LinkEvent::Ended::Why;
  switch (reason) {
    case core::DenyReason::InvalidToken:
      return Why::LinkUsed;
    case core::DenyReason::UnknownDevice:
      return Why::Revoked;
    case core::DenyReason::Rejected:
      return Why::Declined;
    case core::DenyReason::TimedOut:
      return Why::Unanswered;
    case core::DenyReason::UnsupportedVersion:
      return Why::OtherVersion;
    case core::DenyReason::CaptureUnavailable:
      break;
  }
  return Why::Lost;
}

}  // namespace

std::string default_device_name() {
  for (const std::string& name : core::posix_machine_names()) {
    if (auto tidy = core::tidy_name(name)) return *tidy;
  }
  return "corvel-viewer";
}

struct Link::Impl {
  LinkOptions options;
  asio::io_context io{1};
  asio::strand<asio::io_context::executor_type> strand{io.get_executor()};
  Mailbox<LinkEvent> events;

  // On the strand only:
  std::shared_ptr<DeviceConnection> conn;
  std::deque<core::ClientMessage> outbox;
  asio::steady_timer outbox_ready{strand};
  std::optional<core::Viewport> viewport;
  bool stopping = false;

  Impl(LinkOptions o, std::function<void()> wake)
      : options(std::move(o)), events(std::move(wake)), viewport(options.viewport) {}

  void status(std::string text) {
    core::log::get("viewer")->info("{}", text);
    events.push(LinkEvent{LinkEvent::Status{std::move(text)}});
  }

  asio::awaitable<void> run();
  asio::awaitable<Outcome> one_connection(HostEntry& entry, bool& pairing, const std::string& token);
  asio::awaitable<void> receive_frames(std::shared_ptr<DeviceConnection> c);
  asio::awaitable<void> watch_control(std::shared_ptr<DeviceConnection> c);
  asio::awaitable<void> send_queued(std::shared_ptr<DeviceConnection> c);
};

asio::awaitable<void> Link::Impl::run() {
  HostStore store(options.data_dir);
  HostEntry entry;
  bool pairing = options.pair;
  std::string token;
  if (pairing) {
    auto offer = core::parse_pairing_link(options.link);
    if (!offer) {
      events.push(LinkEvent{LinkEvent::Ended{offer.error().display(), false, {}, {}}});
      co_return;
    }
    auto known = store.find(offer->fingerprint);
    if (known && *known) {
      entry = std::move(**known);  // pairing again keeps our identity, so the host replaces its record
    } else {
      entry.state.device_id = core::random_hex(16);
      entry.state.device_name = default_device_name();
    }
    entry.state.secret.clear();
    entry.state.host_fingerprint = offer->fingerprint;
    entry.state.host_name = offer->host_name;
    token = offer->token;
    entry.addresses = options.connect;
    if (entry.addresses.empty()) {
      for (const std::string& ip : device::servable_addresses(offer->addresses)) {
        if (auto address = address_of(fmt::format("{}:{}", ip, offer->port))) {
          entry.addresses.push_back(*address);
        }
      }
    }
  } else {
    auto picked = store.pick(options.host ? std::optional<std::string_view>(*options.host) : std::nullopt);
    if (!picked) {
      events.push(LinkEvent{LinkEvent::Ended{picked.error().display(), false, {}, {}}});
      co_return;
    }
    entry = std::move(*picked);
    // The given addresses come first, then those the host named last time
    // (no more than a host may name: a file an older version let grow is cut).
    std::vector<asio::ip::udp::endpoint> addresses = options.connect;
    if (entry.addresses.size() > device::kMaxHostAddresses) entry.addresses.resize(device::kMaxHostAddresses);
    for (const auto& a : entry.addresses) {
      if (std::find(addresses.begin(), addresses.end(), a) == addresses.end()) addresses.push_back(a);
    }
    entry.addresses = std::move(addresses);
  }
  if (options.device_name) entry.state.device_name = *options.device_name;
  if (entry.addresses.empty()) {
    events.push(LinkEvent{
        LinkEvent::Ended{"no address to dial (give one with --connect)", false, {}, entry.state.host_name}});
    co_return;
  }

  auto backoff = options.first_backoff;
  for (;;) {
    Outcome outcome = co_await one_connection(entry, pairing, token);
    if (stopping) co_return;
    const bool retry = outcome.next == Outcome::Next::Retry;
    events.push(LinkEvent{LinkEvent::Ended{outcome.reason, retry, outcome.why, entry.state.host_name}});
    if (!retry) co_return;
    if (outcome.welcomed) backoff = options.first_backoff;
    status(fmt::format("{}; trying again in {:.1f} s", outcome.reason,
                       std::chrono::duration<double>(backoff).count()));
    co_await sleep_for(backoff);
    if (stopping) co_return;
    backoff = std::min(backoff * 2, options.max_backoff);
  }
}

asio::awaitable<Outcome> Link::Impl::one_connection(HostEntry& entry, bool& pairing,
                                                    const std::string& token) {
  std::optional<DeviceConnection> dialled;
  std::string last_error;
  asio::ip::udp::endpoint reached;
  for (const auto& address : entry.addresses) {
    status(fmt::format("connecting to {}", core::transport::format_address(address)));
    auto attempt = co_await DeviceConnection::dial(address, entry.state.host_fingerprint,
                                                   after(options.connect_timeout));
    if (stopping) co_return Outcome{};
    if (attempt) {
      dialled.emplace(std::move(*attempt));
      reached = address;
      break;
    }
    last_error = attempt.error().display();
  }
  if (!dialled) co_return Outcome{Outcome::Next::Retry, fmt::format("cannot reach the host: {}", last_error)};
  auto c = std::make_shared<DeviceConnection>(std::move(*dialled));

  core::ClientHello hello =
      pairing ? device::pairing_hello(entry.state.device_id, entry.state.device_name, token, viewport)
              : device::secret_hello(entry.state.device_id, entry.state.device_name, entry.state.secret,
                                     viewport);
  auto sent = co_await c->send_hello(hello);
  if (!sent) {
    c->close();
    co_return Outcome{Outcome::Next::Retry, fmt::format("sending hello: {}", sent.error().text())};
  }

  // Until `Welcome`.
  HostStore store(options.data_dir);
  auto deadline = after(pairing ? options.approval_timeout : options.welcome_timeout);
  std::optional<HostMessage::Welcome> welcome;
  while (!welcome) {
    auto message = co_await c->next_message(deadline);
    if (stopping) co_return Outcome{};
    if (!message || !*message) {
      std::string why = !message ? message.error().text() : "the host ended the control stream";
      if (auto info = c->close_info(); info && info->by_peer && !info->reason.empty())
        why = core::printable_text(info->reason);
      c->close();
      // A pairing whose link was used up cannot be retried.
      co_return Outcome{pairing ? Outcome::Next::Stop : Outcome::Next::Retry,
                        fmt::format("before the session started: {}", why)};
    }
    HostMessage& m = **message;
    if (auto* denied = m.get_if<HostMessage::Denied>()) {
      c->close();
      const bool capture = denied->reason == core::DenyReason::CaptureUnavailable;
      co_return Outcome{capture ? Outcome::Next::Retry : Outcome::Next::Stop,
                        capture ? std::string("the host cannot capture its screen")
                                : fmt::format("denied by the host ({})", core::to_string(denied->reason)),
                        false,
                        why_denied(denied->reason)};
    } else if (auto* code = m.get_if<HostMessage::ConfirmationCode>(); code && pairing) {
      if (auto checked = device::check_confirmation_code(code->code); !checked) {
        c->close();
        co_return Outcome{Outcome::Next::Stop, checked.error().display()};
      }
      events.push(LinkEvent{LinkEvent::Code{code->code}});
      status(fmt::format("confirmation code: {}", code->code));
    } else if (auto* paired = m.get_if<HostMessage::Paired>(); paired && pairing) {
      entry.state.secret = paired->secret;
      auto saved = store.save(entry);
      if (!saved) {
        c->close();
        co_return Outcome{Outcome::Next::Stop, saved.error().display()};
      }
      pairing = false;
      status(fmt::format("paired with {}", core::printable_text(entry.state.host_name)));
      deadline = after(options.welcome_timeout);
    } else if (auto* w = m.get_if<HostMessage::Welcome>(); w && !pairing) {
      welcome = std::move(*w);
    } else {
      c->close();
      co_return Outcome{Outcome::Next::Retry, fmt::format("unexpected message {} from the host", m.index())};
    }
  }

  // The address that worked first, then those of the host's own list it may
  // serve from, on the same port: the list replaces the last one, so that it
  // stays as short as the host's is now.
  std::vector<asio::ip::udp::endpoint> addresses{reached};
  for (const std::string& ip : device::servable_addresses(welcome->addresses, device::kMaxHostAddresses - 1)) {
    auto address = address_of(fmt::format("{}:{}", ip, reached.port()));
    if (address && std::find(addresses.begin(), addresses.end(), *address) == addresses.end())
      addresses.push_back(*address);
  }
  entry.addresses = addresses;
  if (auto saved = store.save_addresses(entry.state.host_fingerprint, entry.addresses); !saved)
    core::log::get("viewer")->warn("{}", saved.error().display());
  // The host's name goes on the terminal and into the window: escaped here, once.
  events.push(LinkEvent{LinkEvent::Welcomed{core::printable_text(welcome->host_name), welcome->width,
                                            welcome->height}});
  status(fmt::format("streaming from {} at {}x{}", core::printable_text(welcome->host_name), welcome->width,
                     welcome->height));

  conn = c;
  outbox.clear();
  co_await (receive_frames(c) || watch_control(c) || send_queued(c));
  conn.reset();
  outbox.clear();
  if (stopping) co_return Outcome{};

  if (!c->is_closed()) c->close(core::kCloseNormal.code, core::kCloseNormal.reason);
  auto info = c->close_info();
  if (!info) {
    auto waited = co_await c->wait_closed(after(std::chrono::seconds(1)));
    if (waited) info = *waited;
  }
  Outcome out{Outcome::Next::Retry, "connection lost", true};
  if (info) {
    using Kind = core::transport::CloseInfo::Kind;
    if (info->kind == Kind::application && info->by_peer) {
      if (info->code == core::kCloseDisconnectedByHost.code) {
        out = {Outcome::Next::Stop, std::string(core::kCloseDisconnectedByHost.reason), true,
               LinkEvent::Ended::Why::EndedByHost};
      } else if (info->code == core::kCloseReplaced.code) {
        out = {Outcome::Next::Stop, std::string(core::kCloseReplaced.reason), true,
               LinkEvent::Ended::Why::Replaced};
      } else if (info->code == core::kCloseCaptureFailed.code) {
        out = {Outcome::Next::Retry, std::string(core::kCloseCaptureFailed.reason), true};
      } else {
        out = {Outcome::Next::Retry, "the host ended the session", true};
      }
    } else {
      out.reason = fmt::format("connection lost: {}", core::printable_text(info->display(), 256));
    }
  }
  co_return out;
}

asio::awaitable<void> Link::Impl::receive_frames(std::shared_ptr<DeviceConnection> c) {
  for (;;) {
    auto stream = co_await c->next_frame_stream(after(std::chrono::hours(1)));
    if (!stream) co_return;
    auto outcome = co_await device::read_frame(**stream, after(options.frame_timeout));
    if (auto* received = std::get_if<device::FrameReceived>(&outcome)) {
      const std::size_t dropped = events.push_dropping(
          LinkEvent{
              LinkEvent::Frame{std::move(received->frame), received->size, c->connection()->smoothed_rtt()}},
          kMaxWaitingFrames,
          [](const LinkEvent& e) { return std::holds_alternative<LinkEvent::Frame>(e.value); });
      if (dropped > 0) events.push(LinkEvent{LinkEvent::FramesLost{dropped}});
    } else {
      events.push(LinkEvent{LinkEvent::FramesLost{1}});
    }
  }
}

asio::awaitable<void> Link::Impl::watch_control(std::shared_ptr<DeviceConnection> c) {
  for (;;) {
    auto message = co_await c->next_message(after(std::chrono::hours(1)));
    if (!message || !*message) co_return;
    // Nothing is expected after `Welcome`; anything else is ignored.
  }
}

asio::awaitable<void> Link::Impl::send_queued(std::shared_ptr<DeviceConnection> c) {
  for (;;) {
    while (!outbox.empty()) {
      core::ClientMessage message = std::move(outbox.front());
      outbox.pop_front();
      auto written = co_await c->send(message);
      if (!written) co_return;
    }
    outbox_ready.expires_at(std::chrono::steady_clock::time_point::max());
    std::error_code ec;
    co_await outbox_ready.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    auto state = co_await asio::this_coro::cancellation_state;
    if (state.cancelled() != asio::cancellation_type::none) co_return;
  }
}

Link::Link(LinkOptions options, std::function<void()> wake)
    : impl_(std::make_shared<Impl>(std::move(options), std::move(wake))) {}

Link::~Link() { stop(); }

core::Result<void> Link::start() {
  asio::co_spawn(impl_->strand, impl_->run(), asio::detached);
  auto thread = core::spawn_named_thread("corvel-network", [impl = impl_] {
    try {
      impl->io.run();
    } catch (const std::exception& e) {
      core::log::get("viewer")->error("network thread: {}", e.what());
      impl->events.push(LinkEvent{LinkEvent::Ended{fmt::format("internal error: {}", e.what()), false, {}, {}}});
    }
  });
  if (!thread) return core::fail(std::move(thread).error().context("starting the network thread"));
  thread_ = std::move(*thread);
  return {};
}

void Link::send(core::ClientMessage message) {
  // Handlers hold the plain pointer: the io_context they wait in belongs to
  // the `Impl`, and a shared one would keep it alive for ever.
  asio::post(impl_->strand, [impl = impl_.get(), message = std::move(message)]() mutable {
    if (!impl->conn) return;
    impl->outbox.push_back(std::move(message));
    impl->outbox_ready.cancel();
  });
}

void Link::set_viewport(core::Viewport viewport) {
  asio::post(impl_->strand, [impl = impl_.get(), viewport] { impl->viewport = viewport; });
  send(core::ClientMessage::SetViewport{viewport});
}

std::vector<LinkEvent> Link::take_events() { return impl_->events.take_all(); }

void Link::stop() {
  if (!thread_.joinable()) return;
  asio::post(impl_->strand, [impl = impl_.get()] {
    impl->stopping = true;
    if (impl->conn) impl->conn->close(core::kCloseNormal.code, core::kCloseNormal.reason);
    impl->outbox_ready.cancel();
    // Let the close go out, then end the loop.
    auto timer = std::make_shared<asio::steady_timer>(impl->strand, std::chrono::milliseconds(300));
    timer->async_wait([impl, timer](const std::error_code&) { impl->io.stop(); });
  });
  thread_.join();
}

}  // namespace corvel::viewer
