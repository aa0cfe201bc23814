// The host service on worker threads of its own, for a window shell that
// knows nothing of Asio: start it, reach it through `HostControl`, and shut it
// down when the application ends.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "corvel/core/error.hpp"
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
  // Read when each session starts: whether it captures a display fitted to
  // the device.
  std::function<bool()> fit_to_device;
  std::shared_ptr<host::InputInjector> injector;
  std::function<std::vector<std::string>()> addresses;
};

class HostRuntime {
 public:
  // Starts the worker threads; the host comes with `start`.
  HostRuntime();
  // Shuts the host down (see `shutdown`) and stops the threads.
  ~HostRuntime();
  HostRuntime(const HostRuntime&) = delete;
  HostRuntime& operator=(const HostRuntime&) = delete;

  // Starts the host service; fails with the start's error (an address in use
  // among its causes when the port is taken). A host already running is
  // returned as it is.
  core::Result<std::shared_ptr<host::HostControl>> start(const HostParameters& parameters);

  // The port the host listens on, once started.
  std::optional<std::uint16_t> port() const;

  // Closes every connection and waits, up to `limit`, for the sessions to
  // clean up (captures stopped, input released). Idempotent.
  void shutdown(std::chrono::steady_clock::duration limit);

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace corvel::desktop
