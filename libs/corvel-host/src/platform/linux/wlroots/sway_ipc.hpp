// sway's IPC socket ($SWAYSOCK), the i3-ipc binary protocol: "i3-ipc", the
// payload's length and the message type (native byte order), the payload.
// One connection per exchange; every read and write bounded.
#pragma once

#include <cstdint>
#include <string>

#include "corvel/core/error.hpp"

namespace corvel::host::wlroots {

inline constexpr std::uint32_t kSwayRunCommand = 0;
inline constexpr std::uint32_t kSwayGetOutputs = 3;

// The socket named by SWAYSOCK, or empty when it is unset.
std::string sway_socket();

// Sends one message of `type` and returns the reply's payload (JSON).
core::Result<std::string> sway_request(const std::string& socket, std::uint32_t type, const std::string& payload);

// Runs `command`; fails with sway's error text when it reports one.
core::Result<void> sway_command(const std::string& socket, const std::string& command);

}  // namespace corvel::host::wlroots
