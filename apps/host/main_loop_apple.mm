// corvel-host's work on macOS: on a thread "corvel-host" while the main thread
// runs the main run loop (which also serves the main dispatch queue). The
// work's end stops the loop through that queue; a stop queued before the
// loop runs takes effect as soon as it does.
#import <CoreFoundation/CoreFoundation.h>
#import <dispatch/dispatch.h>

#include <atomic>
#include <cstdio>
#include <memory>
#include <utility>

#include "corvel/core/system/thread.hpp"
#include "main_loop.hpp"

namespace corvel::host_cli {

int run_with_main_loop(std::function<int()> work) {
  auto status = std::make_shared<std::atomic<int>>(1);
  auto thread = core::spawn_named_thread("corvel-host", [work = std::move(work), status] {
    status->store(work());
    dispatch_async(dispatch_get_main_queue(), ^{
      CFRunLoopStop(CFRunLoopGetMain());
    });
  });
  if (!thread) {
    std::fprintf(stderr, "corvel-host: %s\n", thread.error().display().c_str());
    return 1;
  }
  CFRunLoopRun();
  thread->join();
  return status->load();
}

}  // namespace corvel::host_cli
