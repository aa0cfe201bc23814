// Fitted displays on macOS: CoreGraphics' private CGVirtualDisplay classes,
// used in the display helper process, with every real display mirroring the
// new one. The classes are looked up at run time and messaged through the
// declarations below; nothing links against them, so a system without them
// only reports that fitting is unavailable.
#import <CoreGraphics/CoreGraphics.h>
#import <Foundation/Foundation.h>
#include <mach-o/dyld.h>
#include <objc/runtime.h>

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <string>
#include <utility>

#include "platform/macos/apple_plan.hpp"
#include "platform/macos/capture_macos.hpp"

// The private classes' selectors this file sends, declared for the compiler.
@interface CGVirtualDisplayDescriptor : NSObject
@property(retain, nonatomic) dispatch_queue_t queue;
@property(retain, nonatomic) NSString* name;
@property(nonatomic) unsigned int vendorID;
@property(nonatomic) unsigned int productID;
@property(nonatomic) unsigned int serialNum;
@property(nonatomic) unsigned int maxPixelsWide;
@property(nonatomic) unsigned int maxPixelsHigh;
@property(nonatomic) CGSize sizeInMillimeters;
@property(nonatomic) CGPoint redPrimary;
@property(nonatomic) CGPoint greenPrimary;
@property(nonatomic) CGPoint bluePrimary;
@property(nonatomic) CGPoint whitePoint;
@end

@interface CGVirtualDisplayMode : NSObject
- (instancetype)initWithWidth:(unsigned int)width height:(unsigned int)height refreshRate:(double)refreshRate;
@end

@interface CGVirtualDisplaySettings : NSObject
@property(nonatomic) unsigned int hiDPI;
@property(retain, nonatomic) NSArray* modes;
@end

@interface CGVirtualDisplay : NSObject
- (instancetype)initWithDescriptor:(CGVirtualDisplayDescriptor*)descriptor;
- (BOOL)applySettings:(CGVirtualDisplaySettings*)settings;
@property(readonly, nonatomic) unsigned int displayID;
@end

namespace corvel::host::macos {

namespace {

constexpr auto kAppearLimit = std::chrono::seconds(5);
constexpr auto kAppearPoll = std::chrono::milliseconds(50);

// The active displays: asked once for the count, then for that many; the
// second answer's count is the one that holds.
core::Result<std::vector<std::uint32_t>, std::int32_t> list_active_displays() {
  uint32_t count = 0;
  if (const CGError status = CGGetActiveDisplayList(0, nullptr, &count); status != kCGErrorSuccess) {
    return core::fail(static_cast<std::int32_t>(status));
  }
  std::vector<CGDirectDisplayID> ids(count);
  uint32_t listed = 0;
  if (const CGError status = CGGetActiveDisplayList(count, ids.data(), &listed); status != kCGErrorSuccess) {
    return core::fail(static_cast<std::int32_t>(status));
  }
  ids.resize(std::min(count, listed));
  return std::vector<std::uint32_t>(ids.begin(), ids.end());
}

// CoreGraphics' display configuration; the transaction lives from `begin`
// to `complete` or `cancel`.
class CgDisplayConfigurator final : public DisplayConfigurator {
 public:
  ~CgDisplayConfigurator() override { cancel(); }

  core::Result<std::vector<std::uint32_t>, std::int32_t> active_displays() override {
    return list_active_displays();
  }
  std::pair<double, double> origin(std::uint32_t display) override {
    const CGRect bounds = CGDisplayBounds(display);
    return {bounds.origin.x, bounds.origin.y};
  }
  std::int32_t begin() override {
    cancel();
    // Kept only when the transaction opened: a failed begin leaves nothing to cancel.
    CGDisplayConfigRef config = nullptr;
    const CGError status = CGBeginDisplayConfiguration(&config);
    if (status == kCGErrorSuccess) config_ = config;
    return status;
  }
  std::int32_t set_origin(std::uint32_t display, std::int32_t x, std::int32_t y) override {
    return CGConfigureDisplayOrigin(config_, display, x, y);
  }
  std::int32_t mirror(std::uint32_t display, std::uint32_t master) override {
    return CGConfigureDisplayMirrorOfDisplay(config_, display, master);
  }
  void cancel() override {
    if (config_ != nullptr) CGCancelDisplayConfiguration(std::exchange(config_, nullptr));
  }
  std::int32_t complete() override {
    // For this application only: the arrangement ends with the helper process.
    return CGCompleteDisplayConfiguration(std::exchange(config_, nullptr), kCGConfigureForAppOnly);
  }

 private:
  CGDisplayConfigRef config_ = nullptr;
};

// `objc_getClass` is declared as returning `id`.
Class private_class(const char* name) { return (Class)objc_getClass(name); }

class CgVirtualDisplay final : public VirtualDisplay {
 public:
  CgVirtualDisplay(CGVirtualDisplay* display, dispatch_queue_t queue, std::uint32_t id)
      : display_(display), queue_(queue), id_(id) {}
  ~CgVirtualDisplay() override {
    if (mirroring_) std::move(*mirroring_).stop(displays_);
    @autoreleasepool {
      display_ = nil;  // removes the display
      queue_ = nil;
    }
  }

  std::uint32_t id() const override { return id_; }

  core::Result<void> mirror() {
    auto started = Mirroring::start(displays_, id_);
    if (!started) return core::fail(std::move(started).error());
    mirroring_.emplace(std::move(*started));
    return {};
  }

 private:
  CGVirtualDisplay* display_;
  dispatch_queue_t queue_;
  std::uint32_t id_;
  CgDisplayConfigurator displays_;
  std::optional<Mirroring> mirroring_;
};

class CgDisplayPlatform final : public VirtualDisplays {
 public:
  bool available() override {
    for (const char* name : kVirtualDisplayClasses) {
      if (private_class(name) == nil) return false;
    }
    return true;
  }

  std::string unavailable_text() override { return "this version of macOS has no virtual displays"; }

  core::Result<std::string> executable_path() override {
    uint32_t size = 0;
    _NSGetExecutablePath(nullptr, &size);
    std::string path(size, '\0');
    if (_NSGetExecutablePath(path.data(), &size) != 0) {
      return core::fail(core::Error("finding the running executable"));
    }
    path.resize(std::strlen(path.c_str()));
    char resolved[PATH_MAX];
    if (::realpath(path.c_str(), resolved) != nullptr) return std::string(resolved);
    return path;
  }

  core::Result<std::vector<std::uint32_t>> active_displays() override {
    auto ids = list_active_displays();
    if (!ids) return core::fail(core::Error("listing displays: " + std::to_string(ids.error())));
    return std::move(*ids);
  }

  core::Result<std::unique_ptr<VirtualDisplay>> create_display(std::uint32_t width, std::uint32_t height) override {
    @autoreleasepool {
      // Descriptor, display, settings, mode: the first missing one is named.
      Class classes[kVirtualDisplayClasses.size()] = {};
      for (std::size_t i = 0; i < kVirtualDisplayClasses.size(); ++i) {
        classes[i] = private_class(kVirtualDisplayClasses[i]);
        if (classes[i] == nil) {
          return core::fail(core::Error(std::string(kVirtualDisplayClasses[i]) + " is not available"));
        }
      }
      const VirtualDisplayDescriptor plan = virtual_display_descriptor(width, height);

      dispatch_queue_t queue = dispatch_queue_create(kDisplayQueueLabel.data(), nullptr);
      CGVirtualDisplayDescriptor* descriptor = [[classes[0] alloc] init];
      descriptor.queue = queue;
      descriptor.name = [NSString stringWithUTF8String:plan.name.c_str()];
      descriptor.vendorID = plan.vendor_id;
      descriptor.productID = plan.product_id;
      descriptor.serialNum = plan.serial_num;
      descriptor.maxPixelsWide = plan.max_pixels_wide;
      descriptor.maxPixelsHigh = plan.max_pixels_high;
      descriptor.sizeInMillimeters = CGSizeMake(plan.width_mm, plan.height_mm);
      descriptor.redPrimary = CGPointMake(plan.red.x, plan.red.y);
      descriptor.greenPrimary = CGPointMake(plan.green.x, plan.green.y);
      descriptor.bluePrimary = CGPointMake(plan.blue.x, plan.blue.y);
      descriptor.whitePoint = CGPointMake(plan.white.x, plan.white.y);

      CGVirtualDisplay* display = [(CGVirtualDisplay*)[classes[1] alloc] initWithDescriptor:descriptor];
      if (display == nil) return core::fail(core::Error("macOS refused to create the display"));

      CGVirtualDisplayMode* mode = [(CGVirtualDisplayMode*)[classes[3] alloc] initWithWidth:plan.mode_width
                                                                                      height:plan.mode_height
                                                                                 refreshRate:plan.refresh_rate];
      CGVirtualDisplaySettings* settings = [[classes[2] alloc] init];
      settings.hiDPI = plan.hidpi ? 1 : 0;
      settings.modes = mode != nil ? @[ mode ] : @[];
      if (![display applySettings:settings]) return core::fail(core::Error("macOS refused the display settings"));

      const std::uint32_t id = display.displayID;
      if (id == 0) return core::fail(core::Error("the display has no ID"));
      auto virtual_display = std::make_unique<CgVirtualDisplay>(display, queue, id);

      auto listed = wait_until_listed(
          []() -> core::Result<std::vector<std::uint32_t>> {
            auto ids = list_active_displays();
            if (!ids) return core::fail(core::Error("listing displays"));
            return std::move(*ids);
          },
          id, kAppearLimit, kAppearPoll);
      if (!listed) return core::fail(std::move(listed).error());
      if (auto mirrored = virtual_display->mirror(); !mirrored) return core::fail(std::move(mirrored).error());
      return std::unique_ptr<VirtualDisplay>(std::move(virtual_display));
    }
  }
};

}  // namespace

std::shared_ptr<VirtualDisplays> make_virtual_display_platform() { return std::make_shared<CgDisplayPlatform>(); }

}  // namespace corvel::host::macos
