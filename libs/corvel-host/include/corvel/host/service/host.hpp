// The host service: the device store, the host identity and the QUIC
// endpoint, an accept loop that hands every acceptable connection to its own
// task (admission and pairing), and the operations the desktop shell drives
// (`HostControl`). What happens is reported as `HostEvent` values to every
// subscriber. A shell that must stay free of Asio includes only
// host_control.hpp and host_event.hpp and is handed a `HostControl&`.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/ip/udp.hpp>

#include "corvel/core/error.hpp"
#include "corvel/core/pairing/pairing.hpp"
#include "corvel/core/transport/endpoint.hpp"
#include "corvel/host/input/input.hpp"
#include "corvel/host/capture/source.hpp"
#include "corvel/host/service/host_control.hpp"
#include "corvel/host/service/host_event.hpp"
#include "corvel/host/service/store.hpp"

namespace corvel::host {

struct HostConfig {
  // Every bound the service keeps; the defaults are the product's, tests
  // shrink them.
  struct Timing {
    std::chrono::steady_clock::duration offer_lifetime = std::chrono::seconds(300);  // a pairing token's life
    std::chrono::steady_clock::duration handshake = std::chrono::seconds(10);        // QUIC + TLS handshake
    std::chrono::steady_clock::duration control_stream = std::chrono::seconds(10);   // after the handshake
    std::chrono::steady_clock::duration hello = std::chrono::seconds(10);      // after the control stream
    std::chrono::steady_clock::duration approval = std::chrono::seconds(120);  // after PairRequest
    std::chrono::steady_clock::duration deny_grace = std::chrono::seconds(2);  // after a denial
  };

  std::filesystem::path data_dir;  // device and identity store
  std::string host_name;           // shown in the pairing link and the welcome
  // How long a video source may take to start or to refit to a new viewport.
  std::chrono::steady_clock::duration capture_timeout = std::chrono::seconds(15);
  asio::ip::udp::endpoint bind_addr;
  SourceFactory source_factory;
  std::shared_ptr<InputInjector> injector;
  // The computer's reachable IPv4 addresses, best first.
  std::function<std::vector<std::string>()> addresses;
  Timing timing;
  // How many connections may wait for their admission at once (from their
  // first packet to the verdict on their hello), in all and from one peer
  // address. Attempts over either cap are refused before the handshake.
  struct Limits {
    std::size_t unadmitted = 32;
    std::size_t unadmitted_per_address = 8;
  };
  Limits limits;
  // The clock that a pairing offer's lifetime and the wait for the user's
  // approval are measured with, and a wait until that clock reaches a time
  // point (it may end early when cancelled). None: the steady clock and a
  // steady timer. Tests step a clock of their own instead of waiting.
  std::function<std::chrono::steady_clock::time_point()> now;
  std::function<asio::awaitable<void>(std::chrono::steady_clock::time_point)> sleep_until;
};

namespace detail {
struct Inner;
}

class Host final : public HostControl {
 public:
  // Checks the bind address (before anything else is touched), opens the
  // store, loads or creates the identity, opens the endpoint and spawns the
  // accept loop on `executor`. Returns once the endpoint is open.
  static core::Result<Host> start(asio::any_io_executor executor, HostConfig config);

  Host(Host&&) noexcept;
  Host& operator=(Host&&) noexcept;
  Host(const Host&) = delete;
  Host& operator=(const Host&) = delete;
  // Closes the endpoint: the accept loop ends and every connection is closed.
  ~Host() override;

  Subscription subscribe(HostEventHandler on_event) override;
  core::Result<std::vector<PairedDevice>> devices() const override;
  core::PairingOffer create_offer(std::vector<std::string> addresses) override;
  void respond_to_pairing(std::uint64_t request_id, bool approve) override;
  core::Result<void> revoke_device(std::string_view device_id) override;
  void disconnect() override;

  // Stops accepting, closes every connection (application code 0), then
  // waits until every connection's clean-up has run (sources stopped, input
  // released) or `limit` has passed. Afterwards only `devices` is useful.
  asio::awaitable<void> shutdown(std::chrono::steady_clock::duration limit);

  // The address actually bound, with its real port.
  asio::ip::udp::endpoint local_addr() const { return local_addr_; }

 private:
  Host(std::shared_ptr<core::transport::ServerEndpoint> endpoint, std::shared_ptr<detail::Inner> inner,
       asio::ip::udp::endpoint local_addr);

  std::shared_ptr<core::transport::ServerEndpoint> endpoint_;
  std::shared_ptr<detail::Inner> inner_;
  asio::ip::udp::endpoint local_addr_;
};

}  // namespace corvel::host
