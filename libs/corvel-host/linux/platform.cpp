// The Linux choice of capture, encoder and display implementations.
#include "corvel/host/platform.hpp"

#include "linux/randr_display.hpp"
#include "linux/x11_capture.hpp"
#include "linux/x264_encoder.hpp"

namespace corvel::host {

std::shared_ptr<CaptureBackend> make_capture_backend() { return linux_x11::make_x11_capture_backend(); }

EncoderFactory h264_encoder_factory() {
  return [](const EncoderParams& params) { return linux_x11::open_x264_encoder(params); };
}

std::shared_ptr<DisplayPlatform> make_display_platform() { return linux_x11::make_randr_display_platform(); }

}  // namespace corvel::host
