// A private Xvfb server for tests: started with -noreset on the first free
// display from :80 to :99 with the framebuffer the test asks for (RandR can
// resize the screen within it), waited for within a bound, and ended by its
// own PID. Optionally the process's DISPLAY while it runs.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace corvel::host::testing {

class Xvfb {
 public:
  // A server whose screen 0 is `screen` ("640x480x24": width, height, depth);
  // none when Xvfb is not installed or no display could be started within
  // ten seconds.
  static std::unique_ptr<Xvfb> start(const std::string& screen = "1280x800x24") {
    const std::string program = "/usr/bin/Xvfb";
    if (::access(program.c_str(), X_OK) != 0) return nullptr;
    for (int n = kFirstDisplay; n <= kLastDisplay; ++n) {
      std::string lock = "/tmp/.X";  // appended, not `+`: g++ 12 -O3 warns falsely on that
      lock.append(std::to_string(n)).append("-lock");
      std::string socket = "/tmp/.X11-unix/X";
      socket.append(std::to_string(n));
      if (::access(lock.c_str(), F_OK) == 0 || ::access(socket.c_str(), F_OK) == 0) continue;
      if (auto server = launch(program, n, screen)) return server;
    }
    return nullptr;
  }

  // As `start`, and the server is the process's DISPLAY until it stops.
  static std::unique_ptr<Xvfb> start_as_display(const std::string& screen = "1280x800x24") {
    auto server = start(screen);
    if (server) {
      ::setenv("DISPLAY", server->name().c_str(), 1);
      server->owns_display_variable_ = true;
    }
    return server;
  }

  ~Xvfb() { stop(); }
  Xvfb(const Xvfb&) = delete;
  Xvfb& operator=(const Xvfb&) = delete;

  // The display name, ":N".
  const std::string& name() const { return name_; }
  pid_t pid() const { return pid_; }

  // Ends the server (SIGTERM, then SIGKILL after five seconds) and reaps it;
  // unsets DISPLAY if `start_as_display` set it.
  void stop() {
    if (owns_display_variable_) ::unsetenv("DISPLAY");
    owns_display_variable_ = false;
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (std::chrono::steady_clock::now() < deadline) {
      if (::waitpid(pid_, nullptr, WNOHANG) == pid_) {
        pid_ = -1;
        return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }

 private:
  static constexpr int kFirstDisplay = 80;
  static constexpr int kLastDisplay = 99;

  Xvfb(pid_t pid, std::string name) : pid_(pid), name_(std::move(name)) {}

  // Starts Xvfb on display `n`; it writes the display number to the
  // -displayfd pipe once it accepts connections (waited for at most 10 s).
  // None, with the server stopped, when it exited first (the display was
  // taken) or stayed silent.
  static std::unique_ptr<Xvfb> launch(const std::string& program, int n, const std::string& screen) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return nullptr;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[1], 3);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    std::string display = ":";
    display.append(std::to_string(n));
    std::vector<std::string> args = {program,     display, "-screen",  "0",          screen,
                                     "-nolisten", "tcp",   "-noreset", "-displayfd", "3"};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid = -1;
    const int spawned = ::posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(fds[1]);
    if (spawned != 0) {
      ::close(fds[0]);
      return nullptr;
    }
    std::unique_ptr<Xvfb> server(new Xvfb(pid, display));
    std::string announced;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (announced.find('\n') == std::string::npos) {
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      pollfd p{fds[0], POLLIN, 0};
      if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
      char buffer[16];
      const ssize_t got = ::read(fds[0], buffer, sizeof buffer);
      if (got <= 0) break;  // the server exited
      announced.append(buffer, static_cast<std::size_t>(got));
    }
    ::close(fds[0]);
    if (announced.find('\n') == std::string::npos) return nullptr;  // stops it
    return server;
  }

  pid_t pid_ = -1;
  std::string name_;
  bool owns_display_variable_ = false;
};

}  // namespace corvel::host::testing
