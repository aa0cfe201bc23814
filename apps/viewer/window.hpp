// The viewer's window (SDL2): shows the stream letterboxed, the six-digit code
// while pairing, and sends the keyboard and pointer to the host.
#pragma once

#include "viewer/options.hpp"

namespace corvel::viewer {

// Runs the window until it is closed or the session ends for good; the
// process's exit status: 0 when closed by the user or the host, 1 when
// denied or failed.
int run_window(const ViewerOptions& options);

}  // namespace corvel::viewer
