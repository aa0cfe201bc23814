/*
 * Maps each kind of host event to a fixed name by visiting its variant. The visitor must accept
 * every alternative, so a new event kind does not compile until it has a name here.
 */
#include "corvel/host/service/host_event.hpp"

namespace corvel::host {

std::string_view type_name(const HostEvent& event) noexcept {
  struct Names {
    std::string_view operator()(const HostEvent::PairRequest&) const { return "pairRequest"; }
    std::string_view operator()(const HostEvent::PairRequestEnded&) const { return "pairRequestEnded"; }
    std::string_view operator()(const HostEvent::SessionStarted&) const { return "sessionStarted"; }
    std::string_view operator()(const HostEvent::SessionEnded&) const { return "sessionEnded"; }
    std::string_view operator()(const HostEvent::CaptureFailed&) const { return "captureFailed"; }
  };
  return std::visit(Names{}, event.value);
}

}  // namespace corvel::host
