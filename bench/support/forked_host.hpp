// A host in a child process of its own, for the benchmarks that measure it
// from outside: forked before any thread exists, so its memory, CPU time,
// threads and descriptors are its alone. The child writes one line to a pipe,
// "PORT FINGERPRINT [MORE]\n", and may write more lines later; the parent
// reads them, each bounded in length.
//
// Header-only: bench/CMakeLists.txt makes every bench/*.cpp a program of its
// own, and this folder is not globbed.
#pragma once

#include <signal.h>
#include <sys/prctl.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <sstream>
#include <string>
#include <utility>

#include <asio/ip/address.hpp>
#include <asio/ip/udp.hpp>

namespace corvel::bench {

// The secret of the device a benchmark's host is seeded with and its device
// presents (64 hex digits, as a pairing would issue).
inline constexpr const char* kDeviceSecret =
    "0f1e2d3c4b5a69788796a5b4c3d2e1f00f1e2d3c4b5a69788796a5b4c3d2e1f0";

// In the child: writes `line` whole to the report pipe, or ends the child with
// status 5.
inline void report(int fd, const std::string& line) {
  if (::write(fd, line.data(), line.size()) != static_cast<ssize_t>(line.size())) std::_Exit(5);
}

// Lines from the read end of the report pipe, which it owns. A line longer
// than `kMaxLine` ends them as the end of the pipe does.
class ReportLines {
 public:
  static constexpr std::size_t kMaxLine = 1024;

  explicit ReportLines(int fd = -1) : fd_(fd) {}
  ReportLines(ReportLines&& other) noexcept
      : fd_(std::exchange(other.fd_, -1)), buffer_(std::move(other.buffer_)) {}
  ReportLines& operator=(ReportLines&& other) noexcept {
    if (this != &other) {
      close();
      fd_ = std::exchange(other.fd_, -1);
      buffer_ = std::move(other.buffer_);
    }
    return *this;
  }
  ~ReportLines() { close(); }

  // The next line without its '\n'; nothing at the end of the pipe, on an
  // error, or past `kMaxLine` bytes without a '\n'.
  std::optional<std::string> next() {
    for (;;) {
      if (const auto at = buffer_.find('\n'); at != std::string::npos && at <= kMaxLine) {
        std::string line = buffer_.substr(0, at);
        buffer_.erase(0, at + 1);
        return line;
      }
      if (fd_ < 0 || buffer_.size() > kMaxLine) return std::nullopt;
      char chunk[256];
      const ssize_t n = ::read(fd_, chunk, sizeof chunk);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return std::nullopt;
      buffer_.append(chunk, static_cast<std::size_t>(n));
    }
  }

  void close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_;
  std::string buffer_;
};

struct ForkOptions {
  bool die_with_parent = false;  // the child is killed when the bench ends, however it ends
};

// The forked host as the parent sees it. Ends the child (SIGKILL) when
// destroyed, unless `stop` did already.
class ForkedHost {
 public:
  enum class Failure {
    none,
    pipe,    // no pipe, no child
    report,  // no child, or its first line never came or was not "PORT FINGERPRINT ..."
  };

  // Forks; the child closes the pipe's read end and calls `run(write_fd)`,
  // which should not return (the child exits with 0 if it does). The parent
  // reads the first line.
  template <class Run>
  static ForkedHost fork(Run&& run, ForkOptions options = {}) {
    ForkedHost forked;
    int fds[2];
    if (::pipe(fds) != 0) {
      forked.failure_ = Failure::pipe;
      return forked;
    }
    forked.pid_ = ::fork();
    if (forked.pid_ == 0) {
      if (options.die_with_parent) ::prctl(PR_SET_PDEATHSIG, SIGKILL);
      ::close(fds[0]);
      run(fds[1]);
      std::_Exit(0);
    }
    ::close(fds[1]);
    forked.lines_ = ReportLines(fds[0]);  // when the fork failed, at its end already
    const auto first = forked.lines_.next();
    unsigned port = 0;
    std::istringstream words(first.value_or(""));
    if (!first || !(words >> port >> forked.fingerprint_) || port == 0 || port > 65535) {
      forked.failure_ = Failure::report;
      return forked;
    }
    std::getline(words >> std::ws, forked.rest_);
    forked.endpoint_ =
        asio::ip::udp::endpoint(asio::ip::make_address("127.0.0.1"), static_cast<std::uint16_t>(port));
    return forked;
  }

  ForkedHost(ForkedHost&& other) noexcept
      : failure_(other.failure_),
        pid_(std::exchange(other.pid_, -1)),
        endpoint_(other.endpoint_),
        fingerprint_(std::move(other.fingerprint_)),
        rest_(std::move(other.rest_)),
        lines_(std::move(other.lines_)) {}
  ForkedHost& operator=(ForkedHost&&) = delete;
  ~ForkedHost() { stop(SIGKILL); }

  Failure failure() const { return failure_; }
  pid_t pid() const { return pid_; }
  // 127.0.0.1 and the port the host reported.
  const asio::ip::udp::endpoint& endpoint() const { return endpoint_; }
  const std::string& fingerprint() const { return fingerprint_; }
  // What followed the fingerprint on the first line.
  const std::string& rest() const { return rest_; }
  // The lines after the first.
  ReportLines& lines() { return lines_; }

  // Sends `signal` to the child, waits for it to end and closes the pipe.
  void stop(int signal) {
    if (pid_ > 0) {
      ::kill(pid_, signal);
      int status = 0;
      ::waitpid(pid_, &status, 0);
    }
    pid_ = -1;
    lines_.close();
  }

 private:
  ForkedHost() = default;

  Failure failure_ = Failure::none;
  pid_t pid_ = -1;
  asio::ip::udp::endpoint endpoint_;
  std::string fingerprint_;
  std::string rest_;
  ReportLines lines_;
};

}  // namespace corvel::bench
