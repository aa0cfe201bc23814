// Process spawning for the display helper, on every POSIX system (Linux and
// macOS). The pipes come from core::open_pipe (close-on-exec; on Darwin set
// just after the pipe is made, and no other thread of ours spawns processes
// while the helper starts), and POSIX_SPAWN_CLOEXEC_DEFAULT, where the system
// has it, keeps every other descriptor out of the child.
#include "corvel/host/platform/child_process.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include "corvel/core/pipe.hpp"

extern char** environ;

namespace corvel::host {

OutputPipe::~OutputPipe() {
  if (fd_ >= 0) ::close(fd_);
}

std::string OutputPipe::read_line() {
  std::string line;
  char buffer[8192];
  while (line.size() < sizeof buffer) {
    const ssize_t n = ::read(fd_, buffer, sizeof buffer - line.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    line.append(buffer, static_cast<std::size_t>(n));
    if (const auto end = line.find('\n'); end != std::string::npos) {
      line.resize(end + 1);
      break;
    }
  }
  return line;
}

std::string OutputPipe::read_some() {
  char buffer[4096];
  for (;;) {
    const ssize_t n = ::read(fd_, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return {};
    return std::string(buffer, static_cast<std::size_t>(n));
  }
}

core::Result<std::unique_ptr<ChildProcess>> ChildProcess::spawn(const std::string& path,
                                                                const std::vector<std::string>& args) {
  auto input_pipe = core::open_pipe();
  if (!input_pipe) return core::fail(std::move(input_pipe).error());
  const auto input = *input_pipe;
  auto output_pipe = core::open_pipe();
  if (!output_pipe) {
    ::close(input[0]);
    ::close(input[1]);
    return core::fail(std::move(output_pipe).error());
  }
  const auto output = *output_pipe;
  auto errors_pipe = core::open_pipe();
  if (!errors_pipe) {
    for (const int fd : {input[0], input[1], output[0], output[1]}) ::close(fd);
    return core::fail(std::move(errors_pipe).error());
  }
  const auto errors = *errors_pipe;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, input[0], STDIN_FILENO);
  posix_spawn_file_actions_adddup2(&actions, output[1], STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&actions, errors[1], STDERR_FILENO);
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
#if defined(POSIX_SPAWN_CLOEXEC_DEFAULT)
  // Only the three descriptors above reach the child.
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_CLOEXEC_DEFAULT);
#endif

  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(path.c_str()));
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);

  pid_t pid = 0;
  const int status = ::posix_spawn(&pid, path.c_str(), &actions, &attributes, argv.data(), environ);
  posix_spawnattr_destroy(&attributes);
  posix_spawn_file_actions_destroy(&actions);
  ::close(input[0]);
  ::close(output[1]);
  ::close(errors[1]);
  if (status != 0) {
    ::close(input[1]);
    ::close(output[0]);
    ::close(errors[0]);
    return core::fail(core::Error::system(status));
  }
  return std::unique_ptr<ChildProcess>(new ChildProcess(pid, input[1], output[0], errors[0]));
}

ChildProcess::~ChildProcess() {
  close_input();
  if (output_ >= 0) ::close(output_);
  if (errors_ >= 0) ::close(errors_);
}

std::unique_ptr<OutputPipe> ChildProcess::take_errors() {
  if (errors_ < 0) return nullptr;
  return std::make_unique<OutputPipe>(std::exchange(errors_, -1));
}

std::unique_ptr<OutputPipe> ChildProcess::take_output() {
  if (output_ < 0) return nullptr;
  return std::make_unique<OutputPipe>(std::exchange(output_, -1));
}

void ChildProcess::close_input() {
  if (input_ >= 0) ::close(std::exchange(input_, -1));
}

bool ChildProcess::has_exited() {
  if (reaped_) return true;
  int status = 0;
  const pid_t r = ::waitpid(pid_, &status, WNOHANG);
  if (r == 0) return false;
  reaped_ = true;  // ended and collected, or cannot be asked
  return true;
}

void ChildProcess::kill() {
  if (!reaped_) ::kill(pid_, SIGKILL);
}

void ChildProcess::terminate() {
  if (!reaped_) ::kill(pid_, SIGTERM);
}

void ChildProcess::wait() {
  if (reaped_) return;
  int status = 0;
  while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {}
  reaped_ = true;
}

}  // namespace corvel::host
