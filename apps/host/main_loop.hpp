// Where corvel-host's work runs. On macOS the system delivers some
// completions (ScreenCaptureKit's listing and stream starts among them) only
// to a process whose main thread runs its run loop, so there the work runs
// on a thread of its own while the main thread runs the loop; elsewhere it
// runs on the calling thread.
#pragma once

#include <functional>

namespace corvel::host_cli {

// Runs `work` and returns what it returns. Call it on the main thread.
int run_with_main_loop(std::function<int()> work);

}  // namespace corvel::host_cli
