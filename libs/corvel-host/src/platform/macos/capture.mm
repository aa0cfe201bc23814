// Capture on macOS: ScreenCaptureKit, VideoToolbox and CGVirtualDisplay.
#include "corvel/host/platform/platform.hpp"
#include "platform/macos/capture_macos.hpp"

namespace corvel::host {

std::shared_ptr<CaptureBackend> make_capture_backend() { return macos::make_screen_capture_backend(); }

EncoderFactory h264_encoder_factory(H264Tools tools) {
  const bool high = tools == H264Tools::High;
  return [high](const EncoderParams& params) { return macos::open_video_toolbox_encoder(params, high); };
}

std::shared_ptr<VirtualDisplays> make_display_platform() { return macos::make_virtual_display_platform(); }

}  // namespace corvel::host
