// Fitted displays on X11: the display helper gives the screen a RandR mode of
// the fitted size and puts the old mode back when it ends. The "display" is
// the screen itself under its new mode, named by the mode's XID.
#pragma once

#include <memory>

#include "corvel/host/capture/display_helper.hpp"

namespace corvel::host::x11 {

std::shared_ptr<VirtualDisplays> make_randr_display_platform();

}  // namespace corvel::host::x11
