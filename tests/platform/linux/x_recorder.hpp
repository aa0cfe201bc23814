// An X client that records the input events reaching a window covering the
// whole screen (of a private Xvfb, see support/xvfb.hpp).
#pragma once

#include <poll.h>

#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace corvel::host::testing {

struct XRecord {
  int type = 0;         // KeyPress, KeyRelease, ButtonPress, ButtonRelease, MotionNotify
  unsigned detail = 0;  // keycode or button
  int x = 0;            // root coordinates
  int y = 0;
  unsigned state = 0;           // modifier and button mask before the event
  std::string text;             // for keys: the text the key produces with `state`
  KeySym keysym = 0;            // for keys: the keysym with `state` applied
  unsigned long server_ms = 0;  // the server's timestamp
  std::chrono::steady_clock::time_point received;
};

// An X client with an override-redirect window over the whole screen that
// has the keyboard focus and selects key, button and motion events.
class XRecorder {
 public:
  static std::unique_ptr<XRecorder> open(const std::string& display_name) {
    Display* display = XOpenDisplay(display_name.c_str());
    if (display == nullptr) return nullptr;
    return std::unique_ptr<XRecorder>(new XRecorder(display));
  }
  ~XRecorder() { XCloseDisplay(display_); }
  XRecorder(const XRecorder&) = delete;
  XRecorder& operator=(const XRecorder&) = delete;

  Display* display() { return display_; }

  // Reads events for at most `timeout`, returning early once `done` holds for
  // everything read since the last `clear`.
  const std::vector<XRecord>& collect(std::chrono::milliseconds timeout,
                                      const std::function<bool(const std::vector<XRecord>&)>& done = {}) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!(done && done(records_))) {
      while (XPending(display_) > 0) {
        XEvent event;
        XNextEvent(display_, &event);
        add(event);
      }
      if (done && done(records_)) break;
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) break;
      pollfd p{ConnectionNumber(display_), POLLIN, 0};
      poll(&p, 1, static_cast<int>(std::min<long>(left.count(), 50)));
    }
    return records_;
  }

  // Collects until `count` events of `type` have arrived.
  const std::vector<XRecord>& collect_count(int type, std::size_t count, std::chrono::milliseconds timeout) {
    return collect(timeout, [type, count](const std::vector<XRecord>& records) {
      std::size_t n = 0;
      for (const auto& r : records) n += r.type == type ? 1U : 0U;
      return n >= count;
    });
  }

  // Drops everything received so far, waiting `settle` for stragglers first.
  void clear(std::chrono::milliseconds settle = std::chrono::milliseconds(50)) {
    collect(settle);
    records_.clear();
  }

 private:
  explicit XRecorder(Display* display) : display_(display) {
    const int screen = DefaultScreen(display_);
    XSetWindowAttributes attributes{};
    attributes.override_redirect = True;
    attributes.event_mask = KeyPressMask | KeyReleaseMask | ButtonPressMask | ButtonReleaseMask |
                            PointerMotionMask | StructureNotifyMask;
    window_ = XCreateWindow(display_, RootWindow(display_, screen), 0, 0,
                            static_cast<unsigned>(DisplayWidth(display_, screen)),
                            static_cast<unsigned>(DisplayHeight(display_, screen)), 0, CopyFromParent,
                            InputOutput, nullptr, CWOverrideRedirect | CWEventMask, &attributes);
    XMapRaised(display_, window_);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    XEvent event;
    while (std::chrono::steady_clock::now() < deadline) {
      if (XCheckTypedWindowEvent(display_, window_, MapNotify, &event)) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    XSetInputFocus(display_, window_, RevertToParent, CurrentTime);
    XSync(display_, False);
  }

  void add(XEvent& event) {
    XRecord r;
    r.type = event.type;
    r.received = std::chrono::steady_clock::now();
    switch (event.type) {
      case KeyPress:
      case KeyRelease: {
        r.detail = event.xkey.keycode;
        r.x = event.xkey.x_root;
        r.y = event.xkey.y_root;
        r.state = event.xkey.state;
        r.server_ms = event.xkey.time;
        char text[16] = {};
        const int length = XLookupString(&event.xkey, text, sizeof text - 1, &r.keysym, nullptr);
        r.text.assign(text, static_cast<std::size_t>(std::max(length, 0)));
        break;
      }
      case ButtonPress:
      case ButtonRelease:
        r.detail = event.xbutton.button;
        r.x = event.xbutton.x_root;
        r.y = event.xbutton.y_root;
        r.state = event.xbutton.state;
        r.server_ms = event.xbutton.time;
        break;
      case MotionNotify:
        r.x = event.xmotion.x_root;
        r.y = event.xmotion.y_root;
        r.state = event.xmotion.state;
        r.server_ms = event.xmotion.time;
        break;
      default:
        return;
    }
    records_.push_back(std::move(r));
  }

  Display* display_;
  Window window_ = 0;
  std::vector<XRecord> records_;
};

}  // namespace corvel::host::testing
