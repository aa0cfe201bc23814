// A headless sway started by a test, and clients that record what reaches
// them; for test programs that run as the sway user.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "platform/linux/wlroots/sway_ipc.hpp"

namespace corvel::host::wlroots::testing {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using SteadyClock = std::chrono::steady_clock;

// A headless sway of its own (its process group ended by its ID), with a
// 640×480 output painted by swaybg: one colour ("#rrggbb"), or a picture file
// stretched over it (a 640×480 one lands pixel for pixel).
class Sway {
 public:
  explicit Sway(const std::string& colour) {
    const std::string background = colour.starts_with("#") ? colour + " solid_color" : colour + " stretch";
    runtime_ = std::getenv("XDG_RUNTIME_DIR");
    config_ = runtime_ + "/sway-test.conf";
    std::ofstream(config_) << "output HEADLESS-1 mode 640x480@60Hz position 0 0\n"
                           << "output * bg " << background << "\n"
                           << "default_border none\nseat * hide_cursor 100000\n";
    for (const auto& entry : fs::directory_iterator(runtime_)) {
      if (entry.path().filename().string().starts_with("wayland-")) fs::remove(entry.path());
    }
    pid_ = fork();
    if (pid_ == 0) {
      setpgid(0, 0);
      setenv("WLR_BACKENDS", "headless", 1);
      setenv("WLR_RENDERER", "pixman", 1);
      setenv("WLR_LIBINPUT_NO_DEVICES", "1", 1);
      const int log = open((runtime_ + "/sway.log").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      dup2(log, 1);
      dup2(log, 2);
      execlp("dbus-run-session", "dbus-run-session", "--", "sway", "-c", config_.c_str(), nullptr);
      _exit(127);
    }
    setpgid(pid_, pid_);
    const auto deadline = SteadyClock::now() + 10s;
    while (SteadyClock::now() < deadline && !ready()) std::this_thread::sleep_for(20ms);
  }
  ~Sway() { stop(); }

  bool ready() {
    if (!fs::exists(runtime_ + "/wayland-1")) return false;
    for (const auto& entry : fs::directory_iterator(runtime_)) {
      const auto name = entry.path().filename().string();
      if (name.starts_with("sway-ipc.") && name.find(std::to_string(pid_)) == std::string::npos) {
        socket_ = entry.path().string();
      }
    }
    if (socket_.empty()) return false;
    setenv("WAYLAND_DISPLAY", "wayland-1", 1);
    setenv("SWAYSOCK", socket_.c_str(), 1);
    return sway_request(socket_, kSwayGetOutputs, "").ok();
  }

  const std::string& socket() const { return socket_; }

  void stop() {
    if (pid_ <= 0) return;
    kill(-pid_, SIGTERM);
    int status = 0;
    waitpid(pid_, &status, 0);
    pid_ = -1;
    for (const auto& entry : fs::directory_iterator(runtime_)) {
      if (entry.path().filename().string().starts_with("sway-ipc.")) fs::remove(entry.path());
    }
  }

 private:
  std::string runtime_;
  std::string config_;
  std::string socket_;
  pid_t pid_ = -1;
};

inline std::string read_all(const fs::path& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// Waits until `path` holds `needle`.
inline bool wait_for_text(const fs::path& path, const std::string& needle) {
  const auto deadline = SteadyClock::now() + 10s;
  while (SteadyClock::now() < deadline) {
    if (read_all(path).find(needle) != std::string::npos) return true;
    std::this_thread::sleep_for(50ms);
  }
  return false;
}

// wev, the input recorder, as a window of its own (tiled over the whole
// output when it is the only one); what it saw goes to log(). Ended by its ID.
class Wev {
 public:
  Wev() : log_(fs::path(std::getenv("XDG_RUNTIME_DIR")) / "wev.log") {
    // An earlier wev's log must not be read as this one's.
    fs::remove(log_);
    pid_ = fork();
    if (pid_ == 0) {
      const int out = open(log_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      dup2(out, 1);
      // Line-buffered: wev writes through stdio.
      execlp("stdbuf", "stdbuf", "-oL", "wev", nullptr);
      _exit(127);
    }
  }
  ~Wev() {
    kill(pid_, SIGTERM);
    waitpid(pid_, nullptr, 0);
  }
  Wev(const Wev&) = delete;
  Wev& operator=(const Wev&) = delete;

  const fs::path& log() const { return log_; }

 private:
  fs::path log_;
  pid_t pid_ = -1;
};

}  // namespace corvel::host::wlroots::testing
