// A display fitted to the device: made for a session's capture when fitting
// is on, removed when its owner lets go of it. How it is made is the media
// backend's business (a display helper process with a virtual display or a
// RandR mode, a compositor's virtual monitor or headless output).
#pragma once

#include <cstdint>
#include <utility>

#include "corvel/core/wire/protocol.hpp"

namespace corvel::host {

// A fitted display's longer side, and the least its shorter side may be
// (`fitted_size`); a backend offers fitted displays only when it can make
// the longer side both ways.
inline constexpr std::uint32_t kFittedLongSide = 1280;
inline constexpr std::uint32_t kFittedShortSideMin = 480;

// The fitted size for a viewport: the longer side `kFittedLongSide`, the
// shorter one a multiple of 8, at least `kFittedShortSideMin`.
std::pair<std::uint32_t, std::uint32_t> fitted_size(const core::Viewport& viewport);

// A running fitted display; destroying it removes the display (bounded) and
// puts the others back as they were.
class FittedDisplay {
 public:
  virtual ~FittedDisplay() = default;
  // The ID under which the media session lists and captures it; never 0.
  virtual std::uint32_t display_id() const = 0;
};

}  // namespace corvel::host
