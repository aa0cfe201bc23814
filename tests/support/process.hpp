// Programs under test run as child processes: pipes on their standard input
// and output, standard error in a file, bounded waits, ended by their PID.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "corvel/core/pipe.hpp"

// The process's environment, which POSIX leaves each program to declare.
extern char** environ;

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

// Generous: these only separate an answer from a hang on a loaded machine.
constexpr auto kLimit = 20s;

// A child process with pipes on its standard input and output; its standard
// error goes to a file that failures print.
class Process {
 public:
  // `keep_display`: the child keeps this process's DISPLAY (otherwise it runs
  // without one, and its input is only logged).
  static std::unique_ptr<Process> spawn(const std::vector<std::string>& args, const fs::path& log,
                                        bool keep_display = false) {
    auto in_pipe = corvel::core::open_pipe();
    if (!in_pipe) return nullptr;
    auto out_pipe = corvel::core::open_pipe();
    if (!out_pipe) {
      ::close((*in_pipe)[0]);
      ::close((*in_pipe)[1]);
      return nullptr;
    }
    const std::array<int, 2> in = *in_pipe;
    const std::array<int, 2> out = *out_pipe;
    std::vector<char*> argv;
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    // Logging runs at its default level.
    std::vector<char*> envp;
    for (char** e = environ; *e != nullptr; ++e) {
      const std::string_view entry(*e);
      if ((keep_display || !entry.starts_with("DISPLAY=")) && !entry.starts_with("CORVEL_LOG="))
        envp.push_back(*e);
    }
    envp.push_back(nullptr);
    const pid_t pid = ::fork();
    if (pid < 0) return nullptr;
    if (pid == 0) {
      const int err = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      if (::dup2(in[0], 0) < 0 || ::dup2(out[1], 1) < 0 || err < 0 || ::dup2(err, 2) < 0) ::_exit(127);
      ::execve(argv[0], argv.data(), envp.data());
      ::_exit(127);
    }
    ::close(in[0]);
    ::close(out[1]);
    return std::unique_ptr<Process>(new Process(pid, in[1], out[0], log));
  }

  ~Process() {
    close_input();
    if (out_ >= 0) ::close(out_);
    if (!exited_) {
      ::kill(pid_, SIGKILL);
      int status = 0;
      ::waitpid(pid_, &status, 0);
    }
  }

  bool send(const std::string& line) {
    const std::string text = line + "\n";
    std::size_t done = 0;
    while (done < text.size()) {
      const ssize_t n = ::write(in_, text.data() + done, text.size() - done);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return false;
      done += static_cast<std::size_t>(n);
    }
    return true;
  }

  void close_input() {
    if (in_ >= 0) ::close(in_);
    in_ = -1;
  }

  // Output up to and including the first occurrence of `marker`; none if the
  // output ends or `limit` passes first.
  std::optional<std::string> read_through(std::string_view marker, Clock::duration limit = kLimit) {
    const auto end = Clock::now() + limit;
    for (;;) {
      if (const auto at = buffer_.find(marker); at != std::string::npos) {
        std::string text = buffer_.substr(0, at + marker.size());
        buffer_.erase(0, at + marker.size());
        return text;
      }
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now()).count();
      if (left <= 0) return std::nullopt;
      pollfd fd{out_, POLLIN, 0};
      const int ready = ::poll(&fd, 1, static_cast<int>(left));
      if (ready < 0 && errno == EINTR) continue;
      if (ready <= 0) return std::nullopt;
      std::array<char, 4096> chunk{};
      const ssize_t n = ::read(out_, chunk.data(), chunk.size());
      if (n <= 0) return std::nullopt;
      buffer_.append(chunk.data(), static_cast<std::size_t>(n));
    }
  }

  std::optional<std::string> read_line(Clock::duration limit = kLimit) {
    auto line = read_through("\n", limit);
    if (line) line->pop_back();
    return line;
  }

  void signal(int number) { ::kill(pid_, number); }
  pid_t pid() const noexcept { return pid_; }

  // The exit status, or -1 when it was killed by a signal or did not exit in time.
  int wait_exit() {
    const auto end = Clock::now() + kLimit;
    while (Clock::now() < end) {
      if (has_exited()) return exit_status_;
      std::this_thread::sleep_for(10ms);
    }
    return -1;
  }

  // Whether it has ended (then collected); does not wait.
  bool has_exited() {
    if (exited_) return true;
    int status = 0;
    if (::waitpid(pid_, &status, WNOHANG) != pid_) return false;
    exited_ = true;
    exit_status_ = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return true;
  }

  std::string log() const {
    std::ifstream file(log_);
    std::stringstream text;
    text << file.rdbuf();
    return text.str();
  }

 private:
  Process(pid_t pid, int in, int out, fs::path log) : pid_(pid), in_(in), out_(out), log_(std::move(log)) {}

  pid_t pid_;
  int in_;
  int out_;
  fs::path log_;
  std::string buffer_;
  bool exited_ = false;
  int exit_status_ = -1;
};

// The keys of a pairing link ("corvel://pair?h=…&p=…&f=…&t=…&n=…").
inline std::map<std::string, std::string> link_fields(const std::string& link) {
  std::map<std::string, std::string> fields;
  const auto query = link.find('?');
  if (query == std::string::npos) return fields;
  std::stringstream rest(link.substr(query + 1));
  for (std::string pair; std::getline(rest, pair, '&');) {
    const auto eq = pair.find('=');
    if (eq != std::string::npos) fields[pair.substr(0, eq)] = pair.substr(eq + 1);
  }
  return fields;
}

}  // namespace
