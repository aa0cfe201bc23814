// ScreenCaptureKit behind the media session: listing the shareable displays,
// and one SCStream per captured display as a `PictureStream`. Its output
// object hands each complete frame's image on as a CvPixelBuffer picture; its
// delegate reports a stream that stopped by itself (its display gone) as the
// end of the capture.
#import <CoreMedia/CoreMedia.h>
#import <Foundation/Foundation.h>
#import <ScreenCaptureKit/ScreenCaptureKit.h>
#import <objc/runtime.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <variant>

#include "corvel/core/async/one_shot.hpp"
#include "corvel/core/log.hpp"
#include "platform/macos/apple_plan.hpp"
#include "platform/macos/capture_macos.hpp"

namespace corvel::host::macos {

namespace {

constexpr auto kListingWait = std::chrono::seconds(10);
constexpr auto kStartWait = std::chrono::seconds(10);
constexpr auto kStopWait = std::chrono::seconds(5);

auto logger() { return core::log::get("capture"); }

// The text of an optional NSError.
std::string describe(NSError* _Nullable error) {
  if (error == nil) return "unknown error";
  const char* text = error.localizedDescription.UTF8String;
  return text != nullptr ? text : "unknown error";
}

// What a stream's output object and delegate share with the stream: where
// pictures and the end of the capture go, and whether they still may. Both
// are called under the "capture delivery lock", and `stop` closes it under
// that lock, so nothing reaches the pipeline once `stop` has closed it.
struct Delivery {
  std::mutex lock;  // the capture delivery lock
  bool open = false;
  PictureHandler deliver;
  StreamFailure failed;

  // Closes the delivery; the callbacks go with it.
  void close() {
    std::lock_guard guard(lock);
    open = false;
    deliver = nullptr;
    failed = nullptr;
  }
};

// Waits, bounded, for one of ScreenCaptureKit's completion handlers. The
// handler holds the only sender: a handler released without being called
// closes the channel, and the wait ends at once.
using Completion = void (^)(NSError* _Nullable error);
core::Result<void> wait_for_completion(const char* what, void (^operation)(Completion),
                                       std::chrono::steady_clock::duration limit) {
  core::OneShot<std::optional<std::string>> channel;
  @autoreleasepool {
    const auto sender = channel.sender();
    operation(^(NSError* _Nullable error) {
      sender.send(error == nil ? std::nullopt : std::optional<std::string>(describe(error)));
    });
  }
  auto outcome = channel.receive(limit);
  if (!outcome) return core::fail(core::Error(std::string("timed out ") + what));
  if (*outcome) return core::fail(core::Error(what, core::Error(**outcome)));
  return {};
}

}  // namespace
}  // namespace corvel::host::macos

// The stream's output: called on the stream's serial queue with every sample.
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
  using namespace corvel::host;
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
  if (!macos::keep_sample(static_cast<std::int64_t>(type), status)) return;
  CVImageBufferRef image = CMSampleBufferGetImageBuffer(sample);
  if (image == nullptr) return;
  const auto width = static_cast<std::uint32_t>(CVPixelBufferGetWidth(image));
  const auto height = static_cast<std::uint32_t>(CVPixelBufferGetHeight(image));
  CFRetain(image);
  // VideoToolbox reads the colour from the buffer's own attachments; the
  // picture carries the pipeline's default.
  auto picture = std::make_unique<macos::CvPixelBufferPicture>(static_cast<CVPixelBufferRef>(image), width, height,
                                                               kBt601Limited);
  std::lock_guard guard(_delivery->lock);
  if (_delivery->open && _delivery->deliver) _delivery->deliver(std::move(picture));
}

@end

// The stream's delegate: a stream that stops with an error while it is open
// (its display removed, capture refused) ends the capture once.
@interface CorvelStreamDelegate : NSObject <SCStreamDelegate>
- (instancetype)initWithDelivery:(std::shared_ptr<corvel::host::macos::Delivery>)delivery;
@end

@implementation CorvelStreamDelegate {
  std::shared_ptr<corvel::host::macos::Delivery> _delivery;
}

- (instancetype)initWithDelivery:(std::shared_ptr<corvel::host::macos::Delivery>)delivery {
  self = [super init];
  if (self != nil) _delivery = std::move(delivery);
  return self;
}

- (void)stream:(SCStream*)stream didStopWithError:(NSError*)error {
  using namespace corvel;
  (void)stream;
  const std::string text = host::macos::describe(error);
  std::lock_guard guard(_delivery->lock);
  if (!_delivery->open) return;
  _delivery->open = false;
  auto failed = std::exchange(_delivery->failed, nullptr);
  _delivery->deliver = nullptr;
  if (failed) failed(core::Error("the screen capture stopped: " + text));
}

@end

namespace corvel::host::macos {

namespace {

class ScreenCaptureStream final : public PictureStream {
 public:
  ScreenCaptureStream(SCStream* stream, CorvelFrameOutput* output, CorvelStreamDelegate* delegate,
                      dispatch_queue_t queue, std::shared_ptr<Delivery> delivery)
      : stream_(stream), output_(output), delegate_(delegate), queue_(queue), delivery_(std::move(delivery)) {}
  ScreenCaptureStream(const ScreenCaptureStream&) = delete;
  ScreenCaptureStream& operator=(const ScreenCaptureStream&) = delete;
  ~ScreenCaptureStream() override { stop(); }

  core::Result<void> start(PictureHandler deliver, StreamFailure failed) override {
    if (started_) return core::fail(core::Error("the capture has already started"));
    {
      std::lock_guard guard(delivery_->lock);
      delivery_->deliver = std::move(deliver);
      delivery_->failed = std::move(failed);
      delivery_->open = true;
    }
    SCStream* stream = stream_;
    auto started = wait_for_completion(
        "starting capture", ^(Completion done) { [stream startCaptureWithCompletionHandler:done]; }, kStartWait);
    if (!started) {
      delivery_->close();
      // A start that completes after the wait gave up must not leave the stream running.
      [stream_ stopCaptureWithCompletionHandler:nil];
      return started;
    }
    started_ = true;
    return {};
  }

  void stop() override {
    delivery_->close();
    if (!std::exchange(started_, false)) return;
    SCStream* stream = stream_;
    auto stopped = wait_for_completion(
        "stopping capture", ^(Completion done) { [stream stopCaptureWithCompletionHandler:done]; }, kStopWait);
    if (!stopped) logger()->debug("{}", stopped.error());
  }

 private:
  SCStream* stream_;
  // Held for as long as the stream: the stream does not own its output or delegate.
  [[maybe_unused]] CorvelFrameOutput* output_;
  [[maybe_unused]] CorvelStreamDelegate* delegate_;
  [[maybe_unused]] dispatch_queue_t queue_;
  std::shared_ptr<Delivery> delivery_;
  bool started_ = false;  // start and stop come from one thread at a time
};

class ScreenCaptureKitSession final : public ScreenCaptureKit {
 public:
  core::Result<std::vector<DisplayInfo>> shareable_displays() override {
    using Listing = std::variant<NSArray<SCDisplay*>*, std::string>;
    core::OneShot<Listing> channel;
    @autoreleasepool {
      const auto sender = channel.sender();
      [SCShareableContent getShareableContentWithCompletionHandler:^(SCShareableContent* _Nullable content,
                                                                     NSError* _Nullable error) {
        if (content != nil) {
          sender.send(Listing(content.displays));
        } else {
          sender.send(Listing(describe(error)));
        }
      }];
    }
    auto listing = channel.receive(kListingWait);
    if (!listing) return core::fail(core::Error("timed out listing displays"));
    if (const auto* text = std::get_if<std::string>(&*listing)) {
      return core::fail(core::Error("screen capture unavailable: " + *text));
    }
    std::vector<DisplayInfo> displays;
    std::lock_guard guard(lock_);
    known_.clear();
    for (SCDisplay* display in std::get<NSArray<SCDisplay*>*>(*listing)) {
      const auto id = static_cast<std::uint32_t>(display.displayID);
      known_[id] = display;
      displays.push_back({id, static_cast<std::uint32_t>(std::max<NSInteger>(display.width, 0)),
                          static_cast<std::uint32_t>(std::max<NSInteger>(display.height, 0))});
    }
    return displays;
  }

  core::Result<std::unique_ptr<PictureStream>> open_capture(const DisplayInfo& display,
                                                            const StreamSettings& settings) override {
    if (settings.kind != PictureKind::CvPixelBuffer) {
      return core::fail(core::Error(std::string("ScreenCaptureKit delivers CvPixelBuffer pictures, not ") +
                                    to_string(settings.kind)));
    }
    SCDisplay* chosen = known(display.id);
    if (chosen == nil) {
      auto listed = shareable_displays();
      if (!listed) return core::fail(std::move(listed).error());
      chosen = known(display.id);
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
      CorvelFrameOutput* output = [[CorvelFrameOutput alloc] initWithDelivery:delivery];
      CorvelStreamDelegate* delegate = [[CorvelStreamDelegate alloc] initWithDelivery:delivery];
      dispatch_queue_t queue = dispatch_queue_create(kCaptureQueueLabel.data(), nullptr);
      SCStream* stream = [[SCStream alloc] initWithFilter:filter configuration:config delegate:delegate];
      NSError* error = nil;
      if (![stream addStreamOutput:output type:SCStreamOutputTypeScreen sampleHandlerQueue:queue error:&error]) {
        return core::fail(core::Error("adding the capture output: " + describe(error)));
      }
      return std::unique_ptr<PictureStream>(
          std::make_unique<ScreenCaptureStream>(stream, output, delegate, queue, std::move(delivery)));
    }
  }

 private:
  SCDisplay* _Nullable known(std::uint32_t id) {
    std::lock_guard guard(lock_);
    auto it = known_.find(id);
    return it != known_.end() ? it->second : nil;
  }

  std::mutex lock_;  // the display listing lock
  std::map<std::uint32_t, SCDisplay*> known_;  // from the latest listing
};

}  // namespace

std::unique_ptr<ScreenCaptureKit> make_screen_capture_kit() { return std::make_unique<ScreenCaptureKitSession>(); }

core::Result<void> screen_capture_kit_present() {
  if (objc_getClass("SCShareableContent") == nil || objc_getClass("SCStream") == nil) {
    return core::fail(core::Error("screen capture unavailable: this macOS has no ScreenCaptureKit"));
  }
  return {};
}

}  // namespace corvel::host::macos
