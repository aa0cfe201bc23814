// Keeping the Mac awake: an IOKit power assertion that prevents idle sleep
// for as long as the hold lives.
#import <Foundation/Foundation.h>
#include <IOKit/pwr_mgt/IOPMLib.h>

#include <string>

#include "corvel/host/platform/platform.hpp"
#include "platform/macos/apple_plan.hpp"

namespace corvel::host {

namespace {

class PowerAssertion final : public KeepAwake {
 public:
  explicit PowerAssertion(IOPMAssertionID id) : id_(id) {}
  ~PowerAssertion() override { IOPMAssertionRelease(id_); }

 private:
  IOPMAssertionID id_;
};

}  // namespace

core::Result<std::unique_ptr<KeepAwake>> keep_awake(std::string_view reason) {
  @autoreleasepool {
    NSString* type = [[NSString alloc] initWithBytes:macos::kPowerAssertionType.data()
                                              length:macos::kPowerAssertionType.size()
                                            encoding:NSUTF8StringEncoding];
    NSString* name = [[NSString alloc] initWithBytes:reason.data()
                                              length:reason.size()
                                            encoding:NSUTF8StringEncoding];
    IOPMAssertionID id = kIOPMNullAssertionID;
    const IOReturn status = IOPMAssertionCreateWithName(
        (__bridge CFStringRef)type, macos::kPowerAssertionLevelOn, (__bridge CFStringRef)(name != nil ? name : @""), &id);
    if (status != kIOReturnSuccess) return core::fail(macos::power_assertion_error(status));
    return std::unique_ptr<KeepAwake>(std::make_unique<PowerAssertion>(id));
  }
}

}  // namespace corvel::host
