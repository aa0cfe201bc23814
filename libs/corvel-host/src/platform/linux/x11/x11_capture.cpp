#include "platform/linux/x11/x11_capture.hpp"
#include "corvel/host/platform/platform.hpp"
#include "corvel/core/log.hpp"
#include "platform/linux/x11/x11.hpp"

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XInput2.h>
#include <X11/extensions/XShm.h>
#include <X11/extensions/Xdamage.h>
#include <X11/extensions/Xfixes.h>
#include <X11/extensions/Xrandr.h>
#include <libyuv.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/ipc.h>
#include <sys/shm.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <ctime>
#include <thread>
#include <vector>


namespace corvel::host::x11 {

namespace {

auto logger() { return core::log::get("capture"); }

core::Error unavailable(const std::string& reason) {
  return core::Error("screen capture unavailable: " + reason);
}

// Opens the display and checks the extensions the capture needs.
core::Result<DisplayPtr> open_capture_display(std::atomic<bool>* lost = nullptr) {
  auto display = open_display(lost);
  if (!display) {
    if (display.error().text() == "no display found") return core::fail(std::move(display).error());
    return core::fail(unavailable(display.error().display()));
  }
  Display* d = display->get();
  int major = 0;
  int minor = 0;
  Bool pixmaps = False;
  if (!XShmQueryVersion(d, &major, &minor, &pixmaps)) {
    return core::fail(unavailable("the X server has no MIT-SHM extension"));
  }
  int event_base = 0;
  int error_base = 0;
  if (!XDamageQueryExtension(d, &event_base, &error_base)) {
    return core::fail(unavailable("the X server has no DAMAGE extension"));
  }
  if (!XFixesQueryExtension(d, &event_base, &error_base)) {
    return core::fail(unavailable("the X server has no XFIXES extension"));
  }
  return display;
}

struct Geometry {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
};

Geometry root_geometry(Display* d) {
  Window root_return = 0;
  int x = 0;
  int y = 0;
  unsigned width = 0;
  unsigned height = 0;
  unsigned border = 0;
  unsigned depth = 0;
  XGetGeometry(d, XDefaultRootWindow(d), &root_return, &x, &y, &width, &height, &border, &depth);
  return {width, height};
}

// A shared-memory image of the whole root window.
class ShmGrab {
 public:
  ShmGrab() = default;
  ShmGrab(const ShmGrab&) = delete;
  ShmGrab& operator=(const ShmGrab&) = delete;
  ~ShmGrab() { release(); }

  core::Result<void> create(Display* d, Geometry size) {
    release();
    display_ = d;
    const int screen = XDefaultScreen(d);
    image_ = XShmCreateImage(d, XDefaultVisual(d, screen), static_cast<unsigned>(XDefaultDepth(d, screen)),
                             ZPixmap, nullptr, &info_, size.width, size.height);
    if (image_ == nullptr) return core::fail(unavailable("cannot create a shared-memory image"));
    if (image_->bits_per_pixel != 32) {
      release();
      return core::fail(unavailable("the screen does not use 32 bits per pixel"));
    }
    const auto bytes = static_cast<std::size_t>(image_->bytes_per_line) * size.height;
    info_.shmid = shmget(IPC_PRIVATE, bytes, IPC_CREAT | 0600);
    if (info_.shmid < 0) {
      release();
      return core::fail(unavailable("cannot allocate shared memory"));
    }
    info_.shmaddr = static_cast<char*>(shmat(info_.shmid, nullptr, 0));
    if (info_.shmaddr == reinterpret_cast<char*>(-1)) {
      info_.shmaddr = nullptr;
      release();
      return core::fail(unavailable("cannot map shared memory"));
    }
    image_->data = info_.shmaddr;
    info_.readOnly = False;
    ErrorTrap trap;
    XShmAttach(d, &info_);
    const int error = trap.sync(d);
    // Marked for removal now: it goes when both sides have detached.
    shmctl(info_.shmid, IPC_RMID, nullptr);
    if (error != 0) {
      release();
      return core::fail(unavailable("the X server cannot attach shared memory"));
    }
    attached_ = true;
    size_ = size;
    return {};
  }

  // Grabs the root window; false when the server refused (for example
  // because the screen changed size).
  bool grab() {
    ErrorTrap trap;
    const Bool ok = XShmGetImage(display_, XDefaultRootWindow(display_), image_, 0, 0, ~0UL);
    return ok && trap.error() == 0;
  }

  // The server is gone: the segment is only unmapped on this side.
  void forget_server() { attached_ = false; }

  std::uint8_t* pixels() { return reinterpret_cast<std::uint8_t*>(image_->data); }
  int stride() const { return image_->bytes_per_line; }
  Geometry size() const { return size_; }

 private:
  void release() {
    if (attached_) {
      XShmDetach(display_, &info_);
      XSync(display_, False);
      attached_ = false;
    }
    if (image_ != nullptr) {
      image_->data = nullptr;
      XDestroyImage(image_);
      image_ = nullptr;
    }
    if (info_.shmaddr != nullptr) {
      shmdt(info_.shmaddr);
      info_.shmaddr = nullptr;
    }
  }

  Display* display_ = nullptr;
  XImage* image_ = nullptr;
  XShmSegmentInfo info_{};
  bool attached_ = false;
  Geometry size_;
};

// Asks for XInput2 raw motion of every pointer on the root window: moving
// the pointer damages nothing, and these events say it moved without a
// round trip. False when the server has no XInput2.
bool select_raw_motion(Display* d, Window root, int& opcode) {
  int event = 0;
  int error = 0;
  if (!XQueryExtension(d, "XInputExtension", &opcode, &event, &error)) return false;
  int major = 2;
  int minor = 0;
  if (XIQueryVersion(d, &major, &minor) != Success) return false;
  unsigned char bits[XIMaskLen(XI_RawMotion)] = {};
  XISetMask(bits, XI_RawMotion);
  XIEventMask mask{XIAllMasterDevices, static_cast<int>(sizeof bits), bits};
  return XISelectEvents(d, root, &mask, 1) == Success;
}

// The root window's screen, grabbed on demand. Changes are what XDamage,
// the XFixes cursor notifies and XInput2 raw motion report (moving the
// pointer damages nothing, and raw motion says it moved without a round
// trip); without XInput2 the pointer is polled once a frame interval, and
// with it once every `kStillScreenWait`, for a pointer moved by a warp, which
// sends no raw motion. Waits sleep in ppoll on the X connection and an
// eventfd that `interrupt` writes to.
class X11Capture final : public ScreenCapture {
 public:
  explicit X11Capture(const StreamSettings& settings)
      : settings_(settings), wake_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}
  ~X11Capture() override {
    // A lost connection takes no more requests: Xlib would wait for ever.
    if (lost_.load()) {
      if (grab_) grab_->forget_server();
    } else if (display_ && damage_ != 0) {
      Display* d = display_.get();
      XDamageDestroy(d, damage_);
      XSync(d, False);
    }
    grab_.reset();
    if (wake_ >= 0) ::close(wake_);
  }

  core::Result<void> start() override {
    auto opened = open_capture_display(&lost_);
    if (!opened) return core::fail(std::move(opened).error());
    display_ = std::move(*opened);
    Display* d = display_.get();
    root_ = XDefaultRootWindow(d);
    int damage_error = 0;
    XDamageQueryExtension(d, &damage_event_, &damage_error);
    int fixes_error = 0;
    XFixesQueryExtension(d, &fixes_event_, &fixes_error);
    int fixes_major = 5;
    int fixes_minor = 0;
    XFixesQueryVersion(d, &fixes_major, &fixes_minor);
    XFixesSelectCursorInput(d, root_, XFixesDisplayCursorNotifyMask);
    int randr_error = 0;
    randr_ = XRRQueryExtension(d, &randr_event_, &randr_error);
    if (randr_) XRRSelectInput(d, root_, RRScreenChangeNotifyMask);
    const bool raw_motion = select_raw_motion(d, root_, xi_opcode_);
    const auto interval = std::chrono::duration_cast<Clock::duration>(
        std::chrono::nanoseconds(1000000000LL / std::max<std::uint32_t>(settings_.frame_rate, 1)));
    pointer_check_interval_ = raw_motion ? Clock::duration(kStillScreenWait) : interval;
    last_pointer_check_ = Clock::now() - pointer_check_interval_;
    grab_ = std::make_unique<ShmGrab>();
    if (auto created = grab_->create(d, root_geometry(d)); !created) return created;
    damage_ = XDamageCreate(d, root_, XDamageReportNonEmpty);
    XSync(d, False);
    return {};
  }

  core::Result<bool> wait_for_change(Clock::time_point deadline) override {
    Display* d = display_.get();
    for (;;) {
      if (lost_.load()) return core::fail(unavailable("the X server connection was lost"));
      take_events(d);
      const auto now = Clock::now();
      if (now - last_pointer_check_ >= pointer_check_interval_) {
        last_pointer_check_ = now;
        check_pointer(d);
      }
      if (std::exchange(changed_, false)) return true;
      if (interrupted()) return false;
      if (now >= deadline) return false;
      wait_for_events(d, std::min(deadline, last_pointer_check_ + pointer_check_interval_));
    }
  }

  void interrupt() override {
    interrupt_.store(true);
    if (wake_ >= 0) {
      const std::uint64_t one = 1;
      [[maybe_unused]] const auto written = ::write(wake_, &one, sizeof one);
    }
  }

  core::Result<std::optional<Grab>> grab() override {
    Display* d = display_.get();
    if (lost_.load()) return core::fail(unavailable("the X server connection was lost"));
    if (resized_) {
      // Notifies may carry a stale size: read the geometry again.
      const Geometry size = root_geometry(d);
      if (size.width != grab_->size().width || size.height != grab_->size().height) {
        if (auto created = grab_->create(d, size); !created) {
          logger()->warn("{}", created.error());
          return std::optional<Grab>();
        }
      }
      resized_ = false;
    }
    XDamageSubtract(d, damage_, None, None);
    if (!grab_->grab()) {
      resized_ = true;
      changed_ = true;
      return std::optional<Grab>();
    }
    Grab taken;
    taken.picture = std::make_unique<PackedPicture>(PictureKind::Bgrx, grab_->size().width, grab_->size().height,
                                                    grab_->pixels(), grab_->stride());
    if (XFixesCursorImage* cursor = XFixesGetCursorImage(d)) {
      CursorImage image;
      image.x = cursor->x - cursor->xhot;
      image.y = cursor->y - cursor->yhot;
      image.width = cursor->width;
      image.height = cursor->height;
      image.argb.resize(std::size_t{image.width} * image.height);
      // Xlib hands each 32-bit pixel in an unsigned long.
      for (std::size_t i = 0; i < image.argb.size(); ++i) {
        image.argb[i] = static_cast<std::uint32_t>(cursor->pixels[i]);
      }
      pointer_x_ = cursor->x;
      pointer_y_ = cursor->y;
      XFree(cursor);
      taken.cursor = std::move(image);
    }
    return std::optional<Grab>(std::move(taken));
  }

 private:
  // Longest sleep between two looks at `interrupt_` without the eventfd.
  static constexpr auto kStopCheck = std::chrono::milliseconds(20);

  bool interrupted() {
    if (!interrupt_.exchange(false)) return false;
    if (wake_ >= 0) {
      std::uint64_t count = 0;
      [[maybe_unused]] const auto read = ::read(wake_, &count, sizeof count);
    }
    return true;
  }

  void take_events(Display* d) {
    while (XPending(d) > 0) {
      XEvent event;
      XNextEvent(d, &event);
      if (event.type == damage_event_ + XDamageNotify || event.type == fixes_event_ + XFixesCursorNotify ||
          (event.type == GenericEvent && event.xcookie.extension == xi_opcode_)) {
        changed_ = true;
      } else if (randr_ && event.type == randr_event_ + RRScreenChangeNotify) {
        XRRUpdateConfiguration(&event);
        resized_ = true;
        changed_ = true;
      }
    }
  }

  void check_pointer(Display* d) {
    const auto position = pointer_position(d, root_);
    if (position && (position->first != pointer_x_ || position->second != pointer_y_)) changed_ = true;
  }

  // Waits for X events, or for an interrupt, until `deadline`.
  void wait_for_events(Display* d, Clock::time_point deadline) const {
    XFlush(d);
    // Events a reply brought along are already out of the socket.
    if (XEventsQueued(d, QueuedAlready) > 0) return;
    const auto now = Clock::now();
    if (deadline <= now) return;
    const auto wait = std::min<Clock::duration>(deadline - now, wake_ >= 0 ? kStillScreenWait : kStopCheck);
    pollfd fds[2] = {{XConnectionNumber(d), POLLIN, 0}, {wake_, POLLIN, 0}};
    const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(wait).count();
    const timespec timeout{static_cast<time_t>(ns / 1000000000), static_cast<long>(ns % 1000000000)};
    ppoll(fds, wake_ >= 0 ? 2 : 1, &timeout, nullptr);
  }

  StreamSettings settings_;
  DisplayPtr display_;
  Window root_ = 0;
  Damage damage_ = 0;
  int damage_event_ = 0;
  int fixes_event_ = 0;
  int randr_event_ = 0;
  bool randr_ = false;
  int xi_opcode_ = 0;
  std::unique_ptr<ShmGrab> grab_;
  Clock::duration pointer_check_interval_{};
  Clock::time_point last_pointer_check_;
  bool changed_ = false;
  bool resized_ = false;
  int pointer_x_ = -1;
  int pointer_y_ = -1;
  std::atomic<bool> interrupt_{false};
  std::atomic<bool> lost_{false};  // set by Xlib when the connection breaks
  int wake_;                       // eventfd that `interrupt` writes to; -1 when none could be made
};

}  // namespace

std::unique_ptr<ScreenCapture> make_x11_capture(const StreamSettings& settings) {
  return std::make_unique<X11Capture>(settings);
}

core::Result<std::vector<DisplayInfo>> shareable_displays() {
  auto display = open_capture_display();
  if (!display) return core::fail(std::move(display).error());
  Display* d = display->get();
  const Geometry size = root_geometry(d);
  std::vector<DisplayInfo> displays{{static_cast<std::uint32_t>(XDefaultRootWindow(d)), size.width, size.height}};
  if (auto mode = fitted_mode(d)) displays.push_back({*mode, size.width, size.height});
  return displays;
}

std::uint32_t main_display_id() {
  auto display = open_display();
  if (!display) return 0;
  return static_cast<std::uint32_t>(XDefaultRootWindow(display->get()));
}

}  // namespace corvel::host::x11
