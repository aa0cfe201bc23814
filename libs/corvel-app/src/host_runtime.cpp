#include "corvel/app/host_runtime.hpp"

#include <future>
#include <mutex>
#include <thread>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>

#include "corvel/core/log.hpp"
#include "corvel/core/system/thread.hpp"
#include "corvel/host/service/host.hpp"
#include "corvel/host/service/port_holder.hpp"

namespace corvel::desktop {

namespace {

auto logger() { return core::log::get("app"); }

}  // namespace

struct HostRuntime::Impl {
  asio::io_context io;
  asio::executor_work_guard<asio::io_context::executor_type> work = asio::make_work_guard(io);
  std::vector<std::thread> threads;
  mutable std::mutex lock;  // guards `host`
  std::shared_ptr<host::Host> host;
  bool shut_down = false;
};

HostRuntime::HostRuntime() : impl_(std::make_unique<Impl>()) {
  for (int i = 0; i < 2; ++i) {
    auto thread = core::spawn_named_thread("corvel-io", [io = &impl_->io] { io->run(); });
    if (!thread) {
      logger()->error("no thread for the host: {}", thread.error());
      continue;
    }
    impl_->threads.push_back(std::move(*thread));
  }
}

HostRuntime::~HostRuntime() { stop(); }

void HostRuntime::stop() {
  shutdown(std::chrono::seconds(5));
  std::shared_ptr<host::Host> host;
  {
    std::lock_guard guard(impl_->lock);
    host = std::move(impl_->host);
  }
  host.reset();  // closes the endpoint while the threads still run
  impl_->work.reset();
  impl_->io.stop();
  for (auto& thread : impl_->threads) thread.join();
  impl_->threads.clear();
}

core::Result<std::shared_ptr<host::HostControl>> HostRuntime::start(const HostParameters& p) {
  std::lock_guard guard(impl_->lock);
  if (impl_->host) return std::shared_ptr<host::HostControl>(impl_->host);
  std::error_code ec;
  const auto ip = asio::ip::make_address(p.bind_ip, ec);
  if (ec) return core::fail(core::Error("invalid bind address " + p.bind_ip));

  host::HostConfig config;
  config.data_dir = p.data_dir;
  config.host_name = p.host_name;
  config.capture_timeout = p.capture_timeout;
  config.bind_addr = asio::ip::udp::endpoint(ip, p.port);
  config.injector = p.injector;
  config.addresses = p.addresses;
  config.source_factory = p.source_factory;
  auto started = host::Host::start(impl_->io.get_executor(), std::move(config));
  if (!started) {
    core::Error error = std::move(started).error();
    // Whose the port is, in the words shown first.
    if (error.has_code(std::errc::address_in_use) && p.port != 0)
      error = std::move(error).context(host::port_in_use_text(p.port, host::udp_port_holder(p.port)));
    return core::fail(std::move(error));
  }
  impl_->host = std::make_shared<host::Host>(std::move(*started));
  return std::shared_ptr<host::HostControl>(impl_->host);
}

std::optional<std::uint16_t> HostRuntime::port() const {
  std::lock_guard guard(impl_->lock);
  if (!impl_->host) return std::nullopt;
  return impl_->host->local_addr().port();
}

std::optional<asio::ip::udp::endpoint> HostRuntime::local_addr() const {
  std::lock_guard guard(impl_->lock);
  if (!impl_->host) return std::nullopt;
  return impl_->host->local_addr();
}

asio::io_context::executor_type HostRuntime::executor() { return impl_->io.get_executor(); }

void HostRuntime::shutdown(std::chrono::steady_clock::duration limit) {
  std::shared_ptr<host::Host> host;
  {
    std::lock_guard guard(impl_->lock);
    if (impl_->shut_down || !impl_->host) return;
    impl_->shut_down = true;
    host = impl_->host;
  }
  auto done = std::make_shared<std::promise<void>>();
  auto finished = done->get_future();
  asio::co_spawn(
      impl_->io,
      [host, limit, done]() -> asio::awaitable<void> {
        co_await host->shutdown(limit);
        done->set_value();
      },
      asio::detached);
  // The host bounds its own wait; this one only guards against a stuck loop.
  finished.wait_for(limit + std::chrono::seconds(1));
}

}  // namespace corvel::desktop
