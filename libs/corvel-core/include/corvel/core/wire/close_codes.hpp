// The application close codes of a Corvel connection and the reason texts the
// host sends with them. A device tells from the code why its session ended;
// the texts are for people and logs only.
#pragma once

#include <cstdint>
#include <string_view>

namespace corvel::core {

// One application close: the code and the reason text that goes with it.
struct AppClose {
  std::uint64_t code = 0;
  std::string_view reason;
};

// The ordinary end: the session is over, the device leaves, or the host
// shuts down. Sent without a reason.
inline constexpr AppClose kCloseNormal{0, ""};
// The user on the host ended the session (disconnected or revoked the device).
inline constexpr AppClose kCloseDisconnectedByHost{1, "disconnected by host"};
// A newly admitted session took the one streaming slot.
inline constexpr AppClose kCloseReplaced{2, "replaced by another session"};
// The video source failed while the session ran.
inline constexpr AppClose kCloseCaptureFailed{3, "capture failed"};

}  // namespace corvel::core
