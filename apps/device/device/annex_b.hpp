// Turns received frames into an H.264 Annex-B byte stream (start codes before
// every NAL unit, SPS and PPS in front of each keyframe), which ffmpeg and
// most players read as a raw ".h264" file. Pure code: no I/O, no Asio.
#pragma once

#include <cstdint>
#include <vector>

#include "corvel/core/wire/protocol.hpp"

namespace corvel::device {

// One frame in Annex-B form: for a keyframe "00 00 00 01" SPS, "00 00 00 01"
// PPS, then each NAL unit of the payload after its own "00 00 00 01". The
// payload must be well-formed (`FrameChecker` accepted it); a payload that
// is not yields whatever whole units precede the fault.
std::vector<std::uint8_t> to_annex_b(const core::VideoFrame& frame);

// Decides which frames go into the file so that it decodes without errors:
// nothing before the first keyframe, and after a lost frame (reset, stopped or
// invalid) nothing until the next keyframe, since the frames in between
// refer to the lost one.
class AnnexBStream {
 public:
  // The bytes to append for this valid frame; empty when it is left out.
  std::vector<std::uint8_t> add(const core::VideoFrame& frame);
  // A frame was lost between the last one added and the next.
  void lost() noexcept { synced_ = false; }

  std::uint64_t written_frames() const noexcept { return written_; }
  std::uint64_t skipped_frames() const noexcept { return skipped_; }

 private:
  bool synced_ = false;
  std::uint64_t written_ = 0;
  std::uint64_t skipped_ = 0;
};

}  // namespace corvel::device
