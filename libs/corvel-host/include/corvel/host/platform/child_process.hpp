// A child process with piped standard input and output, as the display
// helper needs it. One implementation for Linux and macOS
// (posix/child_process.cpp, POSIX spawning).
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "corvel/core/error.hpp"

namespace corvel::host {

// The read end of a child's standard output, owned; closed on destruction.
class OutputPipe {
 public:
  explicit OutputPipe(int fd) : fd_(fd) {}
  OutputPipe(const OutputPipe&) = delete;
  OutputPipe& operator=(const OutputPipe&) = delete;
  ~OutputPipe();
  // Reads up to the first line feed (at most 8 KiB); a read error or end of
  // file leaves what was read, possibly nothing.
  std::string read_line();
  // Reads what is there, waiting for something; empty at end of file or on a
  // read error.
  std::string read_some();

 private:
  int fd_;
};

class ChildProcess {
 public:
  // Starts `path` with `args` (not counting the program name), its standard
  // input, output and error piped to us.
  static core::Result<std::unique_ptr<ChildProcess>> spawn(const std::string& path,
                                                           const std::vector<std::string>& args);
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;
  // Closes what is still open; does not wait for the child.
  ~ChildProcess();

  // Hands over the child's standard output (once).
  std::unique_ptr<OutputPipe> take_output();
  // Hands over the child's standard error (once). Whoever takes it reads it
  // to its end, or the child may block on a full pipe.
  std::unique_ptr<OutputPipe> take_errors();
  // Closes the child's standard input (once).
  void close_input();
  // Whether the child has ended; also true when it cannot be asked.
  bool has_exited();
  void kill();
  // Asks the child to end (SIGTERM where signals exist).
  void terminate();
  // Waits for the child to end and collects it; errors are ignored.
  void wait();

 private:
  ChildProcess(int pid, int input, int output, int errors)
      : pid_(pid), input_(input), output_(output), errors_(errors) {}

  int pid_;
  int input_;
  int output_;
  int errors_;
  bool reaped_ = false;
};

}  // namespace corvel::host
