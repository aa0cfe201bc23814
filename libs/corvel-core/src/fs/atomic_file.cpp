#include "corvel/core/fs/atomic_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdint>
#include <cstdio>

#include "corvel/core/crypto.hpp"
#include "corvel/core/hex.hpp"

namespace corvel::core {

namespace {

class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }
  int release() {
    const int fd = fd_;
    fd_ = -1;
    return fd;
  }

 private:
  int fd_;
};

}  // namespace

Result<void> write_file_atomically(const std::filesystem::path& path, std::string_view bytes, mode_t mode) {
  const auto error = [](int errnum) { return Error::system(errnum); };
  std::filesystem::path tmp;
  int raw = -1;
  for (int attempt = 0; raw < 0; ++attempt) {
    std::array<std::uint8_t, 6> random{};
    crypto::random_bytes(random);
    tmp = path;
    // Appended piece by piece: `"." + std::string` inserts at the front,
    // which GCC 12 misreads as an overlapping copy (-Wrestrict).
    tmp += '.';
    tmp += hex::encode(random);
    tmp += kAtomicTemporarySuffix;
    raw = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
    if (raw < 0 && (errno != EEXIST || attempt == 3)) return fail(error(errno));
  }
  Fd fd(raw);
  const auto abandon = [&](int errnum) -> Result<void> {
    ::close(fd.release());
    ::unlink(tmp.c_str());
    return fail(error(errnum));
  };
  if (::fchmod(fd.get(), mode) != 0) return abandon(errno);
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd.get(), bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return abandon(errno);
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  if (::fsync(fd.get()) != 0) return abandon(errno);
  if (::close(fd.release()) != 0) {
    const int errnum = errno;
    ::unlink(tmp.c_str());
    return fail(error(errnum));
  }
  if (std::rename(tmp.c_str(), path.c_str()) != 0) {
    const int errnum = errno;
    ::unlink(tmp.c_str());
    return fail(error(errnum));
  }
  // The rename is durable only once the folder itself is synced.
  const std::filesystem::path folder = path.has_parent_path() ? path.parent_path() : std::filesystem::path(".");
  const Fd directory(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (directory.get() < 0) return fail(error(errno));
  if (::fsync(directory.get()) != 0 && errno != EINVAL) return fail(error(errno));
  return {};
}

}  // namespace corvel::core
