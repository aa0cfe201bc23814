// The macOS media pieces behind media.mm: ScreenCaptureKit listing and
// streams, VideoToolbox encoding, CGVirtualDisplay fitted displays and the
// privacy permissions. Included only by the Objective-C++ files of this folder.
#pragma once

#include <CoreVideo/CoreVideo.h>

#include <cstdint>
#include <memory>
#include <vector>

#include "corvel/core/error.hpp"
#include "corvel/host/capture/capture.hpp"
#include "corvel/host/capture/display_helper.hpp"
#include "corvel/host/capture/encoder.hpp"
#include "corvel/host/capture/picture.hpp"

namespace corvel::host::macos {

// A captured CoreVideo image, retained for as long as the picture lives; its
// handle is the CVPixelBufferRef.
class CvPixelBufferPicture final : public Picture {
 public:
  // Takes over one retain of `buffer`.
  CvPixelBufferPicture(CVPixelBufferRef buffer, std::uint32_t width, std::uint32_t height, Colour colour)
      : Picture(PictureKind::CvPixelBuffer, width, height, colour), buffer_(buffer) {}
  CvPixelBufferPicture(const CvPixelBufferPicture&) = delete;
  CvPixelBufferPicture& operator=(const CvPixelBufferPicture&) = delete;
  ~CvPixelBufferPicture() override { CVPixelBufferRelease(buffer_); }

  void* native_handle() const override { return buffer_; }
  CVPixelBufferRef get() const { return buffer_; }

 private:
  CVPixelBufferRef buffer_;
};

// ScreenCaptureKit for one media session: the shareable displays as last
// listed, and capture streams of them. Safe from any thread.
class ScreenCaptureKit {
 public:
  virtual ~ScreenCaptureKit() = default;
  // Lists the displays (bounded). Errors: "timed out listing displays",
  // "screen capture unavailable: " + the system's reason.
  virtual core::Result<std::vector<DisplayInfo>> shareable_displays() = 0;
  // An unstarted stream of `display` delivering CvPixelBuffer pictures of
  // the settings' size; a display not in the latest listing is looked up again.
  virtual core::Result<std::unique_ptr<PictureStream>> open_capture(const DisplayInfo& display,
                                                                    const StreamSettings& settings) = 0;
};

std::unique_ptr<ScreenCaptureKit> make_screen_capture_kit();

// Whether this process can use ScreenCaptureKit at all (its classes exist),
// and, when not, why.
core::Result<void> screen_capture_kit_present();

// A VideoToolbox H.264 encoder taking CvPixelBuffer pictures, and I420 ones
// (the test pattern), which it copies into a CoreVideo buffer first.
core::Result<std::unique_ptr<Encoder>> open_video_toolbox_encoder(const EncoderParams& params, bool high_profile);

std::shared_ptr<VirtualDisplays> make_virtual_display_platform();

// The two privacy permissions: screen recording (CoreGraphics) and
// accessibility (posting input). A request the system answers with no opens
// the matching pane of System Settings.
bool screen_recording_granted();
bool request_screen_recording();
bool accessibility_granted();
bool request_accessibility();

}  // namespace corvel::host::macos
