// The host service on worker threads of its own, the same for every
// front-end (the desktop shells, which know nothing of Asio, and
// corvel-host): start it, reach it through `HostControl`, and shut it down
// when the program ends.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <asio/io_context.hpp>
#include <asio/ip/udp.hpp>

#include "corvel/core/error.hpp"
#include "corvel/host/capture/source.hpp"
#include "corvel/host/input/input.hpp"
#include "corvel/host/service/host_control.hpp"

namespace corvel::desktop {

// The application's fixed host parameters, and what it fills in per run.
struct HostParameters {
  std::filesystem::path data_dir;
  std::string host_name;
  std::string bind_ip = "0.0.0.0";
  std::uint16_t port = 47820;
  std::chrono::steady_clock::duration capture_timeout = std::chrono::seconds(15);
  // What the sessions capture and where their input goes (`make_host_media`).
  host::SourceFactory source_factory;
  std::shared_ptr<host::InputInjector> injector;
  std::function<std::vector<std::string>()> addresses;
};

class HostRuntime {
 public:
  // Starts the worker threads; the host comes with `start`.
  HostRuntime();
  // `stop`.
  ~HostRuntime();
  HostRuntime(const HostRuntime&) = delete;
  HostRuntime& operator=(const HostRuntime&) = delete;

  // Starts the host service; fails with the start's error (an address in use
  // among its causes when the port is taken). A host already running is
  // returned as it is.
  core::Result<std::shared_ptr<host::HostControl>> start(const HostParameters& parameters);

  // The port the host listens on, once started.
  std::optional<std::uint16_t> port() const;
  // The address and port the host listens on, once started.
  std::optional<asio::ip::udp::endpoint> local_addr() const;

  // The worker threads' executor, for work of the program's own that runs
  // beside the host (signals, a strand of its own).
  asio::io_context::executor_type executor();

  // Closes every connection and waits, up to `limit`, for the sessions to
  // clean up (captures stopped, input released). Idempotent.
  void shutdown(std::chrono::steady_clock::duration limit);

  // Shuts the host down (see `shutdown`, five seconds at most), lets go of it
  // while the threads still run (its endpoint closes on them; a
  // `HostControl` still held elsewhere keeps it until released), then stops
  // the threads. Idempotent.
  void stop();

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace corvel::desktop
