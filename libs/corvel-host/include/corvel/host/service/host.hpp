// The host service: the device store, the host identity and the QUIC
// endpoint, an accept loop that hands every acceptable connection to its own
// task (admission and pairing), and the operations the desktop shell drives.
// What happens is reported as `HostEvent` values on a broadcast channel.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/ip/udp.hpp>

#include "corvel/core/error.hpp"
#include "corvel/core/pairing/pairing.hpp"
#include "corvel/core/transport/endpoint.hpp"
#include "corvel/core/async/broadcast.hpp"
#include "corvel/host/input/input.hpp"
#include "corvel/host/capture/source.hpp"
#include "corvel/host/service/store.hpp"

namespace corvel::host {

// What the host reports to the shell.
struct HostEvent {
  // A device presented a valid pairing token and waits for the user's answer.
  struct PairRequest {
    std::uint64_t request_id = 0;
    std::string device_name;
    std::string code;  // the six digits the device shows too
    bool operator==(const PairRequest&) const = default;
  };
  // The wait for that answer is over, however it ended.
  struct PairRequestEnded {
    std::uint64_t request_id = 0;
    bool operator==(const PairRequestEnded&) const = default;
  };
  // A device was admitted and its session registered.
  struct SessionStarted {
    std::string device_name;
    bool operator==(const SessionStarted&) const = default;
  };
  // The registered session ended.
  struct SessionEnded {
    bool operator==(const SessionEnded&) const = default;
  };
  // The video source could not be created, started or refitted.
  struct CaptureFailed {
    std::string message;
    bool operator==(const CaptureFailed&) const = default;
  };

  using Value = std::variant<PairRequest, PairRequestEnded, SessionStarted, SessionEnded, CaptureFailed>;
  Value value;

  template <class T>
    requires std::is_constructible_v<Value, T&&> && (!std::is_same_v<std::remove_cvref_t<T>, HostEvent>)
  HostEvent(T&& event) : value(std::forward<T>(event)) {}  // NOLINT(google-explicit-constructor)

  template <class T>
  const T* get_if() const noexcept {
    return std::get_if<T>(&value);
  }

  bool operator==(const HostEvent&) const = default;
};

// The type name the window knows the event by: "pairRequest",
// "pairRequestEnded", "sessionStarted", "sessionEnded", "captureFailed".
std::string_view type_name(const HostEvent& event) noexcept;

struct HostConfig {
  // Every bound the service keeps; the defaults are the product's, tests
  // shrink them.
  struct Timing {
    std::chrono::steady_clock::duration offer_lifetime = std::chrono::seconds(300);  // a pairing token's life
    std::chrono::steady_clock::duration handshake = std::chrono::seconds(10);        // QUIC + TLS handshake
    std::chrono::steady_clock::duration control_stream = std::chrono::seconds(10);   // after the handshake
    std::chrono::steady_clock::duration hello = std::chrono::seconds(10);            // after the control stream
    std::chrono::steady_clock::duration approval = std::chrono::seconds(120);        // after PairRequest
    std::chrono::steady_clock::duration deny_grace = std::chrono::seconds(2);        // after a denial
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
};

namespace detail {
struct Inner;
}

class Host {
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
  ~Host();

  // A receiver of the events sent from now on; its waits run on the host's
  // executor.
  core::Broadcast<HostEvent>::Receiver subscribe() const;

  // The paired devices, in store order.
  core::Result<std::vector<PairedDevice>> devices() const;

  // A new pairing offer; its token is the only one a device can pair with,
  // until it is used, replaced or its lifetime has passed.
  core::PairingOffer create_offer(std::vector<std::string> addresses);

  // Delivers the user's answer (true approves) to the connection waiting
  // for it. An id that is not waiting is ignored.
  void respond_to_pairing(std::uint64_t request_id, bool approve);

  // Forgets the device, then ends the active session whoever it belongs to.
  // A store error is returned and nothing is disconnected.
  core::Result<void> revoke_device(std::string_view device_id);

  // Closes the registered session's connection (code 1, "disconnected by
  // host"), if there is one.
  void disconnect();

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
