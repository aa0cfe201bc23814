// ScreenCaptureKit behind the capture backend: listing the shareable
// displays, and one SCStream per captured display whose output object hands
// each complete frame's image to the portable pipeline.
#import <CoreMedia/CoreMedia.h>
#import <Foundation/Foundation.h>
#import <ScreenCaptureKit/ScreenCaptureKit.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <variant>

#include "corvel/core/async/one_shot.hpp"
#include "platform/macos/apple_plan.hpp"
#include "platform/macos/capture_macos.hpp"

namespace corvel::host::macos {

namespace {

constexpr auto kHandlerWait = std::chrono::seconds(10);

// The text of an optional NSError.
std::string describe(NSError* error) {
  if (error == nil) return "unknown error";
  const char* text = error.localizedDescription.UTF8String;
  return text != nullptr ? text : "unknown error";
}

// What the stream's output object shares with its stream: where images go,
// and whether they still may (cleared when stopping completes, under the
// lock, so that no image is delivered after the stop is reported).
struct Delivery {
  std::mutex mutex;
  bool open = true;
  ImageHandler deliver;
};

}  // namespace
}  // namespace corvel::host::macos

// The stream's output: called on the source's serial queue with every sample.
@interface CorvelFrameOutput : NSObject <SCStreamOutput>
- (instancetype)initWithDelivery:(std::shared_ptr<corvel::host::macos::Delivery>)delivery;
@end

@implementation CorvelFrameOutput {
  std::shared_ptr<corvel::host::macos::Delivery> _delivery;
}

- (instancetype)initWithDelivery:(std::shared_ptr<corvel::host::macos::Delivery>)delivery {
  self = [super init];
  if (self != nil) _delivery = std::move(delivery);
  return self;
}

- (void)stream:(SCStream*)stream didOutputSampleBuffer:(CMSampleBufferRef)sample ofType:(SCStreamOutputType)type {
  using namespace corvel::host::macos;
  (void)stream;
  std::optional<std::int64_t> status;
  CFArrayRef attachments = CMSampleBufferGetSampleAttachmentsArray(sample, false);
  if (attachments != nullptr && CFArrayGetCount(attachments) > 0) {
    auto first = static_cast<CFDictionaryRef>(CFArrayGetValueAtIndex(attachments, 0));
    auto number = static_cast<CFNumberRef>(
        first != nullptr ? CFDictionaryGetValue(first, (__bridge CFStringRef)SCStreamFrameInfoStatus) : nullptr);
    NSInteger value = 0;
    if (number != nullptr && CFNumberGetValue(number, kCFNumberNSIntegerType, &value)) status = value;
  }
  if (!keep_sample(static_cast<std::int64_t>(type), status)) return;
  CVImageBufferRef image = CMSampleBufferGetImageBuffer(sample);
  if (image == nullptr) return;
  CFRetain(image);
  auto wrapped = std::make_unique<CvImage>(static_cast<CVPixelBufferRef>(image));
  std::lock_guard lock(_delivery->mutex);
  if (_delivery->open) _delivery->deliver(std::move(wrapped));
}

@end

namespace corvel::host::macos {

namespace {

class ScreenCaptureStream final : public CaptureStream {
 public:
  ScreenCaptureStream(SCStream* stream, CorvelFrameOutput* output, dispatch_queue_t queue,
                      std::shared_ptr<Delivery> delivery)
      : stream_(stream), output_(output), queue_(queue), delivery_(std::move(delivery)) {}

  void start_capture(Completion done) override {
    [stream_ startCaptureWithCompletionHandler:^(NSError* error) {
      done(error == nil ? std::nullopt : std::optional<std::string>(describe(error)));
    }];
  }

  void stop_capture(Completion done) override {
    std::shared_ptr<Delivery> delivery = delivery_;
    [stream_ stopCaptureWithCompletionHandler:^(NSError* error) {
      {
        std::lock_guard lock(delivery->mutex);
        delivery->open = false;
      }
      done(error == nil ? std::nullopt : std::optional<std::string>(describe(error)));
    }];
  }

 private:
  SCStream* stream_;
  // Held for as long as the stream: the stream does not own its output.
  [[maybe_unused]] CorvelFrameOutput* output_;
  [[maybe_unused]] dispatch_queue_t queue_;
  std::shared_ptr<Delivery> delivery_;
};

class ScreenCaptureBackend final : public CaptureBackend {
 public:
  std::uint32_t pixel_scale() const override { return 2; }

  core::Result<std::vector<DisplayInfo>> shareable_displays() override {
    using Listing = std::variant<NSArray<SCDisplay*>*, std::string>;
    // The handler holds the only sender: a handler released without being
    // called closes the channel, and the wait ends at once.
    core::OneShot<Listing> channel;
    @autoreleasepool {
      const auto sender = channel.sender();
      [SCShareableContent getShareableContentWithCompletionHandler:^(SCShareableContent* content, NSError* error) {
        if (content != nil) {
          sender.send(Listing(content.displays));
        } else {
          sender.send(Listing(describe(error)));
        }
      }];
    }
    auto listing = channel.receive(kHandlerWait);
    if (!listing) return core::fail(core::Error("timed out listing displays"));
    if (const auto* text = std::get_if<std::string>(&*listing)) {
      return core::fail(core::Error("screen capture unavailable: " + *text));
    }
    std::vector<DisplayInfo> displays;
    std::lock_guard lock(mutex_);
    known_.clear();
    for (SCDisplay* display in std::get<NSArray<SCDisplay*>*>(*listing)) {
      const auto id = static_cast<std::uint32_t>(display.displayID);
      known_[id] = display;
      displays.push_back({id, static_cast<std::uint32_t>(std::max<NSInteger>(display.width, 0)),
                          static_cast<std::uint32_t>(std::max<NSInteger>(display.height, 0))});
    }
    return displays;
  }

  std::uint32_t main_display_id() override { return CGMainDisplayID(); }

  core::Result<std::unique_ptr<CaptureStream>> open_stream(const DisplayInfo& display,
                                                           const StreamSettings& settings,
                                                           ImageHandler deliver) override {
    SCDisplay* chosen = nil;
    {
      std::lock_guard lock(mutex_);
      if (auto it = known_.find(display.id); it != known_.end()) chosen = it->second;
    }
    if (chosen == nil) {
      auto listed = shareable_displays();
      if (!listed) return core::fail(std::move(listed).error());
      std::lock_guard lock(mutex_);
      if (auto it = known_.find(display.id); it != known_.end()) chosen = it->second;
    }
    if (chosen == nil) {
      return core::fail(core::Error("display " + std::to_string(display.id) + " is not available for capture"));
    }
    @autoreleasepool {
      const StreamConfiguration plan = stream_configuration(settings);
      SCContentFilter* filter = [[SCContentFilter alloc] initWithDisplay:chosen excludingWindows:@[]];
      SCStreamConfiguration* config = [[SCStreamConfiguration alloc] init];
      config.width = plan.width;
      config.height = plan.height;
      config.pixelFormat = plan.pixel_format;
      config.queueDepth = static_cast<NSInteger>(plan.queue_depth);
      config.showsCursor = plan.shows_cursor ? YES : NO;
      config.minimumFrameInterval = CMTimeMake(plan.frame_interval_value, plan.frame_interval_timescale);

      auto delivery = std::make_shared<Delivery>();
      delivery->deliver = std::move(deliver);
      CorvelFrameOutput* output = [[CorvelFrameOutput alloc] initWithDelivery:delivery];
      dispatch_queue_t queue = dispatch_queue_create(kCaptureQueueLabel.data(), nullptr);
      SCStream* stream = [[SCStream alloc] initWithFilter:filter configuration:config delegate:nil];
      NSError* error = nil;
      if (![stream addStreamOutput:output type:SCStreamOutputTypeScreen sampleHandlerQueue:queue error:&error]) {
        return core::fail(core::Error("adding the capture output: " + describe(error)));
      }
      return std::unique_ptr<CaptureStream>(std::make_unique<ScreenCaptureStream>(stream, output, queue, delivery));
    }
  }

 private:
  std::mutex mutex_;
  std::map<std::uint32_t, SCDisplay*> known_;  // from the latest listing
};

}  // namespace

std::shared_ptr<CaptureBackend> make_screen_capture_backend() { return std::make_shared<ScreenCaptureBackend>(); }

}  // namespace corvel::host::macos
