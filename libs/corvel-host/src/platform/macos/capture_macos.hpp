// The macOS capture pieces behind capture.mm: ScreenCaptureKit streams,
// VideoToolbox encoding and CGVirtualDisplay fitted displays. Included only
// by the Objective-C++ files of this folder.
#pragma once

#include <CoreVideo/CoreVideo.h>

#include <memory>

#include "corvel/host/capture/capture.hpp"
#include "corvel/host/capture/display_helper.hpp"

namespace corvel::host::macos {

// A captured CoreVideo image, retained for as long as the wrapper lives.
class CvImage final : public PixelBuffer {
 public:
  // Takes over one retain of `buffer`.
  explicit CvImage(CVPixelBufferRef buffer) : buffer_(buffer) {}
  CvImage(const CvImage&) = delete;
  CvImage& operator=(const CvImage&) = delete;
  ~CvImage() override { CVPixelBufferRelease(buffer_); }

  CVPixelBufferRef get() const { return buffer_; }

 private:
  CVPixelBufferRef buffer_;
};

std::shared_ptr<CaptureBackend> make_screen_capture_backend();
core::Result<std::unique_ptr<Encoder>> open_video_toolbox_encoder(const EncoderParams& params, bool high_profile);
std::shared_ptr<VirtualDisplays> make_virtual_display_platform();

}  // namespace corvel::host::macos
