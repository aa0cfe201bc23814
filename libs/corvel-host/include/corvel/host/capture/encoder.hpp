// H.264 encoders as the capture pipeline sees them: one interface, and a list
// of the platform's encoders that a host probes once, best first, keeping the
// first that opens (x264 on Linux today; a hardware encoder goes before it).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "corvel/core/error.hpp"
#include "corvel/host/capture/h264.hpp"
#include "corvel/host/capture/picture.hpp"

namespace corvel::host {

// What an encoder is built for.
struct EncoderParams {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::uint32_t frame_rate = 0;
  std::uint32_t bit_rate = 0;
  std::uint32_t keyframe_interval = 0;
  // How the pictures it is given are coded; written into the stream.
  Colour colour = kBt601Limited;
};

// A low-latency H.264 encoder: one frame in flight, no reordering, output in
// the length-prefixed form of h264.hpp with the parameter sets raw.
class Encoder {
 public:
  virtual ~Encoder() = default;
  // Encodes one picture of the encoder's kind and size; nothing when the
  // encoder produced no output for it.
  virtual core::Result<std::optional<EncodedSample>> encode(const Picture& picture, std::uint64_t timestamp_us,
                                                            bool force_keyframe) = 0;
};

using EncoderFactory = std::function<core::Result<std::unique_ptr<Encoder>>(const EncoderParams&)>;

// One encoder the platform may have: its name (for the log), the picture
// kind it takes, and how to open it.
struct EncoderEntry {
  std::string name;
  PictureKind input = PictureKind::I420;
  EncoderFactory open;
};

// Which H.264 coding tools an encoder may use. The stream is High profile
// (CABAC, the 8×8 transform); `Baseline` exists to measure what they cost.
enum class H264Tools { High, Baseline };

// The platform's encoders, best first (corvel/host/platform/media.hpp's
// platform layer fills it).
std::vector<EncoderEntry> platform_encoders(H264Tools tools = H264Tools::High);

// Opens each entry of `list` in turn with `probe` and keeps the first that
// opens (the probe encoder is closed again); each that does not is logged with
// its reason. Fails with "no H.264 encoder could be opened" and the last
// reason when none opens.
core::Result<EncoderEntry> choose_encoder(std::span<const EncoderEntry> list,
                                          const EncoderParams& probe = {1280, 720, 60, 16000000, 600});

}  // namespace corvel::host
