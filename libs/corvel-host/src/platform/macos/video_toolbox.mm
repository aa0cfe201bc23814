// H.264 with a VideoToolbox compression session tuned for low latency:
// real time, no reordering, low-latency rate control and one frame in flight
// (every encode is followed by complete-frames, after which the output
// callback has left the frame's result in the output slot).
#import <CoreMedia/CoreMedia.h>
#import <Foundation/Foundation.h>
#import <VideoToolbox/VideoToolbox.h>

#include <cstring>
#include <string>

#include "platform/macos/apple_plan.hpp"
#include "platform/macos/capture_macos.hpp"

namespace corvel::host::macos {

namespace {

// Parameter set `index` of the sample's format description, raw; empty when
// it cannot be read.
std::vector<std::uint8_t> parameter_set(CMFormatDescriptionRef format, size_t index) {
  if (format == nullptr) return {};
  const uint8_t* bytes = nullptr;
  size_t size = 0;
  if (CMVideoFormatDescriptionGetH264ParameterSetAtIndex(format, index, &bytes, &size, nullptr, nullptr) != noErr ||
      bytes == nullptr) {
    return {};
  }
  return std::vector<std::uint8_t>(bytes, bytes + size);
}

void on_encoded(void* context, void* /*frame_context*/, OSStatus status, VTEncodeInfoFlags /*flags*/,
                CMSampleBufferRef sample) {
  auto& output = *static_cast<EncoderOutput*>(context);
  if (status != noErr) {
    output.store_failure(status);
    return;
  }
  CMBlockBufferRef block = sample != nullptr ? CMSampleBufferGetDataBuffer(sample) : nullptr;
  if (block == nullptr) {
    output.store_nothing();
    return;
  }
  EncodedSample encoded;
  encoded.data.resize(CMBlockBufferGetDataLength(block));
  if (CMBlockBufferCopyDataBytes(block, 0, encoded.data.size(), encoded.data.data()) != kCMBlockBufferNoErr) {
    output.store_nothing();
    return;
  }
  CMFormatDescriptionRef format = CMSampleBufferGetFormatDescription(sample);
  encoded.sps = parameter_set(format, 0);
  encoded.pps = parameter_set(format, 1);
  output.store_sample(std::move(encoded));
}

// A CoreVideo copy of a software image (the test pattern): bi-planar 4:2:0,
// video range, with the chroma planes interleaved.
CVPixelBufferRef copy_to_pixel_buffer(const I420Picture& image) {
  CVPixelBufferRef buffer = nullptr;
  if (CVPixelBufferCreate(nullptr, image.width(), image.height(), kPixelFormat420v, nullptr, &buffer) !=
      kCVReturnSuccess) {
    return nullptr;
  }
  CVPixelBufferLockBaseAddress(buffer, 0);
  auto* luma = static_cast<std::uint8_t*>(CVPixelBufferGetBaseAddressOfPlane(buffer, 0));
  const size_t luma_stride = CVPixelBufferGetBytesPerRowOfPlane(buffer, 0);
  for (std::uint32_t row = 0; row < image.height(); ++row) {
    std::memcpy(luma + row * luma_stride, image.y() + row * static_cast<size_t>(image.stride_y()), image.width());
  }
  auto* chroma = static_cast<std::uint8_t*>(CVPixelBufferGetBaseAddressOfPlane(buffer, 1));
  const size_t chroma_stride = CVPixelBufferGetBytesPerRowOfPlane(buffer, 1);
  for (std::uint32_t row = 0; row < image.height() / 2; ++row) {
    const std::uint8_t* u = image.u() + row * static_cast<size_t>(image.stride_uv());
    const std::uint8_t* v = image.v() + row * static_cast<size_t>(image.stride_uv());
    std::uint8_t* out = chroma + row * chroma_stride;
    for (std::uint32_t col = 0; col < image.width() / 2; ++col) {
      out[2 * col] = u[col];
      out[2 * col + 1] = v[col];
    }
  }
  CVPixelBufferUnlockBaseAddress(buffer, 0);
  return buffer;
}

class VideoToolboxEncoder final : public Encoder {
 public:
  VideoToolboxEncoder() = default;
  VideoToolboxEncoder(const VideoToolboxEncoder&) = delete;
  VideoToolboxEncoder& operator=(const VideoToolboxEncoder&) = delete;
  ~VideoToolboxEncoder() override {
    if (session_ != nullptr) {
      VTCompressionSessionInvalidate(session_);
      CFRelease(session_);
    }
  }

  core::Result<void> open(const EncoderParams& params, bool high_profile) {
    NSDictionary* encoder_options = @{(__bridge NSString*)kVTVideoEncoderSpecification_EnableLowLatencyRateControl : @YES};
    OSStatus status = VTCompressionSessionCreate(
        nullptr, static_cast<int32_t>(params.width), static_cast<int32_t>(params.height), kCodecAvc1,
        (__bridge CFDictionaryRef)encoder_options, nullptr, nullptr, &on_encoded, output_.get(), &session_);
    if (status != noErr) {
      session_ = nullptr;
      return core::fail(status_error("creating the H.264 encoder", status));
    }
    for (const PropertySetting& setting : session_properties(params)) {
      if (auto applied = set(setting, high_profile); !applied) return applied;
    }
    status = VTCompressionSessionPrepareToEncodeFrames(session_);
    if (status != noErr) return core::fail(status_error("preparing the encoder", status));
    return {};
  }

  core::Result<std::optional<EncodedSample>> encode(const Picture& picture, std::uint64_t timestamp_us,
                                                    bool force_keyframe) override {
    CVPixelBufferRef buffer = nullptr;
    if (picture.kind() == PictureKind::CvPixelBuffer && picture.native_handle() != nullptr) {
      buffer = CVPixelBufferRetain(static_cast<CVPixelBufferRef>(picture.native_handle()));
    } else if (const auto* software = dynamic_cast<const I420Picture*>(&picture)) {
      buffer = copy_to_pixel_buffer(*software);
    }
    if (buffer == nullptr) {
      return core::fail(core::Error(std::string("the encoder cannot read ") + to_string(picture.kind()) + " pictures"));
    }

    @autoreleasepool {
      NSDictionary* frame_properties =
          force_keyframe ? @{(__bridge NSString*)kVTEncodeFrameOptionKey_ForceKeyFrame : @YES} : nil;
      const MediaTime when = presentation_time(timestamp_us);
      const CMTime pts = CMTimeMake(when.value, when.timescale);
      OSStatus status = VTCompressionSessionEncodeFrame(session_, buffer, pts, kCMTimeInvalid,
                                                        (__bridge CFDictionaryRef)frame_properties, nullptr, nullptr);
      CVPixelBufferRelease(buffer);
      if (status != noErr) return core::fail(status_error("encoding a frame", status));
      status = VTCompressionSessionCompleteFrames(session_, pts);
      if (status != noErr) return core::fail(status_error("completing a frame", status));
    }
    return output_->take();
  }

 private:
  core::Result<void> set(const PropertySetting& setting, bool high_profile) {
    CFStringRef key = nullptr;
    CFTypeRef value = nullptr;
    NSNumber* number = @(setting.value);
    switch (setting.key) {
      case SessionProperty::RealTime:
        key = kVTCompressionPropertyKey_RealTime;
        value = setting.value != 0 ? kCFBooleanTrue : kCFBooleanFalse;
        break;
      case SessionProperty::AllowFrameReordering:
        key = kVTCompressionPropertyKey_AllowFrameReordering;
        value = setting.value != 0 ? kCFBooleanTrue : kCFBooleanFalse;
        break;
      case SessionProperty::ProfileLevel:
        key = kVTCompressionPropertyKey_ProfileLevel;
        value = high_profile ? kVTProfileLevel_H264_High_AutoLevel : kVTProfileLevel_H264_Baseline_AutoLevel;
        break;
      case SessionProperty::AverageBitRate:
        key = kVTCompressionPropertyKey_AverageBitRate;
        value = (__bridge CFTypeRef)number;
        break;
      case SessionProperty::ExpectedFrameRate:
        key = kVTCompressionPropertyKey_ExpectedFrameRate;
        value = (__bridge CFTypeRef)number;
        break;
      case SessionProperty::MaxKeyFrameInterval:
        key = kVTCompressionPropertyKey_MaxKeyFrameInterval;
        value = (__bridge CFTypeRef)number;
        break;
    }
    const OSStatus status = VTSessionSetProperty(session_, key, value);
    if (status != noErr) return core::fail(status_error("setting an encoder property", status));
    return {};
  }

  // The callback's context: its address stays put while the session exists.
  std::unique_ptr<EncoderOutput> output_ = std::make_unique<EncoderOutput>();
  VTCompressionSessionRef session_ = nullptr;
};

}  // namespace

core::Result<std::unique_ptr<Encoder>> open_video_toolbox_encoder(const EncoderParams& params, bool high_profile) {
  @autoreleasepool {
    auto encoder = std::make_unique<VideoToolboxEncoder>();
    if (auto opened = encoder->open(params, high_profile); !opened) return core::fail(std::move(opened).error());
    return std::unique_ptr<Encoder>(std::move(encoder));
  }
}

}  // namespace corvel::host::macos
