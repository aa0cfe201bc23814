// Permissions on X11: nothing is asked of the user; capture needs the display
// and input needs its XTEST extension.
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>

#include "corvel/host/platform/platform.hpp"
#include "platform/linux/x11/x11.hpp"

namespace corvel::host {

bool screen_recording_granted() { return x11::open_display().ok(); }

bool request_screen_recording() { return screen_recording_granted(); }

bool accessibility_granted() {
  auto display = x11::open_display();
  if (!display) return false;
  int event_base = 0, error_base = 0, major = 0, minor = 0;
  return XTestQueryExtension(display->get(), &event_base, &error_base, &major, &minor) == True;
}

bool request_accessibility() { return accessibility_granted(); }

}  // namespace corvel::host
