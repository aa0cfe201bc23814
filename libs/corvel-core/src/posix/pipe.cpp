#include "corvel/core/pipe.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

namespace corvel::core {

Result<std::array<int, 2>> open_pipe() {
  std::array<int, 2> fds{-1, -1};
#if defined(__linux__)
  if (::pipe2(fds.data(), O_CLOEXEC) != 0) return fail(Error::system(errno).context("pipe"));
#else
  if (::pipe(fds.data()) != 0) return fail(Error::system(errno).context("pipe"));
  for (const int fd : fds) {
    if (::fcntl(fd, F_SETFD, FD_CLOEXEC) != 0) {
      const int err = errno;
      ::close(fds[0]);
      ::close(fds[1]);
      return fail(Error::system(err).context("pipe: setting close-on-exec"));
    }
  }
#endif
  return fds;
}

}  // namespace corvel::core
