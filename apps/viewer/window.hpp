// The viewer's window (SDL2): shows the stream letterboxed, the six-digit code
// while pairing, the statistics overlay and the reasons a session ended, asks
// for a pairing link when none is known, and sends the keyboard and pointer to
// the host.
#pragma once

#include "viewer/options.hpp"

namespace corvel::viewer {

// Runs the window until it is closed; the process's exit status: 0 when the
// user closed it or the host's user ended the session (or another replaced
// it), 1 when pairing was denied or the session failed for good (the window
// shows why until it is closed).
int run_window(const ViewerOptions& options);

}  // namespace corvel::viewer
