// Test support for X11: a private Xvfb server, and an X client that records the
// input events reaching a window covering the whole screen.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace corvel::host::testing {

// An Xvfb server of our own on the first free display from :90 to :99, ended
// by its PID when this object goes.
class Xvfb {
 public:
  // None when Xvfb is not installed or no display could be started.
  static std::unique_ptr<Xvfb> start(const std::string& screen = "1280x800x24") {
    const std::string program = "/usr/bin/Xvfb";
    if (access(program.c_str(), X_OK) != 0) return nullptr;
    for (int n = 90; n <= 99; ++n) {
      std::string lock = "/tmp/.X";  // appended, not `+`: g++ 12 -O3 warns falsely on that
      lock.append(std::to_string(n)).append("-lock");
      if (access(lock.c_str(), F_OK) == 0) continue;
      if (auto server = launch(program, n, screen)) return server;
    }
    return nullptr;
  }

  ~Xvfb() { stop(); }
  Xvfb(const Xvfb&) = delete;
  Xvfb& operator=(const Xvfb&) = delete;

  const std::string& name() const { return name_; }

  // Ends the server (SIGTERM, then SIGKILL after two seconds) and reaps it.
  void stop() {
    if (pid_ <= 0) return;
    kill(pid_, SIGTERM);
    for (int i = 0; i < 200; ++i) {
      if (waitpid(pid_, nullptr, WNOHANG) == pid_) {
        pid_ = -1;
        return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }

 private:
  Xvfb(pid_t pid, std::string name) : pid_(pid), name_(std::move(name)) {}

  // Starts Xvfb on display `n`; it writes the display number to the
  // -displayfd pipe once it accepts connections (waited for at most 10 s).
  static std::unique_ptr<Xvfb> launch(const std::string& program, int n, const std::string& screen) {
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) return nullptr;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[1], 3);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    std::string display = ":";
    display.append(std::to_string(n));
    std::vector<std::string> args = {program, display, "-screen", "0", screen, "-nolisten", "tcp", "-noreset",
                                     "-displayfd", "3"};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid = -1;
    const int spawned = posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    close(fds[1]);
    if (spawned != 0) {
      close(fds[0]);
      return nullptr;
    }
    std::unique_ptr<Xvfb> server(new Xvfb(pid, display));
    std::string announced;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (announced.find('\n') == std::string::npos) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      pollfd p{fds[0], POLLIN, 0};
      if (left.count() <= 0 || poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
      char buffer[16];
      const ssize_t got = read(fds[0], buffer, sizeof buffer);
      if (got <= 0) break;  // the server exited (the display was taken)
      announced.append(buffer, static_cast<std::size_t>(got));
    }
    close(fds[0]);
    if (announced.find('\n') == std::string::npos) return nullptr;  // stops it
    return server;
  }

  pid_t pid_ = -1;
  std::string name_;
};

struct XRecord {
  int type = 0;           // KeyPress, KeyRelease, ButtonPress, ButtonRelease, MotionNotify
  unsigned detail = 0;    // keycode or button
  int x = 0;              // root coordinates
  int y = 0;
  unsigned state = 0;     // modifier and button mask before the event
  std::string text;       // for keys: the text the key produces with `state`
  KeySym keysym = 0;      // for keys: the keysym with `state` applied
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
                            static_cast<unsigned>(DisplayHeight(display_, screen)), 0, CopyFromParent, InputOutput,
                            nullptr, CWOverrideRedirect | CWEventMask, &attributes);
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
