// The source factories a host is composed with: each session opens a media
// session of the host's media platform and captures it (`FittedSource`), or
// encodes the test pattern while its input still goes to that media session.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>

#include "corvel/host/capture/encoder.hpp"
#include "corvel/host/capture/source.hpp"
#include "corvel/host/platform/media.hpp"

namespace corvel::host {

// Sessions capture `media`'s displays, fitted to the device when `fit` says
// so when the session starts.
SourceFactory screen_sources(std::shared_ptr<MediaPlatform> media, EncoderEntry encoder, CaptureConfig config,
                             std::function<bool()> fit);

// Sessions encode the test pattern of a `width` × `height` display.
SourceFactory test_pattern_sources(std::shared_ptr<MediaPlatform> media, EncoderEntry encoder,
                                   CaptureConfig config, std::uint32_t width, std::uint32_t height);

}  // namespace corvel::host
