// State shared by the host, its accept loop and every connection task, and
// the entry points of a connection's stages. Private to the host service.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/experimental/concurrent_channel.hpp>
#include <spdlog/logger.h>

#include "corvel/core/error.hpp"
#include "corvel/core/pairing/pairing.hpp"
#include "corvel/core/wire/close_codes.hpp"
#include "corvel/core/wire/protocol.hpp"
#include "corvel/core/transport/connection.hpp"
#include "corvel/core/async/blocking.hpp"
#include "corvel/host/service/host.hpp"
#include "corvel/host/service/store.hpp"
#include "service/admission.hpp"
#include "service/event_hub.hpp"
#include "service/input_gate.hpp"

namespace corvel::host::detail {

std::shared_ptr<spdlog::logger> host_logger();

// The user's answer to one pairing request, handed from the shell's thread
// to the waiting connection task.
using Answer = asio::experimental::concurrent_channel<void(asio::error_code, bool)>;

struct ActiveOffer {
  std::string token;
  core::transport::Clock::time_point expires_at;
};

// The one registered streaming session.
struct ActiveSession {
  std::shared_ptr<core::transport::Connection> connection;
  std::uint64_t id = 0;
};

// Waits for a steady timer set to `until`.
asio::awaitable<void> steady_sleep_until(core::transport::Clock::time_point until);

// The three locks guard short critical sections that never wait on I/O and
// never nest, so they need no order. Nothing that can fail fatally runs while
// one is held.
struct Inner : std::enable_shared_from_this<Inner> {
  static constexpr std::size_t kEventCapacity = 32;
  // How long a connection waits for the store (a read, or a write and its
  // syncs) on its blocking thread.
  static constexpr std::chrono::seconds kStoreTimeout{10};

  Inner(asio::any_io_executor ex, HostConfig config, Store st, std::string fp, std::uint16_t p,
        std::unique_ptr<InputGate> gate)
      : executor(std::move(ex)),
        host_name(std::move(config.host_name)),
        fingerprint(std::move(fp)),
        store(std::move(st)),
        capture_timeout(config.capture_timeout),
        source_factory(std::move(config.source_factory)),
        input(std::move(gate)),
        addresses(std::move(config.addresses)),
        timing(config.timing),
        now(config.now ? std::move(config.now) : [] { return core::transport::Clock::now(); }),
        sleep_until(config.sleep_until ? std::move(config.sleep_until) : steady_sleep_until),
        unadmitted(config.limits.unadmitted, config.limits.unadmitted_per_address),
        port(p) {}

  asio::any_io_executor executor;
  const std::string host_name;
  const std::string fingerprint;
  Store store;
  const std::chrono::steady_clock::duration capture_timeout;
  SourceFactory source_factory;
  // Every device's input goes through here to the configured injector.
  const std::unique_ptr<InputGate> input;
  std::function<std::vector<std::string>()> addresses;
  const HostConfig::Timing timing;
  // Offers expire and approvals time out by this clock.
  const std::function<core::transport::Clock::time_point()> now;
  const std::function<asio::awaitable<void>(core::transport::Clock::time_point)> sleep_until;

  // Connections between their first packet and their admission.
  UnadmittedCount unadmitted;

  EventHub events{executor, kEventCapacity};
  core::BlockingPool blocking;

  std::mutex offer_lock;  // "offer lock"
  std::optional<ActiveOffer> offer;

  std::mutex approval_lock;  // "approval lock"
  std::map<std::uint64_t, std::shared_ptr<Answer>> approvals;

  std::mutex session_lock;  // "session lock"
  std::optional<ActiveSession> session;
  // How many devices have been revoked, under "session lock": a connection
  // notes it before its device is verified, and is not registered as the
  // session if a revocation came in between (the revoked device may be the
  // one that is still being set up, which ending the active session misses).
  std::uint64_t revocations = 0;

  std::uint64_t revocation_count() {
    std::lock_guard lock(session_lock);
    return revocations;
  }

  // Ends the registered session for `close`: its input stops at once (see
  // `InputGate::cut`), then its connection is closed. Takes the session lock.
  void end_session(core::AppClose close);

  // Pairing request ids and session ids come from this one counter, so the
  // two never collide.
  std::atomic<std::uint64_t> next_id{1};
  const std::uint16_t port;

  // Connection tasks still running, clean-up included.
  std::atomic<std::size_t> live_handlers{0};

  // Runs `job(store)` on a blocking thread, so that a slow disk holds up no
  // network thread, and waits for it up to `kStoreTimeout`; an overrunning
  // job finishes on its own ("the store did not answer in time").
  template <class T, class F>
  asio::awaitable<core::Result<T>> with_store(F job) {
    // Named, not temporaries of the co_await expression (g++ 12 mishandles
    // those).
    auto run = [self = shared_from_this(), job = std::move(job)]() mutable -> core::Result<T> {
      return job(self->store);
    };
    const auto deadline = core::transport::after(kStoreTimeout);
    auto done = co_await core::run_blocking(blocking, std::move(run), deadline);
    if (!done) co_return core::fail(std::move(done).error());
    if (!*done) co_return core::fail(core::Error("the store did not answer in time"));
    co_return std::move(**done);
  }

  // Whether `token` is the active offer's, still within its lifetime. A match
  // uses the offer up; a miss leaves it as it was.
  bool consume_token(std::string_view token);

  void emit(const HostEvent& event) { events.emit(event); }

  // The addresses for `Welcome`; none when no function was configured.
  std::vector<std::string> reachable() const { return addresses ? addresses() : std::vector<std::string>(); }
};

// The admitted device's streaming session, on the connection's strand: from
// the source's creation to the final clean-up. Returns normally when the
// session ended or the device was denied.
asio::awaitable<core::Result<void>> run_session(std::shared_ptr<Inner> inner,
                                                std::shared_ptr<core::transport::Connection> conn,
                                                core::transport::BidiStream control, core::ClientHello hello,
                                                std::uint64_t revocations_before);

// Sends the denial, ends our half of the control stream and gives the device
// a short while to close the connection itself.
asio::awaitable<core::Result<void>> deny(const Inner& inner, core::transport::SendStream& writer,
                                         core::transport::Connection& conn, core::DenyReason reason);

}  // namespace corvel::host::detail
