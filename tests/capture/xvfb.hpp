// A private Xvfb server for capture tests: started on a free display number
// in :80–:89, made the process's DISPLAY, ended by its PID.
#pragma once

#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>

#include "corvel/host/platform/child_process.hpp"

namespace corvel::host::testing {

class Xvfb {
 public:
  // Starts a server with a `screen` framebuffer ("640x480x24"); empty name()
  // when none could be started.
  explicit Xvfb(const std::string& screen) {
    using namespace std::chrono_literals;
    // Tries one number after another and stops as soon as child_ is set; a failed start moves on
    // to the next number.
    for (int n = 80; n <= 89 && !child_; ++n) {
      const std::string socket = "/tmp/.X11-unix/X" + std::to_string(n);
      const std::string lock = "/tmp/.X" + std::to_string(n) + "-lock";
      // Either file marks the number as taken, even if it was left behind by a server that is
      // gone.
      if (std::filesystem::exists(socket) || std::filesystem::exists(lock)) continue;
      auto child = ChildProcess::spawn("/usr/bin/Xvfb", {":" + std::to_string(n), "-screen", "0", screen,
                                                         "-nolisten", "tcp", "-noreset"});
      if (!child) continue;
      const auto deadline = std::chrono::steady_clock::now() + 10s;
      bool up = false;
      while (std::chrono::steady_clock::now() < deadline) {
        // The server creates its socket when it is ready for clients, so the file's appearance
        // ends the wait.
        if (std::filesystem::exists(socket)) {
          up = true;
          break;
        }
        // A server that quits early, for example because another process took the number after the
        // check above, must not cost the full 10 s.
        if ((*child)->has_exited()) break;
        std::this_thread::sleep_for(20ms);
      }
      if (!up) {
        (*child)->kill();
        (*child)->wait();
        continue;
      }
      // Set only once the server is up, so a non-null child_ also means that name_ and DISPLAY are
      // set.
      child_ = std::move(*child);
      name_ = ":" + std::to_string(n);
      ::setenv("DISPLAY", name_.c_str(), 1);
    }
  }

  Xvfb(const Xvfb&) = delete;
  Xvfb& operator=(const Xvfb&) = delete;

  // Without a server, DISPLAY is left as it was. Otherwise the server gets 5 s to end by itself
  // before it is killed, and wait() collects it in both cases.
  ~Xvfb() {
    if (!child_) return;
    using namespace std::chrono_literals;
    child_->terminate();
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    while (!child_->has_exited() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(20ms);
    if (!child_->has_exited()) child_->kill();
    child_->wait();
    ::unsetenv("DISPLAY");
  }

  const std::string& name() const { return name_; }

 private:
  std::unique_ptr<ChildProcess> child_;
  std::string name_;
};

}  // namespace corvel::host::testing
