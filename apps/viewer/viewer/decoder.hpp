// H.264 decoding for the viewer with libavcodec, tuned for delay: no frame
// reordering wait and no frame threading, so one access unit in gives its
// picture out at once. It also decides when to ask the host for a keyframe: a
// frame that does not decode, or a gap in `sequence`, breaks the reference
// chain, and the last good picture stays on screen until a keyframe comes.
// Plain C++: no window system, no network.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "corvel/core/wire/protocol.hpp"

namespace corvel::viewer {

// One decoded picture in I420: three planes with their strides, valid until
// the next call to `decode` or the decoder's destruction.
struct Picture {
  int width = 0;
  int height = 0;
  const std::uint8_t* planes[3] = {nullptr, nullptr, nullptr};  // Y, U, V
  int strides[3] = {0, 0, 0};
};

// What became of one frame.
struct DecodeOutcome {
  enum class Kind {
    Picture,  // a new picture is ready (`Decoder::picture`)
    Waiting,  // skipped: the chain is broken until the next keyframe
    Failed,   // the decoder refused it; the chain is broken
  };
  Kind kind = Kind::Waiting;
  // True when this frame revealed a break (a gap or a failure) that calls for
  // one `RequestKeyframe`; later frames of the same break say false.
  bool request_keyframe = false;
  std::string reason;  // for Failed and for a gap: why
};

class Decoder {
 public:
  Decoder();
  ~Decoder();
  Decoder(const Decoder&) = delete;
  Decoder& operator=(const Decoder&) = delete;

  // Decodes `frame`, whose payload is the access unit as the host sends it
  // (4-byte length-prefixed NAL units), after the keyframe's parameter sets.
  DecodeOutcome decode(const core::VideoFrame& frame);

  // The last good picture; none before the first one.
  std::optional<Picture> picture() const;

  std::uint64_t pictures() const noexcept { return pictures_; }
  std::uint64_t failures() const noexcept { return failures_; }
  std::uint64_t skipped() const noexcept { return skipped_; }

 private:
  struct Av;
  std::unique_ptr<Av> av_;
  std::vector<std::uint8_t> buffer_;  // the access unit in Annex-B form, with padding
  bool synced_ = false;               // a keyframe decoded and no break since
  bool asked_ = false;                // a keyframe was asked for since the last break
  std::optional<std::uint64_t> last_sequence_;
  bool have_picture_ = false;
  std::uint64_t pictures_ = 0;
  std::uint64_t failures_ = 0;
  std::uint64_t skipped_ = 0;
};

}  // namespace corvel::viewer
