// This platform's implementations of the capture interfaces, chosen by the
// build (linux/ or macos/).
#pragma once

#include <memory>

#include "corvel/host/capture.hpp"
#include "corvel/host/display_helper.hpp"

namespace corvel::host {

// Captures the computer's displays.
std::shared_ptr<CaptureBackend> make_capture_backend();
// Makes the platform's H.264 encoder.
EncoderFactory h264_encoder_factory();
// Virtual displays for fitted capture.
std::shared_ptr<DisplayPlatform> make_display_platform();

}  // namespace corvel::host
