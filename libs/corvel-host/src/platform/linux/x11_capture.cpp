#include "platform/linux/x11_capture.hpp"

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

#include "corvel/core/system/thread.hpp"
#include "corvel/host/platform/platform.hpp"
#include "corvel/core/log.hpp"
#include "platform/linux/x11.hpp"

namespace corvel::host::linux_x11 {

namespace {

auto logger() { return core::log::get("capture"); }

core::Error unavailable(const std::string& reason) {
  return core::Error("screen capture unavailable: " + reason);
}

// Opens the display and checks the extensions the capture needs.
core::Result<DisplayPtr> open_capture_display(std::atomic<bool>* lost = nullptr) {
  auto display = open_display(lost);
  if (!display) {
    // This text is matched against the one open_display produces and passes through unwrapped, so
    // the two must change together.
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

// Asks the server, because the sizes Xlib keeps in the Display can be out of date after a resize.
// If the request fails, the result is 0 by 0.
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
  // The image keeps the address of `info_`, and the destructor releases the segment, so the object
  // must neither be copied nor move.
  ShmGrab(const ShmGrab&) = delete;
  ShmGrab& operator=(const ShmGrab&) = delete;
  ~ShmGrab() { release(); }

  // Also serves to replace the image after a resize: whatever was held before is released first.
  // `d` is borrowed and must outlive this object.
  core::Result<void> create(Display* d, Geometry size) {
    release();
    display_ = d;
    const int screen = XDefaultScreen(d);
    image_ = XShmCreateImage(d, XDefaultVisual(d, screen), static_cast<unsigned>(XDefaultDepth(d, screen)),
                             ZPixmap, nullptr, &info_, size.width, size.height);
    if (image_ == nullptr) return core::fail(unavailable("cannot create a shared-memory image"));
    // The cursor drawing and the libyuv calls all step four bytes per pixel.
    if (image_->bits_per_pixel != 32) {
      release();
      return core::fail(unavailable("the screen does not use 32 bits per pixel"));
    }
    // The line length comes from Xlib and may include padding, so it is used in place of width
    // times four. With 7680 bytes a line and 1080 lines the segment takes 8,294,400 bytes.
    const auto bytes = static_cast<std::size_t>(image_->bytes_per_line) * size.height;
    info_.shmid = shmget(IPC_PRIVATE, bytes, IPC_CREAT | 0600);
    if (info_.shmid < 0) {
      release();
      return core::fail(unavailable("cannot allocate shared memory"));
    }
    info_.shmaddr = static_cast<char*>(shmat(info_.shmid, nullptr, 0));
    if (info_.shmaddr == reinterpret_cast<char*>(-1)) {
      // shmat reports failure as -1, which release() would take for a mapped address; null makes
      // it skip the detach.
      info_.shmaddr = nullptr;
      release();
      return core::fail(unavailable("cannot map shared memory"));
    }
    image_->data = info_.shmaddr;
    // The server writes the pixels into the segment, so it needs more than read access.
    info_.readOnly = False;
    ErrorTrap trap;
    XShmAttach(d, &info_);
    // Waits until the server has attached, so that it does not have to attach to a segment already
    // marked for removal.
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
    // No sync is needed: XShmGetImage waits for its reply, so an error from it has already been
    // recorded.
    return ok && trap.error() == 0;
  }

  std::uint8_t* pixels() { return reinterpret_cast<std::uint8_t*>(image_->data); }
  int stride() const { return image_->bytes_per_line; }
  Geometry size() const { return size_; }

 private:
  // May be called in any state, also halfway through create(), because each resource is released
  // only if it is held.
  void release() {
    if (attached_) {
      XShmDetach(display_, &info_);
      // Makes sure the server has let go before the local mapping is taken down.
      XSync(display_, False);
      attached_ = false;
    }
    if (image_ != nullptr) {
      // Keeps XDestroyImage away from the pixels, which belong to the segment and are given back
      // by shmdt below.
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

// Draws the XFixes cursor (premultiplied ARGB) into a BGRX picture.
void draw_cursor(const XFixesCursorImage& cursor, std::uint8_t* pixels, int stride, Geometry size) {
  // The reported position is that of the hotspot: with x = 100 and xhot = 4 the picture begins at
  // column 96. It can be negative near an edge, hence the clipping per row and column.
  const int left = cursor.x - cursor.xhot;
  const int top = cursor.y - cursor.yhot;
  for (int cy = 0; cy < cursor.height; ++cy) {
    const int y = top + cy;
    if (y < 0 || y >= static_cast<int>(size.height)) continue;
    for (int cx = 0; cx < cursor.width; ++cx) {
      const int x = left + cx;
      if (x < 0 || x >= static_cast<int>(size.width)) continue;
      // Xlib hands each 32-bit pixel in an unsigned long.
      const auto argb = static_cast<std::uint32_t>(cursor.pixels[cy * cursor.width + cx]);
      const std::uint32_t alpha = argb >> 24;
      if (alpha == 0) continue;
      std::uint8_t* dst = pixels + static_cast<std::ptrdiff_t>(y) * stride + x * 4;
      for (int c = 0; c < 3; ++c) {
        const std::uint32_t src = (argb >> (8 * c)) & 0xff;
        // The source is already multiplied by its alpha, so only the background is weighted. With
        // alpha 128, source 100 and background 200 this gives 100 + 200 x 127 / 255 = 199. The cap
        // guards against source values larger than their alpha.
        dst[c] = static_cast<std::uint8_t>(std::min<std::uint32_t>(255, src + dst[c] * (255 - alpha) / 255));
      }
    }
  }
}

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

// Grabs right after the screen changes or the pointer moves (damage, cursor
// shape and raw motion events), at most the frame rate on average
// (`GrabPacer`). Between changes the thread sleeps in ppoll on the
// X connection and an eventfd that stopping writes to; it wakes only every
// kIdleWait to look for a pointer moved by a warp, which sends no raw motion.
// Without XInput2 it polls the pointer once a frame interval.
class X11Stream final : public CaptureStream {
 public:
  X11Stream(const StreamSettings& settings, ImageHandler deliver)
      : settings_(settings),
        deliver_(std::move(deliver)),
        pictures_(PicturePool::create(settings.width, settings.height, kSparePictures)),
        wake_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}
  ~X11Stream() override {
    halt();
    if (wake_ >= 0) ::close(wake_);
  }

  void start_capture(Completion done) override {
    auto started = std::make_shared<Completion>(std::move(done));
    auto thread = core::spawn_named_thread("corvel-capture", [this, started] { run(*started); });
    if (!thread) {
      (*started)(thread.error().display());
      return;
    }
    thread_ = std::move(*thread);
  }

  void stop_capture(Completion done) override {
    halt();
    done(std::nullopt);
  }

  void on_failure(StreamFailure failed) override { failed_ = std::move(failed); }

 private:
  using Clock = std::chrono::steady_clock;
  // Pictures in use at once: the one being filled, the one waiting in the
  // source's slot, the one its encoder holds.
  static constexpr std::size_t kSparePictures = 3;
  // Longest sleep on a still screen: the pointer check for warps, and the
  // bound on a sleep if the eventfd could not be made.
  static constexpr auto kIdleWait = std::chrono::milliseconds(500);
  // Longest sleep between two looks at `stopping_` without the eventfd.
  static constexpr auto kStopCheck = std::chrono::milliseconds(20);

  void halt() {
    stopping_.store(true);
    if (wake_ >= 0) {
      const std::uint64_t one = 1;
      [[maybe_unused]] const auto written = ::write(wake_, &one, sizeof one);
    }
    if (thread_.joinable()) thread_.join();
  }

  // Waits for X events, or for stopping, until `deadline`.
  void wait_for_events(Display* d, Clock::time_point deadline) const {
    XFlush(d);
    // Events a reply brought along are already out of the socket.
    if (XEventsQueued(d, QueuedAlready) > 0) return;
    const auto now = Clock::now();
    if (deadline <= now) return;
    const auto wait = std::min<Clock::duration>(deadline - now, wake_ >= 0 ? kIdleWait : kStopCheck);
    pollfd fds[2] = {{XConnectionNumber(d), POLLIN, 0}, {wake_, POLLIN, 0}};
    const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(wait).count();
    const timespec timeout{static_cast<time_t>(ns / 1000000000), static_cast<long>(ns % 1000000000)};
    ppoll(fds, wake_ >= 0 ? 2 : 1, &timeout, nullptr);
  }

  void run(Completion& done) {
    auto opened = open_capture_display(&lost_);
    if (!opened) {
      done(opened.error().display());
      return;
    }
    Display* d = opened->get();
    const Window root = XDefaultRootWindow(d);
    int damage_event = 0;
    int damage_error = 0;
    XDamageQueryExtension(d, &damage_event, &damage_error);
    int fixes_event = 0;
    int fixes_error = 0;
    XFixesQueryExtension(d, &fixes_event, &fixes_error);
    int fixes_major = 5;
    int fixes_minor = 0;
    XFixesQueryVersion(d, &fixes_major, &fixes_minor);
    XFixesSelectCursorInput(d, root, XFixesDisplayCursorNotifyMask);
    int randr_event = 0;
    int randr_error = 0;
    const bool randr = XRRQueryExtension(d, &randr_event, &randr_error);
    if (randr) XRRSelectInput(d, root, RRScreenChangeNotifyMask);
    int xi_opcode = 0;
    const bool raw_motion = select_raw_motion(d, root, xi_opcode);

    ShmGrab grab;
    if (auto created = grab.create(d, root_geometry(d)); !created) {
      done(created.error().display());
      return;
    }
    const Damage damage = XDamageCreate(d, root, XDamageReportNonEmpty);
    XSync(d, False);
    done(std::nullopt);

    const auto interval = std::chrono::duration_cast<Clock::duration>(
        std::chrono::nanoseconds(1000000000LL / std::max<std::uint32_t>(settings_.frame_rate, 1)));
    const Clock::duration pointer_check_interval = raw_motion ? Clock::duration(kIdleWait) : interval;
    std::vector<std::uint8_t> scaled;
    bool dirty = true;
    bool resized = false;
    int pointer_x = -1;
    int pointer_y = -1;
    GrabPacer pacer(interval);
    auto last_pointer_check = Clock::now() - pointer_check_interval;
    while (!stopping_.load()) {
      if (lost_.load()) {
        logger()->warn("screen capture unavailable: the X server connection was lost");
        if (failed_) failed_(unavailable("the X server connection was lost"));
        return;
      }
      while (XPending(d) > 0) {
        XEvent event;
        XNextEvent(d, &event);
        if (event.type == damage_event + XDamageNotify || event.type == fixes_event + XFixesCursorNotify ||
            (event.type == GenericEvent && event.xcookie.extension == xi_opcode)) {
          dirty = true;
        } else if (randr && event.type == randr_event + RRScreenChangeNotify) {
          XRRUpdateConfiguration(&event);
          resized = true;
        }
      }
      auto now = Clock::now();
      if (now - last_pointer_check >= pointer_check_interval) {
        last_pointer_check = now;
        Window root_return = 0;
        Window child = 0;
        int x = 0;
        int y = 0;
        int wx = 0;
        int wy = 0;
        unsigned mask = 0;
        if (XQueryPointer(d, root, &root_return, &child, &x, &y, &wx, &wy, &mask) &&
            (x != pointer_x || y != pointer_y)) {
          dirty = true;
        }
      }
      if (resized) {
        // Notifies may carry a stale size: read the geometry again.
        resized = false;
        const Geometry size = root_geometry(d);
        if (size.width != grab.size().width || size.height != grab.size().height) {
          if (auto created = grab.create(d, size); !created) {
            logger()->warn("{}", created.error());
            wait_for_events(d, Clock::now() + kStopCheck);
            resized = true;
            continue;
          }
        }
        dirty = true;
      }
      if (!dirty) {
        wait_for_events(d, last_pointer_check + pointer_check_interval);
        continue;
      }
      if (!pacer.may_grab(now)) {
        wait_for_events(d, pacer.earliest());
        continue;
      }
      pacer.grabbed(now);
      XDamageSubtract(d, damage, None, None);
      if (!grab.grab()) {
        resized = true;
        continue;
      }
      auto image = pictures_->take();
      image->captured_at = now;
      if (XFixesCursorImage* cursor = XFixesGetCursorImage(d)) {
        draw_cursor(*cursor, grab.pixels(), grab.stride(), grab.size());
        pointer_x = cursor->x;
        pointer_y = cursor->y;
        XFree(cursor);
      }
      convert(grab, *image, scaled);
      dirty = false;
      deliver_(std::move(image));
    }
    XDamageDestroy(d, damage);
    XSync(d, False);
  }

  // Stretches the picture to the requested size without keeping its proportions. `scaled` belongs
  // to the caller so that its memory is reused from one picture to the next.
  void convert(ShmGrab& grab, I420Image& image, std::vector<std::uint8_t>& scaled) {
    const Geometry src = grab.size();
    const std::uint8_t* pixels = grab.pixels();
    int stride = grab.stride();
    const int w = static_cast<int>(image.width());
    const int h = static_cast<int>(image.height());
    if (src.width != image.width() || src.height != image.height()) {
      scaled.resize(static_cast<std::size_t>(w) * static_cast<std::size_t>(h) * 4);
      libyuv::ARGBScale(pixels, stride, static_cast<int>(src.width), static_cast<int>(src.height),
                        scaled.data(), w * 4, w, h, libyuv::kFilterBilinear);
      pixels = scaled.data();
      stride = w * 4;
    }
    // libyuv's ARGB means B, G, R, A in memory, which is the byte order draw_cursor writes.
    libyuv::ARGBToI420(pixels, stride, image.y(), image.stride_y(), image.u(), image.stride_uv(), image.v(),
                       image.stride_uv(), w, h);
  }

  StreamSettings settings_;
  ImageHandler deliver_;
  std::shared_ptr<PicturePool> pictures_;
  std::atomic<bool> stopping_{false};
  std::atomic<bool> lost_{false};  // set by Xlib when the connection breaks
  int wake_;                       // eventfd that `halt` writes to; -1 when none could be made
  StreamFailure failed_;           // told when the connection broke
  std::thread thread_;
};

class X11CaptureBackend final : public CaptureBackend {
 public:
  std::uint32_t pixel_scale() const override { return 1; }

  core::Result<std::vector<DisplayInfo>> shareable_displays() override {
    auto display = open_capture_display();
    if (!display) return core::fail(std::move(display).error());
    Display* d = display->get();
    const Geometry size = root_geometry(d);
    // Both entries describe the same root window and thus have the same size; the second exists
    // only while a fitted mode is showing.
    std::vector<DisplayInfo> displays{
        {static_cast<std::uint32_t>(XDefaultRootWindow(d)), size.width, size.height}};
    if (auto mode = fitted_mode(d)) displays.push_back({*mode, size.width, size.height});
    return displays;
  }

  // Returns 0 when no display can be opened. Otherwise it is the first id that shareable_displays
  // lists.
  std::uint32_t main_display_id() override {
    auto display = open_display();
    if (!display) return 0;
    return static_cast<std::uint32_t>(XDefaultRootWindow(display->get()));
  }

  // The chosen display is ignored, because every id offered stands for the same root window.
  // Connection errors surface in start_capture, not here.
  core::Result<std::unique_ptr<CaptureStream>> open_stream(const DisplayInfo&, const StreamSettings& settings,
                                                           ImageHandler deliver) override {
    return std::unique_ptr<CaptureStream>(std::make_unique<X11Stream>(settings, std::move(deliver)));
  }
};

}  // namespace

std::shared_ptr<CaptureBackend> make_x11_capture_backend() { return std::make_shared<X11CaptureBackend>(); }

}  // namespace corvel::host::linux_x11
