#include "platform/linux/x11/randr_display.hpp"
#include "corvel/core/log.hpp"
#include "platform/linux/x11/x11.hpp"

#include <X11/Xlib.h>
#include <X11/Xatom.h>
#include <X11/extensions/Xrandr.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <optional>
#include <string>
#include <vector>


namespace corvel::host::x11 {

namespace {

auto logger() { return core::log::get("display"); }

struct ResourcesFree {
  void operator()(XRRScreenResources* r) const { XRRFreeScreenResources(r); }
};
struct CrtcFree {
  void operator()(XRRCrtcInfo* c) const { XRRFreeCrtcInfo(c); }
};
using Resources = std::unique_ptr<XRRScreenResources, ResourcesFree>;
using CrtcInfo = std::unique_ptr<XRRCrtcInfo, CrtcFree>;

// The CRTC that shows the screen: the first with a mode and an output.
struct ActiveCrtc {
  RRCrtc crtc = None;
  RRMode mode = None;
  Rotation rotation = RR_Rotate_0;
  std::vector<RROutput> outputs;
};

std::optional<ActiveCrtc> active_crtc(Display* d, XRRScreenResources* resources) {
  for (int c = 0; c < resources->ncrtc; ++c) {
    CrtcInfo info(XRRGetCrtcInfo(d, resources, resources->crtcs[c]));
    if (!info || info->mode == None || info->noutput <= 0) continue;
    return ActiveCrtc{resources->crtcs[c], info->mode, info->rotation,
                      std::vector<RROutput>(info->outputs, info->outputs + info->noutput)};
  }
  return std::nullopt;
}

bool has_randr(Display* d) {
  int event_base = 0;
  int error_base = 0;
  int major = 0;
  int minor = 0;
  return XRRQueryExtension(d, &event_base, &error_base) && XRRQueryVersion(d, &major, &minor) &&
         (major > 1 || (major == 1 && minor >= 2));
}

// The screen's configuration before the first fitted display: its CRTC's mode
// and rotation and the screen's size. Kept on the root window (as
// kOriginalProperty), so that a helper started after one that died still puts
// back the screen as it was, not as the dead helper left it.
struct Original {
  RRMode mode = None;
  Rotation rotation = RR_Rotate_0;
  int width = 0;
  int height = 0;
  int width_mm = 0;
  int height_mm = 0;
};
constexpr const char* kOriginalProperty = "_CORVEL_ORIGINAL_SCREEN";

bool is_fitted(XRRScreenResources* resources, RRMode mode) {
  for (int m = 0; m < resources->nmode; ++m) {
    if (resources->modes[m].id == mode) {
      const char* name = resources->modes[m].name;
      return name != nullptr && std::strncmp(name, kFittedModePrefix, std::strlen(kFittedModePrefix)) == 0;
    }
  }
  return false;
}

const XRRModeInfo* mode_info(XRRScreenResources* resources, RRMode mode) {
  for (int m = 0; m < resources->nmode; ++m) {
    if (resources->modes[m].id == mode) return &resources->modes[m];
  }
  return nullptr;
}

std::optional<Original> read_original(Display* d, Window root) {
  const Atom atom = XInternAtom(d, kOriginalProperty, False);
  Atom type = None;
  int format = 0;
  unsigned long count = 0;
  unsigned long after = 0;
  unsigned char* data = nullptr;
  if (XGetWindowProperty(d, root, atom, 0, 6, False, XA_INTEGER, &type, &format, &count, &after, &data) !=
          Success ||
      data == nullptr) {
    return std::nullopt;
  }
  std::optional<Original> original;
  if (type == XA_INTEGER && format == 32 && count == 6) {
    const auto* v = reinterpret_cast<const long*>(data);  // format 32 arrives as long
    original = Original{static_cast<RRMode>(v[0]), static_cast<Rotation>(v[1]), static_cast<int>(v[2]),
                        static_cast<int>(v[3]),    static_cast<int>(v[4]),      static_cast<int>(v[5])};
  }
  XFree(data);
  return original;
}

void write_original(Display* d, Window root, const Original& o) {
  const Atom atom = XInternAtom(d, kOriginalProperty, False);
  const long values[6] = {static_cast<long>(o.mode), o.rotation, o.width, o.height, o.width_mm, o.height_mm};
  XChangeProperty(d, root, atom, XA_INTEGER, 32, PropModeReplace,
                  reinterpret_cast<const unsigned char*>(values), 6);
}

void forget_original(Display* d, Window root) {
  XDeleteProperty(d, root, XInternAtom(d, kOriginalProperty, False));
}

// Where no record is left, the first output's preferred mode that is not one
// of ours, at its own size, stands in for the screen as it was.
std::optional<Original> preferred_original(Display* d, XRRScreenResources* resources, const ActiveCrtc& crtc,
                                           int width_mm, int height_mm) {
  if (crtc.outputs.empty()) return std::nullopt;
  XRROutputInfo* output = XRRGetOutputInfo(d, resources, crtc.outputs.front());
  if (output == nullptr) return std::nullopt;
  std::optional<Original> original;
  for (int m = 0; m < output->nmode && !original; ++m) {
    if (is_fitted(resources, output->modes[m])) continue;
    if (const XRRModeInfo* info = mode_info(resources, output->modes[m])) {
      original =
          Original{info->id, RR_Rotate_0, static_cast<int>(info->width), static_cast<int>(info->height),
                   width_mm, height_mm};
    }
  }
  XRRFreeOutputInfo(output);
  return original;
}

// Moves the screen to `mode` at `width` × `height`, all under one server grab.
int switch_mode(Display* d, XRRScreenResources* resources, const ActiveCrtc& crtc, RRMode mode, int width,
                int height, int width_mm, int height_mm) {
  const Window root = XDefaultRootWindow(d);
  ErrorTrap trap;
  XGrabServer(d);
  XRRSetCrtcConfig(d, resources, crtc.crtc, CurrentTime, 0, 0, None, RR_Rotate_0, nullptr, 0);
  XRRSetScreenSize(d, root, width, height, width_mm, height_mm);
  XRRSetCrtcConfig(d, resources, crtc.crtc, CurrentTime, 0, 0, mode, crtc.rotation,
                   const_cast<RROutput*>(crtc.outputs.data()), static_cast<int>(crtc.outputs.size()));
  XUngrabServer(d);
  return trap.sync(d);
}

// Puts the screen back on `restore` (its CRTC with the mode and rotation to
// restore) at `width` × `height`, forgets the record once that worked, and
// removes the fitted mode `fitted`. The helper does this at its end, and the
// main process after a helper that died. The X status, 0 on success; -1 when
// the screen resources cannot be read.
int put_back(Display* d, const ActiveCrtc& restore, RRMode fitted, int width, int height, int width_mm,
             int height_mm) {
  Resources resources(XRRGetScreenResourcesCurrent(d, XDefaultRootWindow(d)));
  if (!resources) return -1;
  const int status = switch_mode(d, resources.get(), restore, restore.mode, width, height, width_mm, height_mm);
  if (status == 0) forget_original(d, XDefaultRootWindow(d));  // the screen is itself again
  ErrorTrap trap;
  for (RROutput output : restore.outputs) XRRDeleteOutputMode(d, output, fitted);
  XRRDestroyMode(d, fitted);
  trap.sync(d);
  return status;
}

class RandrDisplay final : public VirtualDisplay {
 public:
  RandrDisplay(DisplayPtr display, ActiveCrtc crtc, RRMode fitted, int width, int height, int width_mm,
               int height_mm)
      : display_(std::move(display)),
        crtc_(std::move(crtc)),
        fitted_(fitted),
        width_(width),
        height_(height),
        width_mm_(width_mm),
        height_mm_(height_mm) {}

  ~RandrDisplay() override {
    const int status = put_back(display_.get(), crtc_, fitted_, width_, height_, width_mm_, height_mm_);
    if (status < 0) {
      logger()->warn("couldn't begin restoring the displays");
    } else if (status != 0) {
      logger()->warn("restoring the displays: {}", status);
    }
  }

  std::uint32_t id() const override { return static_cast<std::uint32_t>(fitted_); }

 private:
  DisplayPtr display_;
  ActiveCrtc crtc_;  // as it was before the fitted mode
  RRMode fitted_;
  int width_;
  int height_;
  int width_mm_;
  int height_mm_;
};

class RandrDisplays final : public VirtualDisplays {
 public:
  bool available() override {
    auto display = open_display();
    if (!display) return false;
    Display* d = display->get();
    if (!has_randr(d)) return false;
    int min_w = 0;
    int min_h = 0;
    int max_w = 0;
    int max_h = 0;
    if (!XRRGetScreenSizeRange(d, XDefaultRootWindow(d), &min_w, &min_h, &max_w, &max_h)) return false;
    constexpr int kLongSide = static_cast<int>(kFittedLongSide);
    if (max_w < kLongSide || max_h < kLongSide) return false;
    Resources resources(XRRGetScreenResourcesCurrent(d, XDefaultRootWindow(d)));
    return resources && active_crtc(d, resources.get()).has_value();
  }

  std::string unavailable_text() override { return "this X server cannot give its screen a fitted size"; }

  core::Result<std::string> executable_path() override {
    std::string path(4096, '\0');
    const ssize_t n = ::readlink("/proc/self/exe", path.data(), path.size() - 1);
    if (n < 0) return core::fail(core::Error("finding the running executable", core::Error::system(errno)));
    path.resize(static_cast<std::size_t>(n));
    return path;
  }

  core::Result<std::vector<std::uint32_t>> active_displays() override {
    auto display = open_display();
    if (!display) return core::fail(std::move(display).error());
    Display* d = display->get();
    std::vector<std::uint32_t> ids{static_cast<std::uint32_t>(XDefaultRootWindow(d))};
    if (auto mode = fitted_mode(d)) ids.push_back(*mode);
    return ids;
  }

  // The helper's own restore, from the record on the root window (or the
  // output's preferred mode), when the screen still shows a mode of ours.
  core::Result<bool> restore_displays() override {
    auto display = open_display();
    if (!display) return core::fail(std::move(display).error());
    Display* d = display->get();
    const Window root = XDefaultRootWindow(d);
    if (!has_randr(d)) return false;
    Resources resources(XRRGetScreenResourcesCurrent(d, root));
    if (!resources) return core::fail(core::Error("the X server has no screen resources"));
    auto crtc = active_crtc(d, resources.get());
    if (!crtc || !is_fitted(resources.get(), crtc->mode)) return false;
    const int screen = XDefaultScreen(d);
    std::optional<Original> original = read_original(d, root);
    if (!original || mode_info(resources.get(), original->mode) == nullptr) {
      original = preferred_original(d, resources.get(), *crtc, XDisplayWidthMM(d, screen),
                                    XDisplayHeightMM(d, screen));
    }
    if (!original) return core::fail(core::Error("the screen shows a fitted mode and its own is unknown"));
    ActiveCrtc restore = *crtc;
    restore.mode = original->mode;
    restore.rotation = original->rotation;
    const int status = put_back(d, restore, crtc->mode, original->width, original->height, original->width_mm,
                                original->height_mm);
    if (status != 0) {
      return core::fail(core::Error("restoring the displays failed with status " + std::to_string(status)));
    }
    return true;
  }

  core::Result<std::unique_ptr<VirtualDisplay>> create_display(std::uint32_t width,
                                                               std::uint32_t height) override {
    auto display = open_display();
    if (!display) return core::fail(std::move(display).error());
    Display* d = display->get();
    const Window root = XDefaultRootWindow(d);
    if (!has_randr(d)) return core::fail(core::Error("the X server has no RandR 1.2"));
    int min_w = 0;
    int min_h = 0;
    int max_w = 0;
    int max_h = 0;
    XRRGetScreenSizeRange(d, root, &min_w, &min_h, &max_w, &max_h);
    const auto w = static_cast<int>(width);
    const auto h = static_cast<int>(height);
    if (w < min_w || h < min_h || w > max_w || h > max_h) {
      return core::fail(
          core::Error("the screen cannot be " + std::to_string(width) + "x" + std::to_string(height)));
    }
    Resources resources(XRRGetScreenResourcesCurrent(d, root));
    if (!resources) return core::fail(core::Error("the X server has no screen resources"));
    auto crtc = active_crtc(d, resources.get());
    if (!crtc) return core::fail(core::Error("the screen has no active output"));

    // What to put back: the screen as it is, unless it shows a mode of ours
    // (a helper died without putting it back); then the record made before
    // the first fitted display, or failing that the output's preferred mode.
    const int screen = XDefaultScreen(d);
    Original original{crtc->mode,
                      crtc->rotation,
                      XDisplayWidth(d, screen),
                      XDisplayHeight(d, screen),
                      XDisplayWidthMM(d, screen),
                      XDisplayHeightMM(d, screen)};
    if (!is_fitted(resources.get(), crtc->mode)) {
      write_original(d, root, original);
    } else if (auto recorded = read_original(d, root);
               recorded && mode_info(resources.get(), recorded->mode) != nullptr) {
      original = *recorded;
    } else if (auto preferred =
                   preferred_original(d, resources.get(), *crtc, original.width_mm, original.height_mm)) {
      original = *preferred;
      write_original(d, root, original);
    } else {
      return core::fail(core::Error("the screen shows a fitted mode and its own is unknown"));
    }
    ActiveCrtc restore = *crtc;
    restore.mode = original.mode;
    restore.rotation = original.rotation;

    // A mode left by a helper that died is reused.
    const std::string name =
        std::string(kFittedModePrefix) + std::to_string(width) + "x" + std::to_string(height);
    RRMode mode = None;
    for (int m = 0; m < resources->nmode; ++m) {
      if (resources->modes[m].name != nullptr && name == resources->modes[m].name)
        mode = resources->modes[m].id;
    }
    ErrorTrap trap;
    if (mode == None) {
      XRRModeInfo info{};
      info.width = width;
      info.height = height;
      info.hTotal = width;
      info.vTotal = height;
      info.dotClock = static_cast<unsigned long>(width) * height * 60;
      info.name = const_cast<char*>(name.c_str());
      info.nameLength = static_cast<unsigned>(name.size());
      mode = XRRCreateMode(d, root, &info);
    }
    for (RROutput output : crtc->outputs) XRRAddOutputMode(d, output, mode);
    if (const int status = trap.sync(d); status != 0 || mode == None) {
      return core::fail(core::Error("adding the fitted mode failed with status " + std::to_string(status)));
    }
    // 110 pixels per inch, as the display's physical size.
    const auto mm = [](std::uint32_t px) { return static_cast<int>(px * 25.4 / 110.0); };
    auto fitted = std::make_unique<RandrDisplay>(std::move(*display), restore, mode, original.width,
                                                 original.height, original.width_mm, original.height_mm);
    if (const int status = switch_mode(d, resources.get(), *crtc, mode, w, h, mm(width), mm(height));
        status != 0) {
      return core::fail(core::Error("setting the fitted mode failed with status " + std::to_string(status)));
    }
    return std::unique_ptr<VirtualDisplay>(std::move(fitted));
  }
};

}  // namespace

std::shared_ptr<VirtualDisplays> make_randr_display_platform() {
  return std::make_shared<RandrDisplays>();
}

}  // namespace corvel::host::x11
