// Input on macOS: CoreGraphics events posted at the HID tap.
#include "corvel/host/platform/platform.hpp"
#include "platform/macos/cgevent_poster.hpp"

namespace corvel::host {

core::Result<std::shared_ptr<EventPoster>> open_event_poster() { return macos::make_cgevent_poster(); }

}  // namespace corvel::host
