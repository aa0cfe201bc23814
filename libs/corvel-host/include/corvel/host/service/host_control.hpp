// What a shell or front-end may ask of the host service: pairing offers and
// answers, the paired devices, ending the session, and the event reports.
// `Host` implements it; front-ends depend on this interface only, so that
// they can be driven by a fake in their tests. Free of Asio.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "corvel/core/error.hpp"
#include "corvel/core/pairing/pairing.hpp"
#include "corvel/host/service/host_event.hpp"
#include "corvel/host/service/store.hpp"

namespace corvel::host {

// What a front-end answers when a pairing link is asked for but no address
// can be put in it, the same in the window and on the JSON lines.
#ifdef __APPLE__
inline constexpr std::string_view kNotOnNetwork = "This Mac isn't on a network.";
#else
inline constexpr std::string_view kNotOnNetwork = "This computer isn't on a network.";
#endif

class HostControl {
 public:
  virtual ~HostControl() = default;

  // Calls `on_event` with every event sent from now on, one at a time and in
  // the order they were sent, on one of the host's threads: the handler must
  // not block (a shell hands the event to its own main loop). The handler
  // may call back into the host. A handler more than a few dozen events
  // behind loses the oldest ones.
  virtual Subscription subscribe(HostEventHandler on_event) = 0;

  // The paired devices, in store order.
  virtual core::Result<std::vector<PairedDevice>> devices() const = 0;

  // A new pairing offer; its token is the only one a device can pair with,
  // until it is used, replaced or its lifetime has passed.
  virtual core::PairingOffer create_offer(std::vector<std::string> addresses) = 0;

  // Delivers the user's answer (true approves) to the connection waiting
  // for it. An id that is not waiting is ignored.
  virtual void respond_to_pairing(std::uint64_t request_id, bool approve) = 0;

  // Forgets the device, then ends the active session whoever it belongs to.
  // A store error is returned and nothing is disconnected.
  virtual core::Result<void> revoke_device(std::string_view device_id) = 0;

  // Closes the registered session's connection (code 1, "disconnected by
  // host"), if there is one.
  virtual void disconnect() = 0;

 protected:
  HostControl() = default;
  HostControl(const HostControl&) = default;
  HostControl& operator=(const HostControl&) = default;
};

}  // namespace corvel::host
