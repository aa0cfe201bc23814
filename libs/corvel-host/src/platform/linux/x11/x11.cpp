#include "platform/linux/x11/x11.hpp"

#include <X11/extensions/Xrandr.h>

#include <cstdlib>
#include <cstring>
#include <mutex>

namespace corvel::host::x11 {

namespace {

thread_local int trap_depth = 0;
thread_local int trapped_error = 0;

int handle_error(Display*, XErrorEvent* event) {
  // Errors outside a trap are dropped too: a failed request must not end the host.
  if (trap_depth > 0 && trapped_error == 0) trapped_error = event->error_code;
  return 0;
}

// Xlib's default prints and ends the process; the per-connection exit
// handler (`connection_lost`) then marks the connection instead.
int handle_io_error(Display*) { return 0; }

void install_handler() {
  static std::once_flag once;
  std::call_once(once, [] {
    XInitThreads();
    XSetErrorHandler(handle_error);
    XSetIOErrorHandler(handle_io_error);
  });
}

void connection_lost(Display*, void* lost) {
  if (lost != nullptr) static_cast<std::atomic<bool>*>(lost)->store(true);
}

}  // namespace

core::Result<DisplayPtr> open_display(std::atomic<bool>* lost, const std::string& name) {
  install_handler();
  std::string chosen = name;
  if (chosen.empty()) {
    const char* from_env = std::getenv("DISPLAY");
    if (from_env == nullptr || *from_env == '\0') return core::fail(core::Error("no display found"));
    chosen = from_env;
  }
  DisplayPtr display(XOpenDisplay(chosen.c_str()));
  if (!display) return core::fail(core::Error("cannot open display " + chosen));
  XSetIOErrorExitHandler(display.get(), connection_lost, lost);
  return display;
}

ErrorTrap::ErrorTrap() {
  install_handler();
  if (trap_depth++ == 0) trapped_error = 0;
}

ErrorTrap::~ErrorTrap() { --trap_depth; }

int ErrorTrap::sync(Display* display) {
  XSync(display, False);
  return trapped_error;
}

int ErrorTrap::error() const { return trapped_error; }

std::optional<std::uint32_t> fitted_mode(Display* display) {
  int event_base = 0;
  int error_base = 0;
  if (!XRRQueryExtension(display, &event_base, &error_base)) return std::nullopt;
  const Window root = DefaultRootWindow(display);
  XRRScreenResources* resources = XRRGetScreenResourcesCurrent(display, root);
  if (resources == nullptr) return std::nullopt;
  std::optional<std::uint32_t> found;
  for (int c = 0; c < resources->ncrtc && !found; ++c) {
    XRRCrtcInfo* crtc = XRRGetCrtcInfo(display, resources, resources->crtcs[c]);
    if (crtc == nullptr) continue;
    for (int m = 0; m < resources->nmode && crtc->mode != None; ++m) {
      const XRRModeInfo& mode = resources->modes[m];
      if (mode.id == crtc->mode && mode.name != nullptr &&
          std::strncmp(mode.name, kFittedModePrefix, std::strlen(kFittedModePrefix)) == 0) {
        found = static_cast<std::uint32_t>(mode.id);
      }
    }
    XRRFreeCrtcInfo(crtc);
  }
  XRRFreeScreenResources(resources);
  return found;
}

std::optional<std::pair<int, int>> pointer_position(Display* display, Window root) {
  Window root_return = 0;
  Window child = 0;
  int root_x = 0;
  int root_y = 0;
  int x = 0;
  int y = 0;
  unsigned mask = 0;
  if (!XQueryPointer(display, root, &root_return, &child, &root_x, &root_y, &x, &y, &mask)) return std::nullopt;
  return std::pair{root_x, root_y};
}

}  // namespace corvel::host::x11
