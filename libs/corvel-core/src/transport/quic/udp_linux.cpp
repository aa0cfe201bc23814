// Linux: generic segmentation offload (one sendmsg with UDP_SEGMENT for a run
// of equal-sized datagrams) and path MTU discovery with the don't-fragment bit.
#include <netinet/in.h>
#include <netinet/udp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>

#include "transport/quic/udp.hpp"

namespace corvel::core::transport::detail::udp_io {

std::error_code open_socket(asio::ip::udp::socket& socket, const asio::ip::udp& protocol) {
  const int fd = ::socket(protocol.family(), SOCK_DGRAM | SOCK_CLOEXEC, IPPROTO_UDP);
  if (fd < 0) return {errno, std::system_category()};
  std::error_code ec;
  socket.assign(protocol, fd, ec);
  if (ec) ::close(fd);
  return ec;
}

void tune_socket(asio::ip::udp::socket& socket, const asio::ip::udp::endpoint& bound) {
  if (bound.address().is_v4()) {
    // Path MTU probes only mean something when datagrams are not fragmented.
    int value = IP_PMTUDISC_DO;
    ::setsockopt(socket.native_handle(), IPPROTO_IP, IP_MTU_DISCOVER, &value, sizeof value);
  }
}

SendResult send_segments(asio::ip::udp::socket& socket, const std::uint8_t* data, std::size_t size,
                         std::size_t segment, const asio::ip::udp::endpoint& to) {
  iovec iov{const_cast<std::uint8_t*>(data), size};
  alignas(cmsghdr) std::array<char, CMSG_SPACE(sizeof(std::uint16_t))> control{};
  msghdr msg{};
  msg.msg_name = const_cast<sockaddr*>(to.data());
  msg.msg_namelen = static_cast<socklen_t>(to.size());
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  msg.msg_control = control.data();
  msg.msg_controllen = control.size();
  cmsghdr* cm = CMSG_FIRSTHDR(&msg);
  cm->cmsg_level = SOL_UDP;
  cm->cmsg_type = UDP_SEGMENT;
  cm->cmsg_len = CMSG_LEN(sizeof(std::uint16_t));
  const auto seg = static_cast<std::uint16_t>(segment);
  std::memcpy(CMSG_DATA(cm), &seg, sizeof seg);
  for (;;) {
    const ssize_t n = ::sendmsg(socket.native_handle(), &msg, 0);
    if (n >= 0) return {};
    const int e = errno;
    if (e == EINTR) continue;
    const std::error_code error(e, std::system_category());
    if (e == EAGAIN || e == EWOULDBLOCK || e == ENOBUFS) return {SendStatus::would_block, error};
    // Kernels without UDP_SEGMENT, or devices that cannot checksum it.
    if (e == EIO || e == EINVAL || e == ENOPROTOOPT || e == EOPNOTSUPP)
      return {SendStatus::unsupported, error};
    return {SendStatus::failed, error};
  }
}

}  // namespace corvel::core::transport::detail::udp_io
