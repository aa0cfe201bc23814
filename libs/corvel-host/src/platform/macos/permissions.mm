// The two privacy permissions on macOS: screen recording (CoreGraphics) and
// accessibility, which posting input needs (ApplicationServices). A request
// that the system answers with no opens the matching pane of System Settings,
// where the user can grant it.
#import <ApplicationServices/ApplicationServices.h>
#import <CoreGraphics/CoreGraphics.h>
#import <Foundation/Foundation.h>

#include <spawn.h>
#include <sys/wait.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "corvel/core/log.hpp"
#include "corvel/core/system/thread.hpp"
#include "platform/macos/apple_plan.hpp"
#include "platform/macos/capture_macos.hpp"

extern char** environ;

namespace corvel::host::macos {

namespace {

// Starts `open` with the pane's link without waiting for it; a short-lived
// thread collects the child (`open` hands the link on and exits at once).
void open_privacy_settings(std::string_view anchor) {
  const std::string link = privacy_settings_link(anchor);
  char* argv[] = {const_cast<char*>("/usr/bin/open"), const_cast<char*>(link.c_str()), nullptr};
  pid_t pid = 0;
  if (const int status = ::posix_spawn(&pid, argv[0], nullptr, nullptr, argv, environ); status != 0) {
    core::log::get("desktop")->warn("couldn't open System Settings: {}", std::strerror(status));
    return;
  }
  auto reaper = core::spawn_named_thread("corvel-open", [pid] {
    int exit_status = 0;
    while (::waitpid(pid, &exit_status, 0) < 0 && errno == EINTR) {}
  });
  if (reaper) reaper->detach();
}

}  // namespace

bool screen_recording_granted() { return CGPreflightScreenCaptureAccess(); }

bool request_screen_recording() {
  const bool granted = CGRequestScreenCaptureAccess();
  if (!granted) open_privacy_settings(kScreenRecordingPane);
  return granted;
}

bool accessibility_granted() { return AXIsProcessTrusted(); }

bool request_accessibility() {
  @autoreleasepool {
    NSDictionary* options = @{(__bridge NSString*)kAXTrustedCheckOptionPrompt : @YES};
    const bool granted = AXIsProcessTrustedWithOptions((__bridge CFDictionaryRef)options);
    if (!granted) open_privacy_settings(kAccessibilityPane);
    return granted;
  }
}

}  // namespace corvel::host::macos
