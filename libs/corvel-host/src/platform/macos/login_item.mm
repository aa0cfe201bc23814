// Open at login on macOS: the application itself registered with
// ServiceManagement as the main app service (macOS 13 and later).
#import <Foundation/Foundation.h>
#import <ServiceManagement/ServiceManagement.h>

#include <string>

#include "corvel/host/platform/platform.hpp"
#include "platform/macos/apple_plan.hpp"

namespace corvel::host {

bool login_item_enabled() {
  if (@available(macOS 13.0, *)) {
    return static_cast<std::int64_t>(SMAppService.mainAppService.status) == macos::kLoginItemEnabled;
  }
  return false;
}

core::Result<void> set_login_item_enabled(bool enabled) {
  if (@available(macOS 13.0, *)) {
    @autoreleasepool {
      NSError* error = nil;
      SMAppService* service = SMAppService.mainAppService;
      const BOOL done = enabled ? [service registerAndReturnError:&error] : [service unregisterAndReturnError:&error];
      if (done) return {};
      const char* text = error != nil ? error.localizedDescription.UTF8String : nullptr;
      return core::fail(core::Error(text != nullptr ? text : "unknown error"));
    }
  }
  return core::fail(core::Error("opening at login needs macOS 13 or later"));
}

// SMAppService registers the application bundle, wherever it is.
core::Result<bool> adopt_login_item() { return false; }

}  // namespace corvel::host
