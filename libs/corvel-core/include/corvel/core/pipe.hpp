// Pipes for talking to child processes and for waking a thread blocked in
// poll, on every POSIX system this builds for (Linux and macOS).
#pragma once

#include <array>

#include "corvel/core/error.hpp"

namespace corvel::core {

// A new pipe, {read end, write end}, both ends close-on-exec. Linux sets the
// flag as the pipe is made (pipe2); Darwin has no pipe2, so there it is set
// right after, which leaves a window in which a process spawned by another
// thread could inherit the ends: callers that spawn use POSIX_SPAWN_CLOEXEC_DEFAULT
// where the system has it. On failure neither end is left open.
Result<std::array<int, 2>> open_pipe();

}  // namespace corvel::core
