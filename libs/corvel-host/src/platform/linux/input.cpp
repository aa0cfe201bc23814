// Input on Linux: XTEST on the display named by DISPLAY.
#include "corvel/host/platform/platform.hpp"
#include "platform/linux/x11/xtest_poster.hpp"

namespace corvel::host {

core::Result<std::shared_ptr<EventPoster>> open_event_poster() {
  auto poster = XTestPoster::open();
  if (!poster) return core::fail(std::move(poster).error());
  return std::shared_ptr<EventPoster>(std::move(*poster));
}

}  // namespace corvel::host
