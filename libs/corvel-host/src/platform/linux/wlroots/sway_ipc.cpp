#include "platform/linux/wlroots/sway_ipc.hpp"

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <array>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>

namespace corvel::host::wlroots {

namespace {

constexpr std::array<char, 6> kMagic = {'i', '3', '-', 'i', 'p', 'c'};
constexpr auto kIpcTimeout = std::chrono::seconds(3);
using IpcClock = std::chrono::steady_clock;

int left_ms(IpcClock::time_point deadline) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - IpcClock::now()).count();
  return static_cast<int>(std::max<long long>(left, 0));
}

core::Result<void> transfer(int fd, char* data, std::size_t size, bool out, IpcClock::time_point deadline) {
  std::size_t done = 0;
  while (done < size) {
    pollfd p{fd, static_cast<short>(out ? POLLOUT : POLLIN), 0};
    const int ready = poll(&p, 1, left_ms(deadline));
    if (ready < 0 && errno == EINTR) continue;
    if (ready == 0) return core::fail(core::Error("sway did not answer in time"));
    if (ready < 0) return core::fail(core::Error::system(errno));
    const ssize_t n = out ? send(fd, data + done, size - done, MSG_NOSIGNAL) : recv(fd, data + done, size - done, 0);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (n < 0) return core::fail(core::Error::system(errno));
    if (n == 0) return core::fail(core::Error("sway closed its IPC socket"));
    done += static_cast<std::size_t>(n);
  }
  return {};
}

}  // namespace

std::string sway_socket() {
  const char* path = std::getenv("SWAYSOCK");
  return path != nullptr ? std::string(path) : std::string();
}

core::Result<std::string> sway_request(const std::string& socket_path, std::uint32_t type,
                                       const std::string& payload) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  if (socket_path.empty() || socket_path.size() >= sizeof address.sun_path) {
    return core::fail(core::Error("no sway IPC socket"));
  }
  std::memcpy(address.sun_path, socket_path.c_str(), socket_path.size() + 1);
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return core::fail(core::Error("cannot make a socket", core::Error::system(errno)));
  struct Closer {
    int fd;
    ~Closer() { close(fd); }
  } closer{fd};
  // A local socket connects at once or not at all.
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    return core::fail(core::Error("cannot connect to sway's IPC socket " + socket_path, core::Error::system(errno)));
  }
  const auto deadline = IpcClock::now() + kIpcTimeout;
  std::array<char, 14> header{};
  const auto length = static_cast<std::uint32_t>(payload.size());
  std::memcpy(header.data(), kMagic.data(), kMagic.size());
  std::memcpy(header.data() + 6, &length, 4);
  std::memcpy(header.data() + 10, &type, 4);
  std::string message(header.data(), header.size());
  message += payload;
  if (auto sent = transfer(fd, message.data(), message.size(), true, deadline); !sent) {
    return core::fail(std::move(sent).error().context("cannot talk to sway"));
  }
  if (auto got = transfer(fd, header.data(), header.size(), false, deadline); !got) {
    return core::fail(std::move(got).error().context("cannot read sway's answer"));
  }
  if (std::memcmp(header.data(), kMagic.data(), kMagic.size()) != 0) {
    return core::fail(core::Error("sway's answer does not start with \"i3-ipc\""));
  }
  std::uint32_t reply_length = 0;
  std::memcpy(&reply_length, header.data() + 6, 4);
  if (reply_length > (16U << 20U)) return core::fail(core::Error("sway's answer is too long"));
  std::string reply(reply_length, '\0');
  if (auto got = transfer(fd, reply.data(), reply.size(), false, deadline); !got) {
    return core::fail(std::move(got).error().context("cannot read sway's answer"));
  }
  return reply;
}

core::Result<void> sway_command(const std::string& socket_path, const std::string& command) {
  auto reply = sway_request(socket_path, kSwayRunCommand, command);
  if (!reply) return core::fail(std::move(reply).error());
  const auto results = nlohmann::json::parse(*reply, nullptr, false);
  if (!results.is_array()) return core::fail(core::Error("sway's answer to \"" + command + "\" is not a list"));
  for (const auto& result : results) {
    if (!result.value("success", false)) {
      return core::fail(core::Error("sway refused \"" + command + "\": " + result.value("error", std::string("?"))));
    }
  }
  return {};
}

}  // namespace corvel::host::wlroots
