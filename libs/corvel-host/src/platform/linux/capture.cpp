// Capture on Linux: X11 grabs, x264 and RandR fitted displays.
#include "corvel/host/platform/platform.hpp"
#include "platform/linux/x11/randr_display.hpp"
#include "platform/linux/x11/x11_capture.hpp"
#include "platform/linux/x264/x264_encoder.hpp"

namespace corvel::host {

std::shared_ptr<CaptureBackend> make_capture_backend() { return x11::make_x11_capture_backend(); }

EncoderFactory h264_encoder_factory(H264Tools tools) {
  const x11::X264Tuning tuning{.preset = "ultrafast", .high_tools = tools == H264Tools::High};
  return [tuning](const EncoderParams& params) { return x11::open_x264_encoder(params, tuning); };
}

std::shared_ptr<DisplayPlatform> make_display_platform() { return x11::make_randr_display_platform(); }

}  // namespace corvel::host
